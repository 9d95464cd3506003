// The voice endpoints' answer data, screened and read as the voice client does for each kind of record.
// A record that is read prints as JSON that reads back to the same print, and a valid one prints as
// data that passes the member rules again.
#include "fuzz.h"
#include "json/writer.h"
#include "voices/client.h"
#include "voices/preparations.h"
#include "voices/preview.h"
#include "voices/training.h"

namespace {

namespace json = kelto::json;
namespace voices = kelto::voices;

// A record can be read without being valid, so valid carries the result of its own validity rule
// and the member rules are demanded of valid records alone.
template <class T>
void printsBack(const T& record, json::Value (*print)(const T&), std::optional<T> (*read)(const json::Value*),
                voices::Kind kind, bool valid) {
  const json::Value printed = print(record);
  const std::string written = json::write(printed);
  const auto doc = json::parse(written);
  kelto::fuzz::check(doc.has_value());
  const auto again = read(&*doc);
  // The first print is the reference, not the input, so whatever the reader drops or rewrites is
  // no difference; comparing text also spares T an equality operator.
  kelto::fuzz::check(again && json::write(print(*again)) == written);
  kelto::fuzz::check(!valid || voices::responseFields(printed, kind));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = kelto::fuzz::text(data, size);
  // Text that passes this screen must also parse, which is why a missing document below ends the
  // run instead of being skipped as bad input.
  if (!voices::unambiguousJSON(text)) return 0;
  auto doc = kelto::fuzz::document(text);
  kelto::fuzz::check(doc.has_value());
  using voices::Kind;
  // The input does not say which kind it is, so each block tries the same document on its own, and
  // a reader runs only after the member rules for its kind have passed.
  if (voices::responseFields(*doc, Kind::OwnedVoice)) {
    if (auto v = voices::readOwnedVoice(&*doc)) {
      printsBack(*v, voices::ownedVoiceValue, voices::readOwnedVoice, Kind::OwnedVoice,
                 voices::validVoice(*v));
    }
  }
  if (voices::responseFields(*doc, Kind::OwnedVoiceList)) {
    if (auto page = voices::readOwnedVoiceList(&*doc)) {
      printsBack(*page, voices::ownedVoiceListValue, voices::readOwnedVoiceList, Kind::OwnedVoiceList,
                 voices::validVoicePage(*page, "", 100));
    }
  }
  if (voices::responseFields(*doc, Kind::VoicePreparation)) {
    if (auto p = voices::readVoicePreparation(&*doc)) {
      // The validity of a preparation is judged by its voice alone.
      printsBack(*p, voices::voicePreparationValue, voices::readVoicePreparation, Kind::VoicePreparation,
                 voices::validVoice(p->voice));
    }
  }
  if (voices::responseFields(*doc, Kind::VoicePreview)) {
    if (auto p = voices::readVoicePreview(&*doc)) {
      printsBack(*p, voices::voicePreviewValue, voices::readVoicePreview, Kind::VoicePreview,
                 voices::validPreview(*p));
    }
  }
  if (voices::responseFields(*doc, Kind::VoiceTrainingQuote)) {
    if (auto q = voices::readTrainingQuote(&*doc)) {
      printsBack(*q, voices::trainingQuoteValue, voices::readTrainingQuote, Kind::VoiceTrainingQuote,
                 voices::validTrainingQuote(*q));
    }
  }
  (void)voices::responseFields(*doc, Kind::Task);
  return 0;
}
