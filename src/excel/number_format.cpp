/*
 * Turns a number and a format code into the text to display. The NumberFormat constructor splits
 * the code into sections, tokenizes each one once and marks it as general, date or neither. Format
 * then picks a section by the value's sign and hands the value to general, formatDate or
 * formatDigits. Both of these last two walk the token list, copy the literals and fill in the
 * rest, and formatDigits relies on fixed for its rounding. Formatting changes no stored state, so
 * one NumberFormat can serve many cells.
 */
#include "excel/number_format.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "base/months.h"
#include "base/strings.h"

namespace qv::excel {
namespace {

constexpr const char* kDays[] = {"domingo", "lunes", "martes", "miércoles", "jueves", "viernes", "sábado"};

constexpr double kPastLastDate = 2958466;  // 01/01/10000

// ASCII only: the bytes of accented UTF-8 letters lie outside A-Z and pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Splits at ";" outside quotes, escapes and brackets.
std::vector<std::string_view> sections(std::string_view code) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    if (quoted) {
      quoted = c != '"';
    } else if (c == '"') {
      quoted = true;
    } else if (c == '\\') {
      // The escaped character is stepped over, so "\;" does not end a section.
      ++i;
    } else if (c == '[') {
      auto close = code.find(']', i);
      // An unclosed bracket swallows the rest of the code, which then belongs to the current
      // section.
      i = close == std::string_view::npos ? code.size() : close;
    } else if (c == ';') {
      out.push_back(code.substr(start, i - start));
      start = i + 1;
    }
  }
  // Pushed even when empty, so there is at least one section; Format depends on that when it reads
  // sections_[0].
  out.push_back(code.substr(start));
  return out;
}

using Token = FormatToken;

// Breaks one section into literal runs and runs of a single format letter: "#,##0.00" becomes "#",
// ",", "##", "0", "." and "00".
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  auto lit = [&](std::string_view t) {
    if (out.empty() || !out.back().literal) out.push_back({true, {}});
    out.back().text += t;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      auto close = s.find('"', i + 1);
      if (close == std::string_view::npos) close = s.size();
      lit(s.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '\\') {
      if (i + 1 < s.size()) lit(s.substr(++i, 1));
    } else if (c == '_') {
      ++i;
      lit(" ");  // room for the next character
    } else if (c == '*') {
      ++i;  // fill: nothing at a cell's natural width
    } else if (c == '[') {
      auto close = s.find(']', i);
      if (close == std::string_view::npos) close = s.size();
      std::string_view in = s.substr(i + 1, close - i - 1);
      // A currency block keeps what stands between "$" and "-": for "[$S/-280A]" the dash is at 3,
      // so substr(1, 2) yields "S/". Without a dash everything after "$" is kept.
      if (in.starts_with('$')) lit(in.substr(1, in.find('-') == std::string_view::npos ? in.npos : in.find('-') - 1));
      i = close;  // colours, conditions and locales show nothing
    } else if (std::string_view("yYmMdDhHsS0#?,.%").find(c) != std::string_view::npos) {
      char k = lower(c);
      // "." and "%" are not merged into runs, so formatDigits can recognise a percent sign by
      // comparing the whole token with "%".
      if (!out.empty() && !out.back().literal && lower(out.back().text.back()) == k && k != '.' && k != '%') {
        out.back().text += k;
      } else {
        out.push_back({false, std::string(1, k)});
      }
    } else if ((c == 'A' || c == 'a') && (s.substr(i, 5) == "AM/PM" || s.substr(i, 5) == "am/pm")) {
      // Matched as a unit, before its M can be read as a month; i += 4 and the loop's own step
      // skip the five characters.
      out.push_back({false, "ampm"});
      i += 4;
    } else {
      // A multi-byte UTF-8 character arrives here byte by byte, and lit joins the bytes again in
      // one token.
      lit(std::string_view(&s[i], 1));
    }
  }
  return out;
}

bool isDateToken(const Token& t) {
  if (t.literal) return false;
  char k = t.text[0];
  return k == 'y' || k == 'm' || k == 'd' || k == 'h' || k == 's' || t.text == "ampm";
}

