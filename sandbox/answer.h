// An answer of the sandbox before it is written, and the two JSON shapes most answers take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto::sandbox {

// A body produced while it is sent, for answers too large to hold in memory: `size` bytes, read in
// order. `read` fills the buffer with the bytes from `offset` on and returns how many it wrote (at least
// one while bytes remain), or nullopt when they cannot be read.
struct StreamBody {
  std::uint64_t size = 0;
  std::function<std::optional<std::size_t>(std::uint64_t offset, char* buffer, std::size_t size)> read;
};

// Status, body, content type and extra headers; `stream`, when set, is sent in place of `body`.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const StreamBody> stream;
};

// {"data":<dataJson>}; dataJson must be JSON text.
Answer dataAnswer(std::string_view dataJson, int status = 200);
// {"error":{"code","message","retryable"}}.
Answer errorAnswer(int status, std::string_view code, std::string_view message, bool retryable = false);
// The JSON text as the whole body.
Answer jsonAnswer(std::string body, int status = 200);

}  // namespace kelto::sandbox
