"""Drives a connector the way a host does: a real interpreter process running
tools/host.py, JSON-RPC lines on its stdin, replies read from its stdout and
diagnostics from its stderr.

    with Server("fixture_bridge", modules_dir=TEST_MODULES) as srv:
        reply = srv.request("tools/list")          # parsed reply for that id
        srv.send_raw(b"not json\\n")
        srv.wait_stderr("Invalid JSON: ")
        srv.stdout_lines                            # every reply line, raw bytes

The server never ends at end of input, so stop() terminates it.
"""
import contextlib
import importlib.machinery
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PYTHON = os.environ.get("HALVARINE_PYTHON", sys.executable)
BUILD_DIR = os.environ.get("HALVARINE_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
SOURCE_DIR = os.environ.get("HALVARINE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
HOST = os.path.join(SOURCE_DIR, "tools", "host.py")
TEST_MODULES = os.path.join(BUILD_DIR, "test_modules")
SUPPORT_DIR = os.path.join(SOURCE_DIR, "tests", "support")
TOOLS_DIR = os.path.join(SOURCE_DIR, "tools")  # the demo's engine, pg_cluster, which the tests' clusters share
for _folder in (SUPPORT_DIR, TOOLS_DIR):
    if _folder not in sys.path:
        sys.path.insert(0, _folder)

from standin import StandIn  # noqa: E402 (found through SUPPORT_DIR)

DEFAULT_TIMEOUT = float(os.environ.get("HALVARINE_TEST_TIMEOUT", "20"))
# The status of a test file that cannot run on this build: CTest shows its
# entry as skipped (SKIP_RETURN_CODE in tests/CMakeLists.txt).
NOT_BUILT_STATUS = 77


def need_test_modules():
    """Ends the test file at once, with NOT_BUILT_STATUS and one line saying
    why, when TEST_MODULES holds no fixture_bridge for this interpreter: the
    serve command builds the connectors alone. Called at import by the test
    files that serve the test modules."""
    if importlib.machinery.PathFinder.find_spec("fixture_bridge", [TEST_MODULES]) is None:
        print("fixture_bridge was not built (the serve command builds the connectors alone): "
              "bash tools/test.sh builds and runs the tests", file=sys.stderr, flush=True)
        sys.exit(NOT_BUILT_STATUS)


def load_host():
    """tools/host.py as a module."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("halvarine_host", HOST)
    host = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(host)
    return host


def _service_variables():
    """Names of the variables through which a host or a connector takes
    service settings: a test's own environment must not lend a host the
    developer's real credentials or sites."""
    host = load_host()
    names = {env_name for rows in host.ENV_ARGS.values() for env_name, _, _ in rows}
    return names | {"GOOGLE_CLIENT_ID", "GOOGLE_CLIENT_SECRET", "GOOGLE_DRIVE_ACCESS_TOKEN",
                    "GOOGLE_DRIVE_REFRESH_TOKEN", "GOOGLE_TOKEN_FILE", "JIRA_API_BASE"}


SERVICE_VARIABLES = _service_variables()


def child_env(extra=None, modules_dir=None, clear=()):
    """Environment for a host process: the package on sys.path, unbuffered
    output, libasan preloaded in sanitizer builds, no service settings of the
    test's own environment (SERVICE_VARIABLES, HALVARINE_ARG_*), and `extra`
    on top (a None value removes the variable)."""
    env = {k: v for k, v in os.environ.items()
           if k not in SERVICE_VARIABLES and not k.startswith("HALVARINE_ARG_")}
    for name in clear:
        env.pop(name, None)
    paths = [BUILD_DIR] + ([modules_dir] if modules_dir else [])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env["PYTHONUNBUFFERED"] = "1"
    preload = os.environ.get("HALVARINE_PRELOAD")
    if preload:
        env["LD_PRELOAD"] = preload
    if extra:
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
    return env


# The certificate authorities that libcurl trusts (its built-in bundle; the
# client names no other and libcurl reads no variable for it).
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def trust_unavailable():
    """Why a host cannot be made to trust a test certificate authority here
    (None when it can): that takes the openssl command and a private mount
    namespace (see Server's `trust`)."""
    if shutil.which("openssl") is None:
        return "no openssl command"
    try:
        p = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True,
                           timeout=DEFAULT_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired) as e:
        return "no private mount namespace: %s" % e
    if p.returncode != 0 or not os.path.exists(CA_BUNDLE):
        return "no private mount namespace: %s" % p.stderr.decode(errors="replace").strip()
    return None


class Server:
    """`trust`: the PEM file of a test certificate authority that the host,
    and it alone, trusts in place of the system's: the host runs in a
    private mount namespace where that file is bound over CA_BUNDLE (check
    trust_unavailable() first). read_stdout=False leaves stdout unread, as a
    client that stopped reading does: the host's writes block once the pipe
    is full."""

    def __init__(self, module, args=(), env=None, modules_dir=None, cwd=None, clear_env=(), trust=None,
                 read_stdout=True):
        self.cmd = [PYTHON, HOST, module, *args]
        if trust:
            self.cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                        'env -u LD_PRELOAD mount --bind "$0" "$1" && shift && exec "$@"',
                        trust, CA_BUNDLE, *self.cmd]
        self.read_stdout = read_stdout
        self.env = child_env(env, modules_dir, clear_env)
        self.cwd = cwd
        self.proc = None
        self.stdout_lines = []      # raw reply lines (bytes, with their line feed)
        self.stderr_lines = []      # decoded stderr lines, without line feed
        self._replies = queue.Queue()
        self._stderr_cv = threading.Condition()
        self._next_id = 1000
        self._replies_taken = 0
        self._echoes = 0  # "response_json: " lines seen on stderr

    # -- lifecycle ---------------------------------------------------------
    def start(self, ready=None):
        """Starts the host; with `ready`, also waits for a stderr line holding
        it (the server's banner), stopping the host if none comes."""
        self.proc = subprocess.Popen(self.cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.env, cwd=self.cwd)
        self._stderr_thread = threading.Thread(target=self._pump_stderr, daemon=True)
        self._threads = [self._stderr_thread]
        self._stdout_thread = None
        if self.read_stdout:
            self._stdout_thread = threading.Thread(target=self._pump_stdout, daemon=True)
            self._threads.append(self._stdout_thread)
        for t in self._threads:
            t.start()
        if ready is not None:
            try:
                self.wait_stderr(ready)
            except BaseException:
                self.stop()
                raise
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for t in getattr(self, "_threads", []):
            t.join(5)
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except (OSError, ValueError):
                pass

    def wait_exit(self, timeout=DEFAULT_TIMEOUT):
        rc = self.proc.wait(timeout)
        for t in self._threads:
            t.join(5)
        return rc

    def _pump_stdout(self):
        for line in iter(self.proc.stdout.readline, b""):
            self.stdout_lines.append(line)
            self._replies.put(line)

    def _pump_stderr(self):
        for line in iter(self.proc.stderr.readline, b""):
            with self._stderr_cv:
                text = line.decode("utf-8", "backslashreplace").rstrip("\n")
                self.stderr_lines.append(text)
                if text.startswith("response_json: "):
                    self._echoes += 1
                self._stderr_cv.notify_all()

    # -- input -------------------------------------------------------------
    def send_raw(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def send(self, obj):
        self.send_raw(json.dumps(obj).encode() + b"\n")

    def close_stdin(self):
        self.proc.stdin.close()

    # -- output ------------------------------------------------------------
    def next_reply_line(self, timeout=DEFAULT_TIMEOUT):
        """The next reply line; queue.Empty when none came within `timeout`,
        or at once when stdout has ended with none left."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._replies.get(timeout=min(0.1, max(0.0, deadline - time.monotonic())))
                break
            except queue.Empty:
                ended = self._stdout_thread is not None and not self._stdout_thread.is_alive()
                if ended and self._replies.empty() or time.monotonic() >= deadline:
                    raise
        # The server echoes each reply on stderr before it flushes stdout;
        # wait until our stderr reader has caught up, so that a test sees
        # every stderr line of the turn that produced this reply.
        self._replies_taken += 1
        deadline = time.monotonic() + 5
        with self._stderr_cv:
            while self._echoes < self._replies_taken and time.monotonic() < deadline:
                self._stderr_cv.wait(0.05)
        return line

    def next_reply(self, timeout=DEFAULT_TIMEOUT):
        return json.loads(self.next_reply_line(timeout))

    def request(self, method, params=None, id=None, timeout=DEFAULT_TIMEOUT):
        """Sends one request and returns its parsed reply."""
        if id is None:
            self._next_id += 1
            id = self._next_id
        msg = {"jsonrpc": "2.0", "id": id, "method": method}
        if params is not None:
            msg["params"] = params
        self.send(msg)
        reply = self.next_reply(timeout)
        if reply.get("id") != id:
            raise AssertionError(f"reply for another id: {reply!r}")
        return reply

    def call_tool(self, name, arguments=None, timeout=DEFAULT_TIMEOUT):
        """tools/call; returns the JSON-RPC result (the tool-call envelope)."""
        params = {"name": name}
        if arguments is not None:
            params["arguments"] = arguments
        reply = self.request("tools/call", params, timeout=timeout)
        if "result" not in reply:
            raise AssertionError(f"tools/call failed: {reply!r}")
        return reply["result"]

    def tool_text(self, name, arguments=None, timeout=DEFAULT_TIMEOUT):
        """tools/call for a tool that must succeed with one text item;
        returns the item's text."""
        result = self.call_tool(name, arguments, timeout=timeout)
        if result.get("success") is not True or list(result) != ["success", "type", "tool", "content", "timestamp"]:
            raise AssertionError(f"tool call did not succeed: {result!r}")
        content = result["content"]
        if (not isinstance(content, list) or len(content) != 1 or not isinstance(content[0], dict)
                or list(content[0]) != ["type", "text"] or content[0]["type"] != "text"):
            raise AssertionError(f"expected one text item: {content!r}")
        return content[0]["text"]

    def wait_stderr(self, pattern, timeout=DEFAULT_TIMEOUT, start=0):
        """Waits for a stderr line containing `pattern` (str) or matching it
        (compiled regex); returns the line's index."""
        deadline = time.monotonic() + timeout
        with self._stderr_cv:
            while True:
                for i in range(start, len(self.stderr_lines)):
                    line = self.stderr_lines[i]
                    if (pattern.search(line) if isinstance(pattern, re.Pattern) else pattern in line):
                        return i
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._stderr_thread.is_alive()):
                    raise AssertionError(f"no stderr line with {pattern!r}; got:\n" + "\n".join(self.stderr_lines))
                self._stderr_cv.wait(min(left, 0.1))

    def stderr_since(self, index):
        with self._stderr_cv:
            return list(self.stderr_lines[index:])


