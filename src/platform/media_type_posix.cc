#include <charconv>

#include "platform/ascii.h"
#include "platform/fs.h"
#include "platform/media_type.h"
#include "platform/media_type_posix.h"

namespace kelto::platform {

namespace {

// The tables are a few hundred kilobytes at most; anything far larger is not one of them.
constexpr std::size_t kMaxTableBytes = 8u << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Calls `line` with each line that is neither empty nor a comment.
template <class F>
void eachLine(std::string_view text, F line) {
  // Trimming comes before the test for '#', so indented comments are skipped as well and the CR of
  // a CRLF line end is dropped. A last line without a newline still counts.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view l = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!l.empty() && l.front() != '#') line(l);
  }
}

// Splits at the first `sep`: the text before it, and the rest after it moved into `rest`.
std::string_view cut(std::string_view& rest, char sep) {
  // Without a separator the head is everything and `rest` becomes empty, which ends the loop over
  // the flags. Cutting "50:image/jpeg:*.jpg" at ':' gives "50" and leaves "image/jpeg:*.jpg".
  const std::size_t at = rest.find(sep);
  const std::string_view head = rest.substr(0, at);
  rest.remove_prefix(at == std::string_view::npos ? rest.size() : at + 1);
  return head;
}

MediaTypeTable readPlatformTable() {
  const struct {
    const char* path;
    MediaTypeTable (*read)(std::string_view);
  } sources[] = {
      {"/usr/share/mime/globs2", &MediaTypeTable::fromGlobs2},
      {"/usr/share/mime/globs", &MediaTypeTable::fromGlobs},
      {"/etc/mime.types", &MediaTypeTable::fromMimeTypes},
  };
  // The first source that yields an entry is used alone; tables are not merged. A file that cannot
  // be read, or holds no usable line, passes the turn to the next.
  for (const auto& source : sources) {
    auto text = readSmallFile(source.path, kMaxTableBytes);
    if (!text) continue;
    MediaTypeTable table = source.read(*text);
    if (!table.empty()) return table;
  }
  return {};
}

}  // namespace

MediaTypeTable MediaTypeTable::fromGlobs2(std::string_view text) {
  MediaTypeTable table;
  eachLine(text, [&](std::string_view rest) {
    const std::string_view weightText = cut(rest, ':');
    const std::string_view type = cut(rest, ':');
    const std::string_view glob = cut(rest, ':');
    bool caseSensitive = false;
    // |= does not short-circuit, so cut runs on each pass and shortens `flags` even after "cs" was
    // found; the loop relies on that to end.
    for (std::string_view flags = rest; !flags.empty();) caseSensitive |= cut(flags, ',') == "cs";
    int weight = 0;
    const auto [end, ec] = std::from_chars(weightText.data(), weightText.data() + weightText.size(), weight);
    // The whole field must be a number: "x", "5x" or an empty weight drops the line, not the
    // table.
    if (ec != std::errc() || end != weightText.data() + weightText.size()) return;
    table.addGlob(glob, type, weight, caseSensitive);
  });
  return table;
}

MediaTypeTable MediaTypeTable::fromGlobs(std::string_view text) {
  MediaTypeTable table;
  eachLine(text, [&](std::string_view rest) {
    const std::string_view type = cut(rest, ':');
    // With one weight for all entries, a later one is never heavier, so the first stays.
    table.addGlob(rest, type, 0, false);
  });
  return table;
}

MediaTypeTable MediaTypeTable::fromMimeTypes(std::string_view text) {
  MediaTypeTable table;
  eachLine(text, [&](std::string_view line) {
    const std::size_t typeEnd = line.find_first_of(" \t");
    if (typeEnd == std::string_view::npos) return;  // a type without extensions
    const std::string_view type = line.substr(0, typeEnd);
    for (std::string_view rest = line.substr(typeEnd); !rest.empty();) {
      const std::size_t start = rest.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const std::size_t end = rest.find_first_of(" \t");
      // An extension that itself contains a dot, such as "tar.gz", is skipped below: extensionOf
      // returns only the text from the last dot, so it could not match.
      const std::string_view extension = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
      // Appended, not prefixed: GCC 12 at -O3 sees a false overlap in `"." + std::string(extension)`.
      if (extension.find('.') == std::string_view::npos)
        table.add(std::string(".").append(extension), type, 0, false);
    }
  });
  return table;
}

void MediaTypeTable::addGlob(std::string_view glob, std::string_view type, int weight, bool caseSensitive) {
  if (!glob.starts_with("*.")) return;
  // Drops only the '*', so "*.png" is stored as ".png", the form extensionOf returns.
  const std::string_view extension = glob.substr(1);
  // The search starts at 1 to pass over the leading dot. "*.tar.gz" fails on its second dot, and
  // "*." on its length.
  if (extension.size() < 2 || extension.find_first_of("*?[]./\\", 1) != std::string_view::npos) return;
  add(extension, type, weight, caseSensitive);
}

void MediaTypeTable::add(std::string_view extension, std::string_view type, int weight, bool caseSensitive) {
  if (!plausibleMediaType(type)) return;
  // A later entry replaces an earlier one only when it weighs more.
  const auto put = [&](std::unordered_map<std::string, Entry>& map, std::string key) {
    // For one key, weights 80 then 40 keep the first entry, 40 then 80 replace it, and 50 twice
    // keeps the first.
    auto [it, inserted] = map.try_emplace(std::move(key), Entry{std::string(type), weight});
    if (!inserted && weight > it->second.weight) it->second = Entry{std::string(type), weight};
  };
  // Every accepted entry goes into exact_, which is why empty() need not look at folded_.
  put(exact_, std::string(extension));
  if (!caseSensitive) put(folded_, lowerAscii(extension));
}

// The result points into the table and holds only while the table lives unchanged. Empty can only
// mean "not found", since add refuses an empty type.
std::string_view MediaTypeTable::find(std::string_view extension) const {
  if (auto it = exact_.find(std::string(extension)); it != exact_.end()) return it->second.type;
  if (auto it = folded_.find(lowerAscii(extension)); it != folded_.end()) return it->second.type;
  return {};
}

std::string mediaTypeFor(std::string_view extension) {
  if (extension.empty()) return std::string(kUnknownMediaType);
  // Read on first use only, so commands that upload nothing never touch the table.
  static const MediaTypeTable table = readPlatformTable();
  const std::string_view type = table.find(extension);
  return std::string(type.empty() ? kUnknownMediaType : type);
}

}  // namespace kelto::platform
