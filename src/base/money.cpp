/*
 * Reads amounts and exchange rates from text and does the rounding arithmetic on them, mostly in
 * integer cents. ParseTypedCents holds the lenient rules for separators; the register readers
 * first try the strict plainDecimal form and hand other text to it. Where its cents are wanted as
 * a double, they are divided by 100 at the end. Integer rounding works on the magnitude and puts
 * the sign back, so a negative amount mirrors its positive one.
 */
#include "base/money.h"

#include <charconv>
#include <cmath>

#include "base/fields.h"
#include "base/strings.h"

namespace qv::base {

std::optional<std::int64_t> ParseExchangeRateMicros(std::string_view text) {
  text = TrimSpace(text);
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  // A dot needs digits on both sides, so "3." and ".5" are refused. Six digits a side keep micros
  // below 10^12 and scale from falling under 1.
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
    // Each decimal is worth a tenth of the one before: "3.750" gives 3,000,000 + 700,000 + 50,000
    // = 3,750,000.
    scale /= 10;
    micros += (c - '0') * scale;
  }
  if (micros <= 0) return std::nullopt;
  return micros;
}

std::int64_t ConvertCents(std::int64_t cents, std::int64_t rateMicros) {
  // The product is taken in 128 bits, since cents times millionths can pass 64. At 3,750,000
  // micros, 1001 cents give 3,753,750,000; adding half a million and dividing leaves 3754.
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

std::int64_t CentsToUnits(std::int64_t c) { return c >= 0 ? (c + 50) / 100 : -((-c + 50) / 100); }

double RoundToUnits(double amount) { return static_cast<double>(CentsToUnits(AmountCents(amount))); }

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "1", "12", "123" then groups of exactly three digits, split at sep.
bool validGrouping(std::string_view integer, char sep) {
  size_t start = 0;
  bool first = true;
  while (true) {
    const size_t next = integer.find(sep, start);
    // A separator at the end leaves a last group of length 0, so "1,234," fails the test below.
    const size_t len = (next == std::string_view::npos ? integer.size() : next) - start;
    if (first ? (len == 0 || len > 3) : len != 3) return false;
    first = false;
    if (next == std::string_view::npos) return true;
    start = next + 1;
  }
}

Error typedError(std::string_view field, std::string message) {
  return Error::New(ErrorKind::kInvalidInput, std::string(field) + ": " + std::move(message));
}

}  // namespace

Result<std::int64_t> ParseTypedCents(std::string_view text, std::string_view field) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return 0;
  const std::string quoted = "\"" + std::string(s) + "\"";
  auto invalid = [&] { return Fail(typedError(field, quoted + " no es un importe válido")); };
  bool negative = false;
  if (s.front() == '-' || s.front() == '+') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  size_t points = 0, commas = 0, digits = 0;
  for (char c : s) {
    if (c == '.')
      ++points;
    else if (c == ',')
      ++commas;
    else if (isDigit(c))
      ++digits;
    else
      return invalid();
  }
  if (digits == 0) return invalid();

  // The integer part (with its thousands separator, if any) and the decimals.
  std::string_view integer = s, fraction;
  char thousands = 0;
  bool hasDecimal = false;
  if (points > 0 && commas > 0) {
    // For "1.234,56" the comma comes last and occurs once, so thousands becomes '.', integer
    // "1.234" and fraction "56".
    const size_t last = s.find_last_of(".,");
    const char dec = s[last];
    if ((dec == '.' ? points : commas) != 1) return invalid();
    thousands = dec == '.' ? ',' : '.';
    integer = s.substr(0, last);
    fraction = s.substr(last + 1);
    hasDecimal = true;
  } else if (points + commas > 1) {
    thousands = points > 0 ? '.' : ',';
  } else if (points + commas == 1) {
    const size_t at = s.find_first_of(".,");
    integer = s.substr(0, at);
    fraction = s.substr(at + 1);
    hasDecimal = true;
    // "0.125", ".125" and "1234.567" cannot be grouped thousands, so they pass this test and are
    // refused below for having three decimals.
    if (fraction.size() == 3 && !integer.empty() && integer.size() <= 3 && integer != "0") {
      return Fail(typedError(field, "el importe " + quoted +
                                        " es ambiguo (¿miles o decimales?); escriba los decimales, como 1,234.00 "
                                        "o 1.234,00, o el número sin separador, como 1234"));
    }
  }
  if (thousands != 0 && !validGrouping(integer, thousands)) return invalid();
  if (hasDecimal && fraction.empty()) return invalid();
  if (fraction.size() > 2) return Fail(typedError(field, "use como máximo dos decimales en " + quoted));

  std::int64_t units = 0;
  for (char c : integer) {
    // When nothing is grouped, thousands is 0 and no character equals it: the scan above let
    // through only digits and separators.
    if (c == thousands) continue;
    units = units * 10 + (c - '0');
    // Tested at each digit, so units is at most 10^12 before the next multiplication and cannot
    // overflow on long input.
    if (units > kMaxTypedUnits) return Fail(typedError(field, "el importe " + quoted + " está fuera de rango"));
  }
  std::int64_t cents = units * 100;
  // A single decimal counts tens of cents: "12,5" gives 1200 + 50. An empty integer part leaves
  // units at 0, so ",5" is 50 cents.
  if (!fraction.empty()) cents += (fraction[0] - '0') * 10 + (fraction.size() > 1 ? fraction[1] - '0' : 0);
  // Catches what the test on whole units lets through: 1000000000000.01 has exactly 10^12 units
  // but one cent too many.
  if (cents > kMaxTypedUnits * 100) return Fail(typedError(field, "el importe " + quoted + " está fuera de rango"));
  return negative ? -cents : cents;
}

