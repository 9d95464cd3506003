/*
 * Reads, checks, binds and writes JSON. `Tokenizer` enforces the grammar with an expected-next
 * state and a stack of open brackets. `readOne` assembles its tokens into a `Value` tree for
 * `parse` and `parseFirst`, while `walk` consumes them directly to test depth and repeated names
 * without building a tree. `bind` lines an object's members up with a list of fields, and the
 * readers after it convert the bound pointers, taking a missing one as an empty or zero value.
 * `write` turns a tree back into text. The UTF-8 and case helpers serve the tokenizer, the name
 * matching and the writer alike.
 */
#include "json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <system_error>
#include <unordered_set>
#include <utility>

namespace kelto::json {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One step of UTF-8 decoding. An invalid sequence yields U+FFFD and the length of its maximal
// subpart (the longest prefix that could still have begun a valid sequence), so one replacement
// stands for each broken sequence rather than for each byte.
struct Utf8Step {
  char32_t cp;
  std::size_t len;
  // Needed beside `cp`, because a genuine U+FFFD in the text decodes to the same code point as a
  // broken sequence.
  bool ok;
};

// Needs i < s.size(). The lead byte fixes how many bytes follow and which range the second may
// have; each further byte adds six bits. E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC
// with length 3. The length is at least 1, so callers' loops always advance.
Utf8Step decodeUtf8(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = byte(i);
  if (c < 0x80) return {c, 1, true};
  std::size_t need = 0;
  unsigned lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2. They, stray
  // continuation bytes and F5 to FF end in the last branch as single broken bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // The k bytes before this point were a possible beginning, so they are consumed together: E2
    // 82 at the end of the text gives length 2, and in E2 82 41 the 41 is left to be read as a
    // letter.
    if (i + k >= s.size()) return {0xFFFD, k, false};
    const unsigned d = byte(i + k);
    if (d < lo || d > hi) return {0xFFFD, k, false};
    // The narrowed range holds for the second byte alone; later ones may use all of 80 to BF.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (d & 0x3F);
  }
  return {cp, need + 1, true};
}

void appendUtf8(std::string& out, char32_t cp) {
  // Expects a code point up to U+10FFFF that is not a surrogate; no check is made here, and the
  // callers replace such values beforehand. For example U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80
  // | 0x29.
  auto put = [&](char32_t v) { out.push_back(static_cast<char>(v)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i..i+4) as a code unit, or -1.
long hex4(std::string_view s, std::size_t i) {
  // Fewer than four characters left is a failure, like a character that is not a hex digit.
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hexValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Simple lower-case mapping of the scripts member names realistically use: ASCII, Latin-1,
// Latin Extended-A and Additional, Greek, Cyrillic, Armenian, full-width Latin and a few symbols.
char32_t lowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 0x20 : r;
  // U+00D7 is the multiplication sign, which sits among the capitals but has no lower case.
  if (r >= 0xC0 && r <= 0xDE && r != 0xD7) return r + 0x20;
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130) return 'i';
    if (r == 0x178) return 0xFF;
    // In these runs a capital is even and its small letter follows it: U+0100 gives U+0101, which
    // stays as it is. In the next group capitals are odd, so U+0139 gives U+013A. Applying the
    // wrong parity would turn small letters into the next capital.
    if ((r >= 0x100 && r <= 0x12F) || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177))
      return (r % 2 == 0) ? r + 1 : r;
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 1) ? r + 1 : r;
    return r;
  }
  if (r >= 0x370 && r <= 0x3FF) {
    // The accented Greek capitals lie at irregular distances from their small letters, hence the
    // separate offsets; U+0388 + 0x25 is U+03AD.
    if (r == 0x386) return 0x3AC;
    if (r >= 0x388 && r <= 0x38A) return r + 0x25;
    if (r == 0x38C) return 0x3CC;
    if (r == 0x38E || r == 0x38F) return r + 0x3F;
    if ((r >= 0x391 && r <= 0x3A1) || (r >= 0x3A3 && r <= 0x3AB)) return r + 0x20;
    if (r >= 0x3D8 && r <= 0x3EF) return (r % 2 == 0) ? r + 1 : r;
    return r;
  }
  if (r >= 0x400 && r <= 0x52F) {
    // The first sixteen Cyrillic capitals lie 0x50 below their small letters, the basic alphabet
    // 0x20: U+0410 gives U+0430.
    if (r <= 0x40F) return r + 0x50;
    if (r <= 0x42F) return r + 0x20;
    if ((r >= 0x460 && r <= 0x481) || (r >= 0x48A && r <= 0x4BF) || (r >= 0x4D0 && r <= 0x52F))
      return (r % 2 == 0) ? r + 1 : r;
    // The small form of U+04C0 stands at the end of this run, which shifts the pairs in between to
    // odd capitals.
    if (r == 0x4C0) return 0x4CF;
    if (r >= 0x4C1 && r <= 0x4CE) return (r % 2 == 1) ? r + 1 : r;
    return r;
  }
  if (r >= 0x531 && r <= 0x556) return r + 0x30;
  if ((r >= 0x1E00 && r <= 0x1E95) || (r >= 0x1EA0 && r <= 0x1EFF)) return (r % 2 == 0) ? r + 1 : r;
  if (r == 0x1E9E) return 0xDF;
  // The ohm, kelvin and angstrom signs lower to the ordinary letters omega, k and a with ring.
  if (r == 0x2126) return 0x3C9;
  if (r == 0x212A) return 'k';
  if (r == 0x212B) return 0xE5;
  if (r >= 0x2160 && r <= 0x216F) return r + 0x10;
  if (r >= 0x24B6 && r <= 0x24CF) return r + 0x1A;
  if (r >= 0xFF21 && r <= 0xFF3A) return r + 0x20;
  return r;
}

