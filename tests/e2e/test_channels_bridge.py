"""Slack connector (channels_bridge) against the local web-API stand-in.

Host-level tests run tools/host.py: the connector's own initialize and
tools/list answers, the four tools' requests and contents, the request
wrappers and their log lines, and redirects. Tests that need the connector
object itself (constructor, slack_request, the session's lifecycle) run a
short script in a fresh interpreter. The .env loading at import is in
test_channels_bridge_env.py.
"""
import json
import os
import re
import socket
import subprocess
import textwrap
import threading
import time
import unittest

import harness
from standin import StandIn, closed_port, empty, json_response, redirect, stall, text_response

TOKEN = "xoxb-5ecret-test-token"   # must never reach stderr
USER_AGENT = "Halvarine-SlackConnector/1.0"
SLACK_VARS = ("SLACK_BOT_TOKEN", "SLACK_TEAM_ID", "SLACK_CHANNELS", "SLACK_BASE_URL")
LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ([A-Z]+) (.*)$")
FAILED = "❌ Slack connection failed: "


def scratch(test):
    return harness.scratch(test, "channels-bridge-")


def wrapper(endpoint, data=None, status=200, error=None):
    if error is None:
        return {"success": True, "data": data, "status_code": status, "endpoint": endpoint}
    return {"success": False, "error": "Slack API request failed: " + error, "status_code": status,
            "endpoint": endpoint}


def run_script(test, source, *argv, stdin=subprocess.DEVNULL):
    """Runs `source` in a fresh interpreter (scratch working folder); returns
    (parsed last stdout line, stderr text)."""
    p = subprocess.run([harness.PYTHON, "-c", textwrap.dedent(source), *argv], capture_output=True, stdin=stdin,
                       timeout=harness.DEFAULT_TIMEOUT, cwd=scratch(test),
                       env=harness.child_env(clear=SLACK_VARS))
    err = p.stderr.decode("utf-8", "backslashreplace")
    test.assertEqual(p.returncode, 0, err)
    test.assertNotIn(TOKEN, err)
    return json.loads(p.stdout.decode().splitlines()[-1]), err


class SlackCase(unittest.TestCase):
    """One stand-in and one host per test, with the bot token given."""

    def setUp(self):
        self.api = StandIn().start()
        self.addCleanup(self.api.stop)
        self.srv = self.start_server()

    def start_server(self, base=None, token=TOKEN, extra=()):
        args = ["base_url=%s/api" % (base or self.api.url)] + (["bot_token=" + token] if token else []) + list(extra)
        srv = harness.Server("channels_bridge", args=args, cwd=scratch(self), clear_env=SLACK_VARS)
        srv.start()
        self.addCleanup(srv.stop)
        self.addCleanup(lambda: self.assertNotIn(TOKEN, "\n".join(srv.stderr_lines)))
        return srv

    def call(self, tool, arguments=None, srv=None):
        return (srv or self.srv).tool_text(tool, arguments)

    def log_lines(self, start):
        """(level, message) of the log lines written since stderr line `start`."""
        return [m.groups() for m in map(LOG_LINE.match, self.srv.stderr_since(start)) if m]

    def assert_headers(self, req, authorized=True):
        self.assertEqual(req.header("User-Agent"), USER_AGENT)
        self.assertEqual(req.header("Content-Type"), "application/json")
        self.assertEqual(req.header("Authorization"), "Bearer " + TOKEN if authorized else None)


