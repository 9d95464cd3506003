// The one JSON module: a pull tokenizer that keeps numbers as their literal text and knows where each
// token lies in the input, a document model that keeps member order, repeated names and number text,
// record binding in the lenient and strict modes, the structural checks, and the writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kelto::json {

// ---------------------------------------------------------------------------------------------
// Tokens

enum class TokenKind {
  BeginObject,  // {
  EndObject,    // }
  BeginArray,   // [
  EndArray,     // ]
  Name,         // a member name (its decoded text is in `text`)
  String,       // a string value (decoded)
  Number,       // a number, `text` is its literal text as written
  True,
  False,
  Null,
  End,  // the plain end of input after the top-level value
};

struct Token {
  TokenKind kind = TokenKind::End;
  std::string text;       // decoded string / name, or the literal number text
  std::size_t begin = 0;  // offset of the token's first byte in the input
  std::size_t end = 0;    // offset just past the token
};

// Reads the tokens of one JSON text. Strings are decoded (escapes resolved; invalid UTF-8 and unpaired
// surrogate escapes become U+FFFD). Never recursive, so nesting depth costs no stack; callers that
// recurse bound their own depth.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text);

  // The next token, or nullopt on a syntax error (the tokenizer then stays failed). After the
  // top-level value only white space may follow: the token is then End; anything else is an error.
  std::optional<Token> next();

  // Inside an array or object, after its opening token or a complete element/member: true when another
  // element or member follows (consuming the separating comma), false when the closing delimiter is
  // next. A syntax error makes it false and fails the tokenizer, so the caller's next read fails.
  bool more();

  bool failed() const { return failed_; }
  std::size_t offset() const { return pos_; }

 private:
  enum class Expect { Value, NameOrClose, Name, Colon, CommaOrClose, ValueOrClose, Done };
  void skipSpace();
  std::optional<Token> fail();
  std::optional<Token> readValue();
  std::optional<Token> readName();
  std::optional<Token> readClose();
  std::optional<Token> readString(TokenKind kind);
  std::optional<Token> readNumber();
  std::optional<Token> readLiteral(std::string_view word, TokenKind kind);
  void afterValue();

  std::string_view in_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  Expect expect_ = Expect::Value;
  std::vector<char> stack_;  // '{' or '[' per open container
};

// ---------------------------------------------------------------------------------------------
// Document model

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

// ---------------------------------------------------------------------------------------------
// Record binding

enum class Mode {
  Lenient,  // undeclared members ignored
  Strict,   // undeclared members refused
};

// Binds the members of `object` to the declared field names the way records are decoded: a member
// matches a field by exact name, else by name without regard to letter case; when several members
// match one field the last one wins. Returns, per field, the bound value or nullptr when absent.
// nullopt when `object` is not an object, or (Strict) when a member matches no field.
std::optional<std::vector<const Value*>> bind(const Value& object, std::span<const std::string_view> fields,
                                              Mode mode);

// Case-insensitive (Unicode simple folding for ASCII and Latin/Greek/Cyrillic basics) name equality.
bool equalFold(std::string_view a, std::string_view b);

// Typed reads of a bound member. A missing member or JSON null leaves the default (as record decoding
// does); a value of another JSON type is an error (nullopt).
std::optional<std::string> readString(const Value* v);
std::optional<bool> readBool(const Value* v);
std::optional<std::vector<std::string>> readStringList(const Value* v);  // null list -> empty
// A JSON integer (no fraction or exponent) that fits in int64.
std::optional<std::int64_t> readInt64(const Value* v);
// A number converted to double; nullopt when not a number or out of double's range.
std::optional<double> numberAsDouble(const Value& v);

// Reads the bound string members at `indexes` into their targets (missing or null leaves "");
// false when one of them is not a string.
template <std::size_t N>
bool readStrings(const std::vector<const Value*>& bound, const std::array<std::size_t, N>& indexes,
                 const std::array<std::string*, N>& targets) {
  for (std::size_t i = 0; i < N; ++i) {
    auto s = readString(bound[indexes[i]]);
    if (!s) return false;
    *targets[i] = std::move(*s);
  }
  return true;
}

// An object's members by exact name, the last of a repeated name winning; nullopt for other values.
using MembersByName = std::map<std::string, const Value*, std::less<>>;
std::optional<MembersByName> membersByName(const Value& v);

// ---------------------------------------------------------------------------------------------
// Structural checks

// One JSON object in which no object, at any depth, names a member twice (names compared byte for
// byte); every value at depth 32 or less; only white space after it.
bool uniqueObject(std::string_view text);

// The recursive walker behind uniqueObject: checks the value starting with `first` at `depth`.
bool jsonValue(Tokenizer& reader, const Token& first, int depth);

// One JSON value in which no object names a member twice when names are lower-cased, and no value
// lies deeper than `maxDepth` containers; only white space after it.
bool unambiguous(std::string_view text, int maxDepth = 16);

// ---------------------------------------------------------------------------------------------
// Writer

struct WriteOptions {
  bool indent = false;       // two-space indentation, one member or element per line, ": " after names
  bool sortMembers = false;  // objects written in ascending byte order of names (maps)
};

// Writes the value. Strings escape <, >, & and U+2028/U+2029 and replace invalid UTF-8 by U+FFFD;
// numbers are written as their literal text.
std::string write(const Value& v, WriteOptions options = {});

// Appends the JSON string literal for `s` to `out` with the same escaping rules.
void appendQuoted(std::string& out, std::string_view s);

// Re-serialises a double the way numbers decoded into a generic value are printed: the shortest text
// that reads back to the same double, plain for 1e-6 <= |x| < 1e21, else with an exponent (1e+21,
// 1e-7). NaN and infinities have no JSON form and give "null".
std::string formatDouble(double d);

}  // namespace kelto::json
