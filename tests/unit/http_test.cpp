// Tests of the shared HTTP client against a scripted server on 127.0.0.1.
#include "http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Seen {
  std::string method, target;
  http::Headers headers;
  std::string body;
  const std::string* header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (lower(k) == lower(name)) return &v;
    return nullptr;
  }
};

// Accepts connections one after another; for each it reads one request
// (Content-Length or chunked body), records it and lets the script answer.
class ScriptServer {
 public:
  struct Conn {
    ScriptServer& server;
    int fd;
    void send(std::string_view bytes) {
      while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
      }
    }
    // Waits, but returns early when the server is being torn down.
    void pause(std::chrono::milliseconds d) {
      std::unique_lock lock(server.mu_);
      server.cv_.wait_for(lock, d, [&] { return server.stop_; });
    }
  };
  using Script = std::function<void(Conn&, const Seen&)>;

  explicit ScriptServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptServer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    ::close(listen_fd_);
  }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  bool stopping() {
    std::lock_guard lock(mu_);
    return stop_;
  }
  void serve() {
    while (!stopping()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      Seen req;
      if (read_request(fd, req)) {
        {
          std::lock_guard lock(mu_);
          seen_.push_back(req);
        }
        Conn conn{*this, fd};
        script_(conn, req);
      }
      ::close(fd);
    }
  }
  // Reads more bytes into buf; false on end of stream, error or shutdown.
  bool fill(int fd, std::string& buf) {
    for (int waited = 0; waited < 10000; waited += 20) {
      if (stopping()) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char tmp[65536];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    return false;
  }
  bool read_request(int fd, Seen& req) {
    std::string buf;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!fill(fd, buf)) return false;
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    if (const std::string* te = req.header("Transfer-Encoding"); te && lower(*te) == "chunked") {
      while (true) {
        size_t crlf;
        while ((crlf = buf.find("\r\n")) == std::string::npos)
          if (!fill(fd, buf)) return false;
        size_t size = std::stoul(buf.substr(0, crlf), nullptr, 16);
        while (buf.size() < crlf + 2 + size + 2)
          if (!fill(fd, buf)) return false;
        req.body.append(buf, crlf + 2, size);
        buf.erase(0, crlf + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (const std::string* cl = req.header("Content-Length")) {
      size_t want = std::stoul(*cl);
      while (buf.size() < want)
        if (!fill(fd, buf)) return false;
      req.body = buf.substr(0, want);
    }
    return true;
  }

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<Seen> seen_;
};

ScriptServer::Script answer(std::string raw) {
  return [raw](ScriptServer::Conn& c, const Seen&) { c.send(raw); };
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

http::Request get(const std::string& url) {
  http::Request r;
  r.url = url;
  return r;
}

// ---------------------------------------------------------------- request forms

struct FormCase {
  const char* name;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  http::Headers headers;
  std::string body;
  // expectations
  std::string sent_method;
  std::string sent_target;
  const char* content_length;  // nullptr: header must be absent
  const char* content_type;    // nullptr: header must be absent
};

TEST(http_client, RequestFormsByMethod) {
  const std::string big(2 << 20, 'x');  // large enough for libcurl to consider Expect: 100-continue
  const std::vector<FormCase> cases = {
      {"get_with_query", "get", "/p", {{"q", "a b"}, {"x", "\xC3\xA9&="}}, {}, "", "GET", "/p?q=a+b&x=%C3%A9%26%3D",
       nullptr, nullptr},
      {"query_after_existing", "GET", "/p?a=1", {{"b", "2"}}, {}, "", "GET", "/p?a=1&b=2", nullptr, nullptr},
      {"query_before_fragment", "GET", "/p#frag", {{"b", "~.-_*"}}, {}, "", "GET", "/p?b=~.-_%2A", nullptr, nullptr},
      {"delete_lower_case", "delete", "/files/x", {}, {}, "", "DELETE", "/files/x", nullptr, nullptr},
      {"post_json", "POST", "/p", {}, {{"Content-Type", "application/json"}}, "{\"a\": 1}", "POST", "/p", "8",
       "application/json"},
      {"post_empty", "post", "/p", {}, {}, "", "POST", "/p", "0", nullptr},
      {"patch_body", "PATCH", "/p", {}, {{"Content-Type", "text/plain"}}, "patch me", "PATCH", "/p", "8",
       "text/plain"},
      {"put_empty", "put", "/p", {}, {}, "", "PUT", "/p", "0", nullptr},
      {"post_large_no_expect", "POST", "/big", {}, {}, big, "POST", "/big", "2097152", nullptr},
      {"delete_with_body", "DELETE", "/p", {}, {}, "bye", "DELETE", "/p", "3", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(answer(kOk));
    http::Request r;
    r.method = c.method;
    r.url = server.url(c.path);
    r.query = c.query;
    r.headers = c.headers;
    r.body = c.body;
    http::Result res = http::perform(r);
    ASSERT_TRUE(res) << res.failure->message;
    EXPECT_EQ(res.response->status, 200);
    EXPECT_EQ(res.response->body, "ok");
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.sent_method);
    EXPECT_EQ(seen[0].target, c.sent_target);
    EXPECT_EQ(seen[0].body, c.body);
    const std::string* cl = seen[0].header("Content-Length");
    if (c.content_length) {
      ASSERT_NE(cl, nullptr);
      EXPECT_EQ(*cl, c.content_length);
    } else {
      EXPECT_EQ(cl, nullptr);
    }
    const std::string* ct = seen[0].header("Content-Type");
    if (c.content_type) {
      ASSERT_NE(ct, nullptr);
      EXPECT_EQ(*ct, c.content_type);
    } else {
      EXPECT_EQ(ct, nullptr) << *ct;
    }
    EXPECT_EQ(seen[0].header("Expect"), nullptr);
    EXPECT_EQ(seen[0].header("Transfer-Encoding"), nullptr);
    ASSERT_NE(seen[0].header("User-Agent"), nullptr);
    EXPECT_EQ(*seen[0].header("User-Agent"), "halvarine-mcp-marketplace/1.0");
    const std::string& url = res.response->url;
    EXPECT_EQ(url.substr(0, url.find('#')), server.url(seen[0].target));
  }
}

TEST(http_client, HeadersSentInOrderEmptyValueKeptUserAgentOverridable) {
  ScriptServer server(answer(kOk));
  http::Request r = get(server.url());
  r.headers = {{"Authorization", "Bearer t0k"}, {"X-Empty", ""}, {"User-Agent", "custom/2"}};
  ASSERT_TRUE(http::perform(r));
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_NE(seen[0].header("Authorization"), nullptr);
  EXPECT_EQ(*seen[0].header("Authorization"), "Bearer t0k");
  ASSERT_NE(seen[0].header("X-Empty"), nullptr);
  EXPECT_EQ(*seen[0].header("X-Empty"), "");
  EXPECT_EQ(*seen[0].header("User-Agent"), "custom/2");
}

TEST(http_client, RefusesUnsafeHeadersMethodsAndSchemesWithoutSending) {
  struct Case {
    const char* name;
    std::string method;
    std::string scheme_url;  // empty: the server's url
    http::Header header;
  };
  const std::vector<Case> cases = {
      {"cr_lf_in_value", "GET", "", {"X-A", std::string("v\r\nX-Injected: 1")}},
      {"lf_in_value", "GET", "", {"X-A", std::string("v\nw")}},
      {"nul_in_value", "GET", "", {"X-A", std::string("v\0w", 3)}},
      {"lf_in_name", "GET", "", {"X-A\nB", "v"}},
      {"space_in_name", "GET", "", {"Bad Name", "v"}},
      {"colon_in_name", "GET", "", {"A:B", "v"}},
      {"method_with_space", "GET /x HTTP/1.1\r\n", "", {"X-A", "v"}},
      {"ftp_scheme", "GET", "ftp://127.0.0.1/", {"X-A", "v"}},
      {"file_scheme", "GET", "file:///etc/passwd", {"X-A", "v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(answer(kOk));
    http::Request r = get(c.scheme_url.empty() ? server.url() : c.scheme_url);
    r.method = c.method;
    r.headers = {c.header};
    http::Result res = http::perform(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.failure->kind, http::FailureKind::Protocol);
    EXPECT_FALSE(res.failure->message.empty());
    EXPECT_EQ(server.seen().size(), 0u);
  }
  http::Request r = get("http://127.0.0.1/");
  r.headers = {{"X-A", "v\r\n"}};
  EXPECT_EQ(http::perform(r).failure->message,
            "Invalid header 'X-A': names and values must not contain CR, LF or NUL");
}

// An empty body must never make libcurl fall back to reading standard input,
// which carries the protocol.
TEST(http_client, NeverReadsStandardInput) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const std::string marker = "{\"jsonrpc\": \"2.0\"}\n";
  ASSERT_EQ(write(pipefd[1], marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
  int saved = dup(0);
  ASSERT_EQ(dup2(pipefd[0], 0), 0);
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE", "GET"}) {
    ScriptServer server(answer(kOk));
    http::Request r = get(server.url());
    r.method = method;
    EXPECT_TRUE(http::perform(r)) << method;
  }
  fcntl(0, F_SETFL, O_NONBLOCK);
  char buf[256];
  ssize_t n = read(0, buf, sizeof buf);
  dup2(saved, 0);
  close(saved);
  close(pipefd[0]);
  close(pipefd[1]);
  ASSERT_EQ(n, static_cast<ssize_t>(marker.size()));
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), marker);
}

// ---------------------------------------------------------------- responses

TEST(http_client, ResponseShapes) {
  struct Case {
    const char* name;
    std::string method;
    std::string raw;
    long status;
    std::string body;
    http::Headers headers;
  };
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\xce\xcf\x2d\x28\x4a\x2d\x2e\x4e\x4d\x51\xc8\x48\xcd\xc9\xc9\xd7"
      "\x51\x48\x26\x28\xc2\x05\x00\x9c\x5a\xb6\x83\x35\x00\x00\x00",
      42);
  const std::vector<Case> cases = {
      {"no_content", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", {}},
      {"gzip_decoded", "GET",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 42\r\n\r\n" + gz, 200,
       "compressed hello, compressed hello, compressed hello\n",
       {{"Content-Encoding", "gzip"}, {"Content-Length", "42"}}},
      {"redirect_not_followed", "GET",
       "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved", 302, "moved",
       {{"Location", "/elsewhere"}, {"Content-Length", "5"}}},
      {"interim_headers_dropped", "GET",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Created\r\nX-A: 1\r\nx-b:  two \r\n"
       "Content-Length: 0\r\n\r\n",
       201, "", {{"X-A", "1"}, {"x-b", "two"}, {"Content-Length", "0"}}},
      {"chunked_body", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200, "abcde",
       {{"Transfer-Encoding", "chunked"}}},
      {"body_until_close", "GET", "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n{\"error\": 1}", 404,
       "{\"error\": 1}", {{"Connection", "close"}}},
      {"head_ignores_length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", 200, "",
       {{"Content-Length", "5"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(answer(c.raw));
    http::Request r = get(server.url());
    r.method = c.method;
    r.io_timeout = 2.0;
    http::Result res = http::perform(r);
    ASSERT_TRUE(res) << res.failure->message;
    EXPECT_EQ(res.response->status, c.status);
    EXPECT_EQ(res.response->reason, http::reason_phrase(c.status));
    EXPECT_EQ(res.response->body, c.body);
    EXPECT_EQ(res.response->headers, c.headers);
    EXPECT_EQ(server.seen().size(), 1u);
  }
}

TEST(http_client, HeaderLookupIsCaseInsensitive) {
  http::Response resp;
  resp.headers = {{"content-type", "a"}, {"Location", "b"}};
  ASSERT_NE(resp.header("Content-Type"), nullptr);
  EXPECT_EQ(*resp.header("CONTENT-TYPE"), "a");
  EXPECT_EQ(*resp.header("location"), "b");
  EXPECT_EQ(resp.header("X-Missing"), nullptr);
}

// ---------------------------------------------------------------- failures

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(http_client, ConnectionRefusedIsConnectFailure) {
  http::Result res = http::perform(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.failure->kind, http::FailureKind::Connect);
  EXPECT_EQ(res.failure->message, "[Errno 111] Connection refused");
}

TEST(http_client, BrokenAnswersAreFailuresNeverSuccess) {
  struct Case {
    const char* name;
    std::string raw;  // sent, then the connection is closed
    http::FailureKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"nothing", "", http::FailureKind::Network, "Server disconnected without sending a response."},
      {"short_content_length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", http::FailureKind::Network,
       "peer closed connection without sending complete message body"},
      {"short_chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", http::FailureKind::Network,
       "peer closed connection without sending complete message body"},
      {"not_http", "SSH-2.0-OpenSSH\r\n\r\n", http::FailureKind::Protocol, ""},
      // libcurl on its own takes each of these for a complete answer.
      {"cut_inside_a_header", "HTTP/1.1 200 OK\r\nContent-Ty", http::FailureKind::Network,
       "Server disconnected without sending a response."},
      {"status_line_only", "HTTP/1.1 200 OK\r\n", http::FailureKind::Network,
       "Server disconnected without sending a response."},
      {"no_blank_line", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n", http::FailureKind::Network,
       "Server disconnected without sending a response."},
      {"final_answer_cut_after_interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX: y\r\n",
       http::FailureKind::Network, "Server disconnected without sending a response."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(answer(c.raw));
    http::Result res = http::perform(get(server.url()));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.failure->kind, c.kind) << res.failure->message;
    if (!c.message.empty()) {
      EXPECT_EQ(res.failure->message, c.message);
    }
  }
}

TEST(http_client, AnswerHeldInMemoryIsLimited) {
  const std::string body(1000, 'x');
  const std::string chunked_body = "3e8\r\n" + body + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;  // sent, then the connection is closed
    uint64_t limit;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"length_at_limit", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body, 1000, true},
      {"length_past_limit", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body, 999, false},
      {"chunked_past_limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body, 999, false},
      {"until_close_past_limit", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, 999, false},
      {"error_answer_past_limit", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1000\r\n\r\n" + body, 999,
       false},
      {"header_block_not_counted", "HTTP/1.1 200 OK\r\nX-Big: " + body + "\r\nContent-Length: 1000\r\n\r\n" + body,
       1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(answer(c.raw));
    http::Request req = get(server.url());
    req.max_answer = c.limit;
    http::Result res = http::perform(req);
    if (c.ok) {
      ASSERT_TRUE(res) << res.failure->message;
      EXPECT_EQ(res.response->body, body);
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_EQ(res.failure->kind, http::FailureKind::Protocol);
    EXPECT_EQ(res.failure->message,
              "Answer body larger than 999 bytes, the limit on an answer held in memory (HALVARINE_MAX_ANSWER_BYTES "
              "raises it); transfer stopped");
  }

  // A body streamed to a sink is not held, so not limited.
  ScriptServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body));
  http::Request req = get(server.url());
  req.max_answer = 100;
  std::string streamed;
  req.sink = [&](const char* data, size_t len) {
    streamed.append(data, len);
    return true;
  };
  http::Result res = http::perform(req);
  ASSERT_TRUE(res) << res.failure->message;
  EXPECT_EQ(streamed, body);
}

TEST(http_client, StallEndsWithTimeoutAfterIoTimeout) {
  struct Case {
    const char* name;
    std::string before_stall;
  };
  const std::vector<Case> cases = {
      {"no_answer", ""},
      {"mid_headers", "HTTP/1.1 200 OK\r\n"},
      {"mid_body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server([&](ScriptServer::Conn& conn, const Seen&) {
      conn.send(c.before_stall);
      conn.pause(10s);
    });
    http::Request r = get(server.url());
    r.io_timeout = 0.5;
    auto start = std::chrono::steady_clock::now();
    http::Result res = http::perform(r);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res);
    EXPECT_EQ(res.failure->kind, http::FailureKind::Timeout);
    EXPECT_EQ(res.failure->message, "timed out");
    EXPECT_GE(elapsed, 450ms);
    EXPECT_LT(elapsed, 1500ms);
  }
}

// A slow but steady answer is not a stall: the limit is per pause, not total.
TEST(http_client, SteadyTrickleOutlastsIoTimeout) {
  ScriptServer server([](ScriptServer::Conn& conn, const Seen&) {
    conn.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
    for (char ch : std::string("abcdef")) {
      conn.pause(200ms);
      conn.send(std::string(1, ch));
    }
  });
  http::Request r = get(server.url());
  r.io_timeout = 0.5;
  http::Result res = http::perform(r);
  ASSERT_TRUE(res) << res.failure->message;
  EXPECT_EQ(res.response->body, "abcdef");
}

// ---------------------------------------------------------------- streaming

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

TEST(http_client, StreamedUploadWithAndWithoutKnownSize) {
  const std::string data = pattern(3 * 1024 * 1024 + 17);
  for (bool known_size : {true, false}) {
    SCOPED_TRACE(known_size ? "known size" : "chunked");
    ScriptServer server(answer(kOk));
    size_t offset = 0;
    http::Request r = get(server.url("/upload"));
    r.method = "post";
    r.headers = {{"Content-Type", "application/octet-stream"}};
    r.body_reader = [&](char* buf, size_t len) -> long {
      size_t n = std::min(len, data.size() - offset);
      std::memcpy(buf, data.data() + offset, n);
      offset += n;
      return static_cast<long>(n);
    };
    if (known_size) r.body_size = data.size();
    http::Result res = http::perform(r);
    ASSERT_TRUE(res) << res.failure->message;
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_TRUE(seen[0].body == data);
    EXPECT_EQ(seen[0].header("Expect"), nullptr);
    if (known_size) {
      ASSERT_NE(seen[0].header("Content-Length"), nullptr);
      EXPECT_EQ(*seen[0].header("Content-Length"), std::to_string(data.size()));
    } else {
      ASSERT_NE(seen[0].header("Transfer-Encoding"), nullptr);
    }
  }
}

TEST(http_client, UploadReaderFailuresAbort) {
  struct Case {
    const char* name;
    std::function<long(char*, size_t)> reader;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"reader_refuses", [](char*, size_t) -> long { return -1; }, "upload aborted by the body reader"},
      {"reader_throws", [](char*, size_t) -> long { throw std::runtime_error("disk gone"); }, "disk gone"},
      {"reader_short",
       [calls = 0](char* buf, size_t) mutable -> long {
         if (calls++ > 0) return 0;
         buf[0] = 'x';
         return 1;
       },
       "upload body ended after 1 of 10 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer server(answer(kOk));
    http::Request r = get(server.url());
    r.method = "PUT";
    r.body_reader = c.reader;
    r.body_size = 10;
    http::Result res = http::perform(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.failure->kind, http::FailureKind::Aborted);
    EXPECT_EQ(res.failure->message, c.message);
  }
}

TEST(http_client, StreamedDownloadGoesToSinkOnlyForSuccess) {
  const std::string data = pattern(5 * 1024 * 1024 + 3);
  {
    ScriptServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" +
                               data));
    std::string got;
    size_t chunks = 0;
    http::Request r = get(server.url());
    r.sink = [&](const char* p, size_t n) {
      got.append(p, n);
      ++chunks;
      return true;
    };
    http::Result res = http::perform(r);
    ASSERT_TRUE(res) << res.failure->message;
    EXPECT_TRUE(res.response->body.empty());
    EXPECT_TRUE(got == data);
    EXPECT_GT(chunks, 1u);
  }
  {  // an error answer is kept for the caller, the sink sees nothing
    ScriptServer server(answer("HTTP/1.1 404 Not Found\r\nContent-Length: 11\r\n\r\n{\"e\": \"no\"}"));
    bool called = false;
    http::Request r = get(server.url());
    r.sink = [&](const char*, size_t) { return called = true; };
    http::Result res = http::perform(r);
    ASSERT_TRUE(res);
    EXPECT_EQ(res.response->status, 404);
    EXPECT_EQ(res.response->body, "{\"e\": \"no\"}");
    EXPECT_FALSE(called);
  }
  {  // the sink stops the transfer
    ScriptServer server(answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndata"));
    http::Request r = get(server.url());
    r.sink = [](const char*, size_t) { return false; };
    http::Result res = http::perform(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.failure->kind, http::FailureKind::Aborted);
    EXPECT_EQ(res.failure->message, "download aborted by the body sink");
  }
}

// ---------------------------------------------------------------- texts

TEST(http_text, StatusErrorText) {
  struct Case {
    long status;
    std::string url;
    http::Headers headers;
    std::string text;
  };
  const std::string more = "\nFor more information check: https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/";
  const std::vector<Case> cases = {
      {404, "https://api.example.test/v3/files?pageSize=10&q=a+b", {},
       "Client error '404 Not Found' for url 'https://api.example.test/v3/files?pageSize=10&q=a+b'" + more + "404"},
      {500, "http://h/x", {}, "Server error '500 Internal Server Error' for url 'http://h/x'" + more + "500"},
      {302, "http://h/x", {{"location", "https://h/y"}},
       "Redirect response '302 Found' for url 'http://h/x'\nRedirect location: 'https://h/y'" + more + "302"},
      {304, "http://h/x", {}, "Redirect response '304 Not Modified' for url 'http://h/x'" + more + "304"},
      {101, "http://h/x", {}, "Informational response '101 Switching Protocols' for url 'http://h/x'" + more + "101"},
      {599, "http://h/x", {}, "Server error '599 ' for url 'http://h/x'" + more + "599"},
      {200, "http://h/x", {}, ""},
  };
  for (const auto& c : cases) {
    http::Response resp;
    resp.status = c.status;
    resp.reason = http::reason_phrase(c.status);
    resp.url = c.url;
    resp.headers = c.headers;
    EXPECT_EQ(http::status_error_text(resp), c.text);
  }
}

TEST(http_text, ReasonPhrases) {
  const std::vector<std::pair<long, std::string>> cases = {
      {200, "OK"}, {201, "Created"}, {204, "No Content"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"}, {404, "Not Found"}, {409, "Conflict"}, {422, "Unprocessable Content"},
      {429, "Too Many Requests"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {299, ""}, {0, ""},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(http::reason_phrase(status), phrase) << status;
}

TEST(http_text, FormEncode) {
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>> cases = {
      {{}, ""},
      {{{"a", "1"}, {"b", "2"}}, "a=1&b=2"},
      {{{"code", "4/0Ab-X_y.z~"}, {"grant_type", "authorization_code"}}, "code=4%2F0Ab-X_y.z~&grant_type=authorization_code"},
      {{{"redirect_uri", "urn:ietf:wg:oauth:2.0:oob"}}, "redirect_uri=urn%3Aietf%3Awg%3Aoauth%3A2.0%3Aoob"},
      {{{"q", "name contains 'x y'"}}, "q=name+contains+%27x+y%27"},
      {{{"k&=", "v+%"}}, "k%26%3D=v%2B%25"},
      {{{"u", "\xC3\xA9\xE2\x9C\x85"}}, "u=%C3%A9%E2%9C%85"},
      {{{"empty", ""}}, "empty="},
  };
  for (const auto& [fields, text] : cases) EXPECT_EQ(http::form_encode(fields), text);
}

TEST(http_text, EncodePathSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1AbC-_xyz09", "1AbC-_xyz09"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"..", "%2E%2E"},
      {"x.y~z", "x%2Ey%7Ez"},
      {"sp ace", "sp%20ace"},
      {"\xC3\xA9", "%C3%A9"},
      {"%2F", "%252F"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http::encode_path_segment(in), out);
}

TEST(http_text, EncodePathSegmentUnreserved) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1AbC-_xyz09", "1AbC-_xyz09"},
      {"x.y~z", "x.y~z"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "%2E%2E%2E"},
      {"..a", "..a"},
      {"a/b", "a%2Fb"},
      {"a?b#c&d=e", "a%3Fb%23c%26d%3De"},
      {"%2F", "%252F"},
      {"sp ace+", "sp%20ace%2B"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(http::encode_path_segment(in, http::SegmentRule::Unreserved), out) << in;
}

TEST(http_text, EncodePathKeepsSeparators) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"src/main.c", "src/main.c"},
      {"docs/../secret", "docs/%2E%2E/secret"},
      {"a b/c?d", "a%20b/c%3Fd"},
      {"feature/x", "feature/x"},
      {"/lead//trail/", "/lead//trail/"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http::encode_path(in), out) << in;
}

// ------------------------------------------------------------ kept connections

// Serves any number of requests on each connection (Content-Length bodies),
// answering each with 200 "ok"; counts the connections it accepted and those
// that the client closed. With `close_after_answer` it drops every
// connection right after its answer, without saying so (an idle time-out).
// With `hang_up_on` = n it reads the n-th request (counted from 1 over all
// connections) and then closes that connection without answering: with a
// reset when `reset` is true, else with an orderly close.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(bool close_after_answer = false, int hang_up_on = 0, bool reset = false)
      : close_after_answer_(close_after_answer), hang_up_on_(hang_up_on), reset_(reset) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~KeepAliveServer() {
    stop_ = true;
    accept_thread_.join();
    for (auto& t : conn_threads_) t.join();
    ::close(listen_fd_);
  }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int accepted() const { return accepted_; }
  // Waits until the client has closed `n` connections.
  bool wait_closed_by_client(int n) {
    for (int i = 0; i < 250 && closed_by_client_ < n; ++i) std::this_thread::sleep_for(20ms);
    return closed_by_client_ >= n;
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted_;
      conn_threads_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string buf;
    while (!stop_) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = lower(buf.substr(0, end));
        size_t body_len = 0;
        if (size_t cl = head.find("content-length:"); cl != std::string::npos) body_len = std::stoul(head.substr(cl + 15));
        if (buf.size() < end + 4 + body_len) {
          if (!fill(fd, buf)) break;
          continue;
        }
        bool hang_up = false;
        {
          std::lock_guard lock(mu_);
          targets_.push_back(buf.substr(0, buf.find("\r\n")) + " " + buf.substr(end + 4, body_len));
          hang_up = static_cast<int>(targets_.size()) == hang_up_on_;
        }
        buf.erase(0, end + 4 + body_len);
        if (hang_up) {
          if (reset_) {
            linger off{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
          }
          ::close(fd);
          return;
        }
        const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
        if (close_after_answer_) {
          ::close(fd);
          return;
        }
        continue;
      }
      if (!fill(fd, buf)) break;
    }
    ::close(fd);
  }
  // False when the client closed the connection (counted) or on shutdown.
  bool fill(int fd, std::string& buf) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) {
        ++closed_by_client_;
        return false;
      }
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  bool close_after_answer_;
  int hang_up_on_;
  bool reset_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0}, closed_by_client_{0};
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::thread accept_thread_;
  std::vector<std::thread> conn_threads_;  // one per connection; only the accept loop adds to it
};

