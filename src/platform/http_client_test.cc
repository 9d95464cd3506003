#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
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
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::steady_clock;
using test::DroppingServer;
using test::environment;
using test::HttpTest;
using test::Listener;
using test::pattern;
using test::TestServer;

// WinHTTP sends a streamed body only with its length announced (the program always knows it);
// libcurl also sends one in chunks.
#ifdef _WIN32
constexpr bool kStreamsBodiesOfUnknownLength = false;
#else
constexpr bool kStreamsBodiesOfUnknownLength = true;
#endif

// Wine's WinHTTP differs from Windows' in two ways these tests see: one pool of connections serves
// every session, so a request of a session of its own may still go out on a connection another left
// open; and it reports the connection made only once TLS is set up too.
bool underWine() {
#ifdef _WIN32
  // ntdll.dll is loaded in every Windows process, so its handle can be looked up without loading
  // it; Wine's copy exports wine_get_version, which Windows' own does not.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

TEST_F(HttpTest, ReturnsStatusHeadersAndBody) {
  Request r = get("/echo");
  r.headers = {{"X-Trace", "t1"}};
  const auto res = client_->send(ctx_, r);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "0");
  // The lookups differ in case from the names the server sent, while the searches below compare
  // exactly and so show that the stored names keep their spelling.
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
  // `contentLength` says whether the request must announce a length: an empty POST still does,
  // with 0, while a GET or DELETE without a body does not.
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
  // send returns only after the answer, so the record is in the order of the cases and can be
  // compared index by index.
  const auto requests = seen();
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].method + " " + cases[i].body);
    const auto& got = requests[i];
    EXPECT_EQ(got.method, cases[i].method);
    EXPECT_EQ(got.body, cases[i].body);
    EXPECT_EQ(got.headers.count("Content-Length"), cases[i].contentLength ? 1U : 0U);
    // libcurl on its own would add headers such as "Accept", a form "Content-Type" for a POST, or
    // "Expect" for a large body.
    for (const char* absent : {"Accept", "Content-Type", "Expect", "Transfer-Encoding", "Cookie"}) {
      EXPECT_EQ(got.headers.count(absent), 0U) << absent;
    }
    EXPECT_EQ(got.headers.count("User-Agent"), 1U);
    EXPECT_EQ(got.headers.find("User-Agent")->second, userAgent());
  }

  // The same headers must get through when the caller gives them, and "Accept" just once, not
  // beside a default.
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
  // The status alone would not show a second request made behind the caller's back; the counter of
  // the redirect's target does.
  EXPECT_EQ(targetHits_, 0);
}

TEST_F(HttpTest, BodyLimitHoldsWithAndWithoutSink) {
  struct Case {
    std::string path;
    std::size_t maxBody;
    bool ok;
  };
  // The limit is inclusive: 100000 bytes pass at 100000 and fail at 99999. A chunked answer
  // announces no length, so there the limit can only be found by counting while reading. A limit
  // of 0 still admits an empty body.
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
      // Holds for the refused cases too: the sink may have received a part of the body by then,
      // but not more than the limit.
      EXPECT_LE(sunk.size(), c.maxBody);
      if (c.ok) {
        ASSERT_TRUE(res.has_value());
        // In the cases that succeed the limit equals the body's size, so it also gives the length
        // of the expected pattern.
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
      // "/refuse/" is 8 characters long, so "/refuse/403" leaves "403", the status the server was
      // asked for.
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
  // A total of 0 switches that limit off, so in the first two cases only the limit on response
  // headers can end the request early. In the last the headers limit keeps its default of 10 s,
  // and the total of 300 ms comes first.
  const std::vector<Case> cases = {
      {"headers after GET", "GET", "/stall", {.responseHeaders = 300ms, .total = 0ms}},
      {"headers after POST body", "POST", "/stall", {.responseHeaders = 300ms, .total = 0ms}},
      {"whole exchange", "GET", "/stall-body", {.total = 300ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = get(c.path);
    r.method = c.method;
    // The wait for headers is counted from the request's end, so this case first has a body of
    // 200000 bytes to send.
    if (c.method == "POST") r.body = pattern(200000);
    r.timeouts = c.timeouts;
    const auto res = client_->send(ctx_, r);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().failure, HttpFailure::Timeout);
  }
}

// A byte transfer has no limit on the whole exchange or on the wait for its answer, but ends when
// nothing has moved either way for the stall limit: before the answer, in the middle of its body, but
// not while bytes keep coming, however slowly.
TEST_F(HttpTest, StallLimitEndsATransferInWhichNothingMoves) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    bool ends;
    int status;  // of a transfer that ends, the answer's status when its headers had come
  };
  const std::vector<Case> cases = {
      {"no answer to a GET", "GET", "/stall", true, 0},
      {"no answer to a PUT's body", "PUT", "/stall", true, 0},
      {"the body stops", "GET", "/stall-body", true, 200},
      {"a byte every 100 ms", "GET", "/trickle", false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = get(c.path);
    r.method = c.method;
    if (c.method == "PUT") {
      const std::string body = pattern(100000);
      r.source = [body, at = std::size_t{0}](char* buf,
                                             std::size_t size) mutable -> std::optional<std::size_t> {
        const std::size_t n = std::min(size, body.size() - at);
        std::copy_n(body.data() + at, n, buf);
        at += n;
        return n;
      };
      r.sourceSize = 100000;
    }
    r.timeouts = {.responseHeaders = 0ms, .total = 0ms, .stall = 400ms};
    const auto start = Clock::now();
    const auto res = client_->send(ctx_, r);
    if (!c.ends) {
      ASSERT_TRUE(res.has_value());
      EXPECT_EQ(res->body, "xxxxxxxxxx");
      continue;
    }
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().failure, HttpFailure::Timeout);
    EXPECT_EQ(res.error().status, c.status);
    EXPECT_LT(Clock::now() - start, 3s);  // the handler would stall for 5 s
  }
}

