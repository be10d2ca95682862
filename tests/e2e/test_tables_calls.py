"""tables_bridge between and within tool calls, against a real throwaway
PostgreSQL cluster: session state that one call leaves behind is gone for
the next, and the row listing of every column type the connector reads is
exactly the interpreter's repr of the same Python values."""
import datetime
import json
import subprocess
import textwrap
import ipaddress
import struct
import unittest
import uuid
from decimal import Decimal

import harness
from test_tables import ClusterCase

UTC = datetime.timezone.utc

SETUP_SQL = """
CREATE TABLE scratch (n int);
CREATE ROLE lesser;
GRANT ALL ON scratch TO lesser;
CREATE TYPE mood AS ENUM ('calm', 'busy');
CREATE DOMAIN positive AS integer CHECK (VALUE > 0);
ALTER DATABASE testdb SET TimeZone = 'Asia/Kolkata';
ALTER DATABASE testdb SET lc_monetary = 'C';
"""


def listing(rows):
    return [{"type": "json", "text": "\u2705 " + repr(rows)}]


def f4(text):
    """The double that a float4 literal reads as."""
    return struct.unpack("f", struct.pack("f", float(text)))[0]


def dt(*args, tz=None):
    return datetime.datetime(*args, tzinfo=tz)


def zone(**offset):
    return datetime.timezone(datetime.timedelta(**offset))