std::string CentsPlain(std::int64_t cents) {
  // Negated as unsigned because the lowest int64 has no positive counterpart. -5 gives a = 5 and
  // prints "-0.05".
  const std::uint64_t a = cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  const std::uint64_t frac = a % 100;
  return (cents < 0 ? "-" : "") + std::to_string(a / 100) + (frac < 10 ? ".0" : ".") + std::to_string(frac);
}

namespace {

// A plain decimal: [+-]digits[.digits]. Its sign, whole and fractional
// digits; nothing when the text is not one.
struct PlainDecimal {
  bool negative = false;
  std::string_view whole, frac;
};

std::optional<PlainDecimal> plainDecimal(std::string_view s) {
  PlainDecimal d;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    d.negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const size_t dot = s.find('.');
  d.whole = s.substr(0, dot);
  if (dot != std::string_view::npos) {
    d.frac = s.substr(dot + 1);
    if (d.frac.empty()) return std::nullopt;
  }
  if (d.whole.empty()) return std::nullopt;
  for (char c : d.whole)
    if (!isDigit(c)) return std::nullopt;
  for (char c : d.frac)
    if (!isDigit(c)) return std::nullopt;
  return d;
}

bool registerBlank(std::string_view t) { return t.empty() || t == "-"; }

}  // namespace

Result<std::int64_t> ParseRegisterCents(std::string_view text, std::string_view field) {
  const std::string_view t = TrimSpace(text);
  if (registerBlank(t)) return 0;
  // Three or more decimals fall through to the typed rules, where "1.234" is refused as ambiguous
  // and "1.2345" for its decimals.
  if (auto d = plainDecimal(t); d && d->frac.size() <= 2) {
    std::int64_t units = 0;
    for (char c : d->whole) {
      units = units * 10 + (c - '0');
      if (units > kMaxTypedUnits)
        return Fail(typedError(field, "el importe \"" + std::string(t) + "\" está fuera de rango"));
    }
    std::int64_t cents = units * 100;
    if (!d->frac.empty()) cents += (d->frac[0] - '0') * 10 + (d->frac.size() > 1 ? d->frac[1] - '0' : 0);
    return d->negative ? -cents : cents;
  }
  return ParseTypedCents(t, field);
}

Result<double> ParseRegisterAmount(std::string_view text, std::string_view field) {
  const std::string_view t = TrimSpace(text);
  if (registerBlank(t)) return 0.0;
  // Unlike in ParseRegisterCents, "1.234" is accepted here, as 1.234.
  if (plainDecimal(t)) {
    // from_chars takes a leading minus but not a plus.
    std::string_view v = t.front() == '+' ? t.substr(1) : t;
    double d = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec == std::errc() && end == v.data() + v.size() && std::isfinite(d)) return d;
    return Fail(typedError(field, "el importe \"" + std::string(t) + "\" está fuera de rango"));
  }
  QV_ASSIGN_OR_RETURN(std::int64_t cents, ParseTypedCents(t, field));
  return static_cast<double>(cents) / 100.0;
}

Result<double> ParseTypedAmount(std::string_view text, std::string_view field) {
  QV_ASSIGN_OR_RETURN(std::int64_t cents, ParseTypedCents(text, field));
  return static_cast<double>(cents) / 100.0;
}

std::int64_t IGVBaseOfTotalCents(std::int64_t totalCents) {
  // A total of 1000 gives 847.46, so 847. Take the tax as total minus base, 153:
  // IGVOfBaseCents(847) gives 152, and the parts would no longer add up.
  return std::llround(static_cast<double>(totalCents) / (1 + kIGVRate));
}

std::int64_t IGVOfBaseCents(std::int64_t baseCents) {
  // The percent is an integer, so the product is in hundredths of a cent: 25 gives 450, and adding
  // 50 before the division makes it 5.
  const std::int64_t tax = baseCents * kIGVPercent;
  return tax >= 0 ? (tax + 50) / 100 : -((-tax + 50) / 100);
}

}  // namespace qv::base
