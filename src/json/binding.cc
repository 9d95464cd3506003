/*
 * Turns parsed JSON values into C++ values and reads the members of one record by name. The free
 * readers judge a single value and return nullopt to refuse it. The typed methods of Fields find
 * the member with value() and hand it to such a reader through read(), which turns a refusal into
 * a zero value and a lasting mark. ok() joins that mark with the list of members named so far.
 */
#include "json/binding.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "json/text.h"

namespace kelto::json {

std::optional<std::string> readString(const Value* v) {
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
    // Null elements go through readString too and become empty strings: ["a", null] gives "a" and
    // "".
    auto s = readString(&item);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<std::map<std::string, std::string>> readStringMap(const Value* v) {
  std::map<std::string, std::string> out;
  if (!v || v->isNull()) return out;
  if (!v->isObject()) return std::nullopt;
  for (const Member& m : v->members()) {
    if (!m.value.isString()) return std::nullopt;
    out[m.name] = m.value.text();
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
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return out;
}

std::optional<double> numberAsDouble(const Value& v) {
  if (!v.isNumber()) return std::nullopt;
  const std::string& t = v.text();
  double out = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  // from_chars moves ptr past the whole number even when the value is out of range, so this check
  // also covers the scan below.
  if (ptr != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc()) return out;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: too large is an error, too small reads as zero. Tell them apart by the decimal
  // exponent of the first significant digit.
  std::size_t i = (t[0] == '-') ? 1 : 0;
  long long magnitude = 0;
  bool seen = false;
  long long intDigits = 0;
  for (; i < t.size() && isDigit(t[i]); ++i, ++intDigits) {
    if (!seen && t[i] != '0') {
      seen = true;
      // Takes off the zeros before this digit; the full digit count is added after the loop, so
      // 1000 gives 0 + 4 - 1 = 3.
      magnitude = -intDigits;
    }
  }
  if (seen) magnitude += intDigits - 1;
  if (i < t.size() && t[i] == '.') {
    ++i;
    for (long long k = 1; i < t.size() && isDigit(t[i]); ++i, ++k) {
      if (!seen && t[i] != '0') {
        seen = true;
        // The k-th place after the point: 0.00000001e-316 starts at -8 and ends at -324, which
        // reads as zero.
        magnitude = -k;
      }
    }
  }
  if (!seen) return t[0] == '-' ? -0.0 : 0.0;
  if (i < t.size()) {
    ++i;  // e or E
    const bool negative = t[i] == '-';
    if (t[i] == '+' || t[i] == '-') ++i;
    long long exp = 0;
    // The cap keeps an exponent of any length from overflowing.
    for (; i < t.size(); ++i) exp = std::min(exp * 10 + (t[i] - '0'), 1'000'000'000'000LL);
    magnitude += negative ? -exp : exp;
  }
  // The value is already known not to fit, so the sign is enough: 1e400 gives 400 and is refused,
  // 1e-400 gives -400 and reads as zero.
  if (magnitude >= 0) return std::nullopt;
  return t[0] == '-' ? -0.0 : 0.0;
}

Fields::Fields(const Value& object, Mode mode) : object_(object), mode_(mode), ok_(object.isObject()) {
  if (mode_ == Mode::Strict) named_.assign(object_.members().size(), false);
}

const Value* Fields::value(std::string_view name) {
  const std::vector<Member>& members = object_.members();
  const Value* found = nullptr;
  // There is no early exit: the last match must win, and in Strict mode every match is marked, or
  // the earlier of two spellings would keep the record refused.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].name != name && !equalFold(members[i].name, name)) continue;
    found = &members[i].value;
    if (mode_ == Mode::Strict) named_[i] = true;
  }
  return found;
}

// Asking counts as naming: in Strict mode a member tested only here is no longer unknown.
bool Fields::has(std::string_view name) {
  const Value* v = value(name);
  return v != nullptr && !v->isNull();
}

std::string Fields::text(std::string_view name) {
  return read(name, readString);
}

std::int64_t Fields::integer(std::string_view name) {
  return read(name, readInt64);
}

bool Fields::flag(std::string_view name) {
  return read(name, readBool);
}

std::vector<std::string> Fields::texts(std::string_view name) {
  return read(name, readStringList);
}

bool Fields::ok() const {
  return ok_ && std::find(named_.begin(), named_.end(), false) == named_.end();
}

}  // namespace kelto::json
