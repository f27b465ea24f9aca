// Replacement and post-adjustment through the route table, against the
// fake SIRE's resumable-upload receiver and a real RER store.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/strings.h"
#include "sire/draft/store.h"
#include "sire/http/routes.h"
#include "sire/row/proposal_item.h"
#include "sire/rowformat/row_format.h"
#include "support/sire_test_rig.h"

namespace qv::sire {

using api::proposalBinding;
namespace {

namespace fs = std::filesystem;
using api::testrig::Answer;
using siretest::kRUC;
using siretest::SireRig;

const std::string kReplacement = "/api/sire/replacement";
const std::string kAdjustment = "/api/sire/adjustment";

// Builds the row with the same JSON writer the program uses, so the tests send rows in its real
// form.
base::Json saleItem(const std::string& number) { return sirerow::ItemJSONValue(siretest::Sale(number)); }

// Keeps the order of the numbers, which matters because row order changes the generated file and
// its hash.
base::Json items(std::initializer_list<const char*> numbers) {
  base::Json list = base::Json::array();
  for (const char* n : numbers) list.push_back(saleItem(n));
  return list;
}

// Only the final status varies between tests: "Terminado" ends in a successful upload and
// "Rechazado" in a 502. The fixed number is the ticket the tests look for in answers and in the
// checklist.
fakes::FakeSIRE::Ticket uploadTicket(std::string status) {
  fakes::FakeSIRE::Ticket t;
  t.number = "20240100000042";
  t.processCode.clear();
  t.finalStatus = std::move(status);
  t.informed = 1;
  t.errors = 0;
  return t;
}

class FileUploadTest : public ::testing::Test {
 protected:
  // Sets up what a replacement submit needs: a period not yet presented, a proposal bound for the
  // same RUC, book and period with a non-empty ticket, and a receiver that finishes its ticket
  // well. Tests then undo one of these to see its effect.
  void SetUp() override {
    r_.rig.sire.SetPeriodRows("140000", {{"202401", "0", "No presentado"}});
    r_.server().Workspace().BindProposal("RVIE", proposalBinding{.RUC = kRUC, .Period = "202401", .Ticket = "T1"});
    fakes::FakeSIRE::TUSOptions o;
    o.ticketsOnComplete = {uploadTicket("Terminado")};
    r_.rig.sire.EnableTUS(o);
  }

  Answer Send(const std::string& path, base::Json body) { return r_.rig.Post(path, body); }
  // Book and period are padded and in lower case on purpose, so each call also exercises the
  // normalising in decodeFileRequest. The phrase and the hash default to empty, as suits a
  // prepare.
  base::Json Replacement(const std::string& action, base::Json rows, const std::string& confirmation = "",
                         const std::string& sha = "") {
    return {{"action", action},
            {"book", " rvie "},
            {"period", " 202401 "},
            {"items", rows},
            {"confirmation", confirmation},
            {"expected_sha256", sha}};
  }
  // Counts the POSTs that open an upload on the replacement receiver. Adjustments go to a
  // different path and are not included.
  size_t Uploads() { return r_.rig.sire.Requests("POST", "/v1/contribuyente/migeigv/libros/rvierce/receptor").size(); }
  // A generated package has one manifest.json, so the folders holding one give the number of
  // packages written under the category.
  std::vector<fs::path> Folders(const std::string& category) {
    std::vector<fs::path> out;
    for (const auto& f : r_.FilesIn("202401", "EXPEDIENTE RER/SIRE/" + category)) {
      if (f.filename() == "manifest.json") out.push_back(f.parent_path());
    }
    return out;
  }

