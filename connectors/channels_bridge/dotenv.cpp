// The .env loader: a parser over the file's bytes, the ${...} expansion, and
// the walk from the working folder upwards to the first file, which is loaded
// only when its owner and mode show that no one else could have written it.
#include "dotenv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace channels_bridge::dotenv {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

struct Syntax {};  // thrown inside a statement that does not parse

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool done() const { return pos_ >= s_.size(); }
  char peek() const { return done() ? '\0' : s_[pos_]; }
  size_t pos() const { return pos_; }
  int line() const { return line_; }

  void advance(size_t n = 1) {
    for (size_t i = 0; i < n && pos_ < s_.size(); ++i, ++pos_)
      if (s_[pos_] == '\n' || (s_[pos_] == '\r' && (pos_ + 1 >= s_.size() || s_[pos_ + 1] != '\n'))) ++line_;
  }
  void skip_while(bool (*pred)(char)) {
    while (!done() && pred(peek())) advance();
  }
  bool at_line_end() const { return done() || peek() == '\n' || peek() == '\r'; }
  void skip_line_end() {
    if (peek() == '\r') advance();
    if (peek() == '\n') advance();
  }
  void skip_rest_of_line() {
    while (!at_line_end()) advance();
    skip_line_end();
  }
  bool starts_with(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }
  std::string_view slice(size_t from, size_t to) const { return s_.substr(from, to - from); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
};

std::string parse_name(Reader& r) {
  size_t start = r.pos();
  if (r.peek() == '\'') {
    Reader probe = r;  // r stays on the quote when the name does not close
    probe.advance();
    size_t from = probe.pos();
    while (!probe.done() && probe.peek() != '\'') probe.advance();
    if (probe.done() || probe.pos() == from) throw Syntax{};
    std::string name(probe.slice(from, probe.pos()));
    probe.advance();
    r = probe;
    return name;
  }
  while (!r.done() && !is_space(r.peek()) && r.peek() != '=' && r.peek() != '#') r.advance();
  if (r.pos() == start) throw Syntax{};
  return std::string(r.slice(start, r.pos()));
}

// The text between matching quotes; a backslash-quote pair does not close.
// When no unescaped quote follows, the last escaped one closes instead (so
// that 'C:\' reads as C:\).
std::string_view quoted_body(Reader& r, char quote) {
  r.advance();  // opening quote
  size_t from = r.pos();
  Reader probe = r;
  std::optional<Reader> last_escaped;  // positioned on the quote of the last \<quote>
  while (!probe.done()) {
    char c = probe.peek();
    if (c == quote) {
      std::string_view body = probe.slice(from, probe.pos());
      probe.advance();
      r = probe;
      return body;
    }
    if (c == '\\') {
      probe.advance();
      if (probe.peek() == quote) {
        last_escaped = probe;
        probe.advance();
      }
      continue;
    }
    probe.advance();
  }
  if (!last_escaped) throw Syntax{};
  std::string_view body = last_escaped->slice(from, last_escaped->pos());
  last_escaped->advance();
  r = *last_escaped;
  return body;
}

std::string unescape_single(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size() && (body[i + 1] == '\\' || body[i + 1] == '\'')) ++i;
    out += body[i];
  }
  return out;
}

std::string unescape_double(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\\' && i + 1 < body.size()) {
      char e = body[i + 1];
      const char* from = "\\'\"abfnrtv";
      const char* to = "\\'\"\a\b\f\n\r\t\v";
      if (const char* hit = std::strchr(from, e); hit && e) {
        out += to[hit - from];
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// An unquoted value: the rest of the line, cut at the first "#" that follows
// white space, trailing white space removed.
std::string unquoted_value(Reader& r, bool blank_before) {
  size_t from = r.pos();
  while (!r.at_line_end()) r.advance();
  std::string_view v = r.slice(from, r.pos());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '#' && (i == 0 ? blank_before : is_space(v[i - 1]))) {
      v = v.substr(0, i);
      break;
    }
  }
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  return std::string(v);
}

