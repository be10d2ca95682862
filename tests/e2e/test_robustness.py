"""Bad input never ends the server, and standard output never carries
anything but reply lines."""
import contextlib
import json
import os
import pty
import random
import re
import shlex
import subprocess
import tempfile
import termios
import time
import unittest

import harness
from harness import TEST_MODULES, Server
from test_core import EOF_RECORD, INCOMING, LIVE, run_batch

harness.need_test_modules()

MODULE = "fixture_bridge"
MIB = 1 << 20
REPLY_KEYS = ({"jsonrpc", "id", "result"}, {"jsonrpc", "id", "error"})


def request(id_, method, params=None):
    msg = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        msg["params"] = params
    return json.dumps(msg).encode()


def nested(depth, leaf):
    """{"n": {"n": ... {leaf} ...}} with `depth` levels above leaf."""
    v = leaf
    for _ in range(depth):
        v = {"n": v}
    return v


class ReplyChecks:
    def assertReplyLine(self, raw):
        """A stdout line is one JSON-RPC reply and nothing else."""
        self.assertTrue(raw.endswith(b"\n"), raw[:200])
        self.assertTrue(all(b < 0x80 for b in raw), "reply lines are ASCII")
        msg = json.loads(raw)
        self.assertIsInstance(msg, dict)
        self.assertIn(set(msg), REPLY_KEYS, raw[:200])
        self.assertEqual(list(msg)[:2], ["jsonrpc", "id"])
        self.assertEqual(msg["jsonrpc"], "2.0")
        if "error" in msg:
            self.assertEqual(list(msg["error"]), ["code", "message"])
            self.assertEqual(msg["error"]["code"], -32603)
            self.assertIsInstance(msg["error"]["message"], str)
        return msg


