// HTTP client shared by every web connector: one request, one fresh libcurl
// easy handle, no connection reuse (http::perform). A connector that keeps
// its connections open between requests uses an http::Session instead.
// Pure C++: it never touches the Python interpreter, so callers run it with
// the GIL released (see py_http.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace http {

// The User-Agent that the client sends unless a request names its own.
inline constexpr const char* kDefaultUserAgent = "halvarine-mcp-marketplace/1.0";

// The most bytes of one answer's body (after decompression) held in memory,
// unless a request says otherwise; the environment setting of that name
// overrides it (read by the Python layer at call time, see py_http.h). The
// header block is not counted: libcurl bounds it on its own.
inline constexpr uint64_t kDefaultMaxAnswerBytes = uint64_t{64} << 20;
inline constexpr const char* kMaxAnswerSetting = "HALVARINE_MAX_ANSWER_BYTES";

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// Body source for streamed uploads: fills up to `len` bytes into `buf` and
// returns how many it wrote (0 = end of body), or -1 to abort the transfer.
using BodyReader = std::function<long(char* buf, size_t len)>;
// Body sink for streamed downloads: takes one chunk; false aborts the transfer.
// Only a 2xx response's body is streamed; any other status's body is kept in
// Response::body (so the caller can show the service's error and nothing is
// written for a failed download). A 2xx with an empty body never calls it.
using BodySink = std::function<bool(const char* data, size_t len)>;

struct Request {
  std::string method = "GET";   // sent upper-cased
  std::string url;              // http:// or https:// only
  std::vector<std::pair<std::string, std::string>> query;  // appended form-encoded, in order
  Headers headers;              // CR, LF or NUL in a name or value is refused
  std::string body;             // sent as is; GET/HEAD/DELETE/OPTIONS/TRACE send no body when empty,
                                // other methods send it even when empty (Content-Length: 0)
  BodyReader body_reader;       // when set, streams the body instead of `body`
  std::optional<uint64_t> body_size;  // length of a streamed body when known
  BodySink sink;                // when set, the response body goes here, not into Response::body
  uint64_t max_answer = kDefaultMaxAnswerBytes;  // longest body kept in Response::body (decoded
                                // size, headers not counted); a longer one stops the transfer as a
                                // Protocol failure: "Answer body larger than N bytes, the limit on an
                                // answer held in memory (HALVARINE_MAX_ANSWER_BYTES raises it);
                                // transfer stopped". A body streamed to `sink` is not limited.
  double connect_timeout = 5.0; // seconds to establish the connection (TLS included); <= 0: libcurl's default
  double io_timeout = 5.0;      // longest stall while sending or receiving (not a total limit); <= 0: none
  bool follow_redirects = false;
};

struct Response {
  long status = 0;
  std::string reason;           // standard reason phrase for the status ("Not Found")
  Headers headers;              // as received, names in their original case
  std::string body;             // empty when Request::sink took a 2xx body
  std::string url;              // the address the request went to (after query)

  bool ok() const { return status >= 200 && status <= 299; }
  // Case-insensitive header lookup; nullptr when absent.
  const std::string* header(std::string_view name) const;
};

enum class FailureKind {
  Timeout,   // connect, read or write stalled past its limit
  Connect,   // could not connect (refused, unresolvable, TLS handshake)
  Network,   // connection broke while sending or receiving
  Protocol,  // peer spoke something that is not HTTP, bad URL, refused header ...
  Aborted,   // a BodyReader/BodySink asked to stop
};

struct Failure {
  FailureKind kind;
  std::string message;  // text shown to clients, e.g. "timed out", "[Errno 111] Connection refused"
  bool connected = false;  // the connection was up (TLS included) when the transfer failed, so a
                           // Timeout with false is a connect time-out, with true a stall
};

// Either a response (any status) or a transport failure.
struct Result {
  std::optional<Response> response;
  std::optional<Failure> failure;
  explicit operator bool() const { return response.has_value(); }
};

// Performs one request. Never throws for transport problems; they come back
// as Result::failure. Blocking: call without the GIL.
// An answer counts as received only once its whole header block has arrived:
// a connection that closes inside it is a Network failure ("Server
// disconnected without sending a response."), never a response.
// A request goes out at most once: when libcurl would send it again because
// a kept connection died after the request was written and before any answer
// came, the transfer fails instead (a Network failure).
Result perform(const Request& req);

// Kept-connection client: the requests made through one Session share a
// pool of open connections (HTTP keep-alive), so that successive requests to
// the same server reuse them instead of connecting anew. close() closes every
// open connection; a later request simply opens new ones. Each request is
// formed exactly as http::perform forms it, and is likewise never sent twice.
// Before each request the session looks at its idle connections: one that
// the service closed, or (over HTTP/1.x) wrote anything to while it was
// idle, cannot carry the request, and the session then closes its pool and
// sends the request on a fresh connection. A close that races the sending
// itself remains a Network failure. Over HTTP/2, a request refused by the
// service (REFUSED_STREAM, or a stream above a GOAWAY's last stream id) is
// a Network failure too: libcurl tells it apart from a request that went
// out only internally. Thread-safe: requests from several threads are
// carried out one at a time. Blocking: call without the GIL.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Result perform(const Request& req);
  void close();

 private:
  struct Pool;
  std::mutex mu_;
  std::unique_ptr<Pool> pool_;  // null until the first request and after close()
};

// Text that describes a non-2xx status for a request, as clients see it:
// "Client error '404 Not Found' for url 'https://host/path?x=1'" followed by a
// line pointing at the status documentation; "Server error ..." for 5xx,
// "Redirect response ..." for 3xx, "Informational response ..." for 1xx.
std::string status_error_text(const Response& resp);

// Standard reason phrase for a status code ("" when unknown).
std::string reason_phrase(long status);

// application/x-www-form-urlencoded encoding (space as '+').
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// How a path segment is percent-encoded (upper-case hex in both):
//   Strict:     everything but A-Z a-z 0-9 '-' '_' becomes %XX (Drive file ids);
//   Unreserved: the unreserved characters A-Z a-z 0-9 '-' '.' '_' '~' stay, and a
//               value of dots alone ("." or "..") has its dots encoded too, so
//               that it can never name the current or the parent folder.
enum class SegmentRule { Strict, Unreserved };
std::string encode_path_segment(std::string_view s, SegmentRule rule = SegmentRule::Strict);
// An address as a caller built it, with the characters that cannot stand in
// one (controls, blanks, non-ASCII bytes, '"', '<', '>', '\\', '^', '`', '{',
// '|', '}') percent-encoded; everything else, '%' included, left as given.
std::string escape_url(std::string_view url);
// A path of several segments: each segment between '/' encoded by `rule`,
// the '/' separators kept as they are.
std::string encode_path(std::string_view s, SegmentRule rule = SegmentRule::Unreserved);

// Process-wide libcurl initialisation; idempotent and cheap after the first call.
void global_init();

}  // namespace http
