"""Notion connector (pages_bridge), driven through the host against the local
web-API stand-in: descriptors, request forms and bodies of the nine tools,
the database each tool writes to, the results and failures, construction."""

import json
import subprocess
import textwrap
import unittest

import harness
from standin import StandIn, closed_port, json_response, stall, text_response

MODULE = "pages_bridge"
LOGGER = "halvarine_mcp_marketplace.pages_bridge"
KEY = "ntn_k3y-d0-not-leak"
DEFAULT_DB = "default-db-0001"
REPLY = {"object": "list", "results": [{"id": "p1", "title": "caf\u00e9 \u2705"}], "has_more": False}


def ordered(value):
    """A JSON value with every object as a list of its members and every
    scalar tagged with its type, so that comparing two values also compares
    member order and tells true from 1 and 10 from 10.0."""
    if isinstance(value, dict):
        return [(k, ordered(v)) for k, v in value.items()]
    if isinstance(value, list):
        return [ordered(v) for v in value]
    return (type(value).__name__, value)


def start_server(api, *words, env=None):
    args = ["module.NOTION_API_BASE=%s/v1" % api.url, "module.NOTION_REQUEST_TIMEOUT:json=0.5", *words]
    srv = harness.Server(MODULE, args=args, env=env, clear_env=("NOTION_API_KEY", "NOTION_DATABASE_ID",
                                                                 "NOTION_BASE_URL"))
    return srv.start(ready="Notion MCP Server starting...")


class ServerCase(harness.StandInHostCase):
    """Every test starts with one catch-all route; no stderr line may ever
    show the key."""

    words = ("notion_api_key=" + KEY,)

    @classmethod
    def start_host(cls):
        return start_server(cls.api, *cls.words)

    def setUp(self):
        super().setUp()
        self.api.add(None, "*", json_response(200, REPLY))

    def tearDown(self):
        for line in self.srv.stderr_lines:
            self.assertNotIn(KEY, line)

    def call(self, tool, arguments=None):
        return self.srv.tool_text(tool, arguments)

    def sent(self, tool, arguments):
        """Calls a tool that makes one request; returns (method, raw path, body)."""
        self.api.clear()
        self.assertEqual(self.call(tool, arguments), json.dumps(REPLY, indent=2))
        [req] = self.api.requests
        body = json.loads(req.body) if req.body else None
        return req.method, req.raw_path, body

    def assert_sends(self, cases):
        for tool, arguments, path, body in cases:
            with self.subTest(tool=tool, arguments=arguments):
                self.assertEqual(self.sent(tool, arguments), ("POST", path, body))
                self.assertEqual(ordered(self.api.last.json()), ordered(body))


DEFAULT_COLUMNS = {
    "Name": {"title": {}},
    "Description": {"rich_text": {}},
    "Status": {"select": {"options": [{"name": "Active", "color": "green"}, {"name": "Inactive", "color": "red"},
                                      {"name": "In Progress", "color": "yellow"}]}},
    "Created": {"date": {}},
    "Tags": {"multi_select": {"options": []}},
}
WORKSPACE = {"type": "workspace", "workspace": True}


def database_body(title, properties=DEFAULT_COLUMNS, icon="\U0001F951", parent=WORKSPACE):
    return {"title": [{"type": "text", "text": {"content": title, "link": None}}], "properties": properties,
            "icon": {"type": "emoji", "emoji": icon}, "parent": parent}


def name(title):
    return {"title": [{"text": {"content": title}}]}


def select(value):
    return {"select": {"name": value}}


def paragraph(text):
    return {"object": "block", "type": "paragraph",
            "paragraph": {"text": [{"type": "text", "text": {"content": text}}]}}


def page(db, properties, children=None):
    body = {"parent": {"database_id": db}, "properties": properties}
    if children is not None:
        body["children"] = children
    return body