// Without the connection and handshake limits enforced here, libcurl's own connect limit (their sum)
// would take over after more than 5 s.
TEST_F(HttpTest, ConnectionSetUpTimeLimits) {
  // The request ends as a time-out well before the other, long limit would have ended it.
  const auto timesOutWithin = [this](const Request& r, Clock::duration bound) {
    const auto start = Clock::now();
    const auto res = client_->send(ctx_, r);
    // A failed ASSERT returns from this lambda only, so the other block of the test still runs.
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().failure, HttpFailure::Timeout);
    EXPECT_LT(Clock::now() - start, bound);
  };
  {
    SCOPED_TRACE("TLS handshake never answered");
    // The system completes TCP connections for a listening socket before anyone accepts them, so
    // the connection is made and only the handshake is left waiting.
    Listener silent(16);
    Request r;
    r.url = silent.url("https", "/");
    // The connection limit of 5 s lies above the 3 s bound, so passing shows that the 300 ms
    // handshake limit ended the request. Under Wine those 5 s do end it, hence the bound of 8 s
    // there.
    r.timeouts = {.connect = 5000ms, .tlsHandshake = 300ms, .total = 0ms};
    // Under Wine the handshake counts as part of the connection, and the connection's limit ends it.
    timesOutWithin(r, underWine() ? 8s : 3s);
  }
  {
    SCOPED_TRACE("TCP connection never completed");
    // With its accept queue full, the listener drops further connection attempts.
    Listener full(0);
    // The sockets are kept in the vector because closing them could make room in the queue again.
    std::vector<test::LoopbackSocket> fillers;
    for (int i = 0; i < 4; ++i) fillers.push_back(test::LoopbackSocket::connecting(full.port()));
    // Gives the connection attempts time to reach the queue before the request under test starts.
    std::this_thread::sleep_for(50ms);
    Request r;
    r.url = full.url("http", "/");
    // The limits are the other way round here: the long one is for the handshake, so only the
    // connection limit can end the request within 3 s.
    r.timeouts = {.connect = 300ms, .tlsHandshake = 5000ms, .total = 0ms};
    timesOutWithin(r, 3s);
  }
}

