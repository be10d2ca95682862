#!/usr/bin/env python3
"""Measures a connector served through tools/host.py against the floor of any
Python-hosted server (an interpreter that imports asyncio and runs an empty
coroutine).

usage: bench.py [--module files_bridge] [--runs 15] [--requests 2000] [--rounds 5] [--peer] [--node-dir DIR]

Prints cold start (spawn to the initialize reply), the median and p99 round
trip of sequential tools/list requests, and the server's peak RSS (VmHWM).
The interpreter binary is started directly (never the pyenv shim).

Beside the connector it measures, in the same run:
- the floor of the pipe itself: a small C program (built here with cc) that
  answers every line with the connector's own tools/list reply;
- with --peer, the Node reference server for the module (files_bridge,
  repos_bridge, channels_bridge), installed with npm into a temporary folder
  (or into --node-dir, kept for later runs).
Ratios are ours / theirs: below 1 means ours is faster or smaller.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.environ.get("HALVARINE_BUILD_DIR", os.path.join(ROOT, "build"))
PYTHON = os.environ.get("HALVARINE_PYTHON", sys.executable)

FLOOR = "import asyncio\nasync def main():\n    pass\nasyncio.run(main())\n"
INIT = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                              "clientInfo": {"name": "bench", "version": "1"}}}).encode() + b"\n"
INITIALIZED = json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}).encode() + b"\n"
LIST = b'{"jsonrpc": "2.0", "id": 2, "method": "tools/list", "params": {}}\n'

# Node reference servers: package, version, entry file inside the package, environment.
PEERS = {
    "files_bridge": ("@modelcontextprotocol/server-gdrive", "2025.1.14", "dist/index.js", {}),
    "repos_bridge": ("@modelcontextprotocol/server-github", "2025.4.8", "dist/index.js",
                     {"GITHUB_PERSONAL_ACCESS_TOKEN": "bench-token"}),
    "channels_bridge": ("@modelcontextprotocol/server-slack", "2025.4.25", "dist/index.js",
                        {"SLACK_BOT_TOKEN": "xoxb-bench-token", "SLACK_TEAM_ID": "T0BENCH"}),
}

FLOOR_C = r"""
#include <stdio.h>
#include <unistd.h>
static char line[1 << 20];
static char reply[1 << 20];
int main(int argc, char** argv) {
  FILE* f = fopen(argv[1], "rb");
  if (!f) return 1;
  size_t n = fread(reply, 1, sizeof reply, f);
  fclose(f);
  while (fgets(line, sizeof line, stdin)) {
    size_t done = 0;
    while (done < n) {
      ssize_t w = write(1, reply + done, n - done);
      if (w <= 0) return 1;
      done += (size_t)w;
    }
  }
  return 0;
}
"""


def env_for(module):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([BUILD, os.path.join(BUILD, "test_modules")]))
    env.setdefault("GOOGLE_DRIVE_ACCESS_TOKEN", "bench-token")
    env.setdefault("GOOGLE_CLIENT_ID", "bench-client")
    env.setdefault("GOOGLE_CLIENT_SECRET", "bench-secret")
    env.setdefault("GOOGLE_TOKEN_FILE", os.devnull + ".absent")
    env.setdefault("GITHUB_TOKEN", "bench-token")
    env.setdefault("SLACK_BOT_TOKEN", "xoxb-bench-token")
    return env


def our_command(module):
    return [PYTHON, os.path.join(ROOT, "tools", "host.py"), module], env_for(module)


def spawn(module, command=None):
    argv, env = command or our_command(module)
    return subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)


def floor_start():
    t = time.perf_counter()
    subprocess.run([PYTHON, "-c", FLOOR], check=True)
    return time.perf_counter() - t


def cold_start(module, command=None):
    t = time.perf_counter()
    p = spawn(module, command)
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


def round_trips(module, count, command=None):
    p = spawn(module, command)
    p.stdin.write(INIT + INITIALIZED)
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


def our_list_reply(module):
    """The connector's own tools/list reply line, which the C floor sends."""
    p = spawn(module)
    p.stdin.write(INIT + LIST)
    p.stdin.flush()
    p.stdout.readline()
    reply = p.stdout.readline()
    p.kill()
    p.wait()
    return reply


