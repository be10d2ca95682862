// Glue between the interpreter and the HTTP client (http.h) that every web
// connector's request function goes through.
//
// - perform_http()/send_http(): one request with the GIL released for the
//   whole transfer (so the stdin reader thread keeps running).
// - query_pairs()/header_pairs(): a Python dict of query parameters or
//   headers into the client's ordered pairs.
// - HttpError: a failed exchange (transport failure or a status outside
//   200-299) carried as a C++ exception with its kind, its client-facing text
//   and, for a status failure, the reply. Request functions catch it and turn
//   it into their error objects; when one escapes to the tool dispatcher its
//   text becomes "Tool execution failed: <text>".
// - json_body()/text_body(): a reply body decoded the way clients show it.
//
// Base addresses are never cached: connectors read them from their module
// attribute at call time (Connector::module_str), so a test or host can point
// a connector at a local stand-in over plain http.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http.h"
#include "py.h"

namespace core {

class HttpError : public std::exception {
 public:
  // From a transport failure of http::perform.
  static HttpError from_failure(const http::Failure& f);
  // From a reply whose status is outside 200-299 (text: http::status_error_text).
  // In both, bytes of the text that are not valid UTF-8 (a server's redirect
  // location, say) are replaced by U+FFFD, so text() is always valid UTF-8.
  static HttpError from_status(http::Response resp);

  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }
  // The reply, for status failures only.
  const http::Response* response() const { return response_ ? &*response_ : nullptr; }
  // Connecting, sending or receiving stalled past its limit.
  bool is_timeout() const { return transport_ == http::FailureKind::Timeout; }
  // A failure to connect, send or receive (not a time-out, not a status).
  bool is_network() const {
    return transport_ == http::FailureKind::Connect || transport_ == http::FailureKind::Network;
  }
  // The failure's text as a str.
  py::Obj text_obj() const;

 private:
  HttpError(std::optional<http::FailureKind> transport, std::string text, std::optional<http::Response> response)
      : transport_(transport), text_(std::move(text)), response_(std::move(response)) {}

  std::optional<http::FailureKind> transport_;  // none for a status failure
  std::string text_;
  std::optional<http::Response> response_;
};

// The most bytes of an answer's body held in memory: the environment setting
// HALVARINE_MAX_ANSWER_BYTES (a whole number of bytes above zero; one too
// large for 64 bits means the largest), read now, else
// http::kDefaultMaxAnswerBytes (64 MiB). Unset or empty, the setting gives
// the default; any other value that is not a positive whole number ("0",
// "-5", "abc", " 5") gives it too, and the first such value seen by the
// process writes one warning line to standard error naming the setting and
// the value. Needs the GIL.
uint64_t answer_limit();

// One request, GIL released for the whole transfer, with answer_limit() as
// its limit on the answer held in memory. Transport problems come back in
// Result::failure; nothing is thrown for them. Must be called with the GIL
// held; the request's reader/sink callbacks run without it, so they must not
// touch Python objects.
http::Result perform_http(const http::Request& req);

// Like perform_http, but throws HttpError for a transport failure and, when
// `raise_for_status` is true, for a reply status outside 200-299.
http::Response send_http(const http::Request& req, bool raise_for_status = true);

// Text of one query or header value:
//   str -> itself; True/False -> "true"/"false"; None -> "";
//   int, float and anything else -> str(value) (5 -> "5", 2.5 -> "2.5").
std::string value_text(const py::Obj& v);

// An httpx-style request from Python values: `headers` and `params` dicts
// (null Obj or None: none), `json` (null Obj or None: no body) sent as JSON
// text with Content-Type application/json unless the headers name a
// Content-Type already. `timeout` limits the connect and every stall while
// sending or receiving (not the whole transfer). No redirect is followed.
http::Request build_request(std::string method, std::string url, const py::Obj& headers, const py::Obj& params,
                            const py::Obj& json, double timeout);

// How the HTTP client library renders the reply of a failure in log lines:
// "<Response [404 Not Found]>", or "None" when the failure carries no reply
// (a time-out, a refused connection).
std::string response_repr(const HttpError& e);

// Query parameters from a dict, in insertion order. A null Obj or None gives
// no parameters. A list or tuple value repeats its name once per element
// (each element converted by value_text). Keys go through str().
std::vector<std::pair<std::string, std::string>> query_pairs(const py::Obj& params);

// Headers from a dict, in insertion order (names through str(), values
// through value_text). CR/LF/NUL are refused later by http::perform.
http::Headers header_pairs(const py::Obj& headers);

// The reply body decoded as JSON (json.loads on the bytes, so UTF-8/16/32 are
// recognised); raises json.JSONDecodeError (py::Error) when it is not JSON.
py::Obj json_body(const http::Response& resp);
// The reply body as text (UTF-8, undecodable bytes replaced).
py::Obj text_body(const http::Response& resp);
// The whole reply as a dict: status_code (int), reason (str), headers (dict of
// str; a repeated name keeps its last value), content (bytes), url (str).
py::Obj response_object(const http::Response& resp);

}  // namespace core