  SireRig r_;
};

TEST_F(FileUploadTest, RefusalsSendNothing) {
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  // Cases are kept as raw text, because "nada" is not JSON and could not be expressed as a JSON
  // value.
  auto body = [](base::Json j) { return j.dump(); };
  // The same unknown book X gives 409 on replacement, where the binding check meets it, and 400 on
  // adjustment, which has no such check. RCE fails because only RVIE is bound, and 202402 because
  // the binding is for 202401. The empty list gets past the binding and is refused when the file
  // is built.
  for (const auto& c : std::vector<Case>{
           {kReplacement, "nada", 400, "Solicitud de reemplazo inválida"},
           {kAdjustment, R"({"items":{}})", 400, "Solicitud de ajuste inválida"},
           {kReplacement, body({{"action", "enviar"}, {"book", "RVIE"}, {"period", "202401"}}), 400, "Acción inválida"},
           {kReplacement, body({{"action", "prepare"}, {"book", "X"}, {"period", "202401"}}), 409,
            "libro inválido; use RCE o RVIE"},
           {kReplacement, body({{"action", "prepare"}, {"book", "RCE"}, {"period", "202401"}}), 409,
            "primero genere y visualice la propuesta del mismo libro, empresa y periodo"},
           {kReplacement, body({{"action", "submit"}, {"book", "RVIE"}, {"period", "202402"}}), 409,
            "primero genere y visualice la propuesta del mismo libro, empresa y periodo"},
           {kReplacement,
            body({{"action", "prepare"}, {"book", "RVIE"}, {"period", "202401"}, {"items", base::Json::array()}}), 400,
            "no hay comprobantes activos para generar el reemplazo"},
           {kAdjustment, body({{"action", "prepare"}, {"book", "X"}, {"period", "202401"}}), 400, "Libro inválido"},
           {kAdjustment, body({{"action", "prepare"}, {"book", "RVIE"}, {"period", "2024-1"}, {"items", items({"1"})}}),
            400, "RUC o periodo inválido para ajuste posterior"},
       }) {
    auto a = r_.rig.Call("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body["error"], c.error) << c.body;
  }
  EXPECT_EQ(r_.rig.Call("GET", kReplacement).status, 405);
  EXPECT_EQ(r_.rig.sire.Server().Received().size(), 0u);

  // A row the register file refuses: 422 with the artifact and its issues.
  auto bad = items({"1"});
  // The named total and field 25 get the same value, so the refusal does not come from a
  // difference between those two.
  bad[0]["importe_total"] = "1.00";
  bad[0]["fields"][25] = "1.00";
  auto a = Send(kReplacement, Replacement("prepare", bad));
  EXPECT_EQ(a.status, 422) << a.raw;
  EXPECT_EQ(a.body["error"], "El reemplazo contiene inconsistencias y no puede enviarse");
  EXPECT_FALSE(a.body["artifact"]["issues"].empty());

  // A closed dossier: refused already at prepare.
  r_.rig.Exec("UPDATE rer_closures SET status = 'CERRADO'");
  // The row is a good one this time, so only the closed dossier can refuse it.
  a = Send(kReplacement, Replacement("prepare", items({"1"})));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "El expediente RER está cerrado; no se puede reemplazar el registro");
  // Still zero after two prepares: preparing a file is purely local work.
  EXPECT_EQ(r_.rig.sire.Server().Received().size(), 0u);
}

// Rows whose fields are one text joined by '|', as the draft answers
// them, make the same file as rows with lists.
TEST_F(FileUploadTest, ReplacementTakesTheDraftsRowForm) {
  const base::Json lists = items({"1", "2"});
  base::Json joined = lists;
  // Rewrites the copy in place: a list such as ["a","b"] becomes the text "a|b", while the
  // original rows stay as lists for the comparison.
  for (auto& row : joined) row["fields"] = base::Join(row["fields"].get<std::vector<std::string>>(), "|");
  // Confirms that the two requests really differ in form; otherwise equal hashes would prove
  // nothing.
  ASSERT_TRUE(joined[0]["fields"].is_string());
  auto a = Send(kReplacement, Replacement("prepare", lists));
  ASSERT_EQ(a.status, 200) << a.raw;
  auto b = Send(kReplacement, Replacement("prepare", joined));
  ASSERT_EQ(b.status, 200) << b.raw;
  EXPECT_EQ(b.body["artifact"]["rows"], 2);
  // Two separate prepares give the same hash, so the file must not depend on when it was made.
  // Submit relies on this, because it builds the file again and compares.
  EXPECT_EQ(b.body["artifact"]["sha256"], a.body["artifact"]["sha256"]);
}

// A submit sends the rows again instead of pointing at the prepared file. The server rebuilds the
// package, and the hash shows whether it is still the one the user saw.
TEST_F(FileUploadTest, ReplacementPreparedThenSubmitted) {
  auto prepared = Send(kReplacement, Replacement("prepare", items({"1", "2"})));
  ASSERT_EQ(prepared.status, 200) << prepared.raw;
  EXPECT_EQ(prepared.body["confirmation_required"], "REEMPLAZAR RVIE 202401");
  EXPECT_EQ(prepared.body["artifact"]["rows"], 2);
  const std::string sha = prepared.body["artifact"]["sha256"];
  // The hash covers the ZIP itself, the very bytes that are later uploaded, and not the text
  // inside it.
  const std::string zip = SireRig::Read(prepared.body["path"].get<std::string>());
  EXPECT_EQ(base::Sha256Hex(zip), sha);
  // The closure exists from the prepare on.
  EXPECT_TRUE(r_.rerStore->Get(base::Context::Background(), r_.companyID, "202401"));

  struct Refusal {
    const char* name;
    base::Json body;
    int status;
    std::string error;
  };
  // Each case spoils one part of a valid submit. A wrong phrase is bad input (400), while a hash
  // that does not match, an empty one included, is a conflict (409) that asks for a new
  // validation.
  for (const auto& c : std::vector<Refusal>{
           {"phrase with a blank", Replacement("submit", items({"1", "2"}), "REEMPLAZAR RVIE 202401 ", sha), 400,
            "La confirmación escrita no coincide; no se envió nada a SUNAT"},
           {"phrase in lower case", Replacement("submit", items({"1", "2"}), "reemplazar rvie 202401", sha), 400,
            "La confirmación escrita no coincide; no se envió nada a SUNAT"},
           {"rows changed", Replacement("submit", items({"1", "3"}), "REEMPLAZAR RVIE 202401", sha), 409,
            "Los datos cambiaron después de preparar el reemplazo; vuelva a validarlo"},
           {"no hash", Replacement("submit", items({"1", "2"}), "REEMPLAZAR RVIE 202401", ""), 409,
            "Los datos cambiaron después de preparar el reemplazo; vuelva a validarlo"},
       }) {
    SCOPED_TRACE(c.name);
    auto a = Send(kReplacement, c.body);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.body["error"], c.error);
  }
  EXPECT_EQ(Uploads(), 0u);
  // One prepare and four refused submits make 5, so a submit writes its package before the phrase
  // and the hash are checked.
  EXPECT_EQ(Folders("REEMPLAZOS/RVIE").size(), 5u);  // the prepare and each refused submit

