#include "base/calendar_date.h"
#include "base/calendar.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::base {
namespace {

TEST(CalendarDateTest, LayoutsAreStrict) {
  struct Case {
    std::string_view text, layout;
    std::string want;  // "" = unreadable
  } cases[] = {
      {"2025-01-31", "YYYY-MM-DD", "31/01/2025"},
      {"31/01/2025", "DD/MM/YYYY", "31/01/2025"},
      {"5/3/1980", "D/M/YYYY", "05/03/1980"},
      {"05/03/1980", "D/M/YYYY", "05/03/1980"},
      {"5/3/1980", "DD/MM/YYYY", ""},
      {"2025-02-29", "YYYY-MM-DD", ""},
      {"2024-02-29", "YYYY-MM-DD", "29/02/2024"},
      {"2025-01-31x", "YYYY-MM-DD", ""},
      {"25-01-31", "YYYY-MM-DD", ""},
      {"2025/13/01", "YYYY/MM/DD", ""},
      {"", "YYYY-MM-DD", ""},
  };
  for (const auto& c : cases) {
    auto d = ParseCalendarDate(c.text, c.layout);
    EXPECT_EQ(d ? FormatDayMonthYear(*d) : "", c.want) << c.text << " " << c.layout;
  }
}

TEST(CalendarDateTest, PeruDateIsFiveHoursBehindUTC) {
  using namespace std::chrono;
  const auto utc = sys_days(year(2026) / 1 / 1) + hours(4);  // 31/12/2025 23:00 in Lima
  EXPECT_EQ(FormatDayMonthYear(std::chrono::sys_days(PeruDate(utc))), "31/12/2025");
  EXPECT_EQ(FormatDayMonthYear(std::chrono::sys_days(PeruDate(utc + hours(1)))), "01/01/2026");
  const LocalTime l = PeruLocalTime(utc + minutes(30) + seconds(15));
  EXPECT_EQ(std::vector<int>({l.year, l.month, l.day, l.hour, l.minute, l.second}),
            std::vector<int>({2025, 12, 31, 23, 30, 15}));
}

TEST(CivilDate, FormsInOrder) {
  struct Case {
    const char* text;
    unsigned forms;
    const char* want;  // "" = not read
  } cases[] = {
      {"2024-03-15", kDateAllForms, "15/03/2024"}, {" 15/03/2024 ", kDateAllForms, "15/03/2024"},
      {"15-03-2024", kDateAllForms, "15/03/2024"}, {"5/3/2024", kDateAllForms, "05/03/2024"},
      {"2024/03/05", kDateAllForms, "05/03/2024"}, {"5/3/2024", kDateISO | kDateDMYSlash | kDateYMDSlash, ""},
      {"31/02/2024", kDateAllForms, ""},           {"2024-3-5", kDateAllForms, ""},
      {"15/03/2024 10:00", kDateAllForms, ""},     {"", kDateAllForms, ""},
  };
  for (const auto& c : cases) {
    auto d = ParseCivilDate(c.text, c.forms);
    EXPECT_EQ(d ? FormatDayMonthYear(*d) : "", c.want) << c.text;
  }
}

TEST(CivilDate, BookPeriod) {
  // 2026-01-01 03:00 UTC is still 31 December in Peru.
  const SysTime t = SysTime(std::chrono::seconds(1767236400));
  EXPECT_EQ(CleanBookPeriod(" 2024-03 ", t), "202403");
  EXPECT_EQ(CleanBookPeriod("2024", t), "202512");
  EXPECT_EQ(CleanBookPeriod("2024031", t), "2024031");
}

}  // namespace
}  // namespace qv::base
