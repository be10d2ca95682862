// The MongoDB connector's server-free logic: name checks, Python -> BSON,
// BSON -> relaxed Extended JSON text, and secret scrubbing.
#include "documents_logic.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

// The embedded interpreter is never finalised (other suites of this binary may
// use it after these), so what it holds at exit is not a leak of ours. Leak
// reports of sanitizer builds leave out allocations made inside libpython.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.13\n"; }

namespace {

using documents::BsonPtr;

class Documents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_Initialize();
  }

  // A Python value from an expression (sets, big ints, non-str keys...).
  static py::Obj eval(const char* expr) {
    py::Obj globals = py::Obj::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    return py::Obj::steal(PyRun_String(expr, Py_eval_input, globals.get(), globals.get()));
  }

  // Canonical Extended JSON of a BSON document: precise about every type.
  static std::string canonical(const bson_t* b) {
    char* s = bson_as_canonical_extended_json(b, nullptr);
    std::string out = s;
    bson_free(s);
    return out;
  }

  // Runs `fn`, expects a Python exception of `type` with exactly `text`.
  template <class F>
  static void expect_error(F&& fn, PyObject* type, const std::string& text) {
    try {
      fn();
      ADD_FAILURE() << "no error; expected: " << text;
    } catch (const py::Error& e) {
      EXPECT_TRUE(e.matches(type)) << "got " << e.object().type_name() << ": " << e.text();
      EXPECT_EQ(e.text(), text);
    }
  }

  static std::string render(const bson_t* doc) {
    std::vector<BsonPtr> docs;
    docs.emplace_back(bson_copy(doc));
    return documents::render_documents(docs).str_utf8();
  }
};

// ------------------------------------------------------------------ names ----

