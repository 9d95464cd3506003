#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/http.h"

namespace kelto::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using Clock = std::chrono::steady_clock;

Lookup environment(std::map<std::string, std::string, std::less<>> vars = {}) {
  return [vars = std::move(vars)](std::string_view name) {
    const auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A plain-HTTP server on an ephemeral loopback port, serving from its own thread.
class TestServer {
 public:
  explicit TestServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing before the server runs, so a quick test could otherwise never end.
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A loopback socket that listens but never accepts: the kernel completes connections (up to the
// backlog) and then nothing more happens on them.
class Listener {
 public:
  explicit Listener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, backlog) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  std::string url(std::string_view scheme, std::string_view path) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_;
  int port_ = 0;
};

// Answers the first request on each connection and keeps the connection open. A later request on the
// same connection is read, counted, and answered by closing the connection, as a server that fails
// while handling it would: the client cannot tell whether it was processed.
class DroppingServer {
 public:
  DroppingServer() : listener_(16) {
    thread_ = std::thread([this] { run(); });
  }
  ~DroppingServer() {
    stop_ = true;
    thread_.join();
  }
  DroppingServer(const DroppingServer&) = delete;
  DroppingServer& operator=(const DroppingServer&) = delete;

  std::string url(std::string_view path) const { return listener_.url("http", path); }
  int count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }
  // The request line and headers of the last request for `path`, as received.
  std::string head(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = heads_.find(path);
    return it == heads_.end() ? std::string() : it->second;
  }

 private:
  struct Connection {
    int fd;
    std::string buffer;
    int served = 0;
  };

  struct Received {
    std::string path;
    std::string head;
  };

  // Takes one complete request off the front of `buffer`.
  static std::optional<Received> takeRequest(std::string& buffer) {
    const auto end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::string head = buffer.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    std::size_t length = 0;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(head.substr(at + 17));
    }
    if (buffer.size() < end + 4 + length) return std::nullopt;
    const auto first = buffer.find(' ');
    const auto second = buffer.find(' ', first + 1);
    Received got{buffer.substr(first + 1, second - first - 1), buffer.substr(0, end + 2)};
    buffer.erase(0, end + 4 + length);
    return got;
  }

  void run() {
    std::vector<Connection> connections;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
      for (const auto& c : connections) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Connection& c = connections[i - 1];
        char buf[4096];
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.buffer.append(buf, static_cast<std::size_t>(n));
        while (const auto got = takeRequest(c.buffer)) {
          {
            std::lock_guard lock(mutex_);
            ++counts_[got->path];
            heads_[got->path] = got->head;
          }
          if (c.served++ > 0) {
            ::close(c.fd);
            c.fd = -1;
            break;
          }
          constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          if (::write(c.fd, answer.data(), answer.size()) < 0) c.served = 0;
        }
      }
      std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
      if ((fds[0].revents & POLLIN) != 0) {
        const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) connections.push_back({fd, {}, 0});
      }
    }
    for (const auto& c : connections) ::close(c.fd);
  }

  Listener listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::string> heads_;
  std::thread thread_;
};

