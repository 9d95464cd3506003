// The manual page kelto-mcp(1), written at build time from the tools themselves, so that it never drifts
// from what the server lists.
#pragma once

#include <string>
#include <string_view>

namespace kelto::mcp {

// The page in man(7) markup: synopsis, options, the host configuration, every tool with its summary and
// annotations, and the files the server keeps.
std::string manPage(std::string_view version);

}  // namespace kelto::mcp
