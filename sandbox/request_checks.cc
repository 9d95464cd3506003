#include "request_checks.h"

#include <algorithm>

namespace kelto::sandbox {

Answer invalidRequest(std::string_view message) {
  return errorAnswer(400, "INVALID_REQUEST", message);
}

bool headerIs(const httplib::Request& req, const char* name, std::string_view value) {
  return req.get_header_value_count(name) == 1 && req.get_header_value(name) == value;
}

std::optional<Answer> checkApiHeaders(const httplib::Request& req) {
  if (req.get_header_value_count("X-Kelto-Protocol") != 1) {
    return invalidRequest("X-Kelto-Protocol must be sent exactly once");
  }
  std::string protocol = req.get_header_value("X-Kelto-Protocol");
  bool number =
      !protocol.empty() && std::ranges::all_of(protocol, [](char c) { return c >= '0' && c <= '9'; });
  if (!number) return invalidRequest("X-Kelto-Protocol must be a protocol number");
  if (protocol != "1") return errorAnswer(400, "PROTOCOL_INCOMPATIBLE", "this service speaks protocol 1");
  if (!headerIs(req, "Accept", "application/json")) {
    return invalidRequest("Accept must be exactly application/json");
  }
  return std::nullopt;
}

std::optional<Answer> checkPlainRead(const httplib::Request& req) {
  if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding") || !req.body.empty()) {
    Answer a = invalidRequest("this request takes no body");
    // An unread body would be taken for the next request on this connection.
    a.headers.emplace_back("Connection", "close");
    return a;
  }
  return checkNoQuery(req);
}

std::optional<Answer> checkNoQuery(const httplib::Request& req) {
  if (req.target.find('?') != std::string::npos) return invalidRequest("this request takes no query");
  return std::nullopt;
}

std::optional<std::string> bearer(const httplib::Request& req) {
  constexpr std::string_view kScheme = "Bearer ";
  if (req.get_header_value_count("Authorization") != 1) return std::nullopt;
  std::string value = req.get_header_value("Authorization");
  if (!value.starts_with(kScheme) || value.size() == kScheme.size()) return std::nullopt;
  std::string token = value.substr(kScheme.size());
  if (!std::ranges::all_of(token, [](char c) { return c >= '!' && c <= '~'; })) return std::nullopt;
  return token;
}

}  // namespace kelto::sandbox