  // The hash goes back in upper case and is still accepted, so its comparison ignores case.
  auto sent =
      Send(kReplacement, Replacement("submit", items({"1", "2"}), "REEMPLAZAR RVIE 202401", base::ToUpperASCII(sha)));
  ASSERT_EQ(sent.status, 200) << sent.raw;
  EXPECT_EQ(r_.rig.sire.Uploaded(), zip);  // byte for byte
  EXPECT_EQ(sent.body["result"]["ticket"], "20240100000042");
  const std::string receipt = sent.body["receipt_path"];
  EXPECT_EQ(fs::path(receipt).filename(), "respuesta-sunat.json");
  // The receipt sits in the submit's own folder, apart from the folders of the prepare and of the
  // refused attempts.
  EXPECT_TRUE(fs::path(receipt).parent_path().filename().string().ends_with("-submit"));
  // The RVIE entry only moves to EN_PROCESO even though the ticket has finished; its reference and
  // evidence point at this upload.
  for (const auto& ob : sent.body["closure"]["obligations"]) {
    if (ob["code"] != "RVIE") continue;
    EXPECT_EQ(ob["status"], "EN_PROCESO");
    EXPECT_EQ(ob["reference"], "20240100000042");
    EXPECT_EQ(ob["evidence_path"], receipt);
    EXPECT_EQ(ob["evidence_hash"], base::Sha256Hex(SireRig::Read(receipt)));
  }
}

TEST_F(FileUploadTest, RejectedUploadIs502WithItsReceipt) {
  fakes::FakeSIRE::TUSOptions o;
  o.ticketsOnComplete = {uploadTicket("Rechazado")};
  // Takes the place of the receiver options from SetUp, so the upload goes through but its ticket
  // ends as rejected.
  r_.rig.sire.EnableTUS(o);
  auto prepared = Send(kReplacement, Replacement("prepare", items({"1"})));
  ASSERT_EQ(prepared.status, 200);
  auto a = Send(kReplacement,
                Replacement("submit", items({"1"}), "REEMPLAZAR RVIE 202401", prepared.body["artifact"]["sha256"]));
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.body["error"], "SUNAT rechazó el reemplazo: Rechazado");
  // The file did reach SUNAT, so the ticket and the receipt are returned along with the error, and
  // the receipt records that error too.
  EXPECT_EQ(a.body["result"]["ticket"], "20240100000042");
  auto receipt = nlohmann::json::parse(SireRig::Read(a.body["receipt_path"].get<std::string>()));
  EXPECT_EQ(receipt["error"], "SUNAT rechazó el reemplazo: Rechazado");
  auto closure = r_.rerStore->Get(base::Context::Background(), r_.companyID, "202401");
  for (const auto& ob : closure->Obligations) {
    if (ob.Code == "RVIE") {
      // A rejected upload leaves the obligation as it was, so the checklist does not claim
      // progress that SUNAT denied.
      EXPECT_EQ(ob.Status, "PENDIENTE");
    }
  }
}

