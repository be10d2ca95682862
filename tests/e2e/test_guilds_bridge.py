"""End-to-end tests of guilds_bridge (the Discord connector), driven through
tools/host.py against the local web-API stand-in; a few checks call the
connector object directly in a child interpreter."""
import json
import os
import socket
import subprocess
import textwrap
import unittest

import harness
from standin import StandIn, closed_port, drop, empty, json_response, stall, text_response

MODULE = "guilds_bridge"
TOKEN = "tok-Dsc.9x-SECRET"
BANNER = "Discord MCP Server starting..."
MISSING = "Provided DISCORD_BOT_TOKEN is invalid or Missing DISCORD_BOT_TOKEN environment variable"
NO_CHANNEL = "Tool execution failed: Missing required argument 'channel_id' (the ID of a Discord channel)"
ENV_VARS = ("DISCORD_BOT_TOKEN", "DISCORD_SERVER", "DISCORD_CHANNEL_ID", "DISCORD_BASE_URL")
HEADERS = [("Authorization", "Bot " + TOKEN), ("Content-Type", "application/json"),
           ("User-Agent", "DiscordBot (MCP Server, 1.0.0)")]
ME = "/api/v10/users/@me"
CROSS = "\u274c"


def golden(name):
    with open(os.path.join(harness.GOLDEN_DIR, name), "rb") as f:
        return f.read()


def start_host(api_base, *words):
    args = ["module.DISCORD_API_BASE=" + api_base, "discord_token=" + TOKEN, *words]
    return harness.Server(MODULE, args=args, clear_env=ENV_VARS).start(ready=BANNER)


def run_python(code, *argv):
    """Runs a script in a child interpreter that imports the package; returns
    (exit status, stdout text, stderr text)."""
    p = subprocess.run([harness.PYTHON, "-c", textwrap.dedent(code), *argv], capture_output=True,
                       timeout=harness.DEFAULT_TIMEOUT, env=harness.child_env(clear=ENV_VARS))
    return p.returncode, p.stdout.decode(), p.stderr.decode("utf-8", "backslashreplace")


class HostCase(harness.StandInHostCase):
    """The host pointed at <stand-in>/api/v10."""

    @classmethod
    def start_host(cls):
        return start_host(cls.api.url + "/api/v10")

    def call(self, tool, arguments=None):
        """Runs a tool that succeeds; returns its one text and the stderr lines of the call."""
        start = len(self.srv.stderr_lines)
        text = self.srv.tool_text(tool, arguments)
        return text, self.srv.stderr_since(start)

    def failed(self, tool, arguments):
        result = self.srv.call_tool(tool, arguments)
        self.assertFalse(result["success"], result)
        return result["error"]

    def own_lines(self, lines):
        """The connector's own stderr lines (not the core's trace lines)."""
        return [l for l in lines if l.startswith(("Discord API error ", "Request failed: "))]

    def assert_headers(self, req):
        """The three headers, each once, in their order."""
        names = [n for n, _ in HEADERS]
        self.assertEqual([(n, v) for n, v in req.headers.items() if n in names], HEADERS)
        for name, value in HEADERS:
            self.assertEqual(req.headers.get_all(name), [value], name)


# ------------------------------------------------------------------ protocol

class ProtocolTest(HostCase):
    def test_initialize_is_fixed_whatever_the_params(self):
        expected = golden("guilds_bridge_initialize.json")
        for params in ["absent", None, [], "x", 5, {}, {"protocolVersion": "2024-11-05", "clientInfo": {}}]:
            with self.subTest(params=params):
                msg = {"jsonrpc": "2.0", "id": 3, "method": "initialize"}
                if params != "absent":
                    msg["params"] = params
                self.srv.send(msg)
                self.assertEqual(self.srv.next_reply_line(),
                                 b'{"jsonrpc": "2.0", "id": 3, "result": ' + expected + b"}\n")

    def test_tools_list_shows_two_tools_whatever_the_params(self):
        harness.tools_list_matches_golden(self, self.srv, "guilds_bridge_tools.json")
        for params in [None, [], "x"]:
            with self.subTest(params=params):
                self.srv.send({"jsonrpc": "2.0", "id": 4, "method": "tools/list", "params": params})
                self.assertEqual(self.srv.next_reply_line(),
                                 b'{"jsonrpc": "2.0", "id": 4, "result": ' + golden("guilds_bridge_tools.json") + b"}\n")

    def test_hidden_tool_is_in_the_table(self):
        result = self.srv.call_tool("discord_nothing", {})
        self.assertEqual(result, {"success": False, "type": "tools_call", "error": "Unknown tool: discord_nothing",
                                  "available_tools": ["discord_send_message", "discord_read_messages",
                                                      "discord_test_connection"]})

    def test_logger_name(self):
        reply = self.srv.request("no/such/method")
        self.assertEqual(reply["error"], {"code": -32603, "message": "Unknown method: no/such/method"})
        self.srv.wait_stderr("ERROR:discord-mcp:Error handling request")
        self.assertEqual(self.srv.stderr_lines[0], BANNER)


