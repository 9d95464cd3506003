// What the media-type tables share on every system.
#include "platform/media_type.h"

namespace kelto::platform {

bool plausibleMediaType(std::string_view type) {
  const std::size_t slash = type.find('/');
  // Rejects an empty half or a missing slash: "/png", "image/" and "image" all fail here.
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == type.size()) return false;
  if (type.find('/', slash + 1) != std::string_view::npos) return false;
  for (const char c : type) {
    // Bytes above 127 fail too, whether char is signed (below ' ') or unsigned (above '~').
    if (c <= ' ' || c > '~' || c == ';' || c == ',' || c == '"' || c == '\\') return false;
  }
  return true;
}

std::string_view extensionOf(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view extension = path.substr(dot);
  // In "/d.dir/file" the last dot belongs to a directory, so the path has no extension.
  if (extension.find_first_of("/\\") != std::string_view::npos) return {};
  return extension;
}

}  // namespace kelto::platform
