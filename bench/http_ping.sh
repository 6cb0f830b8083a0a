#!/usr/bin/env bash
# GET /ping throughput and latency of the server beside nginx answering a fixed 200, same machine, same run.
#
#   bench/http_ping.sh [BUILD_DIR]     (default: build; run scripts/setup and build first)
#
# Starts throw-away stores (the server needs PostgreSQL and MongoDB to start) and nginx on free ports in a
# temporary folder, runs wrk at 1, 64 and 256 connections against both, and prints requests per second,
# p99 latency and the ratio server/nginx.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
DURATION="${BENCH_DURATION:-10s}"
WORK="$(mktemp -d /tmp/vt-bench-http.XXXXXX)"
chmod 755 "$WORK"

export STORES_DIR="$WORK/stores" REDIS_PORT=51379 PG_PORT=51432 MONGO_PORT=51017 S3_PORT=51198 STORES_EPHEMERAL=1
cleanup() {
  [[ -n "${SERVER_PID:-}" ]] && kill "$SERVER_PID" 2>/dev/null || true
  [[ -f "$WORK/nginx.pid" ]] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  "$ROOT/scripts/stores" down >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
"$ROOT/scripts/stores" up >/dev/null
while IFS= read -r line; do export "$line"; done < <("$ROOT/scripts/stores" env)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
APP_PORT="$(free_port)"
NGINX_PORT="$(free_port)"

(cd "$WORK" && APP_ENV=pro APP_PORT="$APP_PORT" XLOG_PORT="$(free_port)" MINIO_BUCKET_NAME=bench \
  XLOG_AES_KEY="$(openssl rand -hex 32)" XLOG_AES_IV="$(openssl rand -hex 16)" \
  exec "$BUILD/src/vorra-toolbox" >"$WORK/server.out" 2>"$WORK/server.err") &
SERVER_PID=$!

cat >"$WORK/nginx.conf" <<CONF
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx-body;
  proxy_temp_path $WORK/nginx-proxy;
  fastcgi_temp_path $WORK/nginx-fastcgi;
  uwsgi_temp_path $WORK/nginx-uwsgi;
  scgi_temp_path $WORK/nginx-scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { default_type text/plain; return 200 "pong"; }
  }
}
CONF
nginx -c "$WORK/nginx.conf"

for _ in $(seq 100); do curl -fs "http://127.0.0.1:$APP_PORT/ping" >/dev/null && break; sleep 0.1; done
curl -fs "http://127.0.0.1:$APP_PORT/ping" >/dev/null || { cat "$WORK/server.err"; exit 1; }

# wrk prints "Requests/sec: N" and, with --latency, the "99%" percentile line.
measure() {
  local url="$1" conns="$2" threads=2 out
  ((conns < 2)) && threads=1
  out="$(wrk -t"$threads" -c"$conns" -d"$DURATION" --latency "$url")"
  local rps p99
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  echo "$rps $p99"
}
to_ms() { # wrk latency text (e.g. 1.23ms, 850.00us, 1.20s) -> milliseconds
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n = n; else if (v ~ /s$/) n *= 1000; printf "%.3f", n }'
}

printf '%-6s %14s %12s %14s %12s %8s\n' conns server_rps server_p99 nginx_rps nginx_p99 ratio
for c in 1 64 256; do
  read -r srps sp99 < <(measure "http://127.0.0.1:$APP_PORT/ping" "$c")
  read -r nrps np99 < <(measure "http://127.0.0.1:$NGINX_PORT/" "$c")
  ratio="$(awk -v a="$srps" -v b="$nrps" 'BEGIN { printf "%.2f", a / b }')"
  printf '%-6s %14s %10sms %14s %10sms %8s\n' "$c" "$srps" "$(to_ms "$sp99")" "$nrps" "$(to_ms "$np99")" "$ratio"
done
