"""End-to-end tests of tables_bridge against real, throwaway PostgreSQL
clusters (tools/pg_cluster.py), driven through tools/host.py."""
import json
import os
import subprocess
import textwrap
import unittest

import harness
from pg_cluster import PgCluster, free_port

MODULE = "tables_bridge"
LOGGER = "halvarine_mcp_marketplace.tables_bridge"
PG_VARS = ("POSTGRES_HOST", "POSTGRES_PORT", "POSTGRES_DB", "POSTGRES_USER", "POSTGRES_PASSWORD")
MISSING = ("Missing required environment variables: POSTGRES_HOST, POSTGRES_PORT, POSTGRES_DB, "
           "POSTGRES_USER, POSTGRES_PASSWORD")

SHOP_SQL = """
CREATE TABLE users (id serial PRIMARY KEY, username text NOT NULL, email text NOT NULL);
CREATE TABLE orders (id serial PRIMARY KEY, user_id int REFERENCES users, amount numeric(10, 2));
INSERT INTO users (username, email) VALUES ('alice', 'alice@example.com'), ('o''brien', 'ob@example.com');
INSERT INTO orders (user_id, amount) VALUES (1, 19.99), (1, 5.50), (2, 120.00);
"""

# One column per common type, one row of values and one row of NULLs.
TYPES_SQL = r"""
CREATE DOMAIN positive AS integer CHECK (VALUE > 0);
CREATE TYPE mood AS ENUM ('calm', 'busy');
CREATE TABLE kinds (
  i2 int2, i4 int4, i8 int8, f4 float4, f8 float8, num numeric(6, 2), nan numeric, tx text, vc varchar(5),
  ch char(4), ok bool, d date, ts timestamp, tz timestamptz, tm time, iv interval, u uuid, raw bytea, j json,
  jb jsonb, ints int[], texts text[], grid int[][], dom positive, md mood, ip inet
);
INSERT INTO kinds VALUES (
  -2, 2147483647, 9007199254740993, 1.1, 0.1, 12.5, 'NaN', 'it''s', 'v"q', 'ab', true, '2024-05-01',
  '2024-05-01 12:30:45.123456', '2024-05-01 12:30:00+02', '13:14:15', '1 year 2 mons 3 days 04:05:06.5',
  'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '\x00ff27', '{"a":  1}', '{"b": [1, 2]}', '{1,NULL,3}',
  '{"x","y z","q\"t"}', '{{1,2},{3,4}}', 5, 'busy', '10.0.0.1/24'
);
INSERT INTO kinds DEFAULT VALUES;
"""

TYPES_LISTING = (
    "\u2705 [{'i2': -2, 'i4': 2147483647, 'i8': 9007199254740993, 'f4': 1.100000023841858, 'f8': 0.1, "
    "'num': Decimal('12.50'), 'nan': Decimal('NaN'), 'tx': \"it's\", 'vc': 'v\"q', 'ch': 'ab  ', 'ok': True, "
    "'d': datetime.date(2024, 5, 1), 'ts': datetime.datetime(2024, 5, 1, 12, 30, 45, 123456), "
    "'tz': datetime.datetime(2024, 5, 1, 10, 30, tzinfo=datetime.timezone.utc), 'tm': datetime.time(13, 14, 15), "
    "'iv': datetime.timedelta(days=423, seconds=14706, microseconds=500000), "
    "'u': UUID('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'), 'raw': b\"\\x00\\xff'\", 'j': '{\"a\":  1}', "
    "'jb': '{\"b\": [1, 2]}', 'ints': [1, None, 3], 'texts': ['x', 'y z', 'q\"t'], 'grid': [[1, 2], [3, 4]], "
    "'dom': 5, 'md': 'busy', 'ip': IPv4Interface('10.0.0.1/24')}, "
    "{'i2': None, 'i4': None, 'i8': None, 'f4': None, 'f8': None, 'num': None, 'nan': None, 'tx': None, "
    "'vc': None, 'ch': None, 'ok': None, 'd': None, 'ts': None, 'tz': None, 'tm': None, 'iv': None, 'u': None, "
    "'raw': None, 'j': None, 'jb': None, 'ints': None, 'texts': None, 'grid': None, 'dom': None, 'md': None, "
    "'ip': None}]"
)

