// An output stream for the tests: it keeps what was written, or refuses every write when broken.
#pragma once

#include <string>
#include <string_view>

#include "platform/console.h"

namespace kelto::test {

class Capture final : public platform::Output {
 public:
  bool write(std::string_view s) override {
    if (broken) return false;
    text += s;
    return true;
  }

  std::string text;
  bool broken = false;
};

}  // namespace kelto::test
