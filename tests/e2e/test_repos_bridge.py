"""GitHub connector (repos_bridge), driven through the host against the local
web-API stand-in: request forms, path and query encoding, argument reading,
the two look-ups, answers and failures, start-up and credential handling."""

import json
import subprocess
import textwrap
import unittest
import urllib.parse

import harness
from standin import closed_port, empty, json_response, redirect, stall, text_response

MODULE = "repos_bridge"
LOGGER = "halvarine_mcp_marketplace.repos_bridge"
TOKEN = "ghp_Secret0Value1Never2Shown"
BANNER = "GitHub MCP Server starting..."
MISSING = "ERROR:%s:Missing GITHUB_TOKEN environment variable" % LOGGER
HEADERS = [("Authorization", "Bearer " + TOKEN), ("Accept", "application/vnd.github+json"),
           ("X-GitHub-Api-Version", "2022-11-28"), ("Content-Type", "application/json")]
ANSWER = {"id": 7, "name": "caf\u00e9", "items": [1, None, True]}
TOOL_NAMES = ["gh_list_repos", "gh_get_repo", "gh_create_issue", "gh_list_issues", "gh_create_pull_request",
              "gh_merge_pull_request", "gh_create_branch", "gh_delete_branch", "gh_create_or_update_file",
              "gh_get_file", "gh_list_pull_requests", "gh_add_comment", "gh_search_code", "gh_run_workflow"]
R = "/repos/octo/hello"
OR = {"owner": "octo", "repo": "hello"}


def decoder_message(body):
    try:
        json.loads(body)
    except ValueError as e:
        return str(e)
    raise AssertionError("body decodes")


def start_server(base, timeout=0.5, token=TOKEN):
    args = ["module.GITHUB_API_BASE=" + base, "module.GITHUB_REQUEST_TIMEOUT:json=%r" % timeout,
            "github_token=" + token]
    return harness.Server(MODULE, args=args, clear_env=("GITHUB_TOKEN",)).start(ready=BANNER)


class GitHubCase(harness.StandInHostCase):
    @classmethod
    def start_host(cls):
        return start_server(cls.api.url)

    def content(self, tool, args):
        return self.srv.tool_text(tool, args)

    def assert_request(self, req, method, raw_path, query=(), body=None):
        self.assertEqual((req.method, req.raw_path), (method, raw_path))
        self.assertEqual(req.query, list(query))
        if not query:
            self.assertNotIn("?", req.target)
        if body is None:
            self.assertEqual(req.body, b"")
        else:
            self.assertEqual(list(req.json().items()), list(body))
        names = {n.lower() for n, _ in HEADERS}
        self.assertEqual([(n, v) for n, v in req.headers.items() if n.lower() in names], HEADERS)
        self.assertTrue(req.header("User-Agent"))  # the service refuses requests without one

    def error_lines(self, start):
        return [l for l in self.srv.stderr_since(start) if l.startswith("ERROR:")]