// The representative of a rune's simple case-folding class: its lower case, plus the few lower-case
// letters that fold together with another one (long s with s, final sigma with sigma, ...). Dotted
// capital I is its own class, as it is not a simple case variant of i.
char32_t foldRune(char32_t r) {
  switch (r) {
    // Must be caught before the default, since `lowerRune` would turn it into a plain i.
    case 0x130:
      return r;
    case 0x17F:
      return 's';
    case 0xB5:
      return 0x3BC;
    case 0x3C2:
      return 0x3C3;
    case 0x3D0:
      return 0x3B2;
    case 0x3D1:
      return 0x3B8;
    case 0x3D5:
      return 0x3C6;
    case 0x3D6:
      return 0x3C0;
    case 0x3F0:
      return 0x3BA;
    case 0x3F1:
      return 0x3C1;
    case 0x3F5:
      return 0x3B5;
    case 0x1E9B:
      return 0x1E61;
    case 0x1FBE:
      return 0x3B9;
    default:
      return lowerRune(r);
  }
}

std::string lowerName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step st = decodeUtf8(s, i);
    if (st.ok) {
      appendUtf8(out, lowerRune(st.cp));
    } else {
      // Broken bytes are copied unchanged, so names that differ only in them stay different.
      out.append(s.substr(i, st.len));
    }
    i += st.len;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tokenizer

Tokenizer::Tokenizer(std::string_view text) : in_(text) {}

void Tokenizer::skipSpace() {
  while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
}

std::optional<Token> Tokenizer::fail() {
  // Failure is final: from here on `next` returns nullopt and `more` returns false, whatever text
  // is left.
  failed_ = true;
  return std::nullopt;
}

void Tokenizer::afterValue() {
  // Looks at the enclosing container, so `readClose` has to pop its own bracket before calling
  // this.
  expect_ = stack_.empty() ? Expect::Done : Expect::CommaOrClose;
}

