/*
 * Feeds small hand-written tables to the parsers and compares lookups with the expected types,
 * then asks the system's own table through mediaTypeFor. The parser tests need no files and give
 * the same result on any machine; the last test depends on what is installed and skips itself when
 * it finds no table.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/media_type.h"
#include "platform/media_type_posix.h"

namespace kelto::platform {
namespace {

TEST(MediaTypeTest, ExtensionIsTheTextFromTheLastDot) {
  // A dot in a directory's name, or one that a backslash follows, starts no extension.
  const struct {
    const char* path;
    const char* extension;
  } cases[] = {
      {"/d/photo.JPG", ".JPG"}, {"/d/archive.tar.gz", ".gz"}, {"/d/.profile", ".profile"},
      {"/d/name.", "."},        {"/d.dir/file", ""},          {"/d/a.b\\c", ""},
      {"/d/file", ""},
  };
  // ".profile" shows that a name starting with its only dot is all extension; "/d/name." yields a
  // lone dot, not an empty result.
  for (const auto& c : cases) EXPECT_EQ(extensionOf(c.path), c.extension) << c.path;
}

// ".c" is listed twice: the "cs" line fills only the exact map, the plain one also the lower-case
// map. ".C" still gives C++, because the exact map is asked first.
TEST(MediaTypeTest, Globs2WeighsEntriesAndKeepsCaseSensitiveOnesExact) {
  // The order of a real file: heaviest first; within a weight, as written.
  const auto table = MediaTypeTable::fromGlobs2(
      "# comment\n"
      "80:text/html:*.html\n"
      "50:text/x-c++src:*.C:cs\n"
      "50:text/x-csrc:*.c:cs\n"
      "50:text/x-csrc:*.c\n"
      "50:image/jpeg:*.jpg\n"
      "50:image/x-other:*.jpg\n"  // an equal weight does not replace
      "40:text/x-lower:*.html\n"  // nor a lighter one
      "90:image/png:*.png\n"
      "60:application/x-sharedlib:*.so.[0-9]*\n"
      "50:application/gzip:*.tar.gz\n"
      "50:text/x-readme:README\n"
      "50:bad type:*.bad\n"
      "x:image/x-noweight:*.nw\n"
      "50:application/x-star:*.s*t\n");
  // An empty type marks a line that must be skipped: a second dot for ".gz" and ".so", a space in
  // the type for ".bad", an unreadable weight for ".nw", a wildcard for ".s*t". ".cs" shows that a
  // flag is not taken for an extension.
  const struct {
    const char* extension;
    std::string_view type;
  } cases[] = {
      {".html", "text/html"},
      {".HTML", "text/html"},
      {".C", "text/x-c++src"},
      {".c", "text/x-csrc"},
      {".jpg", "image/jpeg"},
      {".JpG", "image/jpeg"},
      {".png", "image/png"},
      {".gz", ""},
      {".so", ""},
      {".bad", ""},
      {".nw", ""},
      {".s*t", ""},
      {".cs", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(table.find(c.extension), c.type) << c.extension;
}

TEST(MediaTypeTest, OlderGlobsAndMimeTypesKeepTheFirstEntry) {
  const auto globs = MediaTypeTable::fromGlobs("text/plain:*.txt\ntext/x-log:*.txt\nimage/gif:*.gif\n");
  // The upper-case spelling is found through the lower-case map, and the second type listed for it
  // has not replaced the first.
  EXPECT_EQ(globs.find(".TXT"), "text/plain");
  EXPECT_EQ(globs.find(".gif"), "image/gif");

  const auto types = MediaTypeTable::fromMimeTypes(
      "# type\textensions\n"
      "application/octet-stream\n"
      "audio/mpeg\t\t\t\tmpga mpega mp2 mp3 m4a\n"
      "audio/x-mpeg-other mp3\n"
      "video/mp4 mp4 mp4v mpg4\r\n");
  EXPECT_EQ(types.find(".mp3"), "audio/mpeg");
  EXPECT_EQ(types.find(".M4A"), "audio/mpeg");
  EXPECT_EQ(types.find(".mpg4"), "video/mp4") << "a CR line end is no part of the last extension";
  // The octet-stream line names no extensions, so it registers nothing.
  EXPECT_EQ(types.find(".bin"), "");
  EXPECT_TRUE(MediaTypeTable::fromMimeTypes("# nothing\n").empty());
}

TEST(MediaTypeTest, UnknownOrMissingExtensionsAreOctetStream) {
  EXPECT_EQ(mediaTypeFor(""), "application/octet-stream");
  // Unlike the empty extension, which is answered at once, this one goes through the table and
  // finds no entry.
  EXPECT_EQ(mediaTypeFor(".kelto-never-registered"), "application/octet-stream");
  EXPECT_EQ(mediaTypeFor(extensionOf("/d/no-extension")), "application/octet-stream");
}

TEST(MediaTypeTest, ThePlatformTableIsFound) {
  if (!std::filesystem::exists("/usr/share/mime/globs2") && !std::filesystem::exists("/etc/mime.types")) {
    GTEST_SKIP() << "no media-type table on this system";
  }
  EXPECT_EQ(mediaTypeFor(".png"), "image/png");
  EXPECT_EQ(mediaTypeFor(".PNG"), "image/png");
}

}  // namespace
}  // namespace kelto::platform
