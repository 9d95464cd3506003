// What the HTTP layers share on every system: header lookup, request checks and the proxy rule.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>

#include "platform/console.h"
#include "platform/http.h"
#include "platform/http_rules.h"
#include "platform/product.h"

namespace kelto::platform {

namespace http {

namespace {}  // namespace

namespace {

// Narrows the view without copying, so the result points into the caller's characters. Text made
// up of blanks alone comes back empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A dotted-quad IPv4 address (four decimal numbers of at most 255, no leading zeros).
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t end = i < 3 ? s.find('.') : s.size();
    // The last number has no dot after it, so its end is the rest of the text. Refusing more than
    // three characters also keeps `v` at 999 or less, far from overflow.
    if (end == std::string_view::npos || end == 0 || end > 3) return std::nullopt;
    const std::string_view part = s.substr(0, end);
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    int v = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
    // Steps over the dot as well, except after the last number. "1.2.3.4.5" fails because the
    // fourth part is then "4.5", whose dot is not a digit.
    s.remove_prefix(i < 3 ? end + 1 : end);
  }
  return out;
}

// An IPv6 address in any of its textual forms ("::1", "0:0::1", "::ffff:127.0.0.1").
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view s) {
  // Groups are collected from the left as if "::" were absent; the zeros it stands for are put in
  // after the loop, once the number of written groups is known.
  std::array<std::uint16_t, 8> groups{};
  std::size_t count = 0;
  std::optional<std::size_t> gap;  // where "::" stands, in groups
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    const std::size_t colon = s.find(':');
    const std::string_view part = s.substr(0, colon);
    if (colon == std::string_view::npos && part.find('.') != std::string_view::npos) {
      const auto v4 = parseIPv4(part);
      if (!v4 || count + 2 > 8) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[count++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      break;
    }
    if (part.empty() || part.size() > 4 || count == 8) return std::nullopt;
    unsigned v = 0;
    for (const char c : part) {
      const int d = std::isxdigit(static_cast<unsigned char>(c)) == 0 ? -1
                    : c <= '9'                                        ? c - '0'
                                                                      : (lowerAscii(c) - 'a' + 10);
      if (d < 0) return std::nullopt;
      v = v << 4 | static_cast<unsigned>(d);
    }
    groups[count++] = static_cast<std::uint16_t>(v);
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
    // The colon after the group is already gone, so another one here means "::". A second gap
    // would make the address ambiguous and is refused. "1::" ends the loop with its gap at 1,
    // while "1:" fails below for its dangling colon.
    if (s.starts_with(":")) {
      if (gap) return std::nullopt;
      gap = count;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;
    }
  }
  // A gap has to stand for at least one group, so at most seven may be written beside it; without
  // a gap all eight are required.
  if (gap ? count > 7 : count != 8) return std::nullopt;
  std::array<std::uint16_t, 8> full{};
  const std::size_t before = gap.value_or(count);
  std::copy_n(groups.begin(), before, full.begin());
  std::copy(groups.begin() + static_cast<std::ptrdiff_t>(before),
            groups.begin() + static_cast<std::ptrdiff_t>(count),
            full.end() - static_cast<std::ptrdiff_t>(count - before));
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(full[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(full[i] & 0xff);
  }
  return out;
}

// Expects `host` in lower case and without its final dot, as proxyFor prepares it; just the
// entries are normalised here.
bool noProxyNames(std::string_view list, std::string_view host) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string entry = lowerAscii(trim(list.substr(0, comma)));
    // The entry is its own string and the list moves on before the tests, so the `continue` below
    // can't loop on the same entry.
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.empty()) continue;
    // The character before the matched ending has to be a dot: "example.com" covers
    // "api.example.com" but not "badexample.com".
    if (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                          host[host.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool validToken(std::string_view s) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || extra.find(c) != std::string_view::npos;
  });
}

bool validValue(std::string_view s) {
  // The explicit length 3 keeps the NUL in the searched set; a plain literal would end at it. A
  // line break in a value would end the header line and start another.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos;
}

