// The sandbox's price list: per model, the rate of each billing unit in exact points, where the
// quantity of each is read from a quote request, and how the model is charged (a reservation settled per
// billing event, or one direct consumption of the account's general points).
#pragma once

#include <boost/multiprecision/cpp_int.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::sandbox {

using Rational = boost::multiprecision::cpp_rational;

enum class Charging { Reservation, DirectCredits };

// The version quotes name, so a later change of rates shows in their priceVersion.
inline constexpr std::string_view kPriceVersion = "sandbox-prices-2025.06";
// The model of personal-voice synthesis, quoted per character plus the voice's first-use slot.
inline constexpr std::string_view kPersonalVoiceModel = "seed-icl-2.0";

struct PricedLine {
  std::string rateId;
  std::string unit;   // one of the billing units a charge record knows
  Rational quantity;  // whole, greater than zero
  Rational points;    // quantity times the rate
};

struct Price {
  Charging charging = Charging::Reservation;
  std::vector<PricedLine> lines;
  Rational total;           // the sum of the lines
  std::size_t outputs = 1;  // how many outputs a task of this request delivers
  std::string priceHash;    // SHA-256 of the model's rate entry, 64 hex digits
};

// What the quantities are read from. `options` is the request's options object as JSON text.
struct PriceRequest {
  std::string_view modelId;
  std::string_view prompt;
  std::string_view options;
  std::size_t assets = 0;
  bool firstVoiceUse = false;  // adds the voice slot line of personal-voice synthesis
};

enum class PriceRefusal {
  NotPriced,     // the model has no rates here
  InputInvalid,  // a parameter that sets a quantity is out of range, or a character-priced prompt is empty
};

std::expected<Price, PriceRefusal> priceOf(const PriceRequest& request);

// The price of training a voice generation: the preview it produces, per character of its demo text.
Price trainingPrice(std::string_view demoText);

// Characters (Unicode code points) of a UTF-8 text.
std::size_t characters(std::string_view text);

}  // namespace kelto::sandbox
