// Lenient reading of the answers of the Corvane platform and the file service, and of resume records:
// undeclared members are ignored, a name matches without regard to letter case, a repeated member
// takes its last value, a missing or null member reads as empty, and a value of another JSON type
// refuses the whole record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/document.h"

namespace kelto::qiv {

class Lenient {
 public:
  // A reader of `object`, which must outlive it; not an object makes ok() false.
  explicit Lenient(const json::Value& object) : object_(object), ok_(object.isObject()) {}

  // The member named `name` as it stands, nullptr when absent.
  const json::Value* find(std::string_view name) const;
  // Whether the member is present and not null.
  bool has(std::string_view name) const;

  std::string text(std::string_view name);
  std::int64_t integer(std::string_view name);
  bool flag(std::string_view name);

  // False once any read met a value of the wrong type, or when the value was not an object.
  bool ok() const { return ok_; }
  // Marks the record refused, for checks made by the caller.
  void refuse() { ok_ = false; }

 private:
  const json::Value& object_;
  bool ok_;
};

}  // namespace kelto::qiv
