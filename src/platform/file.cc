// What an open file does the same way on every system; the system's own calls are in file_<system>.cc.
#include <utility>

#include "platform/file.h"

namespace kelto::platform {

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() {
  (void)close();
}

}  // namespace kelto::platform
