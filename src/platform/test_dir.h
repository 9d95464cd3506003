// For this layer's tests: a private scratch directory, removed with everything in it at the end.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace kelto::platform {

class TestDir {
 public:
  TestDir() {
    std::string pattern = ::testing::TempDir() + "kelto-platform-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();  // tests must never write elsewhere
    path_ = pattern;
  }
  ~TestDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes `text` to `name` inside the directory and returns its path.
  std::string file(std::string_view name, std::string_view text) const {
    const std::string p = *this / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // The permission bits of `path`, without following a final link.
  static mode_t mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

 private:
  std::string path_;
};

// The failure of an operation, or nullopt when it succeeded.
template <class T>
std::optional<FileFailure> failed(const std::expected<T, FileFailure>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace kelto::platform
