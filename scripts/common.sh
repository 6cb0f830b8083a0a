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
