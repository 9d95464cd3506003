/*
 * Every read goes through find, and a typed read that fails clears ok_ but still returns an empty
 * value, so a caller can read several members in a row and must check ok() before using them.
 */
#include "qiv/wire.h"

#include "json/binding.h"

#include <array>
#include <span>

namespace kelto::qiv {

const json::Value* Lenient::find(std::string_view name) const {
  if (!object_.isObject()) return nullptr;
  const std::array<std::string_view, 1> names{name};
  const auto bound = json::bind(object_, names, json::Mode::Lenient);
  return bound ? (*bound)[0] : nullptr;
}

// A probe leaves ok_ unchanged, whatever type the member has.
bool Lenient::has(std::string_view name) const {
  const json::Value* v = find(name);
  return v != nullptr && !v->isNull();
}

std::string Lenient::text(std::string_view name) {
  auto s = json::readString(find(name));
  if (!s) ok_ = false;
  return s.value_or("");
}

std::int64_t Lenient::integer(std::string_view name) {
  auto n = json::readInt64(find(name));
  if (!n) ok_ = false;
  return n.value_or(0);
}

bool Lenient::flag(std::string_view name) {
  auto b = json::readBool(find(name));
  if (!b) ok_ = false;
  return b.value_or(false);
}

}  // namespace kelto::qiv
