"""The Jira connector (tickets_bridge), driven through the host against the
local web-API stand-in: the requests each tool sends, what comes back, the
site setting, the start-up failures and the module's own Python surface."""

import base64
import json
import subprocess
import textwrap
import unittest

import harness
from standin import StandIn, closed_port, empty, json_response, stall, text_response

MODULE = "tickets_bridge"
LOGGER = "halvarine_mcp_marketplace.tickets_bridge"
TOKEN = "tok-Secret-9f3"
EMAIL = "dev@example.com"
CREDENTIALS = base64.b64encode(f"{EMAIL}:{TOKEN}".encode()).decode()
BASIC = "Basic " + CREDENTIALS
CREDS = ["api_token=" + TOKEN, "email=" + EMAIL, "project_key=PRJ"]
JIRA_VARS = ("JIRA_API_TOKEN", "JIRA_EMAIL", "JIRA_PROJECT_KEY", "JIRA_BASE_URL", "JIRA_API_BASE")
BANNER = "Jira MCP Server starting..."
MISSING_CREDENTIALS = f"ERROR:{LOGGER}:Missing JIRA_API_TOKEN, JIRA_EMAIL, or JIRA_PROJECT_KEY environment variables"
MISSING_SITE = f"ERROR:{LOGGER}:Missing JIRA_BASE_URL or JIRA_API_BASE environment variable"
REPLY = {"key": "PRJ-1", "name": "r\u00e9sum\u00e9 \u2705"}


def doc(text):
    return {"type": "doc", "version": 1,
            "content": [{"type": "paragraph", "content": [{"type": "text", "text": text}]}]}


def status_text(kind, status, reason, url):
    return (f"{kind} error '{status} {reason}' for url '{url}'\n"
            f"For more information check: https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/{status}")


class JiraCase(unittest.TestCase):
    """One stand-in per test; servers point at it through JIRA_API_BASE."""

    def setUp(self):
        self.api = StandIn().start()
        self.addCleanup(self.api.stop)
        self.srv = self.start_server()

    def start_server(self, args=None, env=None):
        if args is None:
            args = CREDS + ["module.JIRA_API_BASE=" + self.api.url]
        srv = harness.Server(MODULE, args=args, env=env, clear_env=JIRA_VARS)
        srv.start()
        self.addCleanup(srv.stop)
        self.addCleanup(self.assert_no_credentials, srv)
        return srv

    def assert_no_credentials(self, srv):
        everything = "\n".join(srv.stderr_lines)
        self.assertNotIn(TOKEN, everything)
        self.assertNotIn(CREDENTIALS, everything)

    def call(self, tool, arguments, srv=None):
        return (srv or self.srv).call_tool(tool, arguments)

    def text(self, tool, arguments, srv=None):
        return (srv or self.srv).tool_text(tool, arguments)


class ServeTest(JiraCase):
    def test_identity_tool_list_and_table(self):
        self.srv.wait_stderr(BANNER)
        self.assertEqual(self.srv.stderr_lines[0], BANNER)
        init = self.srv.request("initialize", {})["result"]
        self.assertEqual(init["serverInfo"], {"name": "jira-server", "version": "1.0.0"})
        harness.tools_list_matches_golden(self, self.srv, "tickets_bridge_tools.json")
        result = self.call("jira_delete_everything", {})
        self.assertEqual(result["available_tools"],
                         ["jira_create_ticket", "jira_update_status", "jira_list_sprint_issues",
                          "jira_manage_sprint", "jira_project_progress"])


