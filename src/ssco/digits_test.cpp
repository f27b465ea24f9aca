#include "ssco/digits.h"

#include <gtest/gtest.h>

namespace qv::ssco {
namespace {

TEST(SoloDigitos, KeepsDecimalDigitsOfAnyScript) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"20-100-066-603", "20100066603"},
      {" RUC: 10445566778 ", "10445566778"},
      {"abc", ""},
      {"\xD9\xA1\xD9\xA2x3", "\xD9\xA1\xD9\xA2" "3"},  // Arabic-Indic one and two, then 3
      {"\xC2\xB2" "5", "5"},                          // superscript two is no decimal digit
      {"1\xFF" "2", "12"},                            // invalid byte dropped
  };
  for (const auto& c : cases) EXPECT_EQ(SoloDigitos(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qv::ssco