# ------------------------------------------------------------------ message tools

class MessageToolsTest(HostCase):
    def test_send_message(self):
        answer = {"id": "77", "content": "h\u00e9llo \u2705", "channel_id": "123"}
        self.api.add("POST", "/api/v10/channels/123/messages", json_response(200, answer))
        text, lines = self.call("discord_send_message", {"channel_id": "123", "message": "h\u00e9llo \u2705"})
        self.assertEqual(text, json.dumps(answer, indent=2))
        self.assertEqual(self.own_lines(lines), [])
        [req] = self.api.requests
        self.assertEqual((req.method, req.raw_path, req.raw_query), ("POST", "/api/v10/channels/123/messages", ""))
        self.assertEqual(req.json(), {"content": "h\u00e9llo \u2705"})
        self.assert_headers(req)

    def test_send_without_message_sends_null_and_shows_the_refusal(self):
        refusal = {"message": "Cannot send an empty message", "code": 50006}
        self.api.add("POST", "/api/v10/channels/9/messages", json_response(400, refusal))
        text, lines = self.call("discord_send_message", {"channel_id": 9})
        self.assertEqual(self.api.last.json(), {"content": None})
        error = json.loads(text)["error"]
        self.assertTrue(error.startswith("Client error '400 Bad Request' for url '%s/api/v10/channels/9/messages'"
                                         % self.api.url), error)
        self.assertEqual(list(json.loads(text)), ["error"])
        self.assertEqual(self.own_lines(lines), ["Discord API error 400: " + json.dumps(refusal)])

    def test_read_messages_limit(self):
        answer = [{"id": "1", "content": "a"}, {"id": "2", "content": "b"}]
        self.api.add("GET", "/api/v10/channels/5/messages", json_response(200, answer))
        cases = [(None, "50"), (250, "100"), (101, "100"), (100, "100"), (7, "7"), (0, "0"), (-3, "-3"),
                 (2.5, "2.5"), (1e300, "100")]
        for limit, sent in cases:
            with self.subTest(limit=limit):
                self.api.clear()
                args = {"channel_id": "5"} if limit is None else {"channel_id": "5", "limit": limit}
                text, _ = self.call("discord_read_messages", args)
                self.assertEqual(text, json.dumps(answer, indent=2))
                [req] = self.api.requests
                self.assertEqual((req.method, req.raw_path, req.query), ("GET", "/api/v10/channels/5/messages",
                                                                         [("limit", sent)]))
                self.assertEqual(req.body, b"")
                self.assert_headers(req)

    def test_limit_that_is_not_a_number_fails_before_sending(self):
        for limit, kind in [("10", "str"), (None, "NoneType"), ([1], "list")]:
            with self.subTest(limit=limit):
                error = self.failed("discord_read_messages", {"channel_id": "5", "limit": limit})
                self.assertEqual(error, "Tool execution failed: '<' not supported between instances of 'int' and '%s'"
                                 % kind)
        self.assertEqual(self.api.requests, [])

    def test_channel_goes_out_as_one_segment(self):
        self.api.add(None, "*", json_response(200, []))
        cases = [("a/b", "a%2Fb"), ("..", "%2E%2E"), (".", "%2E"), ("a b?x#y", "a%20b%3Fx%23y"),
                 ("\u00e9", "%C3%A9"), ("x.y~z_-", "x.y~z_-"), (12345, "12345"), ("None", "None")]
        for tool in ["discord_send_message", "discord_read_messages"]:
            for channel, segment in cases:
                with self.subTest(tool=tool, channel=channel):
                    self.api.clear()
                    self.call(tool, {"channel_id": channel, "message": "m"})
                    self.assertEqual(self.api.last.raw_path, "/api/v10/channels/%s/messages" % segment)

    def test_no_channel_fails_and_sends_nothing(self):
        for tool in ["discord_send_message", "discord_read_messages"]:
            for args in [{}, {"channel_id": None, "message": "m"}, {"channel_id": "", "limit": 3}]:
                with self.subTest(tool=tool, args=args):
                    self.assertEqual(self.failed(tool, args), NO_CHANNEL)
        self.assertEqual(self.api.requests, [])

    def test_service_failures_become_the_error_object(self):
        url = self.api.url + "/api/v10/channels/5/messages?limit=50"
        cases = [
            (json_response(404, {"message": "Unknown Channel", "code": 10003}),
             "Discord API error 404: " + json.dumps({"message": "Unknown Channel", "code": 10003}),
             "Client error '404 Not Found' for url '%s'" % url),
            (json_response(429, {"retry_after": 1.5}), 'Discord API error 429: {"retry_after": 1.5}',
             "Client error '429 Too Many Requests' for url '%s'" % url),
            (text_response(503, "down"), "Discord API error 503: down",
             "Server error '503 Service Unavailable' for url '%s'" % url),
            (text_response(200, "<html>"), "Request failed: Expecting value: line 1 column 1 (char 0)",
             "Expecting value: line 1 column 1 (char 0)"),
            (empty(200), "Request failed: Expecting value: line 1 column 1 (char 0)",
             "Expecting value: line 1 column 1 (char 0)"),
        ]
        for response, line, error in cases:
            with self.subTest(line=line):
                self.api.reset()
                self.api.add("GET", "/api/v10/channels/5/messages", response)
                text, lines = self.call("discord_read_messages", {"channel_id": "5"})
                self.assertEqual(list(json.loads(text)), ["error"])
                self.assertTrue(json.loads(text)["error"].startswith(error), text)
                self.assertEqual(self.own_lines(lines), [line])