# Element types that only the catalog knows (after TYPES_SQL).
ARRAY_TYPES_SQL = """
CREATE TYPE pair AS (a int, b text);
CREATE DOMAIN small AS positive CHECK (VALUE < 100);
"""


def item(type_, text):
    return [{"type": type_, "text": text}]


class ClusterCase(unittest.TestCase):
    """One cluster per class; subclasses add their tables in prepare()."""

    @classmethod
    def setUpClass(cls):
        cls.pg = PgCluster()
        cls.pg.__enter__()
        try:
            cls.pg.create_database("testdb")
            cls.prepare()
        except BaseException:
            cls.pg.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.pg.__exit__(None, None, None)

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def start_server(cls, db="testdb"):
        return harness.Server(MODULE, env=cls.pg.env(db), clear_env=PG_VARS).start(
            ready="PostgreSQL MCP Server starting...")

    def sql(self, query):
        result = self.srv.call_tool("postgres_execute_query", {"query": query})
        self.assertTrue(result["success"], result)
        return result["content"]


class QueryToolsTest(ClusterCase):
    @classmethod
    def prepare(cls):
        cls.pg.psql(SHOP_SQL + TYPES_SQL + ARRAY_TYPES_SQL + "CREATE TABLE scratch (n int);", db="testdb")
        cls.srv = cls.start_server()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        super().tearDownClass()

    def test_start_lines_in_order(self):
        lines = self.srv.stderr_lines
        first = lines.index(f"INFO:{LOGGER}:\u2705 Connected to PostgreSQL")
        self.assertEqual(lines[first + 1:first + 3],
                         ["\u2705 Connected to PostgreSQL", "PostgreSQL MCP Server starting..."])

    def test_identity_and_tools_list_golden(self):
        reply = self.srv.request("initialize", {"protocolVersion": "2024-11-05"})
        self.assertEqual(reply["result"]["serverInfo"], {"name": "postgres-server", "version": "1.0.0"})
        reply = harness.tools_list_matches_golden(self, self.srv, "tables_bridge_tools.json")
        result = self.srv.call_tool("postgres_Execute_Query", {"query": "select 1"})
        self.assertEqual(result["available_tools"], ["postgres_execute_query", "postgres_nl_query"])

    def test_fixed_questions(self):
        users = item("json", "\u2705 [{'id': 1, 'username': 'alice', 'email': 'alice@example.com'}, "
                             "{'id': 2, 'username': \"o'brien\", 'email': 'ob@example.com'}]")
        cases = [
            ("list users", users),
            ("Please LIST USERS", users),
            ("count orders, then list users", users),
            ("COUNT ORDERS", item("json", "\u2705 [{'count': 3}]")),
            ("list  users", item("text", "\U0001f916 No SQL mapping for: 'list  users'")),
            ("users list", item("text", "\U0001f916 No SQL mapping for: 'users list'")),
            ("How many orders?", item("text", "\U0001f916 No SQL mapping for: 'how many orders?'")),
            ("Don't LIST", item("text", "\U0001f916 No SQL mapping for: 'don't list'")),
        ]
        for question, expected in cases:
            with self.subTest(question=question):
                result = self.srv.call_tool("postgres_nl_query", {"question": question})
                self.assertEqual(result["content"], expected)
        empty = self.srv.call_tool("postgres_nl_query", {})
        self.assertEqual(empty["content"], item("text", "\U0001f916 No SQL mapping for: ''"))

    def test_question_not_text_fails_the_tool(self):
        for value, kind in [(None, "NoneType"), (5, "int"), (["list users"], "list"), ({}, "dict")]:
            with self.subTest(value=value):
                result = self.srv.call_tool("postgres_nl_query", {"question": value})
                self.assertEqual(result, {"success": False, "type": "tools_call", "tool": "postgres_nl_query",
                                          "error": f"Tool execution failed: '{kind}' object has no attribute 'lower'"})

    def test_column_types_listing(self):
        self.assertEqual(self.sql("SELECT * FROM kinds ORDER BY i2 NULLS LAST"), item("json", TYPES_LISTING))

    def test_special_values(self):
        query = ("select interval '-1 days +02:00:00' a, interval '0' b, date 'infinity' c, "
                 "timestamptz '-infinity' d, numeric 'Infinity' e, float8 'NaN' f, float4 '-Infinity' g, "
                 "''::bytea h, pg_sleep(0) i, date '0044-03-15 BC' j, time '24:00:00' k, "
                 "timestamptz '2024-01-01 00:00:00+05:30:15' l, ARRAY[]::int[] m, '[0:1]={7,8}'::int[] n")
        expected = ("\u2705 [{'a': datetime.timedelta(days=-1, seconds=7200), 'b': datetime.timedelta(0), "
                    "'c': datetime.date(9999, 12, 31), "
                    "'d': datetime.datetime(1, 1, 1, 0, 0, tzinfo=datetime.timezone.utc), "
                    "'e': Decimal('Infinity'), 'f': nan, 'g': -inf, 'h': b'', 'i': None, 'j': '0044-03-15 BC', "
                    "'k': '24:00:00', "
                    "'l': datetime.datetime(2023, 12, 31, 18, 29, 45, tzinfo=datetime.timezone.utc), "
                    "'m': [], 'n': [7, 8]}]")
        self.assertEqual(self.sql(query), item("json", expected))

    def test_arrays_of_any_element_type(self):
        cases = [
            ("ARRAY['calm', NULL, 'busy']::mood[]", "['calm', None, 'busy']"),
            ("ARRAY[ARRAY['calm'::mood], ARRAY['busy'::mood]]", "[['calm'], ['busy']]"),
            ("'[2:3]={busy,calm}'::mood[]", "['busy', 'calm']"),
            ("'{}'::mood[]", "[]"),
            ("ARRAY[5, 6]::positive[]", "[5, 6]"),
            ("ARRAY[7]::small[]", "[7]"),
            ("ARRAY[ROW(1, 'x,y')::pair, NULL]", "['(1,\"x,y\")', None]"),
            ("ARRAY[int4range(1, 5)]", "['[1,5)']"),
            ("ARRAY[box '((1,2),(3,4))', box '((0,0),(1,1))']", "['(3,4),(1,2)', '(1,1),(0,0)']"),
            ("ROW(1, 2)", "'(1,2)'"),
            ("int4range(1, 5)", "'[1,5)'"),
        ]
        for expr, listed in cases:
            with self.subTest(expr=expr):
                self.assertEqual(self.sql(f"SELECT {expr} AS v"), item("json", f"\u2705 [{{'v': {listed}}}]"))
        # The statement may have moved the search path away from the catalog.
        self.assertEqual(self.sql("SELECT set_config('search_path', 'nowhere', false) AS s, "
                                  "ARRAY['busy']::public.mood[] AS v"),
                         item("json", "\u2705 [{'s': 'nowhere', 'v': ['busy']}]"))

    @unittest.skipIf(os.environ.get("HALVARINE_PRELOAD"), "the sanitizer runtime keeps freed memory")
    def test_write_path_does_not_keep_rows(self):
        def peak_kb():
            with open(f"/proc/{self.srv.proc.pid}/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))

        before = peak_kb()
        self.assertEqual(self.sql("WITH t AS (SELECT g, repeat('x', 200) FROM generate_series(1, 1000000) g) "
                                  "SELECT * FROM t"), item("text", "\u2705 SELECT 1000000"))
        self.assertLess(peak_kb() - before, 64 * 1024)

    def test_read_and_write_paths(self):
        cases = [
            ("  Select 1 AS n", item("json", "\u2705 [{'n': 1}]")),
            ("SELECT 1 WHERE false", item("json", "\u2705 []")),
            ("selected", item("json", 'error: syntax error at or near "selected"')),
            ("describe users", item("json", 'error: syntax error at or near "describe"')),
            ("show server_encoding", item("json", "\u2705 [{'server_encoding': 'UTF8'}]")),
            ("select 1; select 2", item("json", "error: cannot insert multiple commands into a prepared statement")),
            ("WITH x AS (SELECT 1) SELECT * FROM x", item("text", "\u2705 SELECT 1")),
            ("VALUES (1), (2)", item("text", "\u2705 SELECT 2")),
            ("-- note\nSELECT 1", item("text", "\u2705 SELECT 1")),
            ("EXPLAIN SELECT 1", item("text", "\u2705 EXPLAIN")),
            ("INSERT INTO scratch VALUES (1)", item("text", "\u2705 INSERT 0 1")),
            ("INSERT INTO scratch VALUES (2); UPDATE scratch SET n = n", item("text", "\u2705 UPDATE 2")),
            ("DELETE FROM scratch", item("text", "\u2705 DELETE 2")),
            ("select 1/0", item("json", "error: division by zero")),
            ("SELECT * FROM missing_table", item("json", 'error: relation "missing_table" does not exist')),
            ("INSERT INTO scratch VALUES (1); SELECT 1/0", item("json", "error: division by zero")),
            ("SELECT count(*) AS n FROM scratch", item("json", "\u2705 [{'n': 0}]")),
        ]
        for query, expected in cases:
            with self.subTest(query=query):
                self.assertEqual(self.sql(query), expected)

    def test_query_required(self):
        for args in ({}, {"query": ""}, {"query": None}, {"query": 0}, {"query": False}, {"query": []}):
            with self.subTest(args=args):
                result = self.srv.call_tool("postgres_execute_query", args)
                self.assertEqual(result["content"], item("json", "Query string required"))

    def test_query_not_text(self):
        self.assertEqual(self.sql(42), item("json", "error: 'int' object has no attribute 'strip'"))
        self.assertEqual(self.sql(["select 1"]), item("json", "error: 'list' object has no attribute 'strip'"))

    def test_nul_in_query_runs_nothing(self):
        result = self.sql("INSERT INTO scratch VALUES (9)\u0000; DROP TABLE scratch")
        self.assertEqual(result, item("json", "error: query text must not contain NUL characters"))
        self.assertEqual(self.sql("SELECT count(*) AS n FROM scratch WHERE n = 9"), item("json", "\u2705 [{'n': 0}]"))

    def test_connection_comes_back_clean(self):
        # An open transaction is rolled back and session settings undone when
        # the connection goes back to the pool.
        self.assertEqual(self.sql("BEGIN; INSERT INTO scratch VALUES (5)"), item("text", "\u2705 INSERT 0 1"))
        self.assertEqual(self.sql("SELECT count(*) AS n FROM scratch WHERE n = 5"), item("json", "\u2705 [{'n': 0}]"))
        self.assertEqual(self.sql("SET DateStyle = 'German'"), item("text", "\u2705 SET"))
        self.assertEqual(self.sql("SELECT date '2024-01-02' AS d"),
                         item("json", "\u2705 [{'d': datetime.date(2024, 1, 2)}]"))

    def test_copy_statements(self):
        self.assertEqual(self.sql("COPY scratch FROM STDIN"),
                         item("json", "error: COPY from stdin failed: COPY FROM STDIN is not supported by this tool"))
        self.assertEqual(self.sql("COPY users TO STDOUT"), item("text", "\u2705 COPY 2"))
        self.assertEqual(self.sql("SELECT 1 AS n"), item("json", "\u2705 [{'n': 1}]"))

    def test_session_killed_mid_call(self):
        self.assertEqual(self.sql("SELECT pg_terminate_backend(pg_backend_pid())"),
                         item("json", "error: terminating connection due to administrator command"))
        self.assertEqual(self.sql("SELECT 2 AS n"), item("json", "\u2705 [{'n': 2}]"))


class RestartTest(ClusterCase):
    def setUp(self):
        self.srv = self.start_server()

    def tearDown(self):
        self.srv.stop()
        if not self.pg.is_running():
            self.pg.start(keep_port=True)

    def test_server_restart_between_calls(self):
        self.assertEqual(self.sql("SELECT 1 AS n"), item("json", "\u2705 [{'n': 1}]"))
        self.pg.restart()
        self.assertEqual(self.sql("SELECT 2 AS n"), item("json", "\u2705 [{'n': 2}]"))

    def test_server_down_then_back(self):
        self.assertEqual(self.sql("SELECT 1 AS n"), item("json", "\u2705 [{'n': 1}]"))
        self.pg.stop()
        refused = (f'error: connection to server at "127.0.0.1", port {self.pg.port} failed: '
                   "Connection refused")
        self.assertEqual(self.sql("SELECT 2 AS n"), item("json", refused))
        self.assertEqual(self.sql("CREATE TABLE t (n int)"), item("json", refused))
        self.pg.start(keep_port=True)
        self.assertEqual(self.sql("SELECT 3 AS n"), item("json", "\u2705 [{'n': 3}]"))
        self.assertIsNone(self.srv.proc.poll())


class StartFailureTest(ClusterCase):
    def test_failed_start(self):
        port = free_port()
        cases = [
            ("wrong password", {"POSTGRES_PASSWORD": "not-the-password"},
             'password authentication failed for user "postgres"'),
            ("unknown database", {"POSTGRES_DB": "nope"}, 'database "nope" does not exist'),
            ("refused port", {"POSTGRES_PORT": str(port)},
             f'connection to server at "127.0.0.1", port {port} failed: Connection refused'),
            # A database name is only ever a name, never more settings.
            ("settings in the name", {"POSTGRES_DB": f"testdb port={port}"},
             f'database "testdb port={port}" does not exist'),
            ("address in the name", {"POSTGRES_DB": f"postgresql://127.0.0.1:{port}/testdb"},
             f'database "postgresql://127.0.0.1:{port}/testdb" does not exist'),
        ]
        for name, env, reason in cases:
            with self.subTest(name):
                rc, out, err = harness.run_to_exit(MODULE, env=dict(self.pg.env("testdb"), **env))
                self.assertEqual(rc, 1)
                self.assertEqual(out, b"")
                text = "\u274c Failed to connect to PostgreSQL: " + reason
                self.assertEqual(err.splitlines(), [f"ERROR:{LOGGER}:{text}", text])


class SettingsTest(unittest.TestCase):
    def test_settings_check(self):
        cases = [
            ("nothing given", []),
            ("port 0", ["postgres_port:int=0", "postgres_password=pw"]),
            ("empty database", ["postgres_db=", "postgres_password=pw"]),
            ("empty host", ["postgres_host=", "postgres_password=pw"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                rc, out, err = harness.run_to_exit(MODULE, args, clear_env=PG_VARS)
                self.assertEqual((rc, out), (1, b""))
                self.assertEqual(err.splitlines(), [f"ERROR:{LOGGER}:{MISSING}"])

    def test_constructor_argument_types(self):
        ok = {"postgres_host": "127.0.0.1", "postgres_port": 1, "postgres_password": "pw"}
        cases = [
            ({"postgres_port": "5432"}, "Argument 'postgres_port' has incorrect type (expected int, got str)"),
            ({"postgres_port": True}, "Argument 'postgres_port' has incorrect type (expected int, got bool)"),
            ({"postgres_port": 5432.0}, "Argument 'postgres_port' has incorrect type (expected int, got float)"),
            ({"postgres_host": None}, "Argument 'postgres_host' has incorrect type (expected str, got NoneType)"),
            ({"postgres_db": 5}, "Argument 'postgres_db' has incorrect type (expected str, got int)"),
            ({"postgres_user": []}, "Argument 'postgres_user' has incorrect type (expected str, got list)"),
            ({"postgres_password": None},
             "Argument 'postgres_password' has incorrect type (expected str, got NoneType)"),
            ({"llm_config": []}, "Argument 'llm_config' has incorrect type (expected dict, got list)"),
            ({"llm_config": "x", "postgres_port": "1"},
             "Argument 'postgres_port' has incorrect type (expected int, got str)"),
            ({}, None),
            ({"llm_config": {"model": "any"}}, None),
            ({"llm_config": None}, None),
        ]
        # Constructed in a child interpreter (the module may need a preloaded
        # sanitizer runtime); no server listens on port 1, and none is needed.
        script = textwrap.dedent("""
            import json, sys
            from halvarine_mcp_marketplace.tables_bridge import PostgresSqlConnector
            out = []
            for kwargs in json.loads(sys.argv[1]):
                try:
                    c = PostgresSqlConnector(**kwargs)
                    out.append([None, [t["name"] for t in c.tools], c.pool is None,
                                [c.db_host, c.db_port, c.db_name, c.db_user]])
                except TypeError as e:
                    out.append([str(e)])
            print(json.dumps(out))
        """)
        args = [dict(ok, **kw) for kw, _ in cases]
        p = subprocess.run([harness.PYTHON, "-c", script, json.dumps(args)], capture_output=True, text=True,
                           env=harness.child_env(), timeout=harness.DEFAULT_TIMEOUT)
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        results = json.loads(p.stdout)
        for (kwargs, expected), got in zip(cases, results):
            with self.subTest(kwargs=kwargs):
                if expected is not None:
                    self.assertEqual(got, [expected])
                else:
                    self.assertEqual(got, [None, ["postgres_execute_query", "postgres_nl_query"], True,
                                           ["127.0.0.1", 1, "testdb", "postgres"]])


if __name__ == "__main__":
    unittest.main()
