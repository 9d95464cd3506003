// kelto-mcp's command line, as the operator writes it in the host's configuration of the server.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server.h"
#include "platform/lookup.h"

namespace kelto::mcp {

inline constexpr std::string_view kUsage =
    "usage: kelto-mcp [--max-points-per-task N] [--max-points-total N] [--root DIR]... [--read-only]\n"
    "                 [--tools NAME,NAME...]\n"
    "Serves kelto's commands as MCP tools on standard input and output.\n"
    "  --max-points-per-task N  the most one paid call may spend, in points\n"
    "  --max-points-total N     the most this run of the server may submit, in points\n"
    "                           (paid tools answer an error unless both are given)\n"
    "  --root DIR               a directory files may be read from and written to (repeatable)\n"
    "  --read-only              list no paid, destructive, uploading or sign-in-changing tool\n"
    "  --tools A,B,C            list only these tools\n"
    "  --help, --version\n";

struct Options {
  std::optional<std::string> maxPerTask, maxTotal;
  std::vector<std::string> roots;
  bool readOnly = false;
  std::optional<std::vector<std::string>> tools;
  bool help = false;
  bool version = false;
};

// The options of `args`; the message of the first defect otherwise.
std::expected<Options, std::string> readOptions(const std::vector<std::string>& args);

// The server's settings from the options: the caps read exactly, the roots resolved, the tools chosen,
// the state directories under the user's configuration directory. The message of the first defect
// otherwise.
std::expected<Settings, std::string> settingsFor(const Options& options, const platform::Lookup& lookup);

}  // namespace kelto::mcp