class ProtocolTest(ServerCase):
    def test_identity_and_descriptors(self):
        result = self.srv.request("initialize", {})["result"]
        self.assertEqual(result["serverInfo"], {"name": "notion-server", "version": "1.1.0"})
        harness.tools_list_matches_golden(self, self.srv, "pages_bridge_tools.json")

    def test_list_databases_request_and_reply_text(self):
        for arguments in (None, {}, {"page_size": 3, "query": "x"}):
            with self.subTest(arguments=arguments):
                self.api.clear()
                text = self.call("notion_list_databases", arguments)
                self.assertEqual(text, json.dumps(REPLY, indent=2))
                self.assertIn("caf\\u00e9 \\u2705", text)
                [req] = self.api.requests
                self.assertEqual((req.method, req.raw_path, req.raw_query, req.body), ("GET", "/v1/databases", "", b""))
                sent = [(k.lower(), v) for k, v in req.headers.items()
                        if k.lower() in ("authorization", "content-type", "notion-version")]
                self.assertEqual(sent, [("authorization", "Bearer " + KEY), ("content-type", "application/json"),
                                        ("notion-version", "2021-08-16")])

    def test_post_carries_the_same_headers(self):
        self.sent("notion_search_documentation", {"query": "q"})
        req = self.api.last
        self.assertEqual((req.header("Authorization"), req.header("Content-Type"), req.header("Notion-Version")),
                         ("Bearer " + KEY, "application/json", "2021-08-16"))


class DatabaseToolsTest(ServerCase):
    def test_create_database_bodies(self):
        own = {"Title": {"title": {}}}
        self.assert_sends([
            ("notion_create_database", {"title": "Roadmap"}, "/v1/databases", database_body("Roadmap")),
            ("notion_create_database", {}, "/v1/databases", database_body(None)),
            ("notion_create_database", {"title": "T", "properties": {}, "parent_page_id": "", "icon_emoji": None},
             "/v1/databases", database_body("T", {}, None)),
            ("notion_create_database", {"title": "T", "properties": None, "parent_page_id": None},
             "/v1/databases", database_body("T")),
            ("notion_create_database",
             {"icon_emoji": "\U0001F4CB", "parent_page_id": "pg-1", "properties": own, "title": "T"},
             "/v1/databases", database_body("T", own, "\U0001F4CB", {"type": "page_id", "page_id": "pg-1"})),
        ])

    def test_query_database_bodies_and_page_size_cap(self):
        path = "/v1/databases/db-1/query"
        flt = {"property": "Status", "select": {"equals": "Active"}}
        self.assert_sends([
            ("notion_query_database", {"database_id": "db-1"}, path, {"page_size": 10}),
            ("notion_query_database", {"database_id": "db-1", "page_size": 500}, path, {"page_size": 100}),
            ("notion_query_database", {"database_id": "db-1", "page_size": 101}, path, {"page_size": 100}),
            ("notion_query_database", {"database_id": "db-1", "page_size": 100}, path, {"page_size": 100}),
            ("notion_query_database", {"database_id": "db-1", "page_size": 5}, path, {"page_size": 5}),
            ("notion_query_database", {"database_id": "db-1", "page_size": 0}, path, {"page_size": 0}),
            ("notion_query_database", {"database_id": "db-1", "page_size": -4}, path, {"page_size": -4}),
            ("notion_query_database", {"filter": None, "database_id": "db-1"}, path, {"page_size": 10, "filter": None}),
            ("notion_query_database", {"filter": flt, "database_id": "db-1", "page_size": 3}, path,
             {"page_size": 3, "filter": flt}),
        ])

    def test_query_database_id_is_one_path_segment(self):
        cases = {
            "1f2e3d4c-5b6a-7980-a1b2-c3d4e5f60718": "1f2e3d4c-5b6a-7980-a1b2-c3d4e5f60718",
            "a/b?c#d": "a%2Fb%3Fc%23d",
            "..": "%2E%2E",
            "x y%": "x%20y%25",
            "caf\u00e9": "caf%C3%A9",
            "v1.2_~": "v1.2_~",
        }
        for db, segment in cases.items():
            with self.subTest(db=db):
                self.assertEqual(self.sent("notion_query_database", {"database_id": db}),
                                 ("POST", "/v1/databases/%s/query" % segment, {"page_size": 10}))

    def test_create_page_body(self):
        props = {"Name": name("N"), "Score": {"number": 3}}
        self.assert_sends([
            ("notion_create_page", {"properties": props, "database_id": "db-2"}, "/v1/pages", page("db-2", props)),
        ])

    def test_page_size_that_cannot_be_compared(self):
        cases = [
            ("notion_query_database", {"database_id": "d", "page_size": "5"}, "str"),
            ("notion_query_database", {"database_id": "d", "page_size": None}, "NoneType"),
            ("notion_search_documentation", {"query": "q", "page_size": {}}, "dict"),
        ]
        for tool, arguments, kind in cases:
            with self.subTest(tool=tool, arguments=arguments):
                result = self.srv.call_tool(tool, arguments)
                self.assertEqual(result["error"], "Tool execution failed: '>' not supported between instances of "
                                                  "'%s' and 'int'" % kind)
        self.assertEqual(self.api.requests, [])


