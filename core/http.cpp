// HTTP client over libcurl. One request = one easy handle driven through a
// multi handle, so that this code can watch the transfer between socket
// events and end it when it stalls longer than Request::io_timeout. For
// http::perform the multi handle is private to the request and the
// connection is closed after it; an http::Session keeps one multi handle,
// whose connection pool holds the open connections between requests.
// There is deliberately no limit on the total duration of a transfer.
#include "http.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool starts_with_icase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters (method names, header field names).
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_token_char(c)) return false;
  return true;
}

bool has_line_break_or_nul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Header name as it may be shown in a message: control characters escaped.
std::string printable(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c < 0x20 || c == 0x7f) { out += "\\x"; out += hex[c >> 4]; out += hex[c & 15]; }
    else out += static_cast<char>(c);
  }
  return out;
}

void percent_encode_into(std::string& out, std::string_view s, bool keep_dot_tilde, bool space_as_plus) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || (keep_dot_tilde && (c == '.' || c == '~'));
    if (keep) {
      out += static_cast<char>(c);
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

// Appends the form-encoded query before any fragment of the url.
std::string url_with_query(const std::string& url, const std::vector<std::pair<std::string, std::string>>& query) {
  if (query.empty()) return url;
  size_t hash = url.find('#');
  std::string base = url.substr(0, hash);
  std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);
  std::string encoded = form_encode(query);
  if (base.find('?') == std::string::npos) base += '?';
  else if (base.back() != '?' && base.back() != '&') base += '&';
  return base + encoded + fragment;
}

std::string errno_text(long err) {
  return "[Errno " + std::to_string(err) + "] " + std::generic_category().message(static_cast<int>(err));
}

const char* const kNoResponse = "Server disconnected without sending a response.";

// Everything the callbacks of one transfer share with perform().
struct Transfer {
  const Request* req = nullptr;
  CURL* easy = nullptr;
  Response resp;
  uint64_t uploaded = 0;             // bytes handed over by the body reader
  uint64_t activity = 0;             // grows whenever bytes move; read by the stall watch
  bool connected = false;            // the connection is up (TLS included)
  bool to_sink = false;              // the current response's body goes to Request::sink
  bool sent = false;                 // a request of this transfer has gone out
  bool answered = false;             // ... and an answer to it has begun (a status line came)
  bool header_done = false;          // the current answer's header block has ended
  std::optional<std::string> abort;  // why a reader or sink stopped the transfer
  std::optional<Failure> refused;    // why this code stopped the transfer (takes precedence)
};

std::string too_large_text(uint64_t limit) {
  return "Answer body larger than " + std::to_string(limit) + " bytes, the limit on an answer held in memory (" +
         kMaxAnswerSetting + " raises it); transfer stopped";
}

