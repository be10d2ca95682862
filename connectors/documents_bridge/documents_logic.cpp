// The server-free parts of the MongoDB connector (documents_logic.h): name
// checks, Python -> BSON, found documents as relaxed Extended JSON, and the
// scrubbing of connection-string secrets.
#include "documents_logic.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace documents {

// Hands back a fresh, empty document owned by the pointer. Callers can throw half-way through
// filling it without a matching bson_destroy.
BsonPtr new_bson() { return BsonPtr(bson_new()); }

// ------------------------------------------------------------------ names ----

namespace {

// Raises with a message that is already a Python string, for texts joined from the repr of the
// offending name or key. It never returns, so callers need no code after it.
[[noreturn]] void raise_text(PyObject* type, const py::Obj& text) {
  PyErr_SetObject(type, text.get());
  py::raise_current();
}

// A plain substring test, so the needle may stand anywhere in the name and case counts.
bool str_contains(const py::Obj& s, const char* needle) {
  py::Obj n = py::str(needle);
  return PySequence_Contains(s.get(), n.get()) == 1;
}

}  // namespace

// Must run before the name is turned into a C string for the driver. The type is tested first
// because the length and containment calls below need a str.
void check_database_name(const py::Obj& name) {
  if (!name.is_str()) py::raise(PyExc_TypeError, "name must be an instance of str");
  if (PyUnicode_GetLength(name.get()) == 0) py::raise(PyExc_ValueError, "database name cannot be the empty string");
  // Checked in this order; the first forbidden character found in the list is named.
  static constexpr std::string_view kForbidden[] = {" ", ".", "$", "/", "\\", std::string_view("\0", 1), "\""};
  // The null character is listed with an explicit length of 1. Built from the bare literal it
  // would be an empty view, and since the empty string is contained in every str, each name would
  // be refused.
  for (std::string_view c : kForbidden) {
    py::Obj ch = py::str(c);
    if (PySequence_Contains(name.get(), ch.get()) == 1)
      raise_text(PyExc_ValueError, py::concat("database names cannot contain the character ", ch.repr_obj()));
  }
}

// Tests run in a fixed order and the first failure decides the message: "a..b$" is reported for
// its dots, not for the dollar sign. A single dot inside the name, as in "a.b", is accepted.
void check_collection_name(const py::Obj& name) {
  if (!name.is_str()) py::raise(PyExc_TypeError, "name must be an instance of str");
  Py_ssize_t n = PyUnicode_GetLength(name.get());
  if (n == 0) py::raise(PyExc_ValueError, "collection names cannot be empty");
  if (str_contains(name, ".."))
    raise_text(PyExc_ValueError, py::concat("collection names must not contain '..': ", name.repr_obj()));
  // A dollar sign is tolerated only when the name begins with one of two reserved prefixes; the
  // last argument, -1, makes Tailmatch compare at the start. So "$cmd.x" passes, while "a$b" and
  // "x.$cmd" are refused.
  if (str_contains(name, "$")) {
    bool special = PyUnicode_Tailmatch(name.get(), py::str("oplog.$main").get(), 0, n, -1) == 1 ||
                   PyUnicode_Tailmatch(name.get(), py::str("$cmd").get(), 0, n, -1) == 1;
    if (!special)
      raise_text(PyExc_ValueError, py::concat("collection names must not contain '$': ", name.repr_obj()));
  }
  // Indexing the first and last character relies on the empty name having been refused above.
  if (PyUnicode_ReadChar(name.get(), 0) == '.' || PyUnicode_ReadChar(name.get(), n - 1) == '.')
    raise_text(PyExc_ValueError, py::concat("collection names must not start or end with '.': ", name.repr_obj()));
  // The connector passes the name to the driver through c_str(), which stops at the first null.
  // Without this test "a", null, "b" would silently address collection "a". FindChar gives a
  // negative result when nothing is found, hence the comparison with 0.
  if (PyUnicode_FindChar(name.get(), 0, 0, n, 1) >= 0)
    py::raise(PyExc_ValueError, "collection names must not contain the null character");
}

// --------------------------------------------------------- Python -> BSON ----