TEST_F(HttpTest, CancellationEndsAWaitingRequest) {
  // send blocks this thread, so the cancellation has to come from another; the delay lets the
  // request get as far as waiting for its answer.
  std::thread canceller([this] {
    std::this_thread::sleep_for(100ms);
    ctx_.cancel();
  });
  const auto start = Clock::now();
  const auto res = client_->send(ctx_, get("/stall"));
  // The join comes before the first ASSERT: an early return with the thread still joinable would
  // end the whole program through std::terminate.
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
  // The listener is closed at the end of the block, which leaves a URL with a port that was just
  // free and on which nothing listens.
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
  // Most malformed parts are combined with the address of the running server, so a request that
  // went out after all would show up in its record.
  const std::string base = server_->url("");
  struct Case {
    std::string name;
    std::string method;
    std::string url;
    Headers headers;
  };
  // The line breaks would each start a header line of their own if they were copied into the
  // request as they are; the client has to refuse the request, not clean it up.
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
  // The size is no multiple of the 7777 bytes the source gives at most: with a large enough
  // buffer, 38 reads make 295526 bytes, a last one brings 4475, and the next returns 0 for the
  // end.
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
      // The source may fill less than the buffer it is offered, and the client must go by the
      // returned count, not by `size`.
      const std::size_t n = std::min({size, body.size() - at, std::size_t{7777}});
      std::copy_n(body.data() + at, n, buf);
      at += n;
      return n;
    };
    // Without a size the length cannot be announced, so the body has to go out in chunks where the
    // library can do that.
    if (c.sized) r.sourceSize = body.size();
    const auto res = client_->send(ctx_, r);
    if (!c.sized && !kStreamsBodiesOfUnknownLength) {
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().failure, HttpFailure::InvalidRequest);
      continue;
    }
    ASSERT_TRUE(res.has_value());
    const auto got = seen().back();
    EXPECT_EQ(got.method, c.method);
    // Compared inside EXPECT_TRUE so that a failure reports the size that arrived and does not
    // print 300001 bytes.
    EXPECT_TRUE(got.body == body) << got.body.size() << " bytes arrived";
    EXPECT_EQ(got.headers.count("Content-Type"), 0U);
  }
}

