/*
 * Checks which module files loadKeyring accepts and the exact reason it gives for each refusal.
 * The fixture copies a real, loadable module into a directory of its own, and each test then
 * changes one thing about it: mode, owner, or the path it is reached by. As the module is known to
 * load otherwise, a null result can be put down to that change.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/keyring_module.h"
#include "testing/temp_dir.h"

namespace kelto::platform {
namespace {

// A module is code that runs with the user's open store: one that someone else could have put in place
// is never loaded.
class KeyringLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(moduleDir_.c_str(), 0700), 0);
    std::filesystem::copy_file(KELTO_TEST_PLANTED_MODULE, module_);
    // Set explicitly, so the result depends neither on the umask nor on the mode of the copied
    // file.
    ASSERT_EQ(::chmod(module_.c_str(), 0755), 0);
  }

  // Declaration order matters: each of the next two members is initialized from the one before it.
  test::TempDir dir_;
  const std::string moduleDir_ = dir_ / "lib";
  const std::string module_ = moduleDir_ + "/" + kSecretModule;
};

// Either write bit is enough for a refusal: 0757 has the one for others, 0775 the one for the
// group. The sticky bit does not help a directory, and the reason shows it as mode 1777.
TEST_F(KeyringLoaderTest, LoadsOnlyAModuleNobodyElseCouldHavePlanted) {
  const struct {
    const char* what;
    mode_t dirMode;
    mode_t fileMode;
    bool loads;
    std::string why;  // what the debug line says
  } cases[] = {
      {"private", 0700, 0755, true, module_},
      {"read-only for others", 0755, 0444, true, module_},
      {"world-writable directory", 0777, 0755, false,
       "refused " + module_ + ": its directory may be written by its group or others (mode 0777)"},
      {"group-writable directory", 0770, 0755, false,
       "refused " + module_ + ": its directory may be written by its group or others (mode 0770)"},
      {"sticky world-writable directory", 01777, 0755, false,
       "refused " + module_ + ": its directory may be written by its group or others (mode 1777)"},
      {"world-writable file", 0755, 0757, false,
       "refused " + module_ + ": it may be written by its group or others (mode 0757)"},
      {"group-writable file", 0755, 0775, false,
       "refused " + module_ + ": it may be written by its group or others (mode 0775)"},
  };
  for (const auto& c : cases) {
    // Both modes are set for every case, so none depends on the case before it.
    ASSERT_EQ(::chmod(moduleDir_.c_str(), c.dirMode), 0);
    ASSERT_EQ(::chmod(module_.c_str(), c.fileMode), 0);
    std::string why;
    EXPECT_EQ(loadKeyring(module_, &why) != nullptr, c.loads) << c.what;
    EXPECT_EQ(why, c.why) << c.what;
  }
}

TEST_F(KeyringLoaderTest, RefusesALinkAndFindsNothingWhereNothingIs) {
  // Loaded first, so the later loads reuse its descriptor number: a reused number never brings it back.
  auto planted = loadKeyring(module_);
  // Fatal on failure, because the next line dereferences the pointer.
  ASSERT_NE(planted, nullptr);
  EXPECT_EQ(planted->Get("service", "name"), "planted");

  const std::string link = dir_ / kSecretModule;
  // The link leads to the very module that just loaded, so only its being a link can cause the
  // refusal.
  ASSERT_EQ(::symlink(module_.c_str(), link.c_str()), 0);
  std::string why;
  EXPECT_EQ(loadKeyring(link, &why), nullptr);
  EXPECT_EQ(why, "refused " + link + ": it is a symbolic link");
  EXPECT_EQ(loadKeyring(moduleDir_ + "/missing.so", &why), nullptr);
  EXPECT_EQ(why, "no " + moduleDir_ + "/missing.so");
  // A plain file that passes the ownership checks and fails only in dlopen. The rest of the
  // message is the loader's own wording, so just the beginning is compared.
  const std::string text = dir_.file("not-a-module.so", "text");
  EXPECT_EQ(loadKeyring(text, &why), nullptr);
  EXPECT_TRUE(why.starts_with("cannot load " + text + ": ")) << why;
}

TEST_F(KeyringLoaderTest, RefusesAModuleOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  ASSERT_EQ(::chown(module_.c_str(), 4242, 4242), 0);
  std::string why;
  EXPECT_EQ(loadKeyring(module_, &why), nullptr) << "a file of another user";
  EXPECT_EQ(why, "refused " + module_ + ": it belongs to user 4242, neither root nor the user running kelto");
  // The file goes back to root before the directory is given away, leaving the directory as the
  // only cause of the next refusal.
  ASSERT_EQ(::chown(module_.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(moduleDir_.c_str(), 4242, 4242), 0);
  EXPECT_EQ(loadKeyring(module_), nullptr) << "a directory of another user";
  ASSERT_EQ(::chown(moduleDir_.c_str(), 0, 0), 0);
  EXPECT_NE(loadKeyring(module_), nullptr) << "root's own";
}

}  // namespace
}  // namespace kelto::platform
