// A C++ writer of the interpreter's default json.dumps text. Each case below
// mirrors what the interpreter's C encoder does for the same type; whatever
// it does not cover ends the walk (Unknown) and the caller falls back.
#include "json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace core::json {
namespace {

struct Unknown {};  // the value needs the interpreter

// Nesting deeper than this is left to the interpreter (which also reports
// circular references); it is far below the depth at which masking hides a
// whole container, so the masked text never depends on that rule.
constexpr int kMaxDepth = 512;

constexpr char kHex[] = "0123456789abcdef";

// For each ASCII character: 0 when it is written as it is, else the letter
// of its short escape ('"', '\\', 'b', 'f', 'n', 'r', 't') or 'u' for \u00XX.
constexpr std::array<char, 128> kEscape = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t[0x7f] = 'u';
  return t;
}();

// The text being written, in a buffer of this thread's that keeps its size
// from one call to the next (a reply is written on every request), through
// a cursor so that each piece costs one capacity check.
class Out {
 public:
  // A buffer that an exceptionally large value grew is given back when the
  // next value is written (the last text stays readable until then), so
  // that one large reply does not keep its memory for the life of the
  // process.
  Out() : buf_(scratch()) {
    if (buf_.size() > kKeep) std::string(kKeep, '\0').swap(buf_);
    at_ = buf_.data();
    end_ = buf_.data() + buf_.size();
  }

  size_t size() const { return static_cast<size_t>(at_ - buf_.data()); }
  std::string_view view() const { return {buf_.data(), size()}; }

  // Room for `n` more bytes; returns the cursor.
  char* room(size_t n) {
    if (static_cast<size_t>(end_ - at_) < n) grow(n);
    return at_;
  }
  void advance(char* to) { at_ = to; }

  void put(char c) { *room(1) = c, ++at_; }
  void put(const char* s, size_t n) {
    std::memcpy(room(n), s, n);
    at_ += n;
  }
  template <size_t N>
  void lit(const char (&s)[N]) {
    put(s, N - 1);
  }

 private:
  static constexpr size_t kKeep = 64 * 1024;
  static std::string& scratch() {
    thread_local std::string buf(kKeep, '\0');
    return buf;
  }
  void grow(size_t need) {
    size_t used = size();
    buf_.resize(std::max(buf_.size() * 2, used + need));
    at_ = buf_.data() + used;
    end_ = buf_.data() + buf_.size();
  }

  std::string& buf_;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

// Writes the escape of one character that is not written as it is (at most
// 12 bytes).
inline char* put_escape(char* o, Py_UCS4 c) {
  auto put_u = [&](Py_UCS4 u) {
    o[0] = '\\';
    o[1] = 'u';
    o[2] = kHex[(u >> 12) & 15];
    o[3] = kHex[(u >> 8) & 15];
    o[4] = kHex[(u >> 4) & 15];
    o[5] = kHex[u & 15];
    o += 6;
  };
  if (c < 0x80 && kEscape[c] != 'u') {
    o[0] = '\\';
    o[1] = kEscape[c];
    o += 2;
  } else if (c >= 0x10000) {
    Py_UCS4 v = c - 0x10000;
    put_u(0xd800 | ((v >> 10) & 0x3ff));
    put_u(0xdc00 | (v & 0x3ff));
  } else {
    put_u(c);
  }
  return o;
}

template <class Char>
char* put_chars(char* o, const Char* p, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = p[i];
    if (c < 0x80 && !kEscape[c])
      *o++ = static_cast<char>(c);
    else
      o = put_escape(o, c);
  }
  return o;
}

// True when none of the eight ASCII bytes at p needs an escape.
inline bool plain8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_zero = [&](uint64_t x) { return (x - ones) & ~x & highs; };
  uint64_t below_space = (w - ones * 0x20) & ~w & highs;  // a byte < 0x20 (bytes are < 0x80)
  return !(below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) | has_zero(w ^ (ones * 0x7f)));
}