// Takes the host as a URL writes it, so IPv6 has to be in brackets: "[::1]" is loopback here, a
// bare "::1" is not. One final dot is ignored, and the whole 127.x.y.z range counts.
bool isLoopback(std::string_view name) {
  std::string host = lowerAscii(name);
  if (host.ends_with('.')) host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    // A zone such as "%eth0" is cut off first, because parseIPv6 does not accept one.
    if (const auto zone = host.find('%'); zone != host.npos) host.resize(zone);
    const auto a6 = parseIPv6(host);
    if (!a6) return false;
    constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (*a6 == kLoopback) return true;
    // An IPv4 loopback address in its IPv6 form (::ffff:127.x.y.z).
    const bool mapped = std::all_of(a6->begin(), a6->begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                        (*a6)[10] == 0xff && (*a6)[11] == 0xff;
    return mapped && (*a6)[12] == 127;
  }
  const auto a4 = parseIPv4(host);
  return a4 && (*a4)[0] == 127;
}

// An empty result means a direct connection. Loopback is tested first, so no setting can send such
// a request through a proxy. For each variable the upper-case name wins, and an empty value falls
// back to the lower-case one. `scheme` is compared exactly, so "https" must arrive in lower case.
std::string proxyFor(const Lookup& env, std::string_view scheme, std::string_view host) {
  if (isLoopback(host)) return {};
  const bool tls = scheme == "https";
  std::string proxy = env(tls ? "HTTPS_PROXY" : "HTTP_PROXY");
  if (proxy.empty()) proxy = env(tls ? "https_proxy" : "http_proxy");
  if (proxy.empty()) return {};
  std::string noProxy = env("NO_PROXY");
  if (noProxy.empty()) noProxy = env("no_proxy");
  std::string name = lowerAscii(host);
  if (name.ends_with('.')) name.pop_back();
  return noProxyNames(noProxy, name) ? std::string() : proxy;
}

// A sink the caller gave wins whatever the environment says. An empty result means diagnostics are
// off, which reportExchange tests for.
DebugSink debugSink(const Lookup& env, DebugSink given) {
  if (given) return given;
  if (!debugOn(env)) return {};
  return [](std::string_view line) {
    std::string text(line);
    text += '\n';
    StdOutput(StdOutput::Stream::Err).write(text);
  };
}

namespace {

// Printable ASCII only, so that nothing a server or a library wrote can steer the terminal.
std::string printable(std::string_view s, std::size_t limit) {
  std::string out;
  for (const char c : s.substr(0, limit)) out += (c >= ' ' && c <= '~') ? c : '?';
  if (s.size() > limit) out += "...";
  return out;
}

void eraseAll(std::string& text, std::string_view part) {
  constexpr std::string_view kHidden = "[hidden]";
  // find() matches an empty string at every position, so without this return the loop would keep
  // inserting.
  if (part.empty()) return;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.replace(at, part.size(), kHidden);
    // Continuing after the replacement keeps the loop finite when `part` itself occurs in
    // "[hidden]", as "hid" does.
    at += kHidden.size();
  }
}

}  // namespace

std::string shownUrl(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return printable(url, 2048);
  const auto start = scheme + 3;
  const auto end = std::min(url.find('/', start), url.size());
  const auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return printable(url, 2048);
  return printable(std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1)), 2048);
}

std::string shownProxy(std::string_view proxy) {
  proxy = trim(proxy);
  std::string scheme = "http";
  if (const auto sep = proxy.find("://"); sep != std::string_view::npos) {
    scheme = lowerAscii(proxy.substr(0, sep));
    proxy.remove_prefix(sep + 3);
  }
  std::string_view authority = proxy.substr(0, proxy.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const auto readable = [](std::string_view s, std::string_view extra) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 || extra.find(c) != std::string_view::npos;
    });
  };
  // One odd character, such as a space, replaces the whole setting with a fixed text instead of
  // showing part of it.
  if (!readable(scheme, "+-.") || !readable(authority, "-._:[]%"))
    return "(a setting that is not an address)";
  return scheme + "://" + std::string(authority);
}

