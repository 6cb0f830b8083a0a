#!/usr/bin/env bash
# The streamed ZIP of a batch download record beside bsdtar writing a ZIP of the same files from local disk,
# same machine, same run: throughput (median of RUNS) and the ratio server/bsdtar, and the server's peak
# resident memory above idle while it streams.
#
#   bench/batch_zip.sh [BUILD_DIR]          (default: build; run scripts/setup and build first)
#   SIZES="200 800" RUNS=3 bench/batch_zip.sh
#
# Each record holds SIZES objects of 5 MiB, half random bytes and half text. The objects are uploaded to
# throw-away stores (own ports, temporary folder); bsdtar reads the same files from the page cache. Both
# use the default Deflate level of libarchive's ZIP writer. The client discards what it receives.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
source "$ROOT/scripts/common.sh"
PYTHON="$(vt_venv_dir)/bin/python"
WORK="$(mktemp -d /tmp/vt-bench-zip.XXXXXX)"
chmod 755 "$WORK"

export STORES_DIR="$WORK/stores" REDIS_PORT=52379 PG_PORT=52432 MONGO_PORT=52017 S3_PORT=52198 STORES_EPHEMERAL=1
cleanup() {
  "$ROOT/scripts/stores" down >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
"$ROOT/scripts/stores" up >/dev/null
while IFS= read -r line; do export "$line"; done < <("$ROOT/scripts/stores" env)

BENCH_WORK="$WORK" BENCH_BINARY="$BUILD/src/vorra-toolbox" PYTHONPATH="$ROOT/tests" \
  "$PYTHON" "$ROOT/bench/batch_zip.py"