struct Seen {
  std::string method;
  std::string body;
  httplib::Headers headers;
};

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>([this](httplib::Server& s) {
      const auto record = [this](const httplib::Request& req, httplib::Response& res) {
        {
          std::lock_guard lock(mutex_);
          seen_.push_back({req.method, req.body, req.headers});
        }
        res.status = 201;
        res.set_header("X-Request-Id", "rid-7");
        res.set_header("X-One", "a");
        res.set_header("x-two", "b c");
        res.set_content(std::to_string(req.body.size()), "text/plain");
      };
      s.Get("/echo", record).Post("/echo", record).Put("/echo", record).Patch("/echo", record);
      s.Delete("/echo", record);
      s.Get("/redirect",
            [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target"); });
      s.Get("/target", [this](const httplib::Request&, httplib::Response&) { ++targetHits_; });
      s.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(pattern(std::stoul(req.matches[1])), "application/octet-stream");
      });
      s.Get(R"(/refuse/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_header("Retry-After", "7");
        res.set_content(pattern(5000), "text/plain");
      });
      s.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const std::string body = pattern(std::stoul(req.matches[1]));
        res.set_chunked_content_provider(
            "application/octet-stream", [body](std::size_t, httplib::DataSink& sink) {
              for (std::size_t at = 0; at < body.size(); at += 1000) {
                sink.write(body.data() + at, std::min<std::size_t>(1000, body.size() - at));
              }
              sink.done();
              return true;
            });
      });
      const auto slow = [this](const httplib::Request&, httplib::Response& res) {
        stall();
        res.set_content("late", "text/plain");
      };
      s.Get("/stall", slow).Post("/stall", slow);
      s.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
          sink.write("early", 5);
          stall();
          sink.done();
          return true;
        });
      });
      s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::to_string(req.remote_port), "text/plain");
      });
      s.Post("/port", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(std::to_string(req.remote_port), "text/plain");
      });
    });
    ASSERT_GT(server_->port(), 0);
  }

  void TearDown() override {
    release_ = true;
    client_.reset();  // closes kept-alive connections, so the server need not wait them out
    server_.reset();
    resetInterrupt();
  }

  // Holds a handler as a server that stopped answering would, until the test ends (at most 5 s).
  void stall() const {
    for (int i = 0; i < 500 && !release_; ++i) std::this_thread::sleep_for(10ms);
  }

  Request get(std::string_view path) const {
    Request r;
    r.url = server_->url(path);
    return r;
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  Context ctx_;
  std::optional<HttpClient> client_{std::in_place, environment()};
  std::unique_ptr<TestServer> server_;
  std::atomic<bool> release_{false};
  std::atomic<int> targetHits_{0};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST_F(HttpTest, ReturnsStatusHeadersAndBody) {
  Request r = get("/echo");
  r.headers = {{"X-Trace", "t1"}};
  const auto res = client_->send(ctx_, r);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "0");
  EXPECT_THAT(findHeader(res->headers, "X-ONE"), Optional(std::string_view("a")));
  EXPECT_THAT(findHeader(res->headers, "X-Two"), Optional(std::string_view("b c")));
  EXPECT_EQ(findHeader(res->headers, "X-Three"), std::nullopt);
  const auto one =
      std::find_if(res->headers.begin(), res->headers.end(), [](auto& h) { return h.first == "X-One"; });
  const auto two =
      std::find_if(res->headers.begin(), res->headers.end(), [](auto& h) { return h.first == "x-two"; });
  EXPECT_LT(one, two);  // in the order sent, names as sent

  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].headers.count("X-Trace"), 1U);
}

// Exactly the caller's headers and the program's User-Agent go out: none of libcurl's defaults, and a
// body only where one belongs.
TEST_F(HttpTest, SendsMethodsAndBodiesAsGiven) {
  struct Case {
    std::string method;
    std::string body;
    bool contentLength;
  };
  const std::vector<Case> cases = {
      {"GET", "", false},
      {"DELETE", "", false},
      {"POST", R"({"a":1})", true},
      {"POST", "", true},
      {"PUT", "put body", true},
      {"PATCH", "patch body", true},
      {"DELETE", "with body", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    Request r = get("/echo");
    r.method = c.method;
    r.body = c.body;
    ASSERT_TRUE(client_->send(ctx_, r).has_value());
  }
  const auto requests = seen();
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].method + " " + cases[i].body);
    const auto& got = requests[i];
    EXPECT_EQ(got.method, cases[i].method);
    EXPECT_EQ(got.body, cases[i].body);
    EXPECT_EQ(got.headers.count("Content-Length"), cases[i].contentLength ? 1U : 0U);
    for (const char* absent : {"Accept", "Content-Type", "Expect", "Transfer-Encoding", "Cookie"}) {
      EXPECT_EQ(got.headers.count(absent), 0U) << absent;
    }
    EXPECT_EQ(got.headers.count("User-Agent"), 1U);
    EXPECT_EQ(got.headers.find("User-Agent")->second, userAgent());
  }

  Request typed = get("/echo");
  typed.method = "POST";
  typed.body = "{}";
  typed.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  ASSERT_TRUE(client_->send(ctx_, typed).has_value());
  const auto last = seen().back();
  EXPECT_EQ(last.headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(last.headers.find("Accept")->second, "application/json");
  EXPECT_EQ(last.headers.count("Accept"), 1U);
}