class FrameTest(GitHubCase):
    def test_identity_tools_list_and_unknown_tool(self):
        reply = self.srv.request("initialize", {})
        self.assertEqual(reply["result"]["serverInfo"], {"name": "github-server", "version": "1.1.0"})
        reply = harness.tools_list_matches_golden(self, self.srv, "repos_bridge_tools.json")
        self.assertEqual([t["name"] for t in reply["result"]["tools"]], TOOL_NAMES)
        result = self.srv.call_tool("gh_list_branches", {})
        self.assertEqual(result, {"success": False, "type": "tools_call", "error": "Unknown tool: gh_list_branches",
                                  "available_tools": TOOL_NAMES})

    def test_start_up_failures(self):
        cases = [
            ([], {}, MISSING),
            (["github_token="], {}, MISSING),
            (["github_token:json=null"], {}, MISSING),
            ([], {"GITHUB_TOKEN": ""}, MISSING),
            # The constructor's type check, as the host shows it: one line.
            (["github_token:int=5"], {},
             "host.py: GitHubConnector takes github_token as str, not int; give it as github_token=VALUE"),
        ]
        for args, env, expected in cases:
            with self.subTest(args=args, env=env):
                rc, out, err = harness.run_to_exit(MODULE, args, env=env, clear_env=("GITHUB_TOKEN",))
                self.assertEqual((rc, out), (1 if expected == MISSING else 2, b""))
                self.assertNotIn(BANNER, err)
                logged = [l for l in err.splitlines() if l.startswith(("ERROR:", "INFO:", "WARNING:"))]
                if expected == MISSING:
                    self.assertEqual(logged, [MISSING])
                else:
                    self.assertEqual(err, expected + "\n")

    def test_token_from_the_environment(self):
        self.api.add("GET", "/user/repos", json_response(200, []))
        srv = harness.Server(MODULE, args=["module.GITHUB_API_BASE=" + self.api.url],
                             env={"GITHUB_TOKEN": "env-token"}).start()
        self.addCleanup(srv.stop)
        srv.call_tool("gh_list_repos", {})
        self.assertEqual(self.api.last.header("Authorization"), "Bearer env-token")

    def test_python_interface(self):
        self.api.add("GET", "/user/repos", json_response(200, {"n": 1}))
        code = textwrap.dedent("""
            import asyncio, json, sys
            from halvarine_mcp_marketplace import repos_bridge as m
            print(m.GITHUB_API_BASE)
            m.GITHUB_API_BASE = sys.argv[1]
            class Text(str):
                pass
            try:
                m.GitHubConnector(github_token=Text("x"))
            except TypeError as e:
                print("ctor:", e)
            c = m.GitHubConnector("t0k")
            print(json.dumps([m.logger.name, c.token, c.headers, len(c.tools)]))
            print([n for n in ("_list_repos", "_create_pr", "_merge_pr", "_list_prs", "_create_or_update_file",
                               "_search_code") if not callable(getattr(c, n, None))])
            async def main():
                for ep in ["user/repos", "/user/repos", "//user/repos"]:
                    print(json.dumps(await c.gh_request("GET", ep)))
                for a, kw in [((1, "x"), {}), (("GET", None), {}), (("GET", "x"), {"params": []}),
                              (("GET", "x"), {"json_data": "s"})]:
                    try:
                        await c.gh_request(*a, **kw)
                    except TypeError as e:
                        print("type:", e)
            asyncio.run(main())
        """)
        p = subprocess.run([harness.PYTHON, "-c", code, self.api.url], capture_output=True, text=True,
                           env=harness.child_env(), timeout=harness.DEFAULT_TIMEOUT)
        self.assertEqual(p.returncode, 0, p.stderr)
        headers = {"Authorization": "Bearer t0k", "Accept": "application/vnd.github+json",
                   "X-GitHub-Api-Version": "2022-11-28", "Content-Type": "application/json"}
        base, *lines = p.stdout.splitlines()
        # Paths are appended after one "/": the base must be an HTTPS address without a path.
        parts = urllib.parse.urlsplit(base)
        self.assertEqual((parts.scheme, parts.path, parts.query), ("https", "", ""), base)
        self.assertTrue(parts.netloc, base)
        self.assertEqual(lines, [
            "ctor: Argument 'github_token' has incorrect type (expected str, got Text)",
            json.dumps([LOGGER, "t0k", headers, 14]),
            "[]",
            '{"n": 1}', '{"n": 1}', '{"n": 1}',
            "type: Argument 'method' has incorrect type (expected str, got int)",
            "type: Argument 'endpoint' has incorrect type (expected str, got NoneType)",
            "type: Argument 'params' has incorrect type (expected dict, got list)",
            "type: Argument 'json_data' has incorrect type (expected dict, got str)",
        ])
        self.assertEqual([r.target for r in self.api.requests], ["/user/repos"] * 3)