// Decimal digits of |v| rounded to dec places, half away from zero on the
// value's first 15 significant digits (what a spreadsheet shows).
std::string fixed(double v, int dec) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  // Fifteen digits hide binary noise. 2.675 is stored slightly below its decimal value, yet prints
  // here as "2.67500000000000e+00"; with dec 2, keep is 3, digits[3] is '5' and the result is
  // "2.68".
  std::string e = fmt::format("{:.14e}", std::fabs(v));  // d.dddddddddddddde±XX
  auto epos = e.find('e');
  int exp = std::stoi(e.substr(epos + 1));
  std::string digits = e.substr(0, 1) + e.substr(2, epos - 2);  // 15 digits, value = 0.digits * 10^(exp+1)
  int intLen = exp + 1;
  // Pad so that the integer part and dec decimals exist.
  if (intLen <= 0) {
    // 0.05 has exp -2 and intLen -1, so two zeros go in front and "005..." reads as 0.05 with a
    // one-digit integer part.
    digits.insert(0, static_cast<size_t>(-intLen + 1), '0');
    intLen = 1;
  }
  size_t keep = static_cast<size_t>(intLen + dec);
  // digits[keep] decides the rounding, so it must exist even when more places are asked for than
  // the 15 digits cover.
  if (digits.size() < keep + 1) digits.append(keep + 1 - digits.size(), '0');
  bool up = digits[keep] >= '5';
  digits.resize(keep);
  if (up) {
    int i = static_cast<int>(keep) - 1;
    // The carry runs left through nines. 9.99 at one decimal keeps "99", becomes "00", gains a
    // leading '1' and a second integer digit, and ends as "10.0".
    for (; i >= 0 && digits[static_cast<size_t>(i)] == '9'; --i) digits[static_cast<size_t>(i)] = '0';
    if (i < 0) {
      digits.insert(digits.begin(), '1');
      ++intLen;
    } else {
      ++digits[static_cast<size_t>(i)];
    }
  }
  std::string ip = digits.substr(0, static_cast<size_t>(intLen));
  size_t nz = ip.find_first_not_of('0');
  // One zero stays when the integer part is empty of other digits; formatDigits compares with "0"
  // to spot that case. The sign is not part of the result.
  ip = nz == std::string::npos ? "0" : ip.substr(nz);
  return dec > 0 ? ip + "." + digits.substr(static_cast<size_t>(intLen)) : ip;
}

