#!/usr/bin/env bash
# The HTTP frame beside nginx on the same machine, in the same run:
#   ping  GET /ping, the plain answer nginx gives with `return 200 "pong"`;
#   api   GET /api/xlog/manage/siteList with a bearer token the access check has seen before (its cache),
#         a small JSON answer built in memory on the I/O thread; nginx returns the same bytes;
#   mongo GET /api/sitesMonitor/manage/nameList (a find of every sites-monitor configuration, names only,
#         MONGO_DOCS of them, default 20) at 64 connections beside bench/mongo_find_loop.cpp: the same find
#         in a bare libmongoc loop on 64 threads, with a pool made from the same URI (the same pool size).
#
#   bench/http_ping.sh [BUILD_DIR]     (default: build; run scripts/setup and build first)
#   BENCH_ONLY=mongo bench/http_ping.sh      only the MongoDB case
#   BENCH_PERF=out.data bench/http_ping.sh   also records a call-graph profile of the server during one
#                                            extra api run at 64 connections (`perf report -i out.data`)
#
# Starts throw-away stores (the server needs them to start) and nginx on free ports in a temporary folder,
# runs wrk against both, BENCH_RUNS times (default 3) alternating server and nginx, and prints the medians
# of requests per second, p99 latency, CPU time per request (user + system of all the process's threads)
# and the ratio server/nginx of each run. The machine's load shows in every figure: check `uptime` first.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
DURATION="${BENCH_DURATION:-10s}"
RUNS="${BENCH_RUNS:-3}"
WORK="$(mktemp -d /tmp/vt-bench-http.XXXXXX)"
chmod 755 "$WORK"

source "$ROOT/scripts/common.sh"
source "$ROOT/bench/common.sh"
cleanup() {
  [[ -n "${SERVER_PID:-}" ]] && kill "$SERVER_PID" 2>/dev/null || true
  [[ -f "$WORK/nginx.pid" ]] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  "$ROOT/scripts/stores" down >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
bench_stores 51379 51432 51017 51198
TOKEN="$(bench_token)"
bench_server || exit 1
NGINX_PORT="$(free_port)"
API_PATH="/api/xlog/manage/siteList"
API_BODY="$(curl -fs -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$APP_PORT$API_PATH")" ||
  { echo "the API route refused the bench token"; cat "$WORK/server.err"; exit 1; }
API_TRACE="$(curl -fsi -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$APP_PORT$API_PATH" |
  awk -F': ' 'tolower($1) == "x-trace-id" {print $2}' | tr -d '\r')"
# nginx's quoted string: backslashes and double quotes escaped.
API_BODY_NGINX="$(sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' <<<"$API_BODY")"

cat >"$WORK/nginx.conf" <<CONF
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx-body;
  proxy_temp_path $WORK/nginx-proxy;
  fastcgi_temp_path $WORK/nginx-fastcgi;
  uwsgi_temp_path $WORK/nginx-uwsgi;
  scgi_temp_path $WORK/nginx-scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /ping { default_type "text/plain; charset=utf-8"; return 200 "pong"; }
    location = $API_PATH {
      default_type application/json;
      add_header X-Trace-Id $API_TRACE;
      return 200 "$API_BODY_NGINX";
    }
  }
}
CONF
nginx -c "$WORK/nginx.conf"
NGINX_MASTER="$(cat "$WORK/nginx.pid")"

# User + system time, in clock ticks, of a process and all its threads.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
nginx_ticks() {
  local sum=0 p
  for p in "$NGINX_MASTER" $(pgrep -P "$NGINX_MASTER"); do sum=$((sum + $(cpu_ticks "$p"))); done
  echo "$sum"
}
TICK_US="$(awk -v t="$(getconf CLK_TCK)" 'BEGIN { print 1000000 / t }')"

to_ms() { # wrk latency text (e.g. 1.23ms, 850.00us, 1.20s) -> milliseconds
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n = n; else if (v ~ /s$/) n *= 1000; printf "%.3f", n }'
}

