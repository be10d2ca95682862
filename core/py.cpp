// Implementation of the thin C API layer.
#include "py.h"

#include "json_writer.h"

#include <array>
#include <exception>
#include <new>

namespace py {

// ---------------------------------------------------------------- Error ----

Error::Error(PyObject* exc_owned) : exc_(exc_owned) {}
// A moved-from Error holds null, hence the X forms of the reference macros. A copy shares the
// exception object and owns one more reference to it.
Error::Error(const Error& o) : std::exception(o), exc_(o.exc_) { Py_XINCREF(exc_); }
Error& Error::operator=(const Error& o) {
  if (this != &o) {
    Py_XINCREF(o.exc_);
    Py_XDECREF(exc_);
    exc_ = o.exc_;
  }
  return *this;
}
Error::Error(Error&& o) noexcept : exc_(o.exc_) { o.exc_ = nullptr; }
Error::~Error() { Py_XDECREF(exc_); }

Error Error::fetch() {
  // This takes the error out of the interpreter and hands us its reference, so nothing is pending
  // there while the Error travels through C++.
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) {
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
    exc = PyErr_GetRaisedException();
  }
  return Error(exc);
}

Obj Error::object() const { return Obj::borrow(exc_); }
bool Error::matches(PyObject* type) const {
  return exc_ && PyErr_GivenExceptionMatches(exc_, type);
}
void Error::restore() const {
  // PyErr_SetRaisedException consumes a reference. The extra one lets this Error keep its own,
  // which its destructor still releases.
  Py_XINCREF(exc_);
  PyErr_SetRaisedException(exc_);
}
std::string Error::text() const {
  if (!exc_) return {};
  PyObject* s = PyObject_Str(exc_);
  if (!s) {
    // The exception's own __str__ may raise. That second error is cleared because text() reports
    // it through the placeholder and must not leave an error pending.
    PyErr_Clear();
    return "<unprintable exception>";
  }
  // Lone surrogates (from undecodable file names, say) have no UTF-8 form:
  // write them as escapes rather than losing the whole text.
  PyObject* b = PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace");
  Py_DECREF(s);
  if (!b) {
    PyErr_Clear();
    return "<unprintable exception>";
  }
  std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
  Py_DECREF(b);
  return out;
}

Obj Error::text_obj() const { return Obj::steal(PyObject_Str(exc_)); }

void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  raise_current();
}
void raise_current() { throw Error::fetch(); }
void exit_process(int status) {
  PyObject* code = PyLong_FromLong(status);
  // When the integer cannot be made, the error already set is what raise_current() throws instead
  // of SystemExit.
  if (code) {
    PyErr_SetObject(PyExc_SystemExit, code);
    Py_DECREF(code);
  }
  raise_current();
}
void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }

void set_error_from_current_exception() {
  try {
    // Rethrowing recovers the exception's real type, so this must run inside a catch block; with
    // nothing in flight the program terminates. Error and bad_alloc derive from std::exception and
    // must be caught before it, or a Python exception would turn into a RuntimeError reading
    // "python exception".
    throw;
  } catch (const Error& e) {
    e.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

// ------------------------------------------------------------------ Obj ----

Obj Obj::attr(const char* name) const { return steal(PyObject_GetAttrString(p_, name)); }

std::optional<Obj> Obj::attr_opt(const char* name) const {
  PyObject* out = nullptr;
  // The result is 0 when the attribute is missing, with the AttributeError already swallowed, and
  // -1 for another failure. A property that raises ValueError is thrown on, not taken for a
  // missing attribute.
  int rc = PyObject_GetOptionalAttrString(p_, name, &out);
  if (rc < 0) raise_current();
  if (rc == 0) return std::nullopt;
  return steal(out);
}

void Obj::set_attr(const char* name, const Obj& v) const { check(PyObject_SetAttrString(p_, name, v.get())); }

Obj Obj::call() const { return steal(PyObject_CallNoArgs(p_)); }

Obj Obj::call(std::initializer_list<Obj> args) const {
  // The slots hold borrowed pointers, which `args` keeps alive until the call returns. Eight is
  // the limit: a ninth argument is refused before the copy loop could write past the end.
  std::array<PyObject*, 8> buf{};
  if (args.size() > buf.size()) raise(PyExc_SystemError, "too many arguments");
  size_t i = 0;
  for (const Obj& a : args) buf[i++] = a.get();
  return steal(PyObject_Vectorcall(p_, buf.data(), args.size(), nullptr));
}

Obj Obj::call_kw(std::initializer_list<Obj> args,
                 std::initializer_list<std::pair<const char*, Obj>> kwargs) const {
  Obj t = steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM takes over a reference, so the tuple is given a new one for each argument.
  for (const Obj& a : args) PyTuple_SET_ITEM(t.get(), i++, a.new_ref());
  Obj kw = dict();
  for (const auto& [k, v] : kwargs) kw.set(k, v);
  return steal(PyObject_Call(p_, t.get(), kw.get()));
}

Obj Obj::call_method(const char* name, std::initializer_list<Obj> args) const {
  return attr(name).call(args);
}

Obj Obj::get(std::string_view key) const {
  Obj k = str(key);
  PyObject* out = nullptr;
  // An absent key leaves `out` null and gives the null Obj. A stored None comes back as a non-null
  // Obj, so callers can tell the two apart.
  int rc = PyDict_GetItemRef(p_, k.get(), &out);
  if (rc < 0) raise_current();
  return steal_or_null(out);
}

Obj Obj::item(std::string_view key) const {
  Obj v = get(key);
  if (!v) {
    Obj k = str(key);
    PyErr_SetObject(PyExc_KeyError, k.get());
    raise_current();
  }
  return v;
}

bool Obj::contains(std::string_view key) const {
  Obj k = str(key);
  int rc = PyDict_Contains(p_, k.get());
  check(rc);
  return rc == 1;
}

void Obj::set(std::string_view key, const Obj& v) const {
  Obj k = str(key);
  check(PyDict_SetItem(p_, k.get(), v.get()));
}
void Obj::set(const Obj& key, const Obj& v) const { check(PyDict_SetItem(p_, key.get(), v.get())); }

Py_ssize_t Obj::size() const {
  Py_ssize_t n = PyObject_Size(p_);
  if (n < 0) raise_current();
  return n;
}
void Obj::append(const Obj& v) const { check(PyList_Append(p_, v.get())); }

bool Obj::truthy() const {
  int rc = PyObject_IsTrue(p_);
  check(rc);
  return rc == 1;
}

std::string Obj::str_utf8() const {
  Py_ssize_t n = 0;
  // The buffer belongs to the str object, so it is copied to outlive it, and the explicit length
  // keeps embedded NULs. A lone surrogate raises UnicodeEncodeError, a non-str TypeError.
  const char* u = PyUnicode_AsUTF8AndSize(p_, &n);
  if (!u) raise_current();
  return std::string(u, n);
}

std::string Obj::to_str() const {
  if (PyUnicode_Check(p_)) return str_utf8();
  return steal(PyObject_Str(p_)).str_utf8();
}
Obj Obj::repr_obj() const { return steal(PyObject_Repr(p_)); }
Obj Obj::str_obj() const { return steal(PyObject_Str(p_)); }

Obj concat(std::string_view prefix, const Obj& s, std::string_view suffix) {
  // Joining happens on str objects, so `s` may hold lone surrogates that a trip through UTF-8
  // would reject. Only the prefix and suffix must be valid UTF-8.
  Obj out = Obj::steal(PyUnicode_Concat(str(prefix).get(), s.get()));
  if (!suffix.empty()) out = Obj::steal(PyUnicode_Concat(out.get(), str(suffix).get()));
  return out;
}

// ------------------------------------------------------------ builders ----

Obj none() { return Obj::borrow(Py_None); }
Obj boolean(bool b) { return Obj::borrow(b ? Py_True : Py_False); }
Obj integer(long long v) { return Obj::steal(PyLong_FromLongLong(v)); }
Obj real(double v) { return Obj::steal(PyFloat_FromDouble(v)); }
Obj str(std::string_view s) {
  return Obj::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}
Obj str_lossy(std::string_view s) {
  return Obj::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}
Obj bytes(std::string_view s) {
  return Obj::steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
Obj list(std::initializer_list<Obj> items) {
  Obj l = Obj::steal(PyList_New(0));
  for (const Obj& i : items) l.append(i);
  return l;
}
Obj dict() { return Obj::steal(PyDict_New()); }
Obj dict(std::initializer_list<std::pair<std::string_view, Obj>> members) {
  Obj d = dict();
  // A name given twice keeps its first position and takes its last value, as in a Python dict
  // literal.
  for (const auto& [k, v] : members) d.set(k, v);
  return d;
}
Obj import(const char* module) { return Obj::steal(PyImport_ImportModule(module)); }

bool missing_text(const Obj& v) {
  if (!v || v.is_none()) return true;
  // Other falsy values are not missing: 0, False, an empty list and a single space all give false.
  return PyUnicode_Check(v.get()) && PyUnicode_GET_LENGTH(v.get()) == 0;
}

static std::string cut200(const char* s) {
  std::string out(s);
  if (out.size() > 200) out.resize(200);
  return out;
}

static void raise_arg_error(const Obj& v, const char* param, const char* expected) {
  // A null Obj is a parameter that was not given, so the message reports it as if None had been
  // passed.
  const char* got = v ? Py_TYPE(v.get())->tp_name : "NoneType";
  raise_type_error("Argument '" + cut200(param) + "' has incorrect type (expected " + cut200(expected) +
                   ", got " + cut200(got) + ")");
}

void check_arg(const Obj& v, const char* param, PyTypeObject* expected) {
  // A subclass fails too: True is refused where &PyLong_Type is expected, with "got bool" in the
  // message.
  if (v && Py_IS_TYPE(v.get(), expected)) return;
  raise_arg_error(v, param, expected->tp_name);
}

void check_optional_str(const Obj& v, const char* param) {
  if (!v || v.is_none() || PyUnicode_CheckExact(v.get())) return;
  raise_arg_error(v, param, "str");
}

// ---------------------------------------------------------------- json ----

namespace {
struct JsonFns {
  Obj dumps, loads, decode_error, scan_once;
};
JsonFns& json_fns() {
  // Built on first use and kept for the life of the process. If the import or a lookup throws, the
  // static stays unset and the next call tries again.
  static JsonFns* fns = [] {
    auto* f = new JsonFns;
    Obj json = import("json");
    f->dumps = json.attr("dumps");
    f->loads = json.attr("loads");
    f->decode_error = json.attr("JSONDecodeError");
    // The C scanner that json.loads runs under its Python-level wrappers,
    // with the same default settings.
    f->scan_once = json.attr("decoder").attr("JSONDecoder").call().attr("scan_once");
    return f;
  }();
  return *fns;
}
}  // namespace

Obj json_dumps_obj(const Obj& v) { return json_fns().dumps.call({v}); }
// json.dumps escapes non-ASCII characters by default, so even a lone surrogate in a value arrives
// here as plain ASCII and str_utf8() can encode it.
std::string json_dumps(const Obj& v) { return json_dumps_obj(v).str_utf8(); }
std::string json_dumps_indent(const Obj& v) {
  // The native writer goes first. When it returns no text, json.dumps produces the result or
  // raises the error, so the two must format alike.
  if (auto text = core::json::dumps_indented(v, 2)) return std::move(*text);
  return json_fns().dumps.call_kw({v}, {{"indent", integer(2)}}).str_utf8();
}
// Bytes that are not UTF-8 fail in str() with a UnicodeDecodeError, for which
// is_json_decode_error() returns false.
Obj json_loads(std::string_view text) { return json_fns().loads.call({str(text)}); }
Obj json_loads(const Obj& text) {
  // A text that the scanner reads whole is the value json.loads gives; for
  // anything else (an error, trailing data) json.loads itself runs, so its
  // exception and message are its own.
  if (PyUnicode_CheckExact(text.get())) {
    PyObject* r = PyObject_CallFunction(json_fns().scan_once.get(), "On", text.get(), Py_ssize_t{0});
    if (r) {
      Obj pair = Obj::steal(r);
      // The scanner returns (value, end). For {"a": 1} the end is 8, the whole length, and the
      // value is accepted. With a newline after it the length is 9, so json.loads takes over and
      // skips the whitespace. Leading whitespace makes the scanner raise instead, and that ends in
      // json.loads as well.
      if (PyTuple_CheckExact(r) && PyTuple_GET_SIZE(r) == 2 &&
          PyLong_AsSsize_t(PyTuple_GET_ITEM(r, 1)) == PyUnicode_GET_LENGTH(text.get()))
        return Obj::borrow(PyTuple_GET_ITEM(r, 0));
    }
    PyErr_Clear();
  }
  return json_fns().loads.call({text});
}
bool is_json_decode_error(const Error& e) { return e.matches(json_fns().decode_error.get()); }

// -------------------------------------------------------------- masking ----

namespace {
// Names are compared exactly, case included. A new entry also needs its length among the cases in
// is_secret_key(): a six-letter name added here alone would never match.
constexpr std::array<std::string_view, 8> kSecretKeys = {
    "authorization_code", "access_token", "refresh_token", "client_secret",
    "token",              "api_token",    "bot_token",     "password"};

}  // namespace

bool is_secret_key(PyObject* key) {
  // An ASCII str stores one byte per character, so its data can be compared in place without
  // encoding it. A non-ASCII name cannot equal any entry.
  if (!PyUnicode_Check(key) || !PyUnicode_IS_ASCII(key)) return false;
  std::string_view k(static_cast<const char*>(PyUnicode_DATA(key)), static_cast<size_t>(PyUnicode_GET_LENGTH(key)));
  // Most names are ruled out by their length alone.
  switch (k.size()) {
    case 5: case 8: case 9: case 12: case 13: case 18: break;
    default: return false;
  }
  for (auto s : kSecretKeys)
    if (k == s) return true;
  return false;
}

const Obj& mask_text() {
  static const Obj& stars = *new Obj(str("***"));
  return stars;
}

namespace {

// Returns null when nothing below `v` needs masking (the caller keeps `v`).
Obj mask_rec(PyObject* v, int depth) {
  // Plain values leave before the depth test, so beyond the limit only containers are replaced by
  // the mask.
  if (!PyDict_Check(v) && !PyList_Check(v) && !PyTuple_Check(v)) return nullptr;
  // The parser accepts nesting far deeper than this; a container too deep to
  // inspect is hidden whole rather than shown with a credential inside.
  if (depth > 2000) return mask_text();
  if (PyDict_Check(v)) {
    Obj out;
    Py_ssize_t pos = 0;
    PyObject *k, *val;
    while (PyDict_Next(v, &pos, &k, &val)) {
      // A credential's value is replaced whole, whatever its type. For {"a": {"token": "x"}, "b":
      // 1} the inner dict comes back as a copy holding "***", which makes the outer one copy
      // itself and replace "a", while "b" stays shared.
      Obj repl = is_secret_key(k) ? mask_text() : mask_rec(val, depth + 1);
      if (!repl) continue;
      if (!out) out = Obj::steal(PyDict_Copy(v));
      // Writes go to the copy, so the PyDict_Next walk over `v` stays valid. The key already
      // exists there, so the members keep their order.
      check(PyDict_SetItem(out.get(), k, repl.get()));
    }
    return out;
  }
  Obj out;
  if (PyTuple_Check(v)) {  // written as a JSON array like a list
    Py_ssize_t n = PyTuple_GET_SIZE(v);
    for (Py_ssize_t i = 0; i < n; ++i) {
      Obj repl = mask_rec(PyTuple_GET_ITEM(v, i), depth + 1);
      if (!repl) continue;
      if (!out) {
        out = Obj::steal(PyTuple_New(n));
        for (Py_ssize_t j = 0; j < n; ++j) PyTuple_SET_ITEM(out.get(), j, Py_NewRef(PyTuple_GET_ITEM(v, j)));
      }
      // The slot already owns a reference to the original item, which Py_SETREF releases. Changing
      // a tuple is allowed here because no other code has seen this one yet.
      Py_SETREF(PyTuple_GET_ITEM(out.get(), i), repl.release());
    }
    return out;
  }
  Py_ssize_t n = PyList_GET_SIZE(v);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Obj repl = mask_rec(PyList_GET_ITEM(v, i), depth + 1);
    if (!repl) continue;
    if (!out) out = Obj::steal(PyList_GetSlice(v, 0, n));
    // PyList_SetItem consumes the reference even when it fails, hence release().
    check(PyList_SetItem(out.get(), i, repl.release()));
  }
  return out;
}
}  // namespace

Obj masked(const Obj& v) {
  // `v` must not be null, since its type is read at once. The result may be `v` itself, so a
  // caller that modifies it would change the original.
  Obj m = mask_rec(v.get(), 0);
  return m ? m : v;
}

// ----------------------------------------------------------------- time ----

Obj utc_timestamp() {
  // Cached for the life of the process (never released: the interpreter may
  // already be gone when static destructors run).
  static const Obj& now = *new Obj(import("datetime").attr("datetime").attr("now"));
  static const Obj& utc = *new Obj(import("datetime").attr("timezone").attr("utc"));
  return now.call({utc}).call_method("isoformat");
}

double unix_time() {
  static const Obj& time_fn = *new Obj(import("time").attr("time"));
  return PyFloat_AsDouble(time_fn.call().get());
}

// -------------------------------------------------------------- streams ----

namespace {
// Interned names, looked up once: the streams are written several times a
// request.
struct StreamNames {
  Obj write, flush;
};
const StreamNames& stream_names() {
  static const StreamNames* n = new StreamNames{Obj::steal(PyUnicode_InternFromString("write")),
                                                Obj::steal(PyUnicode_InternFromString("flush"))};
  return *n;
}

// sys.stdout as it is now (a host may replace it).
Obj sys_stdout() {
  PyObject* s = PySys_GetObject("stdout");  // borrowed
  if (!s || s == Py_None) raise(PyExc_RuntimeError, "lost sys.stdout");
  // Taking a reference keeps the stream alive for the caller even if the write replaces
  // sys.stdout.
  return Obj::borrow(s);
}

// A diagnostic: written to sys.stderr when it can be, dropped otherwise.
// Nobody may be reading (a client that closed the pipe, a host started
// with stderr closed), and serving must not depend on it. Only ordinary
// write failures are dropped: an interruption still propagates.
void write_diagnostic(const Obj& text) {
  PyObject* s = PySys_GetObject("stderr");  // borrowed
  if (!s || s == Py_None) return;
  Obj stream = Obj::borrow(s);  // held across the call: a write may replace sys.stderr
  Obj result = Obj::steal_or_null(PyObject_CallMethodOneArg(stream.get(), stream_names().write.get(), text.get()));
  if (result) return;
  // Subclasses match too, so a BrokenPipeError is cleared below, while a KeyboardInterrupt is
  // thrown.
  if (!PyErr_ExceptionMatches(PyExc_OSError)) raise_current();
  PyErr_Clear();
}
}  // namespace

void write_stderr_line(const Obj& text) { write_diagnostic(concat("", text, "\n")); }
void write_stderr_line(std::string_view utf8) { write_diagnostic(str_lossy(std::string(utf8) + "\n")); }
// steal() is here for its check: a null result from the method throws, and a good one is released
// at once.
void flush_stdout() { Obj::steal(PyObject_CallMethodNoArgs(sys_stdout().get(), stream_names().flush.get())); }
void write_stdout_text(const Obj& text) {
  Obj::steal(PyObject_CallMethodOneArg(sys_stdout().get(), stream_names().write.get(), text.get()));
}
void write_stderr_text(const Obj& text) { write_diagnostic(text); }

// -------------------------------------------------------------- logging ----

void log(const Obj& logger, const char* level, std::string_view message) {
  // `level` is used as the method's name. The message goes in without further arguments, so
  // logging does no % formatting and a text such as "50% done" is written unchanged.
  logger.call_method(level, {str(message)});
}

void log_exception(const Obj& logger, std::string_view message, const Error& e) {
  // The exception object is passed explicitly because it is carried in C++: exc_info=True would
  // look for one being handled in Python and miss it.
  logger.attr("error").call_kw({str(message)}, {{"exc_info", e.object()}});
}

Obj root_logger() { return import("logging").attr("getLogger").call(); }

// ---------------------------------------------------------- environment ----

static const Obj& environ() {
  static const Obj& env = *new Obj(import("os").attr("environ"));
  return env;
}

Obj getenv_obj(const char* name) {
  Obj v = environ().call_method("get", {str(name)});
  return v;
}
std::optional<std::string> getenv(const char* name) {
  Obj v = getenv_obj(name);
  // Unset gives nullopt, while a variable set to nothing gives an empty string.
  if (v.is_none()) return std::nullopt;
  return v.str_utf8();
}
void setenv(const char* name, const std::string& value) {
  // Assigning through os.environ also updates the process environment, so Python code and native
  // getenv() both see the value.
  check(PyObject_SetItem(environ().get(), str(name).get(), str(value).get()));
}

}  // namespace py