# (SQL expression, the Python value the connector stands it for). The
# expected listing is always repr() of the values, never a written-out text.
VALUES = [
    # booleans and integers
    ("true", True),
    ("false", False),
    ("int2 '-32768'", -32768),
    ("0", 0),
    ("int8 '-9223372036854775808'", -9223372036854775808),
    ("int8 '9223372036854775807'", 9223372036854775807),
    ("oid '4294967295'", 4294967295),
    ("xid '7'", 7),
    ("cid '3'", 3),
    ("xid8 '18446744073709551615'", 18446744073709551615),
    # reals: the shortest text that reads back, exponents as the interpreter writes them
    ("float8 '0.1'", 0.1),
    ("float8 '-0'", -0.0),
    ("float8 '1e16'", 1e16),
    ("float8 '123456789012345678'", 123456789012345678.0),
    ("float8 '1e-5'", 1e-05),
    ("float8 '0.0001'", 0.0001),
    ("float8 '5e-324'", 5e-324),
    ("float8 '1.7976931348623157e308'", 1.7976931348623157e308),
    ("float8 'NaN'", float("nan")),
    ("float8 'Infinity'", float("inf")),
    ("float8 '-Infinity'", float("-inf")),
    ("float4 '1.1'", f4("1.1")),
    ("float4 '3.4e38'", f4("3.4e38")),
    ("float4 '1e-45'", f4("1e-45")),
    # decimal numbers: scientific form from seven zeros after the point on
    ("numeric '12.50'", Decimal("12.50")),
    ("numeric(10, 2) '5'", Decimal("5.00")),
    ("numeric '-0.5'", Decimal("-0.5")),
    ("numeric '0.000'", Decimal("0.000")),
    ("numeric '0.000000'", Decimal("0.000000")),
    ("numeric '0.0000000'", Decimal("0.0000000")),
    ("numeric '0.000001'", Decimal("0.000001")),
    ("numeric '0.0000001'", Decimal("0.0000001")),
    ("numeric '-0.00000012345'", Decimal("-0.00000012345")),
    ("numeric '1e-20'", Decimal("1e-20")),
    ("numeric '123456789012345678901234567890.0123'", Decimal("123456789012345678901234567890.0123")),
    ("numeric '1e30'", Decimal("1000000000000000000000000000000")),
    ("numeric 'NaN'", Decimal("NaN")),
    ("numeric 'Infinity'", Decimal("Infinity")),
    ("numeric '-Infinity'", Decimal("-Infinity")),
    # texts: quote choice, escapes, printable and non-printable characters
    ("text 'plain'", "plain"),
    ("text ''", ""),
    ("text 'it''s'", "it's"),
    ("text 'say \"hi\"'", 'say "hi"'),
    ("text 'both '' and \"'", "both ' and \""),
    ("text 'back\\slash'", "back\\slash"),
    ("E'\\t\\n\\r\\x01\\x1f\\x7f'", "\t\n\r\x01\x1f\x7f"),
    ("text '\u00e9t\u00e9 \u4e2d\u6587 \U0001f600'", "\u00e9t\u00e9 \u4e2d\u6587 \U0001f600"),
    ("E'\\u0085 \\u00a0 \\u00ad \\u200b \\u2028 \\ue000 \\U000e0001 \\U0010ffff'",
     "\u0085 \u00a0 \u00ad \u200b \u2028 \ue000 \U000e0001 \U0010ffff"),
    ("varchar(5) 'ab'", "ab"),
    ("char(4) 'ab'", "ab  "),
    ("name 'nm'", "nm"),
    ("'x'::\"char\"", "x"),
    ("'unknown literal'", "unknown literal"),
    ("json '{\"a\":  1}'", '{"a":  1}'),
    ("jsonb '{\"b\": [1, 2],  \"a\": \"x''y\"}'", '{"a": "x\'y", "b": [1, 2]}'),
    ("xml '<a>t</a>'", "<a>t</a>"),
    ("money '12.34'", "$12.34"),
    ("jsonpath '$.a'", '$."a"'),
    ("'busy'::mood", "busy"),
    ("ROW(1, 'x y')", '(1,"x y")'),
    ("int4range(1, 5)", "[1,5)"),
    ("5::positive", 5),
    # dates and time stamps (the session's zone is Asia/Kolkata)
    ("date '2024-02-29'", datetime.date(2024, 2, 29)),
    ("date '0001-01-01'", datetime.date(1, 1, 1)),
    ("date 'infinity'", datetime.date(9999, 12, 31)),
    ("date '-infinity'", datetime.date(1, 1, 1)),
    ("date '0044-03-15 BC'", "0044-03-15 BC"),
    ("date '12024-01-01'", "12024-01-01"),
    ("timestamp '2024-05-01 12:30'", dt(2024, 5, 1, 12, 30)),
    ("timestamp '2024-05-01 12:30:05'", dt(2024, 5, 1, 12, 30, 5)),
    ("timestamp '2024-05-01 00:00:00.5'", dt(2024, 5, 1, 0, 0, 0, 500000)),
    ("timestamp '2024-05-01 12:30:05.000001'", dt(2024, 5, 1, 12, 30, 5, 1)),
    ("timestamp 'infinity'", dt(9999, 12, 31, 23, 59, 59, 999999)),
    ("timestamp '-infinity'", dt(1, 1, 1)),
    ("timestamp '0005-01-01 00:00 BC'", "0005-01-01 00:00:00 BC"),
    ("timestamptz '2024-05-01 12:30:00+00'", dt(2024, 5, 1, 12, 30, tz=UTC)),
    ("timestamptz '2024-03-01 02:00:00.25+05:30'", dt(2024, 2, 29, 20, 30, 0, 250000, tz=UTC)),
    ("timestamptz '2025-01-01 03:00:00+05:30'", dt(2024, 12, 31, 21, 30, tz=UTC)),
    ("timestamptz '1800-01-01 00:00:00+00'", dt(1800, 1, 1, tz=UTC)),
    ("timestamptz '0001-01-01 00:00:00+00'", dt(1, 1, 1, tz=UTC)),
    ("timestamptz '9999-12-31 23:59:59+00'", "10000-01-01 05:29:59+05:30"),
    ("timestamptz 'infinity'", dt(9999, 12, 31, 23, 59, 59, 999999, tz=UTC)),
    ("timestamptz '-infinity'", dt(1, 1, 1, tz=UTC)),
    ("time '13:14:15.5'", datetime.time(13, 14, 15, 500000)),
    ("time '00:00'", datetime.time(0, 0)),
    ("time '24:00:00'", "24:00:00"),
    ("timetz '13:14:15+02'", datetime.time(13, 14, 15, tzinfo=zone(hours=2))),
    ("timetz '10:00:00-05:30:15'", datetime.time(10, 0, tzinfo=zone(hours=-5, minutes=-30))),
    ("interval '1 year 2 mons 3 days 04:05:06.5'", datetime.timedelta(days=423, seconds=14706.5)),
    ("interval '-1 days +02:00:00'", datetime.timedelta(days=-1, seconds=7200)),
    ("interval '0'", datetime.timedelta(0)),
    ("interval '-00:00:00.000001'", datetime.timedelta(microseconds=-1)),
    ("interval '1000000000 days'", "1000000000 days"),
    # identifiers, bytes and addresses
    ("uuid 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'", uuid.UUID("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")),
    ("bytea '\\x00ff27'", b"\x00\xff'"),
    ("bytea ''", b""),
    ("bytea 'a\"b'", b'a"b'),
    ("inet '10.0.0.1'", ipaddress.ip_address("10.0.0.1")),
    ("inet '10.0.0.1/24'", ipaddress.ip_interface("10.0.0.1/24")),
    ("inet '::1'", ipaddress.ip_address("::1")),
    ("cidr '10.0.0.0/8'", ipaddress.ip_network("10.0.0.0/8")),
    ("pg_sleep(0)", None),
    # arrays of read types
    ("ARRAY[1, NULL, 3]", [1, None, 3]),
    ("ARRAY[['a', 'b c'], ['q\"t', NULL]]", [["a", "b c"], ['q"t', None]]),
    ("ARRAY['NULL', 'null']", ["NULL", "null"]),
    ("ARRAY[1.5, 'Infinity']::float8[]", [1.5, float("inf")]),
    ("ARRAY[numeric '0.0000001', NULL]", [Decimal("0.0000001"), None]),
    ("ARRAY[date '2024-01-02', 'infinity']", [datetime.date(2024, 1, 2), datetime.date(9999, 12, 31)]),
    ("ARRAY[timestamptz '2024-01-01 01:00:00+05:30']", [dt(2023, 12, 31, 19, 30, tz=UTC)]),
    ("ARRAY[true, false]", [True, False]),
    ("'{}'::int[]", []),
    ("ARRAY['calm', 'busy']::mood[]", ["calm", "busy"]),
    ("ARRAY[7]::positive[]", [7]),
    ("NULL::text", None),
    ("NULL::int[]", None),
]


