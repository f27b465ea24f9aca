/*
 * Checks date reading, date writing and the shift to Peruvian time with tables and fixed instants.
 * Parsed days are compared through FormatDayMonthYear, so a table row exercises the reader and the
 * writer together. The instants sit close to New Year in UTC, where a wrong offset changes day,
 * month and year at once.
 */
#include "base/calendar_date.h"
#include "base/calendar.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::base {
namespace {

// Calls the layout reader directly, without the trimming and choice of forms that ParseCivilDate
// adds. "5/3/1980" appears under both D/M/YYYY and DD/MM/YYYY to show that only the loose layout
// takes single digits, and 29 February is tried in a common year and in a leap year.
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
    // An unreadable date becomes "", so one comparison covers both outcomes; the text and layout
    // are printed to tell which row failed.
    EXPECT_EQ(d ? FormatDayMonthYear(*d) : "", c.want) << c.text << " " << c.layout;
  }
}

TEST(CalendarDateTest, PeruDateIsFiveHoursBehindUTC) {
  using namespace std::chrono;
  const auto utc = sys_days(year(2026) / 1 / 1) + hours(4);  // 31/12/2025 23:00 in Lima
  EXPECT_EQ(FormatDayMonthYear(std::chrono::sys_days(PeruDate(utc))), "31/12/2025");
  // One hour later it is 05:00 UTC, exactly midnight in Peru, so this pins the first instant of
  // the new day.
  EXPECT_EQ(FormatDayMonthYear(std::chrono::sys_days(PeruDate(utc + hours(1)))), "01/01/2026");
  // 04:30:15 UTC less five hours is 23:30:15 on the previous day; the distinct minute and second
  // would reveal swapped fields.
  const LocalTime l = PeruLocalTime(utc + minutes(30) + seconds(15));
  EXPECT_EQ(std::vector<int>({l.year, l.month, l.day, l.hour, l.minute, l.second}),
            std::vector<int>({2025, 12, 31, 23, 30, 15}));
}

// Every form, read alone and among all, with the faults each must refuse.
TEST(CivilDate, OneReaderForEveryForm) {
  constexpr unsigned kAll = kDateAllForms;
  // Rows with a single form show what that form takes by itself; rows with kAll show that no other
  // form in the set picks up a refused text. kAll leaves out YYYY-M-D, which is why "2024-3-5" is
  // refused under kAll yet read under kDateYMDLoose. With forms 0 no layout is tried, so even a
  // well-formed date is not read.
  struct Case {
    const char* text;
    unsigned forms;
    const char* want;  // "" = not read
  } cases[] = {
      // YYYY-MM-DD
      {"2024-03-15", kDateISO, "15/03/2024"},
      {"2024-02-29", kDateISO, "29/02/2024"},
      {"2023-02-29", kDateISO, ""},
      {"2024-13-01", kDateISO, ""},
      {"2024-00-10", kDateISO, ""},
      {"2024-3-5", kAll, ""},
      {"24-03-15", kAll, ""},
      {"2024-03-15x", kAll, ""},
      {"2024-03-15 10:00", kAll, ""},
      {"15/03/2024", kDateISO, ""},
      // DD/MM/YYYY
      {"15/03/2024", kDateDMYSlash, "15/03/2024"},
      {"31/02/2024", kAll, ""},
      {"01/13/2024", kAll, ""},
      {"00/01/2024", kAll, ""},
      {"15/03/24", kAll, ""},
      {"15/03/2024 10:00", kAll, ""},
      {"5/3/2024", kDateDMYSlash, ""},
      {"15/03/2O24", kAll, ""},
      // DD-MM-YYYY
      {"15-03-2024", kDateDMYDash, "15/03/2024"},
      {"30-02-2024", kAll, ""},
      {"15-03-24", kAll, ""},
      {"15-03-2024", kDateISO | kDateDMYSlash, ""},
      // D/M/YYYY
      {"5/3/2024", kDateDMYLoose, "05/03/2024"},
      {"15/3/2024", kDateDMYLoose, "15/03/2024"},
      {"05/03/2024", kDateDMYLoose, "05/03/2024"},
      {"5/3/24", kAll, ""},
      {"123/3/2024", kAll, ""},
      {"5//2024", kAll, ""},
      {"29/2/2023", kAll, ""},
      // YYYY/MM/DD
      {"2024/03/05", kDateYMDSlash, "05/03/2024"},
      {"2024/3/5", kAll, ""},
      {"2024/02/30", kAll, ""},
      // YYYY-M-D
      {"2024-3-5", kDateYMDLoose, "05/03/2024"},
      {"2024-03-05", kDateYMDLoose, "05/03/2024"},
      {"2024-3-32", kDateYMDLoose, ""},
      {"2024-003-5", kDateYMDLoose, ""},
      // Around the date.
      {" 15/03/2024 ", kAll, "15/03/2024"},
      {"\t2024-03-15\n", kAll, "15/03/2024"},
      {" 15/03/2024", kDateDMYSlash | kDateAsWritten, ""},
      {"15/03/2024 ", kDateDMYSlash | kDateAsWritten, ""},
      {"15/03/2024", kDateDMYSlash | kDateAsWritten, "15/03/2024"},
      {"2025-03-16T10:00:00", kAll | kDateTimeAfter, "16/03/2025"},
      {"16/03/2025 10:00", kAll | kDateTimeAfter, "16/03/2025"},
      {" 5/3/2025 10:41 ", kDateDMYLoose | kDateTimeAfter, "05/03/2025"},
      {" 2025-03-16 10:00 ", kAll | kDateTimeAfter, "16/03/2025"},
      {"2025-03-16x10:00", kAll | kDateTimeAfter, ""},
      {"2025-02-30T10:00:00", kAll | kDateTimeAfter, ""},
      {"T2025-03-16", kAll | kDateTimeAfter, ""},
      {"", kAll, ""},
      {"   ", kAll, ""},
      {"15/03/2024", 0, ""},
  };
  for (const auto& c : cases) {
    auto d = ParseCivilDate(c.text, c.forms);
    // The form bits are printed as a decimal number, e.g. 2 for kDateDMYSlash, since the same text
    // occurs in several rows with different forms.
    EXPECT_EQ(d ? FormatDayMonthYear(*d) : "", c.want) << '"' << c.text << "\" " << c.forms;
  }
}

TEST(CivilDate, BookPeriod) {
  // 2026-01-01 03:00 UTC is still 31 December in Peru.
  const SysTime t = SysTime(std::chrono::seconds(1767236400));
  // Blanks and the dash go first, leaving six characters, so t plays no part.
  EXPECT_EQ(CleanBookPeriod(" 2024-03 ", t), "202403");
  // Four characters are too few, so the whole text is dropped and the month in Peru at t is used,
  // not January 2026 as in UTC.
  EXPECT_EQ(CleanBookPeriod("2024", t), "202512");
  // Seven characters pass unchanged: the length has a lower bound only.
  EXPECT_EQ(CleanBookPeriod("2024031", t), "2024031");
}

}  // namespace
}  // namespace qv::base