# ------------------------------------------------------------------ connection test

class ConnectionTest(HostCase):
    def test_outcomes(self):
        cases = [
            (json_response(200, {"id": "1", "username": "helper-bot"}), " Connection successful! Logged in as: helper-bot"),
            (json_response(200, {"username": 42}), " Connection successful! Logged in as: 42"),
            (json_response(401, {"message": "401: Unauthorized", "code": 0}),
             CROSS + ' API returned status 401: {"message": "401: Unauthorized", "code": 0}'),
            (json_response(201, {"username": "x"}), CROSS + ' API returned status 201: {"username": "x"}'),
            (text_response(200, "not json"), CROSS + " Unexpected error: Expecting value: line 1 column 1 (char 0)"),
            (json_response(200, {"name": "x"}), CROSS + " Unexpected error: 'username'"),
            (json_response(200, ["x"]), CROSS + " Unexpected error: list indices must be integers or slices, not str"),
        ]
        for response, expected in cases:
            with self.subTest(expected=expected):
                self.api.reset()
                self.api.add("GET", ME, response)
                text, lines = self.call("discord_test_connection", {})
                self.assertEqual(text, expected)
                [req] = self.api.requests
                self.assertEqual((req.method, req.raw_path, req.raw_query, req.body), ("GET", ME, "", b""))
                self.assert_headers(req)
                self.assertEqual(self.own_lines(lines), [])

    def test_argument_object_is_not_read(self):
        self.api.add("GET", ME, json_response(200, {"username": "b"}))
        for args in [None, {}, {"channel_id": "1", "limit": "x"}]:
            with self.subTest(args=args):
                self.assertEqual(self.call("discord_test_connection", args)[0], " Connection successful! Logged in as: b")

    def test_connection_dropped(self):
        self.api.add("GET", ME, drop())
        text, _ = self.call("discord_test_connection")
        self.assertTrue(text.startswith("Request error: "), text)


class UnreachableTest(unittest.TestCase):
    """A service that refuses connections, and one that never answers (short time-out)."""

    def test_refused(self):
        srv = start_host("http://127.0.0.1:%d/api/v10" % closed_port())
        self.addCleanup(srv.stop)
        result = srv.call_tool("discord_test_connection")
        self.assertEqual(result["content"][0]["text"], CROSS + " Connection failed - cannot reach Discord servers")
        start = len(srv.stderr_lines)
        result = srv.call_tool("discord_send_message", {"channel_id": "1", "message": "m"})
        self.assertEqual(json.loads(result["content"][0]["text"]), {"error": "[Errno 111] Connection refused"})
        self.assertIn("Request failed: [Errno 111] Connection refused", srv.stderr_since(start))

    def test_time_outs(self):
        """A reply that never comes and a connection that is never accepted are
        both time-outs, not unreachable servers."""
        api = StandIn().start()
        self.addCleanup(api.stop)
        api.add(None, "*", stall(5, json_response(200, {"username": "late"})))
        # A listener whose one-place accept queue is already full: further
        # connection attempts neither succeed nor get refused.
        full = socket.socket()
        self.addCleanup(full.close)
        full.bind(("127.0.0.1", 0))
        full.listen(0)
        filler = socket.create_connection(full.getsockname())
        self.addCleanup(filler.close)
        for base in [api.url, "http://127.0.0.1:%d" % full.getsockname()[1]]:
            with self.subTest(base=base):
                srv = start_host(base + "/api/v10", "module.DISCORD_HTTP_TIMEOUT:json=0.4")
                self.addCleanup(srv.stop)
                result = srv.call_tool("discord_test_connection")
                self.assertEqual(result["content"][0]["text"], CROSS + " Connection timed out after 0.4 seconds")
                start = len(srv.stderr_lines)
                result = srv.call_tool("discord_read_messages", {"channel_id": "1"})
                self.assertEqual(json.loads(result["content"][0]["text"]), {"error": "timed out"})
                self.assertIn("Request failed: timed out", srv.stderr_since(start))