class ProtocolTest(SlackCase):
    def test_initialize_answers_with_server_info_first_whatever_the_params(self):
        with open(os.path.join(harness.GOLDEN_DIR, "channels_bridge_initialize.json"), "rb") as f:
            golden = f.read()
        for n, params in enumerate([None, {"protocolVersion": "2024-11-05"}, [], "x", 5]):
            with self.subTest(params=params):
                msg = {"jsonrpc": "2.0", "id": n, "method": "initialize"}
                if params is not None:
                    msg["params"] = params
                self.srv.send(msg)
                self.assertEqual(self.srv.next_reply_line(), b'{"jsonrpc": "2.0", "id": %d, "result": %s}\n' % (n, golden))
        self.srv.send_raw(b'{"jsonrpc": "2.0", "id": 9, "method": "initialize", "params": null}\n')
        self.assertEqual(self.srv.next_reply_line(), b'{"jsonrpc": "2.0", "id": 9, "result": %s}\n' % golden)

    def test_tools_list_golden_and_table_order(self):
        self.srv.send({"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": "not an object"})
        first = self.srv.next_reply()
        reply = harness.tools_list_matches_golden(self, self.srv, "channels_bridge_tools.json")
        self.assertEqual(first["result"], reply["result"])
        self.assertEqual([t["name"] for t in reply["result"]["tools"]],
                         ["slack_list_channels", "slack_post_message", "slack_add_reaction", "slack_test_connection"])
        unknown = self.srv.call_tool("slack_nope", {})
        self.assertEqual(unknown, {"success": False, "type": "tools_call", "error": "Unknown tool: slack_nope",
                                   "available_tools": ["slack_post_message", "slack_list_channels",
                                                       "slack_add_reaction", "slack_test_connection"]})
        self.assertEqual(self.srv.stderr_lines[:2], ["🚀 Initializing Slack Connector...", "Slack MCP Server starting..."])
        self.assertEqual(self.api.requests, [])


class ToolsTest(SlackCase):
    def test_post_message(self):
        answer = {"ok": True, "channel": "C1", "ts": "1700000000.000100"}
        self.api.add("POST", "/api/chat.postMessage", json_response(200, answer))
        cases = [
            ({"channel_id": "C1", "text": "deploy done \u2705"}, {"channel": "C1", "text": "deploy done \u2705"}),
            ({"channel_id": "C1", "text": "hi", "thread_ts": ""}, {"channel": "C1", "text": "hi"}),
            ({"thread_ts": "1.5", "text": "hi", "channel_id": "C1"}, {"channel": "C1", "text": "hi", "thread_ts": "1.5"}),
            ({"text": "hi"}, None),
            ({"channel_id": "C1", "text": ""}, None),
            ({"channel_id": None, "text": "hi"}, None),
        ]
        for args, body in cases:
            with self.subTest(args=args):
                self.api.clear()
                text = self.call("slack_post_message", args)
                if body is None:
                    self.assertEqual(text, "Missing channel_id or message")
                    self.assertEqual(self.api.requests, [])
                    continue
                [req] = self.api.requests
                self.assertEqual((req.method, req.target), ("POST", "/api/chat.postMessage"))
                self.assertEqual(req.body, json.dumps(body).encode())  # members in order, non-ASCII escaped
                self.assert_headers(req)
                self.assertEqual(text, json.dumps(wrapper("chat.postMessage", answer), indent=2))

    def test_list_channels_query(self):
        answer = {"ok": True, "channels": [{"id": "C1", "name": "g\u00e9n\u00e9ral"}],
                  "response_metadata": {"next_cursor": "dGVhbTpD"}}
        self.api.add("GET", "/api/conversations.list", json_response(200, answer))
        base = [("types", "public_channel"), ("exclude_archived", "true")]
        cases = [
            (None, [("limit", "100")] + base),
            ({"limit": 500}, [("limit", "200")] + base),
            ({"limit": 200}, [("limit", "200")] + base),
            ({"limit": 0}, [("limit", "0")] + base),
            ({"limit": -3}, [("limit", "-3")] + base),
            ({"types": ["public_channel", "private_channel"]},
             [("limit", "100"), ("types", "public_channel,private_channel"), ("exclude_archived", "true")]),
            ({"types": []}, [("limit", "100")] + base),
            ({"types": "public_channel,im"},
             [("limit", "100"), ("types", "public_channel,im"), ("exclude_archived", "true")]),
            ({"cursor": ""}, [("limit", "100")] + base),
            ({"cursor": "dGVhbTpD", "limit": 2}, [("limit", "2")] + base + [("cursor", "dGVhbTpD")]),
            ({"cursor": "a&b=c d"}, [("limit", "100")] + base + [("cursor", "a&b=c d")]),
        ]
        for args, query in cases:
            with self.subTest(args=args):
                self.api.clear()
                text = self.call("slack_list_channels", args)
                [req] = self.api.requests
                self.assertEqual((req.method, req.path), ("GET", "/api/conversations.list"))
                self.assertEqual(req.query, query)
                self.assertEqual(req.body, b"")
                self.assert_headers(req)
                self.assertEqual(text, json.dumps(wrapper("conversations.list", answer), indent=2))

    def test_list_channels_arguments_that_break_the_tool(self):
        cases = [
            ({"limit": None}, "'<' not supported between instances of 'int' and 'NoneType'"),
            ({"limit": "50"}, "'<' not supported between instances of 'int' and 'str'"),
            ({"types": ["im", 1]}, "sequence item 1: expected str instance, int found"),
        ]
        for args, error in cases:
            with self.subTest(args=args):
                result = self.srv.call_tool("slack_list_channels", args)
                self.assertEqual(result, {"success": False, "type": "tools_call", "tool": "slack_list_channels",
                                          "error": "Tool execution failed: " + error})
        self.assertEqual(self.api.requests, [])

    def test_add_reaction(self):
        self.api.add("POST", "/api/reactions.add", json_response(200, {"ok": True}))
        full = {"channel_id": "C1", "timestamp": "1.25", "reaction": "thumbsup"}
        text = self.call("slack_add_reaction", full)
        [req] = self.api.requests
        self.assertEqual(req.target, "/api/reactions.add")
        self.assertEqual(req.body, b'{"channel": "C1", "timestamp": "1.25", "name": "thumbsup"}')
        self.assert_headers(req)
        self.assertEqual(text, json.dumps(wrapper("reactions.add", {"ok": True}), indent=2))
        for missing in ("channel_id", "timestamp", "reaction"):
            for value in (None, ""):
                with self.subTest(missing=missing, value=value):
                    args = dict(full)
                    if value is None:
                        del args[missing]
                    else:
                        args[missing] = value
                    self.assertEqual(self.call("slack_add_reaction", args), "Missing required fields")
        self.assertEqual(len(self.api.requests), 1)


