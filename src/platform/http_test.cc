#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/http.h"
#include "platform/http_rules.h"
#include "platform/product.h"

namespace kelto::platform::http {
namespace {

using namespace std::chrono_literals;

TEST(HttpDiagnostics, UrlsAndProxiesLoseWhatMayBeSecret) {
  struct Case {
    std::string given, shown;
  };
  const Case urls[] = {
      {"https://api.example/v1/models", "https://api.example/v1/models"},
      {"https://q.example/b/o?X-Sig=abc&exp=1", "https://q.example/b/o"},
      {"https://q.example/b/o#frag", "https://q.example/b/o"},
      {"https://user:pw@h.example:8443/p?q", "https://h.example:8443/p"},
      {"https://h.example/a@b?c", "https://h.example/a@b"},
      {"https://h.example/\x1b[2J", "https://h.example/?[2J"},
  };
  for (const auto& c : urls) EXPECT_EQ(shownUrl(c.given), c.shown) << c.given;

  const Case proxies[] = {
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"proxy.example:3128", "http://proxy.example:3128"},
      {"HTTP://u:secret@proxy.example:3128/", "http://proxy.example:3128"},
      {"socks5h://a:b@[::1]:1080", "socks5h://[::1]:1080"},
      {"u:p@@proxy:1", "http://proxy:1"},
      {"http://pass word@", "(a setting that is not an address)"},
      {"http://", "(a setting that is not an address)"},
      {"ht tp://secret@proxy", "(a setting that is not an address)"},
  };
  for (const auto& c : proxies) EXPECT_EQ(shownProxy(c.given), c.shown) << c.given;
}

TEST(HttpDiagnostics, DebugLineTellsTheExchangeAndNothingSecret) {
  const Headers answer = {{"Authorization-Info", "tok"}, {"x-request-id", "req_1"}, {"Set-Cookie", "s=1"}};
  struct Case {
    std::string name;
    Exchange exchange;
    std::string line;
  };
  const Case cases[] = {
      {"answered",
       {"GET", "https://h/v1/models?x=1", "", 200, 12ms, &answer, ""},
       "kelto debug: GET https://h/v1/models: 200 in 12 ms, request id req_1"},
      {"through a proxy, without an id",
       {"POST", "https://h/t", "http://u:pw@p:3128", 503, 3ms, nullptr, ""},
       "kelto debug: POST https://h/t via proxy http://p:3128: 503 in 3 ms"},
      {"no answer",
       {"GET", "https://h/", "http://u:pw@p:3128", 0, 40ms, nullptr,
        "Received HTTP code 407 from proxy after CONNECT; http://u:pw@p:3128 refused; u:pw; pw"},
       "kelto debug: GET https://h/ via proxy http://p:3128: failed after 40 ms: Received HTTP code 407 from "
       "proxy after CONNECT; [hidden] refused; [hidden]; [hidden]"},
      {"broken after the status",
       {"GET", "https://h/b?sig=s3cr3t", "", 200, 5ms, &answer,
        "cut at https://h/b?sig=s3cr3t\n, sig=s3cr3t"},
       "kelto debug: GET https://h/b: 200, then failed after 5 ms: cut at [hidden]?, [hidden], request id "
       "req_1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debugLine(c.exchange), c.line) << c.name;
  }
}

TEST(HttpDiagnostics, TheSwitchIsReadFromTheLookup) {
  for (const std::string value : {"", "0"}) {
    EXPECT_FALSE(debugSink([&](std::string_view) { return value; }, {})) << value;
  }
  for (const std::string value : {"1", "yes"}) {
    EXPECT_TRUE(debugSink([&](std::string_view) { return value; }, {})) << value;
  }
  std::string got;
  const auto sink = debugSink({}, [&](std::string_view line) { got = line; });
  ASSERT_TRUE(sink);
  sink("x");
  EXPECT_EQ(got, "x");
}

TEST(HttpDiagnostics, UserAgentNamesProgramVersionAndSystem) {
  const std::string agent = userAgent();
  EXPECT_EQ(agent, "kelto/" + std::string(kVersion) + " (" + std::string(kSystem) + "; " +
                       std::string(kArchitecture) + ")");
  EXPECT_NE(kSystem, "unknown");
  EXPECT_NE(kArchitecture, "unknown");
}

}  // namespace
}  // namespace kelto::platform::http
