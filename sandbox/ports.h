// Where the sandbox's services listen: the ports of the command line, and the file service's port,
// which only kelto's built-in file-service origin can name.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelto::sandbox {

// The port of an "https://host[:port]" origin whose host is 127.0.0.1 or localhost, where the sandbox
// can stand in for it; nullopt for any other origin.
std::optional<int> loopbackPort(std::string_view origin);

// A port number from 0 (any free port) to 65535, as written on the command line; nullopt otherwise.
std::optional<int> portNumber(std::string_view text);

// Where the file service is to listen, or why it is not started.
struct QivPlan {
  std::optional<int> port;  // nullopt: not started
  bool asked = false;       // the port was given on the command line, so it must be free
  std::string notStarted;   // why it is not started, when it is not
};

// The file service listens on the port asked for (`--qiv-port`), else on the port of kelto's built-in
// origin when that origin is on this machine, unless `off` (KELTO_SANDBOX_QIV, null when unset) turns
// that default off: tests that run side by side leave the one port to those that use the file service
// (README.md, "Tests side by side"). The error says why the switch is refused.
std::expected<QivPlan, std::string> planQiv(std::optional<int> asked, std::string_view builtInOrigin,
                                            const char* off);

// The origin token answers name for the file service on this port: kelto's built-in origin exactly
// (without a trailing "/") when it is that origin's port, so that kelto trusts it.
std::string qivOrigin(int port, std::string_view builtInOrigin);

}  // namespace kelto::sandbox