class PageToolsTest(ServerCase):
    def test_page_bodies(self):
        both = {"title": "Launch", "objective": "Reach", "start_date": "2025-01-01", "end_date": "2025-02-01",
                "database_id": "d"}
        self.assert_sends([
            ("notion_create_documentation", {"title": "T", "content": "C", "database_id": "D"}, "/v1/pages",
             page("D", {"Name": name("T"), "Type": select("Documentation")}, [paragraph("C")])),
            ("notion_create_report", {"summary": "S", "title": "T", "database_id": "D"}, "/v1/pages",
             page("D", {"Name": name("T"), "Type": select("Report")}, [paragraph("S")])),
            ("notion_create_report", {"summary": None, "title": None, "database_id": "D"}, "/v1/pages",
             page("D", {"Name": name(None), "Type": select("Report")}, [paragraph(None)])),
            ("notion_create_task", {"title": "T", "database_id": "d"}, "/v1/pages",
             page("d", {"Name": name("T"), "Status": select("Not Started")})),
            ("notion_create_task", {"assignee": "Ann", "due_date": "2025-03-04", "title": "T", "database_id": "d"},
             "/v1/pages", page("d", {"Name": name("T"), "Status": select("Not Started"),
                                     "Due Date": {"date": {"start": "2025-03-04"}},
                                     "Assignee": {"rich_text": [{"text": {"content": "Ann"}}]}})),
            ("notion_create_task", {"title": "T", "due_date": "", "assignee": None, "database_id": "d"}, "/v1/pages",
             page("d", {"Name": name("T"), "Status": select("Not Started")})),
            ("notion_plan_campaign", {"title": "L", "objective": "O", "end_date": "2025-02-01", "database_id": "d"},
             "/v1/pages", page("d", {"Name": name("L"), "Type": select("Campaign"),
                                     "Objective": {"rich_text": [{"text": {"content": "O"}}]},
                                     "End Date": {"date": {"start": "2025-02-01"}}})),
            ("notion_plan_campaign", both, "/v1/pages",
             page("d", {"Name": name("Launch"), "Type": select("Campaign"),
                        "Objective": {"rich_text": [{"text": {"content": "Reach"}}]},
                        "Start Date": {"date": {"start": "2025-01-01"}},
                        "End Date": {"date": {"start": "2025-02-01"}}})),
        ])

    def test_search_bodies(self):
        self.assert_sends([
            ("notion_search_documentation", {"query": "x"}, "/v1/search", {"query": "x", "page_size": 10}),
            ("notion_search_documentation", {"page_size": 250, "query": "x"}, "/v1/search",
             {"query": "x", "page_size": 100}),
            ("notion_search_documentation", {"page_size": 7, "query": ""}, "/v1/search", {"query": "", "page_size": 7}),
        ])

    def test_absent_required_argument_names_the_first(self):
        cases = [
            ("notion_create_report", {"title": "T", "database_id": "d"}, "'summary'"),
            ("notion_create_report", {"database_id": "d"}, "'title'"),
            ("notion_create_documentation", {"title": "T", "database_id": "d"}, "'content'"),
            ("notion_create_task", {"database_id": "d", "assignee": "A"}, "'title'"),
            ("notion_plan_campaign", {"title": "T", "database_id": "d"}, "'objective'"),
            ("notion_plan_campaign", {"objective": "O", "database_id": "d"}, "'title'"),
            ("notion_search_documentation", {"page_size": 3}, "'query'"),
        ]
        for tool, arguments, named in cases:
            with self.subTest(tool=tool, arguments=arguments):
                result = self.srv.call_tool(tool, arguments)
                self.assertEqual(list(result), ["success", "type", "tool", "error"])
                self.assertEqual(result["error"], "Tool execution failed: " + named)
        self.assertEqual(self.api.requests, [])