class ConnectionTestTest(SlackCase):
    def test_answers_of_the_service(self):
        url = self.api.url + "/api/auth.test"
        cases = [
            (json_response(200, {"ok": True, "team": "Acme", "user": "deploy-bot"}),
             "✅ Slack connection successful!\n\nWorkspace: Acme\nUser: deploy-bot"),
            (json_response(200, {"ok": True, "team": "Acme"}),
             "✅ Slack connection successful!\n\nWorkspace: Acme\nUser: Unknown"),
            (json_response(200, {"ok": True, "team": "", "user": None}),
             "✅ Slack connection successful!\n\nWorkspace: Unknown\nUser: Unknown"),
            # Refusals are failures, never a success text.
            (json_response(200, {"ok": False, "error": "invalid_auth"}), FAILED + "invalid_auth"),
            (json_response(200, {"ok": False}), FAILED + "unknown error"),
            (json_response(401, {"ok": False, "error": "not_authed"}),
             FAILED + "Slack API request failed: 401 Client Error: Unauthorized for url: " + url),
            (empty(200), FAILED + "Slack API request failed: Expecting value: line 1 column 1 (char 0)"),
            (json_response(200, ["not", "an", "object"]), FAILED + "'list' object has no attribute 'get'"),
        ]
        for answer, expected in cases:
            for args in (None, {}):
                with self.subTest(expected=expected, args=args):
                    self.api.reset()
                    self.api.add("POST", "/api/auth.test", answer)
                    self.assertEqual(self.call("slack_test_connection", args), expected)
                    [req] = self.api.requests
                    self.assertEqual((req.method, req.target, req.body), ("POST", "/api/auth.test", b""))
                    self.assert_headers(req)

    def test_without_token(self):
        self.api.add("POST", "/api/chat.postMessage", json_response(200, {"ok": False, "error": "not_authed"}))
        srv = self.start_server(token=None)
        self.assertEqual(self.call("slack_test_connection", {}, srv=srv), FAILED + "No bot token provided.")
        self.assertEqual(self.api.requests, [])
        # The other tools still send, without Authorization.
        text = self.call("slack_post_message", {"channel_id": "C1", "text": "x"}, srv=srv)
        self.assertEqual(json.loads(text)["data"], {"ok": False, "error": "not_authed"})
        self.assert_headers(self.api.last, authorized=False)