class SessionCase(ClusterCase):
    """One cluster and one server for the class."""

    @classmethod
    def prepare(cls):
        cls.pg.psql(SETUP_SQL, db="testdb")
        cls.srv = cls.start_server()

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        super().tearDownClass()

    def rows(self, query):
        content = self.sql(query)
        self.assertEqual(content[0]["type"], "json", content)
        self.assertTrue(content[0]["text"].startswith("\u2705 "), content)
        return content[0]["text"][2:]


class SessionResetTest(SessionCase):
    def test_state_left_by_one_call_is_gone_for_the_next(self):
        # (state left behind, what the next call sees of it, as it was before)
        cases = [
            ("advisory lock", "SELECT pg_advisory_lock(42)",
             "SELECT count(*) AS n FROM pg_locks WHERE locktype = 'advisory'", [{"n": 0}]),
            ("setting by SET", "SET work_mem = '7MB'", "SHOW work_mem", None),
            ("setting by a function", "SELECT set_config('search_path', 'nowhere', false)", "SHOW search_path", None),
            ("role", "SET ROLE lesser", "SELECT current_user::text AS u", [{"u": self.pg.user}]),
            ("session user", "SET SESSION AUTHORIZATION lesser",
             "SELECT session_user::text AS s, current_user::text AS u", [{"s": self.pg.user, "u": self.pg.user}]),
            ("listen", "LISTEN news", "SELECT pg_listening_channels() AS c", []),
            ("open transaction", "BEGIN; INSERT INTO scratch VALUES (1)",
             "SELECT count(*) AS n FROM scratch", [{"n": 0}]),
            ("failed transaction", "BEGIN; SELECT 1/0", "SELECT count(*) AS n FROM scratch", [{"n": 0}]),
            ("held cursor", "DECLARE held CURSOR WITH HOLD FOR SELECT 1",
             "SELECT count(*) AS n FROM pg_cursors WHERE name <> ''", [{"n": 0}]),  # '': this query's own
        ]
        for name, leave, probe, before in cases:
            with self.subTest(name):
                expected = self.rows(probe) if before is None else repr(before)
                self.assertEqual(self.rows(probe), expected)
                pid = self.rows("SELECT pg_backend_pid() AS p")
                self.sql(leave)
                self.assertEqual(self.rows(probe), expected)
                # The same session served both calls: the clean-up undid the
                # state, not a new connection.
                self.assertEqual(self.rows("SELECT pg_backend_pid() AS p"), pid)

    def test_calls_back_to_back_in_one_step_of_the_loop(self):
        # The clean-up normally goes out after the reply, from the loop. A
        # caller that awaits two calls without the loop running in between
        # (a Python host calling the methods itself) must still get a clean
        # session for the second.
        cases = [
            ("SELECT pg_advisory_lock(43)", "SELECT count(*) AS n FROM pg_locks WHERE locktype = 'advisory'"),
            ("SET work_mem = '9MB'", "SHOW work_mem"),
            ("LISTEN later", "SELECT pg_listening_channels() AS c"),
            ("BEGIN; INSERT INTO scratch VALUES (2)", "SELECT count(*) AS n FROM scratch"),
            ("DECLARE kept CURSOR WITH HOLD FOR SELECT 1", "SELECT count(*) AS n FROM pg_cursors WHERE name <> ''"),
        ]
        script = textwrap.dedent("""
            import asyncio, json, os, sys
            from halvarine_mcp_marketplace.tables_bridge import PostgresSqlConnector
            e = os.environ
            c = PostgresSqlConnector(postgres_host=e["POSTGRES_HOST"], postgres_port=int(e["POSTGRES_PORT"]),
                                     postgres_db=e["POSTGRES_DB"], postgres_user=e["POSTGRES_USER"],
                                     postgres_password=e["POSTGRES_PASSWORD"])
            async def main():
                await c.init_db()
                out = []
                for leave, probe in json.loads(sys.argv[1]):
                    before = await c._execute_query({"query": probe})
                    await asyncio.sleep(0)
                    await c._execute_query({"query": leave})
                    after = await c._execute_query({"query": probe})  # no turn of the loop before it
                    out.append([before, after])
                    await asyncio.sleep(0)
                return out
            print(json.dumps(asyncio.run(main())))
        """)
        p = subprocess.run([harness.PYTHON, "-c", script, json.dumps(cases)], capture_output=True, text=True,
                           env=harness.child_env(self.pg.env("testdb")), timeout=harness.DEFAULT_TIMEOUT)
        self.assertEqual(p.returncode, 0, p.stderr)
        for (leave, _), (before, after) in zip(cases, json.loads(p.stdout)):
            with self.subTest(leave):
                self.assertEqual(after, before)

    def test_lock_is_free_for_other_sessions_after_the_call(self):
        self.sql("SELECT pg_advisory_lock(7)")
        self.rows("SELECT 1 AS n")  # the clean-up has been read by now
        self.assertEqual(self.pg.psql("SELECT pg_try_advisory_lock(7)", db="testdb").strip(), "t")

    def test_cursor_is_gone_by_name(self):
        self.sql("DECLARE gone CURSOR WITH HOLD FOR SELECT 1")
        self.assertEqual(self.sql("FETCH gone"), [{"type": "json", "text": 'error: cursor "gone" does not exist'}])

    def test_notification_between_calls_is_harmless(self):
        self.sql("LISTEN news")
        self.pg.psql("NOTIFY news, 'hello'", db="testdb")
        self.assertEqual(self.rows("SELECT 1 AS n"), "[{'n': 1}]")


