// The extension tables of a Linux desktop, read by media_type_posix.cc; declared here for its tests.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace kelto::platform {

class MediaTypeTable {
 public:
  // shared-mime-info's globs2: "weight:type:glob[:flags]" lines, the flag "cs" marking a glob whose
  // letter case matters. The heaviest entry of an extension wins; among equals, the first.
  static MediaTypeTable fromGlobs2(std::string_view text);
  // Its older globs: "type:glob" lines; the first entry of an extension wins.
  static MediaTypeTable fromGlobs(std::string_view text);
  // mime.types: "type ext ext …" lines, extensions without their "."; the first entry wins.
  static MediaTypeTable fromMimeTypes(std::string_view text);

  bool empty() const { return exact_.empty(); }
  // The type for an extension written with its "."; empty when none is registered.
  std::string_view find(std::string_view extension) const;

 private:
  struct Entry {
    std::string type;
    int weight = 0;
  };
  // Only globs of the form "*.ext" name an extension; others (patterns, several dots, whole names) are
  // skipped, as are types that do not look like "type/subtype".
  void addGlob(std::string_view glob, std::string_view type, int weight, bool caseSensitive);
  void add(std::string_view extension, std::string_view type, int weight, bool caseSensitive);

  std::unordered_map<std::string, Entry> exact_;   // keyed as written
  std::unordered_map<std::string, Entry> folded_;  // keyed in lower case; case-insensitive entries only
};

}  // namespace kelto::platform
