"""End-to-end tests of documents_bridge, driven through tools/host.py against
the in-memory wire-protocol server of tests/support/mongo_server.py.

That server differs from a real one in a few ways (listed at the end of
mongo_server.py); the tests below avoid what it cannot do: every _id is an
ObjectId there, so duplicate ids are provoked with 24-hex-digit strings,
integral doubles come back as integers, and authentication always fails.
"""
import json
import os
import re
import subprocess
import textwrap
import time
import unittest

import harness
from mongo_server import MongoServer
from standin import closed_port

MODULE = "documents_bridge"
LOGGER = "halvarine_mcp_marketplace.documents_bridge"
MONGO_VARS = ("MONGO_URI", "MONGO_DATABASE")
BANNER = "MongoDB MCP Server starting..."
CONNECTED = f"INFO:{LOGGER}:\u2705 Connected to MongoDB: "
FAILED = f"ERROR:{LOGGER}:\u274c Failed to connect to MongoDB: "
MISSING = f"ERROR:{LOGGER}:Missing MONGO_URI environment variable"
PASSWORD = "Pw0rd-9xQ"
OID = re.compile(r"^[0-9a-f]{24}$")


def host_args(uri=None, database=None):
    args = []
    if uri is not None:
        args.append(f"mongo_uri={uri}")
    if database is not None:
        args.append(f"database_name={database}")
    return args


def start_host(uri, database=None):
    return harness.Server(MODULE, args=host_args(uri, database), clear_env=MONGO_VARS).start(ready=BANNER)


def run_python(code, timeout=harness.DEFAULT_TIMEOUT):
    """Runs a script in a child interpreter that imports the package."""
    p = subprocess.run([harness.PYTHON, "-c", textwrap.dedent(code)], capture_output=True, timeout=timeout,
                       env=harness.child_env())
    return p.returncode, p.stdout.decode(), p.stderr.decode("utf-8", "backslashreplace")


def error_item(text):
    return [{"type": "json", "text": "error: " + text}]


def status_item(text):
    return [{"type": "text", "text": text}]


