/*
 * Implements byte-level text helpers on string views. The trimming and collapsing code rests on
 * one recogniser, SpacePrefix, which measures the space at the front of a view; SpaceSuffix reuses
 * it for the end, so both ends agree on what a space is. The case helpers change ASCII letters
 * alone and leave UTF-8 bytes as they are. Functions that return a view point into the caller's
 * text, which must outlive the result.
 */
#include "base/strings.h"

#include <cstdio>

namespace qv::base {

namespace {

// Length of a UTF-8 encoded Unicode space at the start (or end) of s.
size_t SpacePrefix(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // U+0085 and U+00A0.
  if (s.size() >= 2 && c == 0xC2 &&
      (static_cast<unsigned char>(s[1]) == 0x85 || static_cast<unsigned char>(s[1]) == 0xA0))
    return 2;
  if (s.size() >= 3 && c == 0xE2) {
    unsigned char c1 = static_cast<unsigned char>(s[1]), c2 = static_cast<unsigned char>(s[2]);
    // U+2000 to U+200A, then U+2028, U+2029 and U+202F.
    if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c1 == 0x81 && c2 == 0x9F) return 3;
  }
  if (s.size() >= 3 && c == 0xE3 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) == 0x80)
    return 3;
  if (s.size() >= 3 && c == 0xE1 && static_cast<unsigned char>(s[1]) == 0x9A &&
      static_cast<unsigned char>(s[2]) == 0x80)
    return 3;
  return 0;
}

// The match must fill all n bytes: for a text ending in " a", the two-byte try finds a blank of
// length 1, not 2, and is rejected.
size_t SpaceSuffix(std::string_view s) {
  for (size_t n : {size_t{1}, size_t{2}, size_t{3}}) {
    if (s.size() >= n && SpacePrefix(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpaceSlow(std::string_view s) {
  // Every space ends in an ASCII blank or a byte above 0x7F: a text that
  // starts and ends with another ASCII byte has nothing to trim.
  if (!s.empty()) {
    auto plain = [](unsigned char c) { return c < 0x80 && c != ' ' && (c < '\t' || c > '\r'); };
    if (plain(static_cast<unsigned char>(s.front())) && plain(static_cast<unsigned char>(s.back()))) return s;
  }
  while (size_t n = SpacePrefix(s)) s.remove_prefix(n);
  while (size_t n = SpaceSuffix(s)) s.remove_suffix(n);
  return s;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  while (!s.empty()) {
    if (size_t n = SpacePrefix(s)) {
      // A run at the start sets nothing, and one at the end stays pending and is never written: "
      // a \t b " gives "a b".
      pending = !out.empty();
      s.remove_prefix(n);
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += s.front();
    s.remove_prefix(1);
  }
  return out;
}

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

std::string_view TrimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// The result can be empty, so a caller has to handle that before joining it to a folder. Bytes
// above 0x7F pass, which keeps UTF-8 names intact.
std::string SafeBaseName(std::string_view name) {
  std::string_view t = TrimSpace(name);
  if (auto p = t.find_last_of("/\\"); p != std::string_view::npos) t.remove_prefix(p + 1);
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    out.push_back(c);
  }
  // Tested after the control characters are gone, since dropping one can create the name: ".\x01."
  // becomes "..".
  if (out == "." || out == "..") out.clear();
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string UpperFirstASCII(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding keeps the length, so texts of different sizes are refused without making copies. "Ñ"
  // and "ñ" differ here.
  return a.size() == b.size() && ToLowerASCII(a) == ToLowerASCII(b);
}

// Gives one piece more than there are separators: "a,,b" on "," is "a", "", "b", and an empty text
// is one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at start each time and the loop would not advance.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Moves past the inserted text, so replacing "a" with "aa" ends instead of matching its own
    // output.
    pos += to.size();
  }
  return s;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes do not turn negative and fall under the c < 0x20 test.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace qv::base
