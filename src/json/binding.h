// Record binding: a record's members read by name, and the typed reads of one member.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/document.h"

namespace kelto::json {

// Typed reads of a member. A missing member or JSON null gives the zero value (as record decoding
// does); a value of another JSON type is an error (nullopt).
std::optional<std::string> readString(const Value* v);
std::optional<bool> readBool(const Value* v);
std::optional<std::vector<std::string>> readStringList(const Value* v);  // null list -> empty
// An object of strings, by exact name (the last of a repeated name wins); null object -> empty, a
// member that is not a string (null included) -> nullopt.
std::optional<std::map<std::string, std::string>> readStringMap(const Value* v);
// A JSON integer (no fraction or exponent) that fits in int64.
std::optional<std::int64_t> readInt64(const Value* v);
// A number converted to double; nullopt when not a number or out of double's range.
std::optional<double> numberAsDouble(const Value& v);

enum class Mode {
  Lenient,  // undeclared members ignored
  Strict,   // undeclared members refused
};

// Reads one record by member name, the way records are decoded: a member matches a name without regard
// to letter case (equalFold), the last of several matching members wins, a missing or null member
// reads as the zero value, and a value of another JSON type refuses the record. The names read from
// one record differ other than by case. Each read marks the record refused instead of failing, so a
// reader reads every member and asks once, at the end:
//
//   json::Fields f(v, json::Mode::Strict);
//   return f.result(Task{
//       .createdAt = f.read("createdAt", readTimestamp),
//       .id = f.text("id"),
//   });
class Fields {
 public:
  // A reader of `object`, which must outlive it; a value that is not an object is refused.
  Fields(const Value& object, Mode mode);

  // The member matching `name` as it stands; nullptr when absent.
  const Value* value(std::string_view name);
  // Whether the member is present and not null.
  bool has(std::string_view name);

  std::string text(std::string_view name);
  std::int64_t integer(std::string_view name);
  bool flag(std::string_view name);
  std::vector<std::string> texts(std::string_view name);

  // A member read by a reader of its own, `reader(const Value*) -> std::optional<T>` (given nullptr when
  // the member is absent): what it read, or T{} when it refused the member, which refuses the record.
  template <class Reader>
  auto read(std::string_view name, Reader reader) {
    auto r = reader(value(name));
    using T = typename decltype(r)::value_type;
    if (!r) {
      refuse();
      return T{};
    }
    return T(std::move(*r));
  }

  // A member that may be left out: missing or null gives nullopt; anything else goes to `reader`
  // (taking the member as `const Value&` or `const Value*`), and what it refuses refuses the record.
  template <class Reader>
  auto optional(std::string_view name, Reader reader) {
    const Value* v = value(name);
    decltype(call(reader, *v)) r;
    if (v == nullptr || v->isNull()) return r;
    r = call(reader, *v);
    if (!r) refuse();
    return r;
  }

  // A list of records: missing or null is empty; not an array, or an element `reader` refuses (taking
  // it as `const Value&` or `const Value*`), refuses the record.
  template <class Reader>
  auto list(std::string_view name, Reader reader) {
    std::vector<typename decltype(call(reader, std::declval<const Value&>()))::value_type> out;
    const Value* v = value(name);
    if (v == nullptr || v->isNull()) return out;
    if (!v->isArray()) {
      refuse();
      return out;
    }
    out.reserve(v->items().size());
    for (const Value& item : v->items()) {
      auto r = call(reader, item);
      if (!r) {
        refuse();
        break;
      }
      out.push_back(std::move(*r));
    }
    return out;
  }

  // Whether the record was read: false when it is not an object, once a read refused a member, and
  // (Strict) while a member matches none of the names read so far, so it is asked after the last read.
  bool ok() const;
  // Marks the record refused, for checks made by the caller.
  void refuse() { ok_ = false; }

  // `record` when it was read (ok()), else nullopt: a reader's last step.
  template <class T>
  std::optional<T> result(T record) const {
    if (!ok()) return std::nullopt;
    return record;
  }

 private:
  template <class Reader>
  static auto call(Reader& reader, const Value& v) {
    if constexpr (std::is_invocable_v<Reader&, const Value&>) {
      return reader(v);
    } else {
      return reader(&v);
    }
  }

  const Value& object_;
  Mode mode_;
  bool ok_;
  std::vector<bool> named_;  // Strict: per member, whether a read named it
};

}  // namespace kelto::json
