/*
 * Reads civil dates by walking a text and a layout side by side, and writes days back as
 * DD/MM/YYYY. ParseCivilDate prepares the text, then hands it to ParseCalendarDate once per
 * accepted form until one fits. No state is kept between calls.
 */
#include "base/calendar_date.h"

#include <array>
#include <cstdio>

#include "base/strings.h"

namespace qv::base {

std::optional<std::chrono::sys_days> ParseCalendarDate(std::string_view text, std::string_view layout) {
  int y = -1, m = -1, d = -1;
  size_t i = 0, li = 0;
  // Takes up to maxN digits from text, moving i past them, and reports whether at least minN were
  // found. Stopping at maxN leaves a surplus digit for the next layout item to refuse: in
  // "123/3/2024" under D/M/YYYY the day takes 12, then '3' is not '/'.
  auto digits = [&](size_t minN, size_t maxN, int& out) {
    size_t n = 0;
    int v = 0;
    while (n < maxN && i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + (text[i] - '0');
      ++i;
      ++n;
    }
    out = v;
    return n >= minN;
  };
  while (li < layout.size()) {
    std::string_view rest = layout.substr(li);
    bool ok = true;
    // The longer tokens are tested before "M" and "D", since "MM" also begins with 'M' and would
    // otherwise be read as two loose months.
    if (rest.starts_with("YYYY")) {
      ok = digits(4, 4, y);
      li += 4;
    } else if (rest.starts_with("MM")) {
      ok = digits(2, 2, m);
      li += 2;
    } else if (rest.starts_with("DD")) {
      ok = digits(2, 2, d);
      li += 2;
    } else if (rest.front() == 'M') {
      ok = digits(1, 2, m);
      li += 1;
    } else if (rest.front() == 'D') {
      ok = digits(1, 2, d);
      li += 1;
    } else {
      ok = i < text.size() && text[i] == rest.front();
      ++i;
      ++li;
    }
    if (!ok) return std::nullopt;
  }
  // A part the layout never names is still -1 here, so a layout without a day, month or year
  // yields nothing.
  if (i != text.size() || y < 0 || m < 0 || d < 0) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Without this check the conversion to sys_days would carry the excess days over, making
  // 31/02/2024 into 02/03/2024.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

std::optional<std::chrono::sys_days> ParseCivilDate(std::string_view text, unsigned forms) {
  // Trimming comes before the cut at the first blank; otherwise a leading space would leave an
  // empty date.
  std::string_view s = forms & kDateAsWritten ? text : TrimSpace(text);
  // No form holds a ' ' or 'T', so the first one ends the date.
  if (forms & kDateTimeAfter) s = s.substr(0, s.find_first_of(" T"));
  static constexpr std::array<std::pair<DateForm, std::string_view>, 6> kLayouts{{
      {kDateISO, "YYYY-MM-DD"},
      {kDateDMYSlash, "DD/MM/YYYY"},
      {kDateDMYDash, "DD-MM-YYYY"},
      {kDateDMYLoose, "D/M/YYYY"},
      {kDateYMDSlash, "YYYY/MM/DD"},
      {kDateYMDLoose, "YYYY-M-D"},
  }};
  for (const auto& [form, layout] : kLayouts) {
    if (!(forms & form)) continue;
    if (auto d = ParseCalendarDate(s, layout)) return d;
  }
  return std::nullopt;
}

std::string FormatDayMonthYear(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd(d);
  const int year = static_cast<int>(ymd.year());
  // The digit arithmetic below holds for four digits only: year 12345 would give 12 for the
  // thousands, which is no digit.
  if (year < 0 || year > 9999) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u/%02u/%04d", static_cast<unsigned>(ymd.day()),
                  static_cast<unsigned>(ymd.month()), year);
    return buf;
  }
  // DD/MM/YYYY written digit by digit (tables of many rows format many dates).
  const unsigned day = static_cast<unsigned>(ymd.day());
  const unsigned month = static_cast<unsigned>(ymd.month());
  const auto y = static_cast<unsigned>(year);
  const char text[10] = {
      static_cast<char>('0' + day / 10),   static_cast<char>('0' + day % 10),     '/',
      static_cast<char>('0' + month / 10), static_cast<char>('0' + month % 10),   '/',
      static_cast<char>('0' + y / 1000),   static_cast<char>('0' + y / 100 % 10), static_cast<char>('0' + y / 10 % 10),
      static_cast<char>('0' + y % 10)};
  // The length is passed because the array has no terminating zero.
  return std::string(text, sizeof text);
}

}  // namespace qv::base
