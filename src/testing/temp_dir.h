// A scratch directory for a test: fresh, private to it, removed with everything in it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/crypto.h"

namespace kelto::test {

class TempDir {
 public:
  TempDir() {
    // A new directory under an unguessable name, readable by the owner alone where permissions are
    // bits. Without a directory of their own the tests would write elsewhere; stop instead.
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    for (int attempt = 0; attempt < 100 && path_.empty() && !ec; ++attempt) {
      const auto name = platform::randomHex(6);
      if (!name) break;
      const auto dir = base / ("kelto-test-" + *name);
      if (std::filesystem::create_directory(dir, ec)) {
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        path_ = dir.string();
      }
    }
    if (path_.empty()) {
      std::fprintf(stderr, "kelto tests: no temporary directory: %s\n", ec.message().c_str());
      std::abort();
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes `text` to `name` below the directory (creating the directories on the way) and returns its
  // path.
  std::string file(std::string_view name, std::string_view text) const {
    const std::filesystem::path p = std::filesystem::path(path_) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p.string();
  }

  // The permission bits of `path`, without following a final link (as the system reports them: on
  // Windows they say only whether the file is read-only).
  static unsigned mode(const std::string& path) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(path, ec);
    EXPECT_FALSE(ec) << path;
    return static_cast<unsigned>(st.permissions() & std::filesystem::perms::mask);
  }

 private:
  std::string path_;
};

}  // namespace kelto::test