size_t on_header(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * count;
  t->activity += len;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (starts_with_icase(line, "HTTP/")) {
    // A new status line: a redirect, an interim 1xx or the final answer.
    // Only the last response's headers and body are kept.
    t->resp.headers.clear();
    t->resp.body.clear();
    t->answered = true;
    t->header_done = false;
    long status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      for (char c : code) {
        if (c < '0' || c > '9') { status = 0; break; }
        status = status * 10 + (c - '0');
      }
    }
    t->resp.status = status;
    t->to_sink = static_cast<bool>(t->req->sink) && status >= 200 && status <= 299;
    return len;
  }
  if (line.empty()) {
    t->header_done = true;
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {  // obsolete line folding
    if (!t->resp.headers.empty()) {
      std::string& v = t->resp.headers.back().second;
      if (!v.empty()) v += ' ';
      v += trim(line);
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->resp.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * count;
  t->activity += len;
  if (!t->to_sink) {
    std::string& body = t->resp.body;
    const uint64_t limit = t->req->max_answer;
    if (len > limit - std::min<uint64_t>(limit, body.size())) {
      t->refused = Failure{FailureKind::Protocol, too_large_text(limit)};
      return 0;  // CURLE_WRITE_ERROR
    }
    // Grow as append would, but never past the limit, so that an answer near
    // the limit never holds twice its size.
    if (body.size() + len > body.capacity()) {
      const uint64_t grown = std::max<uint64_t>(body.size() + len, 2 * uint64_t{body.capacity()});
      body.reserve(static_cast<size_t>(std::min(grown, limit)));
    }
    body.append(data, len);
    return len;
  }
  try {
    if (t->req->sink(data, len)) return len;
    t->abort = "download aborted by the body sink";
  } catch (const std::exception& e) {
    t->abort = e.what();
  } catch (...) {
    t->abort = "download aborted by the body sink";
  }
  return 0;  // CURLE_WRITE_ERROR
}

// Always installed, so libcurl never falls back to reading standard input.
size_t on_read(char* buf, size_t size, size_t count, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * count;
  if (!t->req->body_reader) return 0;
  const auto& total = t->req->body_size;
  if (total) {
    if (t->uploaded >= *total) return 0;
    len = static_cast<size_t>(std::min<uint64_t>(len, *total - t->uploaded));
  }
  long n = 0;
  try {
    n = t->req->body_reader(buf, len);
  } catch (const std::exception& e) {
    t->abort = e.what();
    return CURL_READFUNC_ABORT;
  } catch (...) {
    t->abort = "upload aborted by the body reader";
    return CURL_READFUNC_ABORT;
  }
  if (n < 0 || static_cast<size_t>(n) > len) {
    t->abort = "upload aborted by the body reader";
    return CURL_READFUNC_ABORT;
  }
  if (n == 0 && total && t->uploaded < *total) {
    t->abort = "upload body ended after " + std::to_string(t->uploaded) + " of " + std::to_string(*total) + " bytes";
    return CURL_READFUNC_ABORT;
  }
  t->uploaded += static_cast<uint64_t>(n);
  return static_cast<size_t>(n);
}

// Called before each request of the transfer goes out: the first, one per
// redirect followed, and the one libcurl sends again on a fresh connection
// when a kept connection died before any answer began. That last one is
// refused: the service may already have acted on the first.
int before_request(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->sent && !t->answered) {
    long os_errno = 0;
    curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
    t->refused = Failure{FailureKind::Network, os_errno ? errno_text(os_errno) : kNoResponse};
    return CURL_PREREQFUNC_ABORT;
  }
  t->sent = true;
  t->answered = false;
  t->connected = true;
  return CURL_PREREQFUNC_OK;
}

// The sockets of a session's connections. libcurl opens and closes them
// through open_socket and close_socket, so the list holds exactly the open
// ones; after each transfer the one it used is marked with whether it spoke
// HTTP/2 (or later), where the service may write to an idle connection.
struct KeptSockets {
  struct Kept {
    curl_socket_t fd;
    bool multiplexed;
  };
  std::vector<Kept> open;
  std::vector<pollfd> polled;  // reused by spoiled(), so a request allocates nothing here

  void mark(curl_socket_t fd, bool multiplexed) {
    for (Kept& k : open)
      if (k.fd == fd) k.multiplexed = multiplexed;
  }

  // Whether a kept connection can no longer carry a request: the service
  // wrote to it or closed it while it was idle. On an idle HTTP/1.x
  // connection anything to read (a stale 408 answer, a TLS close_notify,
  // stray bytes) means that the next answer read there would not be the
  // answer to the next request. An idle HTTP/2 connection may carry frames
  // that libcurl reads itself before it reuses it (PING, SETTINGS, GOAWAY),
  // so only the end of the service's side spoils it. Between transfers every
  // connection is idle: the session carries out one transfer at a time.
  bool spoiled() {
    polled.clear();
    for (const Kept& k : open) {
      short events = POLLIN;
#ifdef POLLRDHUP
      events |= POLLRDHUP;
#endif
      polled.push_back(pollfd{k.fd, events, 0});
    }
    if (polled.empty() || ::poll(polled.data(), polled.size(), 0) <= 0) return false;
    for (size_t i = 0; i < polled.size(); ++i) {
      short hung_up = POLLHUP | POLLERR | POLLNVAL;
#ifdef POLLRDHUP
      hung_up |= POLLRDHUP;
#endif
      if (polled[i].revents & hung_up) return true;
      if ((polled[i].revents & POLLIN) && !open[i].multiplexed) return true;
    }
    return false;
  }
};

curl_socket_t open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* kept = static_cast<KeptSockets*>(clientp);
  curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  try {
    kept->open.push_back({fd, false});
  } catch (...) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int close_socket(void* clientp, curl_socket_t fd) {
  auto& open = static_cast<KeptSockets*>(clientp)->open;
  std::erase_if(open, [fd](const KeptSockets::Kept& k) { return k.fd == fd; });
  return ::close(fd);
}

struct EasyDeleter { void operator()(CURL* h) const { curl_easy_cleanup(h); } };
struct MultiDeleter { void operator()(CURLM* m) const { curl_multi_cleanup(m); } };
struct SlistDeleter { void operator()(curl_slist* l) const { curl_slist_free_all(l); } };

Result failed(FailureKind kind, std::string message) {
  Result r;
  r.failure = Failure{kind, std::move(message)};
  return r;
}

Failure classify(CURLcode rc, CURL* h, const Transfer& t, const char* errbuf) {
  std::string curl_text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  long os_errno = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return {FailureKind::Timeout, "timed out"};
    case CURLE_COULDNT_CONNECT:
      return {FailureKind::Connect, os_errno ? errno_text(os_errno) : curl_text};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return {FailureKind::Connect, curl_text};
    case CURLE_GOT_NOTHING:
      return {FailureKind::Network, kNoResponse};
    case CURLE_PARTIAL_FILE:
      return {FailureKind::Network, "peer closed connection without sending complete message body"};
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return {FailureKind::Network, os_errno ? errno_text(os_errno) : curl_text};
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
    case CURLE_READ_ERROR:
      if (t.abort) return {FailureKind::Aborted, *t.abort};
      return {FailureKind::Protocol, curl_text};
    default:
      return {FailureKind::Protocol, curl_text};
  }
}

}  // namespace

