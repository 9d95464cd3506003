/*
 * Decides which port the file service listens on and which origin is named for it. planQiv weighs
 * the port asked for, the off switch and the built-in origin, in that order, and relies on
 * loopbackPort to tell whether that origin is local. qivOrigin uses the same parser to decide
 * whether the built-in origin can be named unchanged.
 */
#include "ports.h"

#include <charconv>

#include "json/text.h"

namespace kelto::sandbox {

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
    // from_chars stops at the first non-digit and leaves port untouched on failure, so the end
    // must be checked too: ":80x" parses 80 but is refused, and ":" must not fall back to 443.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 1 ||
        port > 65535) {
      return std::nullopt;
    }
  }
  if (host != "127.0.0.1" && !json::equalFold(host, "localhost")) return std::nullopt;
  return port;
}

std::optional<int> portNumber(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

std::expected<QivPlan, std::string> planQiv(std::optional<int> asked, std::string_view builtInOrigin,
                                            const char* off) {
  const bool switchedOff = off != nullptr && std::string_view(off) == "off";
  // Comes before the asked port, so a misspelt switch is an error even when it would not matter.
  if (off != nullptr && *off != '\0' && !switchedOff)
    return std::unexpected(R"(KELTO_SANDBOX_QIV may only be "off")");
  if (asked) return QivPlan{asked, true, {}};
  if (switchedOff)
    return QivPlan{std::nullopt, false, "KELTO_SANDBOX_QIV=off; the QIV file service is not started"};
  if (auto port = loopbackPort(builtInOrigin)) return QivPlan{port, false, {}};
  return QivPlan{std::nullopt, false,
                 "kelto's built-in QIV origin " + std::string(builtInOrigin) +
                     " is not on this machine; the QIV file service is not started"};
}

std::string qivOrigin(int port, std::string_view builtInOrigin) {
  // An origin that is not local yields nullopt, which differs from every port.
  if (loopbackPort(builtInOrigin) != port) return "https://127.0.0.1:" + std::to_string(port);
  std::string origin(builtInOrigin);
  while (origin.ends_with('/')) origin.pop_back();
  return origin;
}

}  // namespace kelto::sandbox
