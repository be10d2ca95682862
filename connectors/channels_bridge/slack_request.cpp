// The request function: every call of the tools goes through here, over the
// connector's kept-connection session, with the blocking transfer on the
// event loop's executor. Failures of the exchange come back as the failure
// wrapper, in the texts of a requests-style client; nothing of the service's
// answer is interpreted.
#include <strings.h>

#include <functional>
#include <memory>
#include <optional>

#include "channels_bridge.h"
#include "executor.h"
#include "py_http.h"
#include "py_session.h"

namespace channels_bridge {

namespace {

constexpr const char* kFailurePrefix = "Slack API request failed: ";

// Module attribute holding the per-phase time-out in seconds (connecting,
// and the longest stall while sending or receiving); tests shorten it.
constexpr const char* kTimeoutAttr = "SLACK_REQUEST_TIMEOUT";

std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Query pairs as a requests-style client forms them: None leaves the
// parameter out, a list or tuple repeats it, anything else is str(value).
std::vector<std::pair<std::string, std::string>> query_of(const py::Obj& params) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!params || params.is_none()) return out;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  auto add = [&](const std::string& name, PyObject* value) {
    if (value != Py_None) out.emplace_back(name, py::Obj::borrow(value).to_str());
  };
  while (PyDict_Next(params.get(), &pos, &k, &v)) {
    std::string name = py::Obj::borrow(k).to_str();
    if (PyList_Check(v) || PyTuple_Check(v)) {
      py::Obj seq = py::Obj::steal(PySequence_Tuple(v));
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq.get()); ++i) add(name, PyTuple_GET_ITEM(seq.get(), i));
    } else {
      add(name, v);
    }
  }
  return out;
}

// A JSON body: one line, ASCII, ", " and ": ", no NaN or infinities.
std::string json_text(const py::Obj& data) {
  static const py::Obj& dumps = *new py::Obj(py::import("json").attr("dumps"));
  return dumps.call_kw({data}, {{"allow_nan", py::boolean(false)}}).str_utf8();
}

// The session's headers; a header whose value is None is not sent.
http::Headers headers_of(const py::Obj& headers) {
  http::Headers out;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(headers.get(), &pos, &k, &v))
    if (v != Py_None) out.emplace_back(py::Obj::borrow(k).to_str(), core::value_text(py::Obj::borrow(v)));
  return out;
}

bool names_header(const http::Headers& headers, const char* name) {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name) == 0) return true;
  return false;
}

// Connection pool, host, port and path of an address, as a requests-style
// client names them in its failure texts.
struct Where {
  std::string pool, host, port, path;
};

Where where_of(const std::string& url) {
  Where w;
  size_t scheme_end = url.find("://");
  std::string scheme = scheme_end == std::string::npos ? "http" : url.substr(0, scheme_end);
  w.pool = (strcasecmp(scheme.c_str(), "https") == 0 ? "HTTPSConnectionPool" : "HTTPConnectionPool");
  size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  size_t path_start = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, path_start == std::string::npos ? std::string::npos : path_start - start);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    w.host = authority.substr(0, colon);
    w.port = authority.substr(colon + 1);
  } else {
    w.host = authority;
    w.port = w.pool == "HTTPSConnectionPool" ? "443" : "80";
  }
  w.path = path_start == std::string::npos ? "/" : url.substr(path_start);
  if (!w.path.empty() && w.path[0] != '/') w.path = "/" + w.path;
  return w;
}

std::string transport_text(const http::Failure& f, const std::string& url, const std::string& timeout_text) {
  Where w = where_of(url);
  std::string pool = w.pool + "(host='" + w.host + "', port=" + w.port + ")";
  switch (f.kind) {
    case http::FailureKind::Timeout:
      if (!f.connected)
        return pool + ": Max retries exceeded with url: " + w.path + " (Caused by ConnectTimeoutError('Connection to " +
               w.host + " timed out. (connect timeout=" + timeout_text + ")'))";
      return pool + ": Read timed out. (read timeout=" + timeout_text + ")";
    case http::FailureKind::Connect:
      return pool + ": Max retries exceeded with url: " + w.path +
             " (Caused by NewConnectionError('Failed to establish a new connection: " + f.message + "'))";
    case http::FailureKind::Network:
      return "('Connection aborted.', '" + f.message + "')";
    default:
      return f.message;
  }
}

// The address with its query, as sent.
std::string address_of(const http::Request& req) {
  if (req.query.empty()) return req.url;
  return req.url + (req.url.find('?') == std::string::npos ? "?" : "&") + http::form_encode(req.query);
}

// "404 Client Error: Not Found for url: http://..." for a status of 400 to 599.
std::string status_text(const http::Response& r) {
  return std::to_string(r.status) + (r.status < 500 ? " Client Error: " : " Server Error: ") + r.reason +
         " for url: " + r.url;
}