TEST_F(Documents, DatabaseNames) {
  EXPECT_NO_THROW(documents::check_database_name(py::str("testdb")));
  EXPECT_NO_THROW(documents::check_database_name(py::str("my-db_2")));
  struct Case {
    const char* expr;
    const char* text;
  } cases[] = {
      {"''", "database name cannot be the empty string"},
      {"'a b'", "database names cannot contain the character ' '"},
      {"'a.b'", "database names cannot contain the character '.'"},
      {"'a$b'", "database names cannot contain the character '$'"},
      {"'a/b'", "database names cannot contain the character '/'"},
      {"'a\\\\b'", "database names cannot contain the character '\\\\'"},
      {"'a\\x00b'", "database names cannot contain the character '\\x00'"},
      {"'a\"b'", "database names cannot contain the character '\"'"},
      // The first forbidden character in the driver's order is named, not the first in the name.
      {"'x$y.z'", "database names cannot contain the character '.'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    expect_error([&] { documents::check_database_name(eval(c.expr)); }, PyExc_ValueError, c.text);
  }
  expect_error([&] { documents::check_database_name(py::integer(5)); }, PyExc_TypeError,
               "name must be an instance of str");
}

TEST_F(Documents, CollectionNames) {
  for (const char* ok : {"items", "a.b", "$cmd", "$cmd.sys", "oplog.$main", "système"}) {
    SCOPED_TRACE(ok);
    EXPECT_NO_THROW(documents::check_collection_name(py::str(ok)));
  }
  struct Case {
    const char* expr;
    PyObject* type;
    const char* text;
  } cases[] = {
      {"''", PyExc_ValueError, "collection names cannot be empty"},
      {"'a..b'", PyExc_ValueError, "collection names must not contain '..': 'a..b'"},
      {"'a$b'", PyExc_ValueError, "collection names must not contain '$': 'a$b'"},
      {"'x$cmd'", PyExc_ValueError, "collection names must not contain '$': 'x$cmd'"},
      {"'.a'", PyExc_ValueError, "collection names must not start or end with '.': '.a'"},
      {"'a.'", PyExc_ValueError, "collection names must not start or end with '.': 'a.'"},
      {"'a\\x00b'", PyExc_ValueError, "collection names must not contain the null character"},
      {"5", PyExc_TypeError, "name must be an instance of str"},
      {"None", PyExc_TypeError, "name must be an instance of str"},
      {"['a']", PyExc_TypeError, "name must be an instance of str"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    expect_error([&] { documents::check_collection_name(eval(c.expr)); }, c.type, c.text);
  }
}

// --------------------------------------------------------- Python -> BSON ----

TEST_F(Documents, IntegersTakeTheSmallestBsonType) {
  struct Case {
    const char* expr;
    const char* json;
  } cases[] = {
      {"{'n': 0}", R"({ "n" : { "$numberInt" : "0" } })"},
      {"{'n': 2**31 - 1}", R"({ "n" : { "$numberInt" : "2147483647" } })"},
      {"{'n': -2**31}", R"({ "n" : { "$numberInt" : "-2147483648" } })"},
      {"{'n': 2**31}", R"({ "n" : { "$numberLong" : "2147483648" } })"},
      {"{'n': -2**31 - 1}", R"({ "n" : { "$numberLong" : "-2147483649" } })"},
      {"{'n': 2**63 - 1}", R"({ "n" : { "$numberLong" : "9223372036854775807" } })"},
      {"{'n': -2**63}", R"({ "n" : { "$numberLong" : "-9223372036854775808" } })"},
      {"{'n': True, 'm': False}", R"({ "n" : true, "m" : false })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(canonical(documents::to_bson(eval(c.expr), "document").get()), c.json);
  }
  for (const char* big : {"{'n': 2**63}", "{'n': -2**63 - 1}", "{'a': [1, {'b': 10**30}]}"}) {
    SCOPED_TRACE(big);
    expect_error([&] { documents::to_bson(eval(big), "document"); }, PyExc_OverflowError,
                 "MongoDB can only handle up to 8-byte ints");
  }
}

TEST_F(Documents, JsonValuesKeepTypesAndOrder) {
  py::Obj v = py::json_loads(
      R"({"z": 1.5, "a": "h\u00e9 \ud83d\ude00", "n": null, "d": {"y": [1, "two", [], {}], "b": -0.0}, "e": 2.0})");
  EXPECT_EQ(canonical(documents::to_bson(v, "document").get()),
            R"({ "z" : { "$numberDouble" : "1.5" }, "a" : "hé 😀", "n" : null, "d" : { "y" : [ )"
            R"({ "$numberInt" : "1" }, "two", [  ], {  } ], "b" : { "$numberDouble" : "-0.0" } }, )"
            R"("e" : { "$numberDouble" : "2.0" } })");
}

TEST_F(Documents, IdFirstMovesOnlyTheTopLevelId) {
  py::Obj v = py::json_loads(R"({"a": 1, "_id": "k", "sub": {"b": 2, "_id": 3}})");
  EXPECT_EQ(canonical(documents::to_bson(v, "document", true).get()),
            R"({ "_id" : "k", "a" : { "$numberInt" : "1" }, "sub" : { "b" : { "$numberInt" : "2" }, )"
            R"("_id" : { "$numberInt" : "3" } } })");
  // Without an _id nothing moves.
  EXPECT_EQ(canonical(documents::to_bson(py::json_loads(R"({"b": 1, "a": 2})"), "document", true).get()),
            R"({ "b" : { "$numberInt" : "1" }, "a" : { "$numberInt" : "2" } })");
}

TEST_F(Documents, ValuesTheDriverRefuses) {
  struct Case {
    const char* expr;
    const char* what;
    PyObject* type;
    const char* text;
  } cases[] = {
      {"[1, 2]", "filter", PyExc_TypeError, "filter must be an instance of dict"},
      {"'x'", "document", PyExc_TypeError, "document must be an instance of dict"},
      {"None", "update", PyExc_TypeError, "update must be an instance of dict"},
      {"{'a': {1, 2}}", "document", PyExc_TypeError, "cannot encode object: {1, 2}, of type: <class 'set'>"},
      {"{1: 'a'}", "document", PyExc_TypeError, "documents must have only string keys, key was 1"},
      {"{'a': {'b\\x00c': 1}}", "document", PyExc_ValueError, "Key names must not contain the NULL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    expect_error([&] { documents::to_bson(eval(c.expr), c.what); }, c.type, c.text);
  }
  // A lone surrogate has no UTF-8 form.
  try {
    documents::to_bson(py::json_loads(R"({"a": "\ud800"})"), "document");
    ADD_FAILURE() << "no error";
  } catch (const py::Error& e) {
    EXPECT_TRUE(e.matches(PyExc_UnicodeEncodeError)) << e.text();
  }
  // Nesting deeper than the interpreter's recursion limit fails cleanly.
  py::Obj nested = py::list();
  py::Obj cur = nested;
  for (int i = 0; i < 5000; ++i) {
    py::Obj next = py::list();
    cur.append(next);
    cur = next;
  }
  try {
    documents::to_bson(py::dict({{"a", nested}}), "document");
    ADD_FAILURE() << "no error";
  } catch (const py::Error& e) {
    EXPECT_TRUE(e.matches(PyExc_RecursionError)) << e.text();
  }
  // A few hundred levels are fine.
  py::Obj ok = py::list();
  cur = ok;
  for (int i = 0; i < 300; ++i) {
    py::Obj next = py::dict();
    cur.append(next);
    cur = py::list();
    next.set("k", cur);
  }
  EXPECT_NO_THROW(documents::to_bson(py::dict({{"a", ok}}), "document"));
}

TEST_F(Documents, StringsMayHoldNul) {
  py::Obj v = py::json_loads(R"({"a": "x\u0000y"})");
  BsonPtr b = documents::to_bson(v, "document");
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, b.get(), "a"));
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  EXPECT_EQ(std::string(s, len), std::string("x\0y", 3));
  EXPECT_EQ(render(b.get()), "[\n  {\n    \"a\": \"x\\u0000y\"\n  }\n]");
}

// ------------------------------------------------------ BSON -> Extended JSON ----

TEST_F(Documents, RendersEveryBsonTypeInRelaxedForm) {
  bson_t* d = bson_new();
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "65a1b2c3d4e5f60718293a4b");
  BSON_APPEND_OID(d, "_id", &oid);
  BSON_APPEND_UTF8(d, "s", "caf\xc3\xa9 \xe2\x9c\x85");
  BSON_APPEND_INT32(d, "i32", -7);
  BSON_APPEND_INT64(d, "i64", 9007199254740993LL);
  BSON_APPEND_INT64(d, "small64", 5);
  BSON_APPEND_DOUBLE(d, "dbl", 2.0);
  BSON_APPEND_DOUBLE(d, "tiny", 1e-05);
  BSON_APPEND_DOUBLE(d, "nan", std::nan(""));
  BSON_APPEND_DOUBLE(d, "inf", std::numeric_limits<double>::infinity());
  BSON_APPEND_DOUBLE(d, "ninf", -std::numeric_limits<double>::infinity());
  BSON_APPEND_BOOL(d, "t", true);
  BSON_APPEND_NULL(d, "nul");
  BSON_APPEND_DATE_TIME(d, "when", 1704164645123LL);  // 2024-01-02T03:04:05.123Z
  BSON_APPEND_DATE_TIME(d, "whole", 1704164645000LL);
  BSON_APPEND_DATE_TIME(d, "before", -1000LL);
  bson_decimal128_t dec;
  bson_decimal128_from_string("1.50", &dec);
  BSON_APPEND_DECIMAL128(d, "dec", &dec);
  const uint8_t bytes[] = {0x00, 0xff, 0x10, 'a'};
  BSON_APPEND_BINARY(d, "bin", BSON_SUBTYPE_BINARY, bytes, sizeof bytes);
  const uint8_t uuid[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  BSON_APPEND_BINARY(d, "uuid", BSON_SUBTYPE_UUID, uuid, sizeof uuid);
  BSON_APPEND_REGEX(d, "re", "^a.c$", "xmi");
  BSON_APPEND_TIMESTAMP(d, "ts", 1700000000u, 3u);
  BSON_APPEND_MINKEY(d, "min");
  BSON_APPEND_MAXKEY(d, "max");
  BSON_APPEND_CODE(d, "code", "function() {}");
  bson_t* scope = BCON_NEW("x", BCON_INT32(1));
  BSON_APPEND_CODE_WITH_SCOPE(d, "cws", "f(x)", scope);
  bson_destroy(scope);
  BSON_APPEND_SYMBOL(d, "sym", "S");
  BSON_APPEND_UNDEFINED(d, "undef");
  BSON_APPEND_DBPOINTER(d, "ptr", "db.coll", &oid);
  bson_t sub, arr;
  BSON_APPEND_DOCUMENT_BEGIN(d, "doc", &sub);
  BSON_APPEND_UTF8(&sub, "k", "v");
  bson_append_document_end(d, &sub);
  BSON_APPEND_ARRAY_BEGIN(d, "arr", &arr);
  bson_append_int32(&arr, "0", 1, 1);
  bson_append_document_begin(&arr, "1", 1, &sub);
  bson_append_document_end(&arr, &sub);
  bson_append_array_end(d, &arr);
  BSON_APPEND_ARRAY_BEGIN(d, "empty", &arr);
  bson_append_array_end(d, &arr);

  std::string expected = R"JSON([
  {
    "_id": {
      "$oid": "65a1b2c3d4e5f60718293a4b"
    },
    "s": "caf\u00e9 \u2705",
    "i32": -7,
    "i64": 9007199254740993,
    "small64": 5,
    "dbl": 2.0,
    "tiny": 1e-05,
    "nan": {
      "$numberDouble": "NaN"
    },
    "inf": {
      "$numberDouble": "Infinity"
    },
    "ninf": {
      "$numberDouble": "-Infinity"
    },
    "t": true,
    "nul": null,
    "when": {
      "$date": "2024-01-02T03:04:05.123Z"
    },
    "whole": {
      "$date": "2024-01-02T03:04:05Z"
    },
    "before": {
      "$date": {
        "$numberLong": "-1000"
      }
    },
    "dec": {
      "$numberDecimal": "1.50"
    },
    "bin": {
      "$binary": {
        "base64": "AP8QYQ==",
        "subType": "00"
      }
    },
    "uuid": {
      "$binary": {
        "base64": "EjRWeJq83vASNFZ4mrze8A==",
        "subType": "04"
      }
    },
    "re": {
      "$regularExpression": {
        "pattern": "^a.c$",
        "options": "imx"
      }
    },
    "ts": {
      "$timestamp": {
        "t": 1700000000,
        "i": 3
      }
    },
    "min": {
      "$minKey": 1
    },
    "max": {
      "$maxKey": 1
    },
    "code": {
      "$code": "function() {}"
    },
    "cws": {
      "$code": "f(x)",
      "$scope": {
        "x": 1
      }
    },
    "sym": {
      "$symbol": "S"
    },
    "undef": {
      "$undefined": true
    },
    "ptr": {
      "$dbPointer": {
        "$ref": "db.coll",
        "$id": {
          "$oid": "65a1b2c3d4e5f60718293a4b"
        }
      }
    },
    "doc": {
      "k": "v"
    },
    "arr": [
      1,
      {}
    ],
    "empty": []
  }
])JSON";
  EXPECT_EQ(render(d), expected);
  bson_destroy(d);
}