class ToolsTest(unittest.TestCase):
    """One wire-protocol server and one connector for the class; each test
    works in collections of its own."""

    @classmethod
    def setUpClass(cls):
        cls.mongo = MongoServer()
        cls.mongo.start()
        try:
            cls.srv = start_host(cls.mongo.uri)
        except BaseException:
            cls.mongo.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.srv.stop()
        cls.mongo.stop()

    def tool(self, name, arguments=None):
        result = self.srv.call_tool(name, arguments)
        self.assertTrue(result["success"], result)
        self.assertEqual(list(result), ["success", "type", "tool", "content", "timestamp"])
        return result["content"]

    def insert(self, collection, document):
        content = self.tool("mongodb_insert_document", {"collection": collection, "document": document})
        self.assertEqual(len(content), 1)
        self.assertEqual(content[0]["type"], "text", content)
        prefix = "Inserted document ID: "
        self.assertTrue(content[0]["text"].startswith(prefix), content)
        return content[0]["text"][len(prefix):]

    def find(self, collection, **query):
        args = {"collection": collection, **query}
        content = self.tool("mongodb_find_documents", args)
        self.assertEqual(len(content), 1)
        self.assertEqual(list(content[0]), ["type", "json"], content)
        self.assertEqual(content[0]["type"], "json")
        return content[0]["json"]

    # -- start and identity ------------------------------------------------
    def test_start_lines_in_order(self):
        lines = self.srv.stderr_lines
        first = lines.index(CONNECTED + "testdb")
        self.assertEqual(lines[first + 1], BANNER)
        self.assertFalse(any(self.mongo.uri in line for line in lines))

    def test_identity_and_tools_list_golden(self):
        reply = self.srv.request("initialize", {"protocolVersion": "2024-11-05"})
        self.assertEqual(reply["result"]["serverInfo"], {"name": "mongodb-server", "version": "1.0.0"})
        reply = harness.tools_list_matches_golden(self, self.srv, "documents_bridge_tools.json")
        result = self.srv.call_tool("mongodb_Find_Documents", {"collection": "x"})
        self.assertEqual(result["available_tools"],
                         ["mongodb_list_collections", "mongodb_find_documents", "mongodb_insert_document",
                          "mongodb_update_document", "mongodb_delete_document"])

    # -- list ----------------------------------------------------------------
    def test_list_collections(self):
        self.insert("list_a", {"k": 1})
        self.insert("list_b", {"k": 2})
        content = self.tool("mongodb_list_collections", {"ignored": True})
        self.assertEqual(len(content), 1)
        self.assertEqual(list(content[0]), ["type", "text"])
        self.assertEqual(content[0]["type"], "json")
        names = content[0]["text"]
        self.assertIsInstance(names, list)
        self.assertTrue({"list_a", "list_b"} <= set(names), names)

    def test_list_on_an_empty_database(self):
        srv = start_host(self.mongo.uri, "emptydb")
        try:
            result = srv.call_tool("mongodb_list_collections")
            self.assertEqual(result["content"], [{"type": "json", "text": []}])
        finally:
            srv.stop()

    # -- insert and find -----------------------------------------------------------
    def test_inserted_documents_come_back_in_extended_json(self):
        doc = {"name": "caf\u00e9 \u2705", "n": 7, "big": 9007199254740993, "neg": -9007199254740993, "f": 1.5,
               "ok": True, "none": None, "tags": ["a", 1, [], {}], "sub": {"z": 1, "a": {"deep": "x\"y\\z"}}}
        oid = self.insert("roundtrip", doc)
        self.assertRegex(oid, OID)
        text = self.find("roundtrip")
        self.assertEqual(text, textwrap.dedent(f"""\
            [
              {{
                "_id": {{
                  "$oid": "{oid}"
                }},
                "name": "caf\\u00e9 \\u2705",
                "n": 7,
                "big": 9007199254740993,
                "neg": -9007199254740993,
                "f": 1.5,
                "ok": true,
                "none": null,
                "tags": [
                  "a",
                  1,
                  [],
                  {{}}
                ],
                "sub": {{
                  "z": 1,
                  "a": {{
                    "deep": "x\\"y\\\\z"
                  }}
                }}
              }}
            ]"""))
        # The reply line itself stays one ASCII line.
        raw = self.srv.stdout_lines[-1]
        self.assertTrue(raw.isascii() and raw.endswith(b"}\n") and raw.count(b"\n") == 1)

    def test_find_queries(self):
        for n in (1, 2, 3):
            self.insert("finds", {"n": n})
        def ns(text):
            return [d["n"] for d in json.loads(text)]
        self.assertEqual(ns(self.find("finds")), [1, 2, 3])
        self.assertEqual(ns(self.find("finds", query={})), [1, 2, 3])
        self.assertEqual(ns(self.find("finds", query=None)), [1, 2, 3])
        self.assertEqual(ns(self.find("finds", query={"n": {"$gte": 2}})), [2, 3])
        self.assertEqual(self.find("finds", query={"n": 99}), "[]")
        self.assertEqual(self.find("no_such_collection"), "[]")

    def test_inserted_id_texts(self):
        # An id brought along is reported in its text form.
        self.assertEqual(self.insert("ids", {"_id": "0123456789abcdef01234567", "v": 1}), "0123456789abcdef01234567")
        self.assertEqual(self.insert("ids", {"v": 2, "_id": 42}), "42")
        self.assertRegex(self.insert("ids", {"v": 3}), OID)
        again = self.tool("mongodb_insert_document",
                          {"collection": "ids", "document": {"_id": "0123456789abcdef01234567"}})
        self.assertEqual(len(again), 1)
        self.assertEqual(again[0]["type"], "json")
        self.assertTrue(again[0]["text"].startswith("error: "), again)
        self.assertEqual(len(json.loads(self.find("ids"))), 3)

    # -- update ----------------------------------------------------------------------
    def test_update_counts(self):
        for n in (1, 1, 2):
            self.insert("updates", {"n": n, "tag": "old"})
        upd = lambda q, u: self.tool("mongodb_update_document", {"collection": "updates", "query": q, "update": u})
        self.assertEqual(upd({"n": 1}, {"tag": "new"}), status_item("Matched: 2, Modified: 2"))
        self.assertEqual(upd({"n": 1}, {"tag": "new"}), status_item("Matched: 2, Modified: 0"))
        self.assertEqual(upd({}, {"tag": "new"}), status_item("Matched: 3, Modified: 1"))
        self.assertEqual(upd({"n": 99}, {"tag": "x"}), status_item("Matched: 0, Modified: 0"))
        docs = json.loads(self.find("updates"))
        self.assertEqual([(d["n"], d["tag"]) for d in docs], [(1, "new"), (1, "new"), (2, "new")])

    # -- delete ----------------------------------------------------------------------
    def test_delete_counts(self):
        for n in (1, 2, 2, 3):
            self.insert("deletes", {"n": n})
        dele = lambda q: self.tool("mongodb_delete_document", {"collection": "deletes", "query": q})
        self.assertEqual(dele({"n": 1}), status_item("Deleted 1 documents"))
        self.assertEqual(dele({"n": 2}), status_item("Deleted 2 documents"))
        self.assertEqual(dele({"n": 99}), status_item("Deleted 0 documents"))
        self.assertEqual(dele({}), status_item("Deleted 1 documents"))
        self.assertEqual(self.find("deletes"), "[]")

    # -- failures --------------------------------------------------------------------
    def test_missing_members(self):
        cases = [
            ("mongodb_find_documents", {}, "'collection'"),
            ("mongodb_insert_document", {}, "'collection'"),
            ("mongodb_insert_document", {"collection": "m"}, "'document'"),
            ("mongodb_update_document", {"collection": "m"}, "'query'"),
            ("mongodb_update_document", {"collection": "m", "query": {}}, "'update'"),
            ("mongodb_delete_document", {"collection": "m"}, "'query'"),
        ]
        for tool, args, text in cases:
            with self.subTest(tool=tool, args=args):
                self.assertEqual(self.tool(tool, args), error_item(text))
        # Without any argument object at all.
        self.assertEqual(self.tool("mongodb_delete_document"), error_item("'collection'"))

    def test_values_refused_before_the_server(self):
        big = 2 ** 64
        cases = [
            ("mongodb_find_documents", {"collection": "r", "query": [1]}, "filter must be an instance of dict"),
            ("mongodb_find_documents", {"collection": "r", "query": "x"}, "filter must be an instance of dict"),
            ("mongodb_update_document", {"collection": "r", "query": None, "update": {"a": 1}},
             "filter must be an instance of dict"),
            ("mongodb_delete_document", {"collection": "r", "query": None}, "filter must be an instance of dict"),
            ("mongodb_insert_document", {"collection": "r", "document": ["x"]}, "document must be an instance of dict"),
            ("mongodb_update_document", {"collection": "r", "query": {}, "update": 5},
             "update must be an instance of dict"),
            ("mongodb_insert_document", {"collection": "r", "document": {"n": big}},
             "MongoDB can only handle up to 8-byte ints"),
            ("mongodb_find_documents", {"collection": "r", "query": {"n": -big}},
             "MongoDB can only handle up to 8-byte ints"),
            ("mongodb_insert_document", {"collection": "r", "document": {"a\u0000b": 1}},
             "Key names must not contain the NULL byte"),
            ("mongodb_find_documents", {"collection": 5}, "name must be an instance of str"),
            ("mongodb_find_documents", {"collection": None}, "name must be an instance of str"),
            ("mongodb_insert_document", {"collection": "", "document": {}}, "collection names cannot be empty"),
            ("mongodb_insert_document", {"collection": "a$b", "document": {}},
             "collection names must not contain '$': 'a$b'"),
            ("mongodb_delete_document", {"collection": ".x", "query": {}},
             "collection names must not start or end with '.': '.x'"),
            ("mongodb_update_document", {"collection": "a\u0000", "query": {}, "update": {}},
             "collection names must not contain the null character"),
            # The name is checked before the other members are read.
            ("mongodb_insert_document", {"collection": "a..b"}, "collection names must not contain '..': 'a..b'"),
        ]
        for tool, args, text in cases:
            with self.subTest(tool=tool, args=args):
                self.assertEqual(self.tool(tool, args), error_item(text))
        self.assertEqual(self.find("r"), "[]")
        self.assertNotIn("r", self.tool("mongodb_list_collections")[0]["text"])

    def test_server_refusal_is_an_error_item(self):
        self.insert("srv", {"a": 1})
        content = self.tool("mongodb_find_documents", {"collection": "srv", "query": {"$bogus": 1}})
        self.assertEqual(len(content), 1)
        self.assertEqual(content[0]["type"], "json")
        self.assertTrue(content[0]["text"].startswith("error: ") and len(content[0]["text"]) > 7, content)
        # The server goes on serving.
        self.assertEqual(len(json.loads(self.find("srv"))), 1)

    def test_unacknowledged_writes_report_no_counts(self):
        # With w=0 the server reports nothing back: the insert still knows its
        # id, but update and delete have no counts and must not claim 0.
        # (Only writes here: the test server answers unacknowledged writes
        # anyway, which would confuse a later read on the same connection.)
        srv = start_host(self.mongo.uri + "/?w=0", "unacked")
        try:
            content = srv.call_tool("mongodb_insert_document", {"collection": "w", "document": {"a": 1}})["content"]
            self.assertEqual(content[0]["type"], "text", content)
            self.assertRegex(content[0]["text"], r"^Inserted document ID: [0-9a-f]{24}$")
            cases = [
                ("mongodb_update_document", {"collection": "w", "query": {}, "update": {"a": 2}}, "matchedCount"),
                ("mongodb_delete_document", {"collection": "w", "query": {}}, "deletedCount"),
            ]
            for tool, args, count in cases:
                with self.subTest(tool=tool):
                    self.assertEqual(srv.call_tool(tool, args)["content"],
                                     error_item(count + " is not available: the write was not acknowledged"))
        finally:
            srv.stop()

    def test_calls_from_several_threads_are_serialised(self):
        code = f"""
            import asyncio, threading
            from halvarine_mcp_marketplace.documents_bridge import MongoDBAtlasConnector
            c = MongoDBAtlasConnector(mongo_uri={self.mongo.uri!r}, database_name="threads")
            asyncio.run(c.init_db())
            bad = []
            def work(t):
                for i in range(15):
                    items = asyncio.run(c._insert_document({{"collection": "t", "document": {{"t": t, "i": i}}}}))
                    if items[0]["type"] != "text":
                        bad.append(items)
            threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
            for t in threads: t.start()
            for t in threads: t.join()
            import json
            docs = json.loads(asyncio.run(c._find_documents({{"collection": "t"}}))[0]["json"])
            print(len(docs), bad)
        """
        rc, out, err = run_python(code)
        self.assertEqual((rc, out), (0, "60 []\n"), err)