// The page sends the saved draft's rows by identifier: the file is the one
// the same rows sent whole make, in the order the identifiers are sent.
TEST_F(FileUploadTest, RowsByIdentifierAreTheSavedDraftsRows) {
  const auto ctx = base::Context::Background();
  const std::shared_ptr<siredraft::Store> drafts = r_.rig.services.Shared.sireDrafts;
  // Must equal the key the handler builds from the active company and the normalised request, or
  // the draft would not be found.
  const siredraft::Key key{.CompanyID = r_.companyID, .RUC = kRUC, .Book = "RVIE", .Period = "202401"};
  siredraft::Source source;
  source.Ticket = "T1";
  source.Path = "propuesta.zip";
  source.EvidenceHash = std::string(64, 'a');
  for (const char* n : {"1", "2", "3"}) source.Preview.Items.push_back(siretest::Sale(n));
  // The draft is read back after registering because the store's copy is where the row identifiers
  // are found.
  ASSERT_TRUE(drafts->RegisterSource(ctx, key, std::move(source)));
  auto draft = drafts->Get(ctx, key);
  ASSERT_TRUE(draft);
  // A reference into draft, used by the lambdas below, so draft has to stay alive and unchanged
  // until the test ends.
  const auto& saved = draft->Items;
  auto whole = [&](std::initializer_list<int> at) {
    base::Json list = base::Json::array();
    for (int i : at) list.push_back(sirerow::ItemJSONValue(saved[i]));
    return list;
  };
  // The short form of items: keys names the single column sent, and rows lists its values in the
  // order wanted for the file.
  auto byID = [&](std::initializer_list<std::string> ids) {
    return base::Json{{"keys", {"draft_row_id"}}, {"rows", ids}};
  };
  const std::string id1 = saved[0].DraftRowID.str(), id2 = saved[1].DraftRowID.str(), id3 = saved[2].DraftRowID.str();

  auto artifactOf = [&](base::Json rows) {
    auto a = Send(kReplacement, Replacement("prepare", std::move(rows)));
    EXPECT_EQ(a.status, 200) << a.raw;
    // The generation time differs between two calls; without removing it, the comparison of whole
    // artifacts below could fail for equal files.
    a.body["artifact"].erase("generated_at");
    return a.body["artifact"];
  };
  // Positions 2, 0, 1 match id3, id1, id2. The order is deliberately not the draft's own, so rows
  // put back in saved order would give a different hash.
  const base::Json sent = artifactOf(whole({2, 0, 1}));
  const base::Json got = artifactOf(byID({id3, id1, id2}));
  EXPECT_EQ(got["rows"], 3);
  EXPECT_EQ(got, sent);                                                    // names, rows and SHA-256
  EXPECT_NE(artifactOf(byID({id1, id2, id3}))["sha256"], sent["sha256"]);  // the order sent counts

  // The submit resolves them again and sends that same file.
  auto submitted =
      Send(kReplacement, Replacement("submit", byID({id3, id1, id2}), "REEMPLAZAR RVIE 202401", sent["sha256"]));
  ASSERT_EQ(submitted.status, 200) << submitted.raw;
  EXPECT_EQ(base::Sha256Hex(r_.rig.sire.Uploaded()), sent["sha256"]);

  struct Case {
    const char* name;
    base::Json rows;
  };
  // In both cases id1 is valid, yet the request is refused as a whole: unknown rows are not
  // skipped and repeated ones are not merged.
  for (const auto& c : std::vector<Case>{
           {"an identifier the draft does not hold", byID({id1, "otra-fuente-9"})},
           {"an identifier given twice", byID({id1, id1})},
       }) {
    SCOPED_TRACE(c.name);
    auto a = Send(kReplacement, Replacement("prepare", c.rows));
    EXPECT_EQ(a.status, 409) << a.raw;
    EXPECT_EQ(a.body["error"], "El borrador cambió; vuelva a cargarlo antes de reemplazar");
  }
  // Another period has no draft.
  r_.server().Workspace().BindProposal("RVIE", proposalBinding{.RUC = kRUC, .Period = "202402", .Ticket = "T2"});
  auto other = Send(kReplacement,
                    base::Json{{"action", "prepare"}, {"book", "RVIE"}, {"period", "202402"}, {"items", byID({id1})}});
  EXPECT_EQ(other.status, 409) << other.raw;
  EXPECT_EQ(other.body["error"], "El borrador cambió; vuelva a cargarlo antes de reemplazar");
}