// The body decoded as JSON; like a requests-style client, a body that is not
// valid in the encoding it seems to be in is read again as text.
py::Obj decode_json(const http::Response& r) {
  try {
    return core::json_body(r);
  } catch (const py::Error& e) {
    if (!e.matches(PyExc_UnicodeDecodeError)) throw;
  }
  return py::json_loads(core::text_body(r));
}

py::Obj failure(const std::string& endpoint, const py::Obj& text, const py::Obj& status) {
  py::Obj error = py::concat(kFailurePrefix, text);
  py::root_logger().call_method("error", {error});
  return py::dict({{"success", py::boolean(false)},
                   {"error", error},
                   {"status_code", status},
                   {"endpoint", py::str(endpoint)}});
}

double seconds(const py::Obj& setting) {
  double v = PyFloat_AsDouble(setting.get());
  if (v == -1.0 && PyErr_Occurred()) py::raise_current();
  return v;
}

// Sets the JSON body; the failure's text when `data` is not strict JSON (a
// NaN or an infinity is refused rather than sent as a bare word).
std::optional<py::Obj> set_json_body(http::Request& req, const py::Obj& data) {
  try {
    req.body = json_text(data);
  } catch (const py::Error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return e.text_obj();
  }
  if (!names_header(req.headers, "Content-Type")) req.headers.emplace_back("Content-Type", "application/json");
  return std::nullopt;
}

// The wrapper for the outcome of an exchange: a transport failure, a status
// of 400 to 599 or a body that is not JSON give the failure wrapper (and an
// ERROR log line); anything else the success wrapper with the decoded body.
py::Obj wrap(const std::string& endpoint, const http::Request& req, const http::Result& r, const py::Obj& timeout) {
  if (!r.response) {
    std::string text = transport_text(*r.failure, address_of(req), timeout.repr_obj().str_utf8());
    return failure(endpoint, py::str_lossy(text), py::none());
  }
  const http::Response& resp = *r.response;
  if (resp.status >= 400 && resp.status <= 599)
    return failure(endpoint, py::str_lossy(status_text(resp)), py::integer(resp.status));
  py::Obj decoded;
  try {
    decoded = decode_json(resp);
  } catch (const py::Error& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return failure(endpoint, e.text_obj(), py::none());
  }
  py::root_logger().call_method("debug", {py::str("Slack API request successful: " + endpoint)});
  return py::dict({{"success", py::boolean(true)},
                   {"data", decoded},
                   {"status_code", py::integer(resp.status)},
                   {"endpoint", py::str(endpoint)}});
}

}  // namespace

core::Task<py::Obj> Slack::slack_request(std::string endpoint, std::string method, py::Obj data, py::Obj params) {
  const std::string url = base_url.to_str() + "/" + endpoint;
  request_count = py::Obj::steal(PyNumber_Add(request_count.get(), py::integer(1).get()));
  last_request_time = py::utc_timestamp();

  py::Obj timeout = module().attr_opt(kTimeoutAttr).value_or(py::integer(30));
  const bool get = ascii_upper(method) == "GET";
  http::Request req;
  req.method = get ? "GET" : "POST";
  req.url = url;
  req.query = query_of(params);
  req.headers = headers_of(core::session_headers(session));
  req.connect_timeout = req.io_timeout = seconds(timeout);
  req.max_answer = core::answer_limit();
  // Redirects are followed; the Authorization header goes only to the host
  // (and port and scheme) that the request was first sent to.
  req.follow_redirects = true;
  if (!get && data && !data.is_none()) {
    std::optional<py::Obj> refused = set_json_body(req, data);
    if (refused) co_return failure(endpoint, *refused, py::none());
  }

  auto out = std::make_shared<http::Result>();
  std::function<void()> work = [s = core::session_handle(session), req, out] {
    py::AllowThreads nogil;
    *out = s->perform(req);
  };
  co_await core::run_in_executor(std::move(work));
  co_return wrap(endpoint, req, *out, timeout);
}

core::Task<py::Obj> Slack::py_slack_request(const py::Obj& args, const py::Obj& kwargs) {
  auto a = core::bind_args(args, kwargs, {"endpoint", "method", "data", "params"}, "slack_request", 1);
  py::check_arg(a[0], "endpoint", &PyUnicode_Type);
  if (a[1]) py::check_arg(a[1], "method", &PyUnicode_Type);
  if (a[2] && !a[2].is_none()) py::check_arg(a[2], "data", &PyDict_Type);
  if (a[3] && !a[3].is_none()) py::check_arg(a[3], "params", &PyDict_Type);
  return slack_request(a[0].str_utf8(), a[1] ? a[1].str_utf8() : std::string("POST"), a[2], a[3]);
}

}  // namespace channels_bridge