namespace {

// Nesting is bounded well below what the C stack holds (a server keeps at
// most about a hundred levels anyway), and within the interpreter's own limit.
constexpr int kMaxDepth = 1000;
// One counter per thread, shared by encoding and decoding. It has to return to 0 after each
// top-level call, which the guard below ensures even when an exception unwinds.
thread_local int t_depth = 0;

// Counts one level of nesting for as long as it lives. Levels 1 to 1000 pass and the next one
// raises RecursionError, so a dict or list that contains itself ends in a Python exception rather
// than a stack overflow.
struct RecursionGuard {
  explicit RecursionGuard(const char* where) {
    // Both tests come before the increment. A constructor that throws gets no destructor call, so
    // a refused level must leave the counter and the interpreter's own count as they were.
    if (t_depth >= kMaxDepth) py::raise(PyExc_RecursionError, std::string("maximum recursion depth exceeded") + where);
    if (Py_EnterRecursiveCall(where)) py::raise_current();
    ++t_depth;
  }
  ~RecursionGuard() {
    --t_depth;
    Py_LeaveRecursiveCall();
  }
};

// libbson reports a failed append only through its return value. Without this test the field would
// just be absent from the document that is sent.
void check_append(bool ok) {
  if (!ok) py::raise(PyExc_ValueError, "document too large to encode as BSON");
}

// The view points into the UTF-8 buffer cached inside the str object, so it is valid only while
// that object is alive. Callers keep a reference for as long as they use the view.
std::string_view utf8_of(const py::Obj& s) {
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.get(), &len);  // raises for lone surrogates
  if (!p) py::raise_current();
  return {p, static_cast<size_t>(len)};
}

void append_value(bson_t* out, std::string_view key, const py::Obj& v);

// Writes the members of a dict in dict order into a document that is already open. With id_first
// set, "_id" is moved to the front: {"a": 1, "_id": 7} is written as _id, a. Nested dicts are
// always written with it off and keep their order.
void append_members(const py::Obj& doc, bson_t* out, bool id_first) {
  RecursionGuard guard(" while encoding a BSON document");
  if (id_first) {
    py::Obj id = py::Obj::borrow(PyDict_GetItemWithError(doc.get(), py::str("_id").get()));
    // A null result means either that the key is absent or that the lookup failed; only the
    // pending exception tells the two apart.
    if (PyErr_Occurred()) py::raise_current();
    if (id) append_value(out, "_id", id);
    else id_first = false;
  }
  PyObject *k = nullptr, *v = nullptr;
  Py_ssize_t pos = 0;
  // Hold references: converting a value may run Python code.
  std::vector<std::pair<py::Obj, py::Obj>> items;
  while (PyDict_Next(doc.get(), &pos, &k, &v)) items.emplace_back(py::Obj::borrow(k), py::Obj::borrow(v));
  for (const auto& [key, value] : items) {
    if (!key.is_str()) {
      raise_text(PyExc_TypeError, py::concat("documents must have only string keys, key was ", key.repr_obj()));
    }
    std::string_view name = utf8_of(key);
    // BSON stores a key as a null-terminated string, so a null inside it would end the key early
    // and garble the bytes that follow.
    if (name.find('\0') != std::string_view::npos) py::raise(PyExc_ValueError, "Key names must not contain the NULL byte");
    // The member was already written ahead of the loop; writing it again would put a duplicate
    // "_id" in the document. When the dict had none, the flag was cleared above and nothing is
    // skipped.
    if (id_first && name == "_id") continue;
    append_value(out, name, value);
  }
}

