"""Trello connector (boards_bridge): constructor, descriptors, quiet dispatch,
the thirteen tools, the request function and the masking of the key and the
token, driven through the host against the local web-API stand-in."""

import json
import re
import subprocess
import unittest
import urllib.parse

import harness
from standin import StandIn, closed_port, empty, json_response, redirect, stall, text_response

MODULE = "boards_bridge"
LOGGER = "halvarine_mcp_marketplace.boards_bridge"
# Credentials with characters that every encoding writes differently, so a
# leak in any form (as given, form-encoded, %XX in either case) would show.
KEY = "k3y+Ab c/9=\u00e9"
TOKEN = "t0k&en=Zq 7/x"
OTHER_TOKEN = "0ther tok/en+1"  # a token named in a tool call
CREDENTIAL_ENV = {"TRELLO_KEY": KEY, "TRELLO_TOKEN": TOKEN}
CLEAR = ("TRELLO_KEY", "TRELLO_TOKEN")
AUTH = [("key", KEY), ("token", TOKEN)]

TOOL_NAMES = ["trello_get_token_member", "trello_list_boards", "trello_get_board", "trello_list_lists",
              "trello_list_cards", "trello_create_card", "trello_update_card", "trello_move_card",
              "trello_create_board", "trello_add_list", "trello_add_comment", "trello_delete_card",
              "trello_search_cards"]
DOCS = "\nFor more information check: https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/"


def lower_escapes(text):
    """`text` with the hex digits of its %XX escapes in lower case."""
    return re.sub(r"%[0-9A-F]{2}", lambda m: m.group().lower(), text)


def secret_forms(*secrets):
    """Every form in which a credential can appear in a request address."""
    out = set()
    for s in secrets:
        encoded = {urllib.parse.quote_plus(s, safe=""), urllib.parse.quote(s, safe="")}
        out |= {s} | encoded | {lower_escapes(e) for e in encoded}
    return out


def indented(value):
    return json.dumps(value, indent=2)


class TrelloCase(unittest.TestCase):
    """One stand-in and one host per test, credentials from the environment."""

    timeout = None

    def setUp(self):
        self.api = StandIn().start()
        self.addCleanup(self.api.stop)
        self.srv = self.start_server()

    def start_server(self, base=None):
        args = ["module.TRELLO_API_BASE=%s/1" % (base or self.api.url)]
        if self.timeout is not None:
            args.append("module.TRELLO_REQUEST_TIMEOUT:json=%r" % self.timeout)
        srv = harness.Server(MODULE, args=args, env=CREDENTIAL_ENV, clear_env=CLEAR)
        srv.start()
        self.addCleanup(srv.stop)
        return srv

    def call(self, tool, arguments=None):
        return self.srv.tool_text(tool, arguments)

    def assertNoSecrets(self, *extra):
        stdout = b"".join(self.srv.stdout_lines).decode()
        stderr = "\n".join(self.srv.stderr_lines)
        for form in secret_forms(KEY, TOKEN, *extra):
            self.assertNotIn(form, stdout)
            self.assertNotIn(json.dumps(form)[1:-1], stdout)  # as the reply line writes it
            self.assertNotIn(form, stderr)


# ------------------------------------------------------------------ protocol

