// Text that is a credential: an access or refresh token, a device code, a claim proof, a file-service
// grant. Its bytes are wiped when it is dropped or replaced, it has no printed form, and its value is
// reached only through view(), so every place that turns it into a header or a body says so.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/crypto.h"

namespace kelto::platform {

// `Allocator` places the text's buffer; tests give it one whose memory they can inspect.
template <class Allocator = std::allocator<char>>
class BasicSecret {
 public:
  using Text = std::basic_string<char, std::char_traits<char>, Allocator>;

  // A text becomes a secret without ceremony; only the way back out, view(), is spelt out.
  BasicSecret() = default;
  BasicSecret(std::string_view text, const Allocator& allocator = Allocator()) : text_(text, allocator) {}
  BasicSecret(const char* text) : text_(text) {}
  BasicSecret(const Text& text) : text_(text) {}
  // Takes over the text's buffer; whatever a short text leaves behind in `text` is wiped.
  BasicSecret(Text&& text) : text_(std::move(text)) { wipe(text); }

  BasicSecret(const BasicSecret& other) : text_(other.text_) {}
  BasicSecret(BasicSecret&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
  // The old text is wiped before the new one takes its place, so a buffer that is given back is clean.
  BasicSecret& operator=(const BasicSecret& other) {
    if (this != &other) {
      wipe(text_);
      text_ = other.text_;
    }
    return *this;
  }
  BasicSecret& operator=(BasicSecret&& other) noexcept {
    if (this != &other) {
      wipe(text_);
      text_ = std::move(other.text_);
      wipe(other.text_);
    }
    return *this;
  }
  ~BasicSecret() { wipe(text_); }

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }

  // Two secrets compare by their views.
  friend bool operator==(const BasicSecret& a, std::string_view b) { return a.view() == b; }

 private:
  Text text_;
};

using Secret = BasicSecret<>;

}  // namespace kelto::platform
