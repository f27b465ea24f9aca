// The row format's forms read back: tables (fields packed or kept apart,
// kept and changed rows, uncommon texts), item objects, and members found
// in a stored text without reading it.

#include "sire/rowformat/row_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::sirerow {
namespace {

// A table of items reads back the same rows: from its stored text (fields
// packed or kept apart as they allow), from a document, and with rows sent
// back by identifier. Keys it does not know are skipped; a malformed table
// fails.
TEST(ItemTable, RoundTripsAndKeptRows) {
  ProposalItem a = ItemFromFields("RCE", {"20100000001", "x", "", "", "01/01/2025", "", "01", "F001", "", "12"});
  a.DraftRowID = "s-1";
  ProposalItem b = ItemFromFields("RVIE", {" 20100000001 ",
                                           "a\x1f"
                                           "b",
                                           "\"q\"", "ñ"});  // fields kept apart
  b.DraftRowID = "s-2";
  b.Origin = "manual";
  b.Excluded = true;
  b.ExcludedReason = "duplicado";
  ProposalItem none;  // no fields at all
  ProposalItem piped = ItemFromFields("RCE", {"20100000001", "a|b", ""});
  piped.DraftRowID = "s-4";
  const std::vector<ProposalItem> items = {a, b, none, piped};
  std::string text;
  AppendItemTable(text, items);
  ASSERT_TRUE(text.starts_with("{\"keys\":[\"draft_row_id\",\"origin\",\"excluded\""));
  // Fields go as one text joined by '|', or as a list when one holds it.
  EXPECT_NE(text.find(R"("20100000001|x|||01/01/2025||01|F001||12")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(["20100000001","a|b",""])"), std::string::npos) << text;
  auto decoded = DecodeItems(text);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, items);
  EXPECT_EQ((*decoded)[1].Fields[1],
            "a\x1f"
            "b");
  auto vouchers = DecodeItems(text, RowValues::kVoucher);
  ASSERT_TRUE(vouchers) << vouchers.error().message();
  EXPECT_EQ((*vouchers)[0].Fields[0], "20100000001");
  EXPECT_EQ((*vouchers)[3].Fields[0], "20100000001");

  auto doc = base::ParseJSON(text);
  ASSERT_TRUE(doc);
  (*doc)["keys"].push_back("unknown");
  (*doc)["rows"][0].push_back("ignored");
  (*doc)["rows"][1] = "s-2";
  std::vector<size_t> kept;
  auto fromDoc = ItemsFromJSON(*doc, &kept);
  ASSERT_TRUE(fromDoc) << fromDoc.error().message();
  EXPECT_EQ(kept, std::vector<size_t>{1});
  EXPECT_EQ((*fromDoc)[0], a);
  EXPECT_EQ((*fromDoc)[1].DraftRowID, "s-2");
  EXPECT_TRUE((*fromDoc)[1].Fields.empty());
  EXPECT_FALSE(ItemsFromJSON(*doc)) << "a kept row where none is expected";

  std::string ids;
  AppendRowIDTable(ids, items);
  EXPECT_EQ(ids, R"({"keys":["draft_row_id"],"rows":[["s-1"],["s-2"],[""],["s-4"]]})");

  for (const char* bad :
       {R"({"rows":[["a"]],"keys":["origin"]})", R"({"keys":["excluded"],"rows":[["yes"]]})",
        R"({"keys":["fields"],"rows":[[7]]})", R"({"keys":["origin"],"rows":[{"a":1}]})", "{", R"([{"origin":1}])"}) {
    EXPECT_FALSE(DecodeItems(bad)) << bad;
  }
}