class ServerDownTest(unittest.TestCase):
    def test_down_at_the_first_tool_call(self):
        port = closed_port()
        srv = start_host(f"mongodb://127.0.0.1:{port}", "shop")
        try:
            self.assertIn(CONNECTED + "shop", srv.stderr_lines)
            calls = [("mongodb_list_collections", None),
                     ("mongodb_find_documents", {"collection": "c"}),
                     ("mongodb_insert_document", {"collection": "c", "document": {"a": 1}}),
                     ("mongodb_update_document", {"collection": "c", "query": {}, "update": {"a": 2}}),
                     ("mongodb_delete_document", {"collection": "c", "query": {}})]
            for i, (tool, args) in enumerate(calls):
                with self.subTest(tool=tool):
                    started = time.monotonic()
                    result = srv.call_tool(tool, args)
                    self.assertLess(time.monotonic() - started, 15)
                    self.assertTrue(result["success"], result)
                    [item] = result["content"]
                    self.assertEqual(item["type"], "json")
                    self.assertTrue(item["text"].startswith("error: "), item)
                    if i == 0:
                        # The first failure names the unreachable server; the
                        # driver then waits a few seconds before trying again.
                        self.assertIn(f"127.0.0.1:{port}", item["text"])
            self.assertEqual(srv.request("prompts/list")["result"], {"prompts": []})
            # Once the server is up, the same connector reaches it.
            with MongoServer(port=port):
                deadline = time.monotonic() + 20
                while True:
                    content = srv.call_tool("mongodb_list_collections")["content"]
                    if content == [{"type": "json", "text": []}] or time.monotonic() > deadline:
                        break
                    time.sleep(0.5)
                self.assertEqual(content, [{"type": "json", "text": []}])
        finally:
            srv.stop()

    def test_driver_calls_release_the_gil(self):
        # A peer that accepts connections and never answers keeps the driver
        # waiting for its connect time-out; a Python thread must run meanwhile.
        code = """
            import asyncio, socket, threading, time
            from halvarine_mcp_marketplace.documents_bridge import MongoDBAtlasConnector
            peer = socket.socket(); peer.bind(("127.0.0.1", 0)); peer.listen(8)
            port = peer.getsockname()[1]
            c = MongoDBAtlasConnector(mongo_uri=f"mongodb://127.0.0.1:{port}/?connectTimeoutMS=1500")
            asyncio.run(c.init_db())
            ticks, done = [0], threading.Event()
            def spin():
                while not done.is_set():
                    ticks[0] += 1
                    time.sleep(0.01)
            t = threading.Thread(target=spin); t.start()
            started = time.monotonic()
            items = asyncio.run(c._list_collections({}))
            took = time.monotonic() - started
            done.set(); t.join()
            print(items[0]["type"], items[0]["text"].startswith("error: "), took > 1.0, ticks[0] > 50)
        """
        rc, out, err = run_python(code)
        self.assertEqual((rc, out), (0, "json True True True\n"), err)