class RequestFormTest(GitHubCase):
    def test_each_tool_request_and_content(self):
        self.api.add(None, "*", json_response(200, ANSWER))
        pr = dict(OR, title="T", head="feat", base="main")
        cases = [
            ("gh_list_repos", {}, "GET", "/user/repos", [("per_page", "30"), ("type", "owner")], None),
            ("gh_list_repos", {"owner": "", "type": "all", "per_page": 500}, "GET", "/user/repos",
             [("per_page", "500"), ("type", "all")], None),
            ("gh_list_repos", {"owner": None, "per_page": "7", "type": None}, "GET", "/user/repos",
             [("per_page", "7"), ("type", "")], None),
            ("gh_list_repos", {"owner": "octo", "type": "all"}, "GET", "/users/octo/repos", [("per_page", "30")], None),
            ("gh_list_repos", {"owner": "a/b?c d"}, "GET", "/users/a%2Fb%3Fc%20d/repos", [("per_page", "30")], None),
            ("gh_get_repo", OR, "GET", R, [], None),
            ("gh_create_issue", dict(OR, title="Bug", body="", assignees=["a"], labels=[]), "POST", R + "/issues", [],
             [("title", "Bug"), ("assignees", ["a"])]),
            ("gh_create_issue", dict(OR, labels=["l"], body="b", title=5, assignees=None), "POST", R + "/issues", [],
             [("title", 5), ("body", "b"), ("labels", ["l"])]),
            ("gh_list_issues", {}, "GET", "/issues", [("state", "open")], None),
            ("gh_list_issues", {"owner": "", "repo": None, "state": None}, "GET", "/issues", [("state", "")], None),
            ("gh_list_issues", dict(OR, state="closed"), "GET", R + "/issues", [("state", "closed")], None),
            ("gh_create_pull_request", dict(pr, body="text"), "POST", R + "/pulls", [],
             [("title", "T"), ("head", "feat"), ("base", "main"), ("body", "text")]),
            ("gh_create_pull_request", dict(pr, body=""), "POST", R + "/pulls", [],
             [("title", "T"), ("head", "feat"), ("base", "main")]),
            ("gh_merge_pull_request", dict(OR, pull_number=7), "PUT", R + "/pulls/7/merge", [],
             [("merge_method", "merge")]),
            ("gh_merge_pull_request", dict(OR, pull_number="7", merge_method="fast"), "PUT", R + "/pulls/7/merge", [],
             [("merge_method", "fast")]),
            ("gh_list_pull_requests", OR, "GET", R + "/pulls", [("state", "open")], None),
            ("gh_add_comment", dict(OR, issue_number=12, body=""), "POST", R + "/issues/12/comments", [],
             [("body", "")]),
            ("gh_delete_branch", dict(OR, branch="feature/x y"), "DELETE", R + "/git/refs/heads/feature/x%20y", [],
             None),
            ("gh_get_file", dict(OR, path="docs/read me?.md"), "GET", R + "/contents/docs/read%20me%3F.md", [], None),
            ("gh_get_file", dict(OR, path="a.txt", ref=""), "GET", R + "/contents/a.txt", [], None),
            ("gh_get_file", dict(OR, path="a.txt", ref="dev"), "GET", R + "/contents/a.txt", [("ref", "dev")], None),
            ("gh_search_code", {"query": "foo repo:a/b"}, "GET", "/search/code",
             [("q", "foo repo:a/b"), ("per_page", "30")], None),
            ("gh_search_code", {"per_page": None, "query": "x"}, "GET", "/search/code",
             [("q", "x"), ("per_page", "")], None),
            ("gh_run_workflow", dict(OR, workflow_id="ci.yml", ref="main", inputs={}), "POST",
             R + "/actions/workflows/ci.yml/dispatches", [], [("ref", "main")]),
            ("gh_run_workflow", dict(OR, workflow_id=42, ref="main", inputs={"b": 2, "a": "1"}), "POST",
             R + "/actions/workflows/42/dispatches", [], [("ref", "main"), ("inputs", {"b": 2, "a": "1"})]),
        ]
        expected_text = json.dumps(ANSWER, indent=2)
        self.assertIn("\\u00e9", expected_text)
        for tool, args, method, path, query, body in cases:
            with self.subTest(tool=tool, args=args):
                self.api.clear()
                self.assertEqual(self.content(tool, args), expected_text)
                [req] = self.api.requests
                self.assert_request(req, method, path, query, body)

    def test_values_in_paths_keep_their_place(self):
        self.api.add(None, "*", json_response(200, {}))
        cases = [
            ("gh_get_repo", {"owner": "a/b", "repo": "r"}, "/repos/a%2Fb/r"),
            ("gh_get_repo", {"owner": "a?x=1#f", "repo": "100%"}, "/repos/a%3Fx%3D1%23f/100%25"),
            ("gh_get_repo", {"owner": "..", "repo": "."}, "/repos/%2E%2E/%2E"),
            ("gh_get_repo", {"owner": "a.b-c_d~e", "repo": "\u00e9 x"}, "/repos/a.b-c_d~e/%C3%A9%20x"),
            ("gh_get_repo", {"owner": 12, "repo": True}, "/repos/12/True"),
            ("gh_get_file", dict(OR, path="../../user/keys"), R + "/contents/%2E%2E/%2E%2E/user/keys"),
            ("gh_get_file", dict(OR, path="a/./b c/x?y#z"), R + "/contents/a/%2E/b%20c/x%3Fy%23z"),
            ("gh_delete_branch", dict(OR, branch="release/.."), R + "/git/refs/heads/release/%2E%2E"),
            ("gh_run_workflow", dict(OR, workflow_id="../x.yml", ref="m"),
             R + "/actions/workflows/..%2Fx.yml/dispatches"),
            ("gh_add_comment", dict(OR, issue_number="1/../../x", body="b"), R + "/issues/1%2F..%2F..%2Fx/comments"),
        ]
        for tool, args, path in cases:
            with self.subTest(tool=tool, args=args):
                self.api.clear()
                self.content(tool, args)
                [req] = self.api.requests
                self.assertEqual(req.raw_path, path)
                self.assertEqual(req.raw_query, "")

    def test_query_values_cannot_add_parameters(self):
        self.api.add(None, "*", json_response(200, []))
        cases = [
            ("gh_list_issues", {"state": "open&per_page=1#f"}, "state=open%26per_page%3D1%23f",
             [("state", "open&per_page=1#f")]),
            ("gh_search_code", {"query": "a+b c&d=e", "per_page": "5&x=1"}, "q=a%2Bb+c%26d%3De&per_page=5%26x%3D1",
             [("q", "a+b c&d=e"), ("per_page", "5&x=1")]),
            ("gh_get_file", dict(OR, path="f", ref="dev?x=1"), "ref=dev%3Fx%3D1", [("ref", "dev?x=1")]),
        ]
        for tool, args, raw, pairs in cases:
            with self.subTest(tool=tool):
                self.api.clear()
                self.content(tool, args)
                self.assertEqual((self.api.last.raw_query, self.api.last.query), (raw, pairs))

    def test_arguments_that_are_missing_or_null(self):
        self.api.add(None, "*", json_response(200, {}))
        cases = [
            ("gh_get_repo", {}, "owner"),
            ("gh_get_repo", {"owner": "o"}, "repo"),
            ("gh_get_repo", {"owner": None, "repo": "r"}, "owner"),
            ("gh_create_issue", {"repo": "r"}, "owner"),
            ("gh_create_issue", dict(OR, title=None), "title"),
            ("gh_list_issues", {"owner": "o"}, "repo"),
            ("gh_list_issues", {"repo": "r", "owner": ""}, "owner"),
            ("gh_create_pull_request", dict(OR, title="t"), "head"),
            ("gh_create_pull_request", dict(OR), "title"),
            ("gh_merge_pull_request", dict(OR, pull_number=None), "pull_number"),
            ("gh_list_pull_requests", {}, "owner"),
            ("gh_list_pull_requests", {"owner": "o"}, "repo"),
            ("gh_add_comment", dict(OR, issue_number=1), "body"),
            ("gh_create_branch", dict(OR, from_ref="main"), "new_branch"),
            ("gh_delete_branch", dict(OR, branch=None), "branch"),
            ("gh_create_or_update_file", dict(OR, path="p", message="m"), "content_base64"),
            ("gh_get_file", dict(OR), "path"),
            ("gh_search_code", {"query": None}, "query"),
            ("gh_run_workflow", dict(OR, workflow_id="w", ref=None), "ref"),
        ]
        for tool, args, name in cases:
            with self.subTest(tool=tool, args=args):
                result = self.srv.call_tool(tool, args)
                self.assertEqual(result, {"success": False, "type": "tools_call", "tool": tool,
                                          "error": "Tool execution failed: '%s'" % name})
        self.assertEqual(self.api.requests, [])