class ProtocolTest(TrelloCase):
    def test_identity_descriptors_and_banner(self):
        self.srv.wait_stderr("Trello MCP Server starting...")
        reply = self.srv.request("initialize", {})
        self.assertEqual(reply["result"]["serverInfo"], {"name": "trello-server", "version": "1.1.0"})
        listed = harness.tools_list_matches_golden(self, self.srv, "boards_bridge_tools.json")
        self.assertEqual([t["name"] for t in listed["result"]["tools"]], TOOL_NAMES)

    def test_quiet_dispatch_and_unknown_tool(self):
        self.api.add(None, "*", json_response(200, {"id": "m"}))
        start = len(self.srv.stderr_lines)
        self.call("trello_get_token_member", {"token": OTHER_TOKEN})
        result = self.srv.call_tool("trello_nope", {"a": 1})
        self.assertEqual(result, {"success": False, "type": "tools_call", "error": "Unknown tool: trello_nope",
                                  "available_tools": TOOL_NAMES})
        lines = self.srv.stderr_since(start)
        self.assertFalse([l for l in lines if "handle_tools_call" in l], lines)
        incoming = [l for l in lines if l.startswith("📩 Incoming request: ")]
        self.assertEqual(len(incoming), 2)
        self.assertIn("'arguments': {'token': '***'}", incoming[0])
        self.assertEqual(len([l for l in lines if l.startswith("response_json: ")]), 2)
        self.assertNoSecrets(OTHER_TOKEN)


# ------------------------------------------------------------------ constructor

class ConstructorTest(unittest.TestCase):
    def test_missing_credentials_end_the_process(self):
        line = "ERROR:%s:Missing TRELLO_KEY or TRELLO_TOKEN environment variables" % LOGGER
        cases = [[], ["trello_key=k"], ["trello_token=t"], ["trello_key=k", "trello_token="],
                 ["trello_key=", "trello_token=t"], ["trello_key:json=null", "trello_token=t"]]
        for args in cases:
            with self.subTest(args=args):
                rc, out, err = harness.run_to_exit(MODULE, args=args, clear_env=CLEAR)
                self.assertEqual((rc, out), (1, b""))
                self.assertIn(line, err.splitlines())
                self.assertNotIn("MCP Server starting", err)

    def test_wrong_types_are_refused(self):
        # The constructor's type check, as the host shows it: one line.
        for args, text in [(["trello_key:int=5", "trello_token=t"],
                            "trello_key as str, not int; give it as trello_key=VALUE"),
                           (["trello_key=k", "trello_token:json=[1]"],
                            "trello_token as str, not list; give it as trello_token=VALUE")]:
            with self.subTest(args=args):
                self.assertEqual(harness.run_to_exit(MODULE, args=args, clear_env=CLEAR),
                                 (2, b"", f"host.py: TrelloConnector takes {text}\n"))


# ------------------------------------------------------------------ tools

ANSWER = {"id": "x1", "name": "caf\u00e9"}

