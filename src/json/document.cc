/*
 * Builds JSON values in memory, reads them back and parses text into them. A factory tags a value
 * with its kind and puts text, elements or members in one variant slot, which the accessors then
 * query by stored type. `parse` and `parseFirst` both run a tokenizer through `readOne`, which
 * assembles the tree and stamps each value with its source offsets; they differ in what they
 * accept after that value. `rawText` and `membersByName` hand out views and pointers into the
 * source or the value, which must outlive them.
 */
#include "json/document.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "json/text.h"
#include "json/tokenizer.h"

namespace kelto::json {

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::number(std::string literal) {
  Value v;
  v.kind_ = Kind::Number;
  v.data_ = std::move(literal);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.data_ = std::move(s);
  return v;
}

Value Value::array() {
  // An explicit empty vector makes the slot hold a vector from the start; the slot of a default
  // value holds an empty string.
  return array(std::vector<Value>());
}

Value Value::object() {
  return object(std::vector<Member>());
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.data_ = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.data_ = std::move(members);
  return v;
}

// Strings and numbers share the string slot, so both answer here. The static fallback gives arrays
// and objects a reference that stays valid after the call.
const std::string& Value::text() const {
  static const std::string kNone;
  const auto* p = std::get_if<std::string>(&data_);
  return p ? *p : kNone;
}

const std::vector<Value>& Value::items() const {
  static const std::vector<Value> kNone;
  const auto* p = std::get_if<std::vector<Value>>(&data_);
  return p ? *p : kNone;
}

std::vector<Value>& Value::items() {
  // A vector already in the slot is returned as it is; otherwise `emplace` destroys what the slot
  // held, so text read earlier by reference is gone, while `kind_` stays the same.
  if (auto* p = std::get_if<std::vector<Value>>(&data_)) return *p;
  return data_.emplace<std::vector<Value>>();
}

const std::vector<Member>& Value::members() const {
  static const std::vector<Member> kNone;
  const auto* p = std::get_if<std::vector<Member>>(&data_);
  return p ? *p : kNone;
}

std::vector<Member>& Value::members() {
  if (auto* p = std::get_if<std::vector<Member>>(&data_)) return *p;
  return data_.emplace<std::vector<Member>>();
}

Value& Value::add(std::string name, Value v) {
  // Testing the kind first keeps `members()` from replacing the slot of another kind. Appending
  // can reallocate, which invalidates pointers to earlier members.
  if (kind_ == Kind::Object) members().push_back(Member{std::move(name), std::move(v)});
  return *this;
}

Value& Value::push(Value v) {
  if (kind_ == Kind::Array) items().push_back(std::move(v));
  return *this;
}

namespace {

// Reads one value from the tokenizer without recursion. Children wait on shared stacks and move
// into an exactly sized container when it closes, so a large document carries no spare capacity.
std::optional<Value> readOne(Tokenizer& reader, int maxDepth) {
  struct Frame {
    bool object;
    std::size_t begin;
    std::size_t firstValue;  // index of the frame's first child in `values`
    std::size_t firstName;   // and of its first member name in `names`
    std::string name;        // the member name this container will be stored under
  };
  std::vector<Frame> frames;
  std::vector<Value> values;
  std::vector<std::string> names;
  std::string name;
  // Containers that may be open at once; a value needing one more lies too deep.
  const std::size_t limit = static_cast<std::size_t>(std::max(maxDepth, -1)) + 1;

  while (true) {
    auto tok = reader.next();
    if (!tok) return std::nullopt;
    Value done;
    switch (tok->kind) {
      case TokenKind::Name:
        name = std::move(tok->text);
        continue;
      case TokenKind::BeginObject:
      case TokenKind::BeginArray:
        // With maxDepth 2 the limit is 3: a third open array is accepted, a fourth refused. A
        // negative maxDepth gives limit 0 and refuses every value.
        if (frames.size() >= limit) return std::nullopt;
        frames.push_back(Frame{tok->kind == TokenKind::BeginObject, tok->begin, values.size(), names.size(),
                               std::move(name)});
        continue;
      case TokenKind::EndObject:
      case TokenKind::EndArray: {
        Frame& f = frames.back();
        const auto first = values.begin() + static_cast<std::ptrdiff_t>(f.firstValue);
        if (f.object) {
          std::vector<Member> members;
          members.reserve(static_cast<std::size_t>(values.end() - first));
          // Each child of an object pushed one name and one value, and nested containers have
          // already removed theirs, so both runs pair up by position.
          for (std::size_t i = f.firstValue, k = f.firstName; i < values.size(); ++i, ++k) {
            members.push_back(Member{std::move(names[k]), std::move(values[i])});
          }
          names.resize(f.firstName);
          done = Value::object(std::move(members));
        } else {
          done = Value::array(
              std::vector<Value>(std::make_move_iterator(first), std::make_move_iterator(values.end())));
        }
        values.erase(first, values.end());
        done.setSource(f.begin, tok->end);
        // The name must leave the frame before the pop destroys it; the shared tail below then
        // stores the container like a scalar.
        name = std::move(f.name);
        frames.pop_back();
        break;
      }
      case TokenKind::String:
        done = Value::string(std::move(tok->text));
        break;
      case TokenKind::Number:
        done = Value::number(std::move(tok->text));
        break;
      case TokenKind::True:
      case TokenKind::False:
        done = Value::boolean(tok->kind == TokenKind::True);
        break;
      case TokenKind::Null:
        break;
      case TokenKind::End:
        return std::nullopt;
    }
    if (tok->kind != TokenKind::EndObject && tok->kind != TokenKind::EndArray) {
      if (frames.size() >= limit) return std::nullopt;
      done.setSource(tok->begin, tok->end);
    }
    if (frames.empty()) return done;
    if (frames.back().object) names.push_back(std::move(name));
    name.clear();
    values.push_back(std::move(done));
  }
}

}  // namespace

std::optional<Value> parse(std::string_view text, ParseOptions options) {
  Tokenizer reader(text);
  auto v = readOne(reader, options.maxDepth);
  if (!v) return std::nullopt;
  auto end = reader.next();
  // Asking for one more token makes trailing text an error, since only white space may come before
  // End.
  if (!end || end->kind != TokenKind::End) return std::nullopt;
  return v;
}

std::optional<FirstValue> parseFirst(std::string_view text, ParseOptions options) {
  Tokenizer reader(text);
  auto v = readOne(reader, options.maxDepth);
  if (!v) return std::nullopt;
  std::size_t pos = reader.offset();
  if (!v->isArray() && !v->isObject() && pos < text.size() && !isSpace(text[pos])) return std::nullopt;
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  return FirstValue{std::move(*v), pos == text.size()};
}

std::string_view rawText(std::string_view source, const Value& v) {
  const std::size_t b = v.sourceBegin(), e = v.sourceEnd();
  // A built value has offsets 0,0 and yields an empty view, as do offsets reaching past a shorter
  // source.
  if (b > e || e > source.size()) return {};
  return source.substr(b, e - b);
}

std::optional<MembersByName> membersByName(const Value& v) {
  if (!v.isObject()) return std::nullopt;
  MembersByName out;
  for (const Member& m : v.members()) out[m.name] = &m.value;
  return out;
}

}  // namespace kelto::json
