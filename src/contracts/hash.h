// The request hash both sides compute over a request body, and the hexadecimal forms of hashes and ids.
#pragma once

#include <string>
#include <string_view>

namespace kelto::contracts {

// Lower-case hex SHA-256 of the canonical JSON form of `body`: no white space, object members in
// ascending byte order of their names, numbers as written, strings decoded and re-escaped. A body
// that is not one well-formed JSON value is hashed unchanged. Never fails.
std::string RequestHash(std::string_view body);

// 64 lower-case hexadecimal digits (a SHA-256 in hex).
bool hexHash(std::string_view s);

// `prefix` followed by 32 lower-case hexadecimal digits ("ast_", "quo_", "tsk_", "out_", "voc_").
bool prefixedId(std::string_view s, std::string_view prefix);

}  // namespace kelto::contracts
