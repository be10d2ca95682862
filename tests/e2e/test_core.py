"""The server core end to end: a real host process serving the fixture
connector. Reply lines are checked byte for byte; the stderr lines of each
turn of the loop (everything after its "✅ Still running..." line) exactly,
except that a logged failure's details are matched by their last line only.
"""
import itertools
import json
import os
import re
import signal
import subprocess
import textwrap
import time
import unittest
from datetime import datetime

import harness
from harness import TEST_MODULES, Server, run_to_exit

harness.need_test_modules()

MODULE = "fixture_bridge"
LIVE = "✅ Still running..."
EOF_RECORD = "INFO:fixture_bridge:stdin EOF detected; waiting for reconnect..."
INCOMING = "📩 Incoming request: "
TOOL_TRACE = "🛠️ handle_tools_call: "
HANDLING_ERROR = "ERROR:fixture_bridge:Error handling request"
RUN_LOOP_ERROR = "ERROR:root:Server error in run loop"
TIMESTAMP = re.compile(r'"timestamp": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{6})?\+00:00)"')

INIT_RESULT = ('{"protocolVersion": "2025-06-18", "capabilities": {"tools": {}, "resources": {}, "prompts": {}}, '
               '"serverInfo": {"name": "fixture-server", "version": "0.1.0"}}')
TOOLS_RESULT = ('{"tools": [{"name": "echo", "description": "Echo the arguments", "inputSchema": '
                '{"type": "object", "properties": {}}}, {"name": "fail", "description": "Fail on a missing member", '
                '"inputSchema": {"type": "object", "properties": {}}}]}')
AVAILABLE = '["echo", "fail", "empty", "nap", "bad_json"]'


class Tail(str):
    """Expected stderr item: a logged failure's details (any number of
    traceback lines) whose last line is this text."""


def ok(id_json, result):
    return f'{{"jsonrpc": "2.0", "id": {id_json}, "result": {result}}}'


def err(id_json, message):
    return f'{{"jsonrpc": "2.0", "id": {id_json}, "error": {{"code": -32603, "message": {json.dumps(message)}}}}}'


def called(tool, content="[]"):
    return f'{{"success": true, "type": "tools_call", "tool": "{tool}", "content": {content}, "timestamp": "TS"}}'


def unknown(name):
    return (f'{{"success": false, "type": "tools_call", "error": {json.dumps("Unknown tool: " + name)}, '
            f'"available_tools": {AVAILABLE}}}')


def echoed(args):
    text = json.dumps(args, indent=2)
    return json.dumps([{"type": "text", "text": text}])


def answered(request_repr, reply, *middle):
    """A turn that ends in a reply."""
    return [INCOMING + request_repr, *middle, "response_json: " + reply]


def refused(request_repr, id_json, exc_type, message, *middle):
    """A turn whose request fails inside handle_request: logged, error reply."""
    return answered(request_repr, err(id_json, message), *middle, HANDLING_ERROR, Tail(f"{exc_type}: {message}"))


