// Shared by the HTTP layers of this layer only (never included above it): what a request may carry and
// which hosts and proxies it goes to.
#pragma once

#include <string>
#include <string_view>

#include "platform/http.h"

namespace kelto::platform::http {

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// RFC 9110 token: what a method or a header name may be made of.
bool validToken(std::string_view s);

// A header value must not be able to start another header or cut the request short.
bool validValue(std::string_view s);

// Loopback targets never go through a proxy: a proxy could not reach them, and the local sandbox and
// test servers live there. `host` as a URL writes it: a name, an IPv4 address, or an IPv6 address in
// brackets.
bool isLoopback(std::string_view host);

// The proxy for a request to `host` over `scheme` ("http" or "https"): HTTPS_PROXY or HTTP_PROXY (upper
// case first, then lower case), "" when there is none, the host is loopback, or NO_PROXY / no_proxy (a
// comma-separated list of host names, each also matching its subdomains; "*" matches all) names it.
std::string proxyFor(const Lookup& env, std::string_view scheme, std::string_view host);

}  // namespace kelto::platform::http