// `expect_` holds what the grammar allows next, and each reader sets the following state when it
// succeeds. In `{"a":1}` the state is NameOrClose after the brace, Colon after the name,
// CommaOrClose after the 1 and Done after the closing brace. Commas and colons produce no tokens;
// they are consumed together with the name or value behind them.
std::optional<Token> Tokenizer::next() {
  if (failed_) return std::nullopt;
  skipSpace();
  const bool atEnd = pos_ >= in_.size();
  switch (expect_) {
    case Expect::Done:
      if (!atEnd) return fail();
      // The state stays Done, so further calls give End again.
      return Token{TokenKind::End, {}, pos_, pos_};
    case Expect::Colon:
      if (atEnd || in_[pos_] != ':') return fail();
      ++pos_;
      skipSpace();
      expect_ = Expect::Value;
      return readValue();
    case Expect::CommaOrClose:
      if (atEnd) return fail();
      // Anything but a comma has to be the matching bracket; `readClose` refuses the rest.
      if (in_[pos_] != ',') return readClose();
      ++pos_;
      skipSpace();
      // The stack cannot be empty here, as `afterValue` chooses CommaOrClose only while a
      // container is open.
      if (stack_.back() == '{') {
        expect_ = Expect::Name;
        return readName();
      }
      expect_ = Expect::Value;
      return readValue();
    case Expect::NameOrClose:
      if (!atEnd && in_[pos_] == '}') return readClose();
      return readName();
    case Expect::ValueOrClose:
      if (!atEnd && in_[pos_] == ']') return readClose();
      return readValue();
    // Reached when `more` has already consumed the comma; without it, `next` takes the comma and
    // the name in one call.
    case Expect::Name:
      return readName();
    case Expect::Value:
      return readValue();
  }
  return fail();
}

// Tells whether the innermost open container has another child, consuming the comma in front of it
// so that `next` continues at the child. Asking again before `next` changes nothing, because the
// state is then Name or Value. False can mean a closing bracket, a failure or no open container;
// the following `next` shows which.
bool Tokenizer::more() {
  if (failed_ || stack_.empty()) return false;
  skipSpace();
  if (pos_ >= in_.size()) {
    fail();
    return false;
  }
  const char c = in_[pos_];
  // Either bracket counts as closing here; one of the wrong kind is refused when `next` reads it.
  const bool close = c == '}' || c == ']';
  switch (expect_) {
    case Expect::CommaOrClose:
      if (close) return false;
      if (c != ',') break;
      ++pos_;
      expect_ = stack_.back() == '{' ? Expect::Name : Expect::Value;
      return true;
    case Expect::NameOrClose:
    case Expect::ValueOrClose:
      return !close;
    case Expect::Name:
    case Expect::Value:
      if (close) break;  // a comma followed by a closing delimiter
      return true;
    case Expect::Colon:
      return true;
    case Expect::Done:
      return false;
  }
  fail();
  return false;
}

std::optional<Token> Tokenizer::readName() {
  if (pos_ >= in_.size() || in_[pos_] != '"') return fail();
  auto tok = readString(TokenKind::Name);
  if (tok) expect_ = Expect::Colon;
  return tok;
}

std::optional<Token> Tokenizer::readClose() {
  // Callers make sure that a container is open and that `pos_` lies inside the text.
  const char want = stack_.back() == '{' ? '}' : ']';
  if (in_[pos_] != want) return fail();
  stack_.pop_back();
  const std::size_t b = pos_++;
  afterValue();
  return Token{want == '}' ? TokenKind::EndObject : TokenKind::EndArray, {}, b, pos_};
}

std::optional<Token> Tokenizer::readValue() {
  if (pos_ >= in_.size()) return fail();
  const std::size_t b = pos_;
  switch (in_[pos_]) {
    case '{':
      // Nesting costs a stack entry, not a call. No limit is applied here; `readOne` and `walk`
      // each keep their own.
      stack_.push_back('{');
      ++pos_;
      expect_ = Expect::NameOrClose;
      return Token{TokenKind::BeginObject, {}, b, pos_};
    case '[':
      stack_.push_back('[');
      ++pos_;
      expect_ = Expect::ValueOrClose;
      return Token{TokenKind::BeginArray, {}, b, pos_};
    case '"': {
      auto tok = readString(TokenKind::String);
      if (tok) afterValue();
      return tok;
    }
    case 't':
      return readLiteral("true", TokenKind::True);
    case 'f':
      return readLiteral("false", TokenKind::False);
    case 'n':
      return readLiteral("null", TokenKind::Null);
    default:
      if (in_[pos_] == '-' || isDigit(in_[pos_])) return readNumber();
      return fail();
  }
}

