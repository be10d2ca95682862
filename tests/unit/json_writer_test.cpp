// The C++ JSON writer against the interpreter's json.dumps, one-line and
// indented: a table of values of every kind, the values it must leave to the
// interpreter, the masked echo against json.dumps(masked(value)), and
// generated values.
#include <gtest/gtest.h>

#include <string>

#include "json_writer.h"
#include "py.h"

namespace {

// Fixture that runs Python source in one dictionary shared by its tests, so names an exec() call
// defines can be read by later eval() calls, even in another test. Expected texts come from the
// interpreter at run time, which is why the tables below list inputs only.
class JsonWriter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_Initialize();
  }

  // Runs Python statements; their names are then readable by eval().
  static void exec(const char* source) {
    py::Obj r = py::Obj::steal(PyRun_String(source, Py_file_input, globals().get(), globals().get()));
  }
  // Py_eval_input takes a single expression and yields its value, whereas the Py_file_input of
  // exec() takes statements. Passing one dictionary as both globals and locals puts defined names
  // where function bodies look them up, which the recursive value() below needs.
  static py::Obj eval(const std::string& expr) {
    return py::Obj::steal(PyRun_String(expr.c_str(), Py_eval_input, globals().get(), globals().get()));
  }
  static const py::Obj& globals() {
    // Built on the first call, so the interpreter must already be running. The heap object is
    // deliberately never deleted: a static destructor could drop the Python reference at process
    // exit, when the interpreter may be gone.
    static const py::Obj& g = *new py::Obj([] {
      py::Obj d = py::Obj::steal(PyDict_New());
      // PyEval_GetBuiltins returns a borrowed reference and the dictionary takes its own, so
      // nothing is released here.
      PyDict_SetItemString(d.get(), "__builtins__", PyEval_GetBuiltins());
      return d;
    }());
    return g;
  }
  static std::string interpreter_dumps(const py::Obj& v) { return py::json_dumps(v); }
  static std::string interpreter_indented(const py::Obj& v) {
    return py::import("json").attr("dumps").call_kw({v}, {{"indent", py::integer(2)}}).str_utf8();
  }
};

TEST_F(JsonWriter, MatchesTheInterpreterForEveryKind) {
  // json.dumps writes instances of these subclasses as their base values, so I(7) becomes 7.
  exec(
      "class I(int): pass\n"
      "class F(float): pass\n"
      "class S(str): pass\n");
  // Backslashes are decoded twice, first by C++ and then by Python. 2**63 - 1 and 2**63 sit on
  // either side of the signed 64-bit limit. Since 1 == True in Python, the mixed-key dict keeps
  // key 1 with the value 't'. In the 4095-character case the opening quote is byte 0, so the
  // emoji's output starts at byte 4096.
  const char* cases[] = {
      "None", "True", "False", "0", "-1", "2**63 - 1", "-2**63", "2**63", "-2**64", "10**200",
      "0.0", "-0.0", "1.5", "1e16", "1e-7", "1e300 * 10", "-1e300 * 10", "float('nan')", "0.1 + 0.2",
      "123456789.123456789", "I(7)", "F(2.5)", "S('sub')",
      "''", "'plain'", "'\"quoted\" and \\\\ back'", "'\\b\\f\\n\\r\\t'", "'\\x00\\x01\\x1f\\x7f\\x80'",
      "'caf\\u00e9 \\u20ac \\uffff'", "'\\U0001F600 \\U0010FFFF'", "'lone \\ud800 \\udfff'", "'\\u00ff' * 3",
      // long texts, whose escapes are written a block at a time
      "'\\u00e9' * 9000", "'a' * 4095 + '\\U0001F600' + '\\u20ac\\n' * 5000", "'x\\ty' * 3000",
      "[]", "()", "{}", "[[]]", "[1, 'a', None, [2, [3]]]", "(1, (2, 3))", "{'a': {'b': {'c': []}}}",
      "{'k': 1, 'j': 2, 'a': 3}", "{1: 'int', 2.5: 'float', True: 't', False: 'f', None: 'n'}",
      "{float('inf'): 1, float('-inf'): 2, float('nan'): 3, -0.0: 4}", "{10**30: 'big', I(5): 'sub'}",
      "{'\\u00e9\\n': '\\U0001F600'}", "{'token': 'x'}",
      "{'jsonrpc': '2.0', 'id': 1, 'result': {'tools': [{'name': 'n', 'inputSchema': {'type': 'object'}}]}}",
  };
  for (const char* expr : cases) {
    SCOPED_TRACE(expr);
    py::Obj v = eval(expr);
    auto w = core::json::dumps(v);
    // The fatal assertion ends the test before an empty result could be dereferenced.
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->text, interpreter_dumps(v));
    // Comparing the optional itself makes an empty result fail without a dereference.
    EXPECT_EQ(core::json::dumps_indented(v, 2), interpreter_indented(v));
  }
}

