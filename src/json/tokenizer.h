// The pull tokenizer: one JSON text read token by token, numbers kept as their literal text, each token
// with its place in the input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::json {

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

}  // namespace kelto::json
