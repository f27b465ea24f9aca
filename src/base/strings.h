#pragma once
// Small text helpers shared by every module.

#include <string>
#include <string_view>
#include <vector>

namespace qv::base {

// Removes leading and trailing white space (ASCII blanks, tabs, line
// breaks, and the Unicode spaces U+0085, U+00A0 and U+2000..U+3000 family
// when encoded in UTF-8). Inline for the common case, a text that is empty
// or starts and ends with a printable ASCII byte: it runs on every field of
// every row of large registers.
std::string_view TrimSpaceSlow(std::string_view s);
inline std::string_view TrimSpace(std::string_view s) {
  if (s.empty()) return s;
  auto plain = [](unsigned char c) { return c > ' ' && c < 0x80; };
  if (plain(static_cast<unsigned char>(s.front())) && plain(static_cast<unsigned char>(s.back()))) return s;
  return TrimSpaceSlow(s);
}
// Every run of that white space as one blank, none at either end.
std::string CollapseSpace(std::string_view s);
// TrimSpace as an owned string.
std::string Trim(std::string_view s);
// s without any trailing run of the character c ("https://x//" -> "https://x").
std::string_view TrimRight(std::string_view s, char c);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// s with its first byte in upper case when it is an ASCII letter: a message
// that opens an answer.
std::string UpperFirstASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool IsDigits(std::string_view s);  // non-empty and only 0-9
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
// %q of the system: the text between double quotes with backslash escapes.
std::string Quote(std::string_view s);

// The last path element of a name that came from outside (a server's file
// name, an archive entry), fit to be joined to a folder: trimmed, cut after
// the last "/" or "\", control characters dropped. "." and ".." give "",
// as does a name with nothing left.
std::string SafeBaseName(std::string_view name);

}  // namespace qv::base
