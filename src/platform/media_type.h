// The platform's table from file-name extensions to media types.
#pragma once

#include <string>
#include <string_view>

namespace kelto::platform {

inline constexpr std::string_view kUnknownMediaType = "application/octet-stream";

// The extension of a path: the text from its last "." to its end, the "." included; empty when the
// path has no "." or a "/" or "\" follows the last one.
std::string_view extensionOf(std::string_view path);

// "type/subtype" in printable ASCII without spaces or parameters: what a request may carry as is.
bool plausibleMediaType(std::string_view type);

// The media type the platform registers for `extension` (".png"); kUnknownMediaType when the extension
// is empty or nothing is registered for it. An entry written in exactly the extension's letter case
// comes first, then one that matches regardless of ASCII case (unless the table marks it
// case-sensitive). The table is read on the first call, once (on Windows the registry, whose names
// ignore case, is asked at each call).
std::string mediaTypeFor(std::string_view extension);

}  // namespace kelto::platform
