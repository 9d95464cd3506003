// The program's two output streams. Writes are unbuffered: each call is one write to the stream.
#pragma once

#include <memory>
#include <string_view>

namespace kelto::platform {

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `text`; false when the stream refused it.
  virtual bool write(std::string_view text) = 0;
  // True when the stream is an interactive terminal, where lines meant for people may be redrawn in
  // place. Streams that are not the process's own are never terminals.
  virtual bool terminal() const { return false; }
};

// Standard output or standard error of the process.
class StdOutput final : public Output {
 public:
  enum class Stream { Out, Err };
  explicit StdOutput(Stream s) : stream_(s) {}
  bool write(std::string_view text) override;
  bool terminal() const override;  // terminal_<system>.cc

 private:
  Stream stream_;
};

// The pipe numbered `number` (decimal, above 2) that this process inherited open for writing, as
// an Output that owns it and keeps it from the process's own children; null when `number` names no such
// descriptor, and always on Windows.
std::unique_ptr<Output> inheritedOutput(std::string_view number);

}  // namespace kelto::platform
