#include "base/text.h"

#include <gtest/gtest.h>

#include "base/quote_given.h"

namespace qv::base {
namespace {

TEST(UTF16ToUTF8, BothOrdersSurrogatesAndFailures) {
  // "añ😀" in both byte orders; 😀 is the surrogate pair D83D DE00.
  EXPECT_EQ(UTF16ToUTF8(std::string("a\0\xF1\0\x3D\xD8\x00\xDE", 8), false).value(), "añ😀");
  EXPECT_EQ(UTF16ToUTF8(std::string("\0a\0\xF1\xD8\x3D\xDE\x00", 8), true).value(), "añ😀");
  // A lone surrogate becomes U+FFFD rather than invalid UTF-8.
  EXPECT_EQ(UTF16ToUTF8(std::string("\x00\xDC", 2), false).value(), "\xEF\xBF\xBD");
  auto odd = UTF16ToUTF8("abc", false);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "longitud impar de datos UTF-16");
}

TEST(SingleByteToUTF8, Windows1252AndLatin9) {
  // 0x80 is the euro sign in Windows-1252, 0x81 (undefined) stays a C1 control;
  // Latin-1 positions are the code points themselves.
  EXPECT_EQ(Windows1252ToUTF8("\x80\x81\x93x\x94\xF1\xD1"), "€\xC2\x81“x”ñÑ");
  EXPECT_EQ(Latin9ToUTF8("\xA4\xA6\xF1"), "€Šñ");
}

TEST(UTF8ToWindows1252, EncodesWhatTheCodePageShows) {
  EXPECT_EQ(UTF8ToWindows1252("año € “x” – Ÿ", '?'), "a\xF1o \x80 \x93x\x94 \x96 \x9F");
  EXPECT_EQ(UTF8ToWindows1252("→ 中 😀", '?'), "? ? ?");
  EXPECT_EQ(UTF8ToWindows1252("\xC2\x81 \xC3 \xFF", '.'), ". . .");  // C1 control, cut and stray bytes
  // Every byte the code page defines comes back from its UTF-8 form.
  for (int b = 0; b < 256; ++b) {
    if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) continue;
    EXPECT_EQ(UTF8ToWindows1252(Windows1252ToUTF8(std::string(1, char(b))), '?'), std::string(1, char(b))) << b;
  }
}

TEST(ValidUTF8, Cases) {
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"", true},
      {"plain ñ € 😀", true},
      {"\xF1", false},              // a Latin-1 byte
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << c.in;
}

TEST(ToLowerUTF8, AccentedCapitalsAndBrokenBytes) {
  EXPECT_EQ(ToLowerUTF8("NÚMERO Razón ÑANDÚ"), "número razón ñandú");
  EXPECT_EQ(ToLowerUTF8("AB\xFF"
                        "C"),
            "ab\xFF"
            "c");
}

TEST(EqualFold, UnicodeLetters) {
  EXPECT_TRUE(EqualFold("Descuento ÑANDÚ", "descuento ñandú"));
  EXPECT_FALSE(EqualFold("ñ", "n"));
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_TRUE(EqualFold("\xF1", "\xF1"));  // not UTF-8: byte for byte
}

TEST(CutUTF8, NeverSplitsACharacter) {
  EXPECT_EQ(CutUTF8("abc", 5), "abc");
  EXPECT_EQ(CutUTF8("abcdef", 3), "abc");
  EXPECT_EQ(CutUTF8("añb", 2), "a");  // ñ is two bytes: cut before it
  EXPECT_EQ(CutUTF8("añb", 3), "añ");
  EXPECT_EQ(CutUTF8("a€", 3), "a");  // € is three bytes
  EXPECT_EQ(CutUTF8("😀😀", 5), "😀");
  EXPECT_EQ(CutUTF8("😀", 0), "");
}

TEST(QuoteGiven, QuotesWhatWasSentSafely) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"compras", 40, "«compras»"},           {"", 40, "«»"},
      {"a\r\nb\tc\x1b[0m", 40, "«abc[0m»"},   {"ñandú€😀", 3, "«ñan…»"},
      {"x\xFF\xC3y", 40, "«x\uFFFD\uFFFDy»"}, {"abcd", 4, "«abcd»"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteGiven(c.in, c.max), c.want) << c.in;
}

// Labels of the WHATWG Encoding Standard and their decoders.
TEST(Encodings, LabelsAndDecoding) {
  EXPECT_EQ(EncodingOfLabel(" Latin1\t"), "windows-1252");
  EXPECT_EQ(EncodingOfLabel("CP1250"), "windows-1250");
  EXPECT_EQ(EncodingOfLabel("utf-16"), "UTF-16LE");
  EXPECT_EQ(EncodingOfLabel("iso-2022-kr"), "replacement");
  EXPECT_EQ(EncodingOfLabel("windows 1250"), "");
  EXPECT_EQ(EncodingOfLabel(""), "");
  const std::string euros(5000, '\x80');
  std::string want;
  for (int i = 0; i < 5000; ++i) want += "€";
  struct Case {
    const char* what;
    std::string encoding, in, out;
  } cases[] = {
      {"output three times the input", "windows-1250", euros, want},
      {"a sequence cut at the end", "Shift_JIS", "a\x93", "a\xEF\xBF\xBD"},
      {"an undefined byte, then more", "windows-1253", "\xAA\xE1", "\xEF\xBF\xBD\xCE\xB1"},
      {"stateful", "ISO-2022-JP", "\x1B$B;d\x1B(B!", "私!"},
      {"replacement", "replacement", "abc", "\xEF\xBF\xBD"},
      {"replacement of nothing", "replacement", "", ""},
  };
  for (const auto& c : cases) {
    auto got = DecodeToUTF8(c.in, c.encoding);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.out) << c.what;
  }
}

TEST(OnlyDigits, KeepsDecimalDigitsOfAnyScript) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"20-100-066-603", "20100066603"},
      {" 20-100 066.603x", "20100066603"},
      {" RUC: 10445566778 ", "10445566778"},
      {"abc", ""},
      {"\xD9\xA1\xD9\xA2x3",
       "\xD9\xA1\xD9\xA2"
       "3"},  // Arabic-Indic one and two, then 3
      {"2010\u0663-x9", "2010\u06639"},
      {"\xC2\xB2"
       "5",
       "5"},  // superscript two is no decimal digit
      {"1\xFF"
       "2",
       "12"},  // invalid byte dropped
  };
  for (const auto& c : cases) EXPECT_EQ(OnlyDigits(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qv::base
