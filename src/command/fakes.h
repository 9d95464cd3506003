// Test doubles of the command tests: captured output streams, an in-memory credential store, a scratch
// directory, a run of the command line and the reading of its arguments.
#pragma once

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/group.h"
#include "command/run.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/keyring.h"

namespace kelto::command::testing {

class Capture final : public platform::Output {
 public:
  bool write(std::string_view text) override {
    if (broken) return false;
    text_ += text;
    return true;
  }
  std::string text_;
  bool broken = false;
};

// A credential store with no entries, or one that refuses everything.
class MemoryKeyring final : public platform::Keyring {
 public:
  explicit MemoryKeyring(bool available = true) : available_(available) {}
  std::expected<std::string, platform::KeyringFailure> Get(std::string_view service,
                                                           std::string_view name) override {
    if (!available_) return std::unexpected(platform::KeyringFailure::Unavailable);
    auto it = entries_.find({std::string(service), std::string(name)});
    if (it == entries_.end()) return std::unexpected(platform::KeyringFailure::NotFound);
    return it->second;
  }
  std::expected<void, platform::KeyringFailure> Set(std::string_view service, std::string_view name,
                                                    std::string_view text) override {
    if (!available_) return std::unexpected(platform::KeyringFailure::Unavailable);
    entries_[{std::string(service), std::string(name)}] = std::string(text);
    return {};
  }
  std::expected<void, platform::KeyringFailure> Delete(std::string_view service,
                                                       std::string_view name) override {
    if (!available_) return std::unexpected(platform::KeyringFailure::Unavailable);
    if (entries_.erase({std::string(service), std::string(name)}) == 0) {
      return std::unexpected(platform::KeyringFailure::NotFound);
    }
    return {};
  }
  std::expected<void, platform::KeyringFailure> DeleteAll(std::string_view service) override {
    if (!available_) return std::unexpected(platform::KeyringFailure::Unavailable);
    std::erase_if(entries_, [&](const auto& e) { return e.first.first == service; });
    return {};
  }

 private:
  bool available_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

// A fresh directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelto-command-XXXXXX").string();
    // Without a directory of their own the tests would write elsewhere; stop instead.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `text` to the file `name` inside the directory and returns its path.
  std::string file(const std::string& name, std::string_view text) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

 private:
  std::string path_;
};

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
  const KeyringSource keys = [&] { return std::make_unique<MemoryKeyring>(line.keyringAvailable); };
  const int status = Run(ctx, line.args, out, err, lookup, kVersion, keys);
  return {status, out.text_, err.text_};
}

// Runs a whole command line with an empty environment (so no configuration directory) and returns
// what it wrote to standard error.
inline std::string runLineErr(std::vector<std::string> args) {
  return runLine({.args = std::move(args)}).err;
}

// The arguments after `group subcommand`, read as Run reads them for a group with a runner.
inline Result<Arguments> readLine(std::string_view group, std::string_view subcommand,
                                  std::span<const std::string> args) {
  const Group* g = findGroup(group);
  const Subcommand* s = g ? g->subcommand(subcommand) : nullptr;
  if (s == nullptr) return std::unexpected(usage());
  return readArguments(*s, args, Check::All);
}

}  // namespace kelto::command::testing
