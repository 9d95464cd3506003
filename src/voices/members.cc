/*
 * Turns a JSON object into a lookup by member name and hands out single members as typed values. A
 * required read goes through find, then a test of the JSON kind, then the matching reader, and
 * returns false alike for an absent, mistyped or unreadable member.
 */
#include "voices/members.h"

namespace kelto::voices {

namespace {

// `out` is written only when there is a value, so a failed required read leaves what the caller
// had there.
template <class T>
bool take(std::optional<T>&& value, T& out) {
  if (!value) return false;
  out = std::move(*value);
  return true;
}

}  // namespace

std::optional<Members> Members::of(const json::Value& v) {
  auto m = json::membersByName(v);
  if (!m) return std::nullopt;
  return Members(std::move(*m));
}

const json::Value* Members::find(std::string_view name) const {
  auto it = m_.find(name);
  return it == m_.end() ? nullptr : it->second;
}

bool Members::read(std::string_view name, std::string& out) const {
  const json::Value* v = find(name);
  // The kind is tested before the reader runs, so a null is refused here whatever the reader would
  // make of it.
  return v != nullptr && v->isString() && take(json::readString(v), out);
}

bool Members::read(std::string_view name, std::int64_t& out) const {
  const json::Value* v = find(name);
  return v != nullptr && v->isNumber() && take(json::readInt64(v), out);
}

bool Members::read(std::string_view name, bool& out) const {
  const json::Value* v = find(name);
  return v != nullptr && v->isBool() && take(json::readBool(v), out);
}

bool Members::read(std::string_view name, contracts::Timestamp& out) const {
  const json::Value* v = find(name);
  return v != nullptr && v->isString() && take(contracts::readTimestamp(v), out);
}

bool Members::read(std::string_view name, contracts::ExactAmount& out) const {
  const json::Value* v = find(name);
  return v != nullptr && v->isObject() && take(contracts::readExactAmount(v), out);
}

}  // namespace kelto::voices
