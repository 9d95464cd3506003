// A credential helper's standard output, read as the answer to each operation: an answer is the value,
// not-found, or neither, as the operation allows, and never two of them.
#include "auth/credential_helper.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kelto::platform::Secret text(kelto::fuzz::text(data, size));
  for (const char* op : {"get", "store", "erase", "erase-all"}) {
    const auto answer = kelto::auth::readHelperAnswer(op, text);
    if (!answer) continue;
    const std::string_view operation(op);
    kelto::fuzz::check(!(answer->notFound && answer->value));
    kelto::fuzz::check(!answer->value || operation == "get");
    kelto::fuzz::check(!answer->notFound || operation == "get" || operation == "erase");
  }
  return 0;
}