def scratch(test, prefix="halvarine-test-"):
    """A new empty folder, removed when `test` ends."""
    d = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, d, True)
    return d


class StandInHostCase(unittest.TestCase):
    """One web API stand-in (cls.api) and one host (cls.srv, from the
    subclass's start_host()) for the whole class; each test starts with no
    routes and no recorded requests."""

    @classmethod
    def start_host(cls):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.api = StandIn().start()
        try:
            cls.srv = cls.start_host()
        except BaseException:
            cls.api.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.api.stop()

    def setUp(self):
        self.api.reset()


GOLDEN_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")


def tools_list_matches_golden(test, srv, golden_name, id=7):
    """Checks the exact bytes of a tools/list result against a checked-in
    golden file; returns the parsed reply."""
    srv.send({"jsonrpc": "2.0", "id": id, "method": "tools/list"})
    line = srv.next_reply_line()
    prefix, suffix = b'{"jsonrpc": "2.0", "id": %d, "result": ' % id, b"}\n"
    test.assertTrue(line.startswith(prefix) and line.endswith(suffix), line)
    with open(os.path.join(GOLDEN_DIR, golden_name), "rb") as f:
        test.assertEqual(line[len(prefix):-len(suffix)], f.read())
    return json.loads(line)


def run_to_exit(module, args=(), env=None, modules_dir=None, stdin=b"", timeout=DEFAULT_TIMEOUT, cwd=None,
                clear_env=()):
    """Runs a host that is expected to end by itself (a failed start);
    returns (exit status, stdout bytes, stderr text)."""
    p = subprocess.run([PYTHON, HOST, module, *args], input=stdin, capture_output=True, timeout=timeout,
                       env=child_env(env, modules_dir, clear_env), cwd=cwd)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "backslashreplace")