# ------------------------------------------------------------------ settings

class SettingsTest(unittest.TestCase):
    def test_missing_token_ends_the_process(self):
        for words, env in [((), {}), (("discord_token=",), {}), (("discord_token:json=null",), {}),
                           ((), {"DISCORD_BOT_TOKEN": ""})]:
            with self.subTest(words=words, env=env):
                rc, out, err = harness.run_to_exit(MODULE, words, env=env, clear_env=ENV_VARS)
                self.assertEqual((rc, out, err), (1, b"", MISSING + "\n"))

    def test_environment_reaches_the_constructor(self):
        with StandIn() as api:
            api.add("GET", "/env/v10/users/@me", json_response(200, {"username": "envbot"}))
            env = {"DISCORD_BOT_TOKEN": TOKEN, "DISCORD_BASE_URL": api.url + "/env/v10", "DISCORD_SERVER": "guild",
                   "DISCORD_CHANNEL_ID": "42"}
            srv = harness.Server(MODULE, args=["module.DISCORD_API_BASE=http://127.0.0.1:%d" % closed_port()],
                                 env=env).start()
            self.addCleanup(srv.stop)
            result = srv.call_tool("discord_test_connection")
            self.assertEqual(result["content"][0]["text"], " Connection successful! Logged in as: envbot")
            self.assertEqual(api.last.header("Authorization"), "Bot " + TOKEN)

    def test_constructor_argument_types(self):
        # The constructor's type check, as the host shows it: one line.
        cases = [("discord_token:int=5", "discord_token as str, not int"),
                 ("base_url:json=null", "base_url as str, not NoneType"),
                 ("server:json=[]", "server as str, not list"),
                 ("channel_id:int=1", "channel_id as str, not int")]
        for word, message in cases:
            with self.subTest(word=word):
                name = message.partition(" ")[0]
                self.assertEqual(harness.run_to_exit(MODULE, ["discord_token=" + TOKEN, word], clear_env=ENV_VARS),
                                 (2, b"", f"host.py: DiscordConnector takes {message}; give it as {name}=VALUE\n"))