std::string general(double v) {
  // The bound also keeps the cast within the range of long long.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    return std::string(buf, r.ptr);
  }
  // At most 10 decimals and 11 significant digits, as a cell of the
  // general format shows them.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 11);
  std::string s(buf, r.ptr);
  if (s.find('e') == std::string::npos && s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

// n as at least width digits (n >= 0).
void appendNumber(std::string& out, long n, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  for (int k = static_cast<int>(r.ptr - buf); k < width; ++k) out += '0';
  out.append(buf, r.ptr);
}

// Format passes only values from 0 up to kPastLastDate, exclusive, so the cast to long and the
// year arithmetic stay in range. The whole part is the day, the fraction the time.
std::string formatDate(double v, const std::vector<Token>& toks) {
  long days = static_cast<long>(std::floor(v));
  double frac = v - static_cast<double>(days);
  long secs = std::lround(frac * 86400.0);
  // A time that rounds to 24:00:00 belongs to the next day: a fraction of 0.999999 is 86399.9
  // seconds, rounds to 86400 and becomes midnight a day later.
  if (secs >= 86400) {
    secs -= 86400;
    ++days;
  }
  long serial = days;
  if (serial < 60) serial += 1;      // before the phantom 29/02/1900 the serials run one day ahead
  long z = serial - 25569 + 719468;  // days from 0000-03-01 (25569 is 1970-01-01)
  // The calendar repeats every 146097 days (400 years), and years here start in March so that the
  // leap day comes last. Serial 45292 gives z 739191, era 5, doe 8706, yoe 23 and doy 306, which
  // ends as 01/01/2024.
  long era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long y = yoe + era * 400;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  long d = doy - (153 * mp + 2) / 5 + 1;
  // March is month 0 here, so January and February come out as 10 and 11 and the year is raised by
  // one for them.
  long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  if (days == 60) y = 1900, m = 2, d = 29;  // the phantom day itself
  long wd = ((days % 7) + 6) % 7;           // serial 1 (01/01/1900) is a Sunday
  bool ampm = false;
  // Looked up beforehand, because an hour printed ahead of the AM/PM mark already needs the
  // 12-hour form.
  for (const auto& t : toks) ampm |= t.text == "ampm";
  long hour = secs / 3600, minute = secs / 60 % 60, second = secs % 60;

  std::string out;
  for (size_t i = 0; i < toks.size(); ++i) {
    const Token& t = toks[i];
    if (t.literal || !isDateToken(t)) {
      out += t.text;
      continue;
    }
    size_t n = t.text.size();
    switch (t.text[0]) {
      case 'y':
        if (n <= 2)
          appendNumber(out, y % 100, 2);
        else
          out += fmt::format("{}", y);
        break;
      case 'd':
        if (n <= 2)
          appendNumber(out, d, static_cast<int>(n));
        else
          out += n == 3 ? std::string(kDays[wd]).substr(0, 3) : kDays[wd];
        break;
      case 'h': {
        long h = ampm ? (hour % 12 == 0 ? 12 : hour % 12) : hour;
        out += n == 1 ? fmt::format("{}", h) : fmt::format("{:02}", h);
        break;
      }
      case 's':
        out += n == 1 ? fmt::format("{}", second) : fmt::format("{:02}", second);
        break;
      case 'm': {
        // Minutes right after an hour or right before seconds.
        bool minutes = false;
        // The nearest non-literal neighbour decides, so a ":" between them does not matter. In
        // "dd/mm/yyyy h:mm" the first mm stands between d and y and is the month; the second
        // follows h and is minutes. Runs of three letters or more are months regardless.
        for (size_t k = i; k-- > 0;) {
          if (!toks[k].literal) {
            minutes = toks[k].text[0] == 'h';
            break;
          }
        }
        for (size_t k = i + 1; !minutes && k < toks.size(); ++k) {
          if (!toks[k].literal) {
            minutes = toks[k].text[0] == 's';
            break;
          }
        }
        long val = minutes ? minute : m;
        if (n <= 2)
          appendNumber(out, val, static_cast<int>(n));
        else if (n == 3)
          out += base::ToLowerASCII(base::MonthShortName(static_cast<int>(m)));
        else if (n == 4)
          out += base::ToLowerASCII(base::kMonthNames[static_cast<std::size_t>(m - 1)]);
        else
          out += lower(base::kMonthNames[static_cast<std::size_t>(m - 1)][0]);
        break;
      }
      default:
        out += hour < 12 ? "a.m." : "p.m.";
        break;  // AM/PM
    }
  }
  return out;
}

std::string formatDigits(double v, const std::vector<Token>& toks, bool negativeSign) {
  // The number's pattern spans the first to the last placeholder token;
  // literals around it print as written.
  size_t first = toks.size(), last = 0;
  for (size_t i = 0; i < toks.size(); ++i) {
    if (toks[i].literal) continue;
    char k = toks[i].text[0];
    if (k == '0' || k == '#' || k == '?' || k == '.' || k == ',') {
      first = std::min(first, i);
      last = i;
    }
  }
  bool percent = false;
  for (const auto& t : toks) percent |= !t.literal && t.text == "%";
  // Scaled before rounding, so 0.1234 under "0.0%" is rounded as 12.34 and shows "12.3%".
  if (percent) v *= 100;
  if (first == toks.size()) {  // no number in the section: literals only
    std::string out;
    for (const auto& t : toks) out += t.text;
    return out;
  }
  int intZeros = 0, decPlaces = 0, decZeros = 0;
  bool inDec = false, grouping = false, seenDigit = false;
  int trailingCommas = 0;
  for (size_t i = first; i <= last; ++i) {
    const Token& t = toks[i];
    if (t.literal) continue;
    for (char k : t.text) {
      if (k == '.') {
        inDec = true;
      } else if (k == ',') {
        // A comma's role is known only from what follows. In "#,##0," the first comma meets
        // another placeholder and becomes grouping; the last one meets none and divides by 1000,
        // so 1234567 shows as "1,235".
        if (!inDec && seenDigit) ++trailingCommas;
      } else if (k == '0' || k == '#' || k == '?') {
        if (trailingCommas > 0 && !inDec) grouping = true, trailingCommas = 0;
        seenDigit = true;
        if (inDec) {
          ++decPlaces;
          // The last non-"#" place sets the fewest decimals shown: under "0.0#" 1.5 stays "1.5"
          // and 1.25 shows both places.
          if (k != '#') decZeros = decPlaces;
        } else if (k != '#') {
          ++intZeros;
        }
      }
    }
  }
  for (int k = 0; k < trailingCommas; ++k) v /= 1000;  // "#,##0," shows thousands
  std::string num = fixed(v, decPlaces);
  // Tested on the rounded digits, so -0.001 under "0.00" shows "0.00" without a sign.
  bool negative = negativeSign && num.find_first_not_of("0.") != std::string::npos && v < 0;
  std::string ip = num.substr(0, num.find('.'));
  std::string dp = decPlaces > 0 ? num.substr(num.find('.') + 1) : "";
  while (static_cast<int>(dp.size()) > decZeros && !dp.empty() && dp.back() == '0') dp.pop_back();
  // "#.##" asks for no integer digit, so 0.5 shows as ".5".
  if (ip == "0" && intZeros == 0) ip.clear();
  while (static_cast<int>(ip.size()) < intZeros) ip.insert(ip.begin(), '0');
  if (grouping) {
    // Works from the right so that positions still to come stay valid: "1234567" gets a comma at
    // 4, then at 1.
    for (int i = static_cast<int>(ip.size()) - 3; i > 0; i -= 3) ip.insert(static_cast<size_t>(i), ",");
  }
  std::string body = decPlaces > 0 ? ip + "." + dp : ip;

  std::string out;
  for (size_t i = 0; i < toks.size(); ++i) {
    if (i == first) out += body;
    if (i >= first && i <= last) continue;
    out += toks[i].literal ? toks[i].text : (toks[i].text == "%" ? "%" : "");
  }
  // The sign goes before leading literals too, as in "-S/ 5.00".
  return negative ? "-" + out : out;
}

}  // namespace

