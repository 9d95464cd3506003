/*
 * Turns an HTTP request into either the values a route needs or the error answer to send back. The
 * plain checks return nullopt when the request passes and an answer when it doesn't, while the
 * token and key readers work the other way round: nullopt means no usable value, and the caller
 * picks the refusal. Two composite functions chain these steps for submissions and lists, stopping
 * at the first refusal, so the order of the steps decides which error a client sees. Nothing is
 * kept between calls; account lookups go through the State passed in.
 */
#include "request_checks.h"

#include <algorithm>
#include <charconv>

#include "contracts/hash.h"

namespace kelto::sandbox {

Answer invalidRequest(std::string_view message) {
  return errorAnswer(400, "INVALID_REQUEST", message);
}

bool headerIs(const httplib::Request& req, const char* name, std::string_view value) {
  // The count comes first because reading the value yields just one of several repeated headers.
  // The comparison is exact, so "application/json; charset=utf-8" does not match
  // "application/json".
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
  // Compared as text, so a long run of digits cannot overflow; "01" passes the digit test but is
  // still refused here as incompatible.
  if (protocol != "1") return errorAnswer(400, "PROTOCOL_INCOMPATIBLE", "this service speaks protocol 1");
  if (!headerIs(req, "Accept", "application/json")) {
    return invalidRequest("Accept must be exactly application/json");
  }
  return std::nullopt;
}

std::optional<Answer> checkNoBody(const httplib::Request& req) {
  if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding") || !req.body.empty()) {
    return invalidRequest("this request takes no body");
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
  // Looks at the raw target rather than the parsed parameters, so even a bare trailing "?" is
  // refused.
  if (req.target.find('?') != std::string::npos) return invalidRequest("this request takes no query");
  return std::nullopt;
}

std::optional<std::string> bearer(const httplib::Request& req) {
  constexpr std::string_view kScheme = "Bearer ";
  if (req.get_header_value_count("Authorization") != 1) return std::nullopt;
  std::string value = req.get_header_value("Authorization");
  // The scheme is matched with its case and its one space: "bearer abc" and a lone "Bearer " both
  // give nullopt.
  if (!value.starts_with(kScheme) || value.size() == kScheme.size()) return std::nullopt;
  std::string token = value.substr(kScheme.size());
  // Visible ASCII only. Space lies just below '!', so "Bearer  abc" with two spaces fails, its
  // token starting with a space.
  if (!std::ranges::all_of(token, [](char c) { return c >= '!' && c <= '~'; })) return std::nullopt;
  return token;
}

std::optional<std::string> signedIn(const httplib::Request& req, State& state) {
  auto token = bearer(req);
  if (!token) return std::nullopt;
  // A missing, malformed or unknown token all end as nullopt, so callers can't tell them apart and
  // answer each with the same 401.
  return state.withAccounts([&token](const Accounts& accounts) { return accounts.userOf(*token); });
}

Answer authExpired() {
  return errorAnswer(401, "AUTH_EXPIRED", "a live bearer access token is required");
}

std::optional<Answer> checkSubmission(const httplib::Request& req) {
  if (auto refused = checkNoQuery(req)) return refused;
  // Only the declared type is checked; parsing the JSON is left to the caller.
  if (!headerIs(req, "Content-Type", "application/json")) {
    return invalidRequest("Content-Type must be exactly application/json");
  }
  return std::nullopt;
}

std::optional<std::string> idempotencyKey(const httplib::Request& req) {
  constexpr std::size_t kMinKey = 16;
  constexpr std::size_t kMaxKey = 128;
  if (req.get_header_value_count("Idempotency-Key") != 1) return std::nullopt;
  std::string key = req.get_header_value("Idempotency-Key");
  // Both bounds are inclusive: 16 and 128 characters pass, 15 and 129 don't.
  const bool form = key.size() >= kMinKey && key.size() <= kMaxKey && std::ranges::all_of(key, [](char c) {
                      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             std::string_view("_.:-").find(c) != std::string_view::npos;
                    });
  if (!form) return std::nullopt;
  return key;
}

std::expected<Page, Answer> pageQuery(const httplib::Request& req, std::string_view idPrefix) {
  constexpr std::size_t kMaxPage = 100;
  auto refuse = [](std::string_view message) { return std::unexpected(inputInvalid(message)); };
  for (const auto& [name, value] : req.params) {
    // Repeated names stay separate entries in params, so "limit=5&limit=6" counts 2 and is refused
    // instead of one value winning silently.
    if ((name != "after" && name != "limit") || req.get_param_value_count(name.c_str()) != 1) {
      return refuse("the query takes after and limit, each at most once");
    }
  }
  Page page;
  page.after = req.get_param_value("after");
  // An absent "after" reads as an empty string, so it and "after=" both pass without the prefix
  // check.
  if (!page.after.empty() && !contracts::prefixedId(page.after, idPrefix)) {
    return refuse("after must be an id of this list");
  }
  // Unlike "after", presence matters here: leaving limit out keeps the default of 20, but "limit="
  // is refused.
  if (req.has_param("limit")) {
    const std::string text = req.get_param_value("limit");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), page.limit);
    // from_chars leaves page.limit at 20 when it fails, so the range test alone would accept
    // "abc". The end test catches "20x", which parses as 20 and stops at the x. "-1" fails to
    // parse because the target is unsigned, while "007" is taken as 7.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || page.limit < 1 ||
        page.limit > kMaxPage) {
      return refuse("limit must be an integer from 1 to 100");
    }
  }
  return page;
}

Answer inputInvalid(std::string_view message) {
  return errorAnswer(400, "INPUT_INVALID", message);
}

std::expected<KeyedSubmission, Answer> keyedSubmission(const httplib::Request& req, State& state) {
  auto user = signedIn(req, state);
  // Sign-in is settled first, so a request without a live token gets 401 even if its content type
  // or key is wrong too.
  if (!user) return std::unexpected(authExpired());
  if (auto refused = checkSubmission(req)) return std::unexpected(*refused);
  auto key = idempotencyKey(req);
  if (!key) {
    return std::unexpected(
        inputInvalid("one Idempotency-Key of 16 to 128 characters A-Z a-z 0-9 _ . : - is required"));
  }
  return KeyedSubmission{std::move(*user), std::move(*key)};
}

std::expected<ListRequest, Answer> listRequest(const httplib::Request& req, State& state,
                                               std::string_view idPrefix) {
  if (auto refused = checkNoBody(req)) return std::unexpected(*refused);
  auto user = signedIn(req, state);
  if (!user) return std::unexpected(authExpired());
  // Runs after sign-in, so a bad cursor or limit is reported only to a signed-in user; a body is
  // refused before either.
  auto page = pageQuery(req, idPrefix);
  if (!page) return std::unexpected(page.error());
  return ListRequest{std::move(*user), *page};
}

}  // namespace kelto::sandbox