# (tool, arguments, method, raw path under /1, query before key and token)
REQUESTS = [
    ("trello_get_token_member", {}, "GET", "/tokens/t0k%26en%3DZq%207%2Fx/member", []),
    ("trello_get_token_member", {"token": None}, "GET", "/tokens/t0k%26en%3DZq%207%2Fx/member", []),
    ("trello_get_token_member", {"token": ""}, "GET", "/tokens/t0k%26en%3DZq%207%2Fx/member", []),
    ("trello_get_token_member", {"token": OTHER_TOKEN}, "GET", "/tokens/0ther%20tok%2Fen%2B1/member", []),
    ("trello_list_boards", {}, "GET", "/members/me/boards", [("fields", "id,name,closed,url")]),
    ("trello_list_boards", {"member_id": None}, "GET", "/members/me/boards", [("fields", "id,name,closed,url")]),
    ("trello_list_boards", {"member_id": ""}, "GET", "/members/me/boards", [("fields", "id,name,closed,url")]),
    ("trello_list_boards", {"member_id": "a/b?c#d"}, "GET", "/members/a%2Fb%3Fc%23d/boards",
     [("fields", "id,name,closed,url")]),
    ("trello_list_boards", {"member_id": ".."}, "GET", "/members/%2E%2E/boards", [("fields", "id,name,closed,url")]),
    ("trello_get_board", {"board_id": 123}, "GET", "/boards/123", [("fields", "id,name,desc,url,prefs")]),
    ("trello_get_board", {"board_id": "b.1~x"}, "GET", "/boards/b.1~x", [("fields", "id,name,desc,url,prefs")]),
    ("trello_list_lists", {"board_id": "b1"}, "GET", "/boards/b1/lists", [("fields", "id,name,closed,pos")]),
    ("trello_create_board", {"name": "Plan"}, "POST", "/boards", [("name", "Plan")]),
    ("trello_create_board", {"name": "Plan", "desc": "D", "defaultLists": False}, "POST", "/boards",
     [("name", "Plan"), ("desc", "D"), ("defaultLists", "false")]),
    ("trello_create_board", {"defaultLists": "false", "desc": None, "name": "P"}, "POST", "/boards",
     [("name", "P"), ("desc", ""), ("defaultLists", "true")]),
    ("trello_add_list", {"name": "Todo", "board_id": "b1"}, "POST", "/lists", [("name", "Todo"), ("idBoard", "b1")]),
    ("trello_list_cards", {"board_id": "b1", "list_id": "l1"}, "GET", "/lists/l1/cards",
     [("fields", "id,name,desc,due,idList,labels"), ("limit", "50")]),
    ("trello_list_cards", {"list_id": "", "board_id": "b1", "limit": 500}, "GET", "/boards/b1/cards",
     [("fields", "id,name,desc,due,idList,labels"), ("limit", "500")]),
    ("trello_create_card", {"list_id": "l1", "name": "x&token=evil&key=k", "desc": "", "due": "2026-01-02T03:04:05Z",
                            "labels": ["a", "b"]}, "POST", "/cards",
     [("idList", "l1"), ("name", "x&token=evil&key=k"), ("due", "2026-01-02T03:04:05Z"), ("idLabels", "a,b")]),
    ("trello_create_card", {"list_id": "l1", "name": "n", "desc": "d", "labels": "a,b"}, "POST", "/cards",
     [("idList", "l1"), ("name", "n"), ("desc", "d"), ("idLabels", "a,b")]),
    ("trello_update_card", {"card_id": "c1"}, "PUT", "/cards/c1", []),
    ("trello_update_card", {"idLabels": [], "closed": True, "desc": "", "name": None, "other": 1, "card_id": "c1"},
     "PUT", "/cards/c1", [("name", ""), ("desc", ""), ("closed", "true"), ("idLabels", "")]),
    ("trello_update_card", {"card_id": "c1", "idList": "l2", "due": "d", "idLabels": ["x", "y"]}, "PUT", "/cards/c1",
     [("due", "d"), ("idList", "l2"), ("idLabels", "x,y")]),
    ("trello_move_card", {"card_id": "a/b", "list_id": "l2"}, "PUT", "/cards/a%2Fb", [("idList", "l2")]),
    ("trello_add_comment", {"card_id": "a/b", "text": "on it & done"}, "POST", "/cards/a%2Fb/actions/comments",
     [("text", "on it & done")]),
    ("trello_delete_card", {"card_id": "a/b"}, "DELETE", "/cards/a%2Fb", []),
    ("trello_search_cards", {"query": "bug"}, "GET", "/search",
     [("query", "bug"), ("modelTypes", "cards"), ("cards_limit", "50")]),
    ("trello_search_cards", {"query": "bug", "modelTypes": ["cards", "boards"], "limit": 5}, "GET", "/search",
     [("query", "bug"), ("modelTypes", "cards,boards"), ("cards_limit", "5")]),
    ("trello_search_cards", {"query": "bug", "modelTypes": None, "limit": None}, "GET", "/search",
     [("query", "bug"), ("modelTypes", "cards"), ("cards_limit", "")]),
]


