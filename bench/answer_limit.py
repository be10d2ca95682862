#!/usr/bin/env python3
"""Peak memory of a connector whose service answers with a compression bomb.

usage: answer_limit.py [--decoded-mib 1024] [--limit BYTES]

Serves one gzip answer that decodes to --decoded-mib MiB of zeros (about a
thousandth of that on the wire) from a local stand-in on 127.0.0.1, calls
gh_get_repo of repos_bridge against it once, and prints the server's peak
RSS (VmHWM) before and after the call, the time the call took and the text
it answered. With no --limit the server runs under the default limit on an
answer held in memory (HALVARINE_MAX_ANSWER_BYTES unset); the peak must stay
below that limit plus 40 MB.
"""
import argparse
import os
import sys
import time
import zlib

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
os.environ.setdefault("HALVARINE_BUILD_DIR", os.path.join(ROOT, "build"))

import harness  # noqa: E402
from standin import Response, StandIn  # noqa: E402

DEFAULT_LIMIT = 64 << 20


def gzip_of_zeros(size):
    """A gzip stream of `size` zero bytes, made a MiB at a time."""
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    block = bytes(1 << 20)
    parts = [z.compress(block) for _ in range(size >> 20)]
    parts.append(z.flush())
    return b"".join(parts)


def peak_rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--decoded-mib", type=int, default=1024)
    ap.add_argument("--limit", type=int, help="HALVARINE_MAX_ANSWER_BYTES for the server (default: unset)")
    a = ap.parse_args()
    bomb = gzip_of_zeros(a.decoded_mib << 20)
    env = {"HALVARINE_MAX_ANSWER_BYTES": str(a.limit) if a.limit else None}
    limit = a.limit or DEFAULT_LIMIT
    with StandIn() as api:
        api.add("GET", "/repos/o/r", Response(200, bomb, [("Content-Type", "application/json"),
                                                          ("Content-Encoding", "gzip")]))
        srv = harness.Server("repos_bridge", args=["module.GITHUB_API_BASE=" + api.url, "github_token=bench"],
                             env=env).start(ready="GitHub MCP Server starting...")
        try:
            srv.request("tools/list")
            before = peak_rss(srv.proc.pid)
            t0 = time.perf_counter()
            result = srv.call_tool("gh_get_repo", {"owner": "o", "repo": "r"}, timeout=600)
            took = time.perf_counter() - t0
            after = peak_rss(srv.proc.pid)
        finally:
            srv.stop()
    text = result.get("error") or result["content"][0]["text"]
    mb = 1e6
    print("answer: %d bytes on the wire, %d MiB decoded; limit %d bytes" % (len(bomb), a.decoded_mib, limit))
    print("peak RSS before the call: %.1f MB; after: %.1f MB (limit + 40 MB = %.1f MB)"
          % (before / mb, after / mb, (limit + 40 * mb) / mb))
    print("call took %.2f s; answered: %s" % (took, text[:200].replace("\n", " ")))
    return 0 if after < limit + 40 * mb else 1


if __name__ == "__main__":
    sys.exit(main())
