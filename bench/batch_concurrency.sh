#!/usr/bin/env bash
# A batch download of 20 sites x 3 days with every platform kind, collected one site at a time and four at
# once, in the same run: wall time of each, the speed-up, the server's peak resident memory, and the files
# of both runs compared (workbooks cell by cell, pages byte for byte).
#
#   bench/batch_concurrency.sh [BUILD_DIR]      (default: build; run scripts/setup and build first)
#   SITES=20 DAYS=3 LATENCY=0.05 SLOTS="1 4" bench/batch_concurrency.sh
#
# The platform is the fake of the tests with LATENCY seconds added to every answer; the MQTT log walk keeps
# its real pause of a second per page. The stores are throw-away ones on their own ports.
#
# On the 2-core development machine (20 sites x 3 days, 50 ms, 320 objects): one slot 149.8 s, four slots
# 39.4 s (3.80x); peak RSS 29.3 and 38.3 MiB (1.31x); every workbook the same cell by cell, every page the
# same bytes.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
source "$ROOT/scripts/common.sh"
PYTHON="$(vt_venv_dir)/bin/python"
WORK="$(mktemp -d /tmp/vt-bench-slots.XXXXXX)"
chmod 755 "$WORK"

export STORES_DIR="$WORK/stores" REDIS_PORT=53379 PG_PORT=53432 MONGO_PORT=53017 S3_PORT=53198 STORES_EPHEMERAL=1
cleanup() {
  "$ROOT/scripts/stores" down >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
"$ROOT/scripts/stores" up >/dev/null
while IFS= read -r line; do export "$line"; done < <("$ROOT/scripts/stores" env)

BENCH_WORK="$WORK" BENCH_BINARY="$BUILD/src/vorra-toolbox" PYTHONPATH="$ROOT/tests" \
  "$PYTHON" "$ROOT/bench/batch_concurrency.py"