namespace {

// What a library's message about the exchange could quote that must not be shown: the URL and its
// query, the proxy setting and its user part.
std::vector<std::string_view> secretsOf(const Exchange& e) {
  // Whole values come before their parts, since eraseAll runs in this order: with the query
  // replaced first, the full URL would no longer match and its host and path would stay. The views
  // point into what `e` refers to and must not outlive it.
  std::vector<std::string_view> out = {e.url, e.proxy};
  if (const auto q = e.url.find('?'); q != std::string_view::npos) out.push_back(e.url.substr(q + 1));
  std::string_view proxy = e.proxy;
  if (const auto sep = proxy.find("://"); sep != std::string_view::npos) proxy.remove_prefix(sep + 3);
  if (const auto at = proxy.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = proxy.substr(0, at);
    out.push_back(user);
    if (const auto colon = user.find(':'); colon != std::string_view::npos)
      out.push_back(user.substr(colon + 1));
  }
  return out;
}

// Why a request that never went out did not.
std::string unsentReason(HttpFailure f) {
  switch (f) {
    case HttpFailure::Cancelled:
      return "interrupted";
    case HttpFailure::InvalidRequest:
      return "the request could not be built (its URL, method or a header)";
    default:
      return "the HTTP library could not be loaded or set up";
  }
}

}  // namespace

std::string debugLine(const Exchange& e) {
  std::string line = "kelto debug: ";
  line += printable(e.method, 32);
  line += ' ';
  line += shownUrl(e.url);
  if (!e.proxy.empty()) line += " via proxy " + shownProxy(e.proxy);
  line += ": ";
  const std::string took = std::to_string(e.took.count()) + " ms";
  if (e.status != 0) line += std::to_string(e.status);
  if (e.reason.empty()) {
    line += " in " + took;
  } else {
    std::string reason = e.reason;
    // Erasing comes before printable(), which could change or cut a secret so that it no longer
    // matched.
    for (const auto part : secretsOf(e)) eraseAll(reason, part);
    line += e.status != 0 ? ", then failed after " : "failed after ";
    line += took + ": " + printable(reason, 512);
  }
  if (e.headers != nullptr) {
    for (const std::string_view name : {"X-Request-Id", "Request-Id"}) {
      if (const auto id = findHeader(*e.headers, name)) {
        line += ", request id " + printable(*id, 128);
        break;
      }
    }
  }
  return line;
}

// An empty result means there are no words for the failure here: a transport error, an invalid
// request, or a time-out whose `expiry` carries no name.
std::string ownReason(HttpFailure f, const Expiry& expiry, std::size_t maxBody) {
  switch (f) {
    case HttpFailure::Cancelled:
      return "interrupted";
    case HttpFailure::Timeout:
      if (expiry.name().empty()) return "";
      return "the " + std::string(expiry.name()) + " time limit (" + std::to_string(expiry.limit().count()) +
             " ms) ran out";
    case HttpFailure::TooLarge:
      return "the answer's body went over " + std::to_string(maxBody) + " bytes";
    case HttpFailure::SinkFailed:
      // Also how an answer the program does not need ends: it stops reading at its first bytes.
      return "the program stopped the transfer (its reader took no more of the answer, or the request "
             "body's source failed)";
    default:
      return "";
  }
}

// `e` borrows the headers by pointer, so the line is built and handed over before returning. The
// time runs from `start` to this call.
void reportExchange(const DebugSink& sink, const Request& request,
                    const std::expected<Response, HttpError>& result,
                    std::chrono::steady_clock::time_point start, const ExchangeNotes& notes) {
  if (!sink) return;
  Exchange e{
      .method = request.method,
      .url = request.url,
      .proxy = notes.proxy,
      .status = result ? result->status : result.error().status,
      .took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start),
      .headers = result ? &result->headers : notes.headers,
      .reason = {}};
  // An empty `notes.reason` is read as a request that never went out, so a caller reporting one
  // that did has to supply a reason; otherwise a time-out would be described as a library that
  // could not be set up.
  if (!result)
    e.reason = notes.reason.empty() ? unsentReason(result.error().failure) : std::string(notes.reason);
  sink(debugLine(e));
}

}  // namespace http

std::string userAgent() {
  std::string agent(kProgram);
  agent += '/';
  agent += kVersion;
  agent += " (";
  agent += kSystem;
  agent += "; ";
  agent += kArchitecture;
  agent += ')';
  return agent;
}

// The view points into `headers` and holds as long as that list is unchanged; binding by reference
// in the loop is what makes this work. A header present with an empty value gives an empty view,
// not nullopt.
std::optional<std::string_view> findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (http::equalsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace kelto::platform
