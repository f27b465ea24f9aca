/*
 * Checks the table reader, the once-built table holder, the embedded file lookup and the helpers
 * that write fixed-width and pipe-separated record fields. Most tests run a list of inputs against
 * exact expected text, because a record's padding, rounding and separators count to the byte. The
 * holder's test starts several threads at once on a table not yet built.
 */
#include "base/table.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/embedded.h"
#include "base/fields.h"

namespace qv::base {
namespace {

// Copies each field into an owned string, so the rows can be compared after the callback's span is
// gone.
std::vector<std::vector<std::string>> rows(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  ForEachTableRow(text, [&](TableFields f) { out.emplace_back(f.begin(), f.end()); });
  return out;
}

TEST(TableTest, ReadsRowsSkippingCommentsAndTrimming) {
  const std::string text =
      "# rates\r\n"
      "\r\n"
      "UIT\t2025\t5350\tD.S. 260-2024-EF\r\n"
      "   # indented comment\r\n"
      "  TIM \t 01/04/2021\t\t0.90 \t0.50\r\n"
      "\t\t\r\n"
      "TILE\t2026-07\t1.9652";  // no line end on the last line
  using R = std::vector<std::string>;
  auto got = rows(text);
  // The two comment lines, the blank line and the line holding just tabs give no row, which leaves
  // three of the seven.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (R{"UIT", "2025", "5350", "D.S. 260-2024-EF"}));
  EXPECT_EQ(got[1], (R{"TIM", "01/04/2021", "", "0.90", "0.50"}));  // empty fields kept in place
  EXPECT_EQ(got[2], (R{"TILE", "2026-07", "1.9652"}));
  EXPECT_TRUE(rows("").empty());
  EXPECT_TRUE(rows("\n\n# only comments\n").empty());
}

TEST(TableTest, NumbersReadWholeFieldOnly) {
  struct Case {
    std::string_view in;
    bool ok;
    double want;
  } cases[] = {{"0.9526", true, 0.9526}, {"5350", true, 5350}, {"-3.5", true, -3.5}, {"+2", true, 2},
               {"", false, 0},           {"1,5", false, 0},    {"12abc", false, 0},  {"abc", false, 0}};
  for (const auto& c : cases) {
    // Starts at a value no case expects, so a parser that reports success without writing out
    // would be noticed.
    double v = -1;
    EXPECT_EQ(ParseTableNumber(c.in, v), c.ok) << c.in;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.want) << c.in;
    }
  }
  int i = 0;
  EXPECT_TRUE(ParseTableInt("7", i));
  EXPECT_EQ(i, 7);
  EXPECT_FALSE(ParseTableInt("7.5", i));
}

// Counts the calls to buildSlowly, whose yield gives the other readers a chance to arrive while
// the table is still being built.
std::atomic<int> builds{0};
std::vector<int> buildSlowly() {
  builds.fetch_add(1);
  std::this_thread::yield();
  return {1, 2, 3};
}

TEST(TableTest, BuiltOnceForConcurrentFirstReaders) {
  EmbeddedTable<std::vector<int>> table(&buildSlowly);
  std::vector<std::jthread> readers;
  std::atomic<int> sum{0};
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] { sum += table.Read([](const std::vector<int>& v) { return v[0] + v[1] + v[2]; }); });
  }
  // Destroying a std::jthread joins it, so all eight readers have ended before the totals are
  // read. Each adds 1 + 2 + 3 = 6, hence 48.
  readers.clear();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(sum.load(), 48);
}

TEST(TableTest, FindsEmbeddedFileByName) {
  const EmbeddedFile files[] = {{"tasas.tsv", "a"}, {"catalogos.tsv", "b"}};
  EXPECT_EQ(FindEmbeddedFile(files, "catalogos.tsv"), "b");
  EXPECT_TRUE(FindEmbeddedFile(files, "otro.tsv").empty());
}

