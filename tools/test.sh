#!/usr/bin/env bash
# Installs what the build and the tests need, builds every module and runs all
# tests (C++ unit tests and end-to-end tests) through CTest.
# HALVARINE_SANITIZE=1 builds into build-asan with AddressSanitizer and UBSan
# and runs the tests there (libasan is preloaded into the test interpreters).
# The package step, the configure and the build run in tools/serve_build.py,
# as a serve start's build does: with the build folder's lock (the two never
# build in one folder at once, and say so when one waits), each step ended
# whole by SIGINT, SIGTERM or SIGHUP, and a build whose command was killed
# holding the lock until it ends. It lets the lock go and runs ctest in the
# same process: the tests may start serve commands of their own. A closed
# standard descriptor gets /dev/null there before anything is opened
# (tools/std_fds.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
py=$(bash "$root/tools/python313.sh")
build="$root/build"
sanitize=()
if [ "${HALVARINE_SANITIZE:-0}" = 1 ]; then
  build="$root/build-asan"
  sanitize=(--sanitize)
fi
# The signals this command was started with ignored (the SigIgn mask): the
# interpreter ignores SIGPIPE and SIGXFSZ whatever it was given, and
# serve_build.py gives ctest both as they are here.
sig_ign=
while read -r name value; do
  [ "$name" != SigIgn: ] || sig_ign=$value
done < /proc/$$/status
# SIGINT and SIGTERM wait, blocked, for the handlers of serve_build.py: one
# sent while its interpreter starts would end it with a traceback.
exec env --block-signal=INT --block-signal=TERM "$py" "$root/tools/serve_build.py" --root="$root" --build=tests \
  "${sanitize[@]}" --sig-ign="$sig_ign" -- ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
