/*
 * Exercises the base helpers for encoding, text, money, periods, RUC numbers, JSON, contexts and
 * memory. Many tests are tables of inputs with the expected value or refusal, and print the input
 * on failure so that the broken row can be found. The amount tests read their rows from JSON files
 * through amountTable, so the test binary needs the source tree at run time. ASSERT guards results
 * that later lines dereference, while EXPECT lets the remaining rows run.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/calendar.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/memory.h"
#include "base/money.h"
#include "base/period.h"
#include "base/ruc.h"
#include "base/strings.h"

namespace qv::base {
namespace {

TEST(Base64, KnownVectorsRoundTripInBothAlphabets) {
  // RFC 4648 section 10.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(std::string_view(plain)), encoded);
    auto back = Base64Decode(encoded);
    // Stops the test here, since the next check dereferences the result.
    ASSERT_TRUE(back) << encoded << ": " << back.error().message();
    EXPECT_EQ(*back, plain);
  }
  // The 24 bits of these bytes split into the symbols 62, 63, 62, 63, the two places where the
  // standard and URL alphabets differ.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64Encode(bytes), "+/+/");
  EXPECT_EQ(Base64Encode(bytes, {.alphabet = Base64Alphabet::kURL}), "-_-_");
  EXPECT_EQ(Base64Encode(std::string_view("fo"), {.alphabet = Base64Alphabet::kURL, .padding = false}), "Zm8");
  EXPECT_EQ(Base64Decode("-_-_", {.alphabet = Base64Alphabet::kURL}).value_or(""), bytes);
  // Appending keeps what the buffer already holds.
  std::string out = "x:";
  AppendBase64(out, "foob");
  AppendBase64(out, "f", {.padding = false});
  EXPECT_EQ(out, "x:Zm9vYg==Zg");
  // Growing the buffer keeps what it held and writes every new byte.
  for (size_t n : {size_t{17}, size_t{100}, size_t{4097}}) {
    // No size here is a multiple of three, so each text ends in padding: 17 leaves two bytes over
    // and 100 leaves one.
    std::string plain(n, '\0');
    // 37 is odd, so the pattern runs through all 256 byte values before it repeats, and a shifted
    // or lost block shows up in the comparison.
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 37 + 11);
    std::string grown = "x:";
    AppendBase64(grown, plain);
    ASSERT_EQ(grown.substr(0, 2), "x:") << n;
    // Each started group of three bytes takes four symbols: for 17 bytes, 19 / 3 * 4 = 24, plus
    // the two of "x:".
    EXPECT_EQ(grown.size(), 2 + (n + 2) / 3 * 4) << n;
    EXPECT_EQ(Base64Decode(grown.substr(2)).value_or(""), plain) << n;
  }
}

// Stray bits are those of the last symbol that belong to no byte. In "Zm8=" the "8" is 60, binary
// 111100, whose two low bits are zero; "9" is 61 and sets one, so "Zm9=" is refused. Accepting it
// would give two texts for the same bytes.
TEST(Base64, DecodingIsStrict) {
  struct Case {
    const char* in;
    Base64Options opts;
    bool ok;
  } cases[] = {
      {"Zm8=", {}, true},
      {"Zm8", {}, false},                  // padding required
      {"Zm8", {.padding = false}, true},   // optional
      {"Zm8=", {.padding = false}, true},  // but accepted when right
      {"Zm9=", {}, false},                 // stray bits in the last symbol
      {"Zg==", {}, true},
      {"Zh==", {}, false},      // stray bits
      {"Zg=", {}, false},       // short padding
      {"Z===", {}, false},      // one symbol cannot carry a byte
      {"Zg==Zg==", {}, false},  // data after padding
      {"Zm9v=", {}, false},     // padding after a full quantum
      {"Zm9 v", {}, false},     // blank
      {"Zm\r\n9v", {}, false},  // line breaks only when asked
      {"Zm\r\n9v", {.skipLineBreaks = true}, true},
      {"-_-_", {}, false},  // URL alphabet in standard text
      {"+/+/", {.alphabet = Base64Alphabet::kURL}, false},
      {"Zm9vY", {.padding = false}, false},  // five symbols
  };
  for (const auto& c : cases) EXPECT_EQ(Base64Decode(c.in, c.opts).has_value(), c.ok) << c.in;
  // The reported offset counts from zero: "$" is the third byte.
  EXPECT_EQ(Base64Decode("Zm$v").error().message(), "datos base64 ilegales en el byte 2");
}

TEST(Hex, LowerAndUpperAndPercent) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexEncode(bytes), "000fa5ff");
  EXPECT_EQ(HexEncode(std::string_view("\x01z")), "017a");
  std::string out;
  AppendPercentByte(out, ' ');
  // A byte above 0x7F must be written as unsigned, with two digits and no sign extension.
  AppendPercentByte(out, 0xC3);
  EXPECT_EQ(out, "%20%C3");
  EXPECT_TRUE(IsHexDigit('F'));
  EXPECT_FALSE(IsHexDigit('g'));
}

TEST(Strings, TrimFormsAndSafeBaseName) {
  // The no-break space is two bytes in UTF-8 and has to go as a whole, while the blank inside the
  // text stays.
  EXPECT_EQ(Trim("\xC2\xA0 x y\t\n"), "x y");
  EXPECT_EQ(TrimRight("https://x///", '/'), "https://x");
  EXPECT_EQ(TrimRight("///", '/'), "");

  // Both kinds of slash separate folders, whatever the platform. Names that come down to blanks,
  // "." or ".." give an empty string, so callers have to handle an empty result. Control
  // characters are dropped from within the name, but a colon stays.
  const std::pair<const char*, const char*> names[] = {
      {"F001-1.xml", "F001-1.xml"},
      {"../../etc/passwd", "passwd"},
      {"C:\\x\\R-1.zip", "R-1.zip"},
      {" dir/ ", ""},
      {"..", ""},
      {".", ""},
      {"a/..", ""},
      {"a\nb\x01.xml", "ab.xml"},
      {"", ""},
      {" a:b.zip ", "a:b.zip"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(SafeBaseName(in), want) << in;
}

// Rates are held in millionths, so "3.750" is 3,750,000 and "0.000001" is 1. A seventh decimal is
// refused rather than rounded, and so are zero, signs, exponents and a comma.
TEST(Money, ExchangeRatesAndConversionInCents) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> micros;
  } rates[] = {
      {"3.750", 3'750'000},    {" 3.7 ", 3'700'000},      {"4", 4'000'000},        {"0.000001", 1},
      {"", std::nullopt},      {"0", std::nullopt},       {"0.000", std::nullopt}, {"-3.75", std::nullopt},
      {"3,750", std::nullopt}, {"3.", std::nullopt},      {".5", std::nullopt},    {"3.7500001", std::nullopt},
      {"1e3", std::nullopt},   {"1234567", std::nullopt},
  };
  for (const auto& c : rates) EXPECT_EQ(ParseExchangeRateMicros(c.text), c.micros) << c.text;
  // USD 1,000.00 at 3.750 = 3,750.00; 0.01 at 3.75 = 0.0375, half away from zero: 0.04; -0.02 x 3.75 = -0.08.
  EXPECT_EQ(ConvertCents(100'000, 3'750'000), 375'000);
  EXPECT_EQ(ConvertCents(1, 3'750'000), 4);
  EXPECT_EQ(ConvertCents(-2, 3'750'000), -8);
  // The plain product is 1e23, far beyond 64 bits, although the result of 1e17 fits. The
  // conversion therefore needs a wider intermediate value.
  EXPECT_EQ(ConvertCents(100'000'000'000'000, 1'000'000'000), 100'000'000'000'000'000);  // no overflow on the way
  EXPECT_TRUE(IsSoles(" pen "));
  // An empty currency counts as soles.
  EXPECT_TRUE(IsSoles(""));
  EXPECT_FALSE(IsSoles("USD"));
}

// 0.125 is exact in binary, so it is a true tie: 12.5 cents becomes 13, and -12.5 becomes -13.
// Both functions run on each row, which keeps the whole cents and the rounded amount in agreement.
TEST(Money, DoubleAmountsToCentsHalfAwayFromZero) {
  struct Case {
    double amount;
    std::int64_t cents;
    double rounded;
  } cases[] = {
      {0.125, 13, 0.13},
      {-0.125, -13, -0.13},
      {12.344, 1234, 12.34},
      {-12.346, -1235, -12.35},
      // Binary doubles below the half stay below it: 1.005 is 1.00499999...
      {1.005, 100, 1.0},
      {0.0, 0, 0.0},
      {1e12, 100'000'000'000'000, 1e12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AmountCents(c.amount), c.cents) << c.amount;
    EXPECT_EQ(RoundToCents(c.amount), c.rounded) << c.amount;
  }
}

// 250 cents is the tie 2.50 and goes to 3, while 249 stays at 2; negative amounts mirror this.
TEST(Money, WholeUnitsHalfAwayFromZero) {
  struct Case {
    std::int64_t cents, units;
  } cases[] = {{250, 3}, {-250, -3}, {249, 2}, {-249, -2}, {12040, 120}, {3010, 30}, {15050, 151}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(CentsToUnits(c.cents), c.units) << c.cents;
  // Rounded each, 120.40 and 30.10 are 120 and 30; summed first they would be 151.
  EXPECT_EQ(RoundToUnits(120.40) + RoundToUnits(30.10), 150);
  EXPECT_EQ(RoundToUnits(-0.5), -1);
  EXPECT_EQ(RoundToUnits(2.5), 3);
  EXPECT_EQ(RoundToUnits(0.49), 0);
}

// The table is shared with the page's reader (kit.js), whose browser test
// reads the same file: one text, one amount, on both sides.
// The shared table of amount texts.
Result<Json> amountTable(std::string_view file = "typed_amounts.json") {
  // A file that cannot be opened leaves the text empty, so callers check the result and the key
  // they need before looping.
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/src/base/testdata/" + std::string(file));
  std::stringstream text;
  text << in.rdbuf();
  return ParseJSON(text.str());
}

// The voucher form's IGV (sire-entry.js) runs the same table in the browser.
TEST(Money, IGVOfABaseAsThePageFillsIt) {
  auto table = amountTable("igv_cases.json");
  ASSERT_TRUE(table && table->contains("cases"));
  for (const auto& c : (*table)["cases"]) {
    const std::string t = c["base"];
    // The base goes through the typed-amount reader first, so a row checks reading and tax
    // together, in whole cents.
    auto base = ParseTypedCents(t, "Base");
    ASSERT_TRUE(base.has_value()) << t;
    EXPECT_EQ(IGVOfBaseCents(*base), c["igv_cents"].get<std::int64_t>()) << t;
  }
}

TEST(Money, TypedAmountsReadOneWayOrRefused) {
  auto table = amountTable();
  ASSERT_TRUE(table && table->contains("cases"));
  // A loop over an emptied or shortened table would pass without testing much, so a minimum number
  // of rows is required.
  ASSERT_GT((*table)["cases"].size(), 30u);
  for (const auto& c : (*table)["cases"]) {
    const std::string t = c["text"];
    auto got = ParseTypedCents(t, "Percepciones");
    // A null "cents" marks a text that must be refused; its "says" is a fragment the message has
    // to contain after the field's name.
    if (!c["cents"].is_null()) {
      ASSERT_TRUE(got.has_value()) << t << ": " << got.error().message();
      EXPECT_EQ(*got, c["cents"].get<std::int64_t>()) << t;
    } else {
      ASSERT_FALSE(got.has_value()) << t << " read as " << *got;
      EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidInput);
      EXPECT_TRUE(got.error().message().starts_with("Percepciones: ")) << got.error().message();
      EXPECT_NE(got.error().message().find(c["says"].get<std::string>()), std::string::npos) << got.error().message();
    }
  }
  // Here the dot groups thousands and the comma marks the decimals.
  EXPECT_EQ(*ParseTypedAmount("1.234,56", "x"), 1234.56);
  // In -5 the whole part is zero and carries no sign, so "-0.05" shows that the minus is written
  // separately.
  for (auto [cents, text] :
       std::initializer_list<std::pair<std::int64_t, const char*>>{{123456, "1234.56"},
                                                                   {-5, "-0.05"},
                                                                   {0, "0.00"},
                                                                   {100'000'000'000'000, "1000000000000.00"},
                                                                   {-1250, "-12.50"}})
    EXPECT_EQ(CentsPlain(cents), text);
}

// Register and file amounts: the same shared table's "register" cases.
// Cents in whole; as a number, "amount" where plain decimals keep more
// than cents, else the cents' value or the same refusal.
TEST(Money, RegisterAmountsReadPlainFirstThenTyped) {
  auto table = amountTable();
  ASSERT_TRUE(table && table->contains("register"));
  ASSERT_GT((*table)["register"].size(), 20u);
  for (const auto& c : (*table)["register"]) {
    const std::string t = c["text"];
    auto cents = ParseRegisterCents(t, "Importe Total");
    auto amount = ParseRegisterAmount(t, "Importe Total");
    if (!c["cents"].is_null()) {
      ASSERT_TRUE(cents.has_value()) << t << ": " << cents.error().message();
      EXPECT_EQ(*cents, c["cents"].get<std::int64_t>()) << t;
    } else {
      ASSERT_FALSE(cents.has_value()) << t << " read as " << *cents;
      EXPECT_TRUE(cents.error().message().starts_with("Importe Total: ")) << cents.error().message();
      EXPECT_NE(cents.error().message().find(c["says"].get<std::string>()), std::string::npos)
          << cents.error().message();
    }
    if (c.contains("amount")) {
      ASSERT_TRUE(amount.has_value()) << t << ": " << amount.error().message();
      EXPECT_EQ(*amount, c["amount"].get<double>()) << t;
    } else if (cents) {
      ASSERT_TRUE(amount.has_value()) << t << ": " << amount.error().message();
      EXPECT_EQ(*amount, static_cast<double>(*cents) / 100) << t;
    } else {
      ASSERT_FALSE(amount.has_value()) << t << " read as " << *amount;
      // Where both readers refuse a text, the user must get the same message from either.
      EXPECT_EQ(amount.error().message(), cents.error().message());
    }
  }
  // Plain decimals past the range of a double are no number.
  EXPECT_FALSE(ParseRegisterAmount(std::string(400, '9'), "x").has_value());
}

// The last row is six bytes long, but its final two bytes form a single non-ASCII digit, so
// checking the length alone would accept it. 199912 is a valid period that only the from-2000
// check turns down.
TEST(Periods, SixDigitsAndAMonthOptionallyFrom2000) {
  struct Case {
    const char* text;
    bool valid, from2000;
  } cases[] = {
      {"202401", true, true},   {"202412", true, true},  {"199912", true, false},        {"202400", false, false},
      {"202413", false, false}, {"20241", false, false}, {"2024012", false, false},      {" 202401", false, false},
      {"2024-1", false, false}, {"", false, false},      {"2024\xd9\xa1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidPeriod(c.text), c.valid) << c.text;
    EXPECT_EQ(ValidPeriod(c.text, true), c.from2000) << c.text;
  }
}

// Each caller's leniency is a mode of the one normaliser: dashes and outer
// blanks dropped (what Parse then judges), or just six digits from a file.
TEST(Periods, NormalisedByMode) {
  // kDashed leaves "2024/03" and "2024" as they are for a later check to refuse. kDigits returns
  // an empty string unless exactly six digits remain, and keeps them in the order found: "10/2026"
  // gives "102026", whose month 26 is not judged here.
  struct Case {
    const char* text;
    PeriodInput mode;
    const char* want;
  } cases[] = {
      {" 2024-03 ", PeriodInput::kDashed, "202403"},
      {"202403", PeriodInput::kDashed, "202403"},
      {"2024/03", PeriodInput::kDashed, "2024/03"},
      {"2024", PeriodInput::kDashed, "2024"},
      {"", PeriodInput::kDashed, ""},
      {"2026-10", PeriodInput::kDigits, "202610"},
      {"Periodo: 10/2026", PeriodInput::kDigits, "102026"},
      {"2026", PeriodInput::kDigits, ""},
      {"2026-100", PeriodInput::kDigits, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePeriod(c.text, c.mode), c.want) << c.text;
}

TEST(Periods, ReadAsYearAndMonthAndWrittenBackAsSixDigits) {
  const auto p = Period::Parse("202403");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Year(), 2024);
  EXPECT_EQ(p->Month(), 3u);
  EXPECT_EQ(p->str(), "202403");
  // Going back three months from March 2024 crosses the year, to December 2023.
  EXPECT_EQ((*p - std::chrono::months(3)).str(), "202312");
  // The year is padded to four digits, which keeps the text at six.
  EXPECT_EQ(Period(std::chrono::year(987) / std::chrono::month(1)).str(), "098701");
  EXPECT_LT(*Period::Parse("202312"), *p);

  // Read does not drop the dash as NormalizePeriod does in kDashed mode, and its error carries the
  // kind passed by the caller.
  const auto bad = Period::Read("2024-03", false, ErrorKind::kInvalidInput);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "el periodo debe tener formato AAAAMM");
  EXPECT_EQ(bad.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_FALSE(Period::Read("199912", true));
}

TEST(ErrnoText, TheSystemTextAloneOrAfterTheOperationAndPath) {
  // strerror follows the locale; these English texts hold for the default "C" locale.
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrnoText("open", "/datos/a b.txt", EACCES), "open /datos/a b.txt: Permission denied");
  // An empty path still leaves its blank before the colon.
  EXPECT_EQ(ErrnoText("rename", "", EEXIST), "rename : File exists");
}

TEST(Ruc, ElevenASCIIDigitsOnly) {
  auto r = Ruc::Parse(" 20100066603 ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->str(), "20100066603");
  EXPECT_EQ(std::string_view(*r), "20100066603");
  // The fifth text starts with a full-width digit: it has eleven characters but thirteen bytes,
  // and must fail because the digit is not ASCII. The last one has the right length but begins
  // with a sign.
  for (const char* bad : {"", "2010006660", "201000666031", "2010006660x", "２0100066603", "-2010006660"}) {
    EXPECT_FALSE(Ruc::Parse(bad)) << bad;
  }
  EXPECT_TRUE(Ruc::Valid("20100066603"));
  // Parse trims outer blanks, but Valid judges the text exactly as given.
  EXPECT_FALSE(Ruc::Valid(" 20100066603"));
}

TEST(JSONRaw, EmbedsOutsideBytesVerbatim) {
  // Re-encoding would turn 1.50 into 1.5 and round the 20-digit number.
  const std::string answer = R"({"monto":1.50,"id":12345678901234567890123,"txt":"a<b & c"})";
  Json j = Json::object();
  j["ok"] = true;
  j["raw"] = RawJSON("  " + answer + "\n");
  // Numbers keep their spelling, while "<" and "&" are escaped inside the embedded text too.
  // RawJSONText below still returns the original characters, without the outer blanks.
  EXPECT_EQ(EncodeJSON(j),
            R"({"ok":true,"raw":{"monto":1.50,"id":12345678901234567890123,"txt":"a\u003cb \u0026 c"}})");
  EXPECT_EQ(*RawJSONText(j["raw"]), answer);
  // Text that is not exactly one complete JSON value becomes null, so it cannot break the document
  // around it.
  EXPECT_TRUE(RawJSON("{\"a\":").is_null());
  EXPECT_TRUE(RawJSON("1 2").is_null());
  EXPECT_TRUE(RawJSON("").is_null());
  EXPECT_EQ(EncodeJSON(RawJSON("\"\xE2\x80\xA8\"")), R"("\u2028")");
  EXPECT_FALSE(RawJSONText(Json("x")));
}

TEST(Context, CancelOnExitEndsTheChildWithItsScope) {
  // Declared outside the block so that it outlives the CancelOnExit guard and can be inspected
  // afterwards.
  Context child;
  {
    // An hour is far longer than the test runs, so only the guard can end the context, and the
    // error must be a cancellation, not a deadline.
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::hours(1));
    CancelOnExit done(cancel);
    child = ctx;
    EXPECT_FALSE(child.Done());
  }
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
}

TEST(Memory, PagesMappedAheadKeepWhatIsWritten) {
  // Rows are written at the front of fresh room while its pages are mapped
  // in from the back: mapping never changes a byte.
  const size_t size = size_t{48} << 20;
  // Anonymous memory starts as zeros, which is what the untouched second half must still hold at
  // the end.
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* room = static_cast<unsigned char*>(mapped);
  {
    PrefaultBehind behind(room, size);
    // The values run from 1 to 255 and never reach 0, so a write wiped by the mapping would be
    // noticed. Only every 512th byte is touched, eight in each 4 KiB page.
    for (size_t i = 0; i < size / 2; i += 512) room[i] = static_cast<unsigned char>(1 + (i >> 9) % 255);
  }
  size_t wrong = 0;
  // Mismatches are counted and checked once, as a failure per byte would flood the output.
  for (size_t i = 0; i < size; i += 512) {
    wrong += room[i] != (i < size / 2 ? static_cast<unsigned char>(1 + (i >> 9) % 255) : 0);
  }
  EXPECT_EQ(wrong, 0u);
  ::munmap(mapped, size);
}

}  // namespace
}  // namespace qv::base
