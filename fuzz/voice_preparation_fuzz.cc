// The voice preparation document (`voices create --input`, `voices prepare --input`), read for a new
// voice and for a retraining. A document that is read prints as one that reads back to the same print.
#include "contracts/voice_preparation.h"
#include "fuzz.h"
#include "json/writer.h"

namespace {

namespace contracts = kelto::contracts;
namespace json = kelto::json;

template <class T>
void printsBack(const T& request, json::Value (*print)(const T&),
                kelto::Result<T> (*read)(std::string_view)) {
  const std::string written = json::write(print(request));
  const auto again = read(written);
  kelto::fuzz::check(again && json::write(print(*again)) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kelto::fuzz::text(data, size);
  if (auto r = contracts::DecodeVoiceCreateInput(text)) {
    kelto::fuzz::check(contracts::voicePreparationFields(text, false));
    printsBack(*r, contracts::voiceCreateRequestValue, contracts::DecodeVoiceCreateInput);
  }
  if (auto r = contracts::DecodeVoicePreparationInput(text)) {
    kelto::fuzz::check(contracts::voicePreparationFields(text, true));
    printsBack(*r, contracts::voicePreparationRequestValue, contracts::DecodeVoicePreparationInput);
  }
  return 0;
}
