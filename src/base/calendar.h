#pragma once
// Calendar days as the tax domain reads them: the day in Peru, and
// the digits of fixed-width texts (dates are read in calendar_date.h).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/period.h"
#include "base/timeutil.h"

namespace qv::base {

// The calendar day in Peru (UTC-5 all year, no daylight saving), whatever
// the machine's zone: "today" and "the current month" of tax work.
std::chrono::year_month_day PeruDate(SysTime t);

// The moment t on a clock in Peru, whatever the machine's zone: for stamps
// printed beside tax dates, so both come from one clock.
LocalTime PeruLocalTime(SysTime t);

// The period of the month in Peru at t, written.
std::string PeruPeriod(SysTime t);

// The period of a generated book: the text trimmed and without "-"; the
// month in Peru at now when fewer than six characters remain.
std::string CleanBookPeriod(std::string_view period, SysTime now);

// The n ASCII digits at s[at..at+n) as a number; -1 when any is not a digit
// (the caller checks that s is long enough).
int FixedDigits(std::string_view s, size_t at, size_t n);

}  // namespace qv::base