TEST_F(HttpTest, RedirectIsTheAnswer) {
  const auto res = client_->send(ctx_, get("/redirect"));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 302);
  EXPECT_THAT(findHeader(res->headers, "location"), Optional(std::string_view("/target")));
  EXPECT_EQ(targetHits_, 0);
}

TEST_F(HttpTest, BodyLimitHoldsWithAndWithoutSink) {
  struct Case {
    std::string path;
    std::size_t maxBody;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"/bytes/100000", 100000, true},   {"/bytes/100000", 99999, false}, {"/chunked/100000", 100000, true},
      {"/chunked/100000", 99999, false}, {"/bytes/0", 0, true},           {"/bytes/1", 0, false},
  };
  for (const auto& c : cases) {
    for (const bool useSink : {false, true}) {
      SCOPED_TRACE(c.path + " max " + std::to_string(c.maxBody) + (useSink ? " sink" : ""));
      Request r = get(c.path);
      r.maxBody = c.maxBody;
      std::string sunk;
      if (useSink) {
        r.sink = [&](std::string_view chunk) {
          sunk += chunk;
          return true;
        };
      }
      const auto res = client_->send(ctx_, r);
      EXPECT_LE(sunk.size(), c.maxBody);
      if (c.ok) {
        ASSERT_TRUE(res.has_value());
        const std::string expected = pattern(c.maxBody);
        EXPECT_EQ(useSink ? sunk : res->body, expected);
        if (useSink) {
          EXPECT_THAT(res->body, IsEmpty());
        }
      } else {
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().failure, HttpFailure::TooLarge);
      }
    }
  }
}

// A download's sink must never take an error page for the file's bytes, and the caller still needs the
// status and headers of the refusal.
TEST_F(HttpTest, SinkReceivesOnlySuccessfulBodies) {
  for (const std::string path : {"/refuse/403", "/refuse/503", "/refuse/404", "/bytes/10"}) {
    SCOPED_TRACE(path);
    Request r = get(path);
    std::string sunk;
    r.sink = [&](std::string_view chunk) {
      sunk += chunk;
      return true;
    };
    const auto res = client_->send(ctx_, r);
    ASSERT_TRUE(res.has_value());
    EXPECT_THAT(res->body, IsEmpty());
    if (path.starts_with("/refuse/")) {
      EXPECT_EQ(res->status, std::stoi(path.substr(8)));
      EXPECT_EQ(findHeader(res->headers, "retry-after"), "7");
      EXPECT_THAT(sunk, IsEmpty());
    } else {
      EXPECT_EQ(sunk, pattern(10));
    }
  }
}

TEST_F(HttpTest, PhaseTimeLimitsEndTheRequest) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    Timeouts timeouts;
  };
  const std::vector<Case> cases = {
      {"headers after GET", "GET", "/stall", {.responseHeaders = 300ms, .total = 0ms}},
      {"headers after POST body", "POST", "/stall", {.responseHeaders = 300ms, .total = 0ms}},
      {"whole exchange", "GET", "/stall-body", {.total = 300ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = get(c.path);
    r.method = c.method;
    if (c.method == "POST") r.body = pattern(200000);
    r.timeouts = c.timeouts;
    const auto res = client_->send(ctx_, r);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().failure, HttpFailure::Timeout);
  }
}

// Without the connection and handshake limits enforced here, libcurl's own connect limit (their sum)
// would take over after more than 5 s.
TEST_F(HttpTest, ConnectionSetUpTimeLimits) {
  {
    SCOPED_TRACE("TLS handshake never answered");
    Listener silent(16);
    Request r;
    r.url = silent.url("https", "/");
    r.timeouts = {.connect = 5000ms, .tlsHandshake = 300ms, .total = 0ms};
    const auto start = Clock::now();
    const auto res = client_->send(ctx_, r);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().failure, HttpFailure::Timeout);
    EXPECT_LT(Clock::now() - start, 3s);
  }
  {
    SCOPED_TRACE("TCP connection never completed");
    // With its accept queue full, the listener drops further connection attempts.
    Listener full(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(full.port()));
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);
    Request r;
    r.url = full.url("http", "/");
    r.timeouts = {.connect = 300ms, .tlsHandshake = 5000ms, .total = 0ms};
    const auto start = Clock::now();
    const auto res = client_->send(ctx_, r);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().failure, HttpFailure::Timeout);
    EXPECT_LT(Clock::now() - start, 3s);
    for (const int fd : fillers) ::close(fd);
  }
}

