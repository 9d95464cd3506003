// The MCP server: reads requests from standard input, runs each tool call as a `kelto --json` child,
// and writes nothing but MCP messages to standard output. One loop watches standard input and every
// child; a bounded number of children run at once and the other calls wait their turn.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contracts/amount.h"
#include "mcp/quote_store.h"
#include "mcp/seal.h"
#include "mcp/spending.h"
#include "mcp/tools.h"
#include "platform/console.h"

namespace kelto::mcp {

struct Settings {
  std::string kelto;               // the kelto program every call runs
  std::vector<std::string> roots;  // resolved directories files may be read from and written to
  std::vector<Tool> tools;         // the tools listed, in order
  std::optional<contracts::Rational> maxPerTask, maxTotal;
  std::string quoteDir;  // where the quotes this server made are kept
  std::string tempDir;   // where documents for the children are staged
  std::string version;
  std::size_t maxChildren = 4;
};

class Server {
 public:
  // `out` and `err` must outlive the server.
  Server(Settings settings, Seal seal, platform::Output& out, platform::Output& err);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until standard input ends (or the run is interrupted) and the calls in flight have ended.
  // Returns the exit status.
  int run();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto::mcp