std::optional<Token> Tokenizer::readLiteral(std::string_view word, TokenKind kind) {
  // `substr` stops at the end of the text, so a cut-off word such as `tru` merely compares
  // unequal. Letters right behind the word are not examined: in `nullx` the x is left for the next
  // call.
  if (in_.substr(pos_, word.size()) != word) return fail();
  const std::size_t b = pos_;
  pos_ += word.size();
  afterValue();
  return Token{kind, {}, b, pos_};
}

std::optional<Token> Tokenizer::readNumber() {
  const std::size_t b = pos_;
  const std::size_t n = in_.size();
  // Reports whether at least one digit was consumed, which is what refuses `-`, `1.` and `1e+`.
  auto digits = [&] {
    const std::size_t start = pos_;
    while (pos_ < n && isDigit(in_[pos_])) ++pos_;
    return pos_ > start;
  };
  if (in_[pos_] == '-') ++pos_;
  if (pos_ < n && in_[pos_] == '0') {
    ++pos_;  // a leading zero stands alone; a digit after it is left for the caller to refuse
  } else if (!digits()) {
    return fail();
  }
  if (pos_ < n && in_[pos_] == '.') {
    ++pos_;
    if (!digits()) return fail();
  }
  if (pos_ < n && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!digits()) return fail();
  }
  afterValue();
  // The literal is kept as written, so `1.50` and `-0` survive unrounded until a caller converts
  // them.
  return Token{TokenKind::Number, std::string(in_.substr(b, pos_ - b)), b, pos_};
}

std::optional<Token> Tokenizer::readString(TokenKind kind) {
  // Starts on the opening quote, so the token's range covers both quotes while its text is
  // decoded. That text is valid UTF-8 in every case: broken sequences and unpaired surrogate
  // escapes become U+FFFD.
  const std::size_t b = pos_++;
  const std::size_t n = in_.size();
  std::string out;
  while (true) {
    if (pos_ >= n) return fail();
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      break;
    }
    // JSON requires control characters inside strings to be escaped.
    if (c < 0x20) return fail();
    if (c >= 0x80) {
      const Utf8Step st = decodeUtf8(in_, pos_);
      if (st.ok) {
        out.append(in_.substr(pos_, st.len));
      } else {
        out.append(kReplacement);
      }
      pos_ += st.len;
      continue;
    }
    if (c != '\\') {
      // Copies a run of plain ASCII in one go. The current character has already passed the tests
      // that end the run, so at least one is consumed and the outer loop moves on.
      const std::size_t start = pos_;
      while (pos_ < n) {
        const auto d = static_cast<unsigned char>(in_[pos_]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++pos_;
      }
      out.append(in_.substr(start, pos_ - start));
      continue;
    }
    if (pos_ + 1 >= n) return fail();
    const char e = in_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        const long u = hex4(in_, pos_);
        if (u < 0) return fail();
        pos_ += 4;
        auto cp = static_cast<char32_t>(u);
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // Only a high surrogate directly followed by an escaped low one forms a character; the
          // second escape is otherwise left to be read on its own.
          long low = -1;
          if (cp <= 0xDBFF && pos_ + 1 < n && in_[pos_] == '\\' && in_[pos_ + 1] == 'u')
            low = hex4(in_, pos_ + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            // The second escape is six characters long, backslash and u included.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            pos_ += 6;
          } else {
            cp = 0xFFFD;
          }
        }
        appendUtf8(out, cp);
        break;
      }
      default:
        return fail();
    }
  }
  return Token{kind, std::move(out), b, pos_};
}

// ---------------------------------------------------------------------------------------------
// Value

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

