/*
 * Converts text between UTF-8 and older encodings, and compares, cuts, quotes and folds UTF-8.
 * AppendUTF8 and NextUTF8 are the encoder and decoder most of the others are built on; case
 * mapping, decomposition and character categories come from utf8proc. For bytes in a named
 * encoding, EncodingOfLabel turns a label into the standard's name and DecodeToUTF8 picks the
 * converter by that name: a built-in table, a fixed rule or iconv. Malformed input is seldom an
 * error here: depending on the function it becomes a replacement, is dropped, or makes the text be
 * treated as plain bytes.
 */
#include "base/text.h"

#include <iconv.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/quote_given.h"

namespace qv::base {

// Writes cp in one to four bytes: the first carries the length and the top bits, each later one
// six bits. "ñ", U+00F1, gives 0xC0 | 3 = C3 and 0x80 | 0x31 = B1. Surrogates and values above
// U+10FFFF are not checked, so callers must rule them out.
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

// Fails on an odd byte count and on nothing else. The caller states the byte order; a byte order
// mark is not looked for and would come out as U+FEFF.
Result<std::string> UTF16ToUTF8(std::string_view s, bool big_endian) {
  if (s.size() % 2 != 0) return Fail(ErrorKind::kInvalidInput, "longitud impar de datos UTF-16");
  std::string out;
  out.reserve(s.size());
  auto unit = [&](size_t i) -> char32_t {
    auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    return big_endian ? (char32_t(a) << 8 | b) : (char32_t(b) << 8 | a);
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    char32_t u = unit(i);
    // The bound makes sure the second unit of a pair is whole before it is read.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < s.size()) {
      char32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Joins a surrogate pair: D83D DE00 is 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra
        // step of 2 then skips the low half.
        AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate without its partner cannot be written in UTF-8. After a lone high one, the next
    // unit is still decoded on its own.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendUTF8(out, u);
  }
  return out;
}

namespace {

// Code points of the bytes 0x80 to 0x9F, indexed by byte - 0x80. The other bytes of windows-1252
// equal their code point and need no entry. Five undefined bytes (81, 8D, 8F, 90, 9D) map to the
// control of the same number, so decoding never fails.
constexpr std::array<char16_t, 32> kCP1252High = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Runs each byte through map, which gets it unsigned and must return a valid code point. The
// reserve allows one extra byte in eight for accented letters; text with more of them just grows
// the string.
template <class Map>
std::string SingleByteToUTF8(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char ch : s) AppendUTF8(out, map(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

std::string Windows1252ToUTF8(std::string_view s) {
  return SingleByteToUTF8(
      s, [](unsigned char c) -> char32_t { return c >= 0x80 && c <= 0x9F ? kCP1252High[c - 0x80] : c; });
}

// ISO-8859-15 is Latin-1 with eight positions changed, among them the euro sign at A4; the other
// bytes stand for their own code point.
std::string Latin9ToUTF8(std::string_view s) {
  return SingleByteToUTF8(s, [](unsigned char c) -> char32_t {
    switch (c) {
      case 0xA4:
        return 0x20AC;
      case 0xA6:
        return 0x0160;
      case 0xA8:
        return 0x0161;
      case 0xB4:
        return 0x017D;
      case 0xB8:
        return 0x017E;
      case 0xBC:
        return 0x0152;
      case 0xBD:
        return 0x0153;
      case 0xBE:
        return 0x0178;
      default:
        return c;
    }
  });
}

// Writes one byte per character: a character outside the code page, whatever its length in UTF-8,
// becomes a single replacement.
std::string UTF8ToWindows1252(std::string_view s, char replacement) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = NextUTF8(s, i);
    // In these two ranges the code point is the byte itself. U+0080 to U+009F are left out because
    // the code page uses those bytes for other characters.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
      continue;
    }
    char byte = replacement;
    // The table's C1 controls stand for bytes the code page leaves undefined.
    for (size_t k = 0; k < kCP1252High.size(); ++k) {
      // The position gives the byte: U+2014 is entry 23, so 0x80 + 23 = 0x97. Entries below 0xA0
      // are passed over, so U+0081 becomes the replacement although byte 81 decodes to it.
      if (kCP1252High[k] >= 0xA0 && kCP1252High[k] == cp) byte = static_cast<char>(0x80 + k);
    }
    out += byte;
  }
  return out;
}

// Decodes the character at i and moves i past it. The caller must make sure i < s.size(). On
// malformed input i moves by exactly one byte, so loops always advance and can pick up again at
// the next good character; a cut "E2 82" at the end therefore reports two failures.
char32_t NextUTF8(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    // The lead byte gives the length and its share of the bits; min is the smallest code point
    // that needs that length.
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return kInvalidUTF8;
  }
  // Checked before the continuation bytes are read, since the lead byte may promise more than the
  // text holds.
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
  // Refuses overlong forms, values past Unicode's end and surrogates. C0 AF has the right shape
  // but decodes to 0x2F, below the two-byte minimum of 0x80.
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
      // Copied with memcpy because the text may not be aligned for a 64-bit read. The mask tests
      // the top bit of all eight bytes at once, so byte order does not matter.
      uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The fast loop may have used up the text, and NextUTF8 must not be called at its end.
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
    // Code points read before the bad byte stay in out, so callers must not use it after false.
    if (n <= 0) return false;
    out.push_back(cp);
    p += n;
    left -= n;
  }
  return true;
}

}  // namespace

