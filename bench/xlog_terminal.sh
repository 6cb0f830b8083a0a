#!/usr/bin/env bash
# The device terminal under load: 10,000 simulated devices (handshaken, a heartbeat every 10 seconds) on
# loopback, the server's resident memory, and the terminal round trip (POST /api/xlog/terminal/:uuid) at
# p50 and p99 beside a loopback TCP echo measured in the same run.
#
#   bench/xlog_terminal.sh [BUILD_DIR]      (default: build; needs the targets xlog_bench_server and
#                                            xlog_bench_load: ninja -C build xlog_bench_server xlog_bench_load)
#   DEVICES=10000 REQUESTS=20000 CONCURRENCY=4 bench/xlog_terminal.sh
#
# The server side is xlog_bench_server: the server's own device TCP server and terminal routes, without the
# stores and the access check (a login is not what is measured).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
DEVICES="${DEVICES:-10000}"
REQUESTS="${REQUESTS:-20000}"
CONCURRENCY="${CONCURRENCY:-4}"
WORK="$(mktemp -d /tmp/vt-bench-xlog.XXXXXX)"

# Each side holds one descriptor per device.
need=$((DEVICES + 1024))
if (( $(ulimit -n) < need )); then
  ulimit -n "$need" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi
if (( $(ulimit -n) < need )); then
  echo "open-file limit $(ulimit -n) is below $need; lower DEVICES or raise the hard limit" >&2
  exit 1
fi

cleanup() {
  [[ -n "${SERVER_PID:-}" ]] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
APP_PORT="$(free_port)"
XLOG_PORT="$(free_port)"
export XLOG_AES_KEY="$(openssl rand -hex 32)" XLOG_AES_IV="$(openssl rand -hex 16)"

# The production logger form; the plain log lines of every receipt still go to standard error, as they do
# in production, so they are written to a file.
APP_ENV=pro APP_PORT="$APP_PORT" XLOG_PORT="$XLOG_PORT" "$BUILD/bench/xlog_bench_server" \
  >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
for _ in $(seq 100); do
  grep -q ready "$WORK/server.out" 2>/dev/null && break
  sleep 0.1
done
grep -q ready "$WORK/server.out" || { cat "$WORK/server.err" >&2; exit 1; }

echo "xlog terminal: $DEVICES devices, $REQUESTS calls, $(nproc) cores"
"$BUILD/bench/xlog_bench_load" --xlog-port "$XLOG_PORT" --http-port "$APP_PORT" --devices "$DEVICES" \
  --requests "$REQUESTS" --concurrency "$CONCURRENCY" --heartbeat 10 --server-pid "$SERVER_PID"
