// The manual voucher endpoint through the route table, on a real draft
// store holding one proposal row.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sire/draft/store.h"
#include "sire/http/entry_routes.h"
#include "support/sire_test_rig.h"

namespace qv::sire {

using api::ComposeRoutes;
using api::RouteGroup;
namespace {

using api::testrig::Answer;
using siretest::kRUC;
using siretest::SireRig;

// The one endpoint these tests call. A GET adds book, period and an optional row_id as a query,
// while a POST carries them in its JSON body.
const std::string kPath = "/api/sire/draft/voucher";

// SUNAT's proposal row: invoice F001-100 of January 2024 to a customer.
std::vector<std::string> proposalRow() {
  // Fifty cells, with those not set left empty. A form field's number is one more than the cell's
  // index: cell 4 holds the date the form shows as field 5, and cell 8 holds the number shown as
  // field 9.
  std::vector<std::string> row(50);
  row[0] = kRUC;
  row[1] = siretest::kBusinessName;
  row[2] = "202401";
  row[3] = "CAR1";
  row[4] = "10/01/2024";
  row[6] = "01";
  row[7] = "F001";
  row[8] = "100";
  row[10] = "6";
  row[11] = "20600000001";
  row[12] = "Cliente SAC";
  row[14] = "100.00";
  row[16] = "18.00";
  row[25] = "118.00";
  row[26] = "PEN";
  return row;
}

// A complete voucher whose only variable part is its number. The amounts agree with each other,
// 50.00 plus 9.00 making 59.00. Customer and amounts differ from the proposal's row, so a
// duplicate found against that row cannot rest on them.
base::Json saleFields(const std::string& number) {
  return {{"7", "01"},           {"5", "2024-01-15"},        {"8", "f001"}, {"9", number},   {"11", "6"},
          {"12", "20600000002"}, {"13", "Otro Cliente SAC"}, {"27", "PEN"}, {"15", "50.00"}, {"17", "9.00"},
          {"26", "59.00"}};
}

class EntryTest : public ::testing::Test {
 protected:
  // Registers the one-row proposal as the source of the draft, which starts at version 1. The
  // store gives the row its identifier, so the tests take it from the answer and cannot write it
  // as a constant.
  void SetUp() override {
    drafts_ = rig_.rig.services.Shared.sireDrafts;
    sirepreview::Preview p;
    p.Items = {sirerow::ItemFromFields("RVIE", proposalRow())};
    p.TotalRows = 1;
    auto reg = drafts_->RegisterSource(
        base::Context::Background(), key(),
        siredraft::Source{.Ticket = "T1", .Path = "/tmp/p.zip", .EvidenceHash = std::string(64, 'a'), .Preview = p});
    ASSERT_TRUE(reg) << reg.error().message();
    proposalRowID_ = reg->Latest.Items.at(0).DraftRowID;
  }

  siredraft::Key key() { return {.CompanyID = rig_.companyID, .RUC = kRUC, .Book = "RVIE", .Period = "202401"}; }
  // Reads the store afresh at each call and uses the result unchecked, so the draft of key() must
  // exist.
  std::int64_t version() { return drafts_->Get(base::Context::Background(), key())->Version; }

  // Sends one action with the current context and draft versions, so a refusal seen through this
  // helper is not a stale version. The book goes out in lower case with blanks around it, which
  // the endpoint has to accept; the period gets no such blanks, as " 202401" is refused.
  Answer Post(const std::string& action, base::Json fields, const std::string& rowID = "") {
    base::Json body = {{"book", " rvie "},
                       {"period", "202401"},
                       {"context_version", rig_.Snapshot().Version},
                       {"expected_version", version()},
                       {"action", action},
                       {"draft_row_id", rowID},
                       {"fields", std::move(fields)}};
    return rig_.rig.Post(kPath, body);
  }

