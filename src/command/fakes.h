// Test doubles of the command tests: captured output streams, a run of the command line (with the
// shared in-memory credential store of src/testing) and the reading of its arguments.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>

#include "command/group.h"
#include "command/run.h"
#include "platform/console.h"
#include "platform/context.h"
#include "testing/capture.h"
#include "testing/memory_keyring.h"

namespace kelto::command::fakes {

using test::Capture;

struct Outcome {
  int status = 0;
  std::string out, err;
};

// A whole command line and what it runs with.
struct Line {
  std::vector<std::string> args;
  std::map<std::string, std::string> env = {};  // without HOME or XDG_CONFIG_HOME, no configuration directory
  bool keyringAvailable = true;  // the in-memory credential store, empty, or refusing everything
  bool brokenOut = false;        // standard output refuses every write
};

inline Outcome runLine(const Line& line) {
  Capture out, err;
  out.broken = line.brokenOut;
  platform::Context ctx;
  auto lookup = [&](std::string_view k) -> std::string {
    auto it = line.env.find(std::string(k));
    return it == line.env.end() ? std::string() : it->second;
  };
  test::KeyringEntries entries;
  entries.unavailable = !line.keyringAvailable;
  const KeyringSource keys = [&] { return std::make_unique<test::MemoryKeyring>(entries); };
  const int status = Run(ctx, line.args, out, err, lookup, kVersion, keys);
  return {status, out.text, err.text};
}

// Runs a whole command line with an empty environment (so no configuration directory) and returns
// what it wrote to standard error.
inline std::string runLineErr(std::vector<std::string> args) {
  return runLine({.args = std::move(args)}).err;
}

// The error of a line that passed every check made before the configuration, in runLine's empty
// environment: the configuration fails first, for want of a configuration directory or, where the
// system always names one, of a setting.
inline ::testing::Matcher<std::string> stoppedAtConfiguration() {
  return ::testing::StartsWith("CONFIG_MISSING: ");
}

// The arguments after `group subcommand`, read as Run reads them for a group with a runner.
inline Result<Arguments> readLine(std::string_view group, std::string_view subcommand,
                                  std::span<const std::string> args) {
  const Group* g = findGroup(group);
  const Subcommand* s = g ? g->subcommand(subcommand) : nullptr;
  if (s == nullptr) return std::unexpected(usage());
  return readArguments(*s, args, Check::All);
}

}  // namespace kelto::command::fakes
