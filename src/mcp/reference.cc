// Writes kelto-mcp's manual page to standard output, at build time.
#include <string>
#include <vector>

#include "command/run.h"
#include "mcp/manual.h"
#include "platform/console.h"
#include "platform/entry.h"

int kelto::programMain(std::vector<std::string>) {
  platform::StdOutput out(platform::StdOutput::Stream::Out);
  return out.write(mcp::manPage(command::kVersion)) ? 0 : 1;
}