def with_redirect(argv, redirect):
    """`argv` run with the shell redirection `redirect` ("<&-": stdin
    closed, say), in the same process."""
    return ["sh", "-c", f'exec "$@" {redirect}', "sh", *argv]


@contextlib.contextmanager
def unwritable_stderr(kind):
    """A descriptor to give a command as its stderr, on which nothing can be
    written: "full" (/dev/full) or "reader gone" (a pipe whose read end is
    closed). This process closes it when the block ends."""
    if kind == "reader gone":
        read_end, fd = os.pipe()
        os.close(read_end)
    else:
        fd = os.open("/dev/full", os.O_WRONLY)
    try:
        yield fd
    finally:
        os.close(fd)


def first_replies(proc, data, count, timeout=DEFAULT_TIMEOUT):
    """Writes `data` to the running host `proc` (started with stdin and
    stdout pipes), reads its first `count` reply lines, then kills it.
    Returns (the reply lines, fewer when stdout ended first; whether it
    still ran after the last of them). A host that hangs is killed after
    `timeout` seconds."""
    timer = threading.Timer(timeout, proc.kill)
    timer.start()
    try:
        proc.stdin.write(data)
        proc.stdin.flush()
        lines = [proc.stdout.readline() for _ in range(count)]
        running = proc.poll() is None
    finally:
        timer.cancel()
        proc.kill()
        proc.wait()
        proc.stdin.close()
        proc.stdout.close()
    return [line for line in lines if line], running
