#include "company/declaration.h"

#include <gtest/gtest.h>

namespace qv::company {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using std::chrono::year_month_day;

// Whole calendar days decide, across month, year and leap-day edges; a
// presented month shows "Presentado" whatever its due date says.
TEST(DueStateTest, DaysLeftDecide) {
  struct Case {
    year_month_day due, today;
    std::string_view state;
  } cases[] = {
      {year(2026) / 12 / 16, year(2026) / 12 / 17, "Vencido"},
      {year(2026) / 11 / 30, year(2026) / 12 / 17, "Vencido"},
      {year(2026) / 12 / 17, year(2026) / 12 / 17, "Por vencer (Hoy)"},
      {year(2026) / 12 / 18, year(2026) / 12 / 17, "Por vencer"},
      {year(2027) / 1 / 3, year(2026) / 12 / 27, "Por vencer"},  // 7 days, across the year
      {year(2027) / 1 / 4, year(2026) / 12 / 27, "A tiempo"},    // 8 days
      {year(2028) / 3 / 1, year(2028) / 2 / 22, "A tiempo"},     // 8 days over 29 February
      {year(2027) / 3 / 1, year(2027) / 2 / 22, "Por vencer"},   // 7 days without it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state));
    EXPECT_EQ(DueState(c.due, c.today), c.state);
    EXPECT_EQ(ListState(false, DueState(c.due, c.today)), c.state);
    EXPECT_EQ(ListState(true, DueState(c.due, c.today)), "Presentado");
  }
}

}  // namespace
}  // namespace qv::company
