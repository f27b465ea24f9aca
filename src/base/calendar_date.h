#pragma once
// Calendar days written in the fixed layouts of forms and tables.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv::base {

// Reads text (not trimmed) in a layout made of "YYYY" (four digits), "MM"
// and "DD" (two digits), "M" and "D" (one or two digits) and literal
// separators, e.g. "DD/MM/YYYY" or "D/M/YYYY". Nothing may follow; the day
// must exist in its month. The layouts of ParseCivilDate, which callers use.
std::optional<std::chrono::sys_days> ParseCalendarDate(std::string_view text, std::string_view layout);

// The written forms a date may take; a reader is given the forms it
// accepts and tries them in this order. The last two say how the text
// around the date is taken.
enum DateForm : unsigned {
  kDateISO = 1u << 0,       // YYYY-MM-DD
  kDateDMYSlash = 1u << 1,  // DD/MM/YYYY
  kDateDMYDash = 1u << 2,   // DD-MM-YYYY
  kDateDMYLoose = 1u << 3,  // D/M/YYYY, day and month in one or two digits
  kDateYMDSlash = 1u << 4,  // YYYY/MM/DD
  kDateYMDLoose = 1u << 5,  // YYYY-M-D, month and day in one or two digits
  // The text is read as given: blanks around the date make it unreadable
  // (fields of fixed layouts, where a blank is itself a fault).
  kDateAsWritten = 1u << 8,
  // The date may be followed by a ' ' or 'T' and a time of day, which is
  // not read ("2025-03-16T10:00:00", "16/03/2025 10:00").
  kDateTimeAfter = 1u << 9,
};
// Every form but YYYY-M-D, which only spreadsheets laid out by hand write.
inline constexpr unsigned kDateAllForms = kDateISO | kDateDMYSlash | kDateDMYDash | kDateDMYLoose | kDateYMDSlash;

// The one reader of civil dates: the text (trimmed unless kDateAsWritten)
// read by the first accepted form it fits whole; none for a text that fits
// no form or names no real day (31/02/2024, month 13), a two-digit year or
// anything after the date but an allowed time.
std::optional<std::chrono::sys_days> ParseCivilDate(std::string_view text, unsigned forms = kDateAllForms);

// "31/01/2025".
std::string FormatDayMonthYear(std::chrono::sys_days d);

}  // namespace qv::base