TEST_F(Documents, RenderingIsTheJsonModulesIndentedForm) {
  // Each document, and all of them together, rendered as json.dumps(...,
  // indent=2) renders the Python values that from_bson() gives.
  const char* texts[] = {
      R"({"s": "plain \" quote \\ back / slash", "c": "\u0000\u0001\b\t\n\f\r\u001f\u007f\u0080"})",
      R"({"u": "caf\u00e9 \u2028 \u2705 \ud83d\ude00 \uffff", "k\u00e9y \"q\"": 1})",
      R"({"i": [0, -1, 2147483647, -2147483648, 2147483648, 9223372036854775807, -9223372036854775808]})",
      R"({"d": [0.0, -0.0, 0.1, 1.5, 1e16, 1e22, 1e-07, 0.0001, 5e-324, 1.7976931348623157e308, -2.5e-10]})",
      R"({"e": {}, "l": [], "n": [[], {}, [[{}]], {"a": {"b": [null, true, false]}}]})",
      "{}",
  };
  py::Obj json = py::import("json");
  std::vector<BsonPtr> all;
  py::Obj values = py::list();
  for (const char* text : texts) {
    BsonPtr b = documents::to_bson(py::json_loads(text), "document");
    std::vector<BsonPtr> one;
    one.emplace_back(bson_copy(b.get()));
    py::Obj value = documents::from_bson(b.get());
    py::Obj expected = json.attr("dumps").call_kw({py::list({value})}, {{"indent", py::integer(2)}});
    EXPECT_EQ(documents::render_documents(one).str_utf8(), expected.str_utf8()) << text;
    values.append(value);
    all.push_back(std::move(b));
  }
  py::Obj expected = json.attr("dumps").call_kw({values}, {{"indent", py::integer(2)}});
  EXPECT_EQ(documents::render_documents(all).str_utf8(), expected.str_utf8());
}