def arg_text(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


def server_error(message, exc_type="TypeError"):
    return ["Server error: " + message, RUN_LOOP_ERROR, Tail(f"{exc_type}: {message}")]


def normalise_timestamps(text):
    """Replaces every timestamp of the right form by TS (one of another form
    stays and fails the comparison)."""
    return TIMESTAMP.sub('"timestamp": "TS"', text)


def split_turns(stderr_lines):
    """Banner lines, then one list per turn (the lines after each liveness line)."""
    turns, head = [], []
    for line in stderr_lines:
        if line == LIVE:
            turns.append([])
        elif turns:
            turns[-1].append(line)
        else:
            head.append(line)
    return head, turns


def run_batch(lines, args=(), env=None):
    """Feeds `lines` (str or bytes, no line feed) in one go, waits until the
    server has met end of input, stops it. Returns (stdout bytes, banner
    lines, turns)."""
    data = b"".join((l.encode() if isinstance(l, str) else l) + b"\n" for l in lines)
    srv = Server(MODULE, args=args, env=env, modules_dir=TEST_MODULES)
    with srv:
        srv.send_raw(data)
        srv.close_stdin()
        srv.wait_stderr(EOF_RECORD)
    head, turns = split_turns(srv.stderr_lines)
    return b"".join(srv.stdout_lines), head, turns


class TurnChecks:
    def assertTurn(self, got, expected):
        """Compares a turn's stderr lines; a Tail item matches the detail
        lines of a logged failure up to and including its last line."""
        i = 0
        for item in expected:
            if isinstance(item, Tail):
                while i < len(got) and got[i] != item:
                    i += 1
                self.assertLess(i, len(got), f"no detail line {item!r} in {got!r}")
                i += 1
            else:
                self.assertLess(i, len(got), f"missing {item!r} in {got!r}")
                self.assertEqual(got[i], item, f"turn: {got!r}")
                i += 1
        self.assertEqual(got[i:], [], f"unexpected lines after {expected!r}")

    def run_cases(self, cases, args=()):
        """cases: (label, input line, expected reply line or None, expected
        turn). One server serves all of them, one turn per line."""
        stdout, head, turns = run_batch([c[1] for c in cases], args=args)
        self.assertEqual(head, ["Fixture MCP Server starting..."])
        self.assertTrue(all(b < 0x80 for b in stdout), "reply lines are pure ASCII")
        out_lines = normalise_timestamps(stdout.decode()).splitlines(keepends=True)
        self.assertGreaterEqual(len(turns), len(cases) + 1)
        self.assertEqual(turns[len(cases)], [EOF_RECORD])
        written = 0
        for (label, line, reply, turn), got in zip(cases, turns):
            with self.subTest(label, line=line):
                n = sum(1 for g in got if g.startswith("response_json: "))
                mine = out_lines[written:written + n]
                written += n
                self.assertEqual(mine, [reply + "\n"] if reply is not None else [])
                expected = [normalise_timestamps(t) if not isinstance(t, Tail) else t for t in turn]
                got = [normalise_timestamps(g) for g in got]
                self.assertTurn(got, expected)
        self.assertEqual(written, len(out_lines), "stdout holds only the replies of the cases")
        return out_lines


_ids = itertools.count(1000)


def tool_case(label, params, reply_result, trace=None, id_=None):
    """A tools/call case. `trace` is the expected dispatcher line (None: no
    line); a reply_result of ('error', message, exc) is a refused call."""
    id_ = id_ if id_ is not None else next(_ids)
    line = json.dumps({"id": id_, "method": "tools/call", "params": params})
    req = repr({"id": id_, "method": "tools/call", "params": params})
    middle = [TOOL_TRACE + trace] if trace is not None else []
    if isinstance(reply_result, tuple):
        _, message, exc = reply_result
        return (label, line, err(id_, message), refused(req, id_, exc, message, *middle))
    reply = ok(id_, reply_result)
    return (label, line, reply, answered(req, reply, *middle))


# ------------------------------------------------------------------ cases ----

def protocol_cases():
    c = []
    # initialize, tools/list, resources/list, prompts/list
    c += [
        ("initialize asks another version", '{"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "1999-01-01"}}',
         ok(1, INIT_RESULT), answered("{'jsonrpc': '2.0', 'id': 1, 'method': 'initialize', 'params': {'protocolVersion': '1999-01-01'}}", ok(1, INIT_RESULT))),
        ("initialize without params", '{"id": 2, "method": "initialize"}',
         ok(2, INIT_RESULT), answered("{'id': 2, 'method': 'initialize'}", ok(2, INIT_RESULT))),
        ("initialize params null", '{"id": 3, "method": "initialize", "params": null}',
         err(3, arg_text("params", "dict", "NoneType")),
         refused("{'id': 3, 'method': 'initialize', 'params': None}", 3, "TypeError", arg_text("params", "dict", "NoneType"))),
        ("initialize params array", '{"id": 4, "method": "initialize", "params": []}',
         err(4, arg_text("params", "dict", "list")),
         refused("{'id': 4, 'method': 'initialize', 'params': []}", 4, "TypeError", arg_text("params", "dict", "list"))),
        ("tools/list", '{"id": 5, "method": "tools/list"}',
         ok(5, TOOLS_RESULT), answered("{'id': 5, 'method': 'tools/list'}", ok(5, TOOLS_RESULT))),
        ("tools/list params null", '{"id": 6, "method": "tools/list", "params": null}',
         err(6, arg_text("params", "dict", "NoneType")),
         refused("{'id': 6, 'method': 'tools/list', 'params': None}", 6, "TypeError", arg_text("params", "dict", "NoneType"))),
    ]
    for i, (method, key) in enumerate([("resources/list", "resources"), ("prompts/list", "prompts")]):
        for j, params in enumerate(["", ', "params": null', ', "params": "x"']):
            id_ = 10 + 3 * i + j
            req = json.loads(f'{{"id": {id_}, "method": "{method}"{params}}}')
            reply = ok(id_, f'{{"{key}": []}}')
            c.append((f"{method} {params or 'no params'}", json.dumps(req), reply, answered(repr(req), reply)))

    # tools/call: where the name comes from
    empty_ran = called("empty")
    c += [
        tool_case("name from tool", {"tool": "empty"}, empty_ran, "empty, args=None"),
        tool_case("name from name", {"name": "empty"}, empty_ran, "empty, args=None"),
        tool_case("name from toolName", {"toolName": "empty"}, empty_ran, "empty, args=None"),
        tool_case("tool wins over name and toolName", {"tool": "empty", "name": "echo", "toolName": "fail"}, empty_ran, "empty, args=None"),
        tool_case("empty name falls to toolName", {"name": "", "toolName": "empty"}, empty_ran, "empty, args=None"),
        tool_case("toolName taken unchanged when empty", {"toolName": ""}, unknown(""), ", args=None"),
        tool_case("toolName taken unchanged when 0", {"tool": "", "toolName": 0},
                  ("error", arg_text("tool_name", "str", "int"), "TypeError")),
        tool_case("no name at all", {"arguments": {"a": 1}}, ("error", arg_text("tool_name", "str", "NoneType"), "TypeError")),
        tool_case("name 5", {"name": 5}, ("error", arg_text("tool_name", "str", "int"), "TypeError")),
        tool_case("name a list", {"name": ["echo"]}, ("error", arg_text("tool_name", "str", "list"), "TypeError")),
        tool_case("toolName null", {"toolName": None}, ("error", arg_text("tool_name", "str", "NoneType"), "TypeError")),
        tool_case("tool_name checked before arguments", {"name": 5, "arguments": []},
                  ("error", arg_text("tool_name", "str", "int"), "TypeError")),
    ]
    for falsy in ["", 0, 0.0, False, None, [], {}]:
        c.append(tool_case(f"tool={falsy!r} is not set", {"tool": falsy, "name": "empty", "toolName": "echo"},
                           empty_ran, "empty, args=None"))
    for params, kind in [([], "list"), (None, "NoneType"), ("echo", "str"), (3, "int")]:
        c.append(tool_case(f"params {kind}", params,
                           ("error", f"'{kind}' object has no attribute 'get'", "AttributeError")))

    # tools/call: the argument object
    c += [
        tool_case("arguments absent", {"name": "echo"}, called("echo", echoed({})), "echo, args=None"),
        tool_case("arguments null", {"name": "echo", "arguments": None}, called("echo", echoed({})), "echo, args=None"),
        tool_case("arguments empty", {"name": "echo", "arguments": {}}, called("echo", '[{"type": "text", "text": "{}"}]'),
                  "echo, args={}"),
        tool_case("indented form of an empty array", {"name": "echo", "arguments": {"a": []}},
                  called("echo", '[{"type": "text", "text": "{\\n  \\"a\\": []\\n}"}]'), "echo, args={'a': []}"),
        tool_case("arguments of every kind", {"name": "echo", "arguments": {"a": [1, 2.5, True, None, "x"], "b": {"c": False}}},
                  called("echo", echoed({"a": [1, 2.5, True, None, "x"], "b": {"c": False}})),
                  "echo, args={'a': [1, 2.5, True, None, 'x'], 'b': {'c': False}}"),
    ]
    for value, kind in [([], "list"), ("x", "str"), (1, "int"), (1.5, "float"), (True, "bool")]:
        c.append(tool_case(f"arguments {kind}", {"name": "echo", "arguments": value},
                           ("error", arg_text("arguments", "dict", kind), "TypeError")))

    # tools/call: outcomes
    c += [
        tool_case("unknown tool", {"name": "nope", "arguments": {"a": 1}}, unknown("nope"), "nope, args={'a': 1}"),
        tool_case("names compare case included", {"name": "Echo"}, unknown("Echo"), "Echo, args=None"),
        tool_case("failing tool", {"name": "fail", "arguments": {"other": 1}},
                  "{\"success\": false, \"type\": \"tools_call\", \"tool\": \"fail\", \"error\": \"Tool execution failed: 'needed'\"}",
                  "fail, args={'other': 1}"),
        tool_case("tool returning an empty list", {"name": "empty", "arguments": {"x": 1}}, empty_ran, "empty, args={'x': 1}"),
        tool_case("tool text leaves as ASCII escapes", {"name": "nap", "arguments": {"seconds": 0}},
                  called("nap", '[{"type": "text", "text": "\\u2705 done \\ud83d\\udee0"}]'), "nap, args={'seconds': 0}"),
        ("reply with no JSON form", '{"id": 30, "method": "tools/call", "params": {"name": "bad_json"}}', None,
         [INCOMING + "{'id': 30, 'method': 'tools/call', 'params': {'name': 'bad_json'}}", TOOL_TRACE + "bad_json, args=None",
          *server_error("Object of type set is not JSON serializable")]),
    ]

    # notifications
    for label, line, shown, result in [
        ("initialized", '{"jsonrpc": "2.0", "method": "notifications/initialized"}',
         "{'jsonrpc': '2.0', 'method': 'notifications/initialized'}", "✅ Notification received: initialized"),
        ("initialized with id null", '{"method": "notifications/initialized", "id": null}',
         "{'method': 'notifications/initialized', 'id': None}", "✅ Notification received: initialized"),
        ("tools/call without id runs nothing", '{"method": "tools/call", "params": {"name": "fail"}}',
         "{'method': 'tools/call', 'params': {'name': 'fail'}}", "⚡ Ignored notification: tools/call"),
        ("initialize with id null", '{"method": "initialize", "id": null}',
         "{'method': 'initialize', 'id': None}", "⚡ Ignored notification: initialize"),
        ("no method", '{}', "{}", "⚡ Ignored notification: None"),
        ("method null", '{"method": null}', "{'method': None}", "⚡ Ignored notification: None"),
        ("method 5", '{"method": 5}', "{'method': 5}", "⚡ Ignored notification: 5"),
        ("method a list", '{"method": ["a", "b"]}', "{'method': ['a', 'b']}", "⚡ Ignored notification: ['a', 'b']"),
        ("method with a quote", '{"method": "it\'s"}', "{'method': \"it's\"}", "⚡ Ignored notification: it's"),
    ]:
        c.append(("notification " + label, line, None, [INCOMING + shown, result]))

    # methods that are not answered
    c += [
        ("initialized with an id", '{"id": 40, "method": "notifications/initialized"}',
         err(40, "Unknown method: notifications/initialized"),
         refused("{'id': 40, 'method': 'notifications/initialized'}", 40, "Exception", "Unknown method: notifications/initialized")),
        ("unknown method", '{"id": 41, "method": "foo"}', err(41, "Unknown method: foo"),
         refused("{'id': 41, 'method': 'foo'}", 41, "Exception", "Unknown method: foo")),
        ("method compared with case", '{"id": 42, "method": "Initialize"}', err(42, "Unknown method: Initialize"),
         refused("{'id': 42, 'method': 'Initialize'}", 42, "Exception", "Unknown method: Initialize")),
        ("id without method", '{"id": 43}', err(43, "Unknown method: None"),
         refused("{'id': 43}", 43, "Exception", "Unknown method: None")),
        ("method 5 with id", '{"id": 44, "method": 5}', err(44, "Unknown method: 5"),
         refused("{'id': 44, 'method': 5}", 44, "Exception", "Unknown method: 5")),
        ("method an object with id", '{"id": 45, "method": {"a": 1}}', err(45, "Unknown method: {'a': 1}"),
         refused("{'id': 45, 'method': {'a': 1}}", 45, "Exception", "Unknown method: {'a': 1}")),
    ]

    # ids of every kind are echoed; jsonrpc is ignored; members keep their order
    for label, id_text, id_out, id_shown in [
        ("id 0", "0", "0", "0"), ("id false", "false", "false", "False"), ("id true", "true", "true", "True"),
        ("id string", '"abc"', '"abc"', "'abc'"), ("id empty string", '""', '""', "''"),
        ("id object", '{"a": [1, {"b": null}]}', '{"a": [1, {"b": null}]}', "{'a': [1, {'b': None}]}"),
        ("id array", "[1, 2]", "[1, 2]", "[1, 2]"), ("id negative", "-7", "-7", "-7"),
        ("id big integer", "123456789012345678901234567890", "123456789012345678901234567890", "123456789012345678901234567890"),
        ("id real", "2.0", "2.0", "2.0"), ("id small real", "1e-5", "1e-05", "1e-05"),
        ("id large real", "1.5e16", "1.5e+16", "1.5e+16"), ("id real fraction", "0.1", "0.1", "0.1"),
        ("id with quote", '"it\'s"', '"it\'s"', '"it\'s"'),
        ("id with double quote", '"a\\"b"', '"a\\"b"', "'a\"b'"),
        ("id with both quotes", '"a\\"b\'c"', '"a\\"b\'c"', "'a\"b\\'c'"),
        ("id escapes", '"\\u007f\\u2705 done \\ud83d\\udee0 \\u00e9 \\"q\\" \\\\ / \\n\\t\\b\\f\\r\\u0001"',
         '"\\u007f\\u2705 done \\ud83d\\udee0 \\u00e9 \\"q\\" \\\\ / \\n\\t\\b\\f\\r\\u0001"',
         "'\\x7f✅ done 🛠 é \"q\" \\\\ / \\n\\t\\x08\\x0c\\r\\x01'"),
    ]:
        line = '{"jsonrpc": "2.0", "id": ' + id_text + ', "method": "prompts/list"}'
        reply = ok(id_out, '{"prompts": []}')
        c.append((label, line, reply, answered("{'jsonrpc': '2.0', 'id': " + id_shown + ", 'method': 'prompts/list'}", reply)))
    for label, line, shown in [
        ("jsonrpc 1.0", '{"jsonrpc": "1.0", "id": 50, "method": "resources/list"}', "{'jsonrpc': '1.0', 'id': 50, 'method': 'resources/list'}"),
        ("jsonrpc 5", '{"jsonrpc": 5, "id": 50, "method": "resources/list"}', "{'jsonrpc': 5, 'id': 50, 'method': 'resources/list'}"),
        ("jsonrpc absent", '{"id": 50, "method": "resources/list"}', "{'id': 50, 'method': 'resources/list'}"),
        ("members in input order", '{"method": "resources/list", "extra": {"z": 1, "a": 2}, "id": 50}',
         "{'method': 'resources/list', 'extra': {'z': 1, 'a': 2}, 'id': 50}"),
    ]:
        c.append((label, line, ok(50, '{"resources": []}'), answered(shown, ok(50, '{"resources": []}'))))

    # masking: trace and log lines only
    args = {"token": "tok-1", "code": "c-2", "items": [{"password": "pw-3"}, {"keep": "k", "access_token": {"inner": ["x"]}}],
            "Token": "T"}
    masked_args = ("{'token': '***', 'code': 'c-2', 'items': [{'password': '***'}, {'keep': 'k', 'access_token': '***'}], "
                   "'Token': 'T'}")
    reply = ok(60, called("echo", echoed(args)))
    c.append(("masked trace, real arguments", json.dumps({"id": 60, "method": "tools/call", "params": {"name": "echo", "arguments": args}}),
              reply, answered("{'id': 60, 'method': 'tools/call', 'params': {'name': 'echo', 'arguments': " + masked_args + "}}",
                              reply, TOOL_TRACE + "echo, args=" + masked_args)))
    secrets = ["authorization_code", "access_token", "refresh_token", "client_secret", "token", "api_token", "bot_token", "password"]
    id_obj = {name: i for i, name in enumerate(secrets)} | {"code": 9, "passwords": 10, "Password": {"x": 11}}
    id_in = json.dumps(id_obj)
    id_masked = json.dumps({k: ("***" if k in secrets else v) for k, v in id_obj.items()})
    id_masked_repr = repr({k: ("***" if k in secrets else v) for k, v in id_obj.items()})
    c.append(("masked reply echo", '{"id": ' + id_in + ', "method": "resources/list"}', ok(id_in, '{"resources": []}'),
              answered("{'id': " + id_masked_repr + ", 'method': 'resources/list'}", ok(id_masked, '{"resources": []}'))))

    # lines that are no request
    for label, line in [("empty line", ""), ("spaces", "    "), ("tabs and CR", "\t \r"),
                        ("Unicode white space", "\u00a0\u3000\u2028")]:
        c.append((label, line, None, []))
    for label, line, message in [
        ("not JSON", "nope", "Expecting value: line 1 column 1 (char 0)"),
        ("not JSON after spaces", "   nope", "Expecting value: line 1 column 1 (char 0)"),
        ("cut object", '{"id": 1,', "Expecting property name enclosed in double quotes: line 1 column 10 (char 9)"),
        ("trailing data", '{"id": 1} x', "Extra data: line 1 column 11 (char 10)"),
    ]:
        c.append((label, line, None, ["Invalid JSON: " + message]))
    for line, kind in [("[1,2]", "list"), ("5", "int"), ('"s"', "str"), ("null", "NoneType"), ("true", "bool"), ("1.0", "float")]:
        c.append((f"valid JSON, not an object: {line}", line, None, server_error(arg_text("request", "dict", kind))))
    # the server goes on after all of the above
    c.append(("still serving", '{"id": 99, "method": "tools/list"}', ok(99, TOOLS_RESULT),
              answered("{'id': 99, 'method': 'tools/list'}", ok(99, TOOLS_RESULT))))
    return c


class ProtocolTest(TurnChecks, unittest.TestCase):
    def test_requests_replies_and_trace_lines(self):
        self.run_cases(protocol_cases())

    def test_own_answers(self):
        own_init = '{"serverInfo": {"name": "own"}, "protocolVersion": "x"}'
        own_list = '{"tools": [], "own": true}'
        self.run_cases([
            ("own initialize", '{"id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18"}}', ok(1, own_init),
             answered("{'id': 1, 'method': 'initialize', 'params': {'protocolVersion': '2025-06-18'}}", ok(1, own_init))),
            ("own initialize reads no params", '{"id": 2, "method": "initialize", "params": null}', ok(2, own_init),
             answered("{'id': 2, 'method': 'initialize', 'params': None}", ok(2, own_init))),
            ("own tools/list", '{"id": 3, "method": "tools/list"}', ok(3, own_list),
             answered("{'id': 3, 'method': 'tools/list'}", ok(3, own_list))),
            # everything else stays the core's
            tool_case("tools/call", {"name": "empty"}, called("empty"), "empty, args=None", id_=4),
            ("unknown method", '{"id": 5, "method": "foo"}', err(5, "Unknown method: foo"),
             refused("{'id': 5, 'method': 'foo'}", 5, "Exception", "Unknown method: foo")),
            ("resources/list", '{"id": 6, "method": "resources/list"}', ok(6, '{"resources": []}'),
             answered("{'id': 6, 'method': 'resources/list'}", ok(6, '{"resources": []}'))),
            ("notification", '{"method": "notifications/initialized"}', None,
             [INCOMING + "{'method': 'notifications/initialized'}", "✅ Notification received: initialized"]),
        ], args=["mode=own_answers"])

    def test_quiet_dispatch(self):
        calls = [
            ("tool runs", {"name": "echo", "arguments": {"a": 1}}, called("echo", echoed({"a": 1})), "echo, args={'a': 1}"),
            ("unknown tool", {"name": "nope"}, unknown("nope"), "nope, args=None"),
            ("failing tool", {"name": "fail"},
             "{\"success\": false, \"type\": \"tools_call\", \"tool\": \"fail\", \"error\": \"Tool execution failed: 'needed'\"}",
             "fail, args=None"),
            ("argument check", {"name": "echo", "arguments": []}, ("error", arg_text("arguments", "dict", "list"), "TypeError"), None),
        ]
        for mode, with_trace in [("plain", True), ("quiet", False)]:
            with self.subTest(mode=mode):
                self.run_cases([tool_case(label, params, result, trace if with_trace else None, id_=i)
                                for i, (label, params, result, trace) in enumerate(calls)], args=[f"mode={mode}"])


class LoopTest(unittest.TestCase):
    def test_start_step(self):
        cases = [
            # (init_db, exit status or None for "keeps serving", stderr lines up to the first liveness line)
            ("fail", 1, ["ERROR:fixture_bridge:Database connection failed: refused"]),
            ("ok", None, ["INFO:fixture_bridge:fixture database ready", "Fixture MCP Server starting...", LIVE]),
            (None, None, ["Fixture MCP Server starting...", LIVE]),
        ]
        for init, status, lines in cases:
            with self.subTest(init_db=init):
                args = [f"init_db={init}"] if init else []
                if status is not None:
                    rc, out, errtext = run_to_exit(MODULE, args=args, modules_dir=TEST_MODULES,
                                                   stdin=b'{"id": 1, "method": "tools/list"}\n')
                    self.assertEqual(rc, status)
                    self.assertEqual(out, b"")
                    self.assertEqual(errtext.splitlines(), lines)
                    continue
                with Server(MODULE, args=args, modules_dir=TEST_MODULES) as srv:
                    reply = srv.request("tools/list", id=1)
                    self.assertEqual(reply["id"], 1)
                    srv.wait_stderr("response_json: ")  # stderr is read by its own thread
                    self.assertEqual(srv.stderr_lines[:len(lines)], lines)

    def test_end_of_input_keeps_polling(self):
        with Server(MODULE, modules_dir=TEST_MODULES) as srv:
            srv.send_raw(b'{"id": 1, "method": "tools/list"}\n')
            srv.close_stdin()
            first = srv.wait_stderr(EOF_RECORD)
            time.sleep(2.5)
            self.assertIsNone(srv.proc.poll(), "end of input does not end the server")
            tail = srv.stderr_since(first)
        # about once a second: the INFO record, then the next turn's liveness line
        self.assertIn(tail.count(EOF_RECORD), (3, 4), tail)
        self.assertEqual(tail[:5], [EOF_RECORD, LIVE, EOF_RECORD, LIVE, EOF_RECORD])
        self.assertEqual(srv.stderr_lines[first - 1], LIVE)
        self.assertEqual(len(srv.stdout_lines), 1)

    def test_pauses(self):
        # "Invalid JSON" goes on at once; the server-error path waits 0.1 s a line.
        for label, line, lower, upper in [("invalid JSON", b"nope", 0.0, 1.5), ("not an object", b"[1,2]", 0.95, None)]:
            with self.subTest(label):
                with Server(MODULE, modules_dir=TEST_MODULES) as srv:
                    srv.wait_stderr(LIVE)
                    t0 = time.monotonic()
                    srv.send_raw((line + b"\n") * 10 + b'{"id": 7, "method": "prompts/list"}\n')
                    self.assertEqual(srv.next_reply()["id"], 7)
                    elapsed = time.monotonic() - t0
                    self.assertGreaterEqual(elapsed, lower)
                    if upper is not None:
                        self.assertLess(elapsed, upper)

    def test_reply_is_flushed_before_the_next_read(self):
        # Without PYTHONUNBUFFERED the server must still flush each reply
        # while it waits for the next line.
        for env in ({"PYTHONUNBUFFERED": None}, {}):
            with self.subTest(env=env), Server(MODULE, modules_dir=TEST_MODULES, env=env) as srv:
                for i in range(3):
                    reply = srv.request("resources/list", id=i, timeout=10)
                    self.assertEqual(reply, {"jsonrpc": "2.0", "id": i, "result": {"resources": []}})
                self.assertEqual(srv.stdout_lines, [ok(i, '{"resources": []}').encode() + b"\n" for i in range(3)])

    def test_timestamp_is_taken_after_the_tool(self):
        with Server(MODULE, modules_dir=TEST_MODULES) as srv:
            t0 = time.time()
            result = srv.call_tool("nap", {"seconds": 0.3})
            t1 = time.time()
        self.assertRegex(result["timestamp"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$")
        ts = datetime.fromisoformat(result["timestamp"]).timestamp()
        self.assertGreaterEqual(ts, t0 + 0.3 - 0.01)
        self.assertLessEqual(ts, t1 + 0.01)

    def test_requests_are_served_in_order(self):
        # Many lines in one write: one reply per request, in input order.
        lines = b"".join(json.dumps({"id": i, "method": "tools/call", "params": {"name": "nap", "arguments": {"seconds": 0.001}}})
                         .encode() + b"\n" for i in range(50))
        with Server(MODULE, modules_dir=TEST_MODULES) as srv:
            srv.send_raw(lines)
            ids = [srv.next_reply()["id"] for _ in range(50)]
        self.assertEqual(ids, list(range(50)))


# --------------------------------------------------------------- Python face --

def run_script(source, timeout=30, stdin=subprocess.DEVNULL):
    env = harness.child_env(modules_dir=TEST_MODULES)
    return subprocess.run([harness.PYTHON, "-c", textwrap.dedent(source)], env=env, stdin=stdin,
                          capture_output=True, timeout=timeout)


class PythonFaceTest(unittest.TestCase):
    def test_operations_are_awaitable(self):
        p = run_script("""
            import asyncio, json, fixture_bridge
            async def main():
                c = fixture_bridge.FixtureConnector(mode="plain")
                out = {"tools": [t["name"] for t in c.tools]}
                out["list"] = await c.handle_request({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})
                out["notification"] = await c.handle_request({"method": "notifications/initialized"})
                out["call"] = await c.handle_tools_call("echo", {"a": 1})
                out["call_no_args"] = await c.handle_tools_call("empty")
                out["tool"] = await c._echo({"b": 2})
                out["init"] = await c.handle_initialize({})
                out["list_direct"] = await c.handle_tools_list({})
                for label, make in [("request", lambda: c.handle_request([1])),
                                    ("tool_args", lambda: c._echo([1])),
                                    ("call_args", lambda: c.handle_tools_call("echo", [1])),
                                    ("call_name", lambda: c.handle_tools_call(None)),
                                    ("init_params", lambda: c.handle_initialize(None))]:
                    try:
                        await make()
                        out[label] = "no error"
                    except TypeError as e:
                        out[label] = str(e)
                c.tools = [{"name": "replaced"}]
                out["relisted"] = await c.handle_request({"id": 2, "method": "tools/list"})
                try:
                    await c._fail({})
                except KeyError as e:
                    out["tool_failure"] = repr(e)
                print(json.dumps(out))
            asyncio.run(main())
            """)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        out = json.loads(p.stdout)
        for t in ("call", "call_no_args"):
            out[t].pop("timestamp")
        self.assertEqual(out, {
            "tools": ["echo", "fail"],
            "list": json.loads(ok(1, TOOLS_RESULT)),
            "notification": None,
            "call": {"success": True, "type": "tools_call", "tool": "echo", "content": [{"type": "text", "text": '{\n  "a": 1\n}'}]},
            "call_no_args": {"success": True, "type": "tools_call", "tool": "empty", "content": []},
            "tool": [{"type": "text", "text": '{\n  "b": 2\n}'}],
            "init": json.loads(INIT_RESULT),
            "list_direct": json.loads(TOOLS_RESULT),
            "request": arg_text("request", "dict", "list"),
            "tool_args": arg_text("args", "dict", "list"),
            "call_args": arg_text("arguments", "dict", "list"),
            "call_name": arg_text("tool_name", "str", "NoneType"),
            "init_params": arg_text("params", "dict", "NoneType"),
            "tool_failure": "KeyError('needed')",
            "relisted": {"jsonrpc": "2.0", "id": 2, "result": {"tools": [{"name": "replaced"}]}},
        })
        self.assertEqual(p.stderr.decode().splitlines(), [
            INCOMING + "{'jsonrpc': '2.0', 'id': 1, 'method': 'tools/list'}",
            INCOMING + "{'method': 'notifications/initialized'}",
            "✅ Notification received: initialized",
            TOOL_TRACE + "echo, args={'a': 1}",
            TOOL_TRACE + "empty, args=None",
            INCOMING + "{'id': 2, 'method': 'tools/list'}",
        ])

    def test_calls_leave_reference_counts_alone(self):
        # Each operation runs many times on the same objects: a reference
        # taken or dropped once too often per call moves their counts (and
        # a dropped one frees a dict that the request still holds).
        p = run_script("""
            import asyncio, json, sys, fixture_bridge
            async def main():
                c = fixture_bridge.FixtureConnector(mode="plain")
                args = {"a": [1, {"token": "t"}], "password": "p"}
                params = {"name": "echo", "arguments": args}
                request = {"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": params}
                unknown = {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "nope", "arguments": args}}
                empty = {}
                calls = {
                    "request": lambda: c.handle_request(request),
                    "request unknown tool": lambda: c.handle_request(unknown),
                    "tools_call": lambda: c.handle_tools_call("echo", args),
                    "tools_call no arguments": lambda: c.handle_tools_call("echo"),
                    "tools_call unknown": lambda: c.handle_tools_call("nope", args),
                    "tool": lambda: c._echo(args),
                    "initialize": lambda: c.handle_initialize(empty),
                    "tools_list": lambda: c.handle_tools_list(empty),
                }
                watched = {"args": args, "params": params, "request": request, "empty": empty}
                for call in calls.values():
                    for _ in range(200):  # first calls fill caches
                        await call()
                out = {}
                for label, call in calls.items():
                    before = {k: sys.getrefcount(v) for k, v in watched.items()}
                    blocks = sys.getallocatedblocks()
                    for _ in range(1000):
                        await call()
                    # An object kept per call would add at least 1000 blocks.
                    out[label] = {"refs": {k: sys.getrefcount(v) - before[k] for k, v in watched.items()},
                                  "blocks": sys.getallocatedblocks() - blocks > 500}
                print(json.dumps(out))
            asyncio.run(main())
            """)
        self.assertEqual(p.returncode, 0, p.stderr.decode()[-2000:])
        out = json.loads(p.stdout)
        steady = {"refs": {"args": 0, "params": 0, "request": 0, "empty": 0}, "blocks": False}
        self.maxDiff = None
        self.assertEqual(out, {label: steady for label in out})
        self.assertEqual(len(out), 8)

    def test_cancelled_run_ends_promptly(self):
        # run() waits on an open pipe that never delivers a line; cancelling
        # it must not leave the reader thread blocking interpreter shutdown.
        for where in ("reading", "in a tool"):
            with self.subTest(where):
                r, w = os.pipe()
                try:
                    if where == "in a tool":
                        os.write(w, b'{"id": 1, "method": "tools/call", "params": {"name": "nap", "arguments": {"seconds": 30}}}\n')
                    t0 = time.monotonic()
                    p = run_script("""
                        import asyncio, time, fixture_bridge
                        async def main():
                            c = fixture_bridge.FixtureConnector()
                            task = asyncio.create_task(c.run())
                            await asyncio.sleep(0.5)
                            t = time.monotonic()
                            task.cancel()
                            try:
                                await task
                            except asyncio.CancelledError:
                                print("cancelled", round(time.monotonic() - t, 3))
                        asyncio.run(main())
                        print("ended")
                        """, timeout=20, stdin=r)
                    elapsed = time.monotonic() - t0
                finally:
                    os.close(r)
                    os.close(w)
                self.assertEqual(p.returncode, 0, p.stderr.decode())
                lines = p.stdout.decode().splitlines()
                self.assertEqual(lines[-1], "ended")
                self.assertTrue(lines[0].startswith("cancelled "), lines)
                self.assertLess(float(lines[0].split()[1]), 0.5)
                self.assertLess(elapsed, 10)

    def test_sigint_ends_a_waiting_host(self):
        for where in ("waiting for a line", "at end of input", "in a tool"):
            with self.subTest(where), Server(MODULE, modules_dir=TEST_MODULES) as srv:
                if where == "at end of input":
                    srv.close_stdin()
                    srv.wait_stderr(EOF_RECORD)
                elif where == "in a tool":
                    srv.send({"id": 1, "method": "tools/call", "params": {"name": "nap", "arguments": {"seconds": 30}}})
                    srv.wait_stderr(TOOL_TRACE + "nap")
                else:
                    srv.wait_stderr(LIVE)
                time.sleep(0.2)
                t0 = time.monotonic()
                srv.proc.send_signal(signal.SIGINT)
                rc = srv.proc.wait(5)
                elapsed = time.monotonic() - t0
                self.assertNotEqual(rc, 0)
                self.assertLess(elapsed, 1.0)
                self.assertEqual(srv.stdout_lines, [])


if __name__ == "__main__":
    unittest.main()
