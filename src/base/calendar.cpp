#include "base/calendar.h"

#include <cstdio>

#include "base/strings.h"

namespace qv::base {

std::chrono::year_month_day PeruDate(SysTime t) {
  using namespace std::chrono;
  return year_month_day{floor<days>(t - hours(5))};
}

std::string PeruPeriod(SysTime t) {
  const auto d = PeruDate(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()));
  return buf;
}

std::string CleanBookPeriod(std::string_view period, SysTime now) {
  std::string p = ReplaceAll(Trim(period), "-", "");
  if (p.size() < 6) return PeruPeriod(now);
  return p;
}

bool ValidPeriod(std::string_view p, bool from2000) {
  if (p.size() != 6 || !IsDigits(p) || (from2000 && p.substr(0, 2) != "20")) return false;
  const int month = (p[4] - '0') * 10 + (p[5] - '0');
  return month >= 1 && month <= 12;
}

std::optional<std::chrono::year_month_day> CalendarDay(int y, int m, int d) {
  using namespace std::chrono;
  if (y < 0 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(m)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

int FixedDigits(std::string_view s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace qv::base
