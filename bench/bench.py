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

bench.py --db postgres|mongodb measures database tool calls instead (see the
section "Database tool-call mode" below), and bench.py --serve the start of
the serve command (section "Serve command mode").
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


def time_to_reply(start, message, what):
    """Seconds from start() (which spawns a server and returns its process) to
    the server's reply to `message`; the server is killed afterwards."""
    t = time.perf_counter()
    p = start()
    p.stdin.write(message)
    p.stdin.flush()
    line = p.stdout.readline()
    elapsed = time.perf_counter() - t
    p.kill()
    p.wait()
    if not line:
        raise SystemExit(f"{what} gave no reply")
    return elapsed


def cold_start(module, command=None):
    return time_to_reply(lambda: spawn(module, command), INIT, "server")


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


# ---------------------------------------------------------------------------
# Database tool-call mode:
#   bench.py --db postgres|mongodb [--calls 2000] [--large 30] [--starts 10]
#            [--peers [DIR]]
#
# Runs tool calls against a database server that you start yourself
# (for instance `python3 tools/pg_cluster.py demo --dir=DIR --port=PORT`,
# whose printed KEY=VALUE lines are these settings, or
# `python3 tests/support/mongo_server.py`), named by the connector's own
# settings in the environment: POSTGRES_HOST (a host, or the folder of the
# server's socket), POSTGRES_PORT, POSTGRES_DB, POSTGRES_USER,
# POSTGRES_PASSWORD, or MONGO_URI and MONGO_DATABASE.
#
# Figures: cold start (spawn to the first tools/list answer), tiny call
# (SELECT 1 / a find on a collection of one document) median and p99, large read
# (10,000 rows x 5 columns / 2,000 documents) median, and peak RSS (VmHWM).
#
# --peers installs the MCP servers users would otherwise pick,
# @modelcontextprotocol/server-postgres and mongodb-mcp-server, with npm into
# a temporary folder (or into DIR, which is kept and reused) and prints the
# same figures for them, measured in alternating blocks with ours, and the
# ratios ours / peer.
# ---------------------------------------------------------------------------

PEER_PACKAGES = {
    "postgres": ("@modelcontextprotocol/server-postgres", "0.6.2"),
    "mongodb": ("mongodb-mcp-server", "3.0.4"),
}
DB_MODULES = {"postgres": "tables_bridge", "mongodb": "documents_bridge"}
PG_LARGE_SQL = ("SELECT g AS id, 'name ' || g AS name, g * 1.25::float8 AS score, "
                "(g % 1000)::numeric / 8 AS amount, timestamp '2024-01-01' + g * interval '1 minute' AS at "
                "FROM generate_series(1, 10000) g")
MONGO_COLLECTION = "bench_docs"  # the large read
MONGO_ONE = "bench_one"  # the tiny call: a collection of one document
MONGO_DOCS = 2000