// A str's value as a JSON string, non-ASCII characters as \u escapes.
void put_string(Out& out, PyObject* s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const void* data = PyUnicode_DATA(s);
  if (!PyUnicode_IS_ASCII(s)) {
    // Escapes take up to 12 bytes a character: room is taken a block at a
    // time, so that a long text never reserves twelve times its length.
    out.put('"');
    constexpr Py_ssize_t kBlock = 4096;
    const int kind = PyUnicode_KIND(s);
    for (Py_ssize_t at = 0; at < n; at += kBlock) {
      Py_ssize_t len = std::min(kBlock, n - at);
      char* o = out.room(static_cast<size_t>(len) * 12);
      switch (kind) {
        case PyUnicode_1BYTE_KIND: o = put_chars(o, static_cast<const Py_UCS1*>(data) + at, len); break;
        case PyUnicode_2BYTE_KIND: o = put_chars(o, static_cast<const Py_UCS2*>(data) + at, len); break;
        default: o = put_chars(o, static_cast<const Py_UCS4*>(data) + at, len); break;
      }
      out.advance(o);
    }
    out.put('"');
    return;
  }
  // An ASCII text takes at most 6 bytes a character (\u00XX), and whole
  // words of 8 are copied.
  char* o = out.room(static_cast<size_t>(n) * 6 + 10);
  *o++ = '"';
  {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    Py_ssize_t i = 0;
    while (i < n) {
      // Eight plain characters at a time (the room taken above leaves
      // space for whole words); an escape is handled byte by byte.
      if (i + 8 <= n && plain8(p + i)) {
        std::memcpy(o, p + i, 8);
        o += 8;
        i += 8;
        continue;
      }
      unsigned char c = p[i++];
      if (!kEscape[c])
        *o++ = static_cast<char>(c);
      else
        o = put_escape(o, c);
    }
  }
  *o++ = '"';
  out.advance(o);
}

// The text of an ASCII str object (a repr), written as it is.
void put_ascii_obj(Out& out, PyObject* text) {
  if (!text) {
    PyErr_Clear();
    throw Unknown{};
  }
  Py_ssize_t n = 0;
  const char* u = PyUnicode_AsUTF8AndSize(text, &n);
  if (!u) {
    Py_DECREF(text);
    PyErr_Clear();
    throw Unknown{};
  }
  out.put(u, static_cast<size_t>(n));
  Py_DECREF(text);
}

// int.__repr__, as json writes any int (subclasses included).
void put_int(Out& out, PyObject* v) {
  if (PyLong_CheckExact(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (!overflow && !(x == -1 && PyErr_Occurred())) {
      char* o = out.room(24);
      out.advance(std::to_chars(o, o + 24, x).ptr);
      return;
    }
    PyErr_Clear();
  }
  put_ascii_obj(out, PyLong_Type.tp_repr(v));
}

// float.__repr__, or NaN / Infinity / -Infinity as json allows them by default.
void put_float(Out& out, PyObject* v) {
  double d = PyFloat_AS_DOUBLE(v);
  if (std::isnan(d)) {
    out.lit("NaN");
  } else if (std::isinf(d)) {
    if (d > 0)
      out.lit("Infinity");
    else
      out.lit("-Infinity");
  } else {
    char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) {
      PyErr_Clear();
      throw Unknown{};
    }
    out.put(text, std::strlen(text));
    PyMem_Free(text);
  }
}

class Writer {
 public:
  // indent: 0 for the one-line form (", " between items), else the number of
  // blanks per level of json.dumps(value, indent=N) ("," and a new line).
  explicit Writer(int indent = 0) : indent_(indent) {}

