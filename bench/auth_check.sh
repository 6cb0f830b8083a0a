#!/usr/bin/env bash
# The access check's cost per request (token seen before, new token) beside OpenSSL's own RSA-2048
# verification speed, measured in the same run.   bench/auth_check.sh [BUILD_DIR]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
ninja -C "$BUILD" auth_check_bench >/dev/null
"$BUILD/bench/auth_check_bench" --benchmark_min_time=1
echo
echo "openssl speed rsa2048 (verify/s is the reference):"
openssl speed -seconds 3 rsa2048 2>/dev/null | tail -n 2
