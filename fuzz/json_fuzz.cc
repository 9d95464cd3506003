// Feeds arbitrary bytes to every JSON entry point and checks that they agree with one another: what
// parses writes back to text that parses to the same thing, and the structural checks never accept
// what the parser refuses.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/binding.h"
#include "json/checks.h"
#include "json/document.h"
#include "json/text.h"
#include "json/tokenizer.h"
#include "json/writer.h"

namespace json = kelto::json;

namespace {

// Aborts in every build type, unlike assert, which NDEBUG removes.
void check(bool ok) {
  if (!ok) std::abort();
}

// Every value's recorded source text parses on its own to the same value.
void checkSpans(std::string_view source, const json::Value& v) {
  // v must come from parsing this same source, since its recorded span is cut out of it; a span
  // that is off fails to parse or prints differently.
  auto again = json::parse(json::rawText(source, v));
  check(again && json::write(*again) == json::write(v));
  for (const auto& item : v.items()) checkSpans(source, item);
  for (const auto& m : v.members()) {
    check(json::equalFold(m.name, m.name));
    checkSpans(source, m.value);
  }
  if (v.isNumber()) {
    if (auto d = json::numberAsDouble(v)) {
      const std::string s = json::formatDouble(*d);
      double back = 0;
      // The shortened text must give back exactly the same double, and ptr must reach its end, or
      // a number followed by leftover characters would pass.
      const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), back);
      check(ec == std::errc() && ptr == s.data() + s.size() && back == *d);
      check(json::parse(s).has_value());
    }
    (void)json::readInt64(&v);
  }
}

void walkTokens(std::string_view text) {
  json::Tokenizer t(text);
  std::size_t last = 0;
  while (auto tok = t.next()) {
    // Tokens may leave gaps but must not overlap, run backwards or reach past the input.
    check(tok->begin >= last && tok->begin <= tok->end && tok->end <= text.size());
    last = tok->end;
    if (tok->kind == json::TokenKind::End) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  walkTokens(text);

  const auto value = json::parse(text);
  const auto first = json::parseFirst(text);
  const bool unique = json::uniqueObject(text);
  const bool plain = json::unambiguous(text);
  // Each check is an implication: text the structural check accepts must also parse within the
  // given depth, while text it refuses proves nothing.
  check(!unique || (json::parse(text, {.maxDepth = 32}) && value && value->isObject()));
  check(!plain || json::parse(text, {.maxDepth = 16}).has_value());
  // For "1 2" a first value may be found, but something other than space follows, so parse must
  // refuse the whole.
  check(value.has_value() == (first && first->onlySpaceFollows));

  if (first) {
    const std::string compact = json::write(first->value);
    for (const json::WriteOptions options : {json::WriteOptions{}, json::WriteOptions{.indent = true},
                                             json::WriteOptions{.sortMembers = true}}) {
      const std::string written = json::write(first->value, options);
      auto again = json::parse(written);
      check(again.has_value());
      // Printing again with the same options must change nothing. Sorting may reorder members, so
      // the comparison with the compact form is left out for it.
      check(json::write(*again, options) == written);
      if (!options.sortMembers) check(json::write(*again) == compact);
    }
    checkSpans(text, first->value);
    static constexpr std::string_view kFields[] = {"a", "B", "data", "error"};
    (void)json::bind(first->value, kFields, json::Mode::Strict);
    (void)json::bind(first->value, kFields, json::Mode::Lenient);
  }
  return 0;
}
