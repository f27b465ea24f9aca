#pragma once
// Amounts in integer cents: converted between currencies at a voucher's own
// exchange rate, rounded to whole soles, and read from what a person types.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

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

// The IGV rate, 18 %: the one figure every computation of the tax uses.
inline constexpr int kIGVPercent = 18;
inline constexpr double kIGVRate = kIGVPercent / 100.0;

// The taxable base of a total that carries IGV at kIGVRate and no breakdown,
// in cents, the nearest (half away from zero); the IGV is the rest.
std::int64_t IGVBaseOfTotalCents(std::int64_t totalCents);

// The IGV of a taxable base, in cents: kIGVPercent of it, half away from
// zero. The page's voucher form computes the same (testdata/igv_cases.json).
std::int64_t IGVOfBaseCents(std::int64_t baseCents);

// cents rounded to whole units (soles), half away from zero: 250 gives 3,
// -250 gives -3.
std::int64_t CentsToUnits(std::int64_t cents);
// An amount rounded to whole units, half away from zero, by way of its
// cents (so 120.495 is 120.50 first and then 121 only if it reaches .50).
double RoundToUnits(double amount);

// ---- amounts a person types ----
//
// The one reading of an amount typed by a person: a form field, a request's
// amount text, a cell of a workbook the user filled. Every route that reads
// such a text reads it here, so one text never means two amounts.
//
//  * Blanks around the text are ignored. An empty (or blank) text is 0: a
//    caller that needs a value says so itself.
//  * One optional sign, "-" or "+", then digits with "." and "," as
//    separators; nothing else (no letters, exponent, currency, "inf", "nan").
//  * Both separators present: the last one is the decimal separator and
//    appears once; the other groups thousands. "1.234,56" and "1,234.56"
//    are both 1234.56.
//  * One separator present several times: it groups thousands and there are
//    no decimals. "1.234.567" and "1,234,567" are 1234567.
//  * One separator present once: it is the decimal separator ("12,5" is
//    12.5, "1234.5" is 1234.5), except when it could as well group
//    thousands: one to three digits (not a lone 0) before it and exactly
//    three after. "1,234" and "1.234" are refused as ambiguous, never read
//    a thousand times off.
//  * Thousands groups are exactly three digits after a first group of one
//    to three ("12,34,567" is refused).
//  * At most two decimals: a third decimal is refused, never rounded away.
//  * At most 10^12 units either way; beyond that the text is refused.
//
// Failures are kInvalidInput with a Spanish message that starts with the
// field's name as the user sees it, e.g. "Percepciones: el importe "1,234"
// es ambiguo; ...".
inline constexpr std::int64_t kMaxTypedUnits = 1'000'000'000'000;  // 10^12
Result<std::int64_t> ParseTypedCents(std::string_view text, std::string_view field);
// The same reading as a double of units (cents / 100).
Result<double> ParseTypedAmount(std::string_view text, std::string_view field);
// ---- amounts in registers and files ----
//
// The one reading of an amount written in a register row, a proposal, a
// listing or a voucher file. SUNAT writes plain decimals ("-1234.50",
// "12.5", "+3", "1000"): those read as written, first and fast. Any other
// text is what a person may have typed into a cell or a draft row and is
// read by the rules of typed amounts above ("12,50" is 12.50, "1.234,56"
// and "1,234.56" are 1234.56, "1,234" is refused as ambiguous). Blanks
// around the text are ignored; "" and "-" (a register's empty amount) are 0.
// A text that does not read is an error naming the field, for the caller to
// name in its answer: never another amount, never 0 in silence.
//
// In cents: a plain decimal holds at most two decimals (a third one goes
// to the typed rules, which refuse it) and at most 10^12 units.
Result<std::int64_t> ParseRegisterCents(std::string_view text, std::string_view field);
// As a number: plain decimals keep every decimal they have (unit prices,
// percentages of a voucher file) and read up to the largest finite double;
// other texts read as ParseRegisterCents / 100.
Result<double> ParseRegisterAmount(std::string_view text, std::string_view field);

// Cents as registers and files write them: "-1234.56", "0.05".
std::string CentsPlain(std::int64_t cents);

// The currency code means soles: empty or "PEN", blanks and case aside.
bool IsSoles(std::string_view currency);

}  // namespace qv::base