TEST_F(Documents, DeepDocumentsRenderAsTheJsonModuleDoes) {
  // Nesting around and past what the json module's recursion allows: the
  // same text, or the same failure, as json.dumps(..., indent=2).
  py::Obj json = py::import("json");
  for (int depth : {150, 250, 400, 990, 998}) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"a": )";
    text += "1";
    for (int i = 0; i < depth; ++i) text += "}";
    std::vector<BsonPtr> docs;
    docs.push_back(documents::to_bson(py::json_loads(text), "document"));
    std::optional<std::string> want, got;
    try {
      want = json.attr("dumps")
                 .call_kw({py::list({documents::from_bson(docs[0].get())})}, {{"indent", py::integer(2)}})
                 .str_utf8();
    } catch (const py::Error&) {
    }
    try {
      got = documents::render_documents(docs).str_utf8();
    } catch (const py::Error&) {
    }
    EXPECT_EQ(got, want) << depth;
  }
}

TEST_F(Documents, EmptyResultIsAnEmptyArray) {
  EXPECT_EQ(documents::render_documents({}).str_utf8(), "[]");
}

TEST_F(Documents, DatesInIsoFormOnlyFrom1970To9999) {
  struct Case {
    int64_t ms;
    const char* iso;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1, "1970-01-01T00:00:00.001Z"},
      {951782400000LL, "2000-02-29T00:00:00Z"},
      {4107542399999LL, "2100-02-28T23:59:59.999Z"},
      {253402300799999LL, "9999-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(documents::iso_date(c.ms), c.iso) << c.ms;

  bson_t* d = bson_new();
  BSON_APPEND_DATE_TIME(d, "last", 253402300799999LL);
  BSON_APPEND_DATE_TIME(d, "after", 253402300800000LL);
  BSON_APPEND_DATE_TIME(d, "min", INT64_MIN);
  py::Obj v = documents::from_bson(d);
  EXPECT_EQ(py::json_dumps(v),
            R"({"last": {"$date": "9999-12-31T23:59:59.999Z"}, "after": {"$date": {"$numberLong": "253402300800000"}}, )"
            R"("min": {"$date": {"$numberLong": "-9223372036854775808"}}})");
  bson_destroy(d);
}

TEST_F(Documents, Base64Vectors) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases)
    EXPECT_EQ(documents::base64(reinterpret_cast<const uint8_t*>(c.in), std::strlen(c.in)), c.out) << c.in;
}