class ListingTest(SessionCase):
    def test_each_value_type_is_the_repr_of_its_python_value(self):
        for expr, value in VALUES:
            with self.subTest(expr=expr):
                self.assertEqual(self.sql(f"SELECT {expr} AS v"), listing([{"v": value}]))

    def test_all_types_in_one_row_and_null_row(self):
        columns = ", ".join(f"{expr} AS c{i}" for i, (expr, _) in enumerate(VALUES))
        nulls = ", ".join(f"NULL AS c{i}" for i in range(len(VALUES)))
        expected = [{f"c{i}": value for i, (_, value) in enumerate(VALUES)},
                    {f"c{i}": None for i in range(len(VALUES))}]
        # Each column keeps the type of its first row.
        query = f"SELECT {columns} UNION ALL SELECT {nulls}"
        self.assertEqual(self.sql(query), listing(expected))

    def test_column_names(self):
        cases = [
            ('SELECT 1 AS a, 2 AS b, 3 AS a', [{"a": 3, "b": 2}]),
            ('SELECT 1 AS "it\'s", 2 AS "say ""x""", 3 AS "\u00e9\\"', [{"it's": 1, 'say "x"': 2, "\u00e9\\": 3}]),
            ("SELECT FROM generate_series(1, 2)", [{}, {}]),
            ("SELECT 1 AS n WHERE false", []),
        ]
        for query, rows in cases:
            with self.subTest(query=query):
                self.assertEqual(self.sql(query), listing(rows))

    def test_styles_the_reader_does_not_know_keep_the_text(self):
        self.assertEqual(
            self.sql("SELECT set_config('DateStyle', 'German', false) AS s, date '2024-01-02' AS d, "
                     "timestamp '2024-01-02 03:04:05' AS t"),
            listing([{"s": "German, DMY", "d": "02.01.2024", "t": "02.01.2024 03:04:05"}]))
        self.assertEqual(
            self.sql("SELECT set_config('IntervalStyle', 'iso_8601', false) AS s, interval '1 day' AS i"),
            listing([{"s": "iso_8601", "i": "P1D"}]))
        self.assertEqual(self.sql("SELECT date '2024-01-02' AS d"), listing([{"d": datetime.date(2024, 1, 2)}]))

    def test_large_listing(self):
        query = ("SELECT g AS id, 'name ' || g AS name, g * 1.25::float8 AS score, "
                 "((g % 1000) * 0.125)::numeric(12, 3) AS amount, "
                 "timestamp '2024-01-01' + g * interval '1 minute' AS at FROM generate_series(1, 5000) g")
        base = datetime.datetime(2024, 1, 1)
        expected = [{"id": g, "name": f"name {g}", "score": g * 1.25, "amount": Decimal(f"{(g % 1000) * 0.125:.3f}"),
                     "at": base + datetime.timedelta(minutes=g)} for g in range(1, 5001)]
        self.assertEqual(self.sql(query), listing(expected))


if __name__ == "__main__":
    unittest.main()
