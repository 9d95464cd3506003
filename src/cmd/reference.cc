// The build's writer of kelto's shell completion scripts and manual page: `kelto-reference bash|zsh|man`
// prints one of them, made from the command table kelto is built from.
#include <string>
#include <vector>

#include "command/reference.h"
#include "command/run.h"
#include "platform/console.h"
#include "platform/entry.h"

int kelto::programMain(std::vector<std::string> args) {
  platform::StdOutput out(platform::StdOutput::Stream::Out);
  const std::string what = args.size() == 1 ? args.front() : "";
  std::string text;
  if (what == "bash") {
    text = command::bashCompletion();
  } else if (what == "zsh") {
    text = command::zshCompletion();
  } else if (what == "man") {
    text = command::manPage(command::kVersion);
  } else {
    platform::StdOutput(platform::StdOutput::Stream::Err).write("usage: kelto-reference bash|zsh|man\n");
    return 2;
  }
  return out.write(text) ? 0 : 1;
}
