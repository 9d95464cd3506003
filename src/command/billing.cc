#include "command/billing.h"

namespace kelto::command {

namespace {

constexpr int kMaxDecimals = 18;

}  // namespace

std::string exactText(const contracts::ExactAmount& amount) {
  auto n = contracts::digitsValue(amount.numerator);
  auto d = contracts::digitsValue(amount.denominator);
  if (!n || !d || d->is_zero()) return "待确认";
  const contracts::Rational value(*n, *d);
  const contracts::Integer& num = boost::multiprecision::numerator(value);
  const contracts::Integer& den = boost::multiprecision::denominator(value);
  // A decimal with p places is exact exactly when the reduced denominator divides 10^p.
  contracts::Integer scale = 1;
  for (int p = 0; p <= kMaxDecimals; ++p, scale *= 10) {
    if (scale % den != 0) continue;
    std::string digits = contracts::Integer(num * (scale / den)).str();
    if (p == 0) return digits;
    const auto places = static_cast<std::size_t>(p);
    if (digits.size() <= places) digits.insert(0, places + 1 - digits.size(), '0');
    digits.insert(digits.size() - places, 1, '.');
    return digits;
  }
  return num.str() + "/" + den.str();
}

}  // namespace kelto::command