TEST(http_session, ReusesOneConnectionUntilClosed) {
  KeepAliveServer server;
  http::Session session;
  http::Request post = get(server.url("/a"));
  post.method = "POST";
  post.body = "{\"x\": 1}";
  for (const http::Request& req : {post, get(server.url("/b")), get(server.url("/c"))}) {
    http::Result r = session.perform(req);
    ASSERT_TRUE(r) << r.failure->message;
    EXPECT_EQ(r.response->status, 200);
    EXPECT_EQ(r.response->body, "ok");
  }
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"POST /a HTTP/1.1 {\"x\": 1}", "GET /b HTTP/1.1 ",
                                                         "GET /c HTTP/1.1 "}));

  session.close();
  EXPECT_TRUE(server.wait_closed_by_client(1));
  session.close();  // a second close is harmless

  http::Result again = session.perform(get(server.url("/d")));
  ASSERT_TRUE(again) << again.failure->message;
  EXPECT_EQ(server.accepted(), 2);
}

TEST(http_session, OneShotRequestsDoNotKeepTheirConnection) {
  KeepAliveServer server;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(http::perform(get(server.url())));
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_TRUE(server.wait_closed_by_client(2));
}

TEST(http_session, ConnectionDroppedWhileIdleIsReplaced) {
  KeepAliveServer server(/*close_after_answer=*/true);
  http::Session session;
  for (int i = 0; i < 3; ++i) {
    http::Result r = session.perform(get(server.url()));
    ASSERT_TRUE(r) << r.failure->message;
    EXPECT_EQ(r.response->body, "ok");
    std::this_thread::sleep_for(50ms);  // the server's close has arrived
  }
  EXPECT_EQ(server.accepted(), 3);
}

