"""cycles_bridge (Linear): GraphQL documents, variables, headers, answers and
failures, driven through the host against the local web-API stand-in; the
start-up check and the Python-level type checks in their own processes."""
import json
import subprocess
import unittest

import harness
from standin import StandIn, closed_port, empty, json_response, redirect, stall, text_response

MODULE = "cycles_bridge"
LOGGER = "halvarine_mcp_marketplace.cycles_bridge"
KEY = "lin_api_Zq7SECRETkey42"
TOOLS = ["linear_create_issue", "linear_update_issue_status", "linear_list_cycle_issues", "linear_manage_cycle",
         "linear_project_progress"]


def document(*lines):
    """A document as sent: a line feed, each line ended by a line feed, eight blanks."""
    return "\n" + "".join(line + "\n" for line in lines) + " " * 8


CREATE_ISSUE = document(
    "        mutation CreateIssue($title: String!, $description: String, $teamId: String!) {",
    "          issueCreate(input: {title: $title, description: $description, teamId: $teamId}) {",
    "            success",
    "            issue { id title description }",
    "          }",
    "        }")
UPDATE_ISSUE = document(
    "        mutation UpdateIssue($issueId: String!, $statusId: String!) {",
    "          issueUpdate(id: $issueId, input: {stateId: $statusId}) {",
    "            success",
    "            issue { id title state { id name } }",
    "          }",
    "        }")
CYCLE_ISSUES = document(
    "        query GetCycleIssues($cycleId: String!) {",
    "          cycle(id: $cycleId) {",
    "            id",
    "            name",
    "            issues { nodes { id title state { name } } }",
    "          }",
    "        }")
CREATE_CYCLE = document(
    "        mutation CreateCycle($teamId: String!, $name: String!, $startDate: DateTime!, $endDate: DateTime!) {",
    "          cycleCreate(input: {teamId: $teamId, name: $name, startsAt: $startDate, endsAt: $endDate}) {",
    "            success",
    "            cycle { id name startsAt endsAt }",
    "          }",
    "        }")
PROJECT_PROGRESS = document(
    "        query GetProjectProgress($projectId: String!) {",
    "          project(id: $projectId) {",
    "            id",
    "            name",
    "            progress",
    "            issues { nodes { id title state { name } } }",
    "          }",
    "        }")