  SireRig rig_;
  std::shared_ptr<siredraft::Store> drafts_;
  std::string proposalRowID_;
};

TEST_F(EntryTest, Refusals) {
  const auto ctx = rig_.Snapshot().Version;
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  // An open piece of JSON without braces: each case puts "{" before it and its own members and "}"
  // after it.
  const std::string good = R"("book":"RVIE","period":"202401","context_version":)" + std::to_string(ctx);
  // Each case breaks one thing and expects its own status and words. Versions show the difference:
  // expected_version 0 against a draft at 1 is a changed draft, while context_version 999 is a
  // changed company.
  for (const auto& c : std::vector<Case>{
           {"PUT", kPath, "", 405, "Método no permitido"},
           {"POST", kPath, "[]", 400, "Datos del comprobante inválidos"},
           {"POST", kPath, "{" + good + R"(,"expected_version":1,"action":"validate","fields":{"x":"1"}})", 400,
            "Datos del comprobante inválidos"},
           {"POST", kPath, "{" + good + R"(,"x":")" + std::string(70000, 'a') + "\"}", 400,
            "Datos del comprobante inválidos"},
           {"POST", kPath, R"({"book":"RVIE","period":" 202401","context_version":1})", 400,
            "Libro o periodo inválido"},
           {"GET", kPath + "?book=RCE&period=202401", "", 404,
            "Obtén la propuesta de este periodo antes de agregar comprobantes"},
           {"GET", kPath + "?book=RVIE&period=202401&row_id=nada", "", 404,
            "No se encontró ese comprobante en el borrador actual"},
           {"POST", kPath, "{" + good + R"(,"expected_version":1,"action":"borrar"})", 400, "Acción inválida"},
           {"POST", kPath, "{" + good + R"(,"expected_version":0,"action":"validate"})", 409,
            "El borrador cambió; vuelve a abrir el formulario para usar su versión actual"},
           {"POST", kPath, R"({"book":"RVIE","period":"202401","context_version":999,"action":"validate"})", 409,
            "La empresa cambió; vuelve a abrir el formulario"},
           {"POST", kPath, "{" + good + R"(,"expected_version":1,"action":"delete","draft_row_id":" "})", 400,
            "Identificador de comprobante requerido"},
       }) {
    auto a = rig_.rig.Call(c.method, c.target, c.body);
    // The body is cut to 200 characters because one case carries a 70000-character member.
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 200);
    EXPECT_EQ(a.body["error"], c.error) << c.body.substr(0, 200);
  }
  // Still the version SetUp left, so none of the refused requests wrote to the draft.
  EXPECT_EQ(version(), 1);

  // The test holds the identity lock itself while a request needs it. The route is composed again
  // with a limit of 100 milliseconds, since the default of 20000 would stall the test; the wait
  // runs out and the answer is 504.
  auto held = rig_.server().Workspace().LockIdentity();
  net::Mux mux;
  ASSERT_TRUE(ComposeRoutes(
      rig_.server(), std::vector<RouteGroup>{SIREEntryRoutes({.lockLimit = std::chrono::milliseconds(100)})}, mux));
  // Built by hand because this mux is not the one the rig calls. The cookie carries the rig's
  // session over to it.
  net::ServerRequest req;
  req.method = "GET";
  req.path = kPath;
  req.raw_query = "book=RVIE&period=202401";
  req.ctx = base::Context::Background();
  req.remote_addr = "127.0.0.1:40000";
  req.host = "127.0.0.1:8085";
  req.headers.emplace_back("Cookie", rig_.rig.cookie);
  net::ResponseWriter w;
  mux.Serve(req, w);
  EXPECT_EQ(w.status(), 504);
  // Released here so that the lock cannot stand in the way of the calls that follow.
  held.unlock();

  rig_.server().clearActiveCompanySession();
  EXPECT_EQ(rig_.rig.Call("GET", kPath + "?book=RVIE&period=202401").body["error"], "Selecciona una empresa");
}

