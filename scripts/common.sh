# Shared by the scripts: the repository root, the sandbox's trusted file-service origin, and a build step.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Demo and test builds trust the sandbox's file service on this loopback origin; several checkouts
# testing side by side on one machine each pick their own port (KELTO_TEST_QIV_ORIGIN).
qiv_origin="${KELTO_TEST_QIV_ORIGIN:-https://127.0.0.1:18443}"
jobs="${KELTO_JOBS:-$(nproc 2>/dev/null || echo 2)}"

# configure DIR [cmake options...]
# Compiles through ccache when it is there; paths below the checkout are hashed relative to it, so
# another checkout of the same sources reuses the cache.
configure() {
  local dir="$1"; shift
  local launcher=()
  if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELTO_QIV_ORIGIN="$qiv_origin" \
    "${launcher[@]}" "$@" >/dev/null
}

# build DIR [cmake options...]: configures DIR and builds everything in it.
build() {
  configure "$@"
  cmake --build "$1" -j "$jobs"
}

# start_sandbox BIN STATE_DIR [OPTIONS...]: starts the sandbox in the background and loads its environment.
start_sandbox() {
  local bin="$1" state="$2"
  shift 2
  mkdir -p "$state"
  rm -f "$state/env"
  "$bin" --state "$state" "$@" >"$state/sandbox.log" 2>&1 &
  sandbox_pid=$!
  for _ in $(seq 1 200); do
    [ -s "$state/env" ] && break
    kill -0 "$sandbox_pid" 2>/dev/null || { cat "$state/sandbox.log" >&2; return 1; }
    sleep 0.05
  done
  [ -s "$state/env" ] || { echo "sandbox did not start" >&2; return 1; }
  # shellcheck disable=SC1090,SC1091
  . "$state/env"
}

stop_sandbox() {
  [ -n "${sandbox_pid:-}" ] && kill "$sandbox_pid" 2>/dev/null && wait "$sandbox_pid" 2>/dev/null
  sandbox_pid=""
}