TEST_F(HttpTest, AbortingSourceOrSinkFailsTheRequest) {
  // Makes a source of `total` bytes in pieces of at most 1000 that gives up once `failAt` bytes
  // are out, or runs to its end when `failAt` is empty.
  const auto source = [](std::size_t total, std::optional<std::size_t> failAt) {
    // The position is part of the lambda, so each copy of a request carries its own, and the
    // copies in `cases` start at 0.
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
    // With pieces of 1000 bytes, five succeed and the sixth call returns nullopt, halfway through
    // the announced 10000.
    r.source = source(10000, 5000);
    r.sourceSize = 10000;
    cases.push_back({"source gives up", r});
  }
  {
    Request r = get("/echo");
    r.method = "PUT";
    // This source ends properly with 0, but after 5000 of the 10000 bytes announced; the request
    // cannot be completed, and the fault counts as the source's, not the connection's.
    r.source = source(5000, std::nullopt);
    r.sourceSize = 10000;
    cases.push_back({"source ends before its announced size", r});
  }
  {
    Request r = get("/echo");
    r.method = "POST";
    // An exception must not leave send: it has to come back as the same failure as a refusal by
    // the callback.
    r.source = [](char*, std::size_t) -> std::optional<std::size_t> { throw std::runtime_error("disk"); };
    r.sourceSize = 10000;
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

// GETs, keyed requests and a repeatable client's share kept-alive connections; anything else that must
// not be re-sent opens its own.
TEST_F(HttpTest, ConnectionsAreReusedOnlyForHarmlessRepeats) {
  const auto port = [&](HttpClient& client, Request r) {
    const auto res = client.send(ctx_, r);
    EXPECT_TRUE(res.has_value());
    return res ? res->body : std::string();
  };
  const auto with = [&](std::string method, Headers headers) {
    Request r = get("/port");
    r.method = std::move(method);
    r.headers = std::move(headers);
    if (r.method != "GET") r.body = "{}";
    return r;
  };
  const Headers key = {{"Idempotency-Key", "key-0123456789abcdef"}};
  const std::string first = port(*client_, get("/port"));
  EXPECT_EQ(port(*client_, get("/port")), first);
  EXPECT_EQ(port(*client_, with("POST", key)), first);
  EXPECT_EQ(port(*client_, with("PUT", key)), first);
  // Wine's pool is shared by every session, and keeps no connection a request body went out on.
  if (underWine()) GTEST_SKIP() << "Wine's connection pool differs from Windows'";
  HttpClient other(environment());  // the test server closes a connection after its fifth request
  const std::string otherFirst = port(other, get("/port"));
  Request marked = with("POST", {});
  marked.repeatable = true;
  EXPECT_EQ(port(other, marked), otherFirst);
  HttpClient repeatable(environment(), {.bare = true, .repeatable = true, .debug = {}});
  const std::string bytes = port(repeatable, with("PUT", {}));
  EXPECT_EQ(port(repeatable, with("PUT", {})), bytes);
  const std::string post = port(*client_, with("POST", {}));
  EXPECT_NE(post, first);
  EXPECT_NE(port(*client_, with("PUT", {})), post);
  EXPECT_EQ(port(*client_, get("/port")), first);  // the unkeyed requests left their connections to no one
}

// An answer whose body is not wanted is a success, with or without a body, and however long, and its
// diagnostic line says so; a body within the limit is read to its end, so the connection serves again.
TEST_F(HttpTest, DiscardedBodiesEndInSuccess) {
  std::vector<std::string> lines;
  const DebugSink debug = [&](std::string_view l) { lines.emplace_back(l); };
  for (const std::string path : {"/echo", "/bytes/0", "/bytes/5000", "/bytes/300000"}) {
    SCOPED_TRACE(path);
    // A client for each case: the test server closes a connection after its fifth request.
    HttpClient client(environment(), {.bare = false, .repeatable = false, .debug = debug});
    const auto port = [&] { return client.send(ctx_, get("/port")).value_or(Response{}).body; };
    const std::string before = port();
    lines.clear();
    Request r = get(path);
    r.discardBody = true;
    r.maxBody = 100000;
    const auto res = client.send(ctx_, r);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, path == "/echo" ? 201 : 200);
    EXPECT_THAT(res->body, IsEmpty());
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_THAT(lines[0], ::testing::HasSubstr(": " + std::to_string(res->status) + " in "));
    EXPECT_THAT(lines[0], ::testing::Not(::testing::HasSubstr("failed")));
    // Wine closes a connection once an answer's empty body has been read.
    if (path != "/bytes/300000" && !(underWine() && path == "/bytes/0")) {
      EXPECT_EQ(port(), before);
    }
  }
}

// A bare client (for presigned targets) sends the caller's headers and nothing of its own; any other
// adds its User-Agent, unless the caller gave one. Where the system puts the host and the length, and
// whether it writes an empty value with a space, is its own.
TEST(HttpRawRequest, HeadersGoOutExactlyAsGiven) {
  struct Case {
    std::string name;
    bool bare;
    Headers extra;
    // The lines expected after the four headers every case sends.
    std::vector<std::string> added;
  };
  const Case cases[] = {
      {"bare", true, {}, {}},
      {"bare, with the caller's agent", true, {{"User-Agent", "x/1"}}, {"User-Agent: x/1"}},
      {"default", false, {}, {"User-Agent: " + userAgent()}},
      {"the caller's agent wins", false, {{"User-Agent", "x/1"}}, {"User-Agent: x/1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DroppingServer server;
    HttpClient client(environment(), {.bare = c.bare, .debug = {}});
    Request r;
    r.method = "POST";
    r.url = server.url("/h");
    r.body = "{}";
    // These are easily lost or changed on the way: libcurl takes a name and colon with no value as
    // an order to drop the header, inner spaces could be folded, and repeated names merged into
    // one.
    r.headers = {{"X-Empty", ""}, {"X-Spaced", "a  b"}, {"X-Repeated", "1"}, {"X-Repeated", "2"}};
    r.headers.insert(r.headers.end(), c.extra.begin(), c.extra.end());
    ASSERT_TRUE(client.send(Context(), r).has_value());
    // Taking off the scheme leaves the host and port together, in the form the "Host" header
    // carries.
    const std::string port = server.url("").substr(std::string("http://").size());
    std::vector<std::string> lines;
    std::vector<std::string> fields;
    const std::string head = server.head("/h");
    for (std::size_t at = 0; at < head.size();) {
      const std::size_t end = head.find("\r\n", at);
      // Final spaces are dropped below because "X-Empty:" may be written with or without one, and
      // both are accepted.
      std::string line = head.substr(at, end - at);
      while (line.ends_with(' ')) line.pop_back();
      at = end + 2;
      // The request line, the host and the length are set aside, as the place of the last two
      // varies by system; all other lines keep their order in `fields`.
      if (lines.empty() || line.starts_with("Host: ") || line.starts_with("Content-Length: ")) {
        lines.push_back(line);
      } else {
        fields.push_back(line);
      }
    }
    EXPECT_THAT(lines, UnorderedElementsAre("POST /h HTTP/1.1", "Host: " + port, "Content-Length: 2"));
    // The comparison above ignores order, so this one makes sure that the request line came first.
    EXPECT_EQ(lines.front(), "POST /h HTTP/1.1");
    std::vector<std::string> expected = {"X-Empty:", "X-Spaced: a  b", "X-Repeated: 1", "X-Repeated: 2"};
    expected.insert(expected.end(), c.added.begin(), c.added.end());
    // This match is exact in order and number, so a header added by the library, or a "User-Agent"
    // from a bare client, fails it.
    EXPECT_THAT(fields, ElementsAreArray(expected));
  }
}

// A request that must not repeat goes out once even when the server drops the connection; one whose
// repetition is harmless goes out on the kept-alive connection and, when that one turns out dead, once
// more on a fresh one.
TEST(HttpResend, OnlyHarmlessRequestsAreSentAgainWhenTheServerDrops) {
  struct Case {
    std::string name;
    std::string method;
    Headers headers;
    bool repeatable;  // the client's
    int sent;
  };
  const std::vector<Case> cases = {
      {"unkeyed POST", "POST", {}, false, 1},
      {"unkeyed DELETE", "DELETE", {}, false, 1},
      {"keyed POST", "POST", {{"Idempotency-Key", "key-0123456789abcdef"}}, false, 2},
      {"keyed GET", "GET", {{"idempotency-key", "key-0123456789abcdef"}}, false, 2},
      {"a repeatable client's PUT", "PUT", {}, true, 2},
  };
  const Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DroppingServer server;
    HttpClient client(environment(), {.bare = false, .repeatable = c.repeatable, .debug = {}});
    Request warm;
    warm.url = server.url("/warm");
    ASSERT_TRUE(client.send(ctx, warm).has_value());  // leaves a kept-alive connection behind

    Request r;
    r.method = c.method;
    r.url = server.url("/once");
    r.headers = c.headers;
    r.body = c.method == "GET" ? "" : "{}";
    const auto res = client.send(ctx, r);
    // Under Wine it may go out on the dropped connection and fail there, sent once; or not be re-sent.
    if (underWine() && !res) {
      EXPECT_EQ(res.error().failure, HttpFailure::Transport);
      EXPECT_EQ(server.count("/once"), 1);
      continue;
    }
    EXPECT_EQ(server.count("/once"), c.sent);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200);
  }
}

// Which proxy, if any, a request goes through. The recorded line is what the proxy received.
TEST(HttpProxy, ProxyComesFromTheLookupAndNeverServesLoopback) {
  // Declared before the servers, whose loggers refer to both from other threads, so that they are
  // destroyed only after the servers are gone.
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> received;
  const auto proxy = [&](std::string name) {
    // `name` is copied into the handlers, as they live on after this call has returned.
    return std::make_unique<TestServer>([&, name](httplib::Server& s) {
      // The logger records any method, so a tunnel's CONNECT is seen as well, although only GET
      // has a handler.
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
  // Given without a scheme, to cover settings of the plain "host:port" form too.
  const std::string pb = "127.0.0.1:" + std::to_string(b->port());
  const std::string originPort = std::to_string(origin.port());

  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> env;
    std::string url;
    std::string proxy;  // "" = none
    std::string line;
  };
  // Names under ".invalid" are reserved and do not resolve, so a request for one can get an answer
  // only through a proxy. The cases without a proxy therefore need no reachable target to show
  // that none was used.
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
    // Bounds the cases that cannot succeed, such as an HTTPS request whose proxy never becomes a
    // working tunnel. Their result is left unchecked, because what counts is the proxy's record.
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
      // What follows a tunnel's CONNECT is TLS that the proxy does not read as a request; and a target
      // may name its default port.
      ASSERT_FALSE(received[c.proxy].empty());
      std::string line = received[c.proxy].front();
      if (const auto at = line.find(":80/"); at != std::string::npos) line.erase(at, 3);
      EXPECT_EQ(line, c.line);
      // The map has one entry per proxy that received something, so this shows that the other
      // proxy was left alone.
      EXPECT_EQ(received.size(), 1U);
    }
    // For these two names the answer must also come from the origin itself; "127.x" and "::1" are
    // only checked for not using a proxy.
    if (c.name == "127.0.0.1" || c.name == "localhost") {
      ASSERT_TRUE(res.has_value());
      EXPECT_EQ(res->body, "direct");
    }
  }
}

}  // namespace
}  // namespace kelto::platform
