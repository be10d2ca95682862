#!/usr/bin/env bash
# Serves one connector on stdin/stdout through tools/host.py.
#   tools/serve.sh                      tables_bridge on a local demo PostgreSQL
#   tools/serve.sh MODULE [WORDS...]    any connector; WORDS as tools/host.py takes them
#   tools/serve.sh --stop-demo          stops the demo PostgreSQL
# An MCP client runs this for every session, so a start on a built tree does
# no more than it must: the first start installs the build dependencies
# (Debian packages), configures and builds everything; a later start builds
# again only when a file of the tree is newer than its last build, and
# otherwise goes straight to the host. Removing build/ starts over.
# Everything but the protocol goes to stderr: stdout carries only replies.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
stamp="$build/.serve-built"  # its time is the start of the last build that succeeded here
demo_dir=${HALVARINE_DEMO_PG_DIR:-/var/tmp/halvarine-demo-pg}
demo_port=${HALVARINE_DEMO_PG_PORT:-55432}

# The interpreter the build was configured with (empty when there is none).
built_python() {
  sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true
}

# True when a file or folder of the tree (build folders, git's own files and
# installed npm packages left out) changed since the last build.
changed_since_build() {
  [ -n "$(find "$root" \( -path "$root/.git" -o -path "$root/build*" -o -name node_modules \
                          -o -name __pycache__ \) -prune -o -newer "$stamp" -print -quit)" ]
}

# Builds with the lock held, so that sessions started together build once.
build_tree() {
  mkdir -p "$build"
  exec 9>"$build/.serve-lock"
  flock 9
  touch "$stamp.next"  # before the build: a file saved meanwhile counts as changed next time
  if [ "$1" = full ]; then
    bash "$root/.ci/deps.sh"
    py=$(bash "$root/tools/python313.sh")
    cmake -S "$root" -B "$build" -DPython_EXECUTABLE="$py" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  fi
  # A changed CMake file makes this configure again by itself.
  cmake --build "$build" -j"$(nproc)"
  mv "$stamp.next" "$stamp"
  exec 9>&-
}

if [ "${1:-}" = --stop-demo ]; then
  py=$(built_python)
  [ -n "$py" ] && [ -x "$py" ] || py=$(bash "$root/tools/python313.sh")
  exec "$py" "$root/tests/support/pg_cluster.py" stop --dir "$demo_dir"
fi

py=$(built_python)
if [ ! -f "$stamp" ] || [ -z "$py" ] || [ ! -x "$py" ]; then
  build_tree full >&2
elif changed_since_build; then
  build_tree changed >&2
fi
module=${1:-tables_bridge}
[ $# -gt 0 ] && shift
if [ "$module" = tables_bridge ] && [ -z "${POSTGRES_HOST:-}" ]; then
  # A demo database of our own, created on first use and kept afterwards.
  case $demo_port in
    '' | *[!0-9]*) echo "serve.sh: HALVARINE_DEMO_PG_PORT must be a port number, got '$demo_port'" >&2; exit 2 ;;
  esac
  settings=$("$py" "$root/tests/support/pg_cluster.py" demo --dir "$demo_dir" --port "$demo_port")
  while IFS='=' read -r key value; do
    case "$key" in POSTGRES_*) export "$key=$value" ;; esac
  done <<< "$settings"
fi
exec env PYTHONPATH="$root/build" "$py" "$root/tools/host.py" "$module" "$@"
