/*
 * Turns an instant into Peruvian civil time by taking five hours off and splitting the shifted
 * value into day and clock parts. The period functions build on that day, and CleanBookPeriod
 * falls back to it when its text is too short.
 */
#include "base/calendar.h"
#include "base/period.h"

#include "base/strings.h"

namespace qv::base {

std::chrono::year_month_day PeruDate(SysTime t) {
  using namespace std::chrono;
  return year_month_day{floor<days>(t - hours(5))};
}

LocalTime PeruLocalTime(SysTime t) {
  using namespace std::chrono;
  const auto local = t - hours(5);
  // Flooring rounds down before 1970 too, so local - day stays within 0 to 24 hours.
  const auto day = floor<days>(local);
  const year_month_day d{day};
  const hh_mm_ss<seconds> hms{floor<seconds>(local - day)};
  return {static_cast<int>(d.year()),
          static_cast<int>(static_cast<unsigned>(d.month())),
          static_cast<int>(static_cast<unsigned>(d.day())),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count())};
}

std::string PeruPeriod(SysTime t) {
  const auto d = PeruDate(t);
  return Period(d.year() / d.month()).str();
}

std::string CleanBookPeriod(std::string_view period, SysTime now) {
  std::string p = NormalizePeriod(period);
  if (p.size() < 6) return PeruPeriod(now);
  return p;
}

int FixedDigits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    // Nine digits always fit an int; ten may overflow.
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace qv::base