// Compares character by character without regard to case, in any script. Case pairs that differ in
// length, such as "ß" and "SS", are not equal. If either text is malformed, both are compared byte
// for byte, case included.
bool EqualFold(std::string_view a, std::string_view b) {
  std::vector<utf8proc_int32_t> ca, cb;
  if (!CodePoints(a, ca) || !CodePoints(b, cb)) return a == b;
  if (ca.size() != cb.size()) return false;
  for (size_t i = 0; i < ca.size(); ++i) {
    if (ca[i] == cb[i]) continue;
    if (utf8proc_tolower(ca[i]) == utf8proc_tolower(cb[i])) continue;
    // The upper-case test catches letters with two lower-case forms: "σ" and "ς" differ in lower
    // case but share the capital "Σ".
    if (utf8proc_toupper(ca[i]) == utf8proc_toupper(cb[i])) continue;
    return false;
  }
  return true;
}

// Maps one code point to one code point and rebuilds the string, as a letter's other case may take
// a different number of bytes.
std::string ToLowerUTF8(std::string_view s) {
  std::vector<utf8proc_int32_t> cps;
  std::string out;
  // Malformed text still gets its ASCII letters lowered, and its other bytes are copied unchanged.
  if (!CodePoints(s, cps)) {
    out.reserve(s.size());
    for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  out.reserve(s.size());
  for (auto cp : cps) AppendUTF8(out, static_cast<char32_t>(utf8proc_tolower(cp)));
  return out;
}

// Counterpart of ToLowerUTF8, with the same ASCII-only treatment of malformed text.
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

// Here max counts bytes, not characters. Cutting "añb" (61 C3 B1 62) at 2 finds the continuation
// byte B1 at the cut, steps back to 1 and returns "a".
std::string CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t end = max;
  // Step back over continuation bytes to the start of the character that
  // straddles the cut, and drop it.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// Puts text between « and » for display, showing at most max characters; the quotes and the
// ellipsis come on top of that. "abcd" with max 3 gives «abc…». Each malformed byte shows as
// U+FFFD and counts as a character.
std::string QuoteGiven(std::string_view s, size_t max) {
  std::string out = "«";
  size_t shown = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = NextUTF8(s, i);
    if (cp == kInvalidUTF8) cp = 0xFFFD;
    // Control characters and the line and paragraph separators would break up the message. They
    // are skipped before the count, so they use up none of max.
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) continue;
    // Tested when a further visible character turns up, so a text of exactly max characters gets
    // no ellipsis.
    if (shown == max) {
      out += "…";
      break;
    }
    AppendUTF8(out, cp);
    ++shown;
  }
  return out + "»";
}

