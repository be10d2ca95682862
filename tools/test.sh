#!/usr/bin/env bash
# Installs what the build and the tests need, builds every module and runs all
# tests (C++ unit tests and end-to-end tests) through CTest.
# HALVARINE_SANITIZE=1 builds into build-asan with AddressSanitizer and UBSan
# and runs the tests there (libasan is preloaded into the test interpreters).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/.ci/deps.sh" --tests
py=$(bash "$root/tools/python313.sh")
build="$root/build"
extra=()
if [ "${HALVARINE_SANITIZE:-0}" = 1 ]; then
  build="$root/build-asan"
  extra=(-DHALVARINE_SANITIZE=ON)
fi
# The build folder's lock, which a serve start takes for its build too
# (tools/serve_build.py): the two never build in one folder at once. This
# shell holds it while the configure and the build run, which get none of
# it (a server that a compiler launcher leaves running would keep it), and
# lets it go before the tests, which may start serve commands of their own.
mkdir -p "$build"
exec 8>>"$build/.serve-lock"
if ! flock -n 8; then
  echo "test.sh: waiting for another build in $build to end" >&2
  flock 8
fi
# Ninja for a new build folder (one made before keeps its generator): Make's
# dependency scanning crashes under a path holding an unmatched [.
CMAKE_GENERATOR=Ninja cmake -S "$root" -B "$build" -DPython_EXECUTABLE="$py" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" 8>&-
cmake --build "$build" -j"$(nproc)" 8>&-
exec 8>&-
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
