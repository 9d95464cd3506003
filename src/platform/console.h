// The program's two output streams. Writes are unbuffered: each call is one write to the stream.
#pragma once

#include <string_view>

namespace kelto::platform {

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `text`; false when the stream refused it.
  virtual bool write(std::string_view text) = 0;
};

// Standard output or standard error of the process.
class StdOutput final : public Output {
 public:
  enum class Stream { Out, Err };
  explicit StdOutput(Stream s) : stream_(s) {}
  bool write(std::string_view text) override;

 private:
  Stream stream_;
};

}  // namespace kelto::platform