  // The most frequent kinds first; True and False before int, whose
  // subclass bool is.
  void value(PyObject* v, int depth) {
    if (PyUnicode_Check(v)) {
      put_string(out, v);
    } else if (PyDict_CheckExact(v)) {
      object(v, depth);
    } else if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
      array(v, depth);
    } else if (v == Py_None) {
      out.lit("null");
    } else if (v == Py_True) {
      out.lit("true");
    } else if (v == Py_False) {
      out.lit("false");
    } else if (PyLong_Check(v)) {
      put_int(out, v);
    } else if (PyFloat_Check(v)) {
      put_float(out, v);
    } else {
      throw Unknown{};
    }
  }

  Out out;
  std::vector<std::pair<size_t, size_t>> secrets;

 private:
  void array(PyObject* v, int depth) {
    if (depth >= kMaxDepth) throw Unknown{};
    const bool list = PyList_CheckExact(v);
    // Nothing below calls back into Python code, so the size holds.
    Py_ssize_t n = list ? PyList_GET_SIZE(v) : PyTuple_GET_SIZE(v);
    if (n == 0) {
      out.lit("[]");
      return;
    }
    out.put('[');
    for (Py_ssize_t i = 0; i < n; ++i) {
      separator(i == 0, depth + 1);
      value(list ? PyList_GET_ITEM(v, i) : PyTuple_GET_ITEM(v, i), depth + 1);
    }
    close(depth);
    out.put(']');
  }

  // Before an item: ", " in the one-line form; in the indented form a new
  // line and the item's indentation, after a "," unless it is the first.
  void separator(bool first, int level) {
    if (!indent_) {
      if (!first) out.lit(", ");
      return;
    }
    size_t blanks = static_cast<size_t>(level) * static_cast<size_t>(indent_);
    char* o = out.room(blanks + 2);
    if (!first) *o++ = ',';
    *o++ = '\n';
    std::memset(o, ' ', blanks);
    out.advance(o + blanks);
  }

  // Before the closing bracket of a non-empty container (indented form).
  void close(int level) {
    if (!indent_) return;
    size_t blanks = static_cast<size_t>(level) * static_cast<size_t>(indent_);
    char* o = out.room(blanks + 1);
    *o++ = '\n';
    std::memset(o, ' ', blanks);
    out.advance(o + blanks);
  }

  // json's text for a member name: a str as itself; a float, True, False,
  // None or int as the text json turns it into.
  void key(PyObject* k) {
    if (PyUnicode_Check(k)) {
      put_string(out, k);
    } else if (PyFloat_Check(k)) {
      out.put('"');
      put_float(out, k);
      out.put('"');
    } else if (k == Py_True) {
      out.lit("\"true\"");
    } else if (k == Py_False) {
      out.lit("\"false\"");
    } else if (k == Py_None) {
      out.lit("\"null\"");
    } else if (PyLong_Check(k)) {
      out.put('"');
      put_int(out, k);
      out.put('"');
    } else {
      throw Unknown{};  // the interpreter raises its TypeError
    }
  }

  void object(PyObject* v, int depth) {
    if (depth >= kMaxDepth) throw Unknown{};
    if (PyDict_GET_SIZE(v) == 0) {
      out.lit("{}");
      return;
    }
    out.put('{');
    Py_ssize_t pos = 0;
    PyObject *k, *val;
    bool first = true;
    while (PyDict_Next(v, &pos, &k, &val)) {
      separator(first, depth + 1);
      first = false;
      key(k);
      out.lit(": ");
      const size_t start = out.size();
      value(val, depth + 1);
      if (py::is_secret_key(k)) secrets.emplace_back(start, out.size());
    }
    close(depth);
    out.put('}');
  }

  int indent_;
};

}  // namespace

std::optional<Written> dumps(const py::Obj& value) {
  Writer w;
  try {
    w.value(value.get(), 0);
  } catch (const Unknown&) {
    return std::nullopt;
  }
  return Written{w.out.view(), std::move(w.secrets)};
}

std::optional<std::string> dumps_indented(const py::Obj& value, int indent) {
  Writer w(indent);
  try {
    w.value(value.get(), 0);
  } catch (const Unknown&) {
    return std::nullopt;
  }
  return std::string(w.out.view());
}

std::string masked_text(const Written& w) {
  if (w.secrets.empty()) return std::string(w.text);
  // A credential's value may hold further credentials; the outermost one,
  // which ends last, hides them all.
  std::vector<std::pair<size_t, size_t>> spans = w.secrets;
  std::sort(spans.begin(), spans.end());
  // The mask is plain ASCII text ("***"): quoting is all its JSON form needs.
  static const std::string quoted_mask = "\"" + py::mask_text().str_utf8() + "\"";
  std::string out;
  out.reserve(w.text.size());
  size_t at = 0;
  for (const auto& [start, end] : spans) {
    if (start < at) continue;  // inside a value already hidden
    out.append(w.text.substr(at, start - at));
    out += quoted_mask;
    at = end;
  }
  out.append(w.text.substr(at));
  return out;
}

}  // namespace core::json