class ToolRequestTest(TrelloCase):
    def test_requests_and_content(self):
        self.api.add(None, "*", json_response(200, ANSWER))
        for tool, args, method, path, query in REQUESTS:
            with self.subTest(tool=tool, args=args):
                self.api.clear()
                self.assertEqual(self.call(tool, args), indented(ANSWER))
                [req] = self.api.requests
                self.assertEqual((req.method, req.raw_path), (method, "/1" + path))
                # Key and token arrive last, once each and as the connector's own.
                self.assertEqual(req.query, query + AUTH)
                self.assertEqual(req.body, b"")
                self.assertIsNone(req.header("Content-Type"))
        self.assertNoSecrets(OTHER_TOKEN)

    def test_missing_arguments_send_nothing(self):
        cases = [
            ("trello_get_board", {}, "Missing board_id"),
            ("trello_get_board", {"board_id": ""}, "Missing board_id"),
            ("trello_list_lists", {"board_id": None}, "Missing board_id"),
            ("trello_create_board", {"desc": "d"}, "Missing name"),
            ("trello_add_list", {"name": "L"}, "Missing board_id or name"),
            ("trello_add_list", {"board_id": "b", "name": ""}, "Missing board_id or name"),
            ("trello_list_cards", {"limit": 5}, "Provide list_id or board_id"),
            ("trello_create_card", {"list_id": "l1"}, "Missing list_id or name"),
            ("trello_update_card", {"name": "n"}, "Missing card_id"),
            ("trello_move_card", {"card_id": "c1", "list_id": 0}, "Missing card_id or list_id"),
            ("trello_add_comment", {"card_id": "c1", "text": ""}, "Missing card_id or text"),
            ("trello_delete_card", {"card_id": False}, "Missing card_id"),
            ("trello_search_cards", {"query": ""}, "Missing query"),
        ]
        for tool, args, text in cases:
            with self.subTest(tool=tool, args=args):
                self.assertEqual(self.call(tool, args), text)
        self.assertEqual(self.api.requests, [])

    def test_list_values_that_cannot_be_joined_fail_the_call(self):
        cases = [
            ("trello_create_card", {"list_id": "l", "name": "n", "labels": ["a", 1]},
             "sequence item 1: expected str instance, int found"),
            ("trello_update_card", {"card_id": "c", "idLabels": [None]},
             "sequence item 0: expected str instance, NoneType found"),
            ("trello_search_cards", {"query": "q", "modelTypes": 5}, "modelTypes must be a list of strings, not int"),
        ]
        for tool, args, text in cases:
            with self.subTest(tool=tool):
                result = self.srv.call_tool(tool, args)
                self.assertEqual(result, {"success": False, "type": "tools_call", "tool": tool,
                                          "error": "Tool execution failed: " + text})
        self.assertEqual(self.api.requests, [])

    def test_answers_that_are_not_objects(self):
        cases = [(empty(204), {"status": "ok", "http_status": 204}),
                 (text_response(200, ""), {"status": "ok", "http_status": 200}),
                 (text_response(201, "<html>made</html>", "text/html"), {"status": "ok", "http_status": 201}),
                 (json_response(200, [{"id": "a"}]), [{"id": "a"}]),
                 (json_response(200, None), None)]
        for answer, expected in cases:
            with self.subTest(expected=expected):
                self.api.reset()
                self.api.add("DELETE", "/1/cards/c1", answer)
                self.assertEqual(self.call("trello_delete_card", {"card_id": "c1"}), indented(expected))


# ------------------------------------------------------------------ failures