def c_floor_command(module, workdir):
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        return None
    src, exe, reply = (os.path.join(workdir, n) for n in ("floor.c", "floor", "reply.json"))
    with open(src, "w") as f:
        f.write(FLOOR_C)
    with open(reply, "wb") as f:
        f.write(our_list_reply(module))
    subprocess.run([cc, "-O2", "-o", exe, src], check=True)
    return [exe, reply], dict(os.environ)


def peer_command(module, node_dir, workdir):
    """Installs the module's Node reference server with npm into node_dir and
    returns the command that starts it; None when there is none to run."""
    if module not in PEERS or not shutil.which("node") or not shutil.which("npm"):
        return None
    package, version, entry, extra = PEERS[module]
    main = os.path.join(node_dir, "node_modules", *package.split("/"), entry)
    if not os.path.exists(main):
        subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--silent", "--prefix", node_dir,
                        f"{package}@{version}"], check=True, stdout=subprocess.DEVNULL)
    env = dict(os.environ, **extra)
    if module == "files_bridge":
        # The Drive server loads saved OAuth credentials at start; tools/list needs none that work.
        creds = os.path.join(workdir, "gdrive-credentials.json")
        with open(creds, "w") as f:
            json.dump({"access_token": "bench", "refresh_token": "bench", "token_type": "Bearer"}, f)
        env["GDRIVE_CREDENTIALS_PATH"] = creds
    return ["node", main], env


def measure(module, servers, runs, requests, rounds):
    """Cold starts interleaved with the interpreter floor, then the round
    trips in `rounds` interleaved rounds per server, so that a slow spell of
    a shared machine hits every server alike."""
    floors, starts = [], {label: [] for label, _ in servers}
    for _ in range(runs):
        for label, command in servers:
            floors.append(floor_start())
            starts[label].append(cold_start(module, command))
    times, rss = {label: [] for label, _ in servers}, {label: 0 for label, _ in servers}
    for _ in range(rounds):
        for label, command in servers:
            t, r = round_trips(module, max(1, requests // rounds), command)
            times[label] += t
            rss[label] = max(rss[label], r)
    results = []
    for label, _ in servers:
        t = sorted(times[label])
        results.append({"label": label, "start": statistics.median(starts[label]), "median": statistics.median(t),
                        "p99": t[min(len(t) - 1, int(len(t) * 0.99))], "rss": rss[label] / 1024})
    return statistics.median(floors), results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module", default="files_bridge")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--requests", type=int, default=2000, help="tools/list round trips per server")
    ap.add_argument("--rounds", type=int, default=5, help="interleaved rounds the round trips are split into")
    ap.add_argument("--peer", action="store_true", help="also measure the Node reference server (npm install)")
    ap.add_argument("--node-dir", help="where --peer installs the Node server (default: a temporary folder)")
    a = ap.parse_args()

    workdir = tempfile.mkdtemp(prefix="halvarine-bench-")
    try:
        servers = [(a.module, None)]
        floor = c_floor_command(a.module, workdir)
        if floor:
            servers.append(("C floor", floor))
        if a.peer:
            peer = peer_command(a.module, a.node_dir or os.path.join(workdir, "node"), workdir)
            if peer:
                servers.append(("Node " + PEERS[a.module][0].rsplit("/", 1)[-1], peer))
            else:
                print(f"no Node reference server for {a.module} (or no node/npm)")
        floor_s, results = measure(a.module, servers, a.runs, a.requests, a.rounds)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    ours = results[0]
    print(f"module            {a.module}")
    print(f"floor start       {floor_s * 1000:.1f} ms (median: import asyncio, empty run)")
    print(f"cold start        {ours['start'] * 1000:.1f} ms = {ours['start'] / floor_s:.2f}x floor")
    print(f"round trip        median {ours['median'] * 1e6:.0f} us, p99 {ours['p99'] * 1e6:.0f} us "
          f"({a.requests} tools/list)")
    print(f"peak RSS          {ours['rss']:.1f} MB")
    print()
    print(f"{'server':<26}{'cold start':>12}{'RTT median':>12}{'RTT p99':>10}{'peak RSS':>10}{'ours/this':>11}")
    for r in results:
        print(f"{r['label']:<26}{r['start'] * 1000:>9.1f} ms{r['median'] * 1e6:>9.0f} us{r['p99'] * 1e6:>7.0f} us"
              f"{r['rss']:>7.1f} MB{ours['median'] / r['median']:>10.2f}x")


if __name__ == "__main__":
    main()