class RequestTest(JiraCase):
    def test_requests_and_contents(self):
        self.api.add(None, "*", json_response(200, REPLY))
        given_doc = {"type": "doc", "version": 1, "content": []}
        cases = [
            # tool, arguments, method, raw path, query, JSON body (None: no body)
            ("jira_create_ticket", {"summary": "S", "description": "line one\nline two"},
             "POST", "/rest/api/3/issue", [],
             {"fields": {"project": {"key": "PRJ"}, "summary": "S", "description": doc("line one\nline two"),
                         "issuetype": {"name": "Task"}}}),
            # the connector's own project, whatever the arguments say; an empty text is an empty document
            ("jira_create_ticket", {"summary": "S", "description": "", "issue_type": None, "project_key": "OTHER"},
             "POST", "/rest/api/3/issue", [],
             {"fields": {"project": {"key": "PRJ"}, "summary": "S", "description": given_doc,
                         "issuetype": {"name": None}}}),
            # a document given as such, and null, travel unchanged
            ("jira_create_ticket", {"summary": "S", "description": doc("x"), "issue_type": "Bug"},
             "POST", "/rest/api/3/issue", [],
             {"fields": {"project": {"key": "PRJ"}, "summary": "S", "description": doc("x"),
                         "issuetype": {"name": "Bug"}}}),
            ("jira_create_ticket", {"summary": "S", "description": None},
             "POST", "/rest/api/3/issue", [],
             {"fields": {"project": {"key": "PRJ"}, "summary": "S", "description": None,
                         "issuetype": {"name": "Task"}}}),
            ("jira_update_status", {"issue_id": "PRJ-7", "transition_id": "31"},
             "POST", "/rest/api/3/issue/PRJ-7/transitions", [], {"transition": {"id": "31"}}),
            ("jira_update_status", {"issue_id": "a/b?c#d%e f", "transition_id": 31},
             "POST", "/rest/api/3/issue/a%2Fb%3Fc%23d%25e%20f/transitions", [], {"transition": {"id": 31}}),
            ("jira_update_status", {"issue_id": 42, "transition_id": None},
             "POST", "/rest/api/3/issue/42/transitions", [], {"transition": {"id": None}}),
            ("jira_update_status", {"issue_id": "..", "transition_id": "1"},
             "POST", "/rest/api/3/issue/%2E%2E/transitions", [], {"transition": {"id": "1"}}),
            ("jira_list_sprint_issues", {"board_id": 5, "sprint_id": "12"},
             "GET", "/rest/agile/1.0/board/5/sprint/12/issue", [], None),
            ("jira_list_sprint_issues", {"board_id": "../x", "sprint_id": "\u00e9"},
             "GET", "/rest/agile/1.0/board/..%2Fx/sprint/%C3%A9/issue", [], None),
            ("jira_manage_sprint", {"goal": None, "name": "S1", "board_id": 5},
             "POST", "/rest/agile/1.0/sprint", [], {"name": "S1", "originBoardId": 5, "goal": None}),
            ("jira_manage_sprint", {"end_date": "2026-02-01", "board_id": "5", "name": "S2",
                                    "start_date": "2026-01-18", "goal": "Ship"},
             "POST", "/rest/agile/1.0/sprint", [],
             {"name": "S2", "originBoardId": "5", "goal": "Ship", "startDate": "2026-01-18",
              "endDate": "2026-02-01"}),
            ("jira_project_progress", {"project_key": "PRJ"},
             "GET", "/rest/api/3/search/jql", [("jql", 'project = "PRJ"'), ("fields", "*navigable")], None),
            ("jira_project_progress", {"project_key": 'X" OR project = "Y'},
             "GET", "/rest/api/3/search/jql",
             [("jql", 'project = "X\\" OR project = \\"Y"'), ("fields", "*navigable")], None),
            ("jira_project_progress", {"project_key": "a\\\" b&c=d"},
             "GET", "/rest/api/3/search/jql", [("jql", 'project = "a\\\\\\" b&c=d"'), ("fields", "*navigable")],
             None),
        ]
        for tool, arguments, method, path, query, body in cases:
            with self.subTest(tool=tool, arguments=arguments):
                self.api.clear()
                self.assertEqual(self.text(tool, arguments), json.dumps(REPLY, indent=2))
                [req] = self.api.requests
                self.assertEqual((req.method, req.raw_path), (method, path))
                self.assertEqual(req.query, query)
                if body is None:
                    self.assertEqual(req.body, b"")
                else:
                    # member order too
                    self.assertEqual(json.dumps(req.json()), json.dumps(body))
                self.assertEqual(req.header("Authorization"), BASIC)
                self.assertEqual(req.header("Accept"), "application/json")
                self.assertEqual(req.header("Content-Type"), "application/json")

    def test_missing_arguments_send_nothing(self):
        cases = [
            ("jira_create_ticket", {"summary": "S"}, "description"),
            ("jira_create_ticket", {"description": "d", "issue_type": "Bug"}, "summary"),
            ("jira_update_status", {}, "issue_id"),
            ("jira_update_status", {"issue_id": "PRJ-1"}, "transition_id"),
            ("jira_list_sprint_issues", {"sprint_id": 1}, "board_id"),
            ("jira_list_sprint_issues", {"board_id": 1}, "sprint_id"),
            ("jira_manage_sprint", {"board_id": 5}, "name"),
            ("jira_manage_sprint", {"name": "S"}, "board_id"),
            ("jira_project_progress", {"key": "PRJ"}, "project_key"),
        ]
        for tool, arguments, name in cases:
            with self.subTest(tool=tool, arguments=arguments):
                self.assertEqual(self.call(tool, arguments),
                                 {"success": False, "type": "tools_call", "tool": tool,
                                  "error": f"Tool execution failed: '{name}'"})
        self.assertEqual(self.api.requests, [])


