// kelto-mcp's entry point: reads the operator's options, finds kelto, and serves MCP on the standard
// streams until the host closes standard input.
#include <string>
#include <vector>

#include "command/run.h"
#include "mcp/options.h"
#include "mcp/server.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/entry.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/program.h"

// Sets up the process, reads the options and turns them into settings, then locates kelto, creates
// the seal and hands everything to the server, whose run result becomes the exit status. Bad
// options or settings end with 2; a failed write of the help or version text, or a missing random
// source, ends with 1.
int kelto::programMain(std::vector<std::string> args) {
  platform::disableCoreDumps();
  platform::installInterruptHandlers();
  platform::StdOutput out(platform::StdOutput::Stream::Out);
  platform::StdOutput err(platform::StdOutput::Stream::Err);
  auto options = mcp::readOptions(args);
  if (!options) {
    (void)err.write("kelto-mcp: " + options.error() + "\n" + std::string(mcp::kUsage));
    return 2;
  }
  // Answered before settingsFor, so a missing root or configuration directory cannot stop the help
  // or version text.
  if (options->help) return out.write(mcp::kUsage) ? 0 : 1;
  if (options->version) return out.write("kelto-mcp " + std::string(command::kVersion) + "\n") ? 0 : 1;
  auto lookup = [](std::string_view name) { return platform::environmentVariable(name); };
  auto settings = mcp::settingsFor(*options, lookup);
  if (!settings) {
    (void)err.write("kelto-mcp: " + settings.error() + "\n");
    return 2;
  }
  settings->version = std::string(command::kVersion);
  // Found now, run only when a call comes: starting contacts nothing.
  auto kelto = platform::companionProgram("kelto", KELTO_INSTALL_BINDIR);
  // A missing kelto is only reported: the server still starts, with settings->kelto left as
  // settingsFor made it.
  if (kelto) {
    settings->kelto = *kelto;
  } else {
    (void)err.write("kelto-mcp: kelto was not found beside kelto-mcp or in " KELTO_INSTALL_BINDIR
                    "; every tool call will fail\n");
  }
  auto seal = mcp::Seal::fresh();
  if (!seal) {
    (void)err.write("kelto-mcp: no random source\n");
    return 1;
  }
  mcp::Server server(std::move(*settings), std::move(*seal), out, err);
  return server.run();
}