class ConstructorTest(unittest.TestCase):
    def test_missing_connection_string_ends_the_process(self):
        for args in ([], ["mongo_uri:json=null"], ["mongo_uri="]):
            with self.subTest(args=args):
                rc, out, err = harness.run_to_exit(MODULE, args, clear_env=MONGO_VARS)
                self.assertEqual(rc, 1, err)
                self.assertEqual(out, b"")
                self.assertEqual([l for l in err.splitlines() if l.startswith(("ERROR", "INFO", "WARNING"))],
                                 [MISSING])
                self.assertNotIn(BANNER, err)

    def test_argument_types_are_checked_first(self):
        # The constructor's type check, as the host shows it: one line.
        cases = [
            (["mongo_uri:int=5"], "mongo_uri as str, not int"),
            (["mongo_uri=mongodb://h", "database_name:json=null"], "database_name as str, not NoneType"),
            (["mongo_uri:json=[]", "database_name:int=1"], "mongo_uri as str, not list"),
            # The type check comes before the missing-string check.
            (["database_name:int=1"], "database_name as str, not int"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                name = text.partition(" ")[0]
                self.assertEqual(harness.run_to_exit(MODULE, args, clear_env=MONGO_VARS),
                                 (2, b"", f"host.py: MongoDBAtlasConnector takes {text}; give it as {name}=VALUE\n"))

    def test_state_before_and_after_the_start(self):
        code = """
            import asyncio
            from halvarine_mcp_marketplace.documents_bridge import MongoDBAtlasConnector
            c = MongoDBAtlasConnector(mongo_uri="mongodb://127.0.0.1:1")
            print(c.mongo_uri, c.database_name, c.client, c.db, len(c.tools))
            asyncio.run(c._find_documents({"collection": "x"}))
            print(asyncio.run(c._list_collections({})))
            asyncio.run(c.init_db())
            print(c.client is not None, c.db is not None)
            p = MongoDBAtlasConnector("mongodb://127.0.0.1:1", "other")
            print(p.database_name)
        """
        rc, out, err = run_python(code)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.splitlines(), [
            "mongodb://127.0.0.1:1 testdb None None 5",
            "[{'type': 'json', 'text': 'error: MongoDB client is not started'}]",
            "True True",
            "other",
        ])
        self.assertIn(CONNECTED + "testdb", err)

    def test_refused_at_the_start(self):
        cases = [
            ("mongodb://127.0.0.1:1", "a.b", "database names cannot contain the character '.'"),
            ("mongodb://127.0.0.1:1", "", "database name cannot be the empty string"),
            ("mongodb://127.0.0.1:1", "my db", "database names cannot contain the character ' '"),
            ("http://127.0.0.1:1", "testdb", None),
            ("mongodb://", "testdb", None),
            ("mongodb://127.0.0.1:1/?connectTimeoutMS=soon", "testdb", None),
        ]
        for uri, database, text in cases:
            with self.subTest(uri=uri, database=database):
                rc, out, err = harness.run_to_exit(MODULE, host_args(uri, database), clear_env=MONGO_VARS)
                self.assertEqual(rc, 1, err)
                self.assertEqual(out, b"")
                failures = [l for l in err.splitlines() if l.startswith(FAILED)]
                self.assertEqual(len(failures), 1, err)
                if text is not None:
                    self.assertEqual(failures[0], FAILED + text)
                else:
                    self.assertGreater(len(failures[0]), len(FAILED))
                self.assertNotIn(BANNER, err)
                self.assertNotIn(CONNECTED, err)

    def test_connection_string_stays_out_of_every_text(self):
        userinfo = f"app:{PASSWORD}"
        uris = [
            f"mongodb://{userinfo}@",                                   # refused by the driver
            f"mongodb://{userinfo}@127.0.0.1:1/?connectTimeoutMS=soon",  # refused option
            f"mongodb://{userinfo}@127.0.0.1:1/db name",                 # refused database part
        ]
        for uri in uris:
            with self.subTest(uri=uri):
                rc, out, err = harness.run_to_exit(MODULE, host_args(uri), clear_env=MONGO_VARS)
                self.assertEqual(rc, 1, err)
                self.assertIn(FAILED, err)
                for text in (out.decode(), err):
                    self.assertNotIn(PASSWORD, text)
                    self.assertNotIn(userinfo, text)

    def test_driver_texts_are_scrubbed_at_tool_calls(self):
        port = closed_port()
        uri = f"mongodb://app:{PASSWORD}@127.0.0.1:{port}/?unknownOption=1&tlsCertificateKeyFilePassword=Kfp-31x"
        srv = start_host(uri)
        try:
            result = srv.call_tool("mongodb_list_collections")
            self.assertTrue(result["content"][0]["text"].startswith("error: "), result)
            # The driver's own warning goes through the module logger, never to stdout.
            srv.wait_stderr(f"WARNING:{LOGGER}:driver (")
        finally:
            srv.stop()
        everything = b"".join(srv.stdout_lines).decode() + "\n".join(srv.stderr_lines)
        for secret in (PASSWORD, "Kfp-31x", uri):
            self.assertNotIn(secret, everything)
        for line in srv.stdout_lines:
            self.assertTrue(line.startswith(b'{"jsonrpc": "2.0", '), line)

    def test_refused_credentials_show_at_the_tool_call(self):
        # The test server refuses every login, which stands for wrong credentials.
        with MongoServer() as mongo:
            uri = f"mongodb://app:{PASSWORD}@127.0.0.1:{mongo.port}/"
            srv = start_host(uri, "vault")
            try:
                result = srv.call_tool("mongodb_find_documents", {"collection": "c"})
                [item] = result["content"]
                self.assertEqual(item["type"], "json")
                self.assertTrue(item["text"].startswith("error: "), item)
            finally:
                srv.stop()
            everything = b"".join(srv.stdout_lines).decode() + "\n".join(srv.stderr_lines)
            self.assertNotIn(PASSWORD, everything)


if __name__ == "__main__":
    unittest.main()
