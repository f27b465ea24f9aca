#pragma once
// The text a spreadsheet shows for a number under a cell's number format:
// the built-in formats by id and custom format codes (digit placeholders,
// thousands separators, percentages, literals, dates and times). Dates use
// the 1900 serial calendar and Spanish month and day names, as a Peruvian
// desktop shows them.

#include <string>
#include <string_view>

namespace qv::excel {

// The format code of a built-in format id; "" for General and unknown ids.
std::string_view BuiltinFormatCode(int id);

// True when the code shows a date or a time.
bool IsDateFormat(std::string_view code);

// value under code ("" or "General": the general display).
std::string FormatNumber(double value, std::string_view code);

}  // namespace qv::excel