class WrapperTest(SlackCase):
    def test_failed_and_refused_requests(self):
        post_url = self.api.url + "/api/chat.postMessage"
        cases = [
            (json_response(404, {"ok": False}), 404, "404 Client Error: Not Found for url: " + post_url),
            (json_response(429, {"ok": False}, headers=[("Retry-After", "1")]), 429,
             "429 Client Error: Too Many Requests for url: " + post_url),
            (text_response(500, "boom"), 500, "500 Server Error: Internal Server Error for url: " + post_url),
            (empty(200), None, "Expecting value: line 1 column 1 (char 0)"),
            (text_response(200, "<html>"), None, "Expecting value: line 1 column 1 (char 0)"),
        ]
        for answer, status, error in cases:
            with self.subTest(status=status, error=error):
                self.api.reset()
                self.api.add("POST", "/api/chat.postMessage", answer)
                start = len(self.srv.stderr_lines)
                text = self.call("slack_post_message", {"channel_id": "C1", "text": "x"})
                self.assertEqual(text, json.dumps(wrapper("chat.postMessage", status=status, error=error), indent=2))
                self.assertEqual(len(self.api.requests), 1)  # no retry
                self.assertEqual(self.log_lines(start), [("ERROR", "Slack API request failed: " + error)])

    def test_refusal_with_success_status_is_a_success_wrapper_and_logs_nothing(self):
        self.api.add("POST", "/api/chat.postMessage", json_response(200, {"ok": False, "error": "channel_not_found"}))
        start = len(self.srv.stderr_lines)
        text = self.call("slack_post_message", {"channel_id": "C404", "text": "x"})
        self.assertEqual(text, json.dumps(wrapper("chat.postMessage", {"ok": False, "error": "channel_not_found"}),
                                          indent=2))
        self.assertEqual(self.log_lines(start), [])

    def test_body_that_is_not_strict_json_is_not_sent(self):
        start = len(self.srv.stderr_lines)
        text = self.call("slack_post_message", {"channel_id": "C1", "text": float("nan")})
        error = "Out of range float values are not JSON compliant: nan"
        self.assertEqual(json.loads(text), wrapper("chat.postMessage", status=None, error=error))
        self.assertEqual(self.api.requests, [])
        self.assertEqual(self.log_lines(start), [("ERROR", "Slack API request failed: " + error)])

    def test_status_text_names_the_query(self):
        self.api.add("GET", "/api/conversations.list", json_response(403, {"ok": False}))
        text = self.call("slack_list_channels", {"cursor": "c 1"})
        self.assertEqual(json.loads(text), wrapper(
            "conversations.list", status=403, error="403 Client Error: Forbidden for url: " + self.api.url +
            "/api/conversations.list?limit=100&types=public_channel&exclude_archived=true&cursor=c+1"))

    def test_unreachable_and_stalled_service(self):
        port = closed_port()
        srv = self.start_server(base="http://127.0.0.1:%d" % port)
        wrapped = json.loads(self.call("slack_post_message", {"channel_id": "C1", "text": "x"}, srv=srv))
        self.assertEqual(wrapped["status_code"], None)
        self.assertRegex(wrapped["error"], r"^Slack API request failed: HTTPConnectionPool\(host='127\.0\.0\.1', "
                                           r"port=%d\): Max retries exceeded with url: /api/chat\.postMessage "
                                           r"\(Caused by NewConnectionError\('Failed to establish a new connection: "
                                           r"\[Errno 111\] Connection refused'\)\)$" % port)

        # A service that accepts the connection and then stalls, and one whose
        # connection is never accepted (its accept queue is full).
        self.api.add("POST", "/api/auth.test", stall(5, json_response(200, {"ok": True})))
        full = socket.create_server(("127.0.0.1", 0), backlog=0)
        self.addCleanup(full.close)
        filler = socket.create_connection(full.getsockname())
        self.addCleanup(filler.close)
        full_port = full.getsockname()[1]
        cases = [
            (self.api.port, "Read timed out. (read timeout=0.3)"),
            (full_port, "Max retries exceeded with url: /api/auth.test (Caused by ConnectTimeoutError("
                        "'Connection to 127.0.0.1 timed out. (connect timeout=0.3)'))"),
        ]
        for port, error in cases:
            with self.subTest(error=error):
                srv = self.start_server(base="http://127.0.0.1:%d" % port,
                                        extra=["module.SLACK_REQUEST_TIMEOUT:json=0.3"])
                started = time.monotonic()
                text = self.call("slack_test_connection", {}, srv=srv)
                self.assertLess(time.monotonic() - started, 4)
                self.assertEqual(text, FAILED + "Slack API request failed: HTTPConnectionPool(host='127.0.0.1', "
                                                "port=%d): %s" % (port, error))