class BadInputTest(ReplyChecks, unittest.TestCase):
    def test_bad_lines_are_survived(self):
        # (label, line, first stderr line of its turn (prefix), reply id or None)
        deep_secret = nested(3000, {"token": "SECRET-3000"})
        cases = [
            ("open brace", b"{", "Invalid JSON: ", None),
            ("single quotes", b"{'id': 1}", "Invalid JSON: ", None),
            ("trailing comma", b'{"id": 1, "method": "tools/list",}', "Invalid JSON: ", None),
            ("batch array", b'[{"id": 1, "method": "tools/list"}]',
             "Server error: Argument 'request' has incorrect type (expected dict, got list)", None),
            ("number", b"-1.5e3", "Server error: Argument 'request' has incorrect type (expected dict, got float)", None),
            ("false", b"false", "Server error: Argument 'request' has incorrect type (expected dict, got bool)", None),
            ("params a number", request(1, "tools/call", 5), INCOMING, 1),
            ("arguments a string", request(2, "tools/call", {"name": "echo", "arguments": "x"}), INCOMING, 2),
            ("name an object", request(3, "tools/call", {"name": {"a": 1}}), INCOMING, 3),
            ("params of initialize a string", request(4, "initialize", "x"), INCOMING, 4),
            ("invalid UTF-8 start", b"\xff\xfe{}", "Invalid JSON: 'utf-8' codec can't decode byte 0xff", None),
            ("invalid UTF-8 in a string", b'{"id": 5, "method": "\xc3("}', "Invalid JSON: 'utf-8' codec can't decode", None),
            ("overlong UTF-8", b'{"id": 5, "method": "\xc0\xaf"}', "Invalid JSON: 'utf-8' codec can't decode", None),
            ("encoded surrogate", b'{"id": 5, "method": "\xed\xa0\x80"}', "Invalid JSON: 'utf-8' codec can't decode", None),
            ("NUL alone", b"\x00", "Invalid JSON: ", None),
            ("NUL after a request", request(6, "prompts/list") + b"\x00", "Invalid JSON: Extra data", None),
            ("NUL inside a string", b'{"id": 6, "method": "pro\x00mpts/list"}', "Invalid JSON: Invalid control character", None),
            ("escaped NUL", request(7, "tools/call", {"name": "echo", "arguments": {"s": "a\u0000b"}}), INCOMING, 7),
            ("lone surrogates", b'{"id": "\\ud800", "method": "\\udfff"}', INCOMING, "\ud800"),
            ("CRLF ending", request(8, "prompts/list") + b"\r", INCOMING, 8),
            ("1 MiB of garbage", b"x" * MIB, "Invalid JSON: ", None),
            ("1 MiB of spaces", b" " * MIB, None, None),
            ("1 MiB request", request(9, "tools/call", {"name": "echo", "arguments": {"s": "y" * MIB}}), INCOMING, 9),
            ("100000 open brackets", b"[" * 100000, "Server error: maximum recursion depth exceeded", None),
            ("100000 open objects", b'{"a":' * 100000, "Server error: maximum recursion depth exceeded", None),
            ("100000 nested arrays", b"[" * 100000 + b"]" * 100000, "Server error: maximum recursion depth exceeded", None),
            ("5000 nested arrays in params", b'{"id": 10, "method": "x", "params": ' + b"[" * 5000 + b"]" * 5000 + b"}",
             INCOMING, 10),
            ("credential 3000 levels deep", request(11, "resources/list", deep_secret), INCOMING, 11),
            ("5000-digit id", b'{"id": ' + b"1" * 5000 + b', "method": "x"}', "Server error: Exceeds the limit", None),
            ("duplicate members", b'{"id": 12, "id": 13, "method": "prompts/list"}', INCOMING, 13),
            ("tool that fails", request(14, "tools/call", {"name": "fail"}), INCOMING, 14),
            ("after all that", request(15, "tools/list"), INCOMING, 15),
        ]
        stdout, head, turns = run_batch([c[1] for c in cases])
        replies = [self.assertReplyLine(l) for l in stdout.splitlines(keepends=True)]
        self.assertEqual([r["id"] for r in replies], [c[3] for c in cases if c[3] is not None])
        self.assertEqual(turns[len(cases)], [EOF_RECORD])
        for (label, line, first, _), turn in zip(cases, turns):
            with self.subTest(label):
                if first is None:
                    self.assertEqual(turn, [])
                else:
                    self.assertTrue(turn and turn[0].startswith(first), turn[:3])
        by_id = {json.dumps(r["id"]): r for r in replies}
        self.assertEqual(by_id["9"]["result"]["content"][0]["text"], json.dumps({"s": "y" * MIB}, indent=2))
        self.assertEqual(by_id["7"]["result"]["content"][0]["text"], '{\n  "s": "a\\u0000b"\n}')
        self.assertEqual(by_id[json.dumps("\ud800")]["error"]["message"], "Unknown method: \udfff")
        # the credential deep down is not shown in the trace line, yet the
        # request is served
        secret_turn = turns[[c[0] for c in cases].index("credential 3000 levels deep")]
        self.assertFalse(any("SECRET-3000" in l for l in secret_turn), "credential shown in a trace line")
        self.assertIn("result", by_id["11"])

    def test_last_line_without_line_feed(self):
        with Server(MODULE, modules_dir=TEST_MODULES) as srv:
            srv.send_raw(request(1, "prompts/list"))
            srv.close_stdin()
            self.assertEqual(srv.next_reply()["id"], 1)
            srv.wait_stderr(EOF_RECORD)
            self.assertIsNone(srv.proc.poll())


def _fifo_source():
    """fd 0 of the server is a FIFO; each writer that closes it is an end of
    input, and a new writer brings more lines."""
    tmp = tempfile.mkdtemp()
    path = os.path.join(tmp, "in")
    os.mkfifo(path)

    def connect():
        deadline = time.monotonic() + 20
        while True:
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:  # no reader yet
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
                continue
            os.set_blocking(fd, True)
            return fd

    state = {"fd": None}

    def send(data):
        if state["fd"] is None:
            state["fd"] = connect()
        os.write(state["fd"], data)

    def end():
        os.close(state["fd"])
        state["fd"] = None

    def cleanup():
        if state["fd"] is not None:
            os.close(state["fd"])
        os.unlink(path)
        os.rmdir(tmp)

    return path, send, end, cleanup