TEST(http_session, RequestOnAKeptConnectionIsNeverSentTwice) {
  // libcurl would send the request again on a fresh connection when the kept
  // one dies before any answer; the service may already have acted on it.
  struct Case {
    const char* name;
    bool reset;
    const char* method;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"post_reset", true, "POST", "[Errno 104] Connection reset by peer"},
      {"get_reset", true, "GET", "[Errno 104] Connection reset by peer"},
      {"post_closed", false, "POST", "Server disconnected without sending a response."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeepAliveServer server(false, /*hang_up_on=*/2, c.reset);
    http::Session session;
    http::Request req = get(server.url("/x"));
    req.method = c.method;
    if (req.method == "POST") req.body = "{}";
    ASSERT_TRUE(session.perform(req));
    http::Result second = session.perform(req);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.failure->kind, http::FailureKind::Network);
    EXPECT_EQ(second.failure->message, c.message);
    EXPECT_EQ(server.targets().size(), 2u);
    http::Result third = session.perform(req);  // a fresh connection
    ASSERT_TRUE(third) << third.failure->message;
    EXPECT_EQ(server.targets().size(), 3u);
  }
}

TEST(http_session, SessionUsableFromSeveralThreads) {
  KeepAliveServer server;
  http::Session session;
  std::atomic<int> ok{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&] {
      for (int j = 0; j < 5; ++j)
        if (http::Result r = session.perform(get(server.url())); r && r.response->status == 200) ++ok;
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(server.accepted(), 1);  // one transfer at a time, on the one kept connection
}

}  // namespace
