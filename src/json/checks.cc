#include "json/checks.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/text.h"

namespace kelto::json {

namespace {

// Walks the value beginning with `first` (lying at `depth`) without recursion: every value deeper
// than maxDepth fails, as does a member name repeated in one object (lower-cased first when `fold`).
bool walk(Tokenizer& reader, const Token& first, int depth, int maxDepth, bool fold) {
  struct Level {
    bool object;
    std::unordered_set<std::string> names;
  };
  std::vector<Level> levels;
  Token tok = first;
  while (true) {
    if (static_cast<long long>(depth) + static_cast<long long>(levels.size()) > maxDepth) return false;
    switch (tok.kind) {
      case TokenKind::BeginObject:
      case TokenKind::BeginArray:
        levels.push_back(Level{tok.kind == TokenKind::BeginObject, {}});
        break;
      case TokenKind::String:
      case TokenKind::Number:
      case TokenKind::True:
      case TokenKind::False:
      case TokenKind::Null:
        break;
      default:
        return false;
    }
    // Find the next value to check, closing the containers that end on the way.
    while (true) {
      if (levels.empty()) return true;
      Level& level = levels.back();
      if (reader.more()) {
        if (level.object) {
          auto name = reader.next();
          if (!name || name->kind != TokenKind::Name) return false;
          if (!level.names.insert(fold ? lowerName(name->text) : std::move(name->text)).second) return false;
        }
        auto value = reader.next();
        if (!value) return false;
        tok = std::move(*value);
        break;
      }
      auto close = reader.next();
      if (!close || close->kind != (level.object ? TokenKind::EndObject : TokenKind::EndArray)) return false;
      levels.pop_back();
    }
  }
}

}  // namespace

bool jsonValue(Tokenizer& reader, const Token& first, int depth) {
  return walk(reader, first, depth, 32, false);
}

bool uniqueObject(std::string_view text) {
  Tokenizer reader(text);
  auto first = reader.next();
  if (!first || first->kind != TokenKind::BeginObject) return false;
  if (!jsonValue(reader, *first, 0)) return false;
  auto end = reader.next();
  return end && end->kind == TokenKind::End;
}

bool unambiguous(std::string_view text, int maxDepth) {
  Tokenizer reader(text);
  auto first = reader.next();
  if (!first || !walk(reader, *first, 0, maxDepth, true)) return false;
  auto end = reader.next();
  return end && end->kind == TokenKind::End;
}

}  // namespace kelto::json