# measure URL CONNS TICKS_FUNCTION [header] -> "rps p99_ms cpu_us_per_request"
measure() {
  local url="$1" conns="$2" ticks="$3" threads=2 out before after
  shift 3
  ((conns < 2)) && threads=1
  before="$($ticks)"
  out="$(wrk -t"$threads" -c"$conns" -d"$DURATION" --latency "$@" "$url")"
  after="$($ticks)"
  awk -v b="$before" -v a="$after" -v us="$TICK_US" '
    /^Requests\/sec:/ { rps = $2 }
    $1 == "99%" { p99 = $2 }
    / requests in / { n = $1 }
    END { printf "%s %s %.1f\n", rps, p99, (a - b) * us / n }' <<<"$out"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# case NAME PATH CONNS [wrk header args...]
run_case() {
  local name="$1" path="$2" conns="$3" i s n
  shift 3
  local srps=() sp99=() scpu=() nrps=() np99=() ncpu=() ratio=()
  for ((i = 0; i < RUNS; i++)); do
    read -r s_rps s_p99 s_cpu < <(measure "http://127.0.0.1:$APP_PORT$path" "$conns" "cpu_ticks $SERVER_PID" "$@")
    read -r n_rps n_p99 n_cpu < <(measure "http://127.0.0.1:$NGINX_PORT$path" "$conns" nginx_ticks "$@")
    srps+=("$s_rps") sp99+=("$(to_ms "$s_p99")") scpu+=("$s_cpu")
    nrps+=("$n_rps") np99+=("$(to_ms "$n_p99")") ncpu+=("$n_cpu")
    ratio+=("$(awk -v a="$s_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", a / b }')")
  done
  m() { printf '%s\n' "$@" | median; }
  printf '%-5s %-6s %12s %10sms %9sus %12s %10sms %9sus %7s  (runs: %s)\n' "$name" "$conns" \
    "$(m "${srps[@]}")" "$(m "${sp99[@]}")" "$(m "${scpu[@]}")" \
    "$(m "${nrps[@]}")" "$(m "${np99[@]}")" "$(m "${ncpu[@]}")" "$(m "${ratio[@]}")" "${ratio[*]}"
}

echo "load before: $(uptime)"
printf '%-5s %-6s %12s %12s %11s %12s %12s %11s %7s\n' case conns server_rps server_p99 server_cpu \
  nginx_rps nginx_p99 nginx_cpu ratio
if [[ "${BENCH_ONLY:-}" != mongo ]]; then
  for c in 1 64 256; do run_case ping /ping "$c"; done
  for c in 64 256; do run_case api "$API_PATH" "$c" -H "Authorization: Bearer $TOKEN"; done
fi
if [[ -n "${BENCH_PERF:-}" ]]; then
  perf record -q -g -p "$SERVER_PID" -o "$BENCH_PERF" -- sleep "${DURATION%s}" 2>/dev/null &
  PERF_PID=$!
  measure "http://127.0.0.1:$APP_PORT$API_PATH" 64 "cpu_ticks $SERVER_PID" -H "Authorization: Bearer $TOKEN" >/dev/null
  wait "$PERF_PID" || true
  echo "profile of the api case: $BENCH_PERF"
fi

# The route that reads MongoDB, beside the bare loop (the same machine runs FerretDB, the server or the loop,
# and wrk, so every figure carries the document store's CPU).
for ((i = 0; i < ${MONGO_DOCS:-20}; i++)); do
  curl -fs -o /dev/null -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    -d "{\"name\":\"site group $i\",\"description\":\"bench\",\"siteList\":[\"S$i-1\",\"S$i-2\"]}" \
    "http://127.0.0.1:$APP_PORT/api/sitesMonitor/manage/config"
done
MONGO_PATH=/api/sitesMonitor/manage/nameList
MONGO_DB_NAME="${MONGO_DSN##*/}"
MONGO_DB_NAME="${MONGO_DB_NAME%%\?*}"
mrps=() mp99=() mcpu=() lrps=() lp99=() mratio=()
for ((i = 0; i < RUNS; i++)); do
  read -r s_rps s_p99 s_cpu < <(measure "http://127.0.0.1:$APP_PORT$MONGO_PATH" 64 "cpu_ticks $SERVER_PID" \
    -H "Authorization: Bearer $TOKEN")
  read -r l_rps l_p99 _ < <("$BUILD/bench/mongo_find_loop" "$MONGO_DSN" "$MONGO_DB_NAME" SiteMonitorConfig 64 \
    "${DURATION%s}")
  mrps+=("$s_rps") mp99+=("$(to_ms "$s_p99")") mcpu+=("$s_cpu") lrps+=("$l_rps") lp99+=("$l_p99")
  mratio+=("$(awk -v a="$s_rps" -v b="$l_rps" 'BEGIN { printf "%.2f", a / b }')")
done
printf '%-5s %-6s %12s %12s %11s %12s %12s %11s %7s\n' case conns server_rps server_p99 server_cpu loop_rps loop_p99 "" ratio
printf '%-5s %-6s %12s %10sms %9sus %12s %10sms %11s %7s  (runs: %s)\n' mongo 64 \
  "$(printf '%s\n' "${mrps[@]}" | median)" "$(printf '%s\n' "${mp99[@]}" | median)" \
  "$(printf '%s\n' "${mcpu[@]}" | median)" \
  "$(printf '%s\n' "${lrps[@]}" | median)" "$(printf '%s\n' "${lp99[@]}" | median)" "" \
  "$(printf '%s\n' "${mratio[@]}" | median)" "${mratio[*]}"
echo "load after: $(uptime)"