const std::string* Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    percent_encode_into(out, name, true, true);
    out += '=';
    percent_encode_into(out, value, true, true);
  }
  return out;
}

std::string encode_path_segment(std::string_view s, SegmentRule rule) {
  std::string out;
  if (rule == SegmentRule::Strict) {
    percent_encode_into(out, s, false, false);
  } else if (!s.empty() && s.find_first_not_of('.') == std::string_view::npos) {
    for (size_t i = 0; i < s.size(); ++i) out += "%2E";
  } else {
    percent_encode_into(out, s, true, false);
  }
  return out;
}

std::string escape_url(std::string_view url) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string encode_path(std::string_view s, SegmentRule rule) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    out += encode_path_segment(s.substr(start, slash == std::string_view::npos ? slash : slash - start), rule);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string status_error_text(const Response& resp) {
  if (resp.ok()) return "";
  const char* kind;
  switch (resp.status / 100) {
    case 1: kind = "Informational response"; break;
    case 3: kind = "Redirect response"; break;
    case 4: kind = "Client error"; break;
    case 5: kind = "Server error"; break;
    default: kind = "Invalid status code"; break;
  }
  std::string text = std::string(kind) + " '" + std::to_string(resp.status) + " " + resp.reason + "' for url '" +
                     resp.url + "'";
  if (resp.status / 100 == 3) {
    if (const std::string* location = resp.header("Location"))
      text += "\nRedirect location: '" + *location + "'";
  }
  text += "\nFor more information check: https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/" +
          std::to_string(resp.status);
  return text;
}

