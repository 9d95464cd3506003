/*
 * Resolves the program's settings and judges the service addresses in them. Load takes the file's
 * values as a base, lays environment values and then options over them, and checks the two
 * addresses only once the winners are known. An absent setting passes Load; a command later calls
 * Require for the part it needs and gets the missing names there. JoinURL then builds request
 * addresses from a base. Nothing is kept between calls.
 */
#include "config/config.h"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>

#include "config/failure.h"
#include "json/binding.h"
#include "json/document.h"
#include "platform/ascii.h"
#include "platform/fs.h"

namespace kelto::config {

namespace {

// The message for NotRegular in readFile states this limit as 64 KiB, so the two must change
// together.
constexpr std::size_t kMaxFileBytes = 65536;

Error invalid(std::string message) {
  return failure(Code::ConfigInvalid, std::move(message));
}

// Reads the file's settings; a missing file reads as empty.
Result<Public> readFile(const std::string& path) {
  Public out;
  if (path.empty()) return out;
  auto text = platform::readSmallFile(path, kMaxFileBytes);
  if (!text) {
    switch (text.error()) {
      case platform::ReadFailure::NotFound:
        return out;
      case platform::ReadFailure::OpenFailed:
        return std::unexpected(invalid("无法读取公开配置文件"));
      case platform::ReadFailure::NotRegular:
        return std::unexpected(invalid("公开配置必须为不超过 64 KiB 的普通文件"));
      // Leaves the switch for the return below it, so a failed read gives the same message as
      // malformed JSON.
      case platform::ReadFailure::ReadFailed:
        break;
    }
    return std::unexpected(invalid("公开配置不是合法 JSON，或包含未声明字段"));
  }
  const Error notJson = invalid("公开配置不是合法 JSON，或包含未声明字段");
  auto first = json::parseFirst(*text);
  if (!first) return std::unexpected(notJson);
  // A file holding just null skips the field reader and leaves every setting empty.
  if (!first->value.isNull()) {
    json::Fields f(first->value, json::Mode::Strict);
    out.apiUrl = f.text("apiUrl");
    out.corvaneUrl = f.text("corvaneUrl");
    out.appId = f.text("appId");
    out.qivNamespace = f.text("qivNamespace");
    // One check after all four reads covers an undeclared name and a value of the wrong type.
    if (!f.ok()) return std::unexpected(notJson);
  }
  if (!first->onlySpaceFollows) return std::unexpected(invalid("公开配置只能包含一个 JSON 对象"));
  return out;
}

bool loopbackHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace

Result<std::string> DefaultPath(const platform::Lookup& lookup) {
  auto dir = platform::userConfigDir(lookup);
  if (!dir) return std::unexpected(failure(Code::ConfigMissing, "无法确定用户配置目录"));
  return platform::joinPath(platform::joinPath(*dir, "kelto"), "config.json");
}

Result<Public> Load(const std::string& path, const Public& options, const platform::Lookup& lookup) {
  auto file = readFile(path);
  if (!file) return std::unexpected(file.error());
  Public out = std::move(*file);
  struct Source {
    std::string Public::*field;
    std::string_view variable;
  };
  static constexpr std::array<Source, 4> kSources = {{
      {&Public::apiUrl, "KELTO_API_URL"},
      {&Public::corvaneUrl, "KELTO_CORVANE_URL"},
      {&Public::appId, "KELTO_APP_ID"},
      {&Public::qivNamespace, "KELTO_QIV_NAMESPACE"},
  }};
  // Later writes win, so the option must come after the variable. Empty values are skipped, so
  // neither source can clear what a lower one set.
  for (const auto& s : kSources) {
    if (std::string env = lookup(s.variable); !env.empty()) out.*s.field = std::move(env);
    if (const std::string& opt = options.*s.field; !opt.empty()) out.*s.field = opt;
  }
  // Runs on the merged values: a bad address in the file does no harm when an option replaces it.
  for (const std::string* url : {&out.apiUrl, &out.corvaneUrl}) {
    if (!url->empty() && !ValidBaseURL(*url)) {
      return std::unexpected(
          invalid("服务地址必须为 HTTPS；本机回环地址可使用 HTTP，且不能包含凭证、查询或 fragment"));
    }
  }
  return out;
}

bool ValidBaseURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) return false;
  if (u.has_userinfo() || !u.encoded_query().empty() || !u.encoded_fragment().empty()) return false;
  const std::string scheme = platform::lowerAscii(u.scheme());
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string_view host = u.encoded_host_address();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return loopbackHost(host);
}

}  // namespace kelto::config

namespace kelto::config {

Status Public::Require(Need needed) const {
  std::string missing;
  auto need = [&](bool absent, std::string_view name) {
    if (!absent) return;
    if (!missing.empty()) missing += ", ";
    missing += name;
  };
  if (needed == Need::SignIn) {
    // An empty appId counts as well formed here, so it is reported as missing below, not as
    // malformed.
    bool wellFormed = appId.size() <= 200;
    for (char c : appId) {
      // The cast matters because std::isalnum is undefined for negative char values, which
      // non-ASCII bytes can give.
      wellFormed = wellFormed && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    }
    if (!wellFormed) return std::unexpected(failure(Code::ConfigInvalid, "KELTO_APP_ID 的格式无效"));
    need(appId.empty(), "KELTO_APP_ID");
    need(corvaneUrl.empty(), "KELTO_CORVANE_URL");
  } else {
    need(apiUrl.empty(), "KELTO_API_URL");
  }
  if (!missing.empty()) return std::unexpected(failure(Code::ConfigMissing, "请设置 " + missing));
  return {};
}

}  // namespace kelto::config

namespace kelto::config {

std::optional<std::string> JoinURL(std::string_view base, std::string_view path) {
  auto parsed = boost::urls::parse_uri_reference(base);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  // No separator is added, so `path` must bring its own leading slash: "/api/" and "/v1" give
  // "/api/v1", but "v1" would give "/apiv1".
  std::string p(u.encoded_path());
  while (!p.empty() && p.back() == '/') p.pop_back();
  p += path;
  u.set_encoded_path(p);
  return std::string(u.buffer());
}

}  // namespace kelto::config
