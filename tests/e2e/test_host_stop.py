"""Ctrl-C and SIGTERM end a served connector within a second, whatever it is
doing when the signal comes: waiting for a line, in a service call that never
answers or trickles its answer, in a PostgreSQL query, in MongoDB's server
selection, writing to a stdout that nobody reads, waiting for a call on an
executor worker, or still importing. The status is the one a shell gives the
signal (or the process ends by it), with no traceback; a reply written before
the signal reaches the client whole, and a second signal ends the host at
once."""
import fcntl
import json
import os
import select
import signal
import socket
import struct
import sys
import termios
import time
import unittest

import harness
from harness import TEST_MODULES, Server
from pg_cluster import PgCluster
from standin import StandIn, closed_port, json_response, stall, stream

harness.need_test_modules()

SIGNAL_STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143}
LIMIT = 1.0  # seconds from the signal to the end of the process
PG_VARS = ("POSTGRES_HOST", "POSTGRES_PORT", "POSTGRES_DB", "POSTGRES_USER", "POSTGRES_PASSWORD")
REPO = {"owner": "octo", "repo": "hello"}
REPO_PATH = "/repos/octo/hello"


def signal_and_wait(proc, signum, timeout=10.0):
    """Sends `signum` and waits for the process to end: (seconds from the
    signal to the end, exit status or None when it did not end in time)."""
    pidfd = os.pidfd_open(proc.pid)
    try:
        t0 = time.monotonic()
        proc.send_signal(signum)
        select.select([pidfd], [], [], timeout)
        elapsed = time.monotonic() - t0
    finally:
        os.close(pidfd)
    return elapsed, proc.poll()


def host(module, args=(), env=None, **kw):
    """A host with stdout block-buffered, as a client's pipe has it (the
    harness's own hosts write through)."""
    return Server(module, args=args, env=dict(env or {}, PYTHONUNBUFFERED=None), **kw)


def check_stop(test, srv, signum, label):
    """Signals the host and checks that it ends within LIMIT with the
    signal's status and no traceback; returns the time it took."""
    elapsed, rc = signal_and_wait(srv.proc, signum)
    print(f"{label}, {signum.name}: {'ended' if rc is not None else 'still running'} after {elapsed:.3f} s",
          file=sys.stderr)
    test.assertIsNotNone(rc, f"still running {elapsed:.1f} s after {signum.name}")
    srv.wait_exit(5)
    test.assertIn(rc, (SIGNAL_STATUS[signum], -signum))
    test.assertLess(elapsed, LIMIT)
    words = ("Traceback", "KeyboardInterrupt", "CancelledError")
    test.assertEqual([line for line in srv.stderr_lines if any(w in line for w in words)], [])
    return elapsed


def wait_until(check, what, timeout=harness.DEFAULT_TIMEOUT, step=0.02):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"never {what}")
        time.sleep(step)


def trickle():
    """An answer that never ends: one byte every 0.1 s, for at most a minute."""
    yield b'{"name": "hello", "description": "'
    for _ in range(600):
        time.sleep(0.1)
        yield b"x"