std::string_view BuiltinFormatCode(int id) {
  switch (id) {
    case 1:
      return "0";
    case 2:
      return "0.00";
    case 3:
      return "#,##0";
    case 4:
      return "#,##0.00";
    case 9:
      return "0%";
    case 10:
      return "0.00%";
    case 14:
      return "dd/mm/yyyy";  // the short date of the desktop's locale
    case 15:
      return "d-mmm-yy";
    case 16:
      return "d-mmm";
    case 17:
      return "mmm-yy";
    case 18:
      return "h:mm AM/PM";
    case 19:
      return "h:mm:ss AM/PM";
    case 20:
      return "h:mm";
    case 21:
      return "h:mm:ss";
    case 22:
      return "dd/mm/yyyy h:mm";
    case 37:
      // The second section writes its own parentheses, so -1234 shows as "(1,234)".
      return "#,##0 ;(#,##0)";
    case 38:
      return "#,##0 ;(#,##0)";
    case 39:
      return "#,##0.00;(#,##0.00)";
    case 40:
      return "#,##0.00;(#,##0.00)";
    case 45:
      return "mm:ss";
    case 47:
      return "mm:ss.0";
    case 49:
      return "@";
    default:
      return "";
  }
}

NumberFormat::NumberFormat(std::string_view code) {
  for (auto sec : sections(code)) {
    Section out;
    out.present = !sec.empty();
    std::string lowered;
    for (char c : sec) lowered += lower(c);
    // Scientific notation and fractions are left to the general display.
    if (lowered.empty() || lowered == "general" || lowered == "@" || lowered.find("e+") != std::string::npos ||
        lowered.find("e-") != std::string::npos) {
      // The tokens stay empty in this case, which is why Format must test general before it looks
      // at date or tokens.
      out.general = true;
    } else {
      out.tokens = tokenize(sec);
      for (const auto& t : out.tokens) {
        if (!t.literal && t.text[0] == '?' && sec.find('/') != std::string_view::npos) out.general = true;
        out.date |= isDateToken(t);
      }
    }
    sections_.push_back(std::move(out));
  }
}

std::string NumberFormat::Format(double v) const {
  if (!std::isfinite(v)) return general(v);
  const Section* sec = &sections_[0];
  bool sign = true;
  if (v < 0 && sections_.size() >= 2 && sections_[1].present) {
    sec = &sections_[1];
    v = -v;
    sign = false;  // the section writes its own sign, if any
  } else if (v == 0 && sections_.size() >= 3 && sections_[2].present) {
    // Without a written third section, zero goes through the first one.
    sec = &sections_[2];
  }
  if (sec->general) return general(v);
  // Serials past 31/12/9999 (or negative) are no date a spreadsheet shows.
  if (sec->date) return v < 0 || v >= kPastLastDate ? general(v) : formatDate(v, sec->tokens);
  return formatDigits(v, sec->tokens, sign);
}

}  // namespace qv::excel