def _pty_source():
    """fd 0 of the server is a terminal; Ctrl-D at the start of a line is an
    end of input, and typing goes on afterwards."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO  # nothing comes back on the master
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    path = os.ttyname(slave)

    def send(data):
        os.write(master, data)

    def end():
        os.write(master, bytes([attrs[6][termios.VEOF][0]]))

    def cleanup():
        os.close(master)
        os.close(slave)

    return path, send, end, cleanup


class EndOfInputTest(ReplyChecks, unittest.TestCase):
    def test_lines_after_end_of_input_are_served(self):
        for name, source in [("fifo", _fifo_source), ("terminal", _pty_source)]:
            with self.subTest(name):
                path, send, end, cleanup = source()
                srv = Server(MODULE, modules_dir=TEST_MODULES)
                # the host's stdin is the FIFO or terminal, opened by the shell
                srv.cmd = ["sh", "-c", 'exec "$@" < ' + shlex.quote(path), "sh", *srv.cmd]
                try:
                    with srv:
                        for session in range(3):
                            send(b"not json\n" + request(session, "prompts/list") + b"\n")
                            self.assertEqual(self.assertReplyLine(srv.next_reply_line())["id"], session)
                            replied = srv.wait_stderr(f'response_json: {{"jsonrpc": "2.0", "id": {session},')
                            end()
                            srv.wait_stderr(EOF_RECORD, start=replied)
                            self.assertIsNone(srv.proc.poll())
                        self.assertEqual(len(srv.stdout_lines), 3)
                        self.assertEqual(sum(l.startswith("Invalid JSON: ") for l in srv.stderr_lines), 3)
                finally:
                    cleanup()

    def test_closed_stdin_counts_as_end_of_input(self):
        # fd 0 closed before the interpreter starts: it must not wait on
        # whatever descriptor takes number 0 later.
        srv = Server(MODULE, modules_dir=TEST_MODULES)
        srv.cmd = ["sh", "-c", 'exec "$@" <&-', "sh", *srv.cmd]
        with srv:
            first = srv.wait_stderr(EOF_RECORD, timeout=5)
            srv.wait_stderr(EOF_RECORD, timeout=5, start=first + 1)
            self.assertIsNone(srv.proc.poll())
            self.assertEqual(srv.stdout_lines, [])


def _cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class WaitingTest(ReplyChecks, unittest.TestCase):
    """Waiting for input costs no CPU: the server never spins on a standard
    input that stays readable while it is not reading (a line that arrives
    during a tool call, the end of input during the pause after it)."""

    def test_waiting_does_not_spin(self):
        nap = json.dumps({"id": 1, "method": "tools/call", "params": {"name": "nap", "arguments": {"seconds": 1.5}}})
        for label in ("a line arrives while a tool runs", "end of input"):
            with self.subTest(label), Server(MODULE, modules_dir=TEST_MODULES) as srv:
                srv.wait_stderr(LIVE)  # waiting for the first line
                if label == "end of input":
                    srv.send_raw(request(1, "prompts/list") + b"\n")
                    self.assertEqual(self.assertReplyLine(srv.next_reply_line())["id"], 1)
                    srv.close_stdin()
                    srv.wait_stderr(EOF_RECORD)
                else:
                    srv.send_raw(nap.encode() + b"\n")
                    srv.wait_stderr("handle_tools_call: nap")
                    srv.send_raw(request(2, "prompts/list") + b"\n")
                before = _cpu_seconds(srv.proc.pid)
                time.sleep(1.0)
                spent = _cpu_seconds(srv.proc.pid) - before
                self.assertLess(spent, 0.3, f"{spent:.2f} s of CPU while waiting")
                if label != "end of input":
                    self.assertEqual([self.assertReplyLine(srv.next_reply_line())["id"] for _ in range(2)], [1, 2])

    def test_regular_file_as_input(self):
        # A regular file cannot be watched by the event loop's selector; it
        # is read all the same, and its end is the end of input.
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"".join(request(i, "prompts/list") + b"\n" for i in range(3)))
            f.flush()
            srv = Server(MODULE, modules_dir=TEST_MODULES)
            srv.cmd = ["sh", "-c", 'exec "$@" < ' + shlex.quote(f.name), "sh", *srv.cmd]
            with srv:
                for i in range(3):
                    self.assertEqual(self.assertReplyLine(srv.next_reply_line())["id"], i)
                srv.wait_stderr(EOF_RECORD)
                self.assertIsNone(srv.proc.poll())


# ------------------------------------------------------------- diagnostics --

# Requests whose turns write every kind of diagnostic: the request and reply
# echoes, a tool's trace, "Invalid JSON", a server error with its logged
# record, a notification's line, a failed request's logged record.
DIAGNOSED = [
    request(1, "initialize", {}),
    json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "fail"}}).encode(),
    b"not json",
    b"[1, 2]",
    json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}).encode(),
    request(3, "nope"),
    request(4, "tools/list"),
]
# The connector served by a bare script rather than the host, which sets up
# its standard descriptors first: the core alone meets what it was given.
BARE = "import asyncio, fixture_bridge; asyncio.run(fixture_bridge.FixtureConnector(init_db='ok').run())"


def replies_with_stderr(argv, stderr, count=4):
    """Runs `argv` with its stderr as `stderr` says (a file's path: open;
    "closed"; "read-only", as bash leaves a script on it; "reader gone": a
    pipe whose read end is closed), feeds DIAGNOSED and returns the first
    `count` reply lines (fewer if stdout ends first) and whether it still
    ran after them."""
    redirect = {"closed": "2>&-", "read-only": "2</dev/null"}.get(stderr)
    if redirect:
        argv = harness.with_redirect(argv, redirect)
    with contextlib.ExitStack() as given:
        err = None
        if stderr == "reader gone":
            err = given.enter_context(harness.unwritable_stderr(stderr))
        elif not redirect:
            err = given.enter_context(open(stderr, "wb"))
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                             env=harness.child_env(modules_dir=TEST_MODULES))
    return harness.first_replies(p, b"".join(line + b"\n" for line in DIAGNOSED), count)


class DiagnosticsTest(unittest.TestCase):
    """Diagnostics are best effort: a connector whose stderr cannot be
    written (none at all, a descriptor not open for writing, a pipe whose
    reader has gone) drops those lines and serves as it would have, reply
    for reply."""

    def test_unwritable_stderr_changes_no_reply(self):
        host = [harness.PYTHON, harness.HOST, MODULE, "init_db=ok"]
        bare = [harness.PYTHON, "-c", BARE]
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "stderr")
            expected, running = replies_with_stderr(host, log)
            with open(log, encoding="utf-8") as f:
                written = f.read()
        self.assertTrue(running)
        self.assertEqual([json.loads(line)["id"] for line in expected], [1, 2, 3, 4])
        for line in ("INFO:fixture_bridge:fixture database ready", "Invalid JSON: ", "Server error: ",
                     "✅ Notification received: initialized", "ERROR:fixture_bridge:Error handling request"):
            self.assertIn(line, written)  # the turns write each kind of line
        for argv in (host, bare):
            for stderr in ("closed", "read-only", "reader gone"):
                with self.subTest("host" if argv is host else "bare script", stderr=stderr):
                    self.assertEqual(replies_with_stderr(argv, stderr), (expected, True))


# ------------------------------------------------------------------ memory --

def _rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class MemoryTest(unittest.TestCase):
    @unittest.skipIf(os.environ.get("HALVARINE_PRELOAD"), "the sanitizer runtime keeps freed memory")
    def test_serving_does_not_grow(self):
        # Large values make any object kept per request show up at once: a
        # masked copy, an argument object, a reply, a failure.
        blob = "x" * 50000
        kinds = [
            {"method": "tools/call", "params": {"name": "echo", "arguments": {
                "token": "t", "a": [1, {"password": "p", "keep": blob, "b": [{"refresh_token": "r", "keep": blob}]}]}}},
            {"method": "tools/call", "params": {"name": "fail", "arguments": {"code": blob}}},
            {"method": "tools/call", "params": {"name": "nope", "arguments": {"x": blob}}},
            {"method": "unknown/" + blob},
            {"method": "initialize", "params": {"client": blob}},
        ]

        def burst(srv, n):
            payload = b"".join(json.dumps(dict(kinds[i % len(kinds)], jsonrpc="2.0", id=i)).encode() + b"\n"
                               for i in range(n))
            srv.send_raw(payload)
            for _ in range(n):
                srv.next_reply_line()

        with Server(MODULE, modules_dir=TEST_MODULES) as srv:
            burst(srv, 500)
            before = _rss_kib(srv.proc.pid)
            burst(srv, 1500)
            grown = _rss_kib(srv.proc.pid) - before
        # 1500 requests of ~50-100 KB each: keeping even one value per request
        # would grow by tens of MB.
        self.assertLess(grown, 8 * 1024, f"grew by {grown} KiB")


# ----------------------------------------------------------------- fuzzing --

VALID = [
    {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18", "capabilities": {}}},
    {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
    {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
     "params": {"name": "echo", "arguments": {"a": [1, 2.5, {"token": "t", "code": 3}], "b": "\u2705 x"}}},
    {"jsonrpc": "2.0", "id": "s-4", "method": "tools/call", "params": {"tool": "fail", "arguments": {}}},
    {"jsonrpc": "2.0", "id": 5, "method": "resources/list", "params": None},
    {"jsonrpc": "2.0", "method": "notifications/initialized"},
    {"id": 6, "method": "tools/call", "params": {"toolName": "empty", "arguments": None}},
    {"id": {"k": [7]}, "method": "prompts/list"},
    {"id": 8, "method": "tools/call", "params": {"name": "Echo"}},
]
WRONG = [None, 0, -1, 1.5, 1e300, "", "x", "\udc80", [], {}, True, False, [1, "a"], {"a": None}, "\u0000"]
SLOW_TOOLS = {"nap", "bad_json"}  # sleeps / takes the server-error path


def _paths(v, prefix=()):
    yield prefix
    if isinstance(v, dict):
        for k, x in v.items():
            yield from _paths(x, prefix + (k,))
    elif isinstance(v, list):
        for i, x in enumerate(v):
            yield from _paths(x, prefix + (i,))


def _replace(v, path, new):
    if not path:
        return new
    v = json.loads(json.dumps(v))
    cur = v
    for p in path[:-1]:
        cur = cur[p]
    cur[path[-1]] = new
    return v


def generate_line(rng):
    base = rng.choice(VALID)
    text = json.dumps(base, ensure_ascii=rng.random() < 0.5).encode()
    op = rng.randrange(9)
    if op == 0:  # cut short
        line = text[:rng.randrange(len(text))]
    elif op == 1:  # a byte changed
        i = rng.randrange(len(text))
        line = text[:i] + bytes([rng.randrange(256)]) + text[i + 1:]
    elif op == 2:  # a byte inserted
        i = rng.randrange(len(text) + 1)
        line = text[:i] + bytes([rng.randrange(256)]) + text[i:]
    elif op == 3:  # a span removed
        i = rng.randrange(len(text))
        line = text[:i] + text[i + rng.randrange(1, 12):]
    elif op == 4:  # a span repeated
        i = rng.randrange(len(text))
        j = min(len(text), i + rng.randrange(1, 20))
        line = text[:j] + text[i:j] + text[j:]
    elif op == 5:  # one value of the wrong kind
        path = rng.choice(list(_paths(base)))
        line = json.dumps(_replace(base, path, rng.choice(WRONG))).encode()
    elif op == 6:  # a member dropped
        keys = list(base)
        line = json.dumps({k: v for k, v in base.items() if k != rng.choice(keys)}).encode()
    elif op == 7:  # random bytes
        line = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 120)))
    else:  # several mutations at once
        line = text
        for _ in range(rng.randrange(2, 6)):
            i = rng.randrange(len(line) + 1)
            line = line[:i] + bytes([rng.choice(b'{}[]",:\\ 0aZ\x00\xff\xc3')]) + line[i + 1:]
    return line.replace(b"\n", b" ")


def expected_outcome(line):
    """What the server does with a line, judged with the same parser:
    ('reply', id), ('none', kind) or ('server_error', kind)."""
    try:
        text = line.decode("utf-8").strip()
    except UnicodeDecodeError:
        return ("none", "invalid")
    if not text:
        return ("none", "blank")
    try:
        value = json.loads(text)
    except json.JSONDecodeError:
        return ("none", "invalid")
    except (RecursionError, ValueError):
        return ("server_error", "parse")
    if not isinstance(value, dict):
        return ("server_error", "not an object")
    if value.get("id") is None:
        return ("none", "notification")
    params = value.get("params", {})
    if value.get("method") == "tools/call" and isinstance(params, dict):
        name = next((params.get(k) for k in ("tool", "name") if params.get(k)), params.get("toolName"))
        if isinstance(name, str) and name in SLOW_TOOLS:
            return ("skip", name)
    return ("reply", value["id"])


class FuzzTest(ReplyChecks, unittest.TestCase):
    LINES = 3000
    MAX_SERVER_ERRORS = 10  # each costs the loop's 0.1 s pause

    def test_generated_malformed_lines(self):
        rng = random.Random(0x5EED)
        lines, outcomes, server_errors = [], [], 0
        while len(lines) < self.LINES:
            line = generate_line(rng)
            outcome = expected_outcome(line)
            if outcome[0] == "skip":
                continue
            if outcome[0] == "server_error":
                if server_errors >= self.MAX_SERVER_ERRORS:
                    continue
                server_errors += 1
            lines.append(line)
            outcomes.append(outcome)
        kinds = {o[0] for o in outcomes} | {o[1] for o in outcomes if o[0] == "none"}
        self.assertTrue({"reply", "server_error", "invalid", "notification", "blank"} <= kinds, kinds)

        t0 = time.monotonic()
        with Server(MODULE, modules_dir=TEST_MODULES) as srv:
            srv.send_raw(b"".join(l + b"\n" for l in lines) + request("final", "tools/list") + b"\n")
            while True:
                final = json.loads(srv.next_reply_line(timeout=60))
                if final.get("id") == "final":
                    break
            self.assertIsNone(srv.proc.poll(), "the server is still running")
        elapsed = time.monotonic() - t0

        self.assertEqual(final["result"]["tools"][0]["name"], "echo")
        replies = [self.assertReplyLine(l) for l in srv.stdout_lines]
        expected_ids = [json.dumps(o[1]) for o in outcomes if o[0] == "reply"] + ['"final"']
        self.assertEqual([json.dumps(r["id"]) for r in replies], expected_ids)
        starts = lambda prefix: sum(1 for l in srv.stderr_lines if l.startswith(prefix))
        self.assertEqual(starts("Server error: "), server_errors)
        self.assertEqual(starts("Invalid JSON: "), sum(1 for o in outcomes if o == ("none", "invalid")))
        self.assertEqual(starts(INCOMING), sum(1 for o in outcomes if o[0] == "reply" or o == ("none", "notification")) + 1)
        self.assertIn(starts(LIVE), (len(lines) + 1, len(lines) + 2))
        self.assertFalse([l for l in srv.stderr_lines if re.search(r"AddressSanitizer|runtime error:|Fatal Python", l)])
        self.assertLess(elapsed, 60)


if __name__ == "__main__":
    unittest.main()