class AnswerTest(GitHubCase):
    def test_204_answers(self):
        self.api.add(None, "*", empty(204))
        start = len(self.srv.stderr_lines)
        for tool, args in [("gh_delete_branch", dict(OR, branch="b")),
                           ("gh_run_workflow", dict(OR, workflow_id="w", ref="main")),
                           ("gh_get_repo", OR)]:
            with self.subTest(tool=tool):
                self.assertEqual(self.content(tool, args), '{\n  "status": "ok",\n  "http_status": 204\n}')
        self.assertEqual(self.error_lines(start), [])

    def test_http_failures_become_error_objects(self):
        url = self.api.url + R
        cases = [
            (json_response(404, {"message": "Not Found", "documentation_url": "https://docs"}),
             {"message": "Not Found", "documentation_url": "https://docs"}, "<Response [404 Not Found]>"),
            (json_response(409, [1, "two"]), [1, "two"], "<Response [409 Conflict]>"),
            (text_response(502, "<html>bad gateway</html>", "text/html"),
             "Server error '502 Bad Gateway' for url '%s'\nFor more information check: "
             "https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/502" % url, "<Response [502 Bad Gateway]>"),
            (redirect(301, "http://127.0.0.1:1/elsewhere"), "Redirect response '301 Moved Permanently' for url '%s'\n"
             "Redirect location: 'http://127.0.0.1:1/elsewhere'\nFor more information check: "
             "https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/301" % url,
             "<Response [301 Moved Permanently]>"),
        ]
        for answer, error, repr_ in cases:
            with self.subTest(status=answer.status):
                self.api.reset()
                self.api.add("GET", R, answer)
                start = len(self.srv.stderr_lines)
                text = self.content("gh_get_repo", OR)
                self.assertEqual(text, json.dumps({"ok": False, "error": error}, indent=2))
                self.assertEqual(len(self.api.requests), 1)  # a redirect is not followed
                [line] = self.error_lines(start)
                self.assertTrue(line.startswith("ERROR:%s:GitHub API error: " % LOGGER), line)
                status_text = "%d %s" % (answer.status, answer.reason)
                self.assertIn("'%s' for url '%s'" % (status_text, url), line)
                tail = self.srv.stderr_since(start)
                self.assertIn("For more information check: "
                              "https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/%d - %s"
                              % (answer.status, repr_), tail)

    def test_redirect_with_json_body_is_not_followed(self):
        self.api.add("GET", R, json_response(301, {"message": "Moved Permanently"},
                                             headers={"Location": self.api.url + "/repos/x/y"}))
        self.api.add("GET", "/repos/x/y", json_response(200, ANSWER))
        text = self.content("gh_get_repo", OR)
        self.assertEqual(json.loads(text), {"ok": False, "error": {"message": "Moved Permanently"}})
        self.assertEqual([r.raw_path for r in self.api.requests], [R])

    def test_success_body_that_is_not_json_fails_the_tool(self):
        for body in [b"", b"<html>ok</html>", b"[1, 2"]:
            with self.subTest(body=body):
                self.api.reset()
                self.api.add("GET", R, text_response(200, body.decode(), "application/json"))
                result = self.srv.call_tool("gh_get_repo", OR)
                self.assertEqual(result, {"success": False, "type": "tools_call", "tool": "gh_get_repo",
                                          "error": "Tool execution failed: " + decoder_message(body)})

    def test_transport_failures(self):
        self.api.add("GET", R, stall(3, json_response(200, {})))
        start = len(self.srv.stderr_lines)
        self.assertEqual(self.content("gh_get_repo", OR), '{\n  "ok": false,\n  "error": "timed out"\n}')
        self.assertEqual(self.error_lines(start), ["ERROR:%s:GitHub API error: timed out - None" % LOGGER])

        srv = start_server("http://127.0.0.1:%d" % closed_port())
        self.addCleanup(srv.stop)
        result = srv.call_tool("gh_get_repo", OR)
        error = json.loads(result["content"][0]["text"])
        self.assertEqual(list(error), ["ok", "error"])
        self.assertIs(error["ok"], False)
        self.assertIn("Connection refused", error["error"])
        srv.wait_stderr("ERROR:%s:GitHub API error: %s - None" % (LOGGER, error["error"]))

    def test_token_never_on_stderr(self):
        self.api.add(None, "*", json_response(401, {"message": "Bad credentials"}))
        self.api.add("GET", "/search/code", text_response(500, "Bearer " + TOKEN))
        self.content("gh_get_repo", OR)
        self.content("gh_search_code", {"query": "x"})
        self.srv.call_tool("gh_get_repo", {"owner": "o", "token": TOKEN})
        self.srv.call_tool("gh_get_repo", {})
        self.assertEqual(self.api.requests[0].header("Authorization"), "Bearer " + TOKEN)
        leaked = [l for l in self.srv.stderr_lines if TOKEN in l]
        self.assertEqual(leaked, [])