// Counts the bytes that are not continuation bytes, which is the number of characters when s is
// valid UTF-8. Validity is not checked.
size_t CountUTF8(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Gives printable ASCII, provided replacement is such a character itself. "ñ" decomposes into "n"
// and a combining tilde and is kept as "n"; the ligature "ﬁ" becomes "fi", so one character can
// yield several.
std::string FoldToASCII(std::string_view s, char replacement) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // ASCII control characters, tabs and line breaks included, are replaced too.
      out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : replacement;
      ++i;
      continue;
    }
    const char32_t cp = NextUTF8(s, i);
    // No Unicode character decomposes into more than 18 code points.
    utf8proc_int32_t parts[18];
    int boundclass = 0;
    const auto n = cp == kInvalidUTF8
                       ? -1
                       : utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), parts, 18,
                                                 static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT),
                                                 &boundclass);
    // Kept only when the character decomposes into printable ASCII and
    // combining marks alone: "Æ" or "ß" have no ASCII form. A mark on its
    // own (a decomposed accent) leaves nothing.
    std::string kept;
    // A negative n is an error, and one above 18 would mean parts was not filled; neither may be
    // read from.
    bool whole = n > 0 && n <= 18;
    for (utf8proc_ssize_t k = 0; whole && k < n; ++k) {
      const auto part = parts[k];
      if (part >= 0x20 && part < 0x7f) {
        kept += static_cast<char>(part);
        continue;
      }
      const auto cat = utf8proc_category(part);
      // Marks add nothing to kept, and any other part ends the loop and condemns the whole
      // character: "½" holds a fraction slash, so its 1 and 2 are not kept.
      whole = cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME;
    }
    if (whole)
      out += kept;
    else
      out += replacement;
  }
  return out;
}

// Keeps decimal digits of every script, not just 0-9, and drops the rest: "20-12 a" gives "2012".
// A digit outside ASCII stays in its own UTF-8 bytes, so the result need not pass IsDigits and its
// size may exceed the number of digits.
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
    // A malformed byte is skipped alone, so digits right after it are still found.
    if (n <= 0) {
      ++i;
      continue;
    }
    if (utf8proc_category(cp) == UTF8PROC_CATEGORY_ND) out.append(text.substr(i, static_cast<size_t>(n)));
    i += static_cast<size_t>(n);
  }
  return out;
}

namespace {

// Every label of the WHATWG Encoding Standard and the encoding it names,
// sorted by label.
constexpr std::pair<std::string_view, std::string_view> kEncodingLabels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};

// The system converter's name of each encoding it decodes for us (the
// closest table where the standard's differs: GBK is read as gb18030, Big5
// with its Hong Kong extensions, as the standard does).
constexpr std::pair<std::string_view, const char*> kIconvNames[] = {
    {"Big5", "BIG5-HKSCS"},
    {"EUC-JP", "EUC-JP-MS"},
    {"EUC-KR", "CP949"},
    {"GBK", "GB18030"},
    {"IBM866", "IBM866"},
    {"ISO-2022-JP", "ISO-2022-JP"},
    {"ISO-8859-10", "ISO-8859-10"},
    {"ISO-8859-13", "ISO-8859-13"},
    {"ISO-8859-14", "ISO-8859-14"},
    {"ISO-8859-16", "ISO-8859-16"},
    {"ISO-8859-2", "ISO-8859-2"},
    {"ISO-8859-3", "ISO-8859-3"},
    {"ISO-8859-4", "ISO-8859-4"},
    {"ISO-8859-5", "ISO-8859-5"},
    {"ISO-8859-6", "ISO-8859-6"},
    {"ISO-8859-7", "ISO-8859-7"},
    {"ISO-8859-8", "ISO-8859-8"},
    {"ISO-8859-8-I", "ISO-8859-8"},
    {"KOI8-R", "KOI8-R"},
    {"KOI8-U", "KOI8-RU"},
    {"Shift_JIS", "CP932"},
    {"gb18030", "GB18030"},
    {"macintosh", "MACINTOSH"},
    {"windows-1250", "CP1250"},
    {"windows-1251", "CP1251"},
    {"windows-1253", "CP1253"},
    {"windows-1254", "CP1254"},
    {"windows-1255", "CP1255"},
    {"windows-1256", "CP1256"},
    {"windows-1257", "CP1257"},
    {"windows-1258", "CP1258"},
    {"windows-874", "CP874"},
    {"x-mac-cyrillic", "MAC-CYRILLIC"},
};

