#!/usr/bin/env python3
"""Measures a connector served through tools/host.py against the floor of any
Python-hosted server (an interpreter that imports asyncio and runs an empty
coroutine).

usage: bench.py [--module files_bridge] [--runs 15] [--requests 2000]

Prints cold start (spawn to the initialize reply), the median and p99 round
trip of sequential tools/list requests, and the server's peak RSS (VmHWM).
The interpreter binary is started directly (never the pyenv shim).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.environ.get("HALVARINE_BUILD_DIR", os.path.join(ROOT, "build"))
PYTHON = os.environ.get("HALVARINE_PYTHON", sys.executable)

FLOOR = "import asyncio\nasync def main():\n    pass\nasyncio.run(main())\n"
INIT = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}}).encode() + b"\n"


def env_for(module):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([BUILD, os.path.join(BUILD, "test_modules")]))
    env.setdefault("GOOGLE_DRIVE_ACCESS_TOKEN", "bench-token")
    env.setdefault("GOOGLE_CLIENT_ID", "bench-client")
    env.setdefault("GOOGLE_CLIENT_SECRET", "bench-secret")
    env.setdefault("GOOGLE_TOKEN_FILE", os.devnull + ".absent")
    return env


def spawn(module):
    return subprocess.Popen([PYTHON, os.path.join(ROOT, "tools", "host.py"), module], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env_for(module))


def floor_start():
    t = time.perf_counter()
    subprocess.run([PYTHON, "-c", FLOOR], check=True)
    return time.perf_counter() - t


def cold_start(module):
    t = time.perf_counter()
    p = spawn(module)
    p.stdin.write(INIT)
    p.stdin.flush()
    line = p.stdout.readline()
    elapsed = time.perf_counter() - t
    p.kill()
    p.wait()
    if not line:
        raise SystemExit("server gave no initialize reply")
    return elapsed


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def round_trips(module, count):
    p = spawn(module)
    p.stdin.write(INIT)
    p.stdin.flush()
    p.stdout.readline()
    times = []
    for i in range(count):
        msg = json.dumps({"jsonrpc": "2.0", "id": i + 2, "method": "tools/list", "params": {}}).encode() + b"\n"
        t = time.perf_counter()
        p.stdin.write(msg)
        p.stdin.flush()
        if not p.stdout.readline():
            raise SystemExit("server stopped answering")
        times.append(time.perf_counter() - t)
    rss = peak_rss_kib(p.pid)
    p.kill()
    p.wait()
    return times, rss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module", default="files_bridge")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--requests", type=int, default=2000)
    a = ap.parse_args()

    floors, starts = [], []
    for _ in range(a.runs):  # interleaved, so machine noise hits both alike
        floors.append(floor_start())
        starts.append(cold_start(a.module))
    floor, start = statistics.median(floors), statistics.median(starts)
    times, rss = round_trips(a.module, a.requests)
    times.sort()
    median = statistics.median(times)
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print(f"module            {a.module}")
    print(f"floor start       {floor * 1000:.1f} ms (median of {a.runs})")
    print(f"cold start        {start * 1000:.1f} ms = {start / floor:.2f}x floor")
    print(f"round trip        median {median * 1e6:.0f} us, p99 {p99 * 1e6:.0f} us ({a.requests} tools/list)")
    print(f"peak RSS          {rss / 1024:.1f} MB")


if __name__ == "__main__":
    main()
