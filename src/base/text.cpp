#include "base/text.h"

#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qv::base {

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

Result<std::string> UTF16ToUTF8(std::string_view s, bool big_endian) {
  if (s.size() % 2 != 0) return Fail("longitud impar de datos UTF-16");
  std::string out;
  out.reserve(s.size());
  auto unit = [&](size_t i) -> char32_t {
    auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    return big_endian ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < s.size()) {
      char32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendUTF8(out, u);
  }
  return out;
}

namespace {

constexpr std::array<char16_t, 32> kCP1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

template <class Map>
std::string SingleByteToUTF8(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char ch : s) AppendUTF8(out, map(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

std::string Windows1252ToUTF8(std::string_view s) {
  return SingleByteToUTF8(s, [](unsigned char c) -> char32_t {
    return c >= 0x80 && c <= 0x9F ? kCP1252High[c - 0x80] : c;
  });
}

std::string Latin9ToUTF8(std::string_view s) {
  return SingleByteToUTF8(s, [](unsigned char c) -> char32_t {
    switch (c) {
      case 0xA4: return 0x20AC;
      case 0xA6: return 0x0160;
      case 0xA8: return 0x0161;
      case 0xB4: return 0x017D;
      case 0xB8: return 0x017E;
      case 0xBC: return 0x0152;
      case 0xBD: return 0x0153;
      case 0xBE: return 0x0178;
      default: return c;
    }
  });
}

std::string UTF8ToWindows1252(std::string_view s, char replacement) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = NextUTF8(s, i);
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
      continue;
    }
    char byte = replacement;
    // The table's C1 controls stand for bytes the code page leaves undefined.
    for (size_t k = 0; k < kCP1252High.size(); ++k) {
      if (kCP1252High[k] >= 0xA0 && kCP1252High[k] == cp) byte = static_cast<char>(0x80 + k);
    }
    out += byte;
  }
  return out;
}

char32_t NextUTF8(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return kInvalidUTF8;
  }
  if (s.size() - i < len) {
    ++i;
    return kInvalidUTF8;
  }
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return kInvalidUTF8;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kInvalidUTF8;
  }
  i += len;
  return cp;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, eight bytes at a time (files are mostly ASCII).
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (NextUTF8(s, i) == kInvalidUTF8) return false;
  }
  return true;
}

namespace {

// Code points of s, or nothing when s is not valid UTF-8.
bool CodePoints(std::string_view s, std::vector<utf8proc_int32_t>& out) {
  out.clear();
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    out.push_back(cp);
    p += n;
    left -= n;
  }
  return true;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  std::vector<utf8proc_int32_t> ca, cb;
  if (!CodePoints(a, ca) || !CodePoints(b, cb)) return a == b;
  if (ca.size() != cb.size()) return false;
  for (size_t i = 0; i < ca.size(); ++i) {
    if (ca[i] == cb[i]) continue;
    if (utf8proc_tolower(ca[i]) == utf8proc_tolower(cb[i])) continue;
    if (utf8proc_toupper(ca[i]) == utf8proc_toupper(cb[i])) continue;
    return false;
  }
  return true;
}

std::string ToLowerUTF8(std::string_view s) {
  std::vector<utf8proc_int32_t> cps;
  std::string out;
  if (!CodePoints(s, cps)) {
    out.reserve(s.size());
    for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  out.reserve(s.size());
  for (auto cp : cps) AppendUTF8(out, static_cast<char32_t>(utf8proc_tolower(cp)));
  return out;
}

std::string ToUpperUTF8(std::string_view s) {
  std::vector<utf8proc_int32_t> cps;
  std::string out;
  out.reserve(s.size());
  if (!CodePoints(s, cps)) {
    for (char c : s) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    return out;
  }
  for (auto cp : cps) AppendUTF8(out, static_cast<char32_t>(utf8proc_toupper(cp)));
  return out;
}

std::string CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t end = max;
  // Step back over continuation bytes to the start of the character that
  // straddles the cut, and drop it.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

std::string OnlyDigits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= '0' && c <= '9') out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (n <= 0) {
      ++i;
      continue;
    }
    if (utf8proc_category(cp) == UTF8PROC_CATEGORY_ND) out.append(text.substr(i, static_cast<size_t>(n)));
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace qv::base