TEST_F(JsonWriter, LeavesWhatItDoesNotKnowToTheInterpreter) {
  // The list circular contains itself, and deep ends up as 2001 nested lists.
  exec(
      "class D(dict): pass\n"
      "class L(list): pass\n"
      "circular = []\n"
      "circular.append(circular)\n"
      "deep = []\n"
      "for _ in range(2000): deep = [deep]\n");
  // An empty result means "hand over", not "invalid": json.dumps can write D(a=1) and L([1]), yet
  // raises TypeError for a set or bytes. The set inside [1, {'x': {2}}] is met only after other
  // items, and the whole result must still be empty.
  const char* cases[] = {
      "D(a=1)", "L([1])", "{1, 2}", "b'bytes'", "object()", "{(1, 2): 'tuple key'}", "[1, {'x': {2}}]",
      "circular", "deep", "10**5000",
  };
  for (const char* expr : cases) {
    SCOPED_TRACE(expr);
    EXPECT_FALSE(core::json::dumps(eval(expr)).has_value());
    EXPECT_FALSE(core::json::dumps_indented(eval(expr), 2).has_value());
  }
}

TEST_F(JsonWriter, MaskedTextIsTheInterpreterTextOfTheMaskedValue) {
  const char* cases[] = {
      "{'a': 1}",
      "{'token': 'abc', 'other': 'visible'}",
      "{'x': [{'password': 'p', 'n': 1}, {'api_token': [1, 2]}]}",
      "{'access_token': {'refresh_token': 'inner', 'bot_token': 'x'}, 'code': -32603}",
      "{'client_secret': None, 'authorization_code': 5, 'tokens': 'not a credential name'}",
      "{'Token': 'case matters', 'token': {'token': {'token': 1}}}",
      "[({'token': 'in a tuple'}, 2), ()]",
  };
  for (const char* expr : cases) {
    SCOPED_TRACE(expr);
    py::Obj v = eval(expr);
    auto w = core::json::dumps(v);
    ASSERT_TRUE(w.has_value());
    // masked_text receives the whole result of dumps, not the Python value, and must give the same
    // text as masking the value first and serialising it afterwards.
    EXPECT_EQ(core::json::masked_text(*w), interpreter_dumps(py::masked(v)));
  }
}

TEST_F(JsonWriter, GeneratedValuesMatchTheInterpreter) {
  // Values of every kind the protocol carries, from a fixed seed: nested
  // containers, keys of each kind json accepts, characters from every plane
  // (surrogates included), ints and floats of every size.
  exec(
      "import json, random, struct\n"
      "rng = random.Random(20261217)\n"
      "SECRETS = ['token', 'password', 'api_token', 'access_token']\n"
      "def text():\n"
      "    pick = rng.random()\n"
      "    n = rng.randrange(0, 12)\n"
      "    if pick < 0.4: return ''.join(chr(rng.randrange(0, 128)) for _ in range(n))\n"
      "    if pick < 0.7: return ''.join(chr(rng.randrange(0, 0x800)) for _ in range(n))\n"
      "    return ''.join(chr(rng.randrange(0, 0x110000)) for _ in range(n))\n"
      "def number():\n"
      "    pick = rng.random()\n"
      "    if pick < 0.3: return rng.randrange(-1000, 1000)\n"
      "    if pick < 0.5: return rng.randrange(-2**70, 2**70)\n"
      "    if pick < 0.8: return struct.unpack('<d', rng.randbytes(8))[0]\n"
      "    return rng.uniform(-1e6, 1e6)\n"
      "def key():\n"
      "    pick = rng.random()\n"
      "    if pick < 0.6: return text()\n"
      "    if pick < 0.7: return rng.choice(SECRETS)\n"
      "    if pick < 0.8: return rng.randrange(-10**20, 10**20)\n"
      "    if pick < 0.9: return struct.unpack('<d', rng.randbytes(8))[0]\n"
      "    return rng.choice([True, False, None])\n"
      "def value(depth=0):\n"
      "    pick = rng.random()\n"
      "    if depth < 5 and pick < 0.2: return [value(depth + 1) for _ in range(rng.randrange(0, 5))]\n"
      "    if depth < 5 and pick < 0.3: return tuple(value(depth + 1) for _ in range(rng.randrange(0, 3)))\n"
      "    if depth < 5 and pick < 0.5: return {key(): value(depth + 1) for _ in range(rng.randrange(0, 5))}\n"
      "    if pick < 0.7: return text()\n"
      "    if pick < 0.9: return number()\n"
      "    return rng.choice([True, False, None])\n");
  // Each eval advances the shared generator, so value i depends on all the draws before it and
  // can't be reproduced alone.
  for (int i = 0; i < 3000; ++i) {
    py::Obj v = eval("value()");
    auto w = core::json::dumps(v);
    ASSERT_TRUE(w.has_value()) << py::Obj(v).repr_obj().str_utf8();
    // Comparing texts rather than parsed values lets NaN match, as it never equals itself.
    ASSERT_EQ(w->text, interpreter_dumps(v)) << i;
    ASSERT_EQ(core::json::masked_text(*w), interpreter_dumps(py::masked(v))) << i;
    ASSERT_EQ(core::json::dumps_indented(v, 2), interpreter_indented(v)) << i;
  }
}

}  // namespace