// bytes through iconv; what the table does not define becomes U+FFFD.
Result<std::string> iconvToUTF8(std::string_view bytes, const char* from) {
  iconv_t cd = ::iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return Fail(ErrorKind::kInternal, std::string("juego de caracteres no disponible: ") + from);
  }
  std::string out;
  // A first guess, not a limit: four bytes get 24, and the loop doubles the buffer when it fills.
  out.resize(bytes.size() * 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  size_t done = 0;
  while (true) {
    char* dst = out.data() + done;
    size_t room = out.size() - done;
    const size_t rc = ::iconv(cd, &in, &inLeft, &dst, &room);
    // Saved at once, before another call can change errno.
    const int err = errno;
    // iconv lowers room by what it wrote, even when it stops early, so done marks the end of the
    // good output in each case below.
    done = out.size() - room;
    if (rc != static_cast<size_t>(-1)) break;  // all of it
    if (err == E2BIG) {
      // Resizing may move the buffer, so dst and room are worked out again from done on the next
      // turn. The converter has already moved in past what it consumed.
      out.resize(out.size() * 2);
      continue;
    }
    std::string repl;
    AppendUTF8(repl, 0xFFFD);
    // Makes room for the three-byte marker plus some spare, and never shrinks the buffer.
    out.resize(std::max(out.size(), done + repl.size() + 16));
    std::copy(repl.begin(), repl.end(), out.begin() + static_cast<std::ptrdiff_t>(done));
    done += repl.size();
    // An incomplete character at the end gives one marker, however many bytes of it are left.
    if (err == EINVAL) break;  // cut at the end
    ++in;                      // EILSEQ: one byte the table does not define
    --inLeft;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (inLeft == 0) break;
  }
  ::iconv_close(cd);
  // Drops the unused tail of the buffer.
  out.resize(done);
  return out;
}

}  // namespace

// Ignores ASCII case and surrounding blanks: " Latin1\n" gives "windows-1252". An unknown or blank
// label gives an empty view. A found name points into the constant table and stays valid for the
// whole run.
std::string_view EncodingOfLabel(std::string_view label) {
  constexpr std::string_view kSpace = " \t\n\f\r";
  const size_t first = label.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  label = label.substr(first, label.find_last_not_of(kSpace) - first + 1);
  std::string l(label);
  for (char& c : l) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // The binary search needs kEncodingLabels in byte order, where "-" comes before digits and "_"
  // after them. A new label put in the wrong place could hide itself or others.
  auto it = std::lower_bound(std::begin(kEncodingLabels), std::end(kEncodingLabels), l,
                             [](const auto& e, const std::string& k) { return e.first < k; });
  // lower_bound gives the first label not below l, which may be a different one.
  if (it == std::end(kEncodingLabels) || it->first != l) return {};
  return it->second;
}

// Expects a name spelled as EncodingOfLabel returns it. The comparison is exact, so a label such
// as "latin1" would reach the error at the end.
Result<std::string> DecodeToUTF8(std::string_view bytes, std::string_view encoding) {
  if (encoding == "UTF-8" || encoding == "UTF-16LE" || encoding == "UTF-16BE") return std::string(bytes);
  if (encoding == "windows-1252") return Windows1252ToUTF8(bytes);
  if (encoding == "ISO-8859-15") return Latin9ToUTF8(bytes);
  if (encoding == "replacement") {
    std::string out;
    // The standard's "replacement" encoding is never decoded: non-empty input gives a single
    // U+FFFD, whatever its length.
    if (!bytes.empty()) AppendUTF8(out, 0xFFFD);
    return out;
  }
  if (encoding == "x-user-defined") {
    std::string out;
    out.reserve(bytes.size());
    // The upper half goes to the private use area: 0x80 becomes U+F780 and 0xFF becomes U+F7FF, so
    // the original byte can be recovered.
    for (unsigned char b : bytes) AppendUTF8(out, b < 0x80 ? char32_t{b} : static_cast<char32_t>(0xF780 + b - 0x80));
    return out;
  }
  // A plain scan, so the order of kIconvNames does not matter. A newly supported encoding needs an
  // entry there as well as its labels above.
  for (const auto& [name, conv] : kIconvNames) {
    if (name == encoding) return iconvToUTF8(bytes, conv);
  }
  return Fail(ErrorKind::kInvalidInput, "juego de caracteres no soportado: " + std::string(encoding));
}

}  // namespace qv::base
