#include "pricing.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "contracts/hash.h"
#include "json/binding.h"
#include "json/document.h"
#include "json/writer.h"

namespace kelto::sandbox {
namespace {

enum class Quantity {
  PromptCharacters,  // characters of the prompt
  Parameter,         // the entry's integer parameter
  Assets,            // input assets; no line without any
  FirstVoiceUse,     // 1 the first time a voice is used; no line afterwards
};

struct Rate {
  std::string_view unit;
  std::int64_t numerator;  // points per unit, as a fraction
  std::int64_t denominator;
  Quantity quantity;
};

// An integer option that sets a quantity: its value when given, else the default; only allowed values.
struct Parameter {
  std::string_view name;
  std::int64_t fallback;
  std::vector<std::int64_t> allowed;
  bool countsOutputs;  // one output per unit (images); otherwise a task delivers one output
};

struct Entry {
  std::string_view model;
  Charging charging;
  std::vector<Rate> rates;
  std::optional<Parameter> parameter;
};

const std::vector<Entry>& table() {
  static const std::vector<Entry> kTable = {
      {"lumen-tts-1.5", Charging::Reservation, {{"character", 3, 100, Quantity::PromptCharacters}}, {}},
      // The low-cost models charge general points directly, so fractions of a point carry over.
      {"lumen-tts-1.5-flash",
       Charging::DirectCredits,
       {{"character", 1, 100, Quantity::PromptCharacters}},
       {}},
      {"aurelle-image-3",
       Charging::Reservation,
       {{"output_image", 8, 1, Quantity::Parameter}, {"input_image", 1, 2, Quantity::Assets}},
       Parameter{"count", 1, {1, 2, 3, 4}, true}},
      {"aurelle-image-3-turbo",
       Charging::DirectCredits,
       {{"output_image", 5, 2, Quantity::Parameter}},
       Parameter{"count", 1, {1}, true}},
      {"motive-video-2.1",
       Charging::Reservation,
       {{"billable_second", 25, 1, Quantity::Parameter}},
       Parameter{"duration", 5, {5, 10}, false}},
      {"motive-video-2.1-lite",
       Charging::Reservation,
       {{"billable_second", 12, 1, Quantity::Parameter}},
       Parameter{"duration", 5, {5}, false}},
      {kPersonalVoiceModel,
       Charging::Reservation,
       {{"character", 1, 20, Quantity::PromptCharacters}, {"voice_slot", 200, 1, Quantity::FirstVoiceUse}},
       {}},
  };
  return kTable;
}

std::string fraction(std::int64_t numerator, std::int64_t denominator) {
  return std::to_string(numerator) + "/" + std::to_string(denominator);
}

// The hash of the rate entry as canonical JSON: it changes exactly when a rate of the model changes.
std::string entryHash(const Entry& e) {
  json::Value rates = json::Value::array();
  for (const Rate& r : e.rates) {
    json::Value rate = json::Value::object();
    rate.add("points", json::Value::string(fraction(r.numerator, r.denominator)))
        .add("unit", json::Value::string(std::string(r.unit)));
    rates.push(std::move(rate));
  }
  json::Value v = json::Value::object();
  v.add("charging", json::Value::string(e.charging == Charging::Reservation ? "reservation" : "direct"))
      .add("model", json::Value::string(std::string(e.model)))
      .add("rates", std::move(rates))
      .add("version", json::Value::string(std::string(kPriceVersion)));
  return contracts::RequestHash(json::write(v));
}

std::optional<std::int64_t> parameterValue(const Parameter& p, std::string_view options) {
  auto doc = json::parse(options);
  if (!doc || !doc->isObject()) return std::nullopt;
  const json::Value* given = nullptr;
  for (const json::Member& m : doc->members()) {
    if (m.name == p.name) given = &m.value;
  }
  if (given == nullptr) return p.fallback;
  auto n = json::readInt64(given);
  if (!n || given->isNull() || std::ranges::find(p.allowed, *n) == p.allowed.end()) return std::nullopt;
  return n;
}

}  // namespace

Price trainingPrice(std::string_view demoText) {
  // The training itself is the slot's; what it costs here is the preview audio it speaks.
  static const Entry kTraining = {
      kPersonalVoiceModel, Charging::Reservation, {{"character", 1, 10, Quantity::PromptCharacters}}, {}};
  const Rate& rate = kTraining.rates.front();
  Price price;
  price.priceHash = entryHash(kTraining);
  PricedLine line;
  line.rateId = std::string(kPersonalVoiceModel) + ":training:" + std::string(rate.unit);
  line.unit = rate.unit;
  line.quantity = Rational(characters(demoText));
  line.points = line.quantity * Rational(rate.numerator, rate.denominator);
  price.total = line.points;
  price.lines.push_back(std::move(line));
  return price;
}

std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::expected<Price, PriceRefusal> priceOf(const PriceRequest& request) {
  const auto& entries = table();
  auto entry = std::ranges::find(entries, request.modelId, &Entry::model);
  if (entry == entries.end()) return std::unexpected(PriceRefusal::NotPriced);

  Price price;
  price.charging = entry->charging;
  price.priceHash = entryHash(*entry);
  std::int64_t parameter = 0;
  if (entry->parameter) {
    auto value = parameterValue(*entry->parameter, request.options);
    if (!value) return std::unexpected(PriceRefusal::InputInvalid);
    parameter = *value;
    if (entry->parameter->countsOutputs) price.outputs = static_cast<std::size_t>(parameter);
  }
  for (const Rate& rate : entry->rates) {
    std::size_t quantity = 0;
    switch (rate.quantity) {
      case Quantity::PromptCharacters:
        quantity = characters(request.prompt);
        // A character-priced request says what to speak; nothing to speak is nothing to price.
        if (quantity == 0) return std::unexpected(PriceRefusal::InputInvalid);
        break;
      case Quantity::Parameter:
        quantity = static_cast<std::size_t>(parameter);
        break;
      case Quantity::Assets:
        quantity = request.assets;
        break;
      case Quantity::FirstVoiceUse:
        quantity = request.firstVoiceUse ? 1 : 0;
        break;
    }
    if (quantity == 0) continue;
    PricedLine line;
    line.rateId = std::string(entry->model) + ":" + std::string(rate.unit);
    line.unit = rate.unit;
    line.quantity = Rational(quantity);
    line.points = line.quantity * Rational(rate.numerator, rate.denominator);
    price.total += line.points;
    price.lines.push_back(std::move(line));
  }
  return price;
}

}  // namespace kelto::sandbox