class BaseAddressTest(unittest.TestCase):
    """Requests go to the constructor's base_url when one is given, else to
    DISCORD_API_BASE as it is at the time of the call."""

    def test_given_base_url_is_used(self):
        with StandIn() as api:
            api.add(None, "*", json_response(200, {"username": "bot"}))
            srv = start_host("http://127.0.0.1:%d/api/v10" % closed_port(), "base_url=%s/proxy/v10" % api.url)
            self.addCleanup(srv.stop)
            srv.call_tool("discord_send_message", {"channel_id": "3", "message": "m"})
            srv.call_tool("discord_read_messages", {"channel_id": "3", "limit": 2})
            srv.call_tool("discord_test_connection")
            self.assertEqual([(r.method, r.raw_path) for r in api.requests],
                             [("POST", "/proxy/v10/channels/3/messages"), ("GET", "/proxy/v10/channels/3/messages"),
                              ("GET", "/proxy/v10/users/@me")])

    def test_object_api(self):
        """discord_request and the attributes, called on the object itself."""
        code = r"""
            import asyncio, json, sys
            from halvarine_mcp_marketplace import guilds_bridge as g
            url, dead = sys.argv[1], sys.argv[2]
            out = {"base": g.DISCORD_API_BASE, "logger": g.logger.name}
            g.DISCORD_API_BASE = dead
            c = g.DiscordConnector(discord_token="t0k", server="guild", channel_id="42")
            d = g.DiscordConnector(discord_token="t0k", base_url="")
            out["attrs"] = [c.base_url, c.server, c.token, list(c.headers.items()), hasattr(c, "channel_id"),
                            [t["name"] for t in c.tools]]
            g.DISCORD_API_BASE = url        # read at call time
            out["base_after"] = [c.base_url, d.base_url]

            async def main():
                r = []
                for method in ["get", "GET", "POST", "PUT", "delete", "patch"]:
                    r.append(await c.discord_request("echo", method, {"d": 1}, {"p": 2}))
                r.append(await c.discord_request("echo", method="POST"))
                r.append(await c.discord_request(endpoint="echo"))
                r.append([await c._test_connection(), await c._test_connection(None), await c._test_connection({})])
                r.append([await c.handle_initialize(None), await c.handle_tools_list([])])
                for args, kwargs in [((None,), {}), (("e",), {"method": None}), (("e", "GET", [1]), {}),
                                     (("e",), {"params": "x"}), ((), {})]:
                    try:
                        await c.discord_request(*args, **kwargs)
                        r.append("no error")
                    except TypeError as e:
                        r.append(str(e))
                return r
            out["results"] = asyncio.run(main())
            print(json.dumps(out))
        """
        with StandIn() as api:
            api.add(None, "/api/v10/echo", lambda req: {"method": req.method})
            api.add("GET", "/api/v10/users/@me", json_response(200, {"username": "bot"}))
            dead = "http://127.0.0.1:%d/x" % closed_port()
            rc, out, err = run_python(code, api.url + "/api/v10", dead)
            self.assertEqual(rc, 0, err)
            data = json.loads(out)
            self.assertEqual(data["base"], "https://discord.com/api/v10")
            self.assertEqual(data["logger"], "discord-mcp")
            self.assertEqual(data["attrs"], [dead, "guild", "t0k",
                                             [["Authorization", "Bot t0k"], ["Content-Type", "application/json"],
                                              ["User-Agent", "DiscordBot (MCP Server, 1.0.0)"]],
                                             False, ["discord_send_message", "discord_read_messages"]])
            self.assertEqual(data["base_after"], [api.url + "/api/v10"] * 2)
            r = data["results"]
            self.assertEqual(r[:8], [{"method": m} for m in ["GET", "GET", "POST", "POST", "POST", "POST", "POST", "GET"]])
            echo = [req for req in api.requests if req.path == "/api/v10/echo"]
            for req in echo[:2]:
                self.assertEqual((req.query, req.body), ([("p", "2")], b""))
            for req in echo[2:6]:
                self.assertEqual((req.raw_query, req.json()), ("", {"d": 1}))
            self.assertEqual((echo[6].body, echo[6].header("Content-Length")), (b"", "0"))
            self.assertEqual((echo[7].method, echo[7].body), ("GET", b""))
            self.assertEqual(r[8], [[{"type": "text", "text": " Connection successful! Logged in as: bot"}]] * 3)
            self.assertEqual(r[9][0], json.loads(golden("guilds_bridge_initialize.json")))
            self.assertEqual(r[9][1], json.loads(golden("guilds_bridge_tools.json")))
            self.assertEqual(r[10:], ["Argument 'endpoint' has incorrect type (expected str, got NoneType)",
                                      "Argument 'method' has incorrect type (expected str, got NoneType)",
                                      "Argument 'data' has incorrect type (expected dict, got list)",
                                      "Argument 'params' has incorrect type (expected dict, got str)",
                                      "discord_request() missing required argument 'endpoint'"])


# ------------------------------------------------------------------ credentials

class TokenTest(HostCase):
    def test_token_never_on_stderr(self):
        self.api.add("GET", ME, json_response(401, {"message": "401: Unauthorized"}))
        self.api.add("POST", "/api/v10/channels/1/messages", json_response(403, {"message": "Missing Access"}))
        self.api.add("GET", "/api/v10/channels/1/messages", text_response(200, "oops"))
        self.call("discord_test_connection")
        self.call("discord_send_message", {"channel_id": "1", "message": "m"})
        self.call("discord_read_messages", {"channel_id": "1"})
        self.srv.request("initialize")
        self.assertEqual(len(self.api.requests), 3)
        for req in self.api.requests:
            self.assertEqual(req.header("Authorization"), "Bot " + TOKEN)
        stderr = "\n".join(self.srv.stderr_lines)
        self.assertIn("Discord API error 403", stderr)
        self.assertNotIn(TOKEN, stderr)
        self.assertNotIn("Dsc.9x", stderr)


if __name__ == "__main__":
    unittest.main()