TEST_F(FileUploadTest, AdjustmentNeedsNoBindingNorGuard) {
  // An empty binding has no ticket and would fail validateReplacementBinding, so a 200 below shows
  // that an adjustment does not consult it.
  r_.server().Workspace().BindProposal("RVIE", proposalBinding{});
  base::Json body = {{"action", "prepare"}, {"book", "RVIE"}, {"period", "202401"}, {"items", items({"1"})},
                     {"operation", "1"},    {"content", "1"}, {"currency", "1"},    {"correlation", "01"}};
  auto prepared = Send(kAdjustment, body);
  ASSERT_EQ(prepared.status, 200) << prepared.raw;
  EXPECT_EQ(prepared.body["confirmation_required"], "AJUSTAR RVIE 202401");
  body["action"] = "submit";
  body["confirmation"] = "AJUSTAR RVIE 202401";
  body["expected_sha256"] = prepared.body["artifact"]["sha256"];
  // The rows and the phrase stay the same and only the correlation changes. The 409 shows that the
  // hash covers these extra fields as well.
  body["correlation"] = "02";
  auto changed = Send(kAdjustment, body);
  EXPECT_EQ(changed.status, 409);
  EXPECT_EQ(changed.body["error"], "Los datos cambiaron después de preparar el ajuste");
  // Restoring the value makes the rebuilt file match the prepared hash again, so the same request
  // now goes through.
  body["correlation"] = "01";
  auto sent = Send(kAdjustment, body);
  ASSERT_EQ(sent.status, 200) << sent.raw;
  // An adjustment leaves the RER checklist alone: the answer has no closure, and the store holds
  // none for the period at the end.
  EXPECT_FALSE(sent.body.contains("closure"));
  EXPECT_EQ(fs::path(sent.body["receipt_path"].get<std::string>()).filename(), "respuesta-sunat.json");
  EXPECT_EQ(r_.rig.sire.Requests("POST", "/v1/contribuyente/migeigv/libros/rvierce/receptorajustesposteriores").size(),
            1u);
  // No padron request was made, so the period state given in SetUp plays no part in an adjustment.
  EXPECT_EQ(r_.rig.sire.Requests("GET", "/v1/contribuyente/migeigv/libros/rvierce/padron").size(), 0u);
  EXPECT_FALSE(r_.rerStore->Get(base::Context::Background(), r_.companyID, "202401"));
}

}  // namespace
}  // namespace qv::sire
