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
# Ninja for a new build folder (one made before keeps its generator): Make's
# dependency scanning crashes under a path holding an unmatched [.
CMAKE_GENERATOR=Ninja cmake -S "$root" -B "$build" -DPython_EXECUTABLE="$py" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}"
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
