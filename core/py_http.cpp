// The HTTP glue: failure texts kept valid UTF-8, Python values as query and
// header pairs, and reply bodies decoded for clients.
#include "py_http.h"

#include <strings.h>

namespace core {

namespace {

// The text with every byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD. Failure texts quote what a server sent (a redirect's
// Location, for one); they must stay valid text for logs and replies.
std::string valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    unsigned char c = byte(i);
    size_t len = 0;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    // The length test comes before any continuation byte is read, so a sequence cut off at the end
    // of the input is rejected without reading past it. Bytes that cannot start a sequence still
    // have length 0 and fail here too.
    bool ok = len > 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (byte(i + k) & 0xC0) == 0x80;
    if (ok && len >= 3) {
      unsigned char c1 = byte(i + 1);
      if (c == 0xE0) ok = c1 >= 0xA0;               // overlong
      else if (c == 0xED) ok = c1 < 0xA0;           // surrogates
      else if (c == 0xF0) ok = c1 >= 0x90;          // overlong
      else if (c == 0xF4) ok = c1 < 0x90;           // above U+10FFFF
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a valid character right after a broken sequence survives. The
      // bytes E2 82 41 give two replacement characters and then "A".
      ++i;
    }
  }
  return out;
}

}  // namespace

HttpError HttpError::from_failure(const http::Failure& f) {
  return HttpError(f.kind, valid_utf8(f.message), std::nullopt);
}

HttpError HttpError::from_status(http::Response resp) {
  // The text is built first because the next line moves `resp` away.
  std::string text = valid_utf8(http::status_error_text(resp));
  return HttpError(std::nullopt, std::move(text), std::move(resp));
}

py::Obj HttpError::text_obj() const { return py::str_lossy(text_); }

namespace {

// The setting's value as a number of bytes; nothing when it is not a
// positive whole number. A number too large for 64 bits is as good as no
// limit, so it gives the largest one.
std::optional<uint64_t> positive_whole_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  bool saturated = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // This tests for overflow before multiplying. With v = 1844674407370955161, a next digit of 5
    // gives exactly UINT64_MAX and passes, while 6 saturates. The loop goes on after that, so a
    // later non-digit still rejects the text.
    if (v > (UINT64_MAX - digit) / 10) saturated = true;
    else v = v * 10 + digit;
  }
  if (saturated) return UINT64_MAX;
  if (v == 0) return std::nullopt;
  return v;
}

}  // namespace

uint64_t answer_limit() {
  // The setting is read on each call, so a change to os.environ applies from the next request.
  py::Obj value = py::getenv_obj(http::kMaxAnswerSetting);
  if (value.is_none()) return http::kDefaultMaxAnswerBytes;
  std::optional<uint64_t> limit;
  try {
    std::string text = value.str_utf8();
    if (text.empty()) return http::kDefaultMaxAnswerBytes;  // set to nothing: as if unset
    limit = positive_whole_number(text);
  } catch (const py::Error& e) {  // not even text (bytes that are not UTF-8)
    // An ordinary failure leaves `limit` empty and leads to the warning below. An interruption is
    // passed on.
    if (!e.is_ordinary()) throw;
  }
  if (limit) return *limit;
  static bool warned = false;  // the GIL guards it
  if (!warned) {
    // Set before writing, so the warning is not tried again even if the write throws.
    warned = true;
    py::write_stderr_line(py::concat(std::string(http::kMaxAnswerSetting) + "=", value.repr_obj(),
                                     " is not a positive whole number of bytes; the default limit of " +
                                         std::to_string(http::kDefaultMaxAnswerBytes) + " bytes holds"));
  }
  return http::kDefaultMaxAnswerBytes;
}

http::Result perform_http(const http::Request& req) {
  // This must come before the GIL is released, because answer_limit() works on Python objects.
  const uint64_t limit = answer_limit();
  py::AllowThreads nogil;
  // The request, body included, is copied only when its limit has to change.
  if (limit == req.max_answer) return http::perform(req);
  http::Request limited = req;
  limited.max_answer = limit;
  return http::perform(limited);
}