class LookUpTest(GitHubCase):
    def test_create_branch_resolves_a_branch_name(self):
        self.api.add("GET", R + "/git/ref/heads/release/1.0",
                     json_response(200, {"ref": "refs/heads/release/1.0",
                                         "object": {"sha": "abc123", "type": "commit"}}))
        self.api.add("POST", R + "/git/refs", json_response(201, {"ref": "refs/heads/fix"}))
        start = len(self.srv.stderr_lines)
        text = self.content("gh_create_branch", dict(OR, new_branch="fix/one two", from_ref="release/1.0"))
        self.assertEqual(text, json.dumps({"ref": "refs/heads/fix"}, indent=2))
        look, create = self.api.requests
        self.assert_request(look, "GET", R + "/git/ref/heads/release/1.0")
        self.assert_request(create, "POST", R + "/git/refs",
                            body=[("ref", "refs/heads/fix/one two"), ("sha", "abc123")])
        self.assertEqual(self.error_lines(start), [])

    def test_create_branch_falls_back_to_from_ref(self):
        cases = [
            json_response(404, {"message": "Not Found"}),         # a commit SHA is no branch
            json_response(200, [{"object": {"sha": "nope"}}]),     # an answer of another shape
            json_response(200, {"object": "sha"}),
        ]
        for look_answer in cases:
            with self.subTest(answer=look_answer.body):
                self.api.reset()
                self.api.add("GET", R + "/git/ref/heads/*", look_answer)
                self.api.add("POST", R + "/git/refs", json_response(422, {"message": "Reference already exists"}))
                start = len(self.srv.stderr_lines)
                text = self.content("gh_create_branch", dict(OR, new_branch=5, from_ref="d1e2f3"))
                self.assertEqual(json.loads(text), {"ok": False, "error": {"message": "Reference already exists"}})
                look, create = self.api.requests
                self.assertEqual(look.raw_path, R + "/git/ref/heads/d1e2f3")
                self.assertEqual(list(create.json().items()), [("ref", "refs/heads/5"), ("sha", "d1e2f3")])
                self.assertEqual(len(self.error_lines(start)), 1 + (look_answer.status != 200))

    def test_create_or_update_file(self):
        path, raw = "src/new file.py", R + "/contents/src/new%20file.py"
        base = dict(OR, path=path, message="msg", content_base64="not base64!")
        cases = [
            # (extra arguments, look-up answer, look-up query, PUT body after message and content)
            ({}, json_response(404, {"message": "Not Found"}), [], []),
            ({"branch": ""}, json_response(404, {"message": "Not Found"}), [], []),
            ({"branch": "dev"}, json_response(200, {"sha": "f00", "name": "new file.py"}), [("ref", "dev")],
             [("branch", "dev"), ("sha", "f00")]),
            ({"branch": None}, json_response(200, {"sha": "f00"}), [], [("sha", "f00")]),
            ({}, json_response(200, [{"sha": "dir-entry"}]), [], []),
            ({}, json_response(200, {"sha": ""}), [], []),
        ]
        for extra, look_answer, look_query, tail in cases:
            with self.subTest(extra=extra, answer=look_answer.body):
                self.api.reset()
                self.api.add("GET", raw, look_answer)
                self.api.add("PUT", raw, json_response(200, ANSWER))
                self.assertEqual(self.content("gh_create_or_update_file", dict(base, **extra)),
                                 json.dumps(ANSWER, indent=2))
                look, put = self.api.requests
                self.assert_request(look, "GET", raw, look_query)
                self.assert_request(put, "PUT", raw, body=[("message", "msg"), ("content", "not base64!")] + tail)


if __name__ == "__main__":
    unittest.main()