Binding parse_statement(Reader& r) {
  Binding b;
  if (r.starts_with("export")) {
    Reader probe = r;
    probe.advance(6);
    if (is_blank(probe.peek())) {
      probe.skip_while(is_blank);
      r = probe;
    }
  }
  b.name = parse_name(r);
  r.skip_while(is_blank);
  if (r.peek() == '=') {
    r.advance();
    size_t before = r.pos();
    r.skip_while(is_blank);
    bool blank_before = r.pos() > before;
    char c = r.peek();
    if (c == '\'') {
      b.value = unescape_single(quoted_body(r, '\''));
      b.literal = true;
    } else if (c == '"') {
      b.value = unescape_double(quoted_body(r, '"'));
    } else {
      b.value = unquoted_value(r, blank_before);
    }
  }
  // What may follow: blanks, a comment, the end of the line.
  r.skip_while(is_blank);
  if (r.peek() == '#') {
    while (!r.at_line_end()) r.advance();
  }
  if (!r.at_line_end()) throw Syntax{};
  r.skip_line_end();
  return b;
}

}  // namespace

Parsed parse(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Parsed out;
  Reader r(text);
  while (true) {
    r.skip_while(is_space);
    if (r.done()) break;
    if (r.peek() == '#') {
      r.skip_rest_of_line();
      continue;
    }
    const int first_line = r.line();
    try {
      out.bindings.push_back(parse_statement(r));
    } catch (const Syntax&) {
      // Resume after the line on which the statement failed: a quoted value
      // that ran over several lines before failing is skipped whole, so
      // nothing inside it is read as statements of its own.
      out.bad_lines.push_back(first_line);
      r.skip_rest_of_line();
    }
  }
  return out;
}

std::string interpolate(std::string_view value,
                        const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    if (value.compare(i, 2, "${") == 0) {
      size_t close = value.find('}', i + 2);
      if (close != std::string_view::npos) {
        std::string_view inner = value.substr(i + 2, close - i - 2);
        size_t colon = inner.find(':');
        std::string_view name = inner.substr(0, colon);
        bool ok = true;
        std::optional<std::string_view> fallback;
        if (colon != std::string_view::npos) {
          if (inner.compare(colon, 2, ":-") == 0) fallback = inner.substr(colon + 2);
          else ok = false;
        }
        if (ok) {
          std::optional<std::string> v = lookup(std::string(name));
          if (fallback && (!v || v->empty())) out += *fallback;
          else if (v) out += *v;
          i = close + 1;
          continue;
        }
      }
    }
    out += value[i++];
  }
  return out;
}

