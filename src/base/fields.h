#pragma once
// Fields of the fixed-width and pipe-separated files handed to SUNAT and the
// banks. Widths are minimums counted in characters (UTF-8 code points): a
// longer value is written whole, never cut.
#include <string>
#include <string_view>

namespace qv::base {

// x rounded to `decimals` places, halves away from zero: round(x*10^d)/10^d.
double RoundHalfAway(double x, int decimals = 0);

// Left-aligned, padded on the right with spaces ("%-Ns").
void AppendLeft(std::string& out, std::string_view s, size_t width);
// Right-aligned, padded on the left with "0" ("%0Ns", codes and numbers kept as text).
void AppendZeros(std::string& out, std::string_view s, size_t width);
// v rounded half away from zero to a whole number, written with at least
// `width` characters padded with "0" ("%015.0f" for amounts in cents).
void AppendZeroPaddedInteger(std::string& out, double v, size_t width);
// v rounded half away from zero to `decimals` places and written with them
// ("%.2f"); never "-0.00".
std::string FormatDecimal(double v, int decimals);
void AppendDecimal(std::string& out, double v, int decimals);

// A free text fit for one field of a pipe-separated record: every "|",
// carriage return and line feed becomes a blank, then the text is trimmed.
std::string CleanPipeField(std::string_view s);
// The same, appended to out (records of many fields are built in one buffer).
void AppendCleanPipeField(std::string& out, std::string_view s);

// One field of a pipe-separated record: the value followed by "|".
void AppendPleField(std::string& out, std::string_view s);
// Ends a record of these files: CR LF.
void EndRecord(std::string& out);

std::string PadLeftZeros(std::string_view s, size_t width);

}  // namespace qv::base
