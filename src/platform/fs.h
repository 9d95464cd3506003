// File-system operations the program needs, behind one seam so a port replaces only this layer.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"  // Lookup

namespace kelto::platform {

// The user's configuration directory: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config; nullopt when neither is usable.
std::optional<std::string> userConfigDir(const Lookup& lookup);

// Joins path elements with the platform's separator.
std::string joinPath(std::string_view a, std::string_view b);

enum class ReadFailure {
  NotFound,    // no file at the path
  OpenFailed,  // any other failure to open it
  NotRegular,  // its status cannot be read, it is not a regular file, or it is larger than allowed
  ReadFailed,  // reading failed
};

// Reads a regular file of at most `maxBytes` bytes. Never blocks on special files and never holds
// more than maxBytes + 1 bytes.
std::expected<std::string, ReadFailure> readSmallFile(const std::string& path, std::size_t maxBytes);

}  // namespace kelto::platform
