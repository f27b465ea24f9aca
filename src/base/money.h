#pragma once
// Amounts in integer cents converted between currencies at a voucher's own
// exchange rate.
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::base {

// A rate as registers write it ("3.750"): its value in millionths, when the
// text (blanks around it aside) is a plain decimal number above zero with at
// most six integer and six fractional digits. Anything else is no usable rate.
std::optional<std::int64_t> ParseExchangeRateMicros(std::string_view text);

// cents x rate (in millionths), rounded half away from zero to cents.
std::int64_t ConvertCents(std::int64_t cents, std::int64_t rateMicros);

// An amount in currency units as whole cents, the nearest (half away from
// zero); amounts past the range of cents are not defined.
std::int64_t AmountCents(double amount);

// An amount rounded to cents, half away from zero (as RoundHalfAway(x, 2)).
double RoundToCents(double amount);

// The currency code means soles: empty or "PEN", blanks and case aside.
bool IsSoles(std::string_view currency);

}  // namespace qv::base
