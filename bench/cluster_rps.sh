#!/usr/bin/env bash
# Requests per second of an authenticated read route through HAProxy (deploy/haproxy.cfg, as deployed) in
# front of one and of three instances, beside the same route asked of one instance directly, in one run:
#   direct  wrk -> instance a1
#   lb-1    wrk -> HAProxy -> a1
#   lb-3    wrk -> HAProxy -> a1, a2, a3 (least connections)
# The route is GET /api/xlog/manage/siteList with a bearer token the access check has seen before (its
# cache), as in bench/http_ping.sh; with INSTANCE_ID set the list is read from the shared Redis directory,
# so each request is also one Redis round trip.
#
#   bench/cluster_rps.sh [BUILD_DIR]     (default: build; run scripts/setup and build first)
#   BENCH_DURATION=10s BENCH_RUNS=3 BENCH_CONNS=64 bench/cluster_rps.sh
#
# On a 2-core machine this shows what the balancer costs (one more hop, and HAProxy's CPU taken from the
# same two cores), not how the service scales: the three instances, Redis, HAProxy and wrk all share the
# two cores, so three instances cannot serve more than one. Run it where the instances have cores of their
# own to see scaling. Prints the median of BENCH_RUNS runs (cases alternating) of requests per second and
# p99 latency, and each case's ratio to direct. The machine's load shows in every figure: check `uptime`.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
DURATION="${BENCH_DURATION:-10s}"
RUNS="${BENCH_RUNS:-3}"
CONNS="${BENCH_CONNS:-64}"
HAPROXY="$(command -v haproxy || echo /usr/sbin/haproxy)"
source "$ROOT/scripts/common.sh"
source "$ROOT/bench/common.sh"
WORK="$(mktemp -d /tmp/vt-bench-cluster.XXXXXX)"
chmod 755 "$WORK"

PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  "$ROOT/scripts/stores" down >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
bench_stores 52379 52432 52017 52198
TOKEN="$(bench_token)"
API_PATH="/api/xlog/manage/siteList"

# Three instances on the shared stores, as a deployment runs them (same device key, own ids and ports).
XLOG_AES_KEY="$(openssl rand -hex 32)"
XLOG_AES_IV="$(openssl rand -hex 16)"
declare -A APP XLOG
for id in a1 a2 a3; do
  APP[$id]="$(free_port)"
  XLOG[$id]="$(free_port)"
  mkdir -p "$WORK/$id"
  (cd "$WORK/$id" && APP_ENV=pro APP_HOST=127.0.0.1 APP_PORT="${APP[$id]}" XLOG_PORT="${XLOG[$id]}" INSTANCE_ID="$id" \
    MINIO_BUCKET_NAME=bench XLOG_AES_KEY="$XLOG_AES_KEY" XLOG_AES_IV="$XLOG_AES_IV" \
    CASDOOR_CERTIFICATE="$(cat "$WORK/cert.pem")" \
    exec "$BUILD/src/vorra-toolbox" >"$WORK/$id/server.out" 2>"$WORK/$id/server.err") &
  PIDS+=($!)
done
for id in a1 a2 a3; do
  for _ in $(seq 300); do curl -fs "http://127.0.0.1:${APP[$id]}/readyz" >/dev/null && break; sleep 0.1; done
  curl -fs "http://127.0.0.1:${APP[$id]}/readyz" >/dev/null || { tail -20 "$WORK/$id/server.err"; exit 1; }
  curl -fs -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:${APP[$id]}$API_PATH" >/dev/null ||
    { echo "instance $id refused the bench token"; tail -20 "$WORK/$id/server.err"; exit 1; }
done

# start_lb N: HAProxy on deploy/haproxy.cfg in front of the first N instances; sets LB_PORT and LB_PID.
start_lb() {
  local n="$1" i=0 id
  local env=(LB_LOG=stdout LB_HTTP_BIND="127.0.0.1:$(free_port)" LB_XLOG_BIND="127.0.0.1:$(free_port)"
    LB_CHECK_INTER=1s LB_ADMIN_SOCKET="$WORK/haproxy-$n.sock" LB_MAXCONN=4000 LB_UNPRIVILEGED=1)
  for id in a1 a2 a3; do
    ((i < n)) || break
    i=$((i + 1))
    env+=("LB_APP$i=127.0.0.1:${APP[$id]}" "LB_XLOG$i=127.0.0.1:${XLOG[$id]}")
  done
  LB_PORT="${env[1]##*:}"
  env "${env[@]}" "$HAPROXY" -db -f "$ROOT/deploy/haproxy.cfg" >"$WORK/haproxy-$n.log" 2>&1 &
  LB_PID=$!
  PIDS+=("$LB_PID")
  for _ in $(seq 100); do curl -fs "http://127.0.0.1:$LB_PORT/ping" >/dev/null && break; sleep 0.1; done
  curl -fs "http://127.0.0.1:$LB_PORT/ping" >/dev/null || { cat "$WORK/haproxy-$n.log"; exit 1; }
  # Every server up: each takes a share from the first request on.
  sleep 3
}

to_ms() { # wrk latency text (e.g. 1.23ms, 850.00us, 1.20s) -> milliseconds
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n = n; else if (v ~ /s$/) n *= 1000; printf "%.3f", n }'
}
# measure PORT -> "rps p99_ms non2xx"
measure() {
  local out
  out="$(wrk -t2 -c"$CONNS" -d"$DURATION" --latency -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$1$API_PATH")"
  awk '/^Requests\/sec:/ { rps = $2 } $1 == "99%" { p99 = $2 } /Non-2xx/ { bad = $NF }
       END { printf "%s %s %d\n", rps, p99, bad }' <<<"$out"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

start_lb 1
LB1_PORT="$LB_PORT"
start_lb 3
LB3_PORT="$LB_PORT"

echo "cluster rps: $(nproc) cores, $CONNS connections, $DURATION x $RUNS runs, route $API_PATH"
echo "load before: $(uptime)"
declare -A RPS P99 BAD
for ((r = 0; r < RUNS; r++)); do
  for c in direct lb-1 lb-3; do
    case "$c" in
      direct) port="${APP[a1]}" ;;
      lb-1) port="$LB1_PORT" ;;
      lb-3) port="$LB3_PORT" ;;
    esac
    read -r rps p99 bad < <(measure "$port")
    RPS[$c]+="$rps "
    P99[$c]+="$(to_ms "$p99") "
    BAD[$c]=$((${BAD[$c]:-0} + bad))
  done
done
m() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | median; }
direct_rps="$(m "${RPS[direct]}")"
printf '%-7s %12s %12s %8s %8s   %s\n' case rps p99 ratio non2xx "runs (rps)"
for c in direct lb-1 lb-3; do
  printf '%-7s %12s %10sms %8s %8s   %s\n' "$c" "$(m "${RPS[$c]}")" "$(m "${P99[$c]}")" \
    "$(awk -v a="$(m "${RPS[$c]}")" -v b="$direct_rps" 'BEGIN { printf "%.2f", a / b }')" "${BAD[$c]}" "${RPS[$c]}"
done
# How lb-3 spread the requests: total sessions per server of the HTTP backend.
python3 - "$WORK/haproxy-3.sock" <<'PY'
import csv, io, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(b"show stat\n")
out = b""
while chunk := s.recv(65536):
    out += chunk
rows = csv.DictReader(io.StringIO(out.decode().lstrip("# ")))
print("lb-3 sessions per instance:", ", ".join(f"{r['svname']} {r['stot']}" for r in rows
                                                if r["pxname"] == "instances" and r["svname"].startswith("a")))
PY
echo "load after: $(uptime)"
