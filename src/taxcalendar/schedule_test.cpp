/*
 * Pins down how a schedule page becomes dated entries, and the text, RUC and business-day rules
 * around it. Most ParseHTML tests feed it either the stored official page or a table built by
 * page(), whose callback replaces single cells, then look entries up with find or compare the
 * exact refusal message. The remaining tests call the helpers directly with tables of inputs and
 * expected results. The last test checks that oversized pages and an ended context stop the parse.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "taxcalendar/calendar.h"

namespace qv::taxcalendar {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

Date D(int y, unsigned m, unsigned d) { return Date{year(y), month(m), day(d)}; }

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, which
// then shows up as a page without a schedule table.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/src/taxcalendar/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fixed instant, so that FetchedAt can be compared; the parser only copies it into the entries.
const base::SysTime kFetched{std::chrono::seconds(1767225600)};

// The parser keeps one entry per month and group, so the first match is the only one. The pointer
// refers into es and lasts only as long as that vector; null means no such entry.
const Entry* find(const std::vector<Entry>& es, int m, std::string_view group) {
  for (const auto& e : es) {
    if (e.Month == m && e.RUCGroup == group) return &e;
  }
  return nullptr;
}

TEST(ParseHTML, OfficialLayoutInsideAWrapperTable) {
  // The search takes the first table in document order whose text holds both key phrases, so a
  // wrapper matches before the table inside it. Row positions then count from the wrapper's first
  // row.
  auto es = ParseHTML(readFixture("cronograma_2025.html"), 2025, "https://x/2025.html", kFetched);
  ASSERT_TRUE(es) << es.error().message();
  ASSERT_EQ(es->size(), 84u);
  for (const auto& e : *es) {
    EXPECT_EQ(e.Year, 2025);
    EXPECT_EQ(e.SourceURL, "https://x/2025.html");
    EXPECT_EQ(e.FetchedAt, kFetched);
  }
  struct Want {
    int month;
    std::string_view group;
    Date pdt;
  } wants[] = {
      {1, "0", D(2025, 2, 14)},
      {1, "4 y 5", D(2025, 2, 19)},  // "19 de febrero"
      {1, kGroupGoodTaxpayers, D(2025, 2, 24)},
      {8, "0", D(2025, 9, 14)},       // "Set"
      {8, "1", D(2025, 9, 17)},       // "Sep"
      {9, "2 y 3", D(2025, 10, 18)},  // row "Setiembre 2025"
      {12, "0", D(2026, 1, 14)},      // December's dates fall in January of the next year
      {12, "2 y 3", D(2026, 1, 18)},  // year written out
      {12, "4 y 5", D(2026, 1, 19)},  // "19<br>ENE"
      {12, "8 y 9", D(2026, 1, 21)},
  };
  // The null check has to be an ASSERT, because the next line dereferences the entry.
  for (const auto& w : wants) {
    const Entry* e = find(*es, w.month, w.group);
    ASSERT_NE(e, nullptr) << w.month << " " << w.group;
    EXPECT_EQ(e->PDT, w.pdt) << w.month << " " << w.group;
  }
}

// A page written as SUNAT lays the table out: a title row, the row of groups,
// then one row per period month.
std::string page(int months, const std::vector<std::string>& groups,
                 const std::function<std::string(int, size_t)>& cell = nullptr) {
  // Period rows use full month names and date cells the short ones, so both spellings pass through
  // monthFromText.
  static const char* kMonths[] = {"Enero", "Febrero", "Marzo",     "Abril",   "Mayo",      "Junio",
                                  "Julio", "Agosto",  "Setiembre", "Octubre", "Noviembre", "Diciembre"};
  static const char* kShort[] = {"Ene", "Feb", "Mar", "Abr", "May", "Jun", "Jul", "Ago", "Set", "Oct", "Nov", "Dic"};
  // Both phrases the table search needs are in this row; the accents vanish in normalizeText. The
  // first cell spans two rows, so the row of groups has no cell for the period, and group 0
  // belongs to cell 1 of each month row.
  std::string h =
      "<html><body><table><tr><td rowspan=2>PERIODO TRIBUTARIO</td>"
      "<td colspan=7>FECHA DE VENCIMIENTO SEGÚN EL ÚLTIMO DÍGITO DEL RUC</td></tr><tr>";
  for (const auto& g : groups) h += "<td>" + g + "</td>";
  h += "</tr>";
  for (int m = 0; m < months; ++m) {
    h += std::string("<tr><td>") + kMonths[m] + "</td>";
    for (size_t g = 0; g < groups.size(); ++g) {
      // The callback gets a month from 1 and a column from 0. Without it, dates fall in the month
      // after the period: Enero's first cell is "10 Feb", and Diciembre's is "10 Ene", which the
      // parser moves into the next year.
      h += "<td>" + (cell ? cell(m + 1, g) : std::to_string(10 + g) + " " + kShort[(m + 1) % 12]) + "</td>";
    }
    h += "</tr>";
  }
  return h + "</table></body></html>";
}

// Six groups are the fewest the header check accepts, and 12 x 6 is exactly the 72 dates required.
const std::vector<std::string> kSix = {"0", "1", "2 y 3", "4 y 5", "6 y 7", "8 y 9"};
const std::vector<std::string> kSeven = {"0", "1", "2 y 3", "4 y 5", "6 y 7", "8 y 9", "Buenos Contribuyentes y UESP"};

// One bad date refuses the whole page, and the message names the first bad cell by row, then
// column. The filler "10 Dic" is valid for every period, since December never precedes the
// period's month; so in the "31 February" case only January's third column can fail. An empty cell
// is refused too, not skipped.
TEST(ParseHTML, Refusals) {
  struct Case {
    const char* name;
    std::string html;
    std::string want;
  } cases[] = {
      {"11 months of 6 groups", page(11, kSix),
       "cronograma incompleto: se esperaban al menos 72 fechas y se obtuvieron 66"},
      {"no schedule table", "<table><tr><td>Otra cosa</td></tr></table>",
       "no se encontró la tabla del cronograma SUNAT"},
      {"empty page", "", "no se encontró la tabla del cronograma SUNAT"},
      {"two rows",
       "<table><tr><td>PERIODO TRIBUTARIO</td><td>ÚLTIMO DÍGITO DEL RUC</td></tr><tr><td>0</td></tr></table>",
       "la tabla del cronograma no tiene la estructura esperada"},
      {"five groups", page(12, {"0", "1", "2 y 3", "4 y 5", "6 y 7"}),
       "no se pudieron leer los grupos de RUC del cronograma"},
      {"31 February", page(12, kSeven, [](int m, size_t g) { return m == 1 && g == 2 ? "31 Feb" : "10 Dic"; }),
       "fecha \"31 Feb\" del periodo Enero, grupo 2 y 3: fecha calendario inválida"},
      {"hyphenated", page(12, kSeven, [](int, size_t g) { return g == 0 ? "16-Ene" : "10 Dic"; }),
       "fecha \"16-Ene\" del periodo Enero, grupo 0: formato de fecha desconocido"},
      {"no day", page(12, kSeven, [](int, size_t) { return "Ene 16"; }),
       "fecha \"Ene 16\" del periodo Enero, grupo 0: día inválido"},
      {"no month", page(12, kSeven, [](int, size_t) { return "16 Xyz"; }),
       "fecha \"16 Xyz\" del periodo Enero, grupo 0: mes inválido"},
      {"empty cell", page(12, kSeven, [](int, size_t) { return ""; }),
       "fecha \"\" del periodo Enero, grupo 0: formato de fecha desconocido"},
  };
  for (const auto& c : cases) {
    auto r = ParseHTML(c.html, 2025, "u", kFetched);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(ParseHTML, HeaderVariantsAndUnknownColumns) {
  // Mixed case, accents and extra spaces name the good taxpayers; an
  // unknown column is skipped, so 12 x 6 dates remain.
  auto r = ParseHTML(
      page(12,
           {"0", "1", "2 y 3", "4 y 5", "6 y 7", "8 y 9", "buenos&nbsp;  CONTRIBUYÉNTES <br> y uesp", "Observaciones"},
           [](int, size_t g) { return g == 7 ? std::string("ver nota") : std::to_string(10 + g) + " Dic"; }),
      2024, "u", kFetched);
  // "ver nota" is no date and would refuse the page if read. Success shows that a column without a
  // known group is passed over before its cells are parsed.
  ASSERT_TRUE(r) << r.error().message();
  // Eight columns less the unknown one give 12 x 7 dates.
  EXPECT_EQ(r->size(), 84u);
  const Entry* e = find(*r, 12, kGroupGoodTaxpayers);
  ASSERT_NE(e, nullptr);
  // The good-taxpayer column has index 6, hence 10 + 6 = 16. December is not before period month
  // 12, so the year stays 2024.
  EXPECT_EQ(e->PDT, D(2024, 12, 16));

  // Without the good-taxpayer column: exactly 72 dates are enough.
  r = ParseHTML(page(12, kSix), 2025, "u", kFetched);
  // The entry e points to belonged to the result just replaced, so e must not be read from here
  // on.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 72u);
}

// The year and month passed in are those of the tax period. A due month earlier than the period's
// month means the next year, unless the cell names another year: "16 Ene" for December 2024 gives
// January 2025, and "16 Ene 2025" gives the same date without being moved twice.
TEST(ParseSUNATDate, Cells) {
  struct Case {
    std::string text;
    int year, month;
    Date want;
  } ok[] = {
      {"16 Ene", 2024, 12, D(2025, 1, 16)},
      {"16 de enero de 2025", 2024, 12, D(2025, 1, 16)},
      {"16 Ene 2025", 2024, 12, D(2025, 1, 16)},
      {"16 ENERO", 2025, 1, D(2025, 1, 16)},  // same month: same year
      {"  3   Set  ", 2025, 8, D(2025, 9, 3)},
      {"3 Sep", 2025, 8, D(2025, 9, 3)},
      {"03 Setiembre", 2025, 8, D(2025, 9, 3)},
      {"29 Feb 2024 2028", 2023, 1, D(2028, 2, 29)},  // the last year word wins
      {"14 Ene 1999", 2025, 11, D(2026, 1, 14)},      // 1999 is no year word: rolls over
      {"+5 Mar", 2025, 2, D(2025, 3, 5)},
  };
  for (const auto& c : ok) {
    auto r = parseSUNATDate(c.text, c.year, c.month);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  struct Bad {
    std::string text;
    std::string want;
  } bad[] = {
      {"16", "formato de fecha desconocido"},
      {"16-Ene", "formato de fecha desconocido"},
      {"0 Ene", "día inválido"},
      {"32 Ene", "día inválido"},
      {"x Ene", "día inválido"},
      {"16 Xyz 2025", "mes inválido"},
      {"31 Feb", "fecha calendario inválida"},
      {"29 Feb 2025", "fecha calendario inválida"},
  };
  // With period month 1 no due month is earlier, so nothing rolls over and "29 Feb" is tested in
  // 2025, which has 28 days. Checks run in the order format, day, month, whole date: "31 Feb"
  // passes the 1 to 31 range and fails only at the last.
  for (const auto& c : bad) {
    auto r = parseSUNATDate(c.text, 2025, 1);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
}

// Separators are skipped and only digits counted, so the grouped and spaced forms pass. The
// Arabic-Indic three counts as the eleventh digit, which gets it past the length check, but it
// matches no group and fails with the other message.
TEST(GroupForRUC, LastDigit) {
  struct Case {
    std::string ruc;
    std::string want;  // group, or the error
    bool ok;
  } cases[] = {
      {"20100047210", "0", true},
      {"20100047211", "1", true},
      {"20100047212", "2 y 3", true},
      {"20100047213", "2 y 3", true},
      {"20100047214", "4 y 5", true},
      {"20100047215", "4 y 5", true},
      {"20100047216", "6 y 7", true},
      {"20100047217", "6 y 7", true},
      {"20100047218", "8 y 9", true},
      {"20100047219", "8 y 9", true},
      {"20.100.047-213", "2 y 3", true},
      {" 2010 0047 213 ", "2 y 3", true},
      {"2010004721", "el RUC debe tener 11 dígitos", false},
      {"201000472133", "el RUC debe tener 11 dígitos", false},
      {"", "el RUC debe tener 11 dígitos", false},
      {"2010004721\u0663", "último dígito del RUC inválido", false},  // Arabic-Indic three
  };
  for (const auto& c : cases) {
    auto r = GroupForRUC(c.ruc);
    if (c.ok) {
      ASSERT_TRUE(r) << c.ruc;
      EXPECT_EQ(*r, c.want) << c.ruc;
    } else {
      ASSERT_FALSE(r) << c.ruc;
      EXPECT_EQ(r.error().message(), c.want) << c.ruc;
    }
  }
}

TEST(Text, Normalisation) {
  EXPECT_EQ(normalizeText("  Último\t dígito\u00a0del  ruc "), "ULTIMO DIGITO DEL RUC");
  // Acute accents are dropped, but Ñ and Ü stay letters of their own.
  EXPECT_EQ(normalizeText("Año Ñandú über"), "AÑO ÑANDU ÜBER");
  EXPECT_EQ(normalizeGroup("0"), "0");
  EXPECT_EQ(normalizeGroup(" 1 "), "1");
  // The text as a whole must name a group. The empty result is what makes ParseHTML skip a column.
  EXPECT_EQ(normalizeGroup("10"), "");
  EXPECT_EQ(normalizeGroup("2 y 3"), "2 y 3");
  EXPECT_EQ(normalizeGroup("8 Y 9"), "8 y 9");
  EXPECT_EQ(normalizeGroup("Buenos Contribuyentes"), kGroupGoodTaxpayers);
  EXPECT_EQ(normalizeGroup("Periodo"), "");
  EXPECT_EQ(monthFromText("Setiembre"), 9);
  EXPECT_EQ(monthFromText("septiembre"), 9);
  EXPECT_EQ(monthFromText("diciembre"), 12);
  // Zero means "no month": ParseHTML skips such a row, while parseSUNATDate refuses such a cell.
  EXPECT_EQ(monthFromText("Total"), 0);
  // The literal is split because a hex escape takes in every hex digit that follows: "\xed" joined
  // to "a" would be read as one longer number. Bytes 0x80, 0x93 and 0x94 are where Windows-1252
  // differs from Latin-1.
  EXPECT_EQ(DecodeWindows1252("Compa\xf1\xed"
                              "a \x80 \x93"
                              "x\x94"),
            "Compañía € “x”");
}

// The result lies strictly before the date given. For 21 April 2025 the walk passes Easter Sunday,
// Saturday, Good Friday and Holy Thursday and stops on Wednesday the 16th.
TEST(BusinessDays, WorkedExamples) {
  struct Case {
    Date pdt, sire;
  } cases[] = {
      {D(2025, 7, 30), D(2025, 7, 25)},  // 29 and 28 July, then the weekend
      {D(2024, 6, 10), D(2024, 6, 6)},   // 7 June is a holiday from 2024 on
      {D(2023, 6, 8), D(2023, 6, 7)},    // ... but not in 2023
      {D(2025, 4, 21), D(2025, 4, 16)},  // Easter 2025 is 20 April
      {D(2025, 1, 2), D(2024, 12, 31)},  // New Year
  };
  for (const auto& c : cases) EXPECT_EQ(PreviousBusinessDay(c.pdt), c.sire) << FormatDate(c.pdt);
}

TEST(BusinessDays, EasterAndHolidays) {
  EXPECT_EQ(easterSunday(2024), D(2024, 3, 31));
  EXPECT_EQ(easterSunday(2025), D(2025, 4, 20));
  EXPECT_EQ(easterSunday(2026), D(2026, 4, 5));
  EXPECT_EQ(easterSunday(2000), D(2000, 4, 23));
  // 25 April is the latest date Easter can fall on.
  EXPECT_EQ(easterSunday(2038), D(2038, 4, 25));

  // These two holidays move with Easter, three days and two days before it: 5 April 2026 gives 2
  // and 3 April.
  EXPECT_TRUE(isPeruHoliday(D(2026, 4, 2)));  // Holy Thursday
  EXPECT_TRUE(isPeruHoliday(D(2026, 4, 3)));  // Good Friday
  EXPECT_FALSE(isPeruHoliday(D(2026, 4, 4)));
  EXPECT_FALSE(isPeruHoliday(D(2026, 4, 5)));  // Easter Sunday itself is not listed
  EXPECT_TRUE(isPeruHoliday(D(2023, 12, 8)));
  EXPECT_FALSE(isPeruHoliday(D(2023, 12, 9)));
  // 9 December counts from 2024 on, as the 2023 check above and this one show together.
  EXPECT_TRUE(isPeruHoliday(D(2024, 12, 9)));
  EXPECT_TRUE(isPeruHoliday(D(2030, 8, 6)));

  // 2 May 2025 is an ordinary Friday, yet it is not returned for itself.
  EXPECT_EQ(PreviousBusinessDay(D(2025, 5, 2)), D(2025, 4, 30));  // 1 May
}

}  // namespace
}  // namespace qv::taxcalendar

namespace qv::taxcalendar {
namespace {

// Reserving first avoids repeated regrowth: 200,000 copies of "</div>" take 1,200,000 bytes.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Hostile pages are refused within the caps, in bounded time, without a
// recursion deep enough to end the process; a real page nested a little
// deeper than usual still reads.
TEST(ParseHTML, HostilePagesAreRefused) {
  const std::string official = readFixture("cronograma_2025.html");
  struct Case {
    const char* name;
    std::string html;
  };
  // The cases meet different caps under one message. The 200,000 divs and the 120,000 cells exceed
  // the 30,000 start tags and are refused before parsing. The 20,000 unclosed divs and the 300
  // spans pass that count, are parsed, and stop at the depth cap of 256 in the tree walk.
  const Case cases[] = {
      {"200,000 nested divs", repeat("<div>", 200000) + official + repeat("</div>", 200000)},
      {"20,000 unclosed divs", repeat("<div>", 20000) + official},
      {"the table below 300 levels", repeat("<span>", 300) + official},
      {"120,000 sibling cells", "<table>" + repeat("<td>x", 120000)},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = ParseHTML(c.html, 2025, "u", kFetched);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(),
              "interpretando HTML del cronograma: la página excede los límites de anidamiento o tamaño")
        << c.name;
    // The bound is wide enough for a slow machine; it is there to catch work that grows out of
    // proportion to the page.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.name;
  }
  // Forty extra levels stay well below the depth cap.
  auto ok = ParseHTML(repeat("<div>", 40) + official, 2025, "u", kFetched);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 84u);

  // The request's time limit holds: an ended context stops the parse.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  // Canceled before the call, so the parse stops at its first look at the context, although this
  // page would otherwise read.
  cancel();
  auto canceled = ParseHTML(ctx, official, 2025, "u", kFetched);
  ASSERT_FALSE(canceled);
  // The context's error comes back unwrapped and is matched by identity rather than by its words.
  EXPECT_TRUE(canceled.error().Is(base::ErrCanceled())) << canceled.error().message();
}

}  // namespace
}  // namespace qv::taxcalendar