class FailureTest(TrelloCase):
    def error_of(self, text):
        value = json.loads(text)
        self.assertEqual(list(value), ["ok", "error"])
        self.assertIs(value["ok"], False)
        self.assertTrue(text.startswith('{\n  "ok": false,\n  "error": '), text)
        return value["error"]

    def test_status_failures_are_content_with_credentials_masked(self):
        self.api.add("GET", "/1/boards/b1", json_response(404, {"message": "no board"}))
        self.api.add("GET", "/1/tokens/*", json_response(401, {"message": "invalid token"}))
        base = self.api.url + "/1"
        # A server that echoes the query in a redirect, re-encoded with
        # lower-case escapes, both with %20 and with '+' for a space.
        echoed = "&".join("%s=%s&%s=%s" % (name, lower_escapes(urllib.parse.quote(value, safe="")),
                                           name[0], lower_escapes(urllib.parse.quote_plus(value, safe="")))
                          for name, value in AUTH)
        self.api.add("GET", "/1/boards/b2", redirect(302, base + "/boards/b3?" + echoed))
        cases = [
            ("trello_get_board", {"board_id": "b1"}, "404 Not Found",
             base + "/boards/b1?fields=id%2Cname%2Cdesc%2Curl%2Cprefs&key=***&token=***", None),
            ("trello_get_token_member", {"token": OTHER_TOKEN}, "401 Unauthorized",
             base + "/tokens/***/member?key=***&token=***", None),
            ("trello_get_token_member", {}, "401 Unauthorized", base + "/tokens/***/member?key=***&token=***",
             None),
            ("trello_get_board", {"board_id": "b2"}, "302 Found",
             base + "/boards/b2?fields=id%2Cname%2Cdesc%2Curl%2Cprefs&key=***&token=***",
             base + "/boards/b3?key=***&k=***&token=***&t=***"),
        ]
        for tool, args, status, url, location in cases:
            with self.subTest(tool=tool, args=args):
                start = len(self.srv.stderr_lines)
                error = self.error_of(self.call(tool, args))
                if location is None:
                    expected = "Client error '%s' for url '%s'" % (status, url)
                else:
                    expected = "Redirect response '%s' for url '%s'\nRedirect location: '%s'" % (status, url, location)
                self.assertEqual(error, expected + DOCS + status[:3])
                log = "\n".join(self.srv.stderr_since(start))
                self.assertIn("ERROR:%s:Trello API error: %s - resp: <Response [%s]>" % (LOGGER, error, status), log)
        self.assertNoSecrets(OTHER_TOKEN)

    def test_redirect_is_a_failure_not_followed(self):
        # The location quotes the credentials as given (their UTF-8 bytes; the
        # stand-in writes headers in Latin-1), form-encoded and %XX-encoded.
        raw_key = KEY.encode("utf-8").decode("latin-1")
        tail = "?raw=%s|%s&plus=%s&pct=%s" % (raw_key, TOKEN, urllib.parse.quote_plus(TOKEN),
                                               urllib.parse.quote(KEY, safe=""))
        self.api.add("GET", "/1/boards/b1", redirect(302, self.api.url + "/1/boards/b2" + tail))
        start = len(self.srv.stderr_lines)
        error = self.error_of(self.call("trello_get_board", {"board_id": "b1"}))
        base = self.api.url + "/1/boards/"
        self.assertEqual(error, "Redirect response '302 Found' for url '%sb1?fields=id%%2Cname%%2Cdesc%%2Curl%%2Cprefs"
                                "&key=***&token=***'\nRedirect location: '%sb2?raw=***|***&plus=***&pct=***'%s302"
                         % (base, base, DOCS))
        self.assertEqual([r.raw_path for r in self.api.requests], ["/1/boards/b1"])
        self.assertIn("ERROR:%s:Trello API error: %s - resp: <Response [302 Found]>" % (LOGGER, error),
                      "\n".join(self.srv.stderr_since(start)))
        self.assertNoSecrets()

    def test_refused_connection(self):
        srv = self.srv = self.start_server("http://127.0.0.1:%d" % closed_port())
        start = len(srv.stderr_lines)
        error = self.error_of(self.call("trello_list_boards"))
        self.assertEqual(error, "[Errno 111] Connection refused")
        self.assertIn("ERROR:%s:Trello API error: [Errno 111] Connection refused - resp: None" % LOGGER,
                      srv.stderr_since(start))
        self.assertNoSecrets()


