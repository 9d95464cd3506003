/*
 * Pins down how origins are parsed and how the file service's port and origin are chosen. The
 * first test covers loopbackPort alone; the second runs planQiv over a table of cases, then its
 * refusals, and finally qivOrigin, which builds on the same parsing.
 */
#include "ports.h"

#include <gtest/gtest.h>

namespace kelto::sandbox {
namespace {

TEST(Ports, LoopbackOrigins) {
  EXPECT_EQ(loopbackPort("https://127.0.0.1:18443"), 18443);
  EXPECT_EQ(loopbackPort("https://localhost"), 443);
  EXPECT_EQ(loopbackPort("https://LOCALHOST:8443"), 8443);
  // Refused in turn for a foreign host, port 0, a port that is no number, an empty port, the wrong
  // scheme, an IPv6 loopback and a private address.
  for (const char* origin :
       {"https://files.qiv.example", "https://127.0.0.1:0", "https://127.0.0.1:x",
        "https://127.0.0.1:", "http://127.0.0.1:80", "https://[::1]:443", "https://10.0.0.1"}) {
    EXPECT_FALSE(loopbackPort(origin)) << origin;
  }
}

// The file service takes the port asked for, else the built-in origin's unless switched off; token
// answers name the built-in origin only on its own port.
TEST(Ports, TheFileServiceTakesTheBuiltInOriginsPortUnlessToldOtherwise) {
  struct Case {
    std::optional<int> asked;
    std::string_view origin;
    const char* off;
    std::optional<int> port;
    bool asks;
  };
  const Case cases[] = {
      {std::nullopt, "https://127.0.0.1:18443", nullptr, 18443, false},
      {std::nullopt, "https://127.0.0.1:18443", "", 18443, false},
      {std::nullopt, "https://127.0.0.1:18443", "off", std::nullopt, false},
      {std::nullopt, "https://files.qiv.example", nullptr, std::nullopt, false},
      {0, "https://files.qiv.example", nullptr, 0, true},
      {9000, "https://127.0.0.1:18443", "off", 9000, true},
  };
  for (const auto& c : cases) {
    auto plan = planQiv(c.asked, c.origin, c.off);
    // ASSERT, because reading plan-> below needs a value.
    ASSERT_TRUE(plan) << c.origin;
    EXPECT_EQ(plan->port, c.port) << c.origin << " " << (c.off ? c.off : "unset");
    EXPECT_EQ(plan->asked, c.asks) << c.origin;
    // A reason must be present exactly when there is no port.
    EXPECT_EQ(plan->notStarted.empty(), c.port.has_value()) << c.origin;
  }
  EXPECT_FALSE(planQiv(std::nullopt, "https://127.0.0.1:18443", "no"));
  // Even an explicit port does not excuse a bad switch.
  EXPECT_FALSE(planQiv(1, "https://127.0.0.1:18443", "on"));

  EXPECT_EQ(qivOrigin(18443, "https://127.0.0.1:18443"), "https://127.0.0.1:18443");
  // The origin's own spelling is kept, capitals included.
  EXPECT_EQ(qivOrigin(18443, "https://LOCALHOST:18443"), "https://LOCALHOST:18443");
  EXPECT_EQ(qivOrigin(18444, "https://127.0.0.1:18443"), "https://127.0.0.1:18444");
  EXPECT_EQ(qivOrigin(443, "https://files.qiv.example"), "https://127.0.0.1:443");
}

}  // namespace
}  // namespace kelto::sandbox
