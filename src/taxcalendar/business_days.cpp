// Peru's business days: no Saturdays, Sundays or public holidays.

#include <cstdio>

#include "taxcalendar/calendar.h"

namespace qv::taxcalendar {

using namespace std::chrono;

// For 2024 the steps give a = 10, h = 4, l = 5 and m = 0, so h + l - 7m + 114 = 123; 123 / 31 = 3
// and 123 % 31 + 1 = 31, which is 31 March.
Date easterSunday(int y) {
  // Anonymous Gregorian algorithm (Meeus/Jones/Butcher).
  int a = y % 19, b = y / 100, c = y % 100;
  int d = b / 4, e = b % 4;
  int f = (b + 8) / 25, g = (b - f + 1) / 3;
  int h = (19 * a + b - d - g + 15) % 30;
  int i = c / 4, k = c % 4;
  int l = (32 + 2 * e + 2 * i - h - k) % 7;
  int m = (a + 11 * h + 22 * l) / 451;
  int month = (h + l - 7 * m + 114) / 31;
  int day = (h + l - 7 * m + 114) % 31 + 1;
  return Date{year(y), std::chrono::month(static_cast<unsigned>(month)), std::chrono::day(static_cast<unsigned>(day))};
}

bool isPeruHoliday(Date d) {
  static constexpr std::pair<unsigned, unsigned> kEveryYear[] = {
      {1, 1}, {5, 1}, {6, 29}, {7, 28}, {7, 29}, {8, 30}, {10, 8}, {11, 1}, {12, 8}, {12, 25},
  };
  static constexpr std::pair<unsigned, unsigned> kFrom2024[] = {{6, 7}, {7, 23}, {8, 6}, {12, 9}};
  const unsigned m = static_cast<unsigned>(d.month()), dd = static_cast<unsigned>(d.day());
  for (auto [hm, hd] : kEveryYear) {
    if (m == hm && dd == hd) return true;
  }
  // The extra dates count only from 2024 on, so 23 July is a holiday in 2024 but not in 2023.
  if (static_cast<int>(d.year()) >= 2024) {
    for (auto [hm, hd] : kFrom2024) {
      if (m == hm && dd == hd) return true;
    }
  }
  const sys_days easter{easterSunday(static_cast<int>(d.year()))};
  const sys_days day{d};
  // Holy Thursday and Good Friday: 28 and 29 March for Easter on 31 March 2024.
  return day == easter - days(3) || day == easter - days(2);
}

// Starts from the day before, so the result is strictly earlier than d even when d is a business
// day. From Monday 1 April 2024 it skips the weekend, Good Friday and Holy Thursday and returns 27
// March.
Date PreviousBusinessDay(Date d) {
  sys_days day = sys_days{d} - days(1);
  for (int i = 0; i < 30; ++i) {
    weekday wd{day};
    if (wd != Saturday && wd != Sunday && !isPeruHoliday(Date{day})) return Date{day};
    day -= days(1);
  }
  return Date{day};
}

std::string FormatDate(Date d) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

}  // namespace qv::taxcalendar
