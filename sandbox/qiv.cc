/*
 * addQiv registers no routes and leaves both arguments alone; loopbackPort reads the port of a
 * local https origin, taking 443 when none is written.
 */
#include "qiv.h"

#include <charconv>

#include "json/json.h"

namespace kelto::sandbox {

void addQiv(Service&, State&) {}

std::optional<int> loopbackPort(std::string_view origin) {
  constexpr std::string_view kScheme = "https://";
  if (origin.size() < kScheme.size() || !json::equalFold(origin.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view authority = origin.substr(kScheme.size());
  std::string_view host = authority;
  int port = 443;
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view digits = authority.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The whole text after the last colon must be a number from 1 to 65535, so "443/" is refused
    // although from_chars reads 443 from it.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 1 ||
        port > 65535) {
      return std::nullopt;
    }
  }
  if (host != "127.0.0.1" && !json::equalFold(host, "localhost")) return std::nullopt;
  return port;
}

}  // namespace kelto::sandbox
