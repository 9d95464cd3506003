// Reading the members of a voice record by name, once responseFields has checked which members it
// has: every read refuses a value of the wrong JSON type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/amount.h"
#include "json/binding.h"
#include "json/document.h"
#include "json/text.h"
#include "json/writer.h"

namespace kelto::voices {

// The members of a record by exact name.
class Members {
 public:
  // nullopt when `v` is not an object. `v` must outlive the result.
  static std::optional<Members> of(const json::Value& v);

  // The member, or nullptr when absent.
  const json::Value* find(std::string_view name) const;

  // A required member of its type: false when it is absent or of another type.
  bool read(std::string_view name, std::string& out) const;
  bool read(std::string_view name, std::int64_t& out) const;
  bool read(std::string_view name, bool& out) const;
  bool read(std::string_view name, contracts::Timestamp& out) const;
  bool read(std::string_view name, contracts::ExactAmount& out) const;
  // An optional member: absent leaves it empty; present, it must have its type.
  template <class T>
  bool read(std::string_view name, std::optional<T>& out) const {
    out.reset();
    if (find(name) == nullptr) return true;
    return read(name, out.emplace());
  }

 private:
  explicit Members(json::MembersByName m) : m_(std::move(m)) {}
  json::MembersByName m_;
};

}  // namespace kelto::voices