class StdioServer:
    """One MCP server on a pipe: newline-delimited JSON-RPC both ways."""

    def __init__(self, argv, env, name):
        self.name = name
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.next_id = 1

    def send(self, obj):
        self.proc.stdin.write(json.dumps(obj).encode() + b"\n")
        self.proc.stdin.flush()

    def exchange(self, method, params):
        """Sends one request and returns (id, reply line) without parsing the
        reply, so that a timed exchange holds only the server's work."""
        rid = self.next_id
        self.next_id += 1
        self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
        marks = (b'"id": %d' % rid, b'"id":%d' % rid)
        while True:  # skip notifications and log lines a server may write
            line = self.proc.stdout.readline()
            if not line:
                raise SystemExit(f"{self.name}: server stopped answering")
            if any(m in line for m in marks):
                return rid, line

    def parse(self, rid, line):
        reply = json.loads(line)
        if not isinstance(reply, dict) or reply.get("id") != rid:
            raise SystemExit(f"{self.name}: unexpected reply: {line[:300]!r}")
        return reply

    def request(self, method, params):
        return self.parse(*self.exchange(method, params))

    def handshake(self):
        reply = self.request("initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                                            "clientInfo": {"name": "bench", "version": "1"}})
        if "result" not in reply:
            raise SystemExit(f"{self.name}: initialize failed: {reply}")
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def check(self, rid, line):
        reply = self.parse(rid, line)
        result = reply.get("result")
        content = result.get("content") if isinstance(result, dict) else None
        first = content[0].get("text", "") if isinstance(content, list) and content else ""
        if ("error" in reply or not isinstance(result, dict) or result.get("isError") or result.get("success") is False
                or str(first).startswith("error: ")):
            raise SystemExit(f"{self.name}: tool call failed: {line[:500]!r}")
        return reply

    def call(self, tool, arguments):
        return self.check(*self.exchange("tools/call", {"name": tool, "arguments": arguments}))

    def timed_call(self, tool, arguments):
        t = time.perf_counter()
        rid, line = self.exchange("tools/call", {"name": tool, "arguments": arguments})
        elapsed = time.perf_counter() - t
        self.check(rid, line)
        return elapsed

    def peak_rss_kib(self):
        return peak_rss_kib(self.proc.pid)

    def close(self):
        self.proc.kill()
        self.proc.wait()


def install_peers(folder):
    specs = [f"{name}@{version}" for name, version in PEER_PACKAGES.values()]
    subprocess.run(["npm", "install", "--prefix", folder, "--no-audit", "--no-fund", "--loglevel=error"] + specs,
                   check=True, stdout=subprocess.DEVNULL)


def package_bin(folder, package):
    """The entry script of a package's (only) command."""
    base = os.path.join(folder, "node_modules", *package.split("/"))
    with open(os.path.join(base, "package.json")) as f:
        meta = json.load(f)
    bins = meta.get("bin")
    path = bins if isinstance(bins, str) else next(iter(bins.values()))
    return os.path.join(base, path)


def db_settings(db):
    need = (["POSTGRES_HOST", "POSTGRES_PORT", "POSTGRES_DB", "POSTGRES_USER", "POSTGRES_PASSWORD"]
            if db == "postgres" else ["MONGO_URI"])
    missing = [n for n in need if not os.environ.get(n)]
    if missing:
        raise SystemExit("set " + ", ".join(missing) + " for the database server you started")
    return os.environ


class Subject:
    """How to start one server and which calls make up the workload.
    `bare`: a tool call of ours that reaches no database, for the part of a
    tiny call that is the server's own."""

    def __init__(self, name, argv, env, tiny, large, bare=None):
        self.name, self.argv, self.env, self.tiny, self.large, self.bare = name, argv, env, tiny, large, bare

    def start(self):
        srv = StdioServer(self.argv, self.env, self.name)
        try:
            srv.handshake()
        except BaseException:
            srv.close()
            raise
        return srv


def db_subjects(db, peers_dir):
    env = env_for(DB_MODULES[db])
    ours_argv = [PYTHON, os.path.join(ROOT, "tools", "host.py"), DB_MODULES[db]]
    s = os.environ
    if db == "postgres":
        ours = Subject("ours", ours_argv, env, ("postgres_execute_query", {"query": "SELECT 1"}),
                       ("postgres_execute_query", {"query": PG_LARGE_SQL}),
                       bare=("postgres_nl_query", {"question": "no such question"}))
    else:
        ours = Subject("ours", ours_argv, env, ("mongodb_find_documents", {"collection": MONGO_ONE}),
                       ("mongodb_find_documents", {"collection": MONGO_COLLECTION}))
    subjects = [ours]
    if peers_dir:
        package = PEER_PACKAGES[db][0]
        entry = package_bin(peers_dir, package)
        if db == "postgres":
            from urllib.parse import quote
            host = s["POSTGRES_HOST"]
            # A host that starts with / is a socket folder (as for libpq): node-postgres takes it as ?host=.
            where, query = ("localhost", "?host=" + quote(host, safe="")) if host.startswith("/") else (host, "")
            url = (f"postgresql://{quote(s['POSTGRES_USER'], safe='')}:{quote(s['POSTGRES_PASSWORD'], safe='')}"
                   f"@{where}:{s['POSTGRES_PORT']}/{quote(s['POSTGRES_DB'], safe='')}{query}")
            subjects.append(Subject("peer", ["node", entry, url], dict(os.environ),
                                    ("query", {"sql": "SELECT 1"}), ("query", {"sql": PG_LARGE_SQL})))
        else:
            database = s.get("MONGO_DATABASE") or "testdb"
            # Its default caps (100 documents, 1 MB per reply) are lifted so that it reads what ours does.
            penv = dict(os.environ, MDB_MCP_CONNECTION_STRING=s["MONGO_URI"], MDB_MCP_TELEMETRY="disabled",
                        DO_NOT_TRACK="1", MDB_MCP_MAX_DOCUMENTS_PER_QUERY=str(MONGO_DOCS))
            base = {"connectionId": "preconfigured", "database": database}
            subjects.append(Subject("peer", ["node", entry], penv,
                                    ("find", dict(base, collection=MONGO_ONE, limit=1)),
                                    ("find", dict(base, collection=MONGO_COLLECTION, limit=MONGO_DOCS,
                                                  responseBytesLimit=16 << 20))))
    return subjects


def seed_mongo(ours):
    """Fresh collections of MONGO_DOCS documents and of one, written through our own tools."""
    srv = ours.start()
    try:
        srv.call("mongodb_delete_document", {"collection": MONGO_ONE, "query": {}})
        srv.call("mongodb_insert_document", {"collection": MONGO_ONE, "document": {"n": 1, "name": "one"}})
        srv.call("mongodb_delete_document", {"collection": MONGO_COLLECTION, "query": {}})
        for n in range(1, MONGO_DOCS + 1):
            srv.call("mongodb_insert_document", {"collection": MONGO_COLLECTION, "document": {
                "n": n, "name": f"item {n}", "price": n * 0.25, "tags": ["a", "b", str(n % 7)],
                "owner": {"id": n % 50, "email": f"user{n % 50}@example.com"}, "active": n % 2 == 0}})
    finally:
        srv.close()


def first_list_time(subject):
    t = time.perf_counter()
    srv = StdioServer(subject.argv, subject.env, subject.name)
    try:
        srv.handshake()
        srv.exchange("tools/list", {})
        return time.perf_counter() - t
    finally:
        srv.close()


def percentile(times, q):
    times = sorted(times)
    return times[min(len(times) - 1, int(len(times) * q))]


def db_main(argv):
    ap = argparse.ArgumentParser(prog="bench.py", description="database tool-call benchmark")
    ap.add_argument("--db", required=True, choices=sorted(DB_MODULES))
    ap.add_argument("--calls", type=int, default=2000, help="tiny calls per server")
    ap.add_argument("--large", type=int, default=30, help="large reads per server")
    ap.add_argument("--starts", type=int, default=10, help="cold starts per server")
    ap.add_argument("--blocks", type=int, default=5, help="alternating blocks the calls are split into")
    ap.add_argument("--peers", nargs="?", const="", default=None, metavar="DIR",
                    help="install the npm peers (into a temporary folder, or into DIR, kept) and measure them too")
    a = ap.parse_args(argv)
    db_settings(a.db)

    temp = None
    peers_dir = None
    if a.peers is not None:
        import tempfile
        peers_dir = a.peers or tempfile.mkdtemp(prefix="bench-peers-")
        temp = None if a.peers else peers_dir
        install_peers(peers_dir)
    try:
        subjects = db_subjects(a.db, peers_dir)
        if a.db == "mongodb":
            seed_mongo(subjects[0])
        starts = {s.name: [] for s in subjects}
        for _ in range(a.starts):
            for s in subjects:
                starts[s.name].append(first_list_time(s))
        servers = []
        try:
            for s in subjects:
                servers.append(s.start())
            tiny = {s.name: [] for s in subjects}
            bare = {s.name: [] for s in subjects}
            large = {s.name: [] for s in subjects}
            for s, srv in zip(subjects, servers):  # warm-up: connections, caches, JIT
                for _ in range(50):
                    srv.call(*s.tiny)
                for _ in range(2):
                    srv.call(*s.large)
            per_block = max(1, a.calls // a.blocks)
            large_block = max(1, a.large // a.blocks)
            for _ in range(a.blocks):
                for s, srv in zip(subjects, servers):
                    tiny[s.name] += [srv.timed_call(*s.tiny) for _ in range(per_block)]
                    if s.bare:
                        bare[s.name] += [srv.timed_call(*s.bare) for _ in range(per_block)]
                    large[s.name] += [srv.timed_call(*s.large) for _ in range(large_block)]
            rss = {s.name: srv.peak_rss_kib() for s, srv in zip(subjects, servers)}
        finally:
            for srv in servers:
                srv.close()
    finally:
        if temp:
            import shutil
            shutil.rmtree(temp, ignore_errors=True)

    rows = [
        ("cold start to tools/list", lambda n: statistics.median(starts[n]), 1e3, "ms"),
        ("tiny call median", lambda n: statistics.median(tiny[n]), 1e6, "us"),
        ("tiny call p99", lambda n: percentile(tiny[n], 0.99), 1e6, "us"),
        ("large read median", lambda n: statistics.median(large[n]), 1e3, "ms"),
        ("peak RSS", lambda n: rss[n] / 1024, 1, "MB"),
    ]
    names = [s.name for s in subjects]
    print(f"database          {a.db} ({DB_MODULES[a.db]}"
          + (f" vs {PEER_PACKAGES[a.db][0]} {PEER_PACKAGES[a.db][1]})" if peers_dir else ")"))
    header = f"{'figure':28}" + "".join(f"{n:>12}" for n in names) + ("   ours/peer" if peers_dir else "")
    print(header)
    for label, fn, scale, unit in rows:
        vals = [fn(n) for n in names]
        line = f"{label:28}" + "".join(f"{v * scale:>9.1f} {unit:2}" for v in vals)
        if peers_dir:
            line += f"{vals[0] / vals[1]:>12.2f}"
        print(line)
    if bare["ours"]:
        print(f"{'(ours: call without database)':28}{statistics.median(bare['ours']) * 1e6:>9.1f} us  median, "
              f"the server's own part of a tiny call")


# ---------------------------------------------------------------------------
# Serve command mode
#
#   bench.py --serve [--module repos_bridge] [--starts 10] [--demo-tables N]
#
# Time from spawn to the reply to a first tools/list for `bash tools/serve.sh
# MODULE` on the tree as it stands (built and unchanged: the command must only
# check that) and for tools/host.py started directly, interleaved. An MCP
# client runs the serve command for every session, so its start is what a
# user waits for. On an 8-core machine, repos_bridge, medians: when every
# start ran the set-up (npm step included), a configure that rewrote the
# version scripts and the relink of all modules, 1764 ms against 142 ms
# directly (12.4x); since a start on an unchanged tree goes straight to the
# host, 165 ms against 148 ms (1.11x). A start after a file changed runs
# the build (about 0.4 s when nothing needs compiling). tables_bridge also
# checks its demo database: with a psql run on every start, 459 ms against
# 190 ms (2.4x); read from the files of the running server instead, on a
# shared 2-core machine, 178 ms against 140 ms (1.27x), and repos_bridge
# there 142 ms against 111 ms (1.29x). With that check in the demo's engine,
# run in the interpreter that then runs the host, on a slower 8-core
# machine: 249 and 278 ms against 205 and 206 ms directly (1.21x, 1.35x),
# where the check in bash gave 274 and 298 ms against 204 and 221 ms
# (1.34x, 1.35x). For tables_bridge, host.py directly is given the running
# demo's settings (HALVARINE_DEMO_PG_DIR and HALVARINE_DEMO_PG_PORT say which
# demo).
#
#   bench.py --serve --module tables_bridge --demo-tables 1500
#
# measures the same on a demo of its own that holds 1,500 more tables (8,817
# entries in its folder against about 1,300 for a stock demo), for a start
# that finds its server running must cost the same however large the
# database. On an 8-core machine, 20 starts each, two runs: 97 and 97 ms
# against 80 and 80 ms directly (1.22x, 1.21x), and on the stock demo 96 ms
# against 77 ms (1.24x); when such a start judged every entry of the
# folder, 133 and 127 ms against 83 and 77 ms (1.60x, 1.65x).
# ---------------------------------------------------------------------------


def first_reply_time(argv, env):
    return time_to_reply(lambda: subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                                  stderr=subprocess.DEVNULL, env=env), LIST, argv[0])


def add_demo_tables(settings, count):
    """Adds `count` tables, each with a key and a text column (a heap, its
    TOAST table and two indexes: four files), to the demo database that
    `settings` (POSTGRES_... names) reach."""
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    from pg_cluster import find_bin_dir
    sql = ("DO $$ BEGIN FOR i IN 1..%d LOOP EXECUTE format('CREATE TABLE bench_%%s (id serial PRIMARY KEY, "
           "note text)', i); END LOOP; END $$;" % count)
    subprocess.run([os.path.join(find_bin_dir(), "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1",
                    "-h", settings["POSTGRES_HOST"], "-p", settings["POSTGRES_PORT"], "-U", settings["POSTGRES_USER"],
                    "-d", settings["POSTGRES_DB"], "-c", sql],
                   env=dict(os.environ, PGPASSWORD=settings["POSTGRES_PASSWORD"]), check=True)


def serve_main(argv):
    ap = argparse.ArgumentParser(prog="bench.py", description="serve command start benchmark")
    ap.add_argument("--serve", action="store_true", required=True)
    ap.add_argument("--module", default="repos_bridge")
    ap.add_argument("--starts", type=int, default=10)
    ap.add_argument("--demo-tables", type=int, default=0,
                    help="tables_bridge: serve from a demo of the bench's own (a scratch folder, a free port, "
                         "stopped and removed afterwards) that holds this many more tables")
    a = ap.parse_args(argv)
    direct, env = our_command(a.module)
    env = {k: v for k, v in env.items() if not k.startswith("POSTGRES_")}
    scratch = None
    if a.demo_tables:
        if a.module != "tables_bridge":
            raise SystemExit("--demo-tables is for --module tables_bridge")
        import socket
        scratch = tempfile.mkdtemp(prefix="bench-demo-")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        env.update(HALVARINE_DEMO_PG_DIR=os.path.join(scratch, "demo"), HALVARINE_DEMO_PG_PORT=str(port))
    try:
        serve_figures(a, direct, env)
    finally:
        if scratch:
            subprocess.run([PYTHON, os.path.join(ROOT, "tools", "pg_cluster.py"), "stop",
                            "--dir=" + env["HALVARINE_DEMO_PG_DIR"]], check=True)
            shutil.rmtree(scratch)


def serve_figures(a, direct, env):
    serve = (["bash", os.path.join(ROOT, "tools", "serve.sh"), a.module], env)
    first_reply_time(*serve)  # brings the build (and the demo database) up once, outside the figures
    if a.module == "tables_bridge":
        # The serve command finds the demo database itself; host.py is given its settings.
        demo = subprocess.run([PYTHON, os.path.join(ROOT, "tools", "pg_cluster.py"), "demo",
                               "--dir=" + env.get("HALVARINE_DEMO_PG_DIR", "/var/tmp/halvarine-demo-pg"),
                               "--port=" + env.get("HALVARINE_DEMO_PG_PORT", "55432")],
                              capture_output=True, text=True, check=True)
        settings = dict(line.split("=", 1) for line in demo.stdout.splitlines())
        if a.demo_tables:
            add_demo_tables(settings, a.demo_tables)
            files = sum(len(names) + len(folders) for _, folders, names in os.walk(env["HALVARINE_DEMO_PG_DIR"]))
            print(f"demo              {a.demo_tables} more tables, {files} entries in its folder")
        env = dict(env, **settings)
    times = {"serve.sh": [], "host.py": []}
    for _ in range(a.starts):
        times["serve.sh"].append(first_reply_time(*serve))
        times["host.py"].append(first_reply_time(direct, env))
    s, h = statistics.median(times["serve.sh"]), statistics.median(times["host.py"])
    print(f"module            {a.module} ({a.starts} starts each, median to the first tools/list reply)")
    print(f"serve.sh          {s * 1000:.0f} ms (max {max(times['serve.sh']) * 1000:.0f} ms)")
    print(f"host.py directly  {h * 1000:.0f} ms (max {max(times['host.py']) * 1000:.0f} ms)")
    print(f"ratio             {s / h:.2f}x")


if __name__ == "__main__":
    if "--db" in sys.argv[1:] or any(arg.startswith("--db=") for arg in sys.argv[1:]):
        db_main(sys.argv[1:])
    elif "--serve" in sys.argv[1:]:
        serve_main(sys.argv[1:])
    else:
        main()
