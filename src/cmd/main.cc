// The entry point: wires the process to the command runner and exits with its status.
#include <string>
#include <vector>

#include "command/run.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/entry.h"
#include "platform/process.h"

int kelto::programMain(std::vector<std::string> args) {
  platform::disableCoreDumps();
  platform::installInterruptHandlers();
  platform::StdOutput out(platform::StdOutput::Stream::Out);
  platform::StdOutput err(platform::StdOutput::Stream::Err);
  auto lookup = [](std::string_view name) { return platform::environmentVariable(name); };
  platform::Context ctx;
  return command::Run(ctx, args, out, err, lookup, command::kVersion);
}