// The literal is stored unchecked, and the writer emits it verbatim, so text that is not a JSON
// number would end up in the output.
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
  // Passing a vector puts one in the slot at once, where a default value holds an empty string.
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

// Answers for strings and numbers, which share the slot. The static empty string serves arrays and
// objects, so the returned reference never points at a temporary.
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
  // On a slot of another type `emplace` discards the old content, though `kind_` keeps its value;
  // references into that content become invalid.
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
  // A value of another kind is left untouched and the arguments are dropped. A repeated name is
  // appended like any other.
  if (kind_ == Kind::Object) members().push_back(Member{std::move(name), std::move(v)});
  return *this;
}

Value& Value::push(Value v) {
  // The kind is tested before `items()` is called, because that call would replace the slot of
  // another kind.
  if (kind_ == Kind::Array) items().push_back(std::move(v));
  return *this;
}

// ---------------------------------------------------------------------------------------------
// Parsing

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
  // When the inner array of `{"a":[1,2]}` closes, `values` holds 1 and 2, `names` is empty and the
  // name "a" waits in the array's frame. Closing takes the two values off, after which "a" and the
  // finished array are pushed for the object.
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
        // The limit is maxDepth + 1, as an empty container may itself lie inside maxDepth others.
        // A negative maxDepth gives 0, which refuses every value.
        if (frames.size() >= limit) return std::nullopt;
        frames.push_back(Frame{tok->kind == TokenKind::BeginObject, tok->begin, values.size(), names.size(),
                               std::move(name)});
        continue;
      case TokenKind::EndObject:
      case TokenKind::EndArray: {
        Frame& f = frames.back();
        // Stays valid until the erase below, since nothing is added to `values` in between.
        const auto first = values.begin() + static_cast<std::ptrdiff_t>(f.firstValue);
        if (f.object) {
          std::vector<Member> members;
          members.reserve(static_cast<std::size_t>(values.end() - first));
          // Pairs names and values by position; this works because each object child pushed one of
          // each and closed containers removed their own.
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
        // Taken out before the pop destroys the frame, then used by the common tail to file the
        // container under its name.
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
        // `done` is already null by default.
        break;
      case TokenKind::End:
        return std::nullopt;
    }
    if (tok->kind != TokenKind::EndObject && tok->kind != TokenKind::EndArray) {
      // A scalar is measured as if it opened a container: with maxDepth 2 and three arrays open,
      // the 1 in `[[[1]]]` is refused. Containers were tested when they opened.
      if (frames.size() >= limit) return std::nullopt;
      done.setSource(tok->begin, tok->end);
    }
    // No open frame means that the top-level value is complete. The reader is left behind it, so
    // the caller decides about the remaining text.
    if (frames.empty()) return done;
    if (frames.back().object) names.push_back(std::move(name));
    // A moved-from string has unspecified content; clearing it keeps array elements from
    // inheriting a name.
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
  // After a complete value the tokenizer accepts only white space, so anything else fails this
  // call.
  if (!end || end->kind != TokenKind::End) return std::nullopt;
  return v;
}

std::optional<FirstValue> parseFirst(std::string_view text, ParseOptions options) {
  Tokenizer reader(text);
  auto v = readOne(reader, options.maxDepth);
  if (!v) return std::nullopt;
  std::size_t pos = reader.offset();
  // The number reader stops after the 1 in `1a` and after the 0 in `01`; the character found here
  // exposes both.
  if (!v->isArray() && !v->isObject() && pos < text.size() && !isSpace(text[pos])) return std::nullopt;
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  return FirstValue{std::move(*v), pos == text.size()};
}

std::string_view rawText(std::string_view source, const Value& v) {
  const std::size_t b = v.sourceBegin(), e = v.sourceEnd();
  // Offsets past the end, as with a shorter text than the one parsed, give an empty view instead
  // of an exception from `substr`.
  if (b > e || e > source.size()) return {};
  return source.substr(b, e - b);
}

// ---------------------------------------------------------------------------------------------
// Record binding