TEST_F(EntryTest, AddEditDelete) {
  // Without row_id the answer is the blank form: fields and both versions, but no values.
  auto form = rig_.rig.Call("GET", kPath + "?book=rvie&period=202401");
  ASSERT_EQ(form.status, 200) << form.raw;
  EXPECT_EQ(form.body["fields"].size(), 46u);
  EXPECT_EQ(form.body["version"], 1);
  EXPECT_EQ(form.body["context_version"], rig_.Snapshot().Version);
  EXPECT_FALSE(form.body.contains("values"));

  // The proposal's row read back: dates as the form takes them.
  auto values = rig_.rig.Call("GET", kPath + "?book=RVIE&period=202401&row_id=" + proposalRowID_);
  ASSERT_EQ(values.status, 200);
  EXPECT_EQ(values.body["values"]["5"], "2024-01-10");
  EXPECT_EQ(values.body["values"]["9"], "100");
  // Cell 5 of the row is empty, so field 6 is left out and not sent as an empty text.
  EXPECT_FALSE(values.body["values"].contains("6"));

  // The proposal's voucher typed again: a duplicate, its issue last.
  auto dup = Post("add", saleFields("0100"));
  ASSERT_EQ(dup.status, 422) << dup.raw;
  EXPECT_EQ(dup.body["duplicate"], true);
  EXPECT_EQ(dup.body["error"], "Revisa los campos indicados");
  EXPECT_EQ(dup.body["issues"].back()["field"], 7);

  // Most fields are missing and the date is in March, outside period 202401. The status is the
  // same 422 as for a duplicate, so the flag is what tells them apart.
  auto bad = Post("validate", {{"7", "01"}, {"5", "2024-03-01"}});
  ASSERT_EQ(bad.status, 422);
  EXPECT_EQ(bad.body["duplicate"], false);

  auto valid = Post("validate", saleFields("101"));
  ASSERT_EQ(valid.status, 200) << valid.raw;
  EXPECT_EQ(valid.body["item"]["origin"], "manual");
  // Validating gives back the item but stores nothing, so the version has not moved.
  EXPECT_EQ(version(), 1);

  auto added = Post("add", saleFields("101"));
  ASSERT_EQ(added.status, 200) << added.raw;
  const std::string rowID = added.body["item"]["draft_row_id"];
  EXPECT_FALSE(rowID.empty());
  EXPECT_EQ(added.body["draft"]["version"], 2);
  EXPECT_EQ(added.body["ruc"], kRUC);
  EXPECT_EQ(added.body["book"], "RVIE");

  // Its own unchanged values are no duplicate of itself.
  auto same = Post("update", saleFields("101"), rowID);
  ASSERT_EQ(same.status, 200) << same.raw;
  EXPECT_FALSE(same.body["item"].contains("draft_row_id"));
  // An update counts as a change even when the values are the same: 2 becomes 3.
  EXPECT_EQ(version(), 3);
  // Nor when its identifier comes with blanks around it.
  auto padded = Post("update", saleFields("101"), " " + rowID + " ");
  ASSERT_EQ(padded.status, 200) << padded.raw;
  auto edited = Post("update", saleFields("102"), rowID);
  ASSERT_EQ(edited.status, 200) << edited.raw;
  // The added voucher comes after the proposal's row, so it is the last item.
  EXPECT_EQ(drafts_->Get(base::Context::Background(), key())->Items.back().Numero, "102");
  EXPECT_EQ(Post("update", saleFields("103"), "otra").status, 404);
  EXPECT_EQ(Post("update", saleFields("103"), "").body["error"], "Identificador de comprobante requerido para editar");

  auto proposal = Post("delete", {}, proposalRowID_);
  EXPECT_EQ(proposal.status, 400);
  EXPECT_EQ(
      proposal.body["error"],
      "Solo puedes quitar comprobantes agregados localmente; para comprobantes de la propuesta oficial usa Excluir");
  auto removed = Post("delete", {}, rowID);
  ASSERT_EQ(removed.status, 200) << removed.raw;
  // The draft's rows as a table of items.
  EXPECT_EQ(removed.body["draft"]["items"]["rows"].size(), 1u);
  // Post sends the current version again, so the second delete gets past the version check and
  // fails on the missing row.
  auto again = Post("delete", {}, rowID);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["error"], "El comprobante ya no existe en el borrador");
}

}  // namespace
}  // namespace qv::sire
