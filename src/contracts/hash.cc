/*
 * Hashes a request body by its meaning rather than its layout: the body is parsed, repeated names
 * are reduced to their last value at all depths, and the result is written with sorted members and
 * digested. Text that does not parse is digested as it stands. The two form checks are independent
 * of this and look at shape alone.
 */
#include "contracts/hash.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "json/document.h"
#include "json/writer.h"
#include "platform/crypto.h"

namespace kelto::contracts {

namespace {

// True for an empty text, so callers check the length themselves.
bool lowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A generic decoder keeps one value per name, the last one; the canonical form must not depend on
// the document model keeping repeats.
void keepLastOfEachName(json::Value& v) {
  if (v.isArray()) {
    for (json::Value& item : v.items()) keepLastOfEachName(item);
    return;
  }
  if (!v.isObject()) return;
  auto& members = v.members();
  std::unordered_map<std::string_view, std::size_t> last;
  // Later positions overwrite earlier ones: {"a":1,"a":2} leaves a at index 1, and one name
  // against two members triggers the rebuild.
  for (std::size_t i = 0; i < members.size(); ++i) last[members[i].name] = i;
  if (last.size() != members.size()) {
    // The map's keys are views into the members' names, so the flags are set before any member is
    // moved.
    std::vector<bool> keep(members.size(), false);
    for (const auto& [name, i] : last) keep[i] = true;
    std::vector<json::Member> kept;
    kept.reserve(last.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (keep[i]) kept.push_back(std::move(members[i]));
    }
    members = std::move(kept);
  }
  for (json::Member& m : members) keepLastOfEachName(m.value);
}

}  // namespace

std::string RequestHash(std::string_view body) {
  if (auto doc = json::parse(body)) {
    keepLastOfEachName(*doc);
    return platform::sha256Hex(json::write(*doc, {.sortMembers = true}));
  }
  return platform::sha256Hex(body);
}

bool hexHash(std::string_view s) {
  return s.size() == 64 && lowerHex(s);
}

bool prefixedId(std::string_view s, std::string_view prefix) {
  // The length test comes first, so substr cannot start past the end.
  return s.size() == prefix.size() + 32 && s.starts_with(prefix) && lowerHex(s.substr(prefix.size()));
}

}  // namespace kelto::contracts