// Picks the BSON type from the Python type, recursing through append_members for dicts and through
// itself for lists and tuples. Subclasses are encoded like their base type. The key need not be
// null-terminated, as its length goes along with it. On an exception `out` may be partly filled,
// so the caller must discard it.
void append_value(bson_t* out, std::string_view key, const py::Obj& v) {
  const char* k = key.data();
  const int kl = static_cast<int>(key.size());
  PyObject* o = v.get();
  if (o == Py_None) {
    check_append(bson_append_null(out, k, kl));
  } else if (PyBool_Check(o)) {
    // bool is a subclass of int in Python, so this branch has to precede the integer one;
    // otherwise True would be stored as the number 1.
    check_append(bson_append_bool(out, k, kl, o == Py_True));
  } else if (PyLong_Check(o)) {
    // The smallest fitting width is used: 2147483647 becomes an int32, 2147483648 an int64, and
    // 2**63 raises OverflowError. A result of -1 is also a legitimate value, so it counts as an
    // error only when an exception is pending.
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (n == -1 && PyErr_Occurred()) py::raise_current();
    if (overflow) py::raise(PyExc_OverflowError, "MongoDB can only handle up to 8-byte ints");
    if (n >= INT32_MIN && n <= INT32_MAX)
      check_append(bson_append_int32(out, k, kl, static_cast<int32_t>(n)));
    else
      check_append(bson_append_int64(out, k, kl, static_cast<int64_t>(n)));
  } else if (PyFloat_Check(o)) {
    check_append(bson_append_double(out, k, kl, PyFloat_AS_DOUBLE(o)));
  } else if (PyUnicode_Check(o)) {
    std::string_view s = utf8_of(v);
    check_append(bson_append_utf8(out, k, kl, s.data(), static_cast<int>(s.size())));
  } else if (PyDict_Check(o)) {
    bson_t child;
    // The child writes into its parent's buffer, and the parent must not be appended to until the
    // matching end call. That is why the end call is also made on the error path before
    // rethrowing.
    check_append(bson_append_document_begin(out, k, kl, &child));
    try {
      append_members(v, &child, false);
    } catch (...) {
      bson_append_document_end(out, &child);
      throw;
    }
    check_append(bson_append_document_end(out, &child));
  } else if (PyList_Check(o) || PyTuple_Check(o)) {
    // Dicts are counted in append_members, but arrays do not go through it, so they need a guard
    // of their own. Otherwise deeply nested lists would escape the depth limit.
    RecursionGuard guard(" while encoding a BSON array");
    py::Obj seq = py::Obj::steal(PySequence_Fast(o, "expected a sequence"));
    bson_t child;
    check_append(bson_append_array_begin(out, k, kl, &child));
    try {
      Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
      for (Py_ssize_t i = 0; i < n; ++i) {
        // A BSON array is a document whose keys are the decimal indexes, so the third element gets
        // the key "2". The returned pointer may refer to a static string instead of buf, so idx is
        // what must be read. Sixteen bytes hold the ten digits of the largest uint32 and the null.
        char buf[16];
        const char* idx = nullptr;
        size_t len = bson_uint32_to_string(static_cast<uint32_t>(i), &idx, buf, sizeof buf);
        append_value(&child, std::string_view(idx, len), py::Obj::borrow(PySequence_Fast_GET_ITEM(seq.get(), i)));
      }
    } catch (...) {
      bson_append_array_end(out, &child);
      throw;
    }
    check_append(bson_append_array_end(out, &child));
  } else if (PyBytes_Check(o)) {
    check_append(bson_append_binary(out, k, kl, BSON_SUBTYPE_BINARY,
                                    reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o)),
                                    static_cast<uint32_t>(PyBytes_GET_SIZE(o))));
  } else {
    // The message names the value and then its type: a set holding 1 gives "cannot encode object:
    // {1}, of type: <class 'set'>".
    py::Obj type = py::Obj::borrow(reinterpret_cast<PyObject*>(Py_TYPE(o)));
    py::Obj text = py::concat("cannot encode object: ", v.repr_obj());
    text = py::concat("", text, ", of type: ");
    text = py::Obj::steal(PyUnicode_Concat(text.get(), type.repr_obj().get()));
    raise_text(PyExc_TypeError, text);
  }
}

}  // namespace

// Appends to a document the caller has opened, so members written beforehand stay in front. The
// insert tool uses this to put a generated "_id" first, and the update tool to fill the "$set"
// child.
void append_document(const py::Obj& doc, const char* what, bson_t* out, bool id_first) {
  if (!doc || !PyDict_Check(doc.get())) py::raise(PyExc_TypeError, std::string(what) + " must be an instance of dict");
  append_members(doc, out, id_first);
}

BsonPtr to_bson(const py::Obj& doc, const char* what, bool id_first) {
  BsonPtr b = new_bson();
  append_document(doc, what, b.get(), id_first);
  return b;
}

// --------------------------------------------------------- BSON -> Python ----

namespace {

py::Obj single(const char* key, const py::Obj& v) { return py::dict({{key, v}}); }

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the origin to 1 March of year 0, so that a leap day is the last day of its counting
  // year. Day 0 becomes 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of the
  // year. That is month index 10 counted from March, hence 1 January, and the year 1969 is raised
  // to 1970.
  z += 719468;
  // Integer division truncates toward zero, so negative values are first lowered by 146096 to
  // round down. This keeps the day of the era within 0 to 146096, as the unsigned arithmetic below
  // needs.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counting year that began the March before, so the calendar
  // year is one higher.
  if (m <= 2) ++y;
}

