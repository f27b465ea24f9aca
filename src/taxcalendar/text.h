#pragma once
// Internal UTF-8 helpers of the calendar module.

#include <string>
#include <string_view>
#include <vector>

namespace qv::taxcalendar {

// The code point at s[i] (advancing i); invalid bytes read as U+FFFD, one at a time.
char32_t DecodeRune(std::string_view s, size_t& i);
void AppendRune(std::string& out, char32_t r);
bool IsSpaceRune(char32_t r);
bool IsDigitRune(char32_t r);
// s split at runs of Unicode white space.
std::vector<std::string> Fields(std::string_view s);

}  // namespace qv::taxcalendar