namespace {

// A file's name or content as a str: UTF-8, undecodable bytes kept as
// surrogate escapes (as the interpreter does for the environment itself).
py::Obj os_text(std::string_view s) {
  return py::Obj::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape"));
}

std::string os_bytes(const py::Obj& s) {
  py::Obj b = py::Obj::steal(PyUnicode_AsEncodedString(s.get(), "utf-8", "surrogateescape"));
  return std::string(PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
}

// An open .env file, or why the search stopped without one.
struct Found {
  std::string path;
  int fd = -1;          // open when the file may be loaded
  int open_error = 0;   // the errno of a file that could not be opened
  std::string refusal;  // why a file is not trusted (never a value of it)
};

// Why a file's values cannot be trusted with the user's credentials, or ""
// when they can: it must belong to the user running the process or to root,
// and no one else may write it (as ssh asks of its own files).
std::string refusal(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  static const struct {
    mode_t bits;
    const char* who;
  } kWriters[] = {{S_IWGRP | S_IWOTH, "its group and others"}, {S_IWGRP, "its group"}, {S_IWOTH, "others"}};
  for (const auto& w : kWriters) {
    if ((st.st_mode & w.bits) == w.bits) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return std::string("its mode ") + mode + " lets " + w.who + " write it";
    }
  }
  return {};
}

// ".env" in the working folder or the nearest folder above it, opened. A
// folder (or anything else that is not a regular file) named .env is passed
// over; the first regular file ends the search, loadable or not.
std::optional<Found> find_file() {
  std::string dir;
  {
    std::vector<char> buf(4096);
    while (!::getcwd(buf.data(), buf.size())) {
      if (errno != ERANGE) return std::nullopt;
      buf.resize(buf.size() * 2);
    }
    dir = buf.data();
  }
  while (true) {
    std::string candidate = (dir == "/" ? "" : dir) + "/.env";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // The check is made on the opened file itself, so that the file judged
      // is the file read even if the name is swapped meanwhile; O_NONBLOCK
      // keeps a FIFO swapped in from holding the import up.
      int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (fd < 0) return Found{candidate, -1, errno, {}};
      Found found{candidate, fd, 0, {}};
      if (::fstat(fd, &st) != 0) found.open_error = errno;
      else if (!S_ISREG(st.st_mode)) found.refusal = "it is not a regular file";
      else found.refusal = refusal(st);
      if (found.open_error || !found.refusal.empty()) {
        ::close(fd);
        found.fd = -1;
      }
      return found;
    }
    if (dir == "/" || dir.empty()) return std::nullopt;
    size_t slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

// The rest of an open file; 0, or the errno of the failure. Closes `fd`.
int read_all(int fd, std::string& out) {
  char buf[65536];
  int err = 0;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return err;
}

void warn(const py::Obj& logger, const py::Obj& text) { logger.call_method("warning", {text}); }

// Loads the open file `fd` (closing it) found at `path`.
void load_file(const py::Obj& logger, const std::string& path, int fd) {
  std::string content;
  int err = read_all(fd, content);
  if (err) {
    warn(logger, py::concat("Could not read ", os_text(path), std::string(": ") + std::strerror(err)));
    return;
  }
  Parsed parsed = parse(content);
  for (int line : parsed.bad_lines)
    warn(logger, py::concat("Could not parse the statement starting at line " + std::to_string(line) + " of ",
                            os_text(path)));

  // Values first, against the environment as it was before loading: a name
  // that the file sets twice takes its later value, and ${...} sees the
  // values that the file set above it.
  py::Obj environ = py::import("os").attr("environ");
  std::map<std::string, std::string> earlier;  // names the file set, for ${...}
  std::vector<std::string> order;              // names in the order of their first binding
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    py::Obj v = environ.call_method("get", {os_text(name)});
    if (!v.is_none()) return os_bytes(v);
    if (auto it = earlier.find(name); it != earlier.end()) return it->second;
    return std::nullopt;
  };
  for (const Binding& b : parsed.bindings) {
    if (!b.value) continue;
    std::string value = b.literal ? *b.value : interpolate(*b.value, lookup);
    if (earlier.insert_or_assign(b.name, std::move(value)).second) order.push_back(b.name);
  }

  for (const std::string& n : order) {
    py::Obj name = os_text(n);
    int present = PySequence_Contains(environ.get(), name.get());
    py::check(present);
    if (present) continue;
    try {
      py::check(PyObject_SetItem(environ.get(), name.get(), os_text(earlier[n]).get()));
    } catch (const py::Error& e) {
      if (!e.is_ordinary()) throw;
      // The interpreter's reason names no value ("embedded null byte").
      warn(logger, py::concat("Could not set ", name, " from " + path + ": " + e.text()));
    }
  }
}

}  // namespace

void load(const py::Obj& logger) {
  std::optional<Found> found = find_file();
  if (!found) return;
  const std::string& path = found->path;
  if (found->open_error) {
    warn(logger, py::concat("Could not read ", os_text(path), std::string(": ") + std::strerror(found->open_error)));
    return;
  }
  if (!found->refusal.empty()) {
    warn(logger, py::concat("Not loading ", os_text(path), ": " + found->refusal));
    return;
  }
  try {
    load_file(logger, path, found->fd);
  } catch (const py::Error& e) {
    if (!e.is_ordinary()) throw;
    warn(logger, py::concat("Could not load ", os_text(path), ": " + e.text()));
  }
}

}  // namespace channels_bridge::dotenv
