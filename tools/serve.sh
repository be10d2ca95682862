#!/usr/bin/env bash
# Serves one connector on stdin/stdout through tools/host.py.
#   tools/serve.sh                      tables_bridge on a local demo PostgreSQL (tools/pg_cluster.py),
#                                       unless its settings name a server of the user's own
#   tools/serve.sh MODULE [WORDS...]    any connector; WORDS as tools/host.py takes them
#   tools/serve.sh --stop-demo          stops the demo PostgreSQL
# An MCP client runs this for every session, so a start on a built tree does
# no more than it must: the first start installs the build dependencies
# (Debian packages), configures and builds the ten modules (not the tests); a
# later start builds again only when a file that the build reads changed, and
# otherwise goes straight to the host. Removing build/ starts over. A start
# that builds hands over to tools/serve_build.py, which builds, ends the
# build whole on a signal, and then runs the host.
# Everything but the protocol goes to stderr: stdout carries only replies.
# A standard descriptor that the command was started without (or, for
# stderr, that bash left its script on) gets /dev/null in the Python step
# that this hands over to, before that opens anything (tools/std_fds.py);
# this script itself opens nothing that stays.
set -euo pipefail
case $0 in
  */*) root=$(cd "${0%/*}/.." && pwd) ;;
  *) root=$(cd .. && pwd) ;;  # run from tools/ itself
esac
build="$root/build"
stamp="$build/.serve-built"  # the build's inputs as they stood when the last build that succeeded here began
demo_dir=${HALVARINE_DEMO_PG_DIR:-/var/tmp/halvarine-demo-pg}
demo_port=${HALVARINE_DEMO_PG_PORT:-55432}

# The interpreter the build was configured with (empty when there is none).
built_python() {
  sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true
}

# The files that the build of the modules reads, one line each with its time
# and size: every CMake file of the tree, and the sources of the core, the
# connectors and the package. Anything else saved in the tree (an example
# script, an editor's backup, a note) starts no build. The walk starts at
# "." so that the patterns never hold the tree's own path, which may hold
# [, ], * or ?.
build_inputs() {
  (cd "$root" && find . -mindepth 1 \( -name '.?*' -o -path './build*' -o -name node_modules -o -name __pycache__ \) -prune \
    -o -type f \( -name CMakeLists.txt -o -name '*.cmake' \
                  -o \( \( -path './core/*' -o -path './connectors/*' -o -path './package/*' \) \
                        \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.py' \) \) \) \
    -printf '%P %T@ %s\n')
}

# True when the last build that succeeded here had the inputs of this start
# ($inputs): no file that the build reads changed, came or went since.
up_to_date() {
  [ -f "$stamp" ] && [ "$inputs" = "$(< "$stamp")" ]
}

# Sets py to the interpreter the build was configured with, or to CPython
# 3.13 before there is a build: --stop-demo may come before one.
engine_python() {
  py=$(built_python)
  [ -n "$py" ] && [ -x "$py" ] || py=$(bash "$root/tools/python313.sh")
}

# Every interpreter starts with SIGINT and SIGTERM blocked: a signal sent
# while it starts (Ctrl-C early in a start) would end it with a traceback.
# The engine and the host unblock them once their handlers are set, and a
# signal that came meanwhile arrives then.
quiet=(env --block-signal=INT --block-signal=TERM)

if [ "${1:-}" = --stop-demo ]; then
  engine_python
  exec "${quiet[@]}" "$py" "$root/tools/pg_cluster.py" stop --dir="$demo_dir"
fi

module=${1:-tables_bridge}
[ $# -gt 0 ] && shift

py=$(built_python)
inputs=$(build_inputs)
step=  # the build this start needs, if any
if [ ! -f "$stamp" ] || [ -z "$py" ] || [ ! -x "$py" ]; then
  step=full
  py=$(bash "$root/tools/python313.sh")  # the build is configured with it
elif ! up_to_date; then
  step=changed
fi
export PYTHONPATH="$root/build"
host=("$root/tools/host.py" "$module" "$@")
demo=()  # the demo engine's words, after its command
if [ "$module" = tables_bridge ]; then
  # tables_bridge goes through the demo database's engine, which serves it
  # the demo unless the settings name a server of the user's own, in any
  # form the host reads them (a variable, a HALVARINE_ARG_ variable, a
  # word), and otherwise runs the host as given. The demo is created on
  # first use and kept afterwards: the engine judges the folder (again,
  # after a build: another user may have made it while the build ran),
  # takes the settings of the running demo from its files or starts it,
  # and then runs the host in the same interpreter. The engine is imported
  # rather than run as a script, so that the interpreter keeps its compiled
  # form from one start to the next. -P: no working folder on the module
  # path (CPython 3.13.0 fails an import with a SystemError when that
  # folder was removed).
  demo=(--dir="$demo_dir" --port="$demo_port" "${host[@]}")
  command=("${quiet[@]}" "$py" -P -c \
    'import sys; sys.path.insert(0, sys.argv.pop(1)); import pg_cluster; sys.exit(pg_cluster.main(sys.argv[1:]))' \
    "$root/tools" serve "${demo[@]}")
else
  command=("${quiet[@]}" "$py" "${host[@]}")
fi
if [ -n "$step" ]; then
  # The build, then the host, in this same process (tools/serve_build.py):
  # a signal during the build ends it whole. A demo folder or port that may
  # not be used is refused before the build, which may take minutes: the
  # demo's engine judges them (the command's last words, as many as
  # --demo-words gives), each in one line.
  exec "${quiet[@]}" "$py" "$root/tools/serve_build.py" --root="$root" --build=$step --demo-words=${#demo[@]} \
    -- "${command[@]}" 9<<< "$inputs"
fi
exec "${command[@]}"