TEST_F(Documents, RoundTripOfPlainJson) {
  const char* text = R"({"_id": "x", "a": [1, -2147483649, 1.25, "s", null, false, {"b": {}}], "c": {"d": "\u2705"}})";
  py::Obj v = py::json_loads(text);
  BsonPtr b = documents::to_bson(v, "document", true);
  EXPECT_EQ(py::json_dumps(documents::from_bson(b.get())), py::json_dumps(v));
}

TEST_F(Documents, MalformedBsonFails) {
  // A string that is not UTF-8.
  bson_t* d = bson_new();
  bson_append_utf8(d, "s", 1, "\xff\xfe", 2);
  try {
    documents::from_bson(d);
    ADD_FAILURE() << "no error";
  } catch (const py::Error& e) {
    EXPECT_TRUE(e.matches(PyExc_UnicodeDecodeError)) << e.text();
  }
  bson_destroy(d);
  // A truncated document.
  const uint8_t raw[] = {0x10, 0, 0, 0, 0x10, 'a', 0, 1, 0};
  bson_t bad;
  ASSERT_FALSE(bson_init_static(&bad, raw, sizeof raw));
  const uint8_t raw2[] = {0x0c, 0, 0, 0, 0x02, 'a', 0, 0x64, 0, 0, 0, 0};  // string element runs past the end
  ASSERT_TRUE(bson_init_static(&bad, raw2, sizeof raw2));
  expect_error([&] { documents::from_bson(&bad); }, PyExc_ValueError, "invalid BSON: corrupt document");
  // An element type that BSON does not define.
  const uint8_t raw3[] = {0x0c, 0, 0, 0, 0x20, 'a', 0, 1, 0, 0, 0, 0};
  ASSERT_TRUE(bson_init_static(&bad, raw3, sizeof raw3));
  EXPECT_THROW(documents::from_bson(&bad), py::Error);
}