TEST_F(HttpTest, CancellationEndsAWaitingRequest) {
  std::thread canceller([this] {
    std::this_thread::sleep_for(100ms);
    ctx_.cancel();
  });
  const auto start = Clock::now();
  const auto res = client_->send(ctx_, get("/stall"));
  canceller.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().failure, HttpFailure::Cancelled);
  EXPECT_LT(Clock::now() - start, 3s);  // the handler would stall for 5 s

  // A cancelled run sends nothing more.
  const auto after = client_->send(ctx_, get("/echo"));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().failure, HttpFailure::Cancelled);
  EXPECT_THAT(seen(), IsEmpty());
}

TEST_F(HttpTest, RefusedConnectionIsTransport) {
  std::string url;
  {
    Listener closed(1);
    url = closed.url("http", "/");
  }
  Request r;
  r.url = url;
  const auto res = client_->send(ctx_, r);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().failure, HttpFailure::Transport);
}

TEST_F(HttpTest, MalformedRequestsAreRefusedBeforeSending) {
  const std::string base = server_->url("");
  struct Case {
    std::string name;
    std::string method;
    std::string url;
    Headers headers;
  };
  const std::vector<Case> cases = {
      {"empty URL", "GET", "", {}},
      {"no scheme", "GET", "127.0.0.1/echo", {}},
      {"other scheme", "GET", "ftp://127.0.0.1/echo", {}},
      {"file scheme", "GET", "file:///etc/hostname", {}},
      {"space in URL", "GET", base + "/echo x", {}},
      {"line break in URL", "GET", base + "/echo\r\nX-Injected: 1", {}},
      {"method with space", "GE T", base + "/echo", {}},
      {"empty method", "", base + "/echo", {}},
      {"header name", "GET", base + "/echo", {{"Bad Name", "v"}}},
      {"header value", "GET", base + "/echo", {{"X-A", "v\r\nX-Injected: 1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = c.method;
    r.url = c.url;
    r.headers = c.headers;
    const auto res = client_->send(ctx_, r);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().failure, HttpFailure::InvalidRequest);
  }
  EXPECT_THAT(seen(), IsEmpty());
}

TEST_F(HttpTest, StreamedRequestBodiesArriveIntact) {
  const std::string body = pattern(300001);
  struct Case {
    std::string method;
    bool sized;
  };
  for (const Case& c : {Case{"POST", true}, Case{"POST", false}, Case{"PUT", true}, Case{"PUT", false},
                        Case{"PATCH", true}}) {
    SCOPED_TRACE(c.method + (c.sized ? " sized" : " chunked"));
    Request r = get("/echo");
    r.method = c.method;
    std::size_t at = 0;
    r.source = [&](char* buf, std::size_t size) -> std::optional<std::size_t> {
      const std::size_t n = std::min({size, body.size() - at, std::size_t{7777}});
      std::copy_n(body.data() + at, n, buf);
      at += n;
      return n;
    };
    if (c.sized) r.sourceSize = body.size();
    const auto res = client_->send(ctx_, r);
    ASSERT_TRUE(res.has_value());
    const auto got = seen().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_TRUE(got.body == body) << got.body.size() << " bytes arrived";
    EXPECT_EQ(got.headers.count("Content-Type"), 0U);
  }
}

TEST_F(HttpTest, AbortingSourceOrSinkFailsTheRequest) {
  const auto source = [](std::size_t total, std::optional<std::size_t> failAt) {
    return [total, failAt, at = std::size_t{0}](char* buf,
                                                std::size_t size) mutable -> std::optional<std::size_t> {
      if (failAt && at >= *failAt) return std::nullopt;
      const std::size_t n = std::min({size, total - at, std::size_t{1000}});
      std::fill_n(buf, n, 'x');
      at += n;
      return n;
    };
  };
  struct Case {
    std::string name;
    Request request;
  };
  std::vector<Case> cases;
  {
    Request r = get("/echo");
    r.method = "PUT";
    r.source = source(10000, 5000);
    r.sourceSize = 10000;
    cases.push_back({"source gives up", r});
  }
  {
    Request r = get("/echo");
    r.method = "PUT";
    r.source = source(5000, std::nullopt);
    r.sourceSize = 10000;
    cases.push_back({"source ends before its announced size", r});
  }
  {
    Request r = get("/echo");
    r.method = "POST";
    r.source = [](char*, std::size_t) -> std::optional<std::size_t> { throw std::runtime_error("disk"); };
    cases.push_back({"source throws", r});
  }
  {
    Request r = get("/bytes/50000");
    r.sink = [](std::string_view) { return false; };
    cases.push_back({"sink refuses", r});
  }
  {
    Request r = get("/bytes/50000");
    r.sink = [](std::string_view) -> bool { throw std::runtime_error("disk full"); };
    cases.push_back({"sink throws", r});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = client_->send(ctx_, c.request);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().failure, HttpFailure::SinkFailed);
  }
}

// GETs share a kept-alive connection; anything that must not be re-sent opens its own.
TEST_F(HttpTest, ConnectionsAreReusedOnlyForSafeRequests) {
  const auto port = [&](Request r) {
    const auto res = client_->send(ctx_, r);
    EXPECT_TRUE(res.has_value());
    return res ? res->body : std::string();
  };
  const std::string first = port(get("/port"));
  EXPECT_EQ(port(get("/port")), first);
  Request post = get("/port");
  post.method = "POST";
  EXPECT_NE(port(post), first);
  Request keyed = get("/port");
  keyed.headers = {{"Idempotency-Key", "key-0123456789abcdef"}};
  const std::string keyedPort = port(keyed);
  EXPECT_NE(keyedPort, first);
  EXPECT_NE(keyedPort, port(post));
}

// A bare client (for presigned targets) sends the caller's headers and nothing of its own; any other
// adds its User-Agent, unless the caller gave one.
TEST(HttpRawRequest, HeadersGoOutExactlyAsGiven) {
  const std::string agent = "User-Agent: " + userAgent() + "\r\n";
  struct Case {
    std::string name;
    bool bare;
    Headers extra;
    std::string expected;
  };
  const Case cases[] = {
      {"bare", true, {}, ""},
      {"bare, with the caller's agent", true, {{"User-Agent", "x/1"}}, "User-Agent: x/1\r\n"},
      {"default", false, {}, agent},
      {"the caller's agent wins", false, {{"User-Agent", "x/1"}}, "User-Agent: x/1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DroppingServer server;
    HttpClient client(environment(), {.bare = c.bare, .debug = {}});
    Request r;
    r.method = "POST";
    r.url = server.url("/h");
    r.body = "{}";
    r.headers = {{"X-Empty", ""}, {"X-Spaced", "a  b"}, {"X-Repeated", "1"}, {"X-Repeated", "2"}};
    r.headers.insert(r.headers.end(), c.extra.begin(), c.extra.end());
    ASSERT_TRUE(client.send(Context(), r).has_value());
    const std::string port = server.url("").substr(std::string("http://").size());
    EXPECT_EQ(server.head("/h"),
              "POST /h HTTP/1.1\r\n"
              "Host: " +
                  port +
                  "\r\n"
                  "X-Empty:\r\n"
                  "X-Spaced: a  b\r\n"
                  "X-Repeated: 1\r\n"
                  "X-Repeated: 2\r\n" +
                  c.expected + "Content-Length: 2\r\n");
  }
}

TEST(HttpResend, RequestsThatMustNotRepeatAreSentOnceWhenTheServerDrops) {
  struct Case {
    std::string name;
    std::string method;
    Headers headers;
  };
  const std::vector<Case> cases = {
      {"keyed POST", "POST", {{"Idempotency-Key", "key-0123456789abcdef"}}},
      {"keyed GET", "GET", {{"idempotency-key", "key-0123456789abcdef"}}},
      {"unkeyed POST", "POST", {}},
  };
  const Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DroppingServer server;
    HttpClient client(environment());
    Request warm;
    warm.url = server.url("/warm");
    ASSERT_TRUE(client.send(ctx, warm).has_value());  // leaves a kept-alive connection behind

    Request r;
    r.method = c.method;
    r.url = server.url("/once");
    r.headers = c.headers;
    r.body = c.method == "POST" ? "{}" : "";
    const auto res = client.send(ctx, r);
    EXPECT_EQ(server.count("/once"), 1);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200);
  }
}

