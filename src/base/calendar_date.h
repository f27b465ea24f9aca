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
// must exist in its month.
std::optional<std::chrono::sys_days> ParseCalendarDate(std::string_view text, std::string_view layout);

// "31/01/2025".
std::string FormatDayMonthYear(std::chrono::sys_days d);

}  // namespace qv::base