class StopTest(unittest.TestCase):
    """Each kind of call that can hold the host when the signal comes, with
    SIGINT and with SIGTERM: the time to exit, the status, no traceback."""

    @classmethod
    def setUpClass(cls):
        cls.api = StandIn().start()
        cls.pg = PgCluster()
        try:
            cls.pg.__enter__()
            cls.pg.create_database("testdb")
        except BaseException:
            cls.api.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.pg.__exit__(None, None, None)
        cls.api.stop()

    def setUp(self):
        self.api.reset()

    # -- hosts brought into the call that holds them -------------------------
    def github(self, route=None):
        """repos_bridge, whose calls run on the event loop's thread; with
        `route`, held in a gh_get_repo call that the stand-in answers so."""
        srv = host("repos_bridge", ["module.GITHUB_API_BASE=" + self.api.url, "github_token=ghp_test"],
                   clear_env=("GITHUB_TOKEN",)).start(ready="GitHub MCP Server starting...")
        if route is not None:
            self.api.add("GET", REPO_PATH, route)
            srv.send({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                      "params": {"name": "gh_get_repo", "arguments": REPO}})
            wait_until(lambda: self.api.requests, "reached the stand-in")
        return srv

    def idle(self):
        return host("fixture_bridge", modules_dir=TEST_MODULES).start(ready="✅ Still running...")

    def web_call_unanswered(self):
        return self.github(stall(60))

    def web_call_trickled(self):
        return self.github(stream(200, trickle, content_type="application/json"))

    def postgres_query(self):
        srv = host("tables_bridge", env=self.pg.env("testdb"), clear_env=PG_VARS).start(
            ready="PostgreSQL MCP Server starting...")
        # A query of this case's own: the server still runs the earlier
        # cases' queries, whose client is gone.
        query = f"SELECT pg_sleep(20) AS held_{time.monotonic_ns()}"
        srv.send({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                  "params": {"name": "postgres_execute_query", "arguments": {"query": query}}})
        running = f"SELECT count(*) FROM pg_stat_activity WHERE query = '{query}' AND state = 'active'"
        wait_until(lambda: self.pg.psql(running).strip() != "0", "saw the query run", step=0.05)
        return srv

    def mongo_call(self, uri):
        srv = host("documents_bridge", [f"mongo_uri={uri}"], clear_env=("MONGO_URI", "MONGO_DATABASE")).start(
            ready="MongoDB MCP Server starting...")
        srv.send({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                  "params": {"name": "mongodb_find_documents", "arguments": {"collection": "c"}}})
        return srv

    def mongo_silent_server(self):
        # A peer that takes connections (the kernel completes them) and never
        # answers the driver's greeting.
        peer = socket.create_server(("127.0.0.1", 0), backlog=8)
        self.addCleanup(peer.close)
        srv = self.mongo_call(f"mongodb://127.0.0.1:{peer.getsockname()[1]}/")
        readable, _, _ = select.select([peer], [], [], harness.DEFAULT_TIMEOUT)
        self.assertTrue(readable, "the driver never connected")
        return srv

    def mongo_closed_port(self):
        # The driver tries the port again and again until its selection
        # time-out (30 s), instead of failing at the first refusal.
        srv = self.mongo_call(f"mongodb://127.0.0.1:{closed_port()}/?serverSelectionTryOnce=false")
        time.sleep(0.5)
        return srv

    def stdout_full(self):
        srv = host("fixture_bridge", modules_dir=TEST_MODULES, read_stdout=False).start(
            ready="✅ Still running...")
        pipe = srv.proc.stdout.fileno()
        size = fcntl.fcntl(pipe, fcntl.F_GETPIPE_SZ)
        srv.send({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                  "params": {"name": "echo", "arguments": {"text": "x" * (2 * size)}}})

        def pipe_full():
            return struct.unpack("i", fcntl.ioctl(pipe, termios.FIONREAD, b"\0" * 4))[0] >= size

        wait_until(pipe_full, "filled the stdout pipe")
        return srv

    def executor_call(self):
        # channels_bridge makes its requests on an executor worker.
        self.api.add("POST", "/api/auth.test", stall(60, json_response(200, {"ok": True})))
        srv = host("channels_bridge", ["base_url=%s/api" % self.api.url, "bot_token=xoxb-test"],
                   cwd=harness.scratch(self, "host-stop-"), clear_env=("SLACK_BOT_TOKEN", "SLACK_BASE_URL")).start()
        srv.send({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                  "params": {"name": "slack_test_connection", "arguments": {}}})
        wait_until(lambda: self.api.requests, "reached the stand-in")
        return srv

    # -- the checks ----------------------------------------------------------
    def stop(self, srv, signum, label, settle=0.2):
        """Signals a host held where its case left it (after `settle`
        seconds, so that it is well inside the call) and checks how it ends;
        returns the time it took."""
        self.addCleanup(srv.stop)
        time.sleep(settle)
        return check_stop(self, srv, signum, label)

    def test_signal_ends_the_host_within_a_second(self):
        cases = [
            ("waiting for a line", self.idle),
            ("web call, no answer", self.web_call_unanswered),
            ("web call, trickled answer", self.web_call_trickled),
            ("PostgreSQL query", self.postgres_query),
            ("MongoDB selection, silent server", self.mongo_silent_server),
            ("MongoDB selection, closed port", self.mongo_closed_port),
            ("stdout full", self.stdout_full),
            ("call on an executor worker", self.executor_call),
        ]
        for where, start in cases:
            for signum in SIGNAL_STATUS:
                with self.subTest(where=where, signal=signum.name):
                    self.api.reset()
                    srv = start()
                    self.stop(srv, signum, where)
                    if srv.read_stdout:
                        self.assertEqual(srv.stdout_lines, [])  # the call held never answered

    def test_reply_written_before_the_signal_arrives_whole(self):
        # The first call's reply (a large one) is written before the second
        # call starts; the signal comes as soon as the second call holds the
        # host.
        body = {"name": "hello", "description": "d" * 200_000}
        for signum in SIGNAL_STATUS:
            with self.subTest(signal=signum.name):
                self.api.reset()
                self.api.add("GET", REPO_PATH, json_response(200, body))
                self.api.add("GET", "/repos/octo/other", stall(60))
                srv = self.github()
                for id, repo in ((1, "hello"), (2, "other")):
                    srv.send({"jsonrpc": "2.0", "id": id, "method": "tools/call",
                              "params": {"name": "gh_get_repo", "arguments": {"owner": "octo", "repo": repo}}})
                wait_until(lambda: len(self.api.requests) == 2, "saw the second call", step=0.001)
                self.stop(srv, signum, "reply written before the signal", settle=0)
                self.assertEqual(len(srv.stdout_lines), 1, [line[-80:] for line in srv.stdout_lines])
                reply = json.loads(srv.stdout_lines[0])
                self.assertEqual(reply["id"], 1)
                self.assertEqual(json.loads(reply["result"]["content"][0]["text"]), body)

    def test_second_signal_ends_the_host_at_once(self):
        srv = self.web_call_unanswered()
        self.addCleanup(srv.stop)
        time.sleep(0.2)
        srv.proc.send_signal(signal.SIGTERM)
        time.sleep(0.05)
        elapsed, rc = signal_and_wait(srv.proc, signal.SIGINT)
        self.assertIsNotNone(rc, "still running after a second signal")
        self.assertIn(rc, (130, -signal.SIGINT))
        self.assertLess(elapsed, 0.2)


class StartTest(unittest.TestCase):
    """A signal while the host is still importing: the host's own imports,
    then the connector's module."""

    def test_signal_during_imports(self):
        # The interpreter's verbose mode names each module on stderr as it is
        # imported; the signal follows the first line of each stage.
        for label, trigger in (("host.py's imports", "import 'asyncio."),
                               ("the connector module", "import 'halvarine_mcp_marketplace'")):
            for signum in SIGNAL_STATUS:
                with self.subTest(label, signal=signum.name):
                    srv = host("repos_bridge", ["github_token=ghp_test"], env={"PYTHONVERBOSE": "1"},
                               clear_env=("GITHUB_TOKEN",)).start()
                    self.addCleanup(srv.stop)
                    srv.wait_stderr(trigger)
                    check_stop(self, srv, signum, f"during {label}")


if __name__ == "__main__":
    unittest.main()
