#!/usr/bin/env bash
# Serves one connector on stdin/stdout through tools/host.py.
#   tools/serve.sh                      tables_bridge on a local demo PostgreSQL (tools/pg_cluster.py)
#   tools/serve.sh MODULE [WORDS...]    any connector; WORDS as tools/host.py takes them
#   tools/serve.sh --stop-demo          stops the demo PostgreSQL
# An MCP client runs this for every session, so a start on a built tree does
# no more than it must: the first start installs the build dependencies
# (Debian packages), configures and builds the ten modules (not the tests); a
# later start builds again only when a file that the build reads changed, and
# otherwise goes straight to the host. Removing build/ starts over.
# Everything but the protocol goes to stderr: stdout carries only replies.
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

# Each step before the host (the demo check, the wait for the build lock,
# the package step, the configure, the build) runs in a session of its own,
# so that it can be ended whole: ninja puts each compiler in a process group
# of its own, but none of them leaves the session. SIGINT or SIGTERM to this
# command, to it alone or to its process group (which a step is no longer
# part of), ends every process of the step's session, then this command,
# within a second. Nothing else is signalled: the MCP client that ran this
# command may share its process group. The package step is waited for
# instead, for a package manager cut short leaves the system's packages
# half-configured.
step_pid=  # the step that runs, if any
step_kind=
early_signal=  # one that came as a step started, before its id was known
stop_signal=  # the signal that ends this command once the package step is done

on_signal() {
  if [ -n "$step_kind" ] && [ -z "$step_pid" ]; then
    early_signal=$1  # run_step ends the step as soon as it knows its id
    return 0
  fi
  if [ "$step_kind" = packages ]; then
    if [ -z "$stop_signal" ]; then
      echo "serve.sh: stopping once the package step is done (a package manager cut short leaves packages half-configured)" >&2
      stop_signal=$1
    fi
    return 0
  fi
  [ -z "$step_pid" ] || end_session "$step_pid"
  die_of "$1"
}

# Ends this command as the signal $1 ends a process that sets no handler.
die_of() {
  trap - INT TERM
  kill -s "$1" $$
  exit 1  # not reached
}

# The process ids of the session $1 that are still running (a zombie is
# gone but for its parent's wait).
session_pids() {
  local stat line state parent group session
  for stat in /proc/[0-9]*/stat; do
    { read -r line < "$stat"; } 2>/dev/null || continue
    # The fields after the command's name, which may hold ") ".
    read -r state parent group session _ <<< "${line##*) }"
    if [ "$session" = "$1" ] && [ "$state" != Z ]; then
      stat=${stat#/proc/}
      echo "${stat%/stat}"
    fi
  done
  return 0
}

# Ends every process of the session $1 (a step's, whose first process is
# this shell's child): SIGTERM, then SIGKILL for what is left after 0.8 s.
# Returns once none is left.
end_session() {
  local pids tries=0
  while pids=$(session_pids "$1"); [ -n "$pids" ]; do
    if [ $tries = 0 ]; then
      kill -TERM $pids 2>/dev/null || true
    elif [ $tries -ge 16 ]; then
      kill -KILL $pids 2>/dev/null || true
    fi
    tries=$((tries + 1))
    sleep 0.05
  done
  wait "$1" 2>/dev/null || true
}

# Runs "$@" as a step of the kind $1 (packages, or any other word) and
# returns its status.
run_step() {
  step_kind=$1
  shift
  setsid "$@" &
  step_pid=$!
  [ -z "$early_signal" ] || on_signal "$early_signal"
  local status=0
  wait "$step_pid" || status=$?
  # A signal during the package step ended the wait early; the step goes on.
  while [ -n "$stop_signal" ] && kill -0 "$step_pid" 2>/dev/null; do
    wait "$step_pid" || true
  done
  step_pid= step_kind=
  [ -z "$stop_signal" ] || die_of "$stop_signal"
  return $status
}

# Builds the ten modules with the lock held, so that sessions started
# together build once.
build_tree() {
  mkdir -p "$build"
  exec 9>"$build/.serve-lock"
  run_step lock flock 9  # the lock belongs to descriptor 9, which this shell keeps
  # What runs below gets no descriptor 9: a daemon that a package's install
  # script starts would hold the lock for as long as it lives.
  {
    py=$(built_python)
    if [ -n "$py" ] && [ -x "$py" ] && up_to_date; then
      :  # another start built while this one waited
    else
      if [ "$1" = full ]; then
        run_step packages bash "$root/.ci/deps.sh"
        py=$(bash "$root/tools/python313.sh")
        # Ninja for a new build folder (one made before keeps its generator):
        # Make's dependency scanning crashes under a path holding an unmatched [.
        run_step build env CMAKE_GENERATOR=Ninja \
          cmake -S "$root" -B "$build" -DPython_EXECUTABLE="$py" -DCMAKE_BUILD_TYPE=RelWithDebInfo
      fi
      # A changed CMake file makes this configure again by itself.
      run_step build cmake --build "$build" --target connectors -j"$(nproc)"
      printf '%s\n' "$inputs" > "$stamp"  # taken before the build: a file saved meanwhile counts as changed next time
    fi
  } 9>&-
  exec 9>&-
}

# The demo database serves tables_bridge unless a setting names a server of
# the user's own: any one of these means their server, with the connector's
# defaults for the rest.
uses_demo() {
  local name
  [ "$module" = tables_bridge ] || return 1
  for name in POSTGRES_HOST POSTGRES_PORT POSTGRES_DB POSTGRES_USER POSTGRES_PASSWORD; do
    [ -z "${!name+set}" ] || return 1
  done
}

# Sets py to the interpreter the build was configured with, or to CPython
# 3.13 before there is a build: the demo's engine may run before one.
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
demo=no
uses_demo && demo=yes

py=$(built_python)
inputs=$(build_inputs)
step=  # the build this start runs, if any
if [ ! -f "$stamp" ] || [ -z "$py" ] || [ ! -x "$py" ]; then
  step=full
elif ! up_to_date; then
  step=changed
fi
if [ -n "$step" ]; then
  trap 'on_signal INT' INT
  trap 'on_signal TERM' TERM
  if [ $demo = yes ]; then
    # A demo folder or port that may not be used is refused before a
    # build, which may take minutes; the demo's engine judges them
    # (tools/pg_cluster.py), each in one line.
    engine_python
    run_step check "${quiet[@]}" "$py" "$root/tools/pg_cluster.py" check --dir="$demo_dir" --port="$demo_port" || exit $?
  fi
  build_tree $step >&2
  trap - INT TERM
fi
export PYTHONPATH="$root/build"
if [ $demo = yes ]; then
  # The demo database, created on first use and kept afterwards: the engine
  # judges the folder again (another user may have made it while the build
  # ran), takes the settings of the running demo from its files or starts
  # it, and then runs the host in the same interpreter.
  # The engine is imported rather than run as a script, so that the
  # interpreter keeps its compiled form from one start to the next. -P: no
  # working folder on the module path (CPython 3.13.0 fails an import with
  # a SystemError when that folder was removed).
  exec "${quiet[@]}" "$py" -P -c \
    'import sys; sys.path.insert(0, sys.argv.pop(1)); import pg_cluster; sys.exit(pg_cluster.main(sys.argv[1:]))' \
    "$root/tools" serve --dir="$demo_dir" --port="$demo_port" "$root/tools/host.py" "$module" "$@"
fi
exec "${quiet[@]}" "$py" "$root/tools/host.py" "$module" "$@"