def status_text(status, reason, url):
    kind = {3: "Redirect response", 4: "Client error", 5: "Server error"}[status // 100]
    return ("%s '%d %s' for url '%s'\nFor more information check: "
            "https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/%d" % (kind, status, reason, url, status))


class LinearCase(harness.StandInHostCase):
    ARGS = ()

    @classmethod
    def start_host(cls):
        return cls.start_server(cls.api.url + "/graphql", *cls.ARGS)

    @classmethod
    def start_server(cls, base, *extra, key=KEY):
        srv = harness.Server(MODULE, args=["module.LINEAR_API_BASE=" + base, *extra], env={"LINEAR_API_KEY": key})
        srv.start()
        return srv

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        # The key never reaches a trace line, a log line or a failure text.
        leaked = [line for line in cls.srv.stderr_lines if KEY in line]
        if leaked:
            raise AssertionError("API key on stderr: %r" % leaked)

    def text_of(self, tool, arguments):
        result = self.srv.call_tool(tool, arguments)
        self.assertTrue(result["success"], result)
        self.assertEqual(result["content"], [{"type": "text", "text": result["content"][0]["text"]}])
        return result["content"][0]["text"]


class ServerTest(LinearCase):
    def test_identity_descriptors_and_unknown_tool(self):
        self.srv.wait_stderr("Linear MCP Server starting...")
        self.assertIn("Linear MCP Server starting...", self.srv.stderr_lines)
        init = self.srv.request("initialize", {})["result"]
        self.assertEqual(init["serverInfo"], {"name": "linear-server", "version": "1.0.0"})
        harness.tools_list_matches_golden(self, self.srv, "cycles_bridge_tools.json")
        result = self.srv.call_tool("linear_delete_issue", {"issue_id": "x"})
        self.assertEqual(result, {"success": False, "type": "tools_call", "error": "Unknown tool: linear_delete_issue",
                                  "available_tools": TOOLS})
        self.assertEqual(self.api.requests, [])


class RequestTest(LinearCase):
    def test_documents_variables_and_headers(self):
        # Non-ASCII in the answer comes back as \u escapes, members in order.
        answer = {"data": {"node": {"id": "n1", "title": "Caf\u00e9 \u2705", "b": 1, "a": [None, True, 2.5]}}}
        self.api.add("POST", "/graphql", json_response(200, answer))
        cases = [
            ("linear_create_issue", {"title": "T\u00e9", "team_id": "team-1"}, CREATE_ISSUE,
             [("title", "T\u00e9"), ("teamId", "team-1")]),
            ("linear_create_issue", {"team_id": "t", "description": None, "title": "x", "labels": ["a"]},
             CREATE_ISSUE, [("teamId", "t"), ("description", None), ("title", "x"), ("labels", ["a"])]),
            ("linear_update_issue_status", {"issue_id": "ISS-1", "status_id": "st-2"}, UPDATE_ISSUE,
             [("issueId", "ISS-1"), ("statusId", "st-2")]),
            ("linear_list_cycle_issues", {"cycle_id": "c/../1?x"}, CYCLE_ISSUES, [("cycleId", "c/../1?x")]),
            ("linear_manage_cycle",
             {"team_id": "t", "name": "Sprint 9", "start_date": "2025-01-06", "end_date": "2025-01-20"},
             CREATE_CYCLE, [("teamId", "t"), ("name", "Sprint 9"), ("startDate", "2025-01-06"),
                            ("endDate", "2025-01-20")]),
            ("linear_manage_cycle", {"team_id": "t", "name": "n"}, CREATE_CYCLE, [("teamId", "t"), ("name", "n")]),
            ("linear_project_progress", {"project_id": 17}, PROJECT_PROGRESS, [("projectId", 17)]),
            ("linear_project_progress", {}, PROJECT_PROGRESS, []),
            # A member name that no UTF-8 encoder takes still travels as it is.
            ("linear_update_issue_status", {"\ud800x": 1, "issue_id": "i"}, UPDATE_ISSUE,
             [("\ud800x", 1), ("issueId", "i")]),
            # Both names of one variable: the later member's value, at the first one's place.
            ("linear_create_issue", {"teamId": "a", "title": "x", "team_id": "b"}, CREATE_ISSUE,
             [("teamId", "b"), ("title", "x")]),
        ]
        for tool, args, doc, variables in cases:
            with self.subTest(tool=tool, args=args):
                self.api.clear()
                text = self.text_of(tool, args)
                self.assertEqual(text, json.dumps(answer, indent=2))
                self.assertIn("Caf\\u00e9 \\u2705", text)
                [req] = self.api.requests
                self.assertEqual((req.method, req.target), ("POST", "/graphql"))
                self.assertEqual(req.header("Authorization"), KEY)
                self.assertEqual(req.headers.get_all("Content-Type"), ["application/json"])
                body = json.loads(req.body, object_pairs_hook=list)
                self.assertEqual([name for name, _ in body], ["query", "variables"])
                self.assertEqual(body[0][1], doc)
                self.assertEqual(body[1][1], variables)

    def test_graphql_errors_come_back_unchanged(self):
        answer = {"errors": [{"message": "Variable \"$startDate\" of required type \"DateTime!\" was not provided.",
                              "extensions": {"code": "GRAPHQL_VALIDATION_FAILED"}}]}
        self.api.add("POST", "/graphql", json_response(200, answer))
        start = len(self.srv.stderr_lines)
        text = self.text_of("linear_manage_cycle", {"team_id": "t", "name": "n"})
        self.assertEqual(json.loads(text), answer)
        self.assertFalse([line for line in self.srv.stderr_since(start) if line.startswith("ERROR:")])


class FailureTest(LinearCase):
    ARGS = ("module.LINEAR_REQUEST_TIMEOUT:json=0.5",)

    def test_http_failures_become_error_objects(self):
        url = self.api.url + "/graphql"
        cases = [
            (json_response(401, {"errors": [{"message": "Authentication required, not authenticated"}]}),
             status_text(401, "Unauthorized", url)),
            (text_response(500, "upstream broke"), status_text(500, "Internal Server Error", url)),
            (redirect(302, "https://elsewhere.example/graphql"),
             status_text(302, "Found", url).replace("\nFor", "\nRedirect location: "
                                                    "'https://elsewhere.example/graphql'\nFor")),
            (stall(3, json_response(200, {"data": {}})), "timed out"),
        ]
        for response, error in cases:
            with self.subTest(error=error.split("\n")[0]):
                self.api.reset()
                self.api.add("POST", "/graphql", response)
                start = len(self.srv.stderr_lines)
                text = self.text_of("linear_list_cycle_issues", {"cycle_id": "c1"})
                self.assertEqual(text, json.dumps({"error": error}, indent=2))
                self.assertNotIn("Authentication required", text)
                self.assertEqual(len(self.api.requests), 1)  # no redirect followed, no retry
                logged = [line for line in self.srv.stderr_since(start) if line.startswith("ERROR:")]
                self.assertEqual(logged, ["ERROR:%s:Linear API error: %s" % (LOGGER, error.split("\n")[0])])

    def test_undecodable_success_fails_the_call_and_the_server_goes_on(self):
        for response, message in [(empty(200), "Expecting value: line 1 column 1 (char 0)"),
                                  (empty(204), "Expecting value: line 1 column 1 (char 0)"),
                                  (text_response(200, "<html>ok</html>"), "Expecting value: line 1 column 1 (char 0)")]:
            with self.subTest(status=response.status, body=response.body):
                self.api.reset()
                self.api.add("POST", "/graphql", response)
                result = self.srv.call_tool("linear_project_progress", {"project_id": "p"})
                self.assertEqual(result, {"success": False, "type": "tools_call", "tool": "linear_project_progress",
                                          "error": "Tool execution failed: " + message})
        self.api.reset()
        self.api.add("POST", "/graphql", json_response(200, {"data": None}))
        self.assertEqual(json.loads(self.text_of("linear_project_progress", {"project_id": "p"})), {"data": None})

    def test_refused_connection(self):
        srv = self.start_server("http://127.0.0.1:%d/graphql" % closed_port())
        try:
            result = srv.call_tool("linear_create_issue", {"title": "x", "team_id": "t"})
            self.assertTrue(result["success"], result)
            error = json.loads(result["content"][0]["text"])["error"]
            self.assertIn("Connection refused", error)
            srv.wait_stderr("ERROR:%s:Linear API error: " % LOGGER)
        finally:
            srv.stop()
        self.assertFalse([line for line in srv.stderr_lines if KEY in line])


class StartTest(unittest.TestCase):
    def test_missing_key_ends_the_process(self):
        for args, env in [((), {}), ((), {"LINEAR_API_KEY": ""}), (("linear_api_key=",), {})]:
            with self.subTest(args=args, env=env):
                rc, out, err = harness.run_to_exit(MODULE, args=args, env=env, clear_env=("LINEAR_API_KEY",))
                self.assertEqual((rc, out), (1, b""))
                self.assertEqual(err, "ERROR:%s:Missing LINEAR_API_KEY environment variable\n" % LOGGER)

    def test_unsendable_key_is_refused_without_showing_it(self):
        bad_key = KEY + "\r\nX-Injected: 1"
        with StandIn() as api:
            api.add("POST", "/graphql", json_response(200, {"data": {}}))
            srv = LinearCase.start_server(api.url + "/graphql", key=bad_key)
            try:
                result = srv.call_tool("linear_list_cycle_issues", {"cycle_id": "c"})
            finally:
                srv.stop()
            self.assertEqual(api.requests, [])
        error = json.loads(result["content"][0]["text"])["error"]
        self.assertIn("Invalid header 'Authorization'", error)
        self.assertNotIn(KEY, error)
        self.assertFalse([line for line in srv.stderr_lines if KEY in line])


SCRIPT = r"""
import asyncio, json, sys
from halvarine_mcp_marketplace import cycles_bridge as m
url, key = sys.argv[1], sys.argv[2]
out = {"base": m.LINEAR_API_BASE, "timeout": m.LINEAR_REQUEST_TIMEOUT, "logger": m.logger.name}

def refused(fn):
    try:
        fn()
    except TypeError as e:
        return str(e)
    return None

class Text(str):
    pass

out["ctor_int"] = refused(lambda: m.LinearConnector(linear_api_key=5))
out["ctor_sub"] = refused(lambda: m.LinearConnector(Text("k")))
c = m.LinearConnector(linear_api_key=key)
out["attrs"] = [c.linear_api_key, list(c.headers.items())]  # member order counts
out["query_int"] = refused(lambda: c.linear_request(5))
out["vars_list"] = refused(lambda: c.linear_request("q", []))
out["args_list"] = refused(lambda: c._create_issue([]))

async def main():
    m.LINEAR_API_BASE = url  # read at call time
    out["direct"] = await c.linear_request("query { viewer { id } }")
    out["kw"] = await c.linear_request(query="{ a }", variables={"x": 1})
    out["tool"] = await c._list_cycle_issues({"cycle_id": "c9"})

asyncio.run(main())
print(json.dumps(out))
"""


class PythonApiTest(unittest.TestCase):
    def test_types_attributes_and_request_function(self):
        with StandIn() as api:
            api.add("POST", "/graphql", lambda req: json_response(200, {"echo": req.json()}))
            p = subprocess.run([harness.PYTHON, "-c", SCRIPT, api.url + "/graphql", KEY], capture_output=True,
                               text=True, env=harness.child_env(), timeout=30)
            self.assertEqual((p.returncode, p.stderr), (0, ""))
            self.assertEqual(len(api.requests), 3)
        out = json.loads(p.stdout)
        self.assertEqual((out["base"], out["timeout"]), ("https://api.linear.app/graphql", 30.0))
        self.assertEqual(out["logger"], LOGGER)
        expected = "Argument '%s' has incorrect type (expected %s, got %s)"
        self.assertEqual(out["ctor_int"], expected % ("linear_api_key", "str", "int"))
        self.assertEqual(out["ctor_sub"], expected % ("linear_api_key", "str", "Text"))
        self.assertEqual(out["attrs"], [KEY, [["Authorization", KEY], ["Content-Type", "application/json"]]])
        self.assertEqual(out["query_int"], expected % ("query", "str", "int"))
        self.assertEqual(out["vars_list"], expected % ("variables", "dict", "list"))
        self.assertIsNotNone(out["args_list"])
        self.assertEqual(out["direct"], {"echo": {"query": "query { viewer { id } }", "variables": {}}})
        self.assertEqual(out["kw"], {"echo": {"query": "{ a }", "variables": {"x": 1}}})
        self.assertEqual(json.loads(out["tool"][0]["text"]),
                         {"echo": {"query": CYCLE_ISSUES, "variables": {"cycleId": "c9"}}})


if __name__ == "__main__":
    unittest.main()
