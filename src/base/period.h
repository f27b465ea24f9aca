#pragma once
// A tax period: one calendar month, written "AAAAMM".
//
// The written form is exactly six ASCII digits, the year and then the month,
// the month 01 to 12. Nothing else is read: no blanks, signs or separators
// (callers trim or strip what their input may carry), because a period goes
// into file names and request paths as it is. Stores that hold only the
// years 2000-2099 read with from2000, which also asks the year to start
// with "20". A period is written back as the same six digits.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::base {

// The text a period that does not read as one is refused with.
inline constexpr std::string_view kPeriodFormatMessage = "el periodo debe tener formato AAAAMM";

class Period {
 public:
  // The period text names, when it is one.
  static std::optional<Period> Parse(std::string_view text, bool from2000 = false);
  // As Parse; otherwise an error of kind with kPeriodFormatMessage.
  static Result<Period> Read(std::string_view text, bool from2000 = false, ErrorKind kind = ErrorKind::kInternal);
  // True when text is a period.
  static bool Valid(std::string_view text, bool from2000 = false) { return Parse(text, from2000).has_value(); }

  // The period of a calendar month (ym.ok(), a year of four digits).
  explicit Period(std::chrono::year_month ym) : ym_(ym) {}

  std::chrono::year_month YearMonth() const { return ym_; }
  int Year() const { return static_cast<int>(ym_.year()); }
  unsigned Month() const { return static_cast<unsigned>(ym_.month()); }
  // "AAAAMM".
  std::string str() const;

  Period operator-(std::chrono::months n) const { return Period(ym_ - n); }
  bool operator==(const Period&) const = default;
  auto operator<=>(const Period&) const = default;

 private:
  std::chrono::year_month ym_;
};

// How NormalizePeriod reads a period as people and files write it.
enum class PeriodInput {
  kDashed,  // blanks around it and every "-" dropped ("2024-03" gives "202403"), the rest kept as written
  kDigits,  // only its ASCII digits, when they are six ("03/2024" gives "032024"); else ""
};

// A period text as typed, made ready for Period::Parse (which still judges
// it): the one place a caller's leniency is written.
std::string NormalizePeriod(std::string_view text, PeriodInput mode = PeriodInput::kDashed);

// Period::Valid, for the many checks that keep the text.
inline bool ValidPeriod(std::string_view period, bool from2000 = false) { return Period::Valid(period, from2000); }

}  // namespace qv::base
