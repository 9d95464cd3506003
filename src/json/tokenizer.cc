/*
 * Reads JSON text as a state machine: expect_ says what the grammar allows next, and stack_ holds
 * the open containers so that each closing delimiter can be matched. next() skips white space,
 * consumes commas and colons itself and hands over to a read function, which moves expect_ on once
 * its token is complete. more() may be called between tokens; it can consume the comma early and
 * records that in expect_, so next() does not look for it again. Any syntax error goes through
 * fail(), after which no more tokens come.
 */
#include "json/tokenizer.h"

#include <utility>

#include "json/text.h"

namespace kelto::json {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i..i+4) as a code unit, or -1.
long hex4(std::string_view s, std::size_t i) {
  // The length is checked before any digit is read, so an escape cut off by the end of the text
  // gives -1.
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hexValue(s[i + k]);
    if (h < 0) return -1;
    // The digits 00e9 build up as 0, 0, 14 and 14 * 16 + 9 = 233.
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

// Only a view is kept, so the text must outlive the tokenizer; the tokens own their strings.
Tokenizer::Tokenizer(std::string_view text) : in_(text) {}

void Tokenizer::skipSpace() {
  while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
}

// The empty result lets a reader fail and return in one statement. pos_ stays where reading
// stopped, which offset() then reports.
std::optional<Token> Tokenizer::fail() {
  failed_ = true;
  return std::nullopt;
}

// Called once a value is complete. CommaOrClose is set only while a container is open, which is
// why the code for that state may use stack_.back() unchecked.
void Tokenizer::afterValue() {
  expect_ = stack_.empty() ? Expect::Done : Expect::CommaOrClose;
}

std::optional<Token> Tokenizer::next() {
  if (failed_) return std::nullopt;
  skipSpace();
  const bool atEnd = pos_ >= in_.size();
  switch (expect_) {
    case Expect::Done:
      if (!atEnd) return fail();
      // The state stays Done, so further calls return End again.
      return Token{TokenKind::End, {}, pos_, pos_};
    // The colon never becomes a token: the call after a name consumes it and returns the first
    // token of the value.
    case Expect::Colon:
      if (atEnd || in_[pos_] != ':') return fail();
      ++pos_;
      skipSpace();
      expect_ = Expect::Value;
      return readValue();
    case Expect::CommaOrClose:
      if (atEnd) return fail();
      if (in_[pos_] != ',') return readClose();
      ++pos_;
      skipSpace();
      if (stack_.back() == '{') {
        // After a comma the state is Name and not NameOrClose, so a closing brace there is
        // refused, as in {"a":1,}.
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
    // Reached when more() has already consumed the comma before this member.
    case Expect::Name:
      return readName();
    // The starting state too, so an empty text fails in readValue.
    case Expect::Value:
      return readValue();
  }
  return fail();
}

bool Tokenizer::more() {
  // Outside any container the answer is false without an error.
  if (failed_ || stack_.empty()) return false;
  skipSpace();
  if (pos_ >= in_.size()) {
    fail();
    return false;
  }
  const char c = in_[pos_];
  const bool close = c == '}' || c == ']';
  switch (expect_) {
    case Expect::CommaOrClose:
      // Either closing delimiter ends the loop here; whether it fits the container is checked by
      // readClose when next() is called.
      if (close) return false;
      if (c != ',') break;
      ++pos_;
      // Leaving CommaOrClose makes a repeated call harmless: it finds Name or Value and consumes
      // no second comma.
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
      // A name has been read but its value has not, so the member is still incomplete.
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

// Needs an open container and a byte at pos_. Whatever is not a comma after an element ends up
// here, so [1 2] fails at the 2.
std::optional<Token> Tokenizer::readClose() {
  const char want = stack_.back() == '{' ? '}' : ']';
  if (in_[pos_] != want) return fail();
  // The pop must precede afterValue, which looks at the stack to tell whether the closed container
  // was the top-level value.
  stack_.pop_back();
  const std::size_t b = pos_++;
  afterValue();
  return Token{want == '}' ? TokenKind::EndObject : TokenKind::EndArray, {}, b, pos_};
}

// An opening delimiter pushes its container and returns at once; that container counts as a
// complete value only when readClose reaches afterValue.
std::optional<Token> Tokenizer::readValue() {
  if (pos_ >= in_.size()) return fail();
  const std::size_t b = pos_;
  switch (in_[pos_]) {
    case '{':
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
  // substr stops at the end of the text, so tru compares unequal. In truex the word is accepted
  // and the x is refused by the following call.
  if (in_.substr(pos_, word.size()) != word) return fail();
  const std::size_t b = pos_;
  pos_ += word.size();
  afterValue();
  return Token{kind, {}, b, pos_};
}

// The number is only checked and copied, never converted, so no digits are lost. For 1.5e+10 the
// three parts consume 1, .5 and e+10; a point or exponent without digits fails.
std::optional<Token> Tokenizer::readNumber() {
  const std::size_t b = pos_;
  const std::size_t n = in_.size();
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
  return Token{TokenKind::Number, std::string(in_.substr(b, pos_ - b)), b, pos_};
}

// Starts at the opening quote; begin and end of the token include both quotes, while the text
// holds the decoded content.
std::optional<Token> Tokenizer::readString(TokenKind kind) {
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
    // Raw control characters, tab and NUL among them, must be written as escapes.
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
      // A run of plain ASCII is copied in one piece. The byte at start has already passed the same
      // tests, so the run is never empty and the loop advances.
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
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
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

}  // namespace kelto::json
