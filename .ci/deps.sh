#!/usr/bin/env bash
# Installs what the build and the demo database need on a fresh Debian
# machine; with --tests also what only the tests need: openssl (for test
# certificates), Node.js and npm, then the wire-protocol test server's npm
# packages (tools/test.sh asks for them, tools/serve.sh does not).  Runs as root when something is missing; safe to
# run again (every step skips what is already there).
set -euo pipefail

tests=0
[ "${1:-}" = --tests ] && tests=1

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

packages=(
    cmake g++ make ninja-build pkg-config
    libcurl4-openssl-dev libpq-dev libmongoc-dev libbson-dev
    libgtest-dev googletest
    postgresql postgresql-contrib
    ca-certificates git
)
# Node.js may come from elsewhere than Debian; installing Debian's npm next
# to such a node fails with held broken packages, so only add them when
# missing.
# The TLS stand-in makes its test certificates with the openssl command.
if [ $tests = 1 ]; then
    packages+=(openssl)
fi
if [ $tests = 1 ] && ! command -v node >/dev/null 2>&1; then
    packages+=(nodejs)
fi
if [ $tests = 1 ] && ! command -v npm >/dev/null 2>&1; then
    packages+=(npm)
fi

# Only what is missing goes to apt: the test command runs this every time,
# and a machine that has everything needs no package index.
missing=()
for p in "${packages[@]}"; do
    if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The Debian postgresql package may start its default cluster; the tests
# make their own clusters and do not use it.

if [ $tests = 1 ]; then
    bash "$root/tests/support/mongo_server/setup.sh"
fi
