// Where the running program and its companions are, and where a path really leads.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace kelto::platform {

// The directory of the running program; "" when the system cannot tell.
std::string programDir();

// The path of the companion program `name` (".exe" added on Windows): beside the running program first,
// then in `installDir`. The first one found decides, as for the credential-store module: one that is a
// link, or that others could have written, is Refused rather than sending the search on. PATH is never
// searched. NotFound when neither place has it.
std::expected<std::string, FileFailure> companionProgram(std::string_view name,
                                                         const std::string& installDir);

// The absolute path `path` leads to, every link and "." or ".." resolved; NotFound when nothing is
// there.
std::expected<std::string, FileFailure> resolvedPath(const std::string& path);

}  // namespace kelto::platform
