// An answer of the sandbox before it is written, and the two JSON shapes most answers take.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelto::sandbox {

// Status, body, content type and extra headers.
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

// {"data":<dataJson>}; dataJson must be JSON text.
Answer dataAnswer(std::string_view dataJson, int status = 200);
// {"error":{"code","message","retryable"}}.
Answer errorAnswer(int status, std::string_view code, std::string_view message, bool retryable = false);
// The JSON text as the whole body.
Answer jsonAnswer(std::string body, int status = 200);

}  // namespace kelto::sandbox