class RedirectTest(SlackCase):
    def test_authorization_only_for_the_first_host(self):
        other = StandIn(host="127.0.0.2").start()
        self.addCleanup(other.stop)
        final = json_response(200, {"ok": True, "moved": True})
        for api in (self.api, other):
            api.add("*", "/api/moved", final)
        cases = [  # status, where to, Authorization kept, method and body at the new address
            (302, self.api.url + "/api/moved", True, "GET", b""),
            (307, "/api/moved", True, "POST", b'{"channel": "C1", "text": "x"}'),
            (302, other.url + "/api/moved", False, "GET", b""),
            (308, other.url + "/api/moved", False, "POST", b'{"channel": "C1", "text": "x"}'),
            (307, "http://localhost:%d/api/moved" % self.api.port, False, "POST", b'{"channel": "C1", "text": "x"}'),
        ]
        for status, location, kept, method, body in cases:
            with self.subTest(status=status, location=location):
                for api in (self.api, other):
                    api.clear()
                self.api.add("POST", "/api/chat.postMessage", redirect(status, location))
                text = self.call("slack_post_message", {"channel_id": "C1", "text": "x"})
                self.assertEqual(json.loads(text), wrapper("chat.postMessage", {"ok": True, "moved": True}))
                [first] = self.api.find(path="/api/chat.postMessage")
                [moved] = self.api.find(path="/api/moved") + other.find(path="/api/moved")
                self.assertEqual(first.header("Authorization"), "Bearer " + TOKEN)
                self.assertEqual(moved.header("Authorization"), "Bearer " + TOKEN if kept else None)
                self.assertEqual((moved.method, moved.body), (method, body))
                self.assertEqual(moved.header("User-Agent"), USER_AGENT)