namespace {

// One request. `shared` is the multi handle of a Session (its connections
// are kept for later requests) and `kept` the sockets of those connections,
// or both are null for a request of its own on a fresh connection that is
// closed afterwards.
Result perform_on(const Request& req, CURLM* shared, KeptSockets* kept) {
  global_init();

  // Refuse what would let a caller's data change the shape of the request.
  std::string method;
  for (char c : req.method) method += ascii_upper(c);
  if (!is_token(method)) return failed(FailureKind::Protocol, "Invalid HTTP method: '" + printable(req.method) + "'");
  for (const auto& [name, value] : req.headers) {
    if (has_line_break_or_nul(name) || has_line_break_or_nul(value))
      return failed(FailureKind::Protocol,
                    "Invalid header '" + printable(name) + "': names and values must not contain CR, LF or NUL");
    if (!is_token(name)) return failed(FailureKind::Protocol, "Invalid header name: '" + printable(name) + "'");
  }
  if (!starts_with_icase(req.url, "http://") && !starts_with_icase(req.url, "https://"))
    return failed(FailureKind::Protocol, "Request URL is missing an 'http://' or 'https://' protocol.");
  if (method == "HEAD" && (!req.body.empty() || req.body_reader))
    return failed(FailureKind::Protocol, "A HEAD request cannot carry a body");

  Transfer t;
  t.req = &req;
  t.resp.url = url_with_query(req.url, req.query);

  // Headers: "Name;" is libcurl's form for a header with an empty value,
  // "Name:" removes a header libcurl would add on its own.
  // (Declared before the handles, so it outlives them.)
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add_line = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) return false;
    if (!list) list.reset(head);
    return true;
  };
  bool has_content_type = false, has_expect = false;
  bool ok = true;
  for (const auto& [name, value] : req.headers) {
    if (iequals(name, "Content-Type")) has_content_type = true;
    if (iequals(name, "Expect")) has_expect = true;
    std::string_view v = trim(value);
    ok = ok && add_line(v.empty() ? name + ";" : name + ": " + std::string(v));
  }
  if (!has_expect) ok = ok && add_line("Expect:");
  if (!has_content_type) ok = ok && add_line("Content-Type:");
  if (!ok) return failed(FailureKind::Protocol, "could not set up the HTTP transfer");

  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> own_multi(shared ? nullptr : curl_multi_init());
  CURLM* multi = shared ? shared : own_multi.get();
  if (!easy || !multi) return failed(FailureKind::Protocol, "could not set up the HTTP transfer");
  CURL* h = easy.get();
  t.easy = h;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, t.resp.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 20L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kDefaultUserAgent);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (!shared) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, kept);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, kept);
  }
  if (req.connect_timeout > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, std::lround(req.connect_timeout * 1000.0)));

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(h, CURLOPT_READDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, before_request);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);

  // Request form by method. Bodies are always given explicitly.
  const bool bodiless_method =
      method == "GET" || method == "HEAD" || method == "DELETE" || method == "OPTIONS" || method == "TRACE";
  if (req.body_reader) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (req.body_size) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*req.body_size));
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (bodiless_method && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  // Drive the transfer and watch for stalls once the connection is up.
  if (curl_multi_add_handle(multi, h) != CURLM_OK)
    return failed(FailureKind::Protocol, "could not set up the HTTP transfer");
  const bool watch = req.io_timeout > 0;
  const auto stall_limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(req.io_timeout));
  // Progress = bytes received (headers and body) plus bytes sent.
  auto progress = [&] {
    curl_off_t sent = 0, request_size = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size);
    return t.activity + static_cast<uint64_t>(sent) + static_cast<uint64_t>(request_size);
  };
  uint64_t seen = 0;
  Clock::time_point last_progress{};
  bool watching = false, stalled = false;
  std::optional<Failure> multi_failure;
  int running = 1;
  while (true) {
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      multi_failure = Failure{FailureKind::Protocol, curl_multi_strerror(mc)};
      break;
    }
    if (!running) break;
    int wait_ms = 100;
    if (watch && t.connected) {
      auto now = Clock::now();
      uint64_t current = progress();
      if (!watching || current != seen) {
        watching = true;
        seen = current;
        last_progress = now;
      } else if (now - last_progress >= stall_limit) {
        stalled = true;
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(last_progress + stall_limit - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left + 1, 1, 100));
    }
    mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) {
      multi_failure = Failure{FailureKind::Protocol, curl_multi_strerror(mc)};
      break;
    }
  }

  CURLcode rc = CURLE_OK;
  if (!stalled && !multi_failure) {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
  }
  if (kept && rc == CURLE_OK) {
    // The connection this transfer leaves in the pool (while the handle is
    // still in the multi handle, which knows the pool).
    curl_socket_t fd = CURL_SOCKET_BAD;
    long version = 0;
    if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD &&
        curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version) == CURLE_OK)
      kept->mark(fd, version >= CURL_HTTP_VERSION_2_0);
  }
  curl_multi_remove_handle(multi, h);

  // libcurl takes an answer cut inside its header block for a complete one.
  if (rc == CURLE_OK && !t.header_done) t.refused = Failure{FailureKind::Network, kNoResponse};
  if (stalled || multi_failure || rc != CURLE_OK || t.refused) {
    Result r;
    if (stalled) r.failure = Failure{FailureKind::Timeout, "timed out"};
    else if (multi_failure) r.failure = *multi_failure;
    else if (t.refused) r.failure = *t.refused;
    else r.failure = classify(rc, h, t, errbuf);
    r.failure->connected = t.connected;
    return r;
  }

  if (req.follow_redirects) {
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) t.resp.url = effective;
  }
  t.resp.reason = reason_phrase(t.resp.status);
  Result r;
  r.response = std::move(t.resp);
  return r;
}

}  // namespace

Result perform(const Request& req) { return perform_on(req, nullptr, nullptr); }

// ---------------------------------------------------------------- Session

struct Session::Pool {
  KeptSockets kept;
  std::unique_ptr<CURLM, MultiDeleter> multi;  // after `kept`: its clean-up closes the sockets listed there
};

Session::Session() = default;

Session::~Session() { close(); }

Result Session::perform(const Request& req) {
  std::lock_guard<std::mutex> lock(mu_);
  // A connection that the service wrote to or closed while it was idle is
  // not reused: libcurl would either read the stale bytes as this request's
  // answer or send the request into a closed connection (and a request that
  // went out is never sent again). Closing the whole pool costs the other
  // kept connections, if any, one new connection each.
  if (pool_ && pool_->kept.spoiled()) pool_.reset();
  if (!pool_) {
    global_init();
    auto pool = std::make_unique<Pool>();
    pool->multi.reset(curl_multi_init());
    if (!pool->multi) return failed(FailureKind::Protocol, "could not set up the HTTP transfer");
    pool_ = std::move(pool);
  }
  return perform_on(req, pool_->multi.get(), &pool_->kept);
}

void Session::close() {
  std::lock_guard<std::mutex> lock(mu_);
  pool_.reset();  // curl_multi_cleanup closes every kept connection
}

}  // namespace http
