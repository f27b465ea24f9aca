#include "base/money.h"

#include <cmath>

#include "base/fields.h"
#include "base/strings.h"

namespace qv::base {

std::optional<std::int64_t> ParseExchangeRateMicros(std::string_view text) {
  text = TrimSpace(text);
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() || whole.size() > 6 || frac.size() > 6 || (dot != std::string_view::npos && frac.empty()))
    return std::nullopt;
  std::int64_t micros = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    micros = micros * 10 + (c - '0');
  }
  std::int64_t scale = 1'000'000;
  micros *= scale;
  for (char c : frac) {
    if (c < '0' || c > '9') return std::nullopt;
    scale /= 10;
    micros += (c - '0') * scale;
  }
  if (micros <= 0) return std::nullopt;
  return micros;
}

std::int64_t ConvertCents(std::int64_t cents, std::int64_t rateMicros) {
  const __int128 p = static_cast<__int128>(cents) * rateMicros;
  const __int128 a = (p < 0 ? -p : p) + 500'000;
  const auto r = static_cast<std::int64_t>(a / 1'000'000);
  return p < 0 ? -r : r;
}

bool IsSoles(std::string_view currency) {
  currency = TrimSpace(currency);
  return currency.empty() || EqualFoldASCII(currency, "PEN");
}

std::int64_t AmountCents(double amount) { return std::llround(amount * 100); }

double RoundToCents(double amount) { return RoundHalfAway(amount, 2); }

}  // namespace qv::base
