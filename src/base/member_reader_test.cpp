/*
 * Runs the readers over small parsed documents and compares the values they store, the exact
 * Spanish refusals and the error kind. One table drives each single-member reader over members of
 * right and wrong types. The other tests follow whole chains, checking that the first refusal
 * wins, that it names the full path, and that absent or null members are no error.
 */
#include "base/member_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace qv::base {
namespace {

// The numbers sit at the edges of the types: "big" is the uint64_t maximum and too large for
// int64_t, "wide" fits int64_t but not int, and "huge" is beyond every integer type read here.
const char* kDoc =
    R"({"s":"x","n":null,"b":true,"i":-5,"big":18446744073709551615,"wide":3000000000,"f":1.9,"huge":1e300,"a":[1],"o":{}})";

// Each reader on each member: what it keeps, what it reads, how it refuses.
TEST(MemberReader, ReadsEachTypeAndNamesTheMemberItRefuses) {
  const Json j = Json::parse(kDoc);
  struct Case {
    const char* key;
    const char* want;  // the refusal, or "" when the member is read
  };
  // Starts each case from a fresh copy of init, so a missing or null member, and a refused one,
  // can be shown to leave the field untouched.
  auto check = [&](auto init, auto read, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      auto v = init;
      const Status st = read(c.key, v);
      if (*c.want == 0) {
        // The streamed text is evaluated only if the expectation fails, so error() is not called
        // on a success.
        EXPECT_TRUE(st) << c.key << ": " << st.error().message();
        if (std::string_view(c.key) == "missing" || std::string_view(c.key) == "n") {
          EXPECT_EQ(v, init) << c.key;
        }
      } else {
        // A failed ASSERT returns from this lambda only; the tables for the other types still run.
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
  // "big" and "huge" are accepted here by saturating, while "big" is refused in the plain int64_t
  // table. Texts and booleans are still refused.
  check(int64_t{7}, [&](const char* k, int64_t& v) { return ReadMemberSaturated(j, k, v); },
        {{"missing", ""}, {"f", ""}, {"huge", ""}, {"big", ""}, {"s", "un número"}, {"b", "un número"}});

  // The tables show that a member is accepted but not what was stored, so the values are checked
  // here.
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
  // Both "cantidad" and "precio" have the wrong type, so the refusal shows which one the chain
  // stopped at.
  const Json j = Json::parse(R"({"ruc":"20100066603","cantidad":"3","precio":"x","docs":{}})");
  std::string ruc;
  double cantidad = 1, precio = 2;
  MemberReader rd(j, "docs[2]");
  rd.Text("ruc", ruc).Number("cantidad", cantidad).Number("precio", precio);
  EXPECT_EQ(ruc, "20100066603");
  ASSERT_FALSE(rd.ok());
  EXPECT_EQ(rd.error(), "\"docs[2].cantidad\" debe ser un número");
  EXPECT_EQ(rd.status().error().kind(), ErrorKind::kInvalidInput);
  // Still its initial value: the read of "precio" was skipped after the refusal of "cantidad".
  EXPECT_EQ(precio, 2);

  const Json* list = nullptr;
  MemberReader top(j);
  top.Array("docs", list);
  EXPECT_EQ(top.error(), "\"docs\" debe ser una lista");
  EXPECT_EQ(list, nullptr);

  // Both are named variables because MemberReader's constructor from a temporary is deleted. The
  // second is default-constructed, which makes it a JSON null.
  const Json list_item = Json::parse("[1]"), null_body;
  EXPECT_EQ(MemberReader(list_item, "docs[0]").error(), "\"docs[0]\" debe ser un objeto");
  EXPECT_TRUE(MemberReader(null_body).ok());

  double monto = 0;
  const Json item = Json::parse(R"({"monto":1e13})");
  MemberReader ranged(item, "items[0]");
  // 1e13 is a valid number but above the 1e12 limit, so the range check refuses it and monto stays
  // 0.
  ranged.Number("monto", monto, Magnitude{0, 1e12});
  EXPECT_EQ(ranged.error(), "items[0].monto fuera de rango: se admite 0 o un valor absoluto entre 0 y 1e+12");
  EXPECT_EQ(monto, 0);
}

// Lists and maps: what each reads from a good body, and the refusal that
// names the element at fault.
TEST(MemberReader, ListsAndMapsOfMembers) {
  // Holds a null in each place where one is allowed: inside the map, as a list element and as an
  // optional number.
  const Json good =
      Json::parse(R"({"ids":["a","b"],"params":{"x":"1","y":null},"items":[{"id":"7"},null],"tc":3.5,"none":null})");
  std::vector<std::string> ids;
  std::map<std::string, std::string> params;
  std::vector<std::string> itemIDs;
  std::optional<double> tc, none, missing;
  MemberReader in(good);
  in.Texts("ids", ids).TextMap("params", params).Number("tc", tc).Number("none", none).Number("missing", missing);
  // The entry is added before the read, so the null second element, which has no "id", leaves an
  // empty string behind. The reference from emplace_back is used at once, before the vector can
  // grow again.
  in.Each("items", [&](MemberReader& e) { e.Text("id", itemIDs.emplace_back()); });
  ASSERT_TRUE(in.ok()) << in.error();
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(params, (std::map<std::string, std::string>{{"x", "1"}}));
  EXPECT_EQ(itemIDs, (std::vector<std::string>{"7", ""}));
  EXPECT_EQ(tc, 3.5);
  EXPECT_FALSE(none || missing);

  struct Case {
    const char* body;
    const char* want;
  };
  // Each body has a single fault and lacks the members the other calls read, so those calls pass
  // and the refusal comes from the call under test. In the body with {} and 3, the empty object is
  // accepted and index 1 is reported.
  for (const Case& c :
       {Case{R"({"ids":"a"})", "\"ids\" debe ser una lista"}, Case{R"({"ids":["a",1]})", "\"ids[1]\" debe ser texto"},
        Case{R"({"params":[]})", "\"params\" debe ser un objeto"},
        Case{R"({"params":{"x":2}})", "\"params.x\" debe ser texto"},
        Case{R"({"items":[{},3]})", "\"items[1]\" debe ser un objeto"},
        Case{R"({"items":[{"id":false}]})", "\"items[0].id\" debe ser texto"},
        Case{R"({"tc":"3"})", "\"tc\" debe ser un número"}}) {
    const Json j = Json::parse(c.body);
    MemberReader rd(j);
    std::vector<std::string> v;
    std::map<std::string, std::string> m;
    std::optional<double> n;
    rd.Texts("ids", v).TextMap("params", m).Number("tc", n);
    // The callback ignores what Text returns; Each takes the refusal from the element's reader and
    // passes it to rd.
    rd.Each("items", [&](MemberReader& e) {
      std::string id;
      e.Text("id", id);
    });
    EXPECT_EQ(rd.error(), c.want) << c.body;
    EXPECT_EQ(rd.status().error().kind(), ErrorKind::kInvalidInput) << c.body;
  }
}

}  // namespace
}  // namespace qv::base