// "ÑAÑA" is four characters in six bytes: padding counted in bytes would add nothing at width 6,
// while the expected text has two blanks.
TEST(FieldsTest, FixedWidthFieldsPadButNeverCut) {
  auto left = [](std::string_view s, size_t width) {
    std::string out;
    AppendLeft(out, s, width);
    return out;
  };
  struct Case {
    std::string got, want;
  } cases[] = {
      {left("F1", 4), "F1  "},
      {left("20123456789", 11), "20123456789"},
      {left("ABCDEFGHIJKL", 11), "ABCDEFGHIJKL"},  // longer: whole
      {left("ÑAÑA", 6), "ÑAÑA  "},                 // width in characters, not bytes
      {left("", 3), "   "},
      {PadLeftZeros("22", 3), "022"},
      {PadLeftZeros("1234", 8), "00001234"},
      {PadLeftZeros("1", 6), "000001"},
      {PadLeftZeros("1234567", 6), "1234567"},
      {PadLeftZeros("", 2), "00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FieldsTest, AmountsRoundHalfAwayFromZero) {
  auto padded = [](double v, size_t w) {
    std::string s;
    AppendZeroPaddedInteger(s, v, w);
    return s;
  };
  EXPECT_EQ(padded(12000, 15), "000000000012000");
  EXPECT_EQ(padded(15600, 15), "000000000015600");
  EXPECT_EQ(padded(0, 15), "000000000000000");
  EXPECT_EQ(padded(2.5, 3), "003");  // printf alone would give 002
  // The minus sign takes one of the 15 places, leaving 14 for digits.
  EXPECT_EQ(padded(-1200, 15), "-00000000001200");
  EXPECT_EQ(padded(123456789012345678.0, 15), "123456789012345680");  // wider than 15: whole

  struct Case {
    double v;
    int d;
    std::string want;
  } cases[] = {{0.125, 2, "0.13"},  // exact half: printf's "%.2f" says 0.12
               {-0.125, 2, "-0.13"}, {148.1472, 0, "148"}, {2.5, 0, "3"},         {-2.5, 0, "-3"},
               {9.0, 2, "9.00"},     {-0.001, 2, "0.00"},  {1.98765, 4, "1.9877"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDecimal(c.v, c.d), c.want) << c.v;
  // Written without printf, the digits are still printf's for the rounded
  // value, small and large, both signs, every supported count of decimals.
  for (int d = 0; d <= 6; ++d) {
    // Starts from one negative value, turns to about 33366.69, then grows some 7.3 times a step up
    // to 1e11.
    for (double v = -123456.789; v < 1e11; v = v < 0 ? -v / 3.7 - 0.01 : v * 7.3 + 0.013) {
      // Negative zero also equals 0, so it is replaced by plain 0 and the expected text has no
      // "-0.00", in line with the -0.001 case above.
      const double r = RoundHalfAway(v, d) == 0 ? 0 : RoundHalfAway(v, d);
      char want[400];
      std::snprintf(want, sizeof want, "%.*f", d, r);
      EXPECT_EQ(FormatDecimal(v, d), want) << v << " " << d;
    }
  }
  EXPECT_DOUBLE_EQ(RoundHalfAway(5.335, 2), 5.34);
  EXPECT_DOUBLE_EQ(RoundHalfAway(-0.5), -1);
}

// Each field is followed by its own bar, so the empty last one still shows as a second bar before
// the line end.
TEST(FieldsTest, PipeRecordsEndWithBarAndCrLf) {
  std::string out;
  for (std::string_view f : {"20260100", "M000001", ""}) AppendPleField(out, f);
  EndRecord(out);
  EXPECT_EQ(out, "20260100|M000001||\r\n");
}

// A CR, an LF and a bar become one blank each and inner blanks are not merged: "LINEA\r\nDOS" has
// two between the words.
TEST(FieldsTest, CleanPipeFieldBlanksSeparatorsAndTrims) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"ACME|SAC", "ACME SAC"},
      {" \r\nLINEA\r\nDOS|\n", "LINEA  DOS"},
      {"|||", ""},
      {"\xC2\xA0 Se\xC3\xB1or \xE2\x80\x83", "Se\xC3\xB1or"},  // Unicode spaces too
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPipeField(c.in), c.want) << c.in;
    // Appended after what a record already holds, which stays as it was.
    std::string out = " 01|";
    // The leading blank in " 01|" would be lost if the trimming reached beyond the newly added
    // field.
    AppendCleanPipeField(out, c.in);
    EXPECT_EQ(out, " 01|" + std::string(c.want)) << c.in;
  }
}

}  // namespace
}  // namespace qv::base
