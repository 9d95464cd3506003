// The entry point: wires the process to the command runner and exits with its status.
#include <cstdlib>
#include <string>
#include <vector>

#include "command/run.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  kelto::platform::disableCoreDumps();
  kelto::platform::installInterruptHandlers();
  std::vector<std::string> args(argv + 1, argv + argc);
  kelto::platform::StdOutput out(kelto::platform::StdOutput::Stream::Out);
  kelto::platform::StdOutput err(kelto::platform::StdOutput::Stream::Err);
  auto lookup = [](std::string_view name) -> std::string {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
  };
  kelto::platform::Context ctx;
  return kelto::command::Run(ctx, args, out, err, lookup, kelto::command::kVersion);
}