// Latest instant of year 9999 in milliseconds since the epoch.
constexpr int64_t kMaxIsoMillis = 253402300799999LL;

// Dates from 1970 through 9999 become ISO text; others keep their millisecond count as a string.
// So 0 gives {"$date": "1970-01-01T00:00:00Z"} and -1 gives {"$date": {"$numberLong": "-1"}}.
py::Obj date_value(int64_t ms) {
  if (ms >= 0 && ms <= kMaxIsoMillis) return single("$date", py::str(iso_date(ms)));
  return single("$date", single("$numberLong", py::str(std::to_string(ms))));
}

std::string oid_hex(const bson_oid_t* oid) {
  // 24 hexadecimal digits and the terminating null.
  char buf[25];
  bson_oid_to_string(oid, buf);
  return std::string(buf, 24);
}

py::Obj oid_value(const bson_oid_t* oid) { return single("$oid", py::str(oid_hex(oid))); }

// JSON has no literal for NaN or the infinities, so these are wrapped as text; finite values stay
// plain numbers.
py::Obj double_value(double d) {
  if (std::isnan(d)) return single("$numberDouble", py::str("NaN"));
  if (std::isinf(d)) return single("$numberDouble", py::str(d > 0 ? "Infinity" : "-Infinity"));
  return py::real(d);
}

py::Obj utf8_value(const char* s, uint32_t len) { return py::str(std::string_view(s, len)); }

py::Obj members_of(bson_iter_t* it, bool as_array);

// Descends with an iterator of its own, so the caller's position in the parent is untouched. Depth
// is counted in members_of.
py::Obj sub_value(const bson_iter_t* it, bool as_array) {
  bson_iter_t child;
  if (!bson_iter_recurse(it, &child)) py::raise(PyExc_ValueError, "invalid BSON: bad nested document");
  return members_of(&child, as_array);
}

// Converts the element under the iterator without advancing it. Types that JSON has are returned
// as plain values; the others become a dict with "$" keys, such as {"$oid": ...}. It recurses
// through sub_value for documents and arrays, and through from_bson for a code scope.
py::Obj value_of(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      return double_value(bson_iter_double(it));
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      return utf8_value(s, len);
    }
    case BSON_TYPE_DOCUMENT:
      return sub_value(it, false);
    case BSON_TYPE_ARRAY:
      return sub_value(it, true);
    case BSON_TYPE_BINARY: {
      bson_subtype_t subtype;
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(it, &subtype, &len, &data);
      // Two hexadecimal digits and the null, so subtype 0 is written "00"; the mask keeps the
      // value to two digits.
      char sub[3];
      std::snprintf(sub, sizeof sub, "%02x", static_cast<unsigned>(subtype) & 0xffu);
      return single("$binary", py::dict({{"base64", py::str(base64(data, len))}, {"subType", py::str(sub)}}));
    }
    case BSON_TYPE_UNDEFINED:
      return single("$undefined", py::boolean(true));
    case BSON_TYPE_OID:
      return oid_value(bson_iter_oid(it));
    case BSON_TYPE_BOOL:
      return py::boolean(bson_iter_bool(it));
    case BSON_TYPE_DATE_TIME:
      return date_value(bson_iter_date_time(it));
    case BSON_TYPE_NULL:
      return py::none();
    case BSON_TYPE_REGEX: {
      const char* options = nullptr;
      const char* pattern = bson_iter_regex(it, &options);
      std::string opts = options ? options : "";
      // Extended JSON wants the option letters in alphabetical order, so "xi" is written "ix".
      std::sort(opts.begin(), opts.end());
      return single("$regularExpression",
                    py::dict({{"pattern", py::str(pattern ? pattern : "")}, {"options", py::str(opts)}}));
    }
    case BSON_TYPE_DBPOINTER: {
      uint32_t len = 0;
      const char* coll = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(it, &len, &coll, &oid);
      return single("$dbPointer", py::dict({{"$ref", utf8_value(coll, len)}, {"$id", oid_value(oid)}}));
    }
    case BSON_TYPE_CODE: {
      uint32_t len = 0;
      const char* code = bson_iter_code(it, &len);
      return single("$code", utf8_value(code, len));
    }
    case BSON_TYPE_SYMBOL: {
      uint32_t len = 0;
      const char* sym = bson_iter_symbol(it, &len);
      return single("$symbol", utf8_value(sym, len));
    }
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t len = 0, scope_len = 0;
      const uint8_t* scope = nullptr;
      const char* code = bson_iter_codewscope(it, &len, &scope_len, &scope);
      // A view over the bytes of the enclosing document, with no copy, so it is usable only while
      // that document lives. Its conversion runs inside the current members_of call, so nested
      // scopes count toward the same depth limit.
      bson_t scope_doc;
      if (!bson_init_static(&scope_doc, scope, scope_len)) py::raise(PyExc_ValueError, "invalid BSON: bad code scope");
      return py::dict({{"$code", utf8_value(code, len)}, {"$scope", from_bson(&scope_doc)}});
    }
    case BSON_TYPE_INT32:
      return py::integer(bson_iter_int32(it));
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(it, &t, &i);
      return single("$timestamp", py::dict({{"t", py::integer(t)}, {"i", py::integer(i)}}));
    }
    case BSON_TYPE_INT64:
      return py::integer(bson_iter_int64(it));
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      bson_iter_decimal128(it, &dec);
      // Kept as text because a double could not hold all the digits of a decimal128.
      char buf[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&dec, buf);
      return single("$numberDecimal", py::str(buf));
    }
    case BSON_TYPE_MAXKEY:
      return single("$maxKey", py::integer(1));
    case BSON_TYPE_MINKEY:
      return single("$minKey", py::integer(1));
    default:
      break;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "invalid BSON: unknown element type 0x%02x", static_cast<unsigned>(bson_iter_type(it)));
  py::raise(PyExc_ValueError, buf);
}