TEST_F(Documents, DeeplyNestedReplyFailsWithoutCrashing) {
  // {"a": {"a": ... {}}} nested 100000 levels (800 kB), built from raw bytes:
  // level i starts at 7*i with its length, type 0x03 and key "a"; the
  // innermost empty document is followed by one terminating NUL per level.
  const size_t levels = 100000;
  std::vector<uint8_t> raw(5 + 8 * levels, 0);
  for (size_t i = 0; i < levels; ++i) {
    const uint32_t len = static_cast<uint32_t>(raw.size() - 8 * i);
    std::memcpy(&raw[7 * i], &len, 4);
    raw[7 * i + 4] = 0x03;
    raw[7 * i + 5] = 'a';
  }
  raw[7 * levels] = 5;
  bson_t deep;
  ASSERT_TRUE(bson_init_static(&deep, raw.data(), raw.size()));
  try {
    documents::from_bson(&deep);
    ADD_FAILURE() << "no error";
  } catch (const py::Error& e) {
    EXPECT_TRUE(e.matches(PyExc_RecursionError)) << e.text();
  }
}

// ---------------------------------------------------------------- secrets ----

TEST_F(Documents, SecretsOfAConnectionString) {
  documents::Redactor r;
  r.add_uri("mongodb://alice:p%40ss%2Fw0rd@db1.example:27017,db2.example/admin?"
            "authMechanismProperties=AWS_SESSION_TOKEN:tok123&tlsCertificateKeyFilePassword=kfp456&appname=x");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"failed for mongodb://alice:p%40ss%2Fw0rd@db1.example:27017,db2.example/admin?"
       "authMechanismProperties=AWS_SESSION_TOKEN:tok123&tlsCertificateKeyFilePassword=kfp456&appname=x",
       "failed for ***"},
      {"bad userinfo alice:p%40ss%2Fw0rd here", "bad userinfo *** here"},
      {"password p@ss/w0rd rejected", "password *** rejected"},
      {"raw p%40ss%2Fw0rd", "raw ***"},
      {"props AWS_SESSION_TOKEN:tok123 and kfp456", "props *** and ***"},
      {"No suitable servers found: [connection refused calling hello on 'db1.example:27017']",
       "No suitable servers found: [connection refused calling hello on 'db1.example:27017']"},
  };
  for (const Case& c : cases) EXPECT_EQ(r.apply(c.in), c.out) << c.in;
}

TEST_F(Documents, UnescapedAtInPasswordIsMaskedWhole) {
  documents::Redactor r;
  r.add_uri("mongodb://bob:se@cret@host/db");
  EXPECT_EQ(r.apply("user bob:se@cret and se@cret"), "user *** and ***");
  // A connection string without user information has only itself to hide.
  documents::Redactor plain;
  plain.add_uri("mongodb://127.0.0.1:27017");
  EXPECT_EQ(plain.apply("at mongodb://127.0.0.1:27017 and 127.0.0.1:27017"), "at *** and 127.0.0.1:27017");
}

}  // namespace
