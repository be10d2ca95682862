#!/usr/bin/env bash
# Builds the connectors and serves one on stdin/stdout through tools/host.py.
#   tools/serve.sh                      tables_bridge on a local demo PostgreSQL
#   tools/serve.sh MODULE [WORDS...]    any connector; WORDS as tools/host.py takes them
# Everything but the protocol goes to stderr: stdout carries only replies.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
{
  bash "$root/.ci/deps.sh"
  py=$(bash "$root/tools/python313.sh")
  cmake -S "$root" -B "$root/build" -DPython_EXECUTABLE="$py" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$root/build" -j"$(nproc)"
} >&2
module=${1:-tables_bridge}
[ $# -gt 0 ] && shift
if [ "$module" = tables_bridge ] && [ -z "${POSTGRES_HOST:-}" ]; then
  # A demo database of our own, created on first use and kept afterwards.
  settings=$("$py" "$root/tests/support/pg_cluster.py" demo \
               --dir "${HALVARINE_DEMO_PG_DIR:-/var/tmp/halvarine-demo-pg}" --port "${HALVARINE_DEMO_PG_PORT:-55432}")
  while IFS='=' read -r key value; do
    case "$key" in POSTGRES_*) export "$key=$value" ;; esac
  done <<< "$settings"
fi
exec env PYTHONPATH="$root/build" "$py" "$root/tools/host.py" "$module" "$@"
