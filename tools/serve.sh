#!/usr/bin/env bash
# Serves one connector on stdin/stdout through tools/host.py.
#   tools/serve.sh                      tables_bridge on a local demo PostgreSQL
#   tools/serve.sh MODULE [WORDS...]    any connector; WORDS as tools/host.py takes them
#   tools/serve.sh --stop-demo          stops the demo PostgreSQL
# An MCP client runs this for every session, so a start on a built tree does
# no more than it must: the first start installs the build dependencies
# (Debian packages), configures and builds the ten modules (not the tests); a
# later start builds again only when a file that the build reads changed, and
# otherwise goes straight to the host. Removing build/ starts over.
# Everything but the protocol goes to stderr: stdout carries only replies.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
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

# Builds the ten modules with the lock held, so that sessions started
# together build once.
build_tree() {
  mkdir -p "$build"
  exec 9>"$build/.serve-lock"
  flock 9
  # What runs below gets no descriptor 9: a daemon that a package's install
  # script starts would hold the lock for as long as it lives.
  {
    py=$(built_python)
    if [ -n "$py" ] && [ -x "$py" ] && up_to_date; then
      :  # another start built while this one waited
    else
      if [ "$1" = full ]; then
        bash "$root/.ci/deps.sh"
        py=$(bash "$root/tools/python313.sh")
        cmake -S "$root" -B "$build" -DPython_EXECUTABLE="$py" -DCMAKE_BUILD_TYPE=RelWithDebInfo
      fi
      # A changed CMake file makes this configure again by itself.
      cmake --build "$build" --target connectors -j"$(nproc)"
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

# The demo uses its folder only when it is the user's own: a real folder (or
# a symlink of the user's own to one), owned by the user and not writable by
# group or others. Whoever else can write there could turn the files the demo
# writes into links to the user's files, read the demo's password, or plant
# the server files that the fast check below reads. A folder that is not
# there yet is left to the demo's check, which creates it so. Every start
# passes here: one stat, no interpreter. Ends the start with one line when
# the folder may not be used, having written or changed nothing there.
check_demo_dir() {
  local lines link folder reason
  [ -e "$demo_dir" ] || [ -L "$demo_dir" ] || return 0
  # Owner and raw mode of the path itself, then of the folder it leads to.
  mapfile -t lines < <(stat -c '%u %f' -- "$demo_dir" "$demo_dir/." 2>/dev/null)
  read -r -a link <<< "${lines[0]:-}"
  read -r -a folder <<< "${lines[1]:-}"
  if (( (16#${link[1]:-0} & 8#170000) == 8#120000 )) && [ "${link[0]}" != "$EUID" ]; then
    reason='is a symlink owned by another user'
  elif (( (16#${folder[1]:-0} & 8#170000) != 8#40000 )); then
    reason='is not a folder'
  elif [ "${folder[0]}" != "$EUID" ]; then
    reason='is owned by another user'
  elif (( 16#${folder[1]} & 8#022 )); then
    reason='is writable by group or others'
  else
    return 0
  fi
  echo "serve.sh: the demo folder $demo_dir $reason; HALVARINE_DEMO_PG_DIR must name a folder of your own that others cannot write" >&2
  exit 1
}

# Exports the settings of KEY=VALUE lines that name POSTGRES_* variables.
export_postgres_settings() {
  local key value
  while IFS='=' read -r key value; do
    case "$key" in POSTGRES_*) export "$key=$value" ;; esac
  done
}

# Exports the demo's settings when its server runs on the demo port and its
# database was made, read from the files that the server and the demo keep,
# without starting a program: every session's start passes here. False when
# anything is missing or does not match; the full check decides then.
demo_settings_at_once() {
  local data="$demo_dir/data" pid_file argv i server= password
  [ -f "$demo_dir/demo-ready" ] || return 1
  # postmaster.pid: the server's process id, its data folder, start time,
  # port, socket folder, listen address, shared memory key and status.
  mapfile -t -n 8 pid_file 2>/dev/null < "$data/postmaster.pid" || return 1
  [ "${pid_file[3]:-}" = "$demo_port" ] && [[ ${pid_file[7]:-} == ready* ]] || return 1
  # A process of that id started as the server of this data folder (its
  # command line, which anyone may read): a file left by a server that has
  # gone names no such process, even when its id was reused.
  [[ ${pid_file[0]:-} =~ ^[0-9]+$ ]] || return 1
  mapfile -d '' -t argv 2>/dev/null < "/proc/${pid_file[0]}/cmdline" || return 1
  for ((i = 0; i + 1 < ${#argv[@]}; i++)); do
    [ "${argv[i]}" = -D ] && [ "${argv[i + 1]}" -ef "$data" ] && server=yes
  done
  [ -n "$server" ] || return 1
  read -r password 2>/dev/null < "$demo_dir/superuser-password" && [ -n "$password" ] || return 1
  export_postgres_settings 2>/dev/null < "$demo_dir/demo-ready" || return 1
  export POSTGRES_PORT="$demo_port" POSTGRES_PASSWORD="$password"
}

if [ "${1:-}" = --stop-demo ]; then
  py=$(built_python)
  [ -n "$py" ] && [ -x "$py" ] || py=$(bash "$root/tools/python313.sh")
  exec "$py" "$root/tests/support/pg_cluster.py" stop --dir "$demo_dir"
fi

module=${1:-tables_bridge}
[ $# -gt 0 ] && shift
demo=no
if uses_demo; then
  demo=yes
  # Checked before anything is built: a wrong setting is one line at once.
  given_port=$demo_port
  case $demo_port in
    [0-9] | [0-9][0-9] | [0-9][0-9][0-9] | [0-9][0-9][0-9][0-9] | [0-9][0-9][0-9][0-9][0-9]) demo_port=$((10#$demo_port)) ;;
    *) demo_port=0 ;;
  esac
  if [ "$demo_port" -lt 1 ] || [ "$demo_port" -gt 65535 ]; then
    echo "serve.sh: HALVARINE_DEMO_PG_PORT must be a port number from 1 to 65535, got '$given_port'" >&2
    exit 2
  fi
  check_demo_dir
fi

py=$(built_python)
inputs=$(build_inputs)
if [ ! -f "$stamp" ] || [ -z "$py" ] || [ ! -x "$py" ]; then
  build_tree full >&2
elif ! up_to_date; then
  build_tree changed >&2
fi
if [ $demo = yes ]; then
  # A demo database of our own, created on first use and kept afterwards.
  if ! demo_settings_at_once; then
    settings=$("$py" "$root/tests/support/pg_cluster.py" demo --dir "$demo_dir" --port "$demo_port")
    export_postgres_settings <<< "$settings"
  fi
fi
exec env PYTHONPATH="$root/build" "$py" "$root/tools/host.py" "$module" "$@"