// Which proxy, if any, a request goes through. The recorded line is what the proxy received.
TEST(HttpProxy, ProxyComesFromTheLookupAndNeverServesLoopback) {
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> received;
  const auto proxy = [&](std::string name) {
    return std::make_unique<TestServer>([&, name](httplib::Server& s) {
      s.set_logger([&, name](const httplib::Request& req, const httplib::Response&) {
        std::lock_guard lock(mutex);
        received[name].push_back(req.method + " " + req.target);
      });
      s.Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("via proxy", "text/plain");
      });
    });
  };
  const auto a = proxy("A");
  const auto b = proxy("B");
  TestServer origin([](httplib::Server& s) {
    s.Get("/",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  });
  const std::string pa = "http://127.0.0.1:" + std::to_string(a->port());
  const std::string pb = "127.0.0.1:" + std::to_string(b->port());
  const std::string originPort = std::to_string(origin.port());

  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> env;
    std::string url;
    std::string proxy;  // "" = none
    std::string line;
  };
  const std::vector<Case> cases = {
      {"HTTP_PROXY", {{"HTTP_PROXY", pa}}, "http://kelto.invalid/x", "A", "GET http://kelto.invalid/x"},
      {"http_proxy", {{"http_proxy", pb}}, "http://kelto.invalid/x", "B", "GET http://kelto.invalid/x"},
      {"upper case first",
       {{"HTTP_PROXY", pa}, {"http_proxy", pb}},
       "http://kelto.invalid/",
       "A",
       "GET http://kelto.invalid/"},
      {"HTTPS_PROXY",
       {{"HTTPS_PROXY", pa}, {"HTTP_PROXY", pb}},
       "https://kelto.invalid/",
       "A",
       "CONNECT kelto.invalid:443"},
      {"https_proxy", {{"https_proxy", pb}}, "https://kelto.invalid/", "B", "CONNECT kelto.invalid:443"},
      {"NO_PROXY", {{"HTTP_PROXY", pa}, {"NO_PROXY", "kelto.invalid"}}, "http://kelto.invalid/", "", ""},
      {"no_proxy", {{"HTTP_PROXY", pa}, {"no_proxy", ".invalid"}}, "http://kelto.invalid/", "", ""},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", pa}}, "http://kelto.invalid/", "", ""},
      {"127.0.0.1",
       {{"HTTP_PROXY", pa}, {"HTTPS_PROXY", pa}},
       "http://127.0.0.1:" + originPort + "/",
       "",
       ""},
      {"127.x", {{"HTTP_PROXY", pa}}, "http://127.1.2.3:" + originPort + "/", "", ""},
      {"localhost", {{"http_proxy", pa}}, "http://LocalHost:" + originPort + "/", "", ""},
      {"::1", {{"HTTP_PROXY", pa}}, "http://[::1]:" + originPort + "/", "", ""},
  };
  const Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      received.clear();
    }
    HttpClient client(environment(c.env));
    Request r;
    r.url = c.url;
    r.timeouts.total = 3000ms;
    const auto res = client.send(ctx, r);
    // The proxy logs a request after answering it, which may be after the client gave up.
    for (int i = 0; i < 200 && !c.proxy.empty(); ++i) {
      std::lock_guard lock(mutex);
      if (!received.empty()) break;
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex);
    if (c.proxy.empty()) {
      EXPECT_THAT(received, IsEmpty());
    } else {
      EXPECT_THAT(received[c.proxy], ElementsAre(c.line));
      EXPECT_EQ(received.size(), 1U);
    }
    if (c.name == "127.0.0.1" || c.name == "localhost") {
      ASSERT_TRUE(res.has_value());
      EXPECT_EQ(res->body, "direct");
    }
  }
}