class ConnectionCounter:
    """A relay in front of the stand-in that counts the connections its
    clients open and those they close."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.opened = self.closed = 0
        self.sockets = []
        self.cond = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
            with self.cond:
                self.opened += 1
                self.sockets += [client, upstream]
            threading.Thread(target=self._pipe, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self._pipe, args=(upstream, client, False), daemon=True).start()

    def _pipe(self, src, dst, from_client):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        if from_client:
            with self.cond:
                self.closed += 1
                self.cond.notify_all()
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def counts(self, closed=None, timeout=5):
        """(opened, closed), after waiting until `closed` connections were closed."""
        with self.cond:
            if closed is not None:
                self.cond.wait_for(lambda: self.closed >= closed, timeout)
            return self.opened, self.closed

    def stop(self):
        self.listener.close()
        with self.cond:
            for s in self.sockets:
                s.close()


class SessionTest(SlackCase):
    def relay(self):
        counter = ConnectionCounter(self.api.port)
        self.addCleanup(counter.stop)
        return counter

    def test_tool_calls_share_one_connection(self):
        relay = self.relay()
        self.api.add("*", "/api/*", json_response(200, {"ok": True, "team": "Acme", "user": "u"}))
        srv = self.start_server(base="http://127.0.0.1:%d" % relay.port)
        self.call("slack_post_message", {"channel_id": "C1", "text": "x"}, srv=srv)
        self.call("slack_list_channels", {}, srv=srv)
        self.call("slack_test_connection", {}, srv=srv)
        self.assertEqual(len(self.api.requests), 3)
        self.assertEqual(relay.counts(), (1, 0))

    def test_close_and_context_managers_end_the_connection(self):
        relay = self.relay()
        self.api.add("POST", "/api/auth.test", json_response(200, {"ok": True}))
        script = """
            import asyncio, json, sys
            from halvarine_mcp_marketplace.channels_bridge import SlackConnector
            c = SlackConnector(base_url=sys.argv[1], bot_token=sys.argv[2])
            def step(name):
                print(name, flush=True)
                sys.stdin.readline()
            async def main():
                for _ in range(3):
                    assert (await c.slack_request("auth.test"))["success"]
                step("sent")
                assert await c.close() is None
                await c.close()
                step("closed")
                await c.slack_request("auth.test")
                step("again")
                try:
                    with c:  # refused on a running loop: the session stays open
                        pass
                except RuntimeError as e:
                    print(json.dumps(str(e)), flush=True)
                step("refused")
                async with c as same:
                    assert same is c
                    await c.slack_request("auth.test")
                step("async-with")
            asyncio.run(main())
            try:
                with c as same:
                    assert same is c
                    asyncio.run(c.slack_request("auth.test"))
                    raise ValueError("inside")
            except ValueError as e:
                print(json.dumps(str(e)), flush=True)
            step("with")
        """
        p = subprocess.Popen([harness.PYTHON, "-c", textwrap.dedent(script), "http://127.0.0.1:%d/api" % relay.port,
                              TOKEN], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=harness.child_env(clear=SLACK_VARS), cwd=scratch(self))
        self.addCleanup(p.communicate)
        self.addCleanup(p.kill)

        def expect(line, opened, closed):
            got = p.stdout.readline().decode().strip()
            self.assertEqual(got, line, p.stderr.read().decode() if not got else "")
            self.assertEqual(relay.counts(closed), (opened, closed))
            p.stdin.write(b"\n")
            p.stdin.flush()

        expect("sent", 1, 0)
        expect("closed", 1, 1)
        expect("again", 2, 1)
        self.assertEqual(json.loads(p.stdout.readline()), "asyncio.run() cannot be called from a running event loop")
        expect("refused", 2, 1)
        expect("async-with", 2, 2)
        self.assertEqual(json.loads(p.stdout.readline()), "inside")
        expect("with", 3, 3)
        self.assertEqual(p.wait(harness.DEFAULT_TIMEOUT), 0)
        self.assertEqual(len(self.api.requests), 6)


class DirectTest(unittest.TestCase):
    """The connector object in a fresh interpreter."""

    def test_constructor(self):
        script = """
            import json
            from halvarine_mcp_marketplace.channels_bridge import SlackConnector
            shared = ["C9", 5]
            cases = [{}, {"base_url": "https://slack.com/api///"}, {"bot_token": ""}, {"bot_token": "t-1"},
                     {"channels": " C1 , C2,, ,C3 ", "team_id": "T1"}, {"channels": " , ,"}, {"channels": []},
                     {"channels": shared}]
            out = []
            for kw in cases:
                c = SlackConnector(**kw)
                out.append([c.base_url, c.bot_token, c.team_id, c.channels, list(c.headers.items()),
                            list(c.session.headers.items()),
                            c.request_count, c.last_request_time, c.channels is shared])
            for kw in [{"channels": ("C1",)}, {"bot_token": 5}, {"base_url": None}, {"team_id": b"T"}]:
                try:
                    SlackConnector(**kw)
                    out.append(None)
                except TypeError as e:
                    out.append(str(e))
            print(json.dumps(out))
        """
        out, err = run_script(self, script)
        ua = [["Content-Type", "application/json"], ["User-Agent", USER_AGENT]]
        session = [["User-Agent", USER_AGENT], ["Accept-Encoding", "gzip, deflate"], ["Accept", "*/*"],
                   ["Connection", "keep-alive"], ["Content-Type", "application/json"]]
        auth = [["Authorization", "Bearer t-1"]]
        api = "https://slack.com/api"
        self.assertEqual(out[:8], [
            [api, None, None, [], ua, session, 0, None, False],
            [api, None, None, [], ua, session, 0, None, False],
            [api, "", None, [], ua, session, 0, None, False],
            [api, "t-1", None, [], ua + auth, session + auth, 0, None, False],
            [api, None, "T1", ["C1", "C2", "C3"], ua, session, 0, None, False],
            [api, None, None, [], ua, session, 0, None, False],
            [api, None, None, [], ua, session, 0, None, False],
            [api, None, None, ["C9", 5], ua, session, 0, None, True],
        ])
        self.assertEqual(out[8:], [
            "Argument 'channels' has incorrect type (expected list or str, got tuple)",
            "Argument 'bot_token' has incorrect type (expected str, got int)",
            "Argument 'base_url' has incorrect type (expected str, got NoneType)",
            "Argument 'team_id' has incorrect type (expected str, got bytes)",
        ])
        self.assertEqual(err.count("🚀 Initializing Slack Connector..."), 8)  # refused ones write nothing

    def test_slack_request_forms_counters_and_executor(self):
        with StandIn() as api:
            api.add("*", "/api/*", json_response(200, {"ok": True}))
            api.add("POST", "/api/slow", stall(0.6, json_response(200, {"ok": True})))
            script = """
                import asyncio, json, sys
                from halvarine_mcp_marketplace.channels_bridge import SlackConnector
                c = SlackConnector(base_url=sys.argv[1], bot_token=sys.argv[2])
                async def ticker(ticks):
                    while True:
                        await asyncio.sleep(0.05)
                        ticks.append(1)
                async def main():
                    out = []
                    out.append(await c.slack_request("m1", "get", {"a": 1}, {"q": "1"}))
                    out.append(await c.slack_request("m2", "PUT", {"a": "\u00e9"}))
                    out.append(await c.slack_request("m3", method="DELETE"))
                    out.append(await c.slack_request("m4", params={"x": [1, 2], "n": None, "b": True}))
                    ticks = []
                    t = asyncio.create_task(ticker(ticks))
                    await c.slack_request("slow")  # the loop keeps running meanwhile
                    t.cancel()
                    out.append(len(ticks))
                    out.append([(await c._test_connection(*a))[0]["text"] for a in ((), (None,), ({},))])
                    out.append([c.request_count, c.last_request_time])
                    try:
                        await c.slack_request(None)
                    except TypeError as e:
                        out.append(str(e))
                    return out
                print(json.dumps(asyncio.run(main())))
            """
            out, err = run_script(self, script, api.url + "/api", TOKEN)
            reqs = api.requests
        self.assertEqual(out[:4], [{"success": True, "data": {"ok": True}, "status_code": 200, "endpoint": e}
                                   for e in ("m1", "m2", "m3", "m4")])
        self.assertEqual([(r.method, r.target, r.body) for r in reqs], [
            ("GET", "/api/m1?q=1", b""),
            ("POST", "/api/m2", b'{"a": "\\u00e9"}'),
            ("POST", "/api/m3", b""),
            ("POST", "/api/m4?x=1&x=2&b=True", b""),
            ("POST", "/api/slow", b""),
        ] + [("POST", "/api/auth.test", b"")] * 3)
        self.assertEqual(reqs[2].header("Content-Length"), "0")
        self.assertGreaterEqual(out[4], 5)
        # _test_connection(args=None): the argument may be None or left out.
        self.assertEqual(out[5], ["✅ Slack connection successful!\n\nWorkspace: Unknown\nUser: Unknown"] * 3)
        count, when = out[6]
        self.assertEqual(count, 8)
        self.assertRegex(when, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")
        self.assertEqual(out[7], "Argument 'endpoint' has incorrect type (expected str, got NoneType)")
        self.assertEqual(err.strip(), "🚀 Initializing Slack Connector...")  # successful calls log nothing


if __name__ == "__main__":
    unittest.main()