class AnswerTest(JiraCase):
    def test_transition_without_body_is_success(self):
        self.api.add("POST", "/rest/api/3/issue/PRJ-7/transitions", empty(204))
        text = self.text("jira_update_status", {"issue_id": "PRJ-7", "transition_id": "31"})
        self.assertEqual(text, '{\n  "success": true,\n  "status_code": 204\n}')

    def test_success_whose_body_is_not_json_fails_the_call(self):
        # only 204 may come without a body; other empty successes are not JSON
        cases = [
            ("jira_project_progress", {"project_key": "PRJ"}, "GET", "/rest/api/3/search/jql",
             text_response(200, "<html>maintenance</html>", "text/html")),
            ("jira_project_progress", {"project_key": "PRJ"}, "GET", "/rest/api/3/search/jql", empty(200)),
            ("jira_update_status", {"issue_id": "PRJ-7", "transition_id": "31"},
             "POST", "/rest/api/3/issue/PRJ-7/transitions", empty(200)),
            ("jira_manage_sprint", {"name": "S", "board_id": 5}, "POST", "/rest/agile/1.0/sprint", empty(201)),
        ]
        for tool, arguments, method, path, response in cases:
            with self.subTest(tool=tool, response=response):
                self.api.reset()
                self.api.add(method, path, response)
                mark = len(self.srv.stderr_lines)
                self.assertEqual(self.call(tool, arguments),
                                 {"success": False, "type": "tools_call", "tool": tool,
                                  "error": "Tool execution failed: Expecting value: line 1 column 1 (char 0)"})
                self.assertFalse(any("Jira API error" in line for line in self.srv.stderr_since(mark)))

    def test_status_failures_come_back_as_error_objects(self):
        path = "/rest/api/3/issue/PRJ-9/transitions"
        cases = [
            (json_response(404, {"errorMessages": ["Issue does not exist"]}), 404, "Not Found", "Client"),
            (json_response(400, {"errors": {"transition": "bad"}}), 400, "Bad Request", "Client"),
            (text_response(500, "boom"), 500, "Internal Server Error", "Server"),
        ]
        for response, status, reason, kind in cases:
            with self.subTest(status=status):
                self.api.reset()
                self.api.add("POST", path, response)
                mark = len(self.srv.stderr_lines)
                text = self.text("jira_update_status", {"issue_id": "PRJ-9", "transition_id": "2"})
                expected = status_text(kind, status, reason, self.api.url + path)
                self.assertEqual(text, json.dumps({"error": expected}, indent=2))
                log_lines = [line for line in self.srv.stderr_since(mark) if line.startswith("ERROR:")]
                self.assertEqual(log_lines, [f"ERROR:{LOGGER}:Jira API error: " + expected.split("\n")[0]])

    def test_transport_failures_come_back_as_error_objects(self):
        self.api.add("GET", "/rest/api/3/search/jql", stall(3, json_response(200, REPLY)))
        quick = self.start_server(CREDS + ["module.JIRA_API_BASE=" + self.api.url,
                                           "module.JIRA_REQUEST_TIMEOUT:json=0.3"])
        refused = self.start_server(CREDS + ["module.JIRA_API_BASE=http://127.0.0.1:%d" % closed_port()])
        for srv, expected in [(quick, "timed out"), (refused, "[Errno 111] Connection refused")]:
            with self.subTest(expected=expected):
                text = self.text("jira_project_progress", {"project_key": "PRJ"}, srv=srv)
                self.assertEqual(text, json.dumps({"error": expected}, indent=2))
                srv.wait_stderr(f"ERROR:{LOGGER}:Jira API error: {expected}")
                # the server keeps serving
                self.assertEqual(srv.request("prompts/list")["result"], {"prompts": []})