class MissingDatabaseTest(ServerCase):
    """No default database: a tool with no database id to use sends nothing."""

    def test_fixed_answers(self):
        cases = [
            ("notion_query_database", {}, "Missing database_id"),
            ("notion_query_database", {"database_id": "", "page_size": "not compared"}, "Missing database_id"),
            ("notion_query_database", {"database_id": None}, "Missing database_id"),
            ("notion_create_page", {"properties": {"Name": name("N")}}, "Missing database_id or properties"),
            ("notion_create_page", {"database_id": "d"}, "Missing database_id or properties"),
            ("notion_create_page", {"database_id": "d", "properties": {}}, "Missing database_id or properties"),
            ("notion_create_page", {}, "Missing database_id or properties"),
            ("notion_create_documentation", {"title": "T", "content": "C"}, "Missing database_id"),
            ("notion_create_report", {"title": "T", "summary": "S", "database_id": ""}, "Missing database_id"),
            ("notion_create_task", {"title": "T", "database_id": None}, "Missing database_id"),
            ("notion_plan_campaign", {"title": "T", "objective": "O", "database_id": 0}, "Missing database_id"),
            ("notion_create_task", {}, "Missing database_id"),
        ]
        for tool, arguments, text in cases:
            with self.subTest(tool=tool, arguments=arguments):
                self.assertEqual(self.call(tool, arguments), text)
        self.assertEqual(self.api.requests, [])


class DefaultDatabaseTest(ServerCase):
    """A connector with a default database: the argument wins when it is non-empty."""

    words = ("notion_api_key=" + KEY, "database_id=" + DEFAULT_DB)

    def test_resolution(self):
        for given, used in [(None, DEFAULT_DB), ("", DEFAULT_DB), (False, DEFAULT_DB), ("db-arg", "db-arg")]:
            arguments = {} if given is None else {"database_id": given}
            with self.subTest(arguments=arguments):
                self.assertEqual(self.sent("notion_query_database", dict(arguments)),
                                 ("POST", "/v1/databases/%s/query" % used, {"page_size": 10}))
                props = {"Name": name("N")}
                self.assertEqual(self.sent("notion_create_page", dict(arguments, properties=props))[2],
                                 page(used, props))
                self.assertEqual(self.sent("notion_create_task", dict(arguments, title="T"))[2]["parent"],
                                 {"database_id": used})
        self.assertEqual(self.sent("notion_query_database", {"database_id": None})[1],
                         "/v1/databases/%s/query" % DEFAULT_DB)


