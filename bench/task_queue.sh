#!/usr/bin/env bash
# The task queue benchmark (build/bench/task_queue_bench) against a throw-away Redis of its own, so that
# INFO commandstats counts the queue's commands alone.
#
#   bench/task_queue.sh [BUILD_DIR] [tasks, default 1000] [paced seconds, default 20]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
WORK="$(mktemp -d /tmp/vt-bench-taskqueue.XXXXXX)"
PORT="${REDIS_PORT:-53379}"
redis-server --port "$PORT" --bind 127.0.0.1 --save "" --appendonly no --dir "$WORK" --daemonize yes \
  --pidfile "$WORK/redis.pid" --logfile "$WORK/redis.log"
cleanup() {
  if [[ -f "$WORK/redis.pid" ]]; then kill "$(cat "$WORK/redis.pid")" 2>/dev/null || true; fi
  sleep 0.2
  rm -rf "$WORK"
}
trap cleanup EXIT
for _ in $(seq 50); do redis-cli -p "$PORT" ping >/dev/null 2>&1 && break; sleep 0.1; done
"$BUILD/bench/task_queue_bench" "127.0.0.1:$PORT" "${2:-1000}" "${3:-20}"
