// The document model: a parsed value keeps member order, repeated names, number text and where each
// value stood in its source text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelto::json {

struct Member;

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value() = default;
  static Value null();
  static Value boolean(bool b);
  static Value number(std::string literal);  // literal must be valid JSON number text
  static Value string(std::string s);
  // Empty containers have their own overloads: a defaulted vector argument would need Member
  // complete inside this class, which some compilers refuse.
  static Value array();
  static Value array(std::vector<Value> items);
  static Value object();
  static Value object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isBool() const { return kind_ == Kind::Bool; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isString() const { return kind_ == Kind::String; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isObject() const { return kind_ == Kind::Object; }

  bool asBool() const { return bool_; }
  // String text (decoded) or number literal text; empty for other kinds.
  const std::string& text() const;
  // Elements of an array / members of an object; empty for other kinds. The mutable forms are meant
  // for arrays and objects: on another kind they hand out an empty container that `write` ignores.
  const std::vector<Value>& items() const;
  std::vector<Value>& items();
  const std::vector<Member>& members() const;
  std::vector<Member>& members();

  // Builders for writing records in declaration order.
  Value& add(std::string name, Value v);  // appends a member (object only); returns *this
  Value& push(Value v);                   // appends an element (array only); returns *this

  // Where the value stood in the text it was parsed from ([begin, end) offsets); 0,0 when built.
  std::size_t sourceBegin() const { return begin_; }
  std::size_t sourceEnd() const { return end_; }
  void setSource(std::size_t b, std::size_t e) {
    begin_ = b;
    end_ = e;
  }

 private:
  // One slot for text, elements or members keeps a parsed document of many small values compact.
  std::variant<std::string, std::vector<Value>, std::vector<Member>> data_;
  std::size_t begin_ = 0, end_ = 0;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
};

struct Member {
  std::string name;
  Value value;
};

inline Value Value::null() {
  return Value();
}

// Nesting deeper than this is refused by `parse`, which bounds memory and recursion for any input.
inline constexpr int kMaxParseDepth = 512;

struct ParseOptions {
  int maxDepth = kMaxParseDepth;  // a value inside more than maxDepth containers is an error
};

// Parses exactly one JSON value with optional surrounding white space. nullopt on any syntax error,
// trailing text, or nesting beyond the limit.
std::optional<Value> parse(std::string_view text, ParseOptions options = {});

// Parses the first JSON value of the text and reports what follows it, for readers that tell
// "not JSON" apart from "more than one value". nullopt when there is no valid first value. A
// top-level scalar directly followed by a character other than white space (`nullx`, `1a`, `"a"b`) is
// a syntax error, as a streaming reader cannot tell where such a value ends; an array or object ends
// at its closing delimiter, so `{}x` is a value followed by trailing text.
struct FirstValue {
  Value value;
  bool onlySpaceFollows = false;
};
std::optional<FirstValue> parseFirst(std::string_view text, ParseOptions options = {});

// The raw text of a parsed value inside the text it was parsed from.
std::string_view rawText(std::string_view source, const Value& v);

// An object's members by exact name, the last of a repeated name winning; nullopt for other values.
using MembersByName = std::map<std::string, const Value*, std::less<>>;
std::optional<MembersByName> membersByName(const Value& v);

}  // namespace kelto::json