// Stored texts outside the common layout (a number under a key not read, a
// \u escape) read as the decoder reads them; invalid UTF-8 fails.
// A stored object read without its rows keeps the rest of its document.
TEST(ItemTable, UncommonTextsAndSkippedRows) {
  auto odd =
      DecodeItems(R"({"keys":["origin","n","razon_social"],"rows":[["manual",7,"Pe\u00f1a \"SA\" \\ /"],"s-9"]})");
  ASSERT_TRUE(odd) << odd.error().message();
  ASSERT_EQ(odd->size(), 2u);
  EXPECT_EQ((*odd)[0].Origin, "manual");
  EXPECT_EQ((*odd)[0].RazonSocial, "Peña \"SA\" \\ /");
  EXPECT_EQ((*odd)[1].DraftRowID, "s-9");
  auto escaped = DecodeItems(R"({"keys":["razon_social","fields"],"rows":[["a\"b\tc",["x\\y","\n"]]]})");
  ASSERT_TRUE(escaped) << escaped.error().message();
  EXPECT_EQ((*escaped)[0].RazonSocial, "a\"b\tc");
  EXPECT_EQ((*escaped)[0].Fields[0], "x\\y");
  EXPECT_EQ((*escaped)[0].Fields[1], "\n");
  EXPECT_FALSE(DecodeItems("{\"keys\":[\"origin\"],\"rows\":[[\"\xff\"]]}"));
  EXPECT_FALSE(DecodeItems(R"({"keys":["origin"],"rows":[["a"]]} x)"));

  auto skipped = DecodeWithItems(
      R"({"id":"x","preview":{"book":"RCE","items":{"keys":["origin"],"rows":[["a\"]}"]]},"n":1}})", true);
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_TRUE(skipped->Table);
  EXPECT_TRUE(skipped->Items.empty());
  EXPECT_EQ(skipped->Doc->at("preview").at("n"), 1);
  EXPECT_EQ(skipped->Doc->at("preview").at("book"), "RCE");
  EXPECT_FALSE(skipped->Doc->at("preview").contains("items"));

  // Read with its rows, the table's member is cut from the document
  // wherever it lies; a list of item objects stays in it, and "items" in a
  // list is no member.
  const struct {
    const char* text;
    const char* doc;  // nullptr: does not read
    size_t rows;
    bool table;
  } stored[] = {
      {R"({"items":{"keys":["origin"],"rows":[["a"],"s-2"]},"n":1})", R"({"n":1})", 2, true},
      {R"({"n":1, "items" : {"keys":["origin"],"rows":[["a"]]} })", R"({"n":1})", 1, true},
      {R"({"a":[1],"items":{"keys":[],"rows":[]},"b":{"c":2}})", R"({"a":[1],"b":{"c":2}})", 0, true},
      {R"({"items":{"keys":[],"rows":[[]]}})", "{}", 1, true},
      {R"({"items":[{"origin":"a"}],"x":{"items":{"keys":[],"rows":[]}}})", R"({"items":[{"origin":"a"}],"x":{}})", 0,
       true},
      {R"({"n":["items",{"k":1}]})", R"({"n":["items",{"k":1}]})", 0, false},
      {R"(["a","items":{"keys":[],"rows":[]}])", nullptr, 0, false},
      {R"({"items":{"keys":["excluded"],"rows":[["no"]]}})", nullptr, 0, false},
  };
  for (const auto& c : stored) {
    SCOPED_TRACE(c.text);
    auto read = DecodeWithItems(c.text);
    if (!c.doc) {
      EXPECT_FALSE(read);
      continue;
    }
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(base::EncodeJSON(*read->Doc), c.doc);
    EXPECT_EQ(read->Items.size(), c.rows);
    EXPECT_EQ(read->Table, c.table);
  }
}

// A table sent to be saved reads as its document does (kept rows and their
// positions included), by the fast reader or, for what it does not take,
// the decoder; a voucher's read keeps its values alone.
TEST(ItemTable, SentTablesAndVoucherReads) {
  ProposalItem a = ItemFromFields(
      "RVIE", {"20100000001", "x", "", "", "01/01/2025", "", "01", "F001", "", "12", "", "", "", "100.00"});
  a.DraftRowID = "s-1";
  a.RazonSocial = "Peña \"SA\"";
  std::string table, one;
  AppendItemTable(table, {a, ProposalItem{}});
  AppendItemTable(one, {a});
  const std::string kept = one.substr(0, one.size() - 2) + R"(,"s-2"]})";
  for (const std::string& text :
       {table, kept, std::string(R"({"keys":["origin","razon_social"],"rows":["s-1",["manual","Pe\u00f1a"]]})"),
        std::string(R"([{"origin":"manual","ruc":"20100000001"}])")}) {
    SCOPED_TRACE(text.substr(0, 60));
    SentRows fast;
    std::vector<size_t> slow;
    auto sent = DecodeSentItems(text, fast);
    auto doc = ItemsFromJSON(*base::ParseJSON(text), &slow);
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_TRUE(doc);
    EXPECT_EQ(*sent, *doc);
    EXPECT_EQ(fast.Kept, slow);
    EXPECT_TRUE(fast.Changed.empty());
  }

  auto vouchers = DecodeItems(table, RowValues::kVoucher);
  ASSERT_TRUE(vouchers) << vouchers.error().message();
  const ProposalItem& v = (*vouchers)[0];
  for (auto m : {&ProposalItem::DraftRowID, &ProposalItem::RUC, &ProposalItem::RazonSocial, &ProposalItem::Fecha,
                 &ProposalItem::Tipo, &ProposalItem::Serie, &ProposalItem::Numero, &ProposalItem::ImporteTotal,
                 &ProposalItem::Moneda})
    EXPECT_EQ(v.*m, a.*m);
  EXPECT_TRUE(v.BIGravada.empty());
  ASSERT_EQ(v.Fields.size(), 1u);
  EXPECT_EQ(v.Fields[0], a.Fields[0]);
}