class ServiceFailureTest(ServerCase):
    def test_failing_status_becomes_the_error_object(self):
        self.api.add("POST", "/v1/pages", json_response(404, {"object": "error", "message": "Could not find"}))
        mark = len(self.srv.stderr_lines)
        text = self.call("notion_create_task", {"title": "T", "database_id": "d"})
        url = self.api.url + "/v1/pages"
        error = ("Client error '404 Not Found' for url '%s'\n"
                 "For more information check: https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/404" % url)
        self.assertEqual(text, json.dumps({"ok": False, "error": error}, indent=2))
        logged = [l for l in self.srv.stderr_since(mark) if l.startswith("ERROR:")]
        self.assertEqual(logged, ["ERROR:%s:Notion API error: Client error '404 Not Found' for url '%s'" % (LOGGER, url)])

    def test_transport_failures_become_error_objects(self):
        self.api.add("GET", "/v1/databases", stall(3, json_response(200, REPLY)))
        for label in ("time-out", "refused"):
            with self.subTest(label):
                if label == "refused":
                    srv = start_server(self.api, "notion_api_key=" + KEY,
                                       "module.NOTION_API_BASE=http://127.0.0.1:%d/v1" % closed_port())
                    self.addCleanup(srv.stop)
                else:
                    srv = self.srv
                mark = len(srv.stderr_lines)
                result = srv.call_tool("notion_list_databases", {})
                self.assertTrue(result["success"], result)
                answer = json.loads(result["content"][0]["text"])
                self.assertEqual(list(answer), ["ok", "error"])
                self.assertIs(answer["ok"], False)
                self.assertTrue(answer["error"], answer)
                self.assertTrue(any(l.startswith("ERROR:%s:Notion API error: " % LOGGER)
                                    for l in srv.stderr_since(mark)))
                self.assertTrue(all(KEY not in l for l in srv.stderr_lines))

    def test_success_that_is_not_json_fails_the_tool(self):
        self.api.add("POST", "/v1/search", text_response(200, "<html>gateway</html>", "text/html"))
        result = self.srv.call_tool("notion_search_documentation", {"query": "q"})
        self.assertEqual(result, {"success": False, "type": "tools_call", "tool": "notion_search_documentation",
                                  "error": "Tool execution failed: Expecting value: line 1 column 1 (char 0)"})
        # and the server keeps serving
        self.assertEqual(self.call("notion_list_databases"), json.dumps(REPLY, indent=2))


