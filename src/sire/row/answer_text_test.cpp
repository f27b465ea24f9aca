#include "sire/row/answer_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::sirerow {
namespace {

TEST(AnswerText, MembersGoOutInByteOrderOfTheirKeys) {
  AnswerText a;
  a.Text("ticket", "T\"1").Bool("success", true).Raw("draft_source", "null").Int("ñu", -3);
  a.Later("draft", [](std::string& out, const JSONDrain&) { out += "[1]"; });
  a.Text("Zona", "").Raw("draft", "[2]");  // given again: replaced
  EXPECT_EQ(a.Encode(), R"({"Zona":"","draft":[2],"draft_source":null,"success":true,"ticket":"T\"1","ñu":-3})");
  EXPECT_EQ(AnswerText().Encode(), "{}");
}

// A long member is written when the object is, and whatever the drain takes
// on the way is the object's text all the same.
TEST(AnswerText, TheDrainTakesTheTextAsItIsWritten) {
  int written = 0;
  AnswerText a;
  a.Raw("b", "true").Later("a", [&](std::string& out, const JSONDrain& drain) {
    ++written;
    out += '[';
    for (int i = 0; i < 3; ++i) {
      out += (i ? ",\"" : "\"") + std::to_string(i) + '"';
      if (drain) drain(out);
    }
    out += ']';
  });
  EXPECT_EQ(written, 0);
  std::string taken, out = "prefix:";
  int calls = 0;
  a.Append(out, [&](std::string& text) {
    ++calls;
    taken += text;
    text.clear();
  });
  EXPECT_EQ(written, 1);
  EXPECT_EQ(calls, 5);  // three rows, then after each member
  EXPECT_EQ(taken + out, "prefix:" + a.Encode());
  EXPECT_EQ(a.Encode(), R"({"a":["0","1","2"],"b":true})");
}

}  // namespace
}  // namespace qv::sirerow