bool equalFold(std::string_view a, std::string_view b) {
  // The two positions advance separately because letters that fold together can differ in length:
  // the kelvin sign takes three bytes and matches the one-byte k.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    // Both sides must be ASCII for the short path; a mixed pair has to be decoded, or the kelvin
    // sign would never meet k.
    if (ca < 0x80 && cb < 0x80) {
      if (lowerRune(ca) != lowerRune(cb)) return false;
      ++i;
      ++j;
      continue;
    }
    const Utf8Step sa = decodeUtf8(a, i), sb = decodeUtf8(b, j);
    if (sa.ok != sb.ok) return false;
    // Broken sequences match only when their bytes are identical, as all of them decode to U+FFFD.
    if (sa.ok ? foldRune(sa.cp) != foldRune(sb.cp) : a.substr(i, sa.len) != b.substr(j, sb.len)) return false;
    i += sa.len;
    j += sb.len;
  }
  // Both must be used up, so a name does not match its own prefix.
  return i == a.size() && j == b.size();
}

std::optional<std::vector<const Value*>> bind(const Value& object, std::span<const std::string_view> fields,
                                              Mode mode) {
  if (!object.isObject()) return std::nullopt;
  // Runs parallel to `fields`; an entry stays null when no member matches. The pointers lead into
  // `object`, which must outlive them and keep its members in place.
  std::vector<const Value*> bound(fields.size(), nullptr);
  for (const Member& m : object.members()) {
    // An exact match goes first, so with fields `id` and `ID` a member `ID` reaches the second
    // one. Only without one does case folding pick the first field that fits.
    auto it = std::find(fields.begin(), fields.end(), m.name);
    if (it == fields.end()) {
      it = std::find_if(fields.begin(), fields.end(),
                        [&](std::string_view f) { return equalFold(f, m.name); });
    }
    if (it == fields.end()) {
      if (mode == Mode::Strict) return std::nullopt;
      continue;
    }
    // A later member overwrites an earlier one: for the single field `id`, `{"id":1,"ID":2}` binds
    // the 2.
    bound[static_cast<std::size_t>(it - fields.begin())] = &m.value;
  }
  return bound;
}

std::optional<std::string> readString(const Value* v) {
  // A missing field and an explicit null both read as empty; nullopt is kept for a value of the
  // wrong kind.
  if (!v || v->isNull()) return std::string();
  if (!v->isString()) return std::nullopt;
  return v->text();
}

std::optional<bool> readBool(const Value* v) {
  if (!v || v->isNull()) return false;
  if (!v->isBool()) return std::nullopt;
  return v->asBool();
}

