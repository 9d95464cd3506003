// What the HTTP layer's tests share: plain-HTTP servers on loopback ports (the tests' HttpServer, one
// that drops connections, one that never accepts) and the fixture over the first.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/context.h"
#include "platform/http.h"
#include "platform/loopback_socket.h"
#include "testing/http_server.h"

namespace kelto::platform::test {

using namespace std::chrono_literals;

inline Lookup environment(std::map<std::string, std::string, std::less<>> vars = {}) {
  return [vars = std::move(vars)](std::string_view name) {
    const auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A plain-HTTP server on an ephemeral loopback port, serving from its own thread.
using TestServer = kelto::test::HttpServer;

// A loopback socket that listens but never accepts: the kernel completes connections (up to the
// backlog) and then nothing more happens on them.
class Listener {
 public:
  explicit Listener(int backlog) : socket_(test::LoopbackSocket::listening(backlog)) {}

  const test::LoopbackSocket& socket() const { return socket_; }
  int port() const { return socket_.port(); }
  std::string url(std::string_view scheme, std::string_view path) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

 private:
  test::LoopbackSocket socket_;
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
    test::LoopbackSocket socket;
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
      std::vector<const test::LoopbackSocket*> sockets{&listener_.socket()};
      for (const auto& c : connections) sockets.push_back(&c.socket);
      const std::vector<bool> ready = test::readable(sockets, 20);
      for (std::size_t i = 1; i < ready.size(); ++i) {
        if (!ready[i]) continue;
        Connection& c = connections[i - 1];
        char buf[4096];
        const long n = c.socket.read(buf, sizeof buf);
        if (n <= 0) {
          c.socket.close();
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
            c.socket.close();
            break;
          }
          constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          if (!c.socket.write(answer)) c.served = 0;
        }
      }
      std::erase_if(connections, [](const Connection& c) { return !c.socket.valid(); });
      if (ready[0]) {
        test::LoopbackSocket accepted = listener_.socket().accept();
        if (accepted.valid()) connections.push_back({std::move(accepted), {}, 0});
      }
    }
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
      s.Get("/stall", slow).Post("/stall", slow).Put("/stall", slow);
      s.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
          sink.write("early", 5);
          stall();
          sink.done();
          return true;
        });
      });
      // Ten bytes, one every 100 ms: slow, but never still for long.
      s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
          for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(100ms);
            if (!sink.write("x", 1)) return false;
          }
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
      s.Put("/port", [](const httplib::Request& req, httplib::Response& res) {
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

}  // namespace kelto::platform::test