class SiteTest(JiraCase):
    def setUp(self):
        self.api = StandIn().start()
        self.addCleanup(self.api.stop)
        self.api.add(None, "*", json_response(200, REPLY))

    def test_base_url_is_the_site(self):
        unused = "module.JIRA_API_BASE=http://127.0.0.1:%d" % closed_port()
        cases = [
            (["base_url=" + self.api.url, unused], "/rest/api/3/issue/PRJ-7/transitions"),
            # the address is taken as given: a trailing slash stays
            (["base_url=" + self.api.url + "/", unused], "//rest/api/3/issue/PRJ-7/transitions"),
        ]
        for words, path in cases:
            with self.subTest(words=words):
                self.api.clear()
                srv = self.start_server(CREDS + words)
                self.text("jira_update_status", {"issue_id": "PRJ-7", "transition_id": "1"}, srv=srv)
                [req] = self.api.requests
                self.assertEqual(req.raw_path, path)

    def test_settings_from_the_environment(self):
        env = {"JIRA_API_TOKEN": TOKEN, "JIRA_EMAIL": EMAIL, "JIRA_PROJECT_KEY": "ENV", "JIRA_API_BASE": self.api.url}
        srv = self.start_server(args=[], env=env)
        self.text("jira_create_ticket", {"summary": "S", "description": "d"}, srv=srv)
        [req] = self.api.requests
        self.assertEqual(req.raw_path, "/rest/api/3/issue")
        self.assertEqual(req.json()["fields"]["project"], {"key": "ENV"})
        self.assertEqual(req.header("Authorization"), BASIC)

    def test_environment_read_once_at_import(self):
        script = textwrap.dedent("""
            import json, os
            import halvarine_mcp_marketplace.tickets_bridge as m
            first = m.JIRA_API_BASE
            os.environ["JIRA_API_BASE"] = "http://changed.example"
            print(json.dumps([first, m.JIRA_API_BASE]))
        """)
        for value, expected in [("https://site.example", "https://site.example"), (None, None), ("", "")]:
            with self.subTest(value=value):
                env = harness.child_env({"JIRA_API_BASE": value})
                out = subprocess.run([harness.PYTHON, "-c", script], env=env, capture_output=True, timeout=20)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(json.loads(out.stdout), [expected, expected])


class StartupTest(unittest.TestCase):
    def test_refusals(self):
        site = "module.JIRA_API_BASE=http://127.0.0.1:9"
        cases = [
            (["api_token=" + TOKEN, "project_key=PRJ", site], {}, MISSING_CREDENTIALS),
            (["api_token=" + TOKEN, "email=" + EMAIL, "project_key=", site], {}, MISSING_CREDENTIALS),
            (["email=" + EMAIL, "project_key=PRJ", "base_url=http://127.0.0.1:9"], {}, MISSING_CREDENTIALS),
            (CREDS, {}, MISSING_SITE),
            (CREDS + ["base_url="], {"JIRA_API_BASE": ""}, MISSING_SITE),
            (CREDS + ["module.JIRA_API_BASE="], {"JIRA_API_BASE": "http://127.0.0.1:9"}, MISSING_SITE),
        ]
        for args, env, line in cases:
            with self.subTest(args=args, env=env):
                rc, out, err = harness.run_to_exit(MODULE, args, env=env, clear_env=JIRA_VARS)
                self.assertEqual((rc, out), (1, b""))
                self.assertEqual(err.splitlines(), [line])

    def test_argument_of_another_type(self):
        # The constructor's type check, as the host shows it: one line.
        self.assertEqual(harness.run_to_exit(MODULE, CREDS + ["project_key:int=5", "base_url=http://127.0.0.1:9"],
                                             clear_env=JIRA_VARS),
                         (2, b"", "host.py: JiraConnector takes project_key as str, not int; give it as "
                                  "project_key=VALUE\n"))


