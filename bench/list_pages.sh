#!/usr/bin/env bash
# The cost of the growing record lists on the local MongoDB-wire store, per FerretDB handler:
#   batch p1 / mid     GET /api/batchDownload/manage/list, page 1 and the middle page (20 rows a page);
#   sites p1 / mid     GET /api/sitesAnalysis/manage/analysisList, the same;
#   auto search        the shutdown statistics' search for the automatic analysis of a site and day that
#                      has none yet, the query the server sends (the job itself needs the platform).
# at 1,000, 5,000 and 20,000 records of each collection. The server runs with a bearer token the access
# check has seen before (as in bench/http_ping.sh); the records go straight into its database.
#
#   bench/list_pages.sh [BUILD_DIR]     (default: build; run scripts/setup and build first)
#   BENCH_HANDLERS="postgresql sqlite" BENCH_SIZES="1000 5000 20000" BENCH_RUNS=5 bench/list_pages.sh
#
# Each handler gets throw-away stores of its own (own ports, temporary folder). Prints the median of
# BENCH_RUNS of each figure in milliseconds. The machine's load shows in every figure: check `uptime`.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
source "$ROOT/scripts/common.sh"
source "$ROOT/bench/common.sh"
PYTHON="$(vt_venv_dir)/bin/python"
BASE_WORK="$(mktemp -d /tmp/vt-bench-lists.XXXXXX)"
chmod 755 "$BASE_WORK"

SERVER_PID=""
stop_run() {
  if [[ -n "$SERVER_PID" ]]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
  fi
  "$ROOT/scripts/stores" down >/dev/null 2>&1 || true
}
cleanup() {
  stop_run
  rm -rf "$BASE_WORK"
}
trap cleanup EXIT

uptime
for handler in ${BENCH_HANDLERS:-postgresql sqlite}; do
  WORK="$BASE_WORK/$handler"
  mkdir -p "$WORK"
  chmod 755 "$WORK"
  export FERRETDB_HANDLER="$handler"
  bench_stores 54379 54432 54017 54198
  TOKEN="$(bench_token)"
  bench_server || exit 1

  echo "FerretDB handler: $handler"
  BENCH_URL="http://127.0.0.1:$APP_PORT" BENCH_TOKEN="$TOKEN" "$PYTHON" "$ROOT/bench/list_pages.py"
  # Where the time went: CPU seconds of FerretDB and of the server over the whole run, and FerretDB's peak
  # resident memory.
  cpu() { awk -v t="$(getconf CLK_TCK)" '{printf "%.1f", ($14 + $15) / t}' "/proc/$1/stat"; }
  FERRET_PID="$(head -n1 "$STORES_DIR/ferretdb/ferretdb.pid")"
  echo "CPU s: FerretDB $(cpu "$FERRET_PID"), server $(cpu "$SERVER_PID");" \
    "FerretDB peak RSS $(awk '/VmHWM/ {printf "%d MiB", $2 / 1024}' "/proc/$FERRET_PID/status")"
  stop_run
done
uptime