// A row sent as its identifier and changed values reads the same by the
// fast reader and the decoder, whether a text comes escaped or not,
// and made whole on the row it changes equals that row with those values.
TEST(ItemTable, SentChangedRows) {
  ProposalItem a = ItemFromFields("RCE", {"20100000001", "x", "", "", "01/01/2025", "", "01", "F001", "", "12", "", "",
                                          "20600000001", "Proveedor", "100.00", "18.00"});
  a.DraftRowID = "s-1";
  ProposalItem want = a;
  want.BIGravada = "101.00";
  want.Excluded = true;
  want.ExcludedReason = "Peña";
  want.Fields.clear();
  for (const std::string& name : {std::string("Pe\u00f1a"), std::string("Peña")}) {
    const std::string text = R"({"keys":["draft_row_id"],"rows":["s-0",{"draft_row_id":"s-1","bi_gravada":"101.00",)"
                             R"("excluded":true,"excluded_reason":")" +
                             name + R"(","fields":[]},["s-2"]]})";
    SCOPED_TRACE(text);
    SentRows sent;
    auto rows = DecodeSentItems(text, sent);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ(sent.Kept, std::vector<size_t>{0});
    ASSERT_EQ(sent.Changed.size(), 1u);
    EXPECT_EQ(sent.Changed[0].at, 1u);
    EXPECT_EQ((*rows)[2].DraftRowID, "s-2");
    ProposalItem whole = a;
    whole.DraftRowID = "s-other";  // the row keeps its own identifier
    ApplyChange(whole, (*rows)[1], sent.Changed[0].Keys);
    whole.DraftRowID = "s-1";
    EXPECT_EQ(whole, want);
  }

  // What cannot be taken is refused with the row and the key named; a
  // changed row is refused where the caller takes no changes.
  const struct {
    const char* row;
    const char* error;  // nullptr: refused, not as a changed row
  } refused[] = {
      {R"({"draft_row_id":"s-1","bi_gravada2":"1.00"})", R"(la fila 2 cambia un campo desconocido ("bi_gravada2"))"},
      {R"({"bi_gravada":"1.00"})", R"(la fila 2 cambia valores sin su identificador ("draft_row_id"))"},
      {R"({"draft_row_id":"","igv":"1.00"})", R"(la fila 2 cambia valores sin su identificador ("draft_row_id"))"},
      {R"({"draft_row_id":"s-1","excluded":"sí"})",
       R"(la fila 2 tiene en "excluded" un valor que no es verdadero o falso)"},
      {R"({"draft_row_id":"s-1","igv":1})", R"(la fila 2 tiene en "igv" un valor que no es un texto)"},
      {R"({"draft_row_id":"s-1","fields":["a",1]})",
       R"(la fila 2 tiene en "fields" un valor que no es una lista de textos)"},
  };
  for (const auto& c : refused) {
    const std::string text = std::string(R"({"keys":["draft_row_id"],"rows":["s-0",)") + c.row + "]}";
    SCOPED_TRACE(text);
    SentRows sent;
    auto rows = DecodeSentItems(text, sent);
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().Find<RefusedChange>());
    EXPECT_EQ(rows.error().message(), c.error);
  }
  std::vector<size_t> kept;
  EXPECT_FALSE(ItemsFromJSON(*base::ParseJSON(R"({"keys":[],"rows":[{"draft_row_id":"s-1"}]})"), &kept));
  EXPECT_FALSE(DecodeItems(R"({"keys":[],"rows":[{"draft_row_id":"s-1"}]})"));
}

// The span of a member found at the object's own level only.
TEST(ItemTable, MemberSpans) {
  const struct {
    const char* text;
    const char* value;  // nullptr: none
  } cases[] = {
      {R"({"a":1,"items":{"keys":[]},"b":"}"})", R"({"keys":[]})"},
      {R"( { "x" : {"items":{"n":1}} , "items" : [1,"]"] } )", R"([1,"]"])"},
      {R"({"x":{"items":{"n":1}}})", nullptr},
      {R"({"s":"\"items\":{}","items":"t"})", R"("t")"},
      {R"({"items":)", nullptr},
      {R"([{"items":{}}])", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string_view text = c.text;
    const auto span = MemberSpan(text, "items");
    if (!c.value) {
      EXPECT_FALSE(span);
      continue;
    }
    ASSERT_TRUE(span);
    EXPECT_EQ(text.substr(span->first, span->second - span->first), c.value);
  }
}

}  // namespace
}  // namespace qv::sirerow