class PythonSurfaceTest(unittest.TestCase):
    """The class as Python code sees it, in a process of its own."""

    SCRIPT = textwrap.dedent("""
        import asyncio, json, sys
        import halvarine_mcp_marketplace.tickets_bridge as m
        m.JIRA_API_BASE = sys.argv[1]
        c = m.JiraConnector(None, "t\\u00f6ken", "d\\u00e9v@example.com", "PRJ")
        out = {"attrs": [c.api_token, c.email, c.project_key, c.base_url],
               "headers": c.headers, "auth": c._basic_auth(),
               "tools": [t["name"] for t in c.tools], "errors": []}
        bad = [lambda: c.jira_request(5), lambda: c.jira_request("x", None),
               lambda: c.jira_request("x", "GET", [1]), lambda: c.jira_request("x", method=b"GET"),
               lambda: m.JiraConnector(email=type("S", (str,), {})("x")), lambda: m.JiraConnector(5)]
        for call in bad:
            try:
                call()
                out["errors"].append(None)
            except TypeError as e:
                out["errors"].append(str(e))
        async def main():
            out["get"] = await c.jira_request("myself", "get", {"expand": "groups", "n": 2})
            out["post"] = await c.jira_request("issue/PRJ-1/notify", "POST")
            out["other"] = await c.jira_request("issue/PRJ-2", data={"a": 1}, method="PUT")
            out["failed"] = await c.jira_request("nowhere")
        asyncio.run(main())
        m.JIRA_API_BASE = None  # read at call time: now nothing to send to
        try:
            out["unset"] = asyncio.run(c.jira_request("myself"))
        except ValueError as e:
            out["unset"] = str(e)
        print(json.dumps(out))
    """)

    def test_surface(self):
        with StandIn() as api:
            api.add(None, "/rest/api/3/*", json_response(200, {"ok": True}))
            api.add(None, "/rest/api/3/nowhere", json_response(404, {}))
            proc = subprocess.run([harness.PYTHON, "-c", self.SCRIPT, api.url], env=harness.child_env(clear=JIRA_VARS),
                                  capture_output=True, timeout=20)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            out = json.loads(proc.stdout)
            auth = base64.b64encode("d\u00e9v@example.com:t\u00f6ken".encode("utf-8")).decode()
            self.assertEqual(out["attrs"], ["t\u00f6ken", "d\u00e9v@example.com", "PRJ", None])
            self.assertEqual(json.dumps(out["headers"]), json.dumps(
                {"Authorization": "Basic " + auth, "Accept": "application/json", "Content-Type": "application/json"}))
            self.assertEqual(out["auth"], auth)
            self.assertEqual(len(out["tools"]), 5)
            self.assertEqual(out["errors"], [
                "Argument 'endpoint' has incorrect type (expected str, got int)",
                "Argument 'method' has incorrect type (expected str, got NoneType)",
                "Argument 'data' has incorrect type (expected dict, got list)",
                "Argument 'method' has incorrect type (expected str, got bytes)",
                "Argument 'email' has incorrect type (expected str, got S)",
                "Argument 'base_url' has incorrect type (expected str, got int)",
            ])
            self.assertEqual([out["get"], out["post"], out["other"]], [{"ok": True}] * 3)
            self.assertTrue(out["failed"]["error"].startswith("Client error '404 Not Found'"), out["failed"])
            self.assertEqual(out["unset"], "No Jira site configured: set JIRA_API_BASE or pass base_url")
            get, post, other, failed = api.requests
            self.assertEqual((get.method, get.raw_path, get.query, get.body),
                             ("GET", "/rest/api/3/myself", [("expand", "groups"), ("n", "2")], b""))
            self.assertEqual((post.method, post.raw_path, post.body), ("POST", "/rest/api/3/issue/PRJ-1/notify", b""))
            self.assertEqual(post.header("Content-Type"), "application/json")
            # only GET and POST are sent
            self.assertEqual((other.method, other.raw_path, other.json()), ("POST", "/rest/api/3/issue/PRJ-2", {"a": 1}))
            self.assertEqual(get.header("Authorization"), "Basic " + auth)
            self.assertNotIn("t\u00f6ken", proc.stderr.decode("utf-8", "replace"))
            self.assertNotIn(auth, proc.stderr.decode("utf-8", "replace"))


if __name__ == "__main__":
    unittest.main()
