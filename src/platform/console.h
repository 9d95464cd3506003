// The program's two output streams. Writes are unbuffered: each call is one write to the stream.
#pragma once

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

}  // namespace kelto::platform
