#include "base/member_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace qv::base {
namespace {

const char* kDoc =
    R"({"s":"x","n":null,"b":true,"i":-5,"big":18446744073709551615,"wide":3000000000,"f":1.9,"huge":1e300,"a":[1],"o":{}})";

// Each reader on each member: what it keeps, what it reads, how it refuses.
TEST(MemberReader, ReadsEachTypeAndNamesTheMemberItRefuses) {
  const Json j = Json::parse(kDoc);
  struct Case {
    const char* key;
    const char* want;  // the refusal, or "" when the member is read
  };
  auto check = [&](auto init, auto read, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      auto v = init;
      const Status st = read(c.key, v);
      if (*c.want == 0) {
        EXPECT_TRUE(st) << c.key << ": " << st.error().message();
        if (std::string_view(c.key) == "missing" || std::string_view(c.key) == "n") {
          EXPECT_EQ(v, init) << c.key;
        }
      } else {
        ASSERT_FALSE(st) << c.key;
        EXPECT_EQ(st.error().kind(), ErrorKind::kInvalidInput);
        EXPECT_EQ(st.error().message(), "\"" + std::string(c.key) + "\" debe ser " + c.want);
        EXPECT_EQ(v, init) << c.key << " changed on refusal";
      }
    }
  };
  check(std::string("keep"), [&](const char* k, std::string& v) { return ReadMember(j, k, v); },
        {{"missing", ""}, {"n", ""}, {"s", ""}, {"b", "texto"}, {"i", "texto"}, {"a", "texto"}});
  check(false, [&](const char* k, bool& v) { return ReadMember(j, k, v); },
        {{"missing", ""}, {"n", ""}, {"b", ""}, {"s", "verdadero o falso"}, {"i", "verdadero o falso"}});
  check(int64_t{7}, [&](const char* k, int64_t& v) { return ReadMember(j, k, v); },
        {{"missing", ""},
         {"n", ""},
         {"i", ""},
         {"wide", ""},
         {"big", "un número entero"},
         {"f", "un número entero"},
         {"s", "un número entero"}});
  check(7, [&](const char* k, int& v) { return ReadMember(j, k, v); },
        {{"missing", ""}, {"i", ""}, {"wide", "un número entero"}, {"f", "un número entero"}});
  check(uint64_t{7}, [&](const char* k, uint64_t& v) { return ReadMember(j, k, v); },
        {{"missing", ""}, {"big", ""}, {"i", "un número entero no negativo"}, {"f", "un número entero no negativo"}});
  check(0.5, [&](const char* k, double& v) { return ReadMember(j, k, v); },
        {{"missing", ""}, {"n", ""}, {"f", ""}, {"i", ""}, {"s", "un número"}, {"o", "un número"}});
  check(int64_t{7}, [&](const char* k, int64_t& v) { return ReadMemberSaturated(j, k, v); },
        {{"missing", ""}, {"f", ""}, {"huge", ""}, {"big", ""}, {"s", "un número"}, {"b", "un número"}});

  std::string s;
  ASSERT_TRUE(ReadMember(j, "s", s));
  EXPECT_EQ(s, "x");
  int64_t i = 0;
  ASSERT_TRUE(ReadMember(j, "wide", i));
  EXPECT_EQ(i, 3000000000);
  ASSERT_TRUE(ReadMemberSaturated(j, "f", i));
  EXPECT_EQ(i, 1);
  ASSERT_TRUE(ReadMemberSaturated(j, "huge", i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(ReadMemberSaturated(j, "big", i));
  EXPECT_EQ(i, std::numeric_limits<int64_t>::max());
}

TEST(MemberReader, ChainStopsAtTheFirstRefusalAndNamesItWithinItsList) {
  const Json j = Json::parse(R"({"ruc":"20100066603","cantidad":"3","precio":"x","docs":{}})");
  std::string ruc;
  double cantidad = 1, precio = 2;
  MemberReader rd(j, "docs[2]");
  rd.Text("ruc", ruc).Number("cantidad", cantidad).Number("precio", precio);
  EXPECT_EQ(ruc, "20100066603");
  ASSERT_FALSE(rd.ok());
  EXPECT_EQ(rd.error(), "\"docs[2].cantidad\" debe ser un número");
  EXPECT_EQ(rd.status().error().kind(), ErrorKind::kInvalidInput);
  EXPECT_EQ(precio, 2);

  const Json* list = nullptr;
  MemberReader top(j);
  top.Array("docs", list);
  EXPECT_EQ(top.error(), "\"docs\" debe ser una lista");
  EXPECT_EQ(list, nullptr);

  const Json list_item = Json::parse("[1]"), null_body;
  EXPECT_EQ(MemberReader(list_item, "docs[0]").error(), "\"docs[0]\" debe ser un objeto");
  EXPECT_TRUE(MemberReader(null_body).ok());

  double monto = 0;
  const Json item = Json::parse(R"({"monto":1e13})");
  MemberReader ranged(item, "items[0]");
  ranged.Number("monto", monto, Magnitude{0, 1e12});
  EXPECT_EQ(ranged.error(), "items[0].monto fuera de rango: se admite 0 o un valor absoluto entre 0 y 1e+12");
  EXPECT_EQ(monto, 0);
}

}  // namespace
}  // namespace qv::base
