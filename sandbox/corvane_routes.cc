/*
 * Turns the HTTP requests of the sign-in platform into calls on the shared account records. The
 * seven device and session routes take one path: readRequest checks the headers and compares the
 * body with the route's member list, and only then does the route's own lambda run inside
 * state.withAccounts, so a refused request leaves the records untouched. The file-token route has
 * a bearer token in place of a body and does its own checks; it resolves the user from the
 * accounts first and issues the grant from the uploads in a second, separate call. The page at
 * /device changes nothing and only returns instructions.
 */
#include "corvane_routes.h"

#include <algorithm>
#include <array>
#include <map>
#include <span>

#include "ids.h"
#include "json/document.h"
#include "json/writer.h"
#include "request_checks.h"

namespace kelto::sandbox {
namespace {

using Members = std::span<const std::string_view>;
// A checked request body: member name to value.
using Body = std::map<std::string, std::string, std::less<>>;

// readRequest accepts exactly the members of the route's list, in whatever order the body has
// them. Every list must keep appId, which readRequest looks up without a check, and a list with
// deviceName must also have operatingSystem, which memberProblem looks up the same way.
constexpr std::array<std::string_view, 6> kCreate = {"appId",      "claimChallenge",  "clientTransactionId",
                                                     "deviceName", "operatingSystem", "platform"};
constexpr std::array<std::string_view, 4> kRecover = {"appId", "claimProof", "clientTransactionId",
                                                      "platform"};
constexpr std::array<std::string_view, 4> kProof = {"appId", "claimProof", "deviceCode", "platform"};
constexpr std::array<std::string_view, 5> kAcknowledge = {"appId", "claimProof", "deliveryId", "deviceCode",
                                                          "platform"};
constexpr std::array<std::string_view, 3> kSession = {"appId", "platform", "refreshToken"};

Answer invalid(std::string_view message) {
  return errorAnswer(400, "INVALID_REQUEST", message);
}

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// A version-4 UUID in lower-case hex.
bool validUuid(std::string_view s) {
  // Must come first: it keeps the fixed indexes 14 and 19 below within the string.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The groups have 8, 4, 4, 4 and 12 digits, which puts the dashes at 8, 13, 18 and 23.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isLowerHex(s[i])) return false;
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth and holds the
  // variant, whose top bits 10 leave only 8, 9, a and b. In 0b7e4a1c-3d2f-4e5a-9b6c-7d8e9f0a1b2c
  // these are 4 and 9.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// 32 bytes in URL-safe Base64 without padding.
bool validCode(std::string_view s) {
  // 32 bytes are 256 bits: 42 characters of 6 bits hold only 252, so it takes 43.
  return s.size() == 43 && std::ranges::all_of(s, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
         });
}

// Visible ASCII without the space, so the token can stand in a Bearer header. Bytes above 0x7e
// fail the range whether char is signed or not.
bool validToken(std::string_view s) {
  return !s.empty() && s.size() <= 16384 &&
         std::ranges::all_of(s, [](char c) { return c >= '!' && c <= '~'; });
}

bool validOperatingSystem(std::string_view s) {
  return !s.empty() && s.size() <= 32 &&
         std::ranges::all_of(s, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// The form each member must have; appId and platform are judged on their own.
std::optional<std::string> memberProblem(std::string_view name, std::string_view value, const Body& body) {
  // A name that no line below matches passes. That is the case for appId, which readRequest has
  // compared already.
  bool ok = true;
  if (name == "platform") ok = value == kPlatform;
  if (name == "clientTransactionId" || name == "deliveryId") ok = validUuid(value);
  if (name == "claimChallenge" || name == "claimProof" || name == "deviceCode") ok = validCode(value);
  if (name == "operatingSystem") ok = validOperatingSystem(value);
  // The lookup needs no check because readRequest has already found every member of the list
  // present. With operatingSystem "linux" the only accepted name is "kelto-cli (linux)".
  if (name == "deviceName") ok = value == "kelto-cli (" + body.find("operatingSystem")->second + ")";
  if (name == "refreshToken") ok = validToken(value);
  if (ok) return std::nullopt;
  // Names the member but not its value, so a proof or refresh token is not echoed in the error.
  return std::string(name) + " has not the expected form";
}

// The request's headers and body, checked: a malformed one is 400, another application 403.
std::expected<Body, Answer> readRequest(const httplib::Request& req, Members members) {
  // The checks run in a fixed order and the first failure is the answer, so a request with several
  // mistakes hears of one at a time.
  if (!headerIs(req, "Accept", "application/json"))
    return std::unexpected(invalid("Accept must be application/json"));
  if (!headerIs(req, "Cache-Control", "no-store"))
    return std::unexpected(invalid("Cache-Control must be no-store"));
  if (!headerIs(req, "Content-Type", "application/json")) {
    return std::unexpected(invalid("Content-Type must be application/json"));
  }
  if (req.has_header("Authorization")) return std::unexpected(invalid("these requests take no credentials"));
  if (req.has_header("X-Kelto-Protocol")) {
    return std::unexpected(invalid("X-Kelto-Protocol belongs to the media API, not to Corvane"));
  }
  // Looks at the raw target, so even a bare "?" without parameters is refused.
  if (req.target.find('?') != std::string::npos)
    return std::unexpected(invalid("these requests take no query"));
  auto doc = json::parse(req.body);
  if (!doc || !doc->isObject()) return std::unexpected(invalid("the body must be a JSON object"));
  Body body;
  for (const auto& m : doc->members()) {
    if (std::ranges::find(members, m.name) == members.end()) {
      return std::unexpected(invalid("unexpected member " + m.name));
    }
    if (!m.value.isString()) return std::unexpected(invalid(m.name + " must be a string"));
    if (!body.emplace(m.name, m.value.text()).second)
      return std::unexpected(invalid(m.name + " is repeated"));
  }
  // By now every name is in the list and none occurs twice, so equal sizes mean that none is
  // missing. A recover body with three accepted members stops here, since kRecover has four.
  if (body.size() != members.size()) return std::unexpected(invalid("a member is missing"));
  // Has to follow the size check, which proves that appId is there. It precedes the form checks,
  // so another application gets its 403 even when other members are malformed.
  if (body.find("appId")->second != kAppId) {
    return std::unexpected(
        errorAnswer(403, "APP_NOT_ENABLED", "device authorization is not enabled for this app"));
  }
  // The map iterates in name order, so of several malformed members the alphabetically first is
  // reported.
  for (const auto& [name, value] : body) {
    if (auto problem = memberProblem(name, value, body)) return std::unexpected(invalid(*problem));
  }
  return body;
}

// The name must be in the route's member list; a lookup that finds nothing would be dereferenced.
// The reference points into the body and is valid only as long as the body is.
const std::string& member(const Body& body, std::string_view name) {
  return body.find(name)->second;
}

// The verification address is not a page the sandbox can sign anyone in on; it says how to approve.
Answer verificationPage(const httplib::Request& req) {
  std::string code = req.get_param_value("code");
  // The code is pasted into a shell command and a JSON string, where a quote or a space would
  // break the line. Anything but a short run of capitals, digits and dashes is therefore shown as
  // the placeholder. An empty code counts as plain here, hence the separate test below.
  bool plain = code.size() <= 20 && std::ranges::all_of(code, [](char c) {
                 return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
               });
  std::string shown = plain && !code.empty() ? code : "<user code>";
  Answer a;
  a.contentType = "text/plain; charset=utf-8";
  a.body =
      "kelto-sandbox stands in for the Corvane sign-in page. Approve the sign-in " + shown +
      " with:\n\n  curl --cacert \"$SSL_CERT_FILE\" -X POST \"$KELTO_API_URL/_sandbox/approve\" -d "
      "'{\"userCode\":\"" +
      shown +
      "\"}'\n\nor deny it with POST /_sandbox/deny; start the sandbox with --auto-approve to skip this.\n";
  return a;
}

// POST /mobile/v1/me/files/token: a file-service grant for the signed-in user, named for the origin
// where the file service runs.
Answer fileToken(const httplib::Request& req, State& state) {
  if (!headerIs(req, "Accept", "application/json")) return invalid("Accept must be application/json");
  if (!headerIs(req, "Cache-Control", "no-store")) return invalid("Cache-Control must be no-store");
  if (req.has_header("X-Kelto-Protocol")) {
    return invalid("X-Kelto-Protocol belongs to the media API, not to Corvane");
  }
  if (req.target.find('?') != std::string::npos) return invalid("this request takes no query");
  // The header is tested as well because a chunked request can turn out to have an empty body.
  if (!req.body.empty() || req.has_header("Transfer-Encoding")) return invalid("this request takes no body");
  auto token = bearer(req);
  // A missing token and one that is not live both end as nullopt and get the same 401. The user is
  // returned as a string of its own, so it can be used after withAccounts has returned.
  auto user =
      token ? state.withAccounts([&token](const Accounts& a) { return a.userOf(*token); }) : std::nullopt;
  if (!user) return errorAnswer(401, "UNAUTHORIZED", "a live access token is required");
  const std::string origin = state.qivOrigin();
  const Time now = state.now();
  return state.withUploads([&](Uploads& uploads) {
    const FileSettings& settings = uploads.settings();
    // A base URL from the settings wins over the origin of the running file service. With neither
    // there is nowhere to use a grant, and the 503 comes before one is issued.
    const std::string baseUrl = settings.tokenBaseUrl.empty() ? origin : settings.tokenBaseUrl;
    if (baseUrl.empty()) {
      return errorAnswer(503, "QIV_UNAVAILABLE", "the file service is not running in this sandbox", true);
    }
    auto grant = uploads.issueGrant(*user, kAppId, now);
    if (!grant) return errorAnswer(500, "INTERNAL", "the random source failed", true);
    json::Value v = json::Value::object();
    v.add("accessToken", json::Value::string(std::move(grant->first)))
        .add("tokenType", json::Value::string("Bearer"))
        .add("expiresIn", json::Value::number(std::to_string(settings.tokenSeconds)))
        .add("expiresAt", json::Value::string(formatTime(grant->second)))
        .add("baseUrl", json::Value::string(baseUrl));
    return jsonAnswer(json::write(v));
  });
}

}  // namespace

void addCorvane(Service& corvane, State& state) {
  constexpr std::string_view kDevice = "/client/v1/device-authorizations";
  // A route whose body is checked against its member set before the records see it.
  auto add = [&corvane, &state](std::string_view path, Members members, auto act) {
    // The handler keeps the span, not the names, so a member list must live as long as the route;
    // the constants above do. The body and captures stay alive until act returns, which the string
    // views handed to the records rely on.
    corvane.route(
        "POST", path, [&state, members, act](const httplib::Request& req, const Captures& captures) {
          auto body = readRequest(req, members);
          if (!body) return body.error();
          return state.withAccounts([&](Accounts& accounts) { return act(accounts, *body, captures); });
        });
  };
  add(kDevice, kCreate, [&corvane](Accounts& accounts, const Body& b, const Captures&) {
    // The port is asked for at each request, not when the route is registered.
    std::string page = "https://127.0.0.1:" + std::to_string(corvane.port()) + "/device";
    return accounts.create(member(b, "clientTransactionId"), member(b, "claimChallenge"), page);
  });
  add(std::string(kDevice) + "/recover", kRecover, [](Accounts& accounts, const Body& b, const Captures&) {
    return accounts.recover(member(b, "clientTransactionId"), member(b, "claimProof"));
  });
  // The proof only views strings of the body and must not be kept beyond the call.
  auto proof = [](const Body& b) { return Proof{member(b, "claimProof"), member(b, "deviceCode")}; };
  // The "{}" segment arrives as c[0]. Its form is not checked here: the records answer 401 for a
  // transaction they do not know.
  add(std::string(kDevice) + "/{}/poll", kProof,
      [proof](Accounts& accounts, const Body& b, const Captures& c) {
        return accounts.poll(c[0], proof(b));
      });
  add(std::string(kDevice) + "/{}/acknowledge", kAcknowledge,
      [proof](Accounts& accounts, const Body& b, const Captures& c) {
        return accounts.acknowledge(c[0], proof(b), member(b, "deliveryId"));
      });
  add(std::string(kDevice) + "/{}/cancel", kProof,
      [proof](Accounts& accounts, const Body& b, const Captures& c) {
        return accounts.cancel(c[0], proof(b));
      });
  add("/client/v1/native/auth/refresh", kSession, [](Accounts& accounts, const Body& b, const Captures&) {
    return accounts.refresh(member(b, "refreshToken"));
  });
  add("/client/v1/native/auth/revoke", kSession, [](Accounts& accounts, const Body& b, const Captures&) {
    return accounts.revoke(member(b, "refreshToken"));
  });
  // Registered without the helper above, whose readRequest would refuse the Authorization header
  // that this route needs.
  corvane.route("POST", "/mobile/v1/me/files/token",
                [&state](const httplib::Request& req, const Captures&) { return fileToken(req, state); });
  corvane.route("GET", "/device",
                [](const httplib::Request& req, const Captures&) { return verificationPage(req); });
}

}  // namespace kelto::sandbox
