// What only the libcurl HTTP layer does: its diagnostic lines carry libcurl's and the system's own words.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http.h"
#include "platform/http_fixture.h"
#include "platform/product.h"

namespace kelto::platform {
namespace {

using namespace std::chrono_literals;
using test::environment;
using test::HttpTest;
using test::Listener;

// A proxy that takes one connection, keeps what it was asked and refuses it with 407.
class RefusingProxy {
 public:
  RefusingProxy() : listener_(4) {
    thread_ = std::thread([this] {
      if (!test::readable({&listener_.socket()}, 5000)[0]) return;
      const test::LoopbackSocket c = listener_.socket().accept();
      if (!c.valid()) return;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        if (!test::readable({&c}, 5000)[0]) break;
        const long n = c.read(buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        head_ = got;
      }
      (void)c.write(
          "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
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
        // libcurl's own copy of the whole-exchange limit may run out first, and then says so itself (on
        // a loaded machine, some time after the limit).
        {server_->url("/stall-body"),
         {.total = 300ms},
         "(the whole exchange time limit \\(300 ms\\) ran out|timed out after [0-9]+ milliseconds.*)"},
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

namespace kelto::platform {
namespace {

// Three PUTs started together all reach the server before any is answered: their bytes go up at once,
// on the one loop next() drives, and each comes back under its own number. A control request on the
// same client meanwhile does not swallow their ends.
TEST(TransfersInFlight, ProceedTogetherAndEndOneByOne) {
  std::mutex mu;
  std::condition_variable arrived;
  int bodies = 0;
  test::TestServer server([&](httplib::Server& s) {
    s.Put("/part/(\\d+)", [&](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu);
      ++bodies;
      arrived.notify_all();
      const bool all = arrived.wait_for(lock, 5s, [&] { return bodies >= 3; });
      res.status = all ? 200 : 503;
      res.set_header("ETag", req.matches[1].str() + "-" + std::to_string(req.body.size()));
    });
    s.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  });
  HttpClient client(environment(), ClientProfile{.bare = true, .repeatable = true, .debug = {}});
  Context ctx;
  std::vector<Request> requests(3);
  std::vector<std::string> bodiesSent = {test::pattern(100000), test::pattern(200000), test::pattern(300000)};
  std::map<int, std::size_t> numbers;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    requests[i].method = "PUT";
    requests[i].url = server.url("/part/" + std::to_string(i + 1));
    requests[i].body = bodiesSent[i];
    requests[i].timeouts.total = 10s;
    auto n = client.start(ctx, requests[i]);
    ASSERT_TRUE(n);
    numbers[*n] = i;
  }
  Request ping;
  ping.url = server.url("/ping");
  EXPECT_EQ(client.send(ctx, ping)->status, 204);
  std::set<std::size_t> ended;
  while (auto done = client.next(ctx)) {
    ASSERT_TRUE(done->second) << static_cast<int>(done->second.error().failure);
    EXPECT_EQ(done->second->status, 200);
    const std::size_t i = numbers.at(done->first);
    EXPECT_EQ(findHeader(done->second->headers, "ETag").value_or(""),
              std::to_string(i + 1) + "-" + std::to_string(bodiesSent[i].size()));
    ended.insert(i);
  }
  EXPECT_EQ(ended.size(), 3u);
  EXPECT_FALSE(client.next(ctx)) << "none left";
}

// Transfers started on a client that shares another's loop move on while the other's exchange waits:
// the server answers that exchange only once every part's body has arrived, and their ends are kept
// for next(), which works on after the loop's first client is gone.
TEST(TransfersInFlight, MoveOnWhileAClientOnTheSameLoopWaits) {
  std::mutex mu;
  std::condition_variable arrived;
  int bodies = 0;
  test::TestServer server([&](httplib::Server& s) {
    s.Put("/part/(\\d+)", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      ++bodies;
      arrived.notify_all();
      res.status = 200;
      res.set_header("ETag", req.matches[1].str());
    });
    s.Get("/wait", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      res.status = arrived.wait_for(lock, 5s, [&] { return bodies >= 3; }) ? 200 : 503;
    });
  });
  auto control = std::make_unique<HttpClient>(environment());
  HttpClient bytes(environment(),
                   ClientProfile{.bare = true, .repeatable = true, .debug = {}, .loopOf = control.get()});
  Context ctx;
  std::vector<Request> parts(3);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    parts[i].method = "PUT";
    parts[i].url = server.url("/part/" + std::to_string(i + 1));
    parts[i].body = test::pattern(200000 * (i + 1));
    parts[i].timeouts.total = 10s;
    ASSERT_TRUE(bytes.start(ctx, parts[i]));
  }
  Request wait;
  wait.url = server.url("/wait");
  wait.timeouts.total = 10s;
  EXPECT_EQ(control->send(ctx, wait)->status, 200) << "the parts stood still while the exchange waited";
  control.reset();
  std::set<std::string> tags;
  while (auto done = bytes.next(ctx)) {
    ASSERT_TRUE(done->second) << static_cast<int>(done->second.error().failure);
    EXPECT_EQ(done->second->status, 200);
    tags.insert(std::string(findHeader(done->second->headers, "ETag").value_or("")));
  }
  EXPECT_EQ(tags, (std::set<std::string>{"1", "2", "3"}));
}

}  // namespace
}  // namespace kelto::platform
