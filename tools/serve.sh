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
        # Ninja for a new build folder (one made before keeps its generator):
        # Make's dependency scanning crashes under a path holding an unmatched [.
        CMAKE_GENERATOR=Ninja cmake -S "$root" -B "$build" -DPython_EXECUTABLE="$py" -DCMAKE_BUILD_TYPE=RelWithDebInfo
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

# The demo uses its folder only when no other user can change it or the way
# to it: the folder is the user's own and group and others cannot write it;
# every folder above it is root's or the user's, and one that group or
# others can write has the sticky bit (as /tmp and /var/tmp have), so that
# nobody else can rename what lies in it; every symlink on the way is root's
# or the user's. Whoever else could change any of these could turn the files
# the demo writes into links to the user's files, read the demo's password,
# or plant the server files that the fast check below reads. The path is
# followed as the kernel follows it (symlinks, trailing slashes, . and ..),
# with one find for each symlink met and no interpreter. Sets demo_found to
# yes when the folder is there, to no when it is not (the demo's check
# creates what is missing, and what the user creates passes); ends the start
# with one line when the folder may not be used, having written or changed
# nothing. tests/support/pg_cluster.py applies the same rule.
check_demo_dir() {
  local folder=/ todo=$demo_dir name entry f t links=0 i reason=
  local fix='HALVARINE_DEMO_PG_DIR must name a folder of your own that others cannot write'
  local uid mode type trailing='^(\.?/)*\.?$'
  local -a candidates found
  local -A info target
  [[ $todo == /* ]] || todo="$(pwd -P)/$todo"
  demo_found=no
  while [ -z "$reason" ]; do
    # The entries this round passes, as if none of them were a symlink, in
    # one find: owner, mode, type and link target of each that is there.
    candidates=() f=$folder t=$todo
    while [ -n "$t" ]; do
      name=${t%%/*}
      [[ $t == */* ]] && t=${t#*/} || t=
      case $name in
        '' | .) ;;
        ..) f=${f%/*} f=${f:-/} ;;
        *) f=${f%/}/$name candidates+=("$f") ;;
      esac
    done
    candidates+=("$f")  # where the path ends, also when .. leads there
    mapfile -d '' -t found < <(find "${candidates[@]}" -maxdepth 0 -printf '%p\0%U %m %y\0%l\0' 2>/dev/null)
    info=() target=()
    for ((i = 0; i + 2 < ${#found[@]}; i += 3)); do
      info[${found[i]}]=${found[i + 1]} target[${found[i]}]=${found[i + 2]}
    done
    while [ -n "$todo" ]; do
      name=${todo%%/*}
      [[ $todo == */* ]] && todo=${todo#*/} || todo=
      case $name in
        '' | .) continue ;;
        ..) folder=${folder%/*} folder=${folder:-/}; continue ;;
      esac
      entry=${folder%/}/$name
      [ -n "${info[$entry]+set}" ] || return 0  # not there (or not to be read): the demo's check decides
      read -r uid mode type <<< "${info[$entry]}"
      if [ "$type" = l ]; then
        if [ "$uid" != 0 ] && [ "$uid" != "$EUID" ]; then
          [[ $todo =~ $trailing ]] && reason='is a symlink owned by another user' ||
            reason="lies behind $entry, a symlink owned by another user"
        elif ((++links > 40)); then
          return 0  # the demo's check names the loop
        else
          [[ ${target[$entry]} == /* ]] && folder=/
          todo=${target[$entry]}${todo:+/$todo}
        fi
        continue 2  # a new round from the link's target
      elif [ "$type" != d ]; then
        if [[ $todo =~ $trailing ]]; then
          reason='is not a folder'
        else
          reason="cannot be made: $entry is not a folder"
          fix='set HALVARINE_DEMO_PG_DIR to another folder'
        fi
        break 2
      elif ! [[ $todo =~ $trailing ]]; then
        if [ "$uid" != 0 ] && [ "$uid" != "$EUID" ]; then
          reason="lies in $entry, which is owned by another user"
        elif (( (8#$mode & 8#022) && !(8#$mode & 8#1000) )); then
          reason="lies in $entry, which group or others can write without the sticky bit"
        fi
        [ -z "$reason" ] || break 2
      fi
      folder=$entry
    done
    [ -n "${info[$folder]+set}" ] || return 0
    read -r uid mode type <<< "${info[$folder]}"
    if [ "$uid" != "$EUID" ]; then
      reason='is owned by another user'
    elif ((8#$mode & 8#022)); then
      reason='is writable by group or others'
    else
      demo_found=yes
      return 0
    fi
  done
  echo "serve.sh: the demo folder ${demo_dir//$'\n'/\\n} $reason; $fix" >&2
  exit 1
}

# Exports the settings of KEY=VALUE lines that name POSTGRES_* variables.
export_postgres_settings() {
  local key value
  while IFS='=' read -r key value; do
    case "$key" in POSTGRES_*) export "$key=$value" ;; esac
  done
}

# Sets server to the user id the demo's server runs as: the system user
# postgres when root starts it (the server refuses to run as root), the user
# otherwise. Read from /etc/passwd without starting a program.
server_uid() {
  local name uid
  server=$EUID
  [ "$EUID" = 0 ] || return 0
  while IFS=: read -r name _ uid _; do
    [ "$name" = postgres ] && server=$uid && return 0
  done < /etc/passwd
  return 1
}

# Exports the demo's settings when its server runs on the demo port and its
# database was made, read from the files that the server and the demo keep,
# without starting a program: every session's start passes here. False when
# anything is missing or does not match; the full check decides then.
demo_settings_at_once() {
  local data="$demo_dir/data" pid_file argv i key real effective server is_server= password
  [ -f "$demo_dir/demo-ready" ] || return 1
  # postmaster.pid: the server's process id, its data folder, start time,
  # port, socket folder, listen address, shared memory key and status.
  mapfile -t -n 8 pid_file 2>/dev/null < "$data/postmaster.pid" || return 1
  [ "${pid_file[3]:-}" = "$demo_port" ] && [[ ${pid_file[7]:-} == ready* ]] || return 1
  # A process of that id that runs as the server's user and was started as
  # the server of this data folder (its command line, which anyone may
  # read). A file left by a server that died names an id that any program
  # may have now, another user's too, made to look like the server and
  # listening on the port to take the password: only the server's user can
  # run a process as that user.
  [[ ${pid_file[0]:-} =~ ^[0-9]+$ ]] || return 1
  server_uid || return 1
  while read -r key real effective _; do
    [ "$key" = Uid: ] && break
  done 2>/dev/null < "/proc/${pid_file[0]}/status" || return 1
  [ "$real" = "$server" ] && [ "$effective" = "$server" ] || return 1
  mapfile -d '' -t argv 2>/dev/null < "/proc/${pid_file[0]}/cmdline" || return 1
  for ((i = 0; i + 1 < ${#argv[@]}; i++)); do
    [ "${argv[i]}" = -D ] && [ "${argv[i + 1]}" -ef "$data" ] && is_server=yes
  done
  [ -n "$is_server" ] || return 1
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
built=
if [ ! -f "$stamp" ] || [ -z "$py" ] || [ ! -x "$py" ]; then
  build_tree full >&2
  built=yes
elif ! up_to_date; then
  build_tree changed >&2
  built=yes
fi
if [ $demo = yes ]; then
  # Another user may have made the folder while the build ran.
  [ -z "$built" ] || check_demo_dir
  # A demo database of our own, created on first use and kept afterwards.
  if [ $demo_found = no ] || ! demo_settings_at_once; then
    settings=$("$py" "$root/tests/support/pg_cluster.py" demo --dir "$demo_dir" --port "$demo_port")
    export_postgres_settings <<< "$settings"
  fi
fi
exec env PYTHONPATH="$root/build" "$py" "$root/tools/host.py" "$module" "$@"