std::optional<std::vector<std::string>> readStringList(const Value* v) {
  std::vector<std::string> out;
  if (!v || v->isNull()) return out;
  if (!v->isArray()) return std::nullopt;
  out.reserve(v->items().size());
  for (const Value& item : v->items()) {
    // Null elements become empty strings, so `["a",null]` gives "a" and "". One element of another
    // kind fails the whole list.
    auto s = readString(&item);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<std::int64_t> readInt64(const Value* v) {
  if (!v || v->isNull()) return std::int64_t{0};
  if (!v->isNumber()) return std::nullopt;
  const std::string& t = v->text();
  if (t.find_first_of(".eE") != std::string::npos) return std::nullopt;
  std::int64_t out = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // Refuses values outside 64 bits, such as 9223372036854775808, and any literal not consumed to
  // its end.
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return out;
}

std::optional<double> numberAsDouble(const Value& v) {
  if (!v.isNumber()) return std::nullopt;
  const std::string& t = v.text();
  double out = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // `from_chars` reports the end of the matched text even when the value is out of range, so this
  // test comes before the look at `ec`.
  if (ptr != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc()) return out;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: too large is an error, too small reads as zero. Tell them apart by the decimal
  // exponent of the first significant digit.
  std::size_t i = (t[0] == '-') ? 1 : 0;
  long long magnitude = 0;
  bool seen = false;
  long long intDigits = 0;
  // Finds the power of ten of the first nonzero digit. In `12e400` it is met with no digits before
  // it; two integer digits then give 1, and the exponent makes that 401. A fraction such as 0.05
  // gives -2.
  for (; i < t.size() && isDigit(t[i]); ++i, ++intDigits) {
    if (!seen && t[i] != '0') {
      seen = true;
      magnitude = -intDigits;
    }
  }
  if (seen) magnitude += intDigits - 1;
  if (i < t.size() && t[i] == '.') {
    ++i;
    for (long long k = 1; i < t.size() && isDigit(t[i]); ++i, ++k) {
      if (!seen && t[i] != '0') {
        seen = true;
        magnitude = -k;
      }
    }
  }
  // Zeros stay zero whatever the exponent, and the sign is kept.
  if (!seen) return t[0] == '-' ? -0.0 : 0.0;
  if (i < t.size()) {
    ++i;  // e or E
    const bool negative = t[i] == '-';
    if (t[i] == '+' || t[i] == '-') ++i;
    long long exp = 0;
    // Capping the exponent at each step keeps the multiplication by ten within range, however many
    // digits the literal has.
    for (; i < t.size(); ++i) exp = std::min(exp * 10 + (t[i] - '0'), 1'000'000'000'000LL);
    magnitude += negative ? -exp : exp;
  }
  // An out-of-range value is far from 1, so the sign of the magnitude is enough: `12e400` is an
  // error, `5e-400` reads as zero.
  if (magnitude >= 0) return std::nullopt;
  return t[0] == '-' ? -0.0 : 0.0;
}

// ---------------------------------------------------------------------------------------------
// Structural checks

namespace {

// Walks the value beginning with `first` (lying at `depth`) without recursion: every value deeper
// than maxDepth fails, as does a member name repeated in one object (lower-cased first when `fold`).
bool walk(Tokenizer& reader, const Token& first, int depth, int maxDepth, bool fold) {
  struct Level {
    bool object;
    std::unordered_set<std::string> names;
  };
  // Holds only the containers still open, so the name sets of finished objects are freed along the
  // way.
  std::vector<Level> levels;
  Token tok = first;
  while (true) {
    // The sum is the number of containers around `tok`; the wider type keeps it from overflowing
    // when maxDepth is the largest int.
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
      // A name, a closing bracket or the end cannot begin a value.
      default:
        return false;
    }
    // Find the next value to check, closing the containers that end on the way.
    while (true) {
      // The first value is complete, and the reader stands right behind it for the caller to go
      // on.
      if (levels.empty()) return true;
      Level& level = levels.back();
      if (reader.more()) {
        if (level.object) {
          auto name = reader.next();
          if (!name || name->kind != TokenKind::Name) return false;
          // `insert` reports false for a name already seen in this object. `{"a":1,"A":2}`
          // therefore fails when folding and passes otherwise.
          if (!level.names.insert(fold ? lowerName(name->text) : std::move(name->text)).second) return false;
        }
        auto value = reader.next();
        if (!value) return false;
        tok = std::move(*value);
        break;
      }
      // `more` also returns false after a failure, so the closing token has to be confirmed before
      // the level is dropped. The loop then goes on with the parent.
      auto close = reader.next();
      if (!close || close->kind != (level.object ? TokenKind::EndObject : TokenKind::EndArray)) return false;
      levels.pop_back();
    }
  }
}

}  // namespace

bool jsonValue(Tokenizer& reader, const Token& first, int depth) {
  // `depth` counts the containers already around `first`; they use up part of the fixed limit of
  // 32. Names are compared exactly.
  return walk(reader, first, depth, 32, false);
}

bool uniqueObject(std::string_view text) {
  Tokenizer reader(text);
  auto first = reader.next();
  if (!first || first->kind != TokenKind::BeginObject) return false;
  // Checks nested objects for repeated names as well, not just the outer one.
  if (!jsonValue(reader, *first, 0)) return false;
  auto end = reader.next();
  return end && end->kind == TokenKind::End;
}

bool unambiguous(std::string_view text, int maxDepth) {
  Tokenizer reader(text);
  auto first = reader.next();
  // Accepts any kind of top-level value and compares names in lower case.
  if (!first || !walk(reader, *first, 0, maxDepth, true)) return false;
  auto end = reader.next();
  return end && end->kind == TokenKind::End;
}

// ---------------------------------------------------------------------------------------------
// Writer

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const Utf8Step st = decodeUtf8(s, i);
      if (!st.ok) {
        // Keeps the output valid UTF-8 even when a string built by hand is not.
        out.append(kReplacement);
      } else if (st.cp == 0x2028 || st.cp == 0x2029) {
        // Line and paragraph separators end a line in JavaScript source.
        out.append(st.cp == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out.append(s.substr(i, st.len));
      }
      i += st.len;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '<':
      case '>':
      case '&':
        // Escaped so that JSON embedded in HTML cannot open or close a tag.
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

namespace {

void newline(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Calls itself once per nesting level; `level` is used for indentation only. With `indent`, each
// child stands on its own line, two spaces deeper than its container.
void writeValue(std::string& out, const Value& v, const WriteOptions& options, int level) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out.append("null");
      return;
    case Value::Kind::Bool:
      out.append(v.asBool() ? "true" : "false");
      return;
    case Value::Kind::Number:
      out.append(v.text());
      return;
    case Value::Kind::String:
      appendQuoted(out, v.text());
      return;
    case Value::Kind::Array: {
      const auto& items = v.items();
      out.push_back('[');
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (options.indent) newline(out, level + 1);
        writeValue(out, items[i], options, level + 1);
      }
      // Skipped for an empty array, which is written as `[]` even when indenting.
      if (options.indent && !items.empty()) newline(out, level);
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      const auto& members = v.members();
      // Sorting pointers leaves the value itself in its original order and copies no members.
      std::vector<const Member*> order;
      order.reserve(members.size());
      for (const Member& m : members) order.push_back(&m);
      if (options.sortMembers) {
        // Orders by the bytes of the names; being stable, it keeps repeated names in their
        // original order, so a reader that takes the last one still gets the same value.
        std::stable_sort(order.begin(), order.end(),
                         [](const Member* a, const Member* b) { return a->name < b->name; });
      }
      out.push_back('{');
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0) out.push_back(',');
        if (options.indent) newline(out, level + 1);
        appendQuoted(out, order[i]->name);
        out.append(options.indent ? ": " : ":");
        writeValue(out, order[i]->value, options, level + 1);
      }
      if (options.indent && !order.empty()) newline(out, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string write(const Value& v, WriteOptions options) {
  std::string out;
  writeValue(out, v, options, 0);
  return out;
}

std::string formatDouble(double d) {
  // JSON has no form for infinities or NaN.
  if (!std::isfinite(d)) return "null";
  const double a = std::fabs(d);
  // Zero is excluded because it lies below the lower bound but should not get an exponent. 1e-6 is
  // still written as 0.000001, while 1e21 becomes 1e+21.
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  // Without a precision, `to_chars` writes the fewest digits that read back as the same double.
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d,
                                       exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (ec != std::errc()) return "null";
  std::string out(buf, ptr);
  // A two-digit negative exponent loses its leading zero: 1e-07 is written 1e-7.
  const std::size_t n = out.size();
  // Matches only a two-digit exponent that begins with 0, so `1e-10` and `1e-100` are left alone.
  // Positive exponents start at 21 and have no zero to drop.
  if (exponent && n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  return out;
}

}  // namespace kelto::json

namespace kelto::json {

// Assigning through `operator[]` lets a later repeat replace the earlier pointer. The names are
// copied into the map, but the pointers lead into `v`, so it must outlive the map and not gain
// members meanwhile.
std::optional<MembersByName> membersByName(const Value& v) {
  if (!v.isObject()) return std::nullopt;
  MembersByName out;
  for (const Member& m : v.members()) out[m.name] = &m.value;
  return out;
}

}  // namespace kelto::json