class TimeoutTest(TrelloCase):
    timeout = 0.3

    def test_time_out_is_content(self):
        self.api.add("GET", "/1/search", stall(3, json_response(200, {})))
        start = len(self.srv.stderr_lines)
        text = self.call("trello_search_cards", {"query": "q"})
        self.assertEqual(text, indented({"ok": False, "error": "timed out"}))
        self.assertIn("ERROR:%s:Trello API error: timed out - resp: None" % LOGGER, self.srv.stderr_since(start))
        # The server keeps serving.
        self.api.add("GET", "/1/search", json_response(200, {"cards": []}))
        self.assertEqual(self.call("trello_search_cards", {"query": "q"}), indented({"cards": []}))
        self.assertNoSecrets()


# ------------------------------------------------------------------ request function

DRIVER = r"""
import asyncio, json, sys
from halvarine_mcp_marketplace import boards_bridge as m
m.TRELLO_API_BASE = sys.argv[1]
c = m.TrelloConnector(sys.argv[2], trello_token=sys.argv[3])
out = {"attrs": [c.key, c.token, c.auth_params]}
try:
    c.key = "other"
except AttributeError as e:
    out["set_key"] = "AttributeError"

async def main():
    params = {"key": "mine", "name": "n", "token": "mine"}
    out["calls"] = [
        await c.trello_request("boards"),
        await c.trello_request("//boards", "post", params=params),
        await c.trello_request("/cards/c1", "delete", json_data={"x": 1}),
        await c.trello_request("cards/c1", "PUT", None, {"name": "n"}),
        await c.trello_request("search", method="get", params={"q": [1, 2]}, json_data={"x": 1}),
    ]
    out["params"] = params
    refused = []
    for args, kwargs in [((5,), {}), (("p", b"GET"), {}), (("p",), {"params": [("a", 1)]}),
                         (("p",), {"json_data": "{}"}), (("p",), {"bogus": 1})]:
        try:
            await c.trello_request(*args, **kwargs)
        except TypeError as e:
            refused.append(str(e))
    out["refused"] = refused

asyncio.run(main())
print(json.dumps(out))
"""


class RequestFunctionTest(unittest.TestCase):
    def test_paths_methods_bodies_and_type_checks(self):
        with StandIn() as api:
            api.add(None, "*", json_response(200, {"ok": 1}))
            p = subprocess.run([harness.PYTHON, "-c", DRIVER, api.url + "/1", KEY, TOKEN], capture_output=True,
                               timeout=60, env=harness.child_env(clear=CLEAR))
            err = p.stderr.decode("utf-8", "backslashreplace")
            self.assertEqual(p.returncode, 0, err)
            out = json.loads(p.stdout)
            reqs = api.requests
        self.assertEqual(out["attrs"], [KEY, TOKEN, {"key": KEY, "token": TOKEN}])
        self.assertEqual(out["set_key"], "AttributeError")
        self.assertEqual(out["calls"], [{"ok": 1}] * 5)
        # The caller's params object is completed in place, its own key and token replaced.
        self.assertEqual(out["params"], {"name": "n", "key": KEY, "token": TOKEN})
        got = [(r.method, r.raw_path, r.query, r.body, r.header("Content-Type")) for r in reqs]
        self.assertEqual(got, [
            ("GET", "/1/boards", AUTH, b"", None),
            ("POST", "/1/boards", [("name", "n")] + AUTH, b"", None),
            ("DELETE", "/1/cards/c1", AUTH, b"", None),
            ("PUT", "/1/cards/c1", AUTH, b'{"name": "n"}', "application/json"),
            ("GET", "/1/search", [("q", "1"), ("q", "2")] + AUTH, b"", None),
        ])
        self.assertEqual(out["refused"], [
            "Argument 'path' has incorrect type (expected str, got int)",
            "Argument 'method' has incorrect type (expected str, got bytes)",
            "Argument 'params' has incorrect type (expected dict, got list)",
            "Argument 'json_data' has incorrect type (expected dict, got str)",
            "trello_request() got an unexpected keyword argument 'bogus'",
        ])
        for form in secret_forms(KEY, TOKEN):
            self.assertNotIn(form, err)


if __name__ == "__main__":
    unittest.main()
