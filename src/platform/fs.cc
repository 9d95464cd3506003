/*
 * Recognises temporary file names by their shape alone, without touching the file system.
 */
#include "platform/fs.h"

#include <algorithm>

namespace kelto::platform {

bool temporaryName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  const auto lowerHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  // The length is tested first, so prefix and suffix cannot overlap and the range checked for
  // digits is exactly 16 characters.
  return name.size() == prefix.size() + 16 + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                     name.end() - static_cast<std::ptrdiff_t>(suffix.size()), lowerHex);
}

}  // namespace kelto::platform
