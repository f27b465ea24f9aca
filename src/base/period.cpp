/*
 * Parses, checks and writes six-digit periods; lenient input has to go through NormalizePeriod
 * before it is parsed.
 */
#include "base/period.h"

#include <cstdio>

#include "base/calendar.h"
#include "base/strings.h"

namespace qv::base {

std::optional<Period> Period::Parse(std::string_view text, bool from2000) {
  // Length and digits are checked first, so the fixed positions read below exist and hold numbers.
  if (text.size() != 6 || !IsDigits(text) || (from2000 && text.substr(0, 2) != "20")) return std::nullopt;
  const int year = FixedDigits(text, 0, 4);
  const unsigned month = static_cast<unsigned>(FixedDigits(text, 4, 2));
  if (month < 1 || month > 12) return std::nullopt;
  return Period(std::chrono::year(year) / std::chrono::month(month));
}

Result<Period> Period::Read(std::string_view text, bool from2000, ErrorKind kind) {
  if (auto p = Parse(text, from2000)) return *p;
  return Fail(kind, std::string(kPeriodFormatMessage));
}

std::string Period::str() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u", Year(), Month());
  return buf;
}

std::string NormalizePeriod(std::string_view text, PeriodInput mode) {
  if (mode == PeriodInput::kDashed) return ReplaceAll(Trim(text), "-", "");
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c);
  // Digits keep their order, so "03/2024" turns into "032024", which Parse then refuses, its month
  // being 24.
  return digits.size() == 6 ? digits : std::string();
}

}  // namespace qv::base