// A proxy that takes one connection, keeps what it was asked and refuses it with 407.
class RefusingProxy {
 public:
  RefusingProxy() : listener_(4) {
    thread_ = std::thread([this] {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd c{fd, POLLIN, 0};
        if (::poll(&c, 1, 5000) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        head_ = got;
      }
      constexpr std::string_view answer =
          "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(fd, answer.data(), answer.size());
      ::close(fd);
    });
  }
  ~RefusingProxy() { thread_.join(); }
  RefusingProxy(const RefusingProxy&) = delete;
  RefusingProxy& operator=(const RefusingProxy&) = delete;

  int port() const { return listener_.port(); }
  std::string head() const {
    std::lock_guard lock(mutex_);
    return head_;
  }

 private:
  Listener listener_;
  mutable std::mutex mutex_;
  std::string head_;
  std::thread thread_;
};

// The diagnostic line of each exchange: what happened, in the transport's own words for a failure, and
// never the query, a header value but the request id, or a proxy's password.
TEST_F(HttpTest, DebugLinesTellEachExchangeAndWhyOneFailed) {
  std::vector<std::string> lines;
  const auto debugging = [&](Lookup env = environment()) {
    lines.clear();
    return std::make_unique<HttpClient>(
        std::move(env),
        ClientProfile{.bare = false, .debug = [&](std::string_view l) { lines.emplace_back(l); }});
  };
  const auto only = [&]() {
    EXPECT_EQ(lines.size(), 1U);
    return lines.empty() ? std::string() : lines.back();
  };

  {
    SCOPED_TRACE("answered");
    auto client = debugging();
    Request r = get("/echo?token=s3cr3t");
    r.headers = {{"Authorization", "Bearer s3cr3t"}};
    ASSERT_TRUE(client->send(ctx_, r).has_value());
    EXPECT_TRUE(
        std::regex_match(only(), std::regex("kelto debug: GET http://127\\.0\\.0\\.1:[0-9]+/echo: 201 in "
                                            "[0-9]+ ms, request id rid-7")))
        << only();
  }
  {
    SCOPED_TRACE("connection refused");
    std::string url;
    {
      Listener closed(1);
      url = closed.url("http", "/x");
    }
    auto client = debugging();
    Request r;
    r.url = url;
    ASSERT_FALSE(client->send(ctx_, r).has_value());
    EXPECT_THAT(only(), ::testing::HasSubstr(": failed after "));
    EXPECT_THAT(only(), ::testing::HasSubstr("(" + std::string(std::strerror(ECONNREFUSED)) + ")"));
  }
  {
    SCOPED_TRACE("time limits");
    Listener silent(16);
    struct Case {
      std::string url;
      Timeouts limits;
      std::string reason;
    };
    const Case cases[] = {
        {silent.url("https", "/"),
         {.connect = 5000ms, .tlsHandshake = 200ms, .total = 0ms},
         "the TLS handshake \\(or proxy tunnel\\) time limit \\(200 ms\\) ran out"},
        {server_->url("/stall"),
         {.responseHeaders = 200ms, .total = 0ms},
         "the response headers time limit \\(200 ms\\) ran out"},
        // libcurl's own copy of the whole-exchange limit may run out first, and then says so itself.
        {server_->url("/stall-body"),
         {.total = 300ms},
         "(the whole exchange time limit \\(300 ms\\) ran out|timed out after 3[0-9][0-9] milliseconds.*)"},
    };
    for (const auto& c : cases) {
      auto client = debugging();
      Request r;
      r.url = c.url;
      r.timeouts = c.limits;
      ASSERT_FALSE(client->send(ctx_, r).has_value());
      EXPECT_TRUE(std::regex_search(only(), std::regex(c.reason + "$"))) << only();
    }
  }
  {
    SCOPED_TRACE("proxy refuses the tunnel");
    RefusingProxy proxy;
    const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
    auto client = debugging(environment({{"HTTPS_PROXY", "http://agent:pr0xyPass@" + address}}));
    Request r;
    r.url = "https://kelto.invalid/v1/models?sig=s3cr3t";
    r.timeouts.total = 5000ms;
    const auto res = client->send(ctx_, r);
    ASSERT_FALSE(res.has_value());
    const std::string line = only();
    EXPECT_THAT(line,
                ::testing::StartsWith("kelto debug: GET https://kelto.invalid/v1/models via proxy http://" +
                                      address + ": failed after "));
    EXPECT_THAT(line, ::testing::HasSubstr("the proxy answered CONNECT with 407"));
    for (const char* secret : {"pr0xyPass", "s3cr3t", "agent"})
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(secret)));
    EXPECT_THAT(proxy.head(), ::testing::StartsWith("CONNECT kelto.invalid:443 HTTP/1.1\r\n"));
    EXPECT_THAT(proxy.head(), ::testing::HasSubstr("\r\nUser-Agent: " + userAgent() + "\r\n"));
  }
}

}  // namespace
}  // namespace kelto::platform
