// The SIRE operations on the running executable against a fake SIRE, after
// a proposal download: a manual voucher added, validated, edited and
// deleted; a replacement prepared and submitted; a post-adjustment; the
// proposal accepted and the RCE registered, a presented period refused; one
// user upload per receiver; and every pass-through route answering.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e/harness.h"
#include "fakes/sire_fake.h"
#include "fakes/sunat_fake.h"

namespace qv::e2e {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The period is also written out as 202501 in the confirmation phrases and in several request
// targets below, so changing kPeriod alone breaks them.
constexpr const char* kRUC = "20123456789";
constexpr const char* kPeriod = "202501";

// A file that cannot be opened gives an empty string and no error, so a wrong path shows up later
// as a failed comparison or request.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each n gives a distinct ticket number: 1 becomes "20250100000001". Keep n to one digit so that
// the numbers have the same length.
fakes::FakeSIRE::Ticket uploadTicket(int n) {
  fakes::FakeSIRE::Ticket t;
  t.number = "2025010000000" + std::to_string(n);
  t.processCode.clear();
  return t;
}

Json sale(const std::string& number) {
  return {{"7", "01"},     {"5", "2025-01-20"},   {"8", "F900"},         {"9", number},
          {"11", "6"},     {"12", "20600000001"}, {"13", "Cliente SAC"}, {"27", "PEN"},
          {"15", "10.00"}, {"17", "1.80"},        {"26", "11.80"}};
}

// One long flow in which each stage uses what the previous one left: the download creates the
// draft, the voucher calls leave a single manual row, and that row goes into the replacement and
// the adjustment. Steps cannot be reordered freely.
TEST(SireOperationsFlow, DoneAgainstTheFakeSIRE) {
  fakes::SunatFake sunat;
  sunat.AutoIssueTokens();
  fakes::FakeSIRE sire;
  sire.EnableServices();
  fakes::FakeSIRE::TUSOptions tus;
  // The tickets are queued before any upload starts. A flow with more uploads may need more than
  // these six.
  for (int i = 1; i <= 6; ++i) tus.ticketsOnComplete.push_back(uploadTicket(i));
  sire.EnableTUS(tus);
  // Both books get the same two periods: 202501 still open, and 202412 already presented, which is
  // what makes the acceptance of 202412 fail near the end.
  for (const char* code : {"080000", "140000"}) {
    sire.SetPeriodRows(code, {{kPeriod, "0", "No presentado"}, {"202412", "1", "Presentado"}});
  }
  auto hosts = SunatFakeHosts(sunat.SecurityURL(), sunat.APIURL());
  hosts["QUORVANE_SUNAT_SIRE_URL"] = sire.URL();
  DesktopServer s({}, hosts);
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  ASSERT_EQ(Body(s.Get("/api/session"))["guest_mode"], true);  // the guest session
  // The regime RER also decides a folder name: the replacement files are looked for under
  // "EXPEDIENTE RER" below.
  auto saved = s.Post("/api/companies", std::string(R"({"ruc":")") + kRUC + R"(","razon_social":"Comercial Andina SAC",
      "usuario_sol":"MODDATOS","clave_sol":"clave","client_id":"cid-1","client_secret":"sec-1","regimen":"RER"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto selected = s.Post("/api/companies/select", "{\"id\":" + std::to_string(Body(saved)["id"].get<int64_t>()) + "}");
  ASSERT_EQ(selected.status, 200) << selected.body;
  // Read from the answer to the selection, because the voucher requests must send back the version
  // that belongs to the company now active.
  const int64_t context = Body(selected)["context_version"].get<int64_t>();

  // The ticket, its file and the archive are tied by the name "V1.zip" and must be in place before
  // the download is requested.
  fakes::FakeSIRE::Ticket t;
  t.number = "V1";
  t.period = kPeriod;
  t.bookCode = "140000";
  t.files = {{"V1.zip", "", ""}};
  sire.ExpectProposalExport("RVIE", kPeriod, t);
  sire.SetArchive("V1.zip", Read(fs::path(QV_SOURCE_DIR) / "tests/fixtures/proposals/rvie_utf8.zip"));
  auto download =
      s.Post("/api/sire/proposal/download", std::string(R"({"periodo":")") + kPeriod + R"(","libro":"RVIE"})");
  ASSERT_EQ(download.status, 200) << download.body;
  // Kept to show later that a row which came with the proposal cannot be deleted as if it were
  // manual.
  const std::string proposalRow = TableRows(Body(download)["draft"]["items"])[0]["draft_row_id"];

  // The manual voucher.
  int64_t version = 1;
  // Captures version by reference, so each call sends its value at that moment. After every change
  // that succeeds it must be refreshed from the answer, or the next request would carry an
  // outdated expected_version.
  auto voucher = [&](const std::string& action, Json fields, const std::string& row = "") {
    return s.Post("/api/sire/draft/voucher", Json{{"book", "RVIE"},
                                                  {"period", kPeriod},
                                                  {"context_version", context},
                                                  {"expected_version", version},
                                                  {"action", action},
                                                  {"draft_row_id", row},
                                                  {"fields", fields}}
                                                 .dump());
  };
  auto form = s.Get(std::string("/api/sire/draft/voucher?book=RVIE&period=") + kPeriod);
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_EQ(Body(form)["fields"].size(), 46u);
  // Validating leaves the draft alone: the add that follows still sends version 1 and is accepted.
  ASSERT_EQ(voucher("validate", sale("501")).status, 200);
  auto added = voucher("add", sale("501"));
  ASSERT_EQ(added.status, 200) << added.body;
  version = Body(added)["draft"]["version"];
  const std::string row = Body(added)["item"]["draft_row_id"];
  // "0501" and "501" are the same voucher once leading zeros are ignored. The refused add does not
  // move the version, so the update after it reuses the same one.
  auto dup = voucher("add", sale("0501"));
  EXPECT_EQ(dup.status, 422);
  EXPECT_EQ(Body(dup)["duplicate"], true);
  auto edited = voucher("update", sale("502"), row);
  ASSERT_EQ(edited.status, 200) << edited.body;
  version = Body(edited)["draft"]["version"];
  EXPECT_EQ(voucher("delete", {}, proposalRow).status, 400);
  // This voucher is added just to be deleted, which leaves the edited one, number 502, as the only
  // manual row.
  auto extra = voucher("add", sale("503"));
  ASSERT_EQ(extra.status, 200);
  version = Body(extra)["draft"]["version"];
  const std::string extraRow = Body(extra)["item"]["draft_row_id"];
  auto removed = voucher("delete", {}, extraRow);
  ASSERT_EQ(removed.status, 200) << removed.body;
  Json manualRows = Json::array();
  const Json draftAfter = Body(removed);
  for (const auto& it : TableRows(draftAfter["draft"]["items"])) {
    if (it.value("origin", "") == "manual") manualRows.push_back(it);
  }
  ASSERT_EQ(manualRows.size(), 1u);

  // The replacement, with the manual row.
  auto replacement = [&](const std::string& action, const Json& rows, const std::string& phrase,
                         const std::string& sha) {
    return s.Post("/api/sire/replacement", Json{{"action", action},
                                                {"book", "RVIE"},
                                                {"period", kPeriod},
                                                {"items", rows},
                                                {"confirmation", phrase},
                                                {"expected_sha256", sha}}
                                               .dump());
  };
  auto prepared = replacement("prepare", manualRows, "", "");
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  const std::string phrase = Body(prepared)["confirmation_required"];
  const std::string sha = Body(prepared)["artifact"]["sha256"];
  // Reads the prepared file before any submit, to compare it later with the bytes that reach the
  // fake.
  const std::string zip = Read(Body(prepared)["path"].get<std::string>());
  EXPECT_EQ(replacement("submit", manualRows, phrase + "x", sha).status, 400);
  // The name is changed in both places where the row keeps it, so the row still agrees with
  // itself. With the right phrase and the old hash, what is left to refuse is that the rows no
  // longer match the prepared file, hence 409 and not 400.
  Json changedRows = manualRows;
  changedRows[0]["razon_social"] = "Otro Cliente SAC";
  changedRows[0]["fields"][12] = "Otro Cliente SAC";
  EXPECT_EQ(replacement("submit", changedRows, phrase, sha).status, 409);
  auto sent = replacement("submit", manualRows, phrase, sha);
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sire.Uploaded(), zip);
  // Needs a name of its own: the loop walks a reference into this document, and a temporary would
  // be gone before the first pass.
  const Json sentBody = Body(sent);
  for (const auto& ob : sentBody["closure"]["obligations"]) {
    if (ob["code"] == "RVIE") {
      EXPECT_EQ(ob["status"], "EN_PROCESO");
    }
  }
  const fs::path replacements =
      s.dir.path / "dl" / "APP DESCARGAS" / "CPE" / kRUC / kPeriod / "EXPEDIENTE RER" / "SIRE" / "REEMPLAZOS" / "RVIE";
  // Refused attempts leave an entry ending in "-submit" as well, while the prepare call is not
  // counted.
  int submits = 0;
  for (const auto& e : fs::directory_iterator(replacements))
    submits += e.path().filename().string().ends_with("-submit");
  EXPECT_EQ(submits, 3);  // the wrong phrase, the changed rows and the sent one

  // A post-adjustment.
  Json adjustment = {{"action", "prepare"}, {"book", "RVIE"}, {"period", kPeriod}, {"items", manualRows},
                     {"operation", "1"},    {"content", "1"}, {"currency", "1"},   {"correlation", "01"}};
  auto adjPrepared = s.Post("/api/sire/adjustment", adjustment.dump());
  ASSERT_EQ(adjPrepared.status, 200) << adjPrepared.body;
  // The same object is sent again with the action changed and the phrase and hash added, so the
  // submitted data is exactly what was prepared.
  adjustment["action"] = "submit";
  adjustment["confirmation"] = Body(adjPrepared)["confirmation_required"];
  adjustment["expected_sha256"] = Body(adjPrepared)["artifact"]["sha256"];
  auto adjSent = s.Post("/api/sire/adjustment", adjustment.dump());
  EXPECT_EQ(adjSent.status, 200) << adjSent.body;

  // RVIE accepted, RCE registered, a presented period refused.
  auto accepted = s.Post("/api/sire/proposal/accept",
                         Json{{"book", "RVIE"}, {"period", kPeriod}, {"confirmation", "ACEPTAR RVIE 202501"}}.dump());
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  auto registered = s.Post("/api/sire/rce/register-preliminary",
                           Json{{"period", kPeriod}, {"confirmation", "REGISTRAR RCE 202501"}}.dump());
  ASSERT_EQ(registered.status, 200) << registered.body;
  const Json registeredBody = Body(registered);
  // Accepting the proposal completes RVIE, which was in process after the replacement, while
  // registering the preliminary only puts RCE in process.
  for (const auto& ob : registeredBody["closure"]["obligations"]) {
    if (ob["code"] == "RVIE") {
      EXPECT_EQ(ob["status"], "COMPLETADO");
    }
    if (ob["code"] == "RCE") {
      EXPECT_EQ(ob["status"], "EN_PROCESO");
    }
  }
  // The phrase is the right one for 202412, so the 409 comes from the state of the period. The
  // count below stays at one because this acceptance never reached SIRE.
  auto presented = s.Post("/api/sire/proposal/accept",
                          Json{{"book", "RVIE"}, {"period", "202412"}, {"confirmation", "ACEPTAR RVIE 202412"}}.dump());
  EXPECT_EQ(presented.status, 409) << presented.body;
  EXPECT_EQ(sire.Registrations(fakes::FakeSIRE::Registration::kAcceptRVIE).size(), 1u);

  // One user upload per receiver.
  for (const char* kind : {"cpf", "preliminar_nuevos", "ajuste_sire_domiciliado"}) {
    // The three kinds share the book, the period and the same small text; only the kind changes,
    // and each must be taken.
    auto up = s.Post(
        "/api/sire/tus/upload",
        Json{{"book", "RCE"}, {"period", kPeriod}, {"upload_kind", kind}, {"txt_content", "1|2|3\n4|5|6\n"}}.dump());
    EXPECT_EQ(up.status, 200) << kind << " " << up.body;
  }

  // Every pass-through route answers.
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/api/sire/preliminaries?period=202501", ""},
           {"GET", "/api/sire/tickets?period=202501", ""},
           {"GET", "/api/sire/summary?book=RVIE&period=202501", ""},
           {"POST", "/api/sire/stage2/operations", R"({"action":"query_tc_summary_rce","period":"202501"})"},
           {"GET", "/api/sire/adjustments/manage?period=202412", ""},
           {"GET", "/api/sire/reports?type=cumplimiento_pdf&period=202501&format=json", ""},
           {"GET", "/api/sire/capabilities", ""},
       }) {
    // Only the status is checked, with the target in the message to tell which route failed.
    auto a = method == "GET" ? s.Get(target) : s.Post(target, body);
    EXPECT_EQ(a.status, 200) << target << " " << a.body;
  }
}

}  // namespace
}  // namespace qv::e2e
