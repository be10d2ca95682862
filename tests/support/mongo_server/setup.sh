#!/usr/bin/env bash
# Installs the wire-protocol test server's packages into node_modules.
#
# The runtime dependencies come from package-lock.json through `npm ci`.
# The server itself is the "congodb" part of @push.rocks/smartmongo 2.2.0.
# That package's own dependency list (a MongoDB binary downloader and
# libraries that no longer resolve) cannot be installed and is not needed by
# the wire-protocol server, so its tarball is fetched alone, checked against
# the digest pinned below, and unpacked next to the locked dependencies.
#
# Idempotent: does nothing when node_modules already matches the lock file.
# Safe to run from several processes at once (serialised with flock).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"

SERVER_PKG='@push.rocks/smartmongo'
SERVER_VERSION='2.2.0'
SERVER_INTEGRITY='sha512-ovVCNoJ3D0aBuKtoKaQWWQKvBngaGJq9fAPQigzji1EHsS1XyGpXWCpe5nq/ptGvBROOcpqZcOFEGAcrnb+OjA=='

for tool in node npm tar flock sha256sum; do
    command -v "$tool" >/dev/null || { echo "setup.sh: '$tool' not found" >&2; exit 1; }
done

exec 9>>"$here/.setup.lock"  # appending leaves the time of the file alone
flock 9

marker="node_modules/.wire-server-ready"
stamp="$(sha256sum package-lock.json | cut -d' ' -f1) $SERVER_PKG@$SERVER_VERSION $SERVER_INTEGRITY"
if [[ -f "$marker" && "$(cat "$marker")" == "$stamp" ]]; then
    exit 0
fi

echo "setup.sh: installing the wire-protocol test server into $here/node_modules" >&2
rm -rf node_modules
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >&2

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
npm pack "$SERVER_PKG@$SERVER_VERSION" --ignore-scripts --pack-destination "$tmp" \
    --loglevel=error >"$tmp/name"
tarball="$tmp/$(tail -n 1 "$tmp/name")"
actual="sha512-$(node -e '
const crypto = require("crypto"), fs = require("fs");
process.stdout.write(crypto.createHash("sha512").update(fs.readFileSync(process.argv[1])).digest("base64"));
' "$tarball")"
if [[ "$actual" != "$SERVER_INTEGRITY" ]]; then
    echo "setup.sh: $SERVER_PKG@$SERVER_VERSION digest mismatch: got $actual" >&2
    exit 1
fi
dest="node_modules/$SERVER_PKG"
mkdir -p "$dest"
tar -xzf "$tarball" -C "$dest" --strip-components=1 --no-same-owner

# Fail now rather than at the first test if the module graph does not load.
node --input-type=module -e "await import('$SERVER_PKG/dist_ts/congodb/index.js');"

printf '%s\n' "$stamp" >"$marker"
echo "setup.sh: done" >&2
