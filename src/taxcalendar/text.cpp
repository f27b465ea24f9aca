// Text handling of the schedule page and the register: Unicode white space,
// digits of any script, upper-casing, and the Windows-1252 code page.

#include <utf8proc.h>

#include <array>
#include <string>
#include <string_view>

#include "base/months.h"
#include "base/strings.h"
#include "taxcalendar/calendar.h"
#include "taxcalendar/text.h"

namespace qv::taxcalendar {

// Precondition: i < s.size(), since s[i] is read unchecked. Every path moves i forward by at least
// one byte, which is what ends the loops in Fields and normalizeText.
char32_t DecodeRune(std::string_view s, size_t& i) {
  // Most text here is ASCII (RUCs, dates): one byte, one character.
  if (const auto c = static_cast<unsigned char>(s[i]); c < 0x80) {
    ++i;
    return c;
  }
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // A malformed or truncated sequence uses up one byte only, so decoding picks up again at the
  // very next byte.
  if (n <= 0) {
    i += 1;
    return 0xFFFD;
  }
  i += static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

void AppendRune(std::string& out, char32_t r) {
  // Four bytes hold the longest UTF-8 sequence; n is how many of them were written.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Beyond ASCII only the decimal digit category counts, so an Arabic-Indic digit passes while a
// superscript two does not.
bool IsDigitRune(char32_t r) {
  if (r >= '0' && r <= '9') return true;
  if (r < 0x80) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  bool in = false;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = DecodeRune(s, i);
    if (IsSpaceRune(r)) {
      // The move leaves cur in an unspecified state; the clear() below makes it usable for the
      // next field.
      if (in) out.push_back(std::move(cur));
      cur.clear();
      in = false;
    } else {
      // Copies the source bytes rather than the decoded rune, so invalid bytes reach the field
      // unchanged instead of as U+FFFD.
      cur.append(s.substr(start, i - start));
      in = true;
    }
  }
  if (in) out.push_back(std::move(cur));
  return out;
}

// Yields upper-case text with white space trimmed and each inner run reduced to one space: "  Año
// próximo " gives "AÑO PROXIMO". Invalid bytes come out as U+FFFD.
std::string normalizeText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  for (size_t i = 0; i < s.size();) {
    char32_t r = DecodeRune(s, i);
    if (IsSpaceRune(r)) {
      // A space is only noted here and written before the next visible rune, so trailing space
      // never gets out; with out still empty, leading space is dropped too.
      pending_space = !out.empty();
      continue;
    }
    // These five vowels lose their acute accent; other letters, such as ñ, are upper-cased with
    // their marks kept.
    switch (r) {
      case U'Á':
      case U'á':
        r = 'A';
        break;
      case U'É':
      case U'é':
        r = 'E';
        break;
      case U'Í':
      case U'í':
        r = 'I';
        break;
      case U'Ó':
      case U'ó':
        r = 'O';
        break;
      case U'Ú':
      case U'ú':
        r = 'U';
        break;
      default:
        r = static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    AppendRune(out, r);
  }
  return out;
}

std::string normalizeGroup(std::string_view header) {
  std::string h = normalizeText(header);
  // The single groups need the whole header to be the digit; the pairs below only need both digits
  // somewhere in it, and the first pair found wins. An unrecognized header gives an empty string.
  if (h == "0") return "0";
  if (h == "1") return "1";
  auto has = [&](std::string_view x) { return h.find(x) != std::string::npos; };
  if (has("2") && has("3")) return "2 y 3";
  if (has("4") && has("5")) return "4 y 5";
  if (has("6") && has("7")) return "6 y 7";
  if (has("8") && has("9")) return "8 y 9";
  if (has("BUENOS CONTRIBUYENTES")) return std::string(kGroupGoodTaxpayers);
  return "";
}

int monthFromText(std::string_view s) {
  std::string n = normalizeText(s);
  // Tries months in calendar order, so a text naming two gives the earlier month of the year, not
  // the one written first; 0 means none was found.
  for (int month = 1; month <= 12; ++month) {
    if (n.find(base::ToUpperASCII(base::MonthShortName(month))) != std::string::npos) return month;
    if (month == 9 && n.find("SEP") != std::string::npos) return month;  // "Septiembre" also appears
  }
  return 0;
}

std::string DecodeWindows1252(std::string_view s) {
  // 0x80..0x9F differ from Latin-1; the five unassigned bytes map to the C1
  // controls of the same value, as browsers do.
  static constexpr std::array<char16_t, 32> kHigh = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
  };
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0xA0) {
      AppendRune(out, kHigh[c - 0x80]);
    } else {
      // From 0xA0 up the byte equals its code point, which takes two UTF-8 bytes: 0xE1 (á) becomes
      // 0xC3 0xA1.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace qv::taxcalendar
