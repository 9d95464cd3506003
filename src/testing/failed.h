// The failure of an operation as one value, for tests that compare it with the expected one.
#pragma once

#include <expected>
#include <optional>

namespace kelto::test {

// The error of `r`, or nullopt when it succeeded.
template <class T, class E>
std::optional<E> failed(const std::expected<T, E>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace kelto::test
