// The one thin layer over the CPython C API. Connector code holds Python
// values only through py::Obj and sees failures only as py::Error, so it
// never touches a reference count by hand.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py {

class Obj;

// A Python exception carried through C++ code. Construct it from the
// interpreter's current error (Error::fetch) or from an exception object;
// restore() hands it back to the interpreter at a C API boundary.
class Error : public std::exception {
 public:
  explicit Error(PyObject* exc_owned);  // takes ownership
  Error(const Error&);
  Error& operator=(const Error&);
  Error(Error&&) noexcept;
  ~Error() override;

  static Error fetch();  // the current error; a SystemError when none is set
  Obj object() const;
  bool matches(PyObject* type) const;
  // True for failures of the Exception class (what connectors may catch);
  // false for KeyboardInterrupt, SystemExit, CancelledError and the like.
  bool is_ordinary() const { return matches(PyExc_Exception); }
  void restore() const;  // sets it as the current error (a new reference)
  std::string text() const;  // str(exception) as UTF-8 (lossy for lone surrogates)
  Obj text_obj() const;      // str(exception) as a str object
  const char* what() const noexcept override { return "python exception"; }

 private:
  PyObject* exc_ = nullptr;
};

[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise_current();  // throws Error::fetch()
// Raises SystemExit(status): the host ends with that exit status.
[[noreturn]] void exit_process(int status);
[[noreturn]] void raise_type_error(const std::string& message);
// Throws the current error when `p` is null; returns p otherwise.
inline PyObject* check(PyObject* p) {
  if (!p) raise_current();
  return p;
}
inline void check(int rc) {
  if (rc < 0) raise_current();
}

// Owning reference to a Python object (may be null).
class Obj {
 public:
  Obj() = default;
  Obj(std::nullptr_t) {}
  Obj(const Obj& o) : p_(o.p_) { Py_XINCREF(p_); }
  Obj(Obj&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Obj& operator=(Obj o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Obj() { Py_XDECREF(p_); }

  static Obj steal(PyObject* p) { return Obj(check(p), 0); }          // new reference; throws on null
  static Obj borrow(PyObject* p) { Py_XINCREF(p); return Obj(p, 0); }  // borrowed; may be null
  static Obj steal_or_null(PyObject* p) { return Obj(p, 0); }

  PyObject* get() const { return p_; }
  PyObject* release() { PyObject* p = p_; p_ = nullptr; return p; }
  PyObject* new_ref() const { Py_XINCREF(p_); return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  bool is_none() const { return p_ == Py_None; }
  bool is_str() const { return p_ && PyUnicode_Check(p_); }
  bool is_dict() const { return p_ && PyDict_CheckExact(p_); }
  bool is_bool() const { return p_ && PyBool_Check(p_); }
  bool is(const Obj& o) const { return p_ == o.p_; }

  // Attribute access and calls.
  Obj attr(const char* name) const;
  std::optional<Obj> attr_opt(const char* name) const;  // nullopt when missing (AttributeError)
  void set_attr(const char* name, const Obj& v) const;
  Obj call() const;
  Obj call(std::initializer_list<Obj> args) const;
  Obj call_kw(std::initializer_list<Obj> args, std::initializer_list<std::pair<const char*, Obj>> kwargs) const;
  Obj call_method(const char* name, std::initializer_list<Obj> args = {}) const;

  // Mapping access on dicts. get() returns null Obj when the key is absent;
  // item() raises KeyError('key') like args["key"] does.
  Obj get(std::string_view key) const;
  Obj item(std::string_view key) const;
  bool contains(std::string_view key) const;
  void set(std::string_view key, const Obj& v) const;
  void set(const Obj& key, const Obj& v) const;

  // Sequence access on lists.
  Py_ssize_t size() const;
  void append(const Obj& v) const;

  bool truthy() const;  // Python truth value
  std::string str_utf8() const;   // value of a str object (must be str)
  std::string to_str() const;     // str(x) as UTF-8
  Obj repr_obj() const;           // repr(x)
  Obj str_obj() const;            // str(x)
  const char* type_name() const { return Py_TYPE(p_)->tp_name; }

 private:
  Obj(PyObject* p, int) : p_(p) {}
  PyObject* p_ = nullptr;
};

// prefix + s (+ suffix), for texts that may hold any str content.
Obj concat(std::string_view prefix, const Obj& s, std::string_view suffix = {});

// Constructors of values.
Obj none();
Obj boolean(bool b);
Obj integer(long long v);
Obj real(double v);
Obj str(std::string_view utf8);  // strict UTF-8
Obj str_lossy(std::string_view utf8);  // UTF-8, undecodable bytes replaced by U+FFFD
Obj bytes(std::string_view data);
Obj list(std::initializer_list<Obj> items = {});
Obj dict();
// An ordered dict literal: py::dict({{"a", x}, {"b", y}}).
Obj dict(std::initializer_list<std::pair<std::string_view, Obj>> members);
Obj import(const char* module);

// Missing in the sense most connectors use: None or an empty str.
bool missing_text(const Obj& v);

// The exact-type argument check of the protocol operations: raises
// TypeError("Argument 'name' has incorrect type (expected T, got U)") unless
// `v` is exactly of `expected` (e.g. &PyDict_Type).
void check_arg(const Obj& v, const char* param, PyTypeObject* expected);
// Same text, for a str-or-None parameter (None passes).
void check_optional_str(const Obj& v, const char* param);

// JSON through the interpreter's json module.
std::string json_dumps(const Obj& v);         // one line, ASCII, ", " and ": "
std::string json_dumps_indent(const Obj& v);  // indent=2, ASCII
Obj json_dumps_obj(const Obj& v);             // as a str object
Obj json_loads(std::string_view text);        // raises json.JSONDecodeError
Obj json_loads(const Obj& text);
bool is_json_decode_error(const Error& e);

// Copy of `v` with every member whose name is a credential replaced by "***",
// at any depth. Values that hold no such member come back shared, not copied.
Obj masked(const Obj& v);
// The pieces of masking, for writers that mask while they write: whether a
// member name is a credential's, and the mask text ("***").
bool is_secret_key(PyObject* key);
const Obj& mask_text();

// datetime.now(timezone.utc).isoformat()
Obj utc_timestamp();
double unix_time();

// Standard streams: write through the sys.stdout / sys.stderr objects.
// Replies on stdout must arrive: a failed write raises. Diagnostics on
// stderr are best effort: a line that cannot be written (no sys.stderr, a
// closed descriptor, a pipe whose reader has gone, any other OSError) is
// dropped, and the caller goes on.
void write_stderr_line(std::string_view utf8);  // appends "\n"
void write_stderr_line(const Obj& text);        // text is a str
void flush_stdout();
// The same streams, `text` written as it is (the caller ends it with "\n").
void write_stdout_text(const Obj& text);
void write_stderr_text(const Obj& text);

// Logging through a logger object: level is "info", "warning", "error".
void log(const Obj& logger, const char* level, std::string_view message);
void log_exception(const Obj& logger, std::string_view message, const Error& e);
Obj root_logger();

// Environment through os.environ.
std::optional<std::string> getenv(const char* name);
Obj getenv_obj(const char* name);  // str or None
void setenv(const char* name, const std::string& value);

// Releases the GIL for its lifetime; use around every blocking native call.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `fn` with the GIL released and returns its result.
template <class F>
auto without_gil(F&& fn) -> decltype(fn()) {
  AllowThreads nogil;
  return fn();
}

// Converts any C++ exception in flight into the interpreter's current error;
// use in a catch(...) at a C API boundary.
void set_error_from_current_exception();

}  // namespace py
