# Shared by scripts/setup, scripts/stores, scripts/test and scripts/run (sourced, never run).
# shellcheck shell=bash

VT_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Tools built from the Go module proxy and the Python venv live outside the work tree, keyed by
# version, so that a fresh clone on the same machine reuses them.
VT_CACHE="${VT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vorra-toolbox}"

FERRETDB_VERSION="1.24.0"
FERRETDB_MODULE="github.com/FerretDB/FerretDB"
FERRETDB_BIN="$VT_CACHE/ferretdb-$FERRETDB_VERSION/ferretdb"

# The S3 server's module publishes no semantic-version tags, so the proxy knows its releases only by
# commit; this commit is release 4.53, whose `weed mini` serves S3 and checks SigV4 signatures.
SEAWEEDFS_VERSION="4.53"
SEAWEEDFS_MODULE="github.com/seaweedfs/seaweedfs"
SEAWEEDFS_MODULE_VERSION="v0.0.0-20261109003541-7506e5f91cd6"
SEAWEEDFS_BIN="$VT_CACHE/seaweedfs-$SEAWEEDFS_VERSION/weed"

# Used only when the machine has no Go new enough to build the tools: fetched as the module
# golang.org/toolchain through the Go module proxy, checked against the Go checksum database.
GO_TOOLCHAIN_VERSION="1.26.8"
GO_MIN_MINOR=21

# The chart library that power-flow pages carry inline, from npm; the build takes it from here.
ECHARTS_VERSION="5.6.0"
ECHARTS_DIR="$VT_CACHE/echarts-$ECHARTS_VERSION"

PG_BIN="${PG_BIN:-/usr/lib/postgresql/15/bin}"

# The API viewer's files (npm package swagger-ui-dist), served by the server from this folder; the
# server's default for SWAGGER_UI_DIR names the same place.
SWAGGER_UI_VERSION="5.32.0"
SWAGGER_UI_DIST="$VT_CACHE/swagger-ui-dist-$SWAGGER_UI_VERSION/node_modules/swagger-ui-dist"

# The operator console's libraries (npm), served by the server under /console/vendor/ from this
# node_modules folder: htm with its bundled Preact, the terminal, and the chart library at the version
# above. The server's default for CONSOLE_VENDOR_DIR names the same place.
CONSOLE_HTM_VERSION="3.1.1"
CONSOLE_XTERM_VERSION="6.0.0"
CONSOLE_VENDOR_DIR_DEFAULT="$VT_CACHE/console-$CONSOLE_HTM_VERSION-$CONSOLE_XTERM_VERSION-$ECHARTS_VERSION/node_modules"

# Development S3 key pair; override with MINIO_ACCESS_KEY / MINIO_SECRET_KEY.
DEV_S3_ACCESS_KEY="vorradev"
DEV_S3_SECRET_KEY="vorradev-secret-key"
DEV_S3_BUCKET="vorra-toolbox"

vt_die() {
  echo "$(basename "$0"): $*" >&2
  exit 1
}

# Prints the go binary to use (1.$GO_MIN_MINOR or newer; older ones cannot fetch newer toolchains).
vt_find_go() {
  local g v
  for g in "$(command -v go 2>/dev/null)" /usr/local/go/bin/go "$VT_CACHE/go-$GO_TOOLCHAIN_VERSION/bin/go"; do
    [[ -n "$g" && -x "$g" ]] || continue
    v="$("$g" env GOVERSION 2>/dev/null)" || continue
    v="${v#go}"
    if [[ "${v%%.*}" -gt 1 ]] || { [[ "${v%%.*}" -eq 1 ]] && [[ "$(echo "$v" | cut -d. -f2)" -ge $GO_MIN_MINOR ]]; }; then
      echo "$g"
      return 0
    fi
  done
  return 1
}

vt_venv_dir() {
  local py="${VT_PYTHON:-/usr/bin/python3}"
  local key
  key="$( { cat "$VT_ROOT/tests/e2e/requirements.txt"; "$py" -c 'import sys; print(sys.version)'; } | sha256sum | cut -c1-16)"
  echo "$VT_CACHE/venv-$key"
}

# ---- throw-away stores of the test command and the reliability run ----

# True when none of the ports base..base+span answers on loopback.
vt_ports_free() {
  local base="$1" span="$2" p
  for ((p = base; p <= base + span; p++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then return 1; fi
  done
}

# Prints the first port from base (stepping by 100) whose block of span+1 ports is free.
vt_pick_port() {
  local base="$1" span="$2" p
  for ((p = base; p < base + 3000; p += 100)); do
    if vt_ports_free "$p" "$span"; then
      echo "$p"
      return 0
    fi
  done
  vt_die "no free port block near $base"
}

# vt_start_throwaway_stores DIR REDIS_BASE PG_BASE MONGO_BASE S3_BASE
# Starts the four stores with their data in DIR/stores (STORES_EPHEMERAL) on free ports near the given
# ones, with fresh S3 keys, and exports STORES_DIR, the ports and the VT_TEST_* addresses the tests read.
# The store settings themselves are left unset: configuration tests check their defaults.
vt_start_throwaway_stores() {
  local dir="$1" attempt
  chmod 755 "$dir" # the PostgreSQL server runs as user postgres
  # Ephemeral (no durability) unless the caller asks otherwise: the reliability run restarts its stores.
  export STORES_DIR="$dir/stores" STORES_EPHEMERAL="${STORES_EPHEMERAL:-1}"
  export MINIO_ACCESS_KEY="vt-test-$(openssl rand -hex 4)" MINIO_SECRET_KEY="$(openssl rand -hex 16)"
  # Another run on this machine may take the same free ports between our look and our start.
  for attempt in 1 2 3; do
    export REDIS_PORT PG_PORT MONGO_PORT S3_PORT
    REDIS_PORT="$(vt_pick_port "$2" 0)"
    PG_PORT="$(vt_pick_port "$3" 0)"
    MONGO_PORT="$(vt_pick_port "$4" 0)"
    S3_PORT="$(vt_pick_port "$5" 15)"
    if "$VT_ROOT/scripts/stores" up; then
      break
    fi
    "$VT_ROOT/scripts/stores" down >/dev/null 2>&1 || true
    rm -rf "$STORES_DIR"
    ((attempt < 3)) || vt_die "the throw-away stores did not start"
  done
  export VT_TEST_STORES=1
  export VT_TEST_REDIS_ADDR="127.0.0.1:$REDIS_PORT"
  export VT_TEST_POSTGRES_DSN="host=127.0.0.1 port=$PG_PORT user=vorra_toolbox dbname=vorra_toolbox_db sslmode=disable"
  export VT_TEST_MONGO_DSN="mongodb://127.0.0.1:$MONGO_PORT/"
  export VT_TEST_MINIO_ENDPOINT="127.0.0.1:$S3_PORT"
  export VT_TEST_MINIO_ACCESS_KEY="$MINIO_ACCESS_KEY"
  export VT_TEST_MINIO_SECRET_KEY="$MINIO_SECRET_KEY"
  unset MINIO_ACCESS_KEY MINIO_SECRET_KEY
}