// Consumes the iterator to its end. For an array the stored keys are ignored and the elements keep
// their stored order.
py::Obj members_of(bson_iter_t* it, bool as_array) {
  RecursionGuard guard(" while decoding a BSON document");
  py::Obj out = as_array ? py::list() : py::dict();
  while (bson_iter_next(it)) {
    py::Obj v = value_of(it);
    if (as_array) {
      out.append(v);
    } else {
      out.set(py::str(std::string_view(bson_iter_key(it), bson_iter_key_len(it))), v);
    }
  }
  // The iterator stops with false both at the end and at damaged bytes; only err_off tells them
  // apart. Without this test a corrupt document would come back silently shortened.
  if (it->err_off) py::raise(PyExc_ValueError, "invalid BSON: corrupt document");
  return out;
}

}  // namespace

std::string iso_date(int64_t ms) {
  int64_t days = ms / 86400000;
  int64_t rem = ms % 86400000;
  // Division truncates toward zero, so instants before 1970 leave a negative remainder and must
  // borrow a day. For -1 the remainder becomes 86399999 and the day -1, giving
  // 1969-12-31T23:59:59.999Z.
  if (rem < 0) {
    rem += 86400000;
    --days;
  }
  int64_t y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  const unsigned h = static_cast<unsigned>(rem / 3600000);
  const unsigned mi = static_cast<unsigned>(rem / 60000 % 60);
  const unsigned s = static_cast<unsigned>(rem / 1000 % 60);
  const unsigned milli = static_cast<unsigned>(rem % 1000);
  char buf[48];
  // The fraction is written only when it is not zero: 1500 ends in "01.500Z" and 1000 in "01Z".
  if (milli)
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ", static_cast<long long>(y), mo, d, h, mi, s,
                  milli);
  else
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(y), mo, d, h, mi, s);
  return buf;
}