class ConstructionTest(unittest.TestCase):
    CLEAR = ("NOTION_API_KEY", "NOTION_DATABASE_ID", "NOTION_BASE_URL")

    def test_missing_key_ends_the_process(self):
        for words, env in [((), None), (("notion_api_key=",), None), ((), {"NOTION_API_KEY": ""}),
                           (("database_id=d", "base_url=http://x/v1"), None)]:
            with self.subTest(words=words, env=env):
                rc, out, err = harness.run_to_exit(MODULE, words, env=env, clear_env=self.CLEAR)
                self.assertEqual((rc, out), (1, b""))
                self.assertEqual(err, "ERROR:%s:Missing NOTION_API_KEY environment variable\n" % LOGGER)

    def test_key_from_the_environment_reaches_the_header(self):
        with StandIn() as api:
            api.add(None, "*", json_response(200, {}))
            srv = start_server(api, env={"NOTION_API_KEY": KEY, "NOTION_DATABASE_ID": "env-db"})
            self.addCleanup(srv.stop)
            srv.call_tool("notion_query_database", {})
            self.assertEqual(api.last.raw_path, "/v1/databases/env-db/query")
            self.assertEqual(api.last.header("Authorization"), "Bearer " + KEY)
            self.assertTrue(all(KEY not in l for l in srv.stderr_lines))

    def test_base_url_given_is_where_requests_go(self):
        with StandIn() as api:
            api.add(None, "*", json_response(200, {}))
            dead = "module.NOTION_API_BASE=http://127.0.0.1:%d/v1" % closed_port()
            cases = [
                (("base_url=%s/alt/v1" % api.url, dead), "/alt/v1/databases"),
                # an empty base_url is no base_url: the module's address, read at call time
                (("base_url=",), "/v1/databases"),
                ((), "/v1/databases"),
            ]
            for words, path in cases:
                with self.subTest(words=words):
                    api.clear()
                    srv = start_server(api, "notion_api_key=" + KEY, *words)
                    self.addCleanup(srv.stop)
                    self.assertEqual(srv.call_tool("notion_list_databases", {})["content"][0]["text"], "{}")
                    self.assertEqual([r.raw_path for r in api.requests], [path])

    def test_python_interface(self):
        """The constructor's checks and fields, notion_request and the tool
        methods called from Python."""
        script = textwrap.dedent("""
            import asyncio, json, sys
            from halvarine_mcp_marketplace import pages_bridge as m
            out = {}
            base = m.NOTION_API_BASE
            m.NOTION_API_BASE = sys.argv[1] + "/v1"
            class S(str): pass
            for name, kwargs in [("key_int", {"notion_api_key": 5}), ("key_sub", {"notion_api_key": S("k")}),
                                 ("base_none", {"notion_api_key": "k", "base_url": None}),
                                 ("db_int", {"notion_api_key": "k", "database_id": 7})]:
                try:
                    m.NotionConnector(**kwargs)
                    out[name] = "built"
                except TypeError as e:
                    out[name] = str(e)
            c = m.NotionConnector("k")
            out["base"] = base
            out["fields"] = [c.base_url, c.notion_api_key, c.database_id, list(c.headers.items())]
            m.NOTION_API_BASE = sys.argv[1] + "/later/v1"
            out["base_later"] = c.base_url
            async def main():
                res = {}
                for name, args in [("endpoint", (5,)), ("method", ("pages", None)), ("data", ("pages", "POST", [1]))]:
                    try:
                        await c.notion_request(*args)
                    except TypeError as e:
                        res[name] = str(e)
                res["get"] = await c.notion_request("databases", "get", {"start_cursor": "a b", "n": 2})
                res["other"] = await c.notion_request("pages", method="PATCH", data={"x": 1})
                res["none"] = await c._list_databases(None)
                try:
                    await c._create_task(None)
                except TypeError as e:
                    res["tool_none"] = str(e)
                return res
            out.update(asyncio.run(main()))
            print(json.dumps(out))
        """)
        with StandIn() as api:
            api.add(None, "*", lambda req: json_response(200, {"m": req.method}))
            p = subprocess.run([harness.PYTHON, "-c", script, api.url], capture_output=True, timeout=60,
                               env=harness.child_env())
            self.assertEqual(p.returncode, 0, p.stderr.decode())
            out = json.loads(p.stdout)
            requests = [(r.method, r.raw_path, r.query, r.body) for r in api.requests]
            url = api.url
        arg_error = "Argument '%s' has incorrect type (expected %s, got %s)"
        self.assertEqual(out["key_int"], arg_error % ("notion_api_key", "str", "int"))
        self.assertEqual(out["key_sub"], arg_error % ("notion_api_key", "str", "S"))
        self.assertEqual(out["base_none"], arg_error % ("base_url", "str", "NoneType"))
        self.assertEqual(out["db_int"], arg_error % ("database_id", "str", "int"))
        self.assertEqual(out["base"], "https://api.notion.com/v1")
        self.assertEqual(out["fields"], [url + "/v1", "k", None,
                                         [["Authorization", "Bearer k"], ["Content-Type", "application/json"],
                                          ["Notion-Version", "2021-08-16"]]])
        self.assertEqual(out["base_later"], url + "/later/v1")
        self.assertEqual(out["endpoint"], arg_error % ("endpoint", "str", "int"))
        self.assertEqual(out["method"], arg_error % ("method", "str", "NoneType"))
        self.assertEqual(out["data"], arg_error % ("data", "dict", "list"))
        self.assertEqual(out["tool_none"], arg_error % ("args", "dict", "NoneType"))
        self.assertEqual((out["get"], out["other"], out["none"]),
                         ({"m": "GET"}, {"m": "POST"}, [{"type": "text", "text": '{\n  "m": "GET"\n}'}]))
        self.assertEqual(requests, [
            ("GET", "/later/v1/databases", [("start_cursor", "a b"), ("n", "2")], b""),
            ("POST", "/later/v1/pages", [], b'{"x": 1}'),
            ("GET", "/later/v1/databases", [], b""),
        ])


if __name__ == "__main__":
    unittest.main()