http::Response send_http(const http::Request& req, bool raise_for_status) {
  http::Result r = perform_http(req);
  // Without a response, `failure` must be set, as it is dereferenced here.
  if (!r.response) throw HttpError::from_failure(*r.failure);
  if (raise_for_status && !r.response->ok()) throw HttpError::from_status(std::move(*r.response));
  return std::move(*r.response);
}

http::Request build_request(std::string method, std::string url, const py::Obj& headers, const py::Obj& params,
                            const py::Obj& json, double timeout) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.query = query_pairs(params);
  req.headers = header_pairs(headers);
  req.connect_timeout = timeout;
  req.io_timeout = timeout;
  // Null and None mean no body, but an empty dict is sent as "{}".
  if (json && !json.is_none()) {
    req.body = py::json_dumps(json);
    bool named = false;
    for (const auto& h : req.headers) {
      // The comparison ignores case, so a caller's "content-type" counts and no second header is
      // added.
      if (h.first.size() == 12 && strncasecmp(h.first.c_str(), "content-type", 12) == 0) named = true;
    }
    if (!named) req.headers.emplace_back("Content-Type", "application/json");
  }
  return req;
}

std::string response_repr(const HttpError& e) {
  const http::Response* r = e.response();
  if (!r) return "None";
  return "<Response [" + std::to_string(r->status) + " " + r->reason + "]>";
}

std::string value_text(const py::Obj& v) {
  if (!v || v.is_none()) return "";
  if (v.is_str()) return v.str_utf8();
  // Booleans are handled before to_str(), which would write them as "True" and "False".
  if (v.get() == Py_True) return "true";
  if (v.get() == Py_False) return "false";
  return v.to_str();
}

std::vector<std::pair<std::string, std::string>> query_pairs(const py::Obj& params) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!params || params.is_none()) return out;
  if (!PyDict_Check(params.get())) py::raise_type_error("query parameters must be a dict");
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(params.get(), &pos, &k, &v)) {
    py::Obj key = py::Obj::borrow(k), value = py::Obj::borrow(v);
    std::string name = key.is_str() ? key.str_utf8() : key.to_str();
    if (PyList_Check(v) || PyTuple_Check(v)) {
      // The tuple is a snapshot: value_text() may run an object's __str__, which could change the
      // list during the loop. {"id": [1, 2]} gives id=1 and id=2, and an empty list gives no pair
      // at all.
      py::Obj seq = py::Obj::steal(PySequence_Tuple(v));
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq.get()); ++i)
        out.emplace_back(name, value_text(py::Obj::borrow(PyTuple_GET_ITEM(seq.get(), i))));
    } else {
      out.emplace_back(std::move(name), value_text(value));
    }
  }
  return out;
}

http::Headers header_pairs(const py::Obj& headers) {
  http::Headers out;
  if (!headers || headers.is_none()) return out;
  if (!PyDict_Check(headers.get())) py::raise_type_error("headers must be a dict");
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(headers.get(), &pos, &k, &v)) {
    py::Obj key = py::Obj::borrow(k);
    // A list is not spread over several headers as in query_pairs(): [1, 2] becomes the single
    // value "[1, 2]". None gives an empty value.
    out.emplace_back(key.is_str() ? key.str_utf8() : key.to_str(), value_text(py::Obj::borrow(v)));
  }
  return out;
}

// Passing bytes skips the scanner shortcut, which takes only str, and lets json.loads detect
// UTF-8, UTF-16 or UTF-32 itself.
py::Obj json_body(const http::Response& resp) { return py::json_loads(py::bytes(resp.body)); }

py::Obj text_body(const http::Response& resp) { return py::str_lossy(resp.body); }

py::Obj response_object(const http::Response& resp) {
  py::Obj hdrs = py::dict();
  // A header name that occurs twice with the same spelling keeps only its last value, since the
  // dict holds one entry per name.
  for (const auto& [name, value] : resp.headers) hdrs.set(name, py::str_lossy(value));
  return py::dict({{"status_code", py::integer(resp.status)},
                   {"reason", py::str(resp.reason)},
                   {"headers", hdrs},
                   {"content", py::bytes(resp.body)},
                   {"url", py::str_lossy(resp.url)}});
}

}  // namespace core