std::string base64(const uint8_t* data, size_t len) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes yields four characters: 1 to 3 bytes give 4, and 4 bytes
  // give 8.
  out.reserve((len + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < len; i += 3) {
    uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over. Missing low bits count as zero and missing characters become
  // '=': the single byte 0x4D gives "TQ==", and the bytes 0x4D 0x61 give "TWE=".
  if (i < len) {
    uint32_t n = uint32_t(data[i]) << 16;
    if (i + 1 < len) n |= uint32_t(data[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < len ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

py::Obj from_bson(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) py::raise(PyExc_ValueError, "invalid BSON: corrupt document");
  // The bounded walk comes first: libbson's validation recurses without a
  // depth limit and runs out of stack on a reply nested some ten thousand
  // levels deep. What the walk accepted is at most kMaxDepth deep.
  py::Obj out = members_of(&it, false);
  size_t err_off = 0;
  // No optional checks are requested, so only the structure is judged; field names with dots or
  // dollar signs still pass.
  if (!bson_validate(doc, BSON_VALIDATE_NONE, &err_off)) py::raise(PyExc_ValueError, "invalid BSON: corrupt document");
  return out;
}

// Renders the whole result as the text of one JSON array, in the order given. A single corrupt
// document raises and no partial text is returned.
py::Obj render_documents(const std::vector<BsonPtr>& docs) {
  py::Obj list = py::list();
  for (const BsonPtr& d : docs) list.append(from_bson(d.get()));
  return py::str(py::json_dumps_indent(list));
}

// ---------------------------------------------------------------- secrets ----

namespace {

// The result -1 marks a character that is not a digit, which lets percent_decode leave malformed
// escapes as they are.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape is decoded only when both digits are present: "%40" gives '@' (4 * 16 + 0 = 64),
    // while "%4" at the end or "%zz" is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: tolower is undefined for negative values, which bytes
  // above 127 have where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Lists the texts to mask for one connection string: the whole string, its user information, the
// password and the values of sensitive options. Parts are listed both as written and
// percent-decoded, since a driver message may quote either form. Repeats are possible here and are
// dropped in add_uri.
std::vector<std::string> uri_secrets(std::string_view uri) {
  std::vector<std::string> out;
  auto add = [&](std::string_view s) {
    // Empty entries must stay out: an empty string matches at every position, and the replacing
    // loop in Redactor::apply would never finish.
    if (!s.empty()) out.emplace_back(s);
  };
  add(uri);
  size_t scheme = uri.find("://");
  std::string_view rest = scheme == std::string_view::npos ? uri : uri.substr(scheme + 3);
  // User information ends at the last '@' (a password may hold an unescaped
  // one); taking too much only masks more.
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    add(userinfo);
    add(percent_decode(userinfo));
    // The first colon separates name and password, so a password may itself contain colons. User
    // information "u:p%40q" yields the passwords "p%40q" and "p@q".
    size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) {
      std::string_view password = userinfo.substr(colon + 1);
      add(password);
      add(percent_decode(password));
    }
  }
  // Options that carry secrets of their own.
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    while (!query.empty()) {
      size_t end = query.find_first_of("&;");
      std::string_view pair = query.substr(0, end);
      query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
      // Splitting at the first '=' keeps any later ones in the value, as in a token with trailing
      // padding. A piece without '=' has no value to hide.
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string key = lower(pair.substr(0, eq));
      std::string_view value = pair.substr(eq + 1);
      // Keys are matched by substring, so longer option names containing these words are covered
      // too. They were lowered first, which makes the spelling of the option irrelevant.
      if (key.find("password") != std::string::npos || key.find("secret") != std::string::npos ||
          key.find("token") != std::string::npos || key == "authmechanismproperties") {
        add(value);
        add(percent_decode(value));
      }
    }
  }
  return out;
}

// Adds to what is already known, and may be given the same string again, as the connector does
// once when built and once at each start. The URI is taken apart before the lock is taken, to hold
// it only for the merge.
void Redactor::add_uri(std::string_view uri) {
  std::vector<std::string> more = uri_secrets(uri);
  std::lock_guard<std::mutex> lock(mu_);
  for (std::string& s : more)
    if (std::find(secrets_.begin(), secrets_.end(), s) == secrets_.end()) secrets_.push_back(std::move(s));
  // Longest first, because the secrets contain one another. With "u:pw" ahead of "pw" the text
  // "u:pw" becomes "***"; the other way round it would become "u:***" and show the user name.
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string Redactor::apply(std::string text) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& s : secrets_) {
    // The search resumes after the three asterisks just written, so inserted text is not scanned
    // again for the same secret and the loop always moves forward.
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 3)) text.replace(pos, s.size(), "***");
  }
  return text;
}

// Shared by the whole process, as is the driver's log queue: a record caused by one connector may
// be written out by another, and must still be masked.
Redactor& redactor() {
  static Redactor* r = new Redactor();  // lives until the process ends
  return *r;
}

}  // namespace documents
