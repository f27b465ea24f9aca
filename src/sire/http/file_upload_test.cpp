// The register-file workflow called directly, with the API rig's fake SIRE
// and a real RER store behind it.

#include "sire/http/file_upload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "support/sire_test_rig.h"

namespace qv::sire {
namespace {

namespace fs = std::filesystem;
using Step = SIREFileResult::Step;
using siretest::kRUC;
using siretest::Sale;
using siretest::SireRig;

constexpr std::chrono::milliseconds kLimit{30000};

// What the fake SIRE reports once an upload is complete. The number is fixed so that tests can
// look for it in the result and in the obligation; only the final status varies.
fakes::FakeSIRE::Ticket ticket(std::string status) {
  fakes::FakeSIRE::Ticket t;
  t.number = "20240100000042";
  t.processCode.clear();
  t.finalStatus = std::move(status);
  t.informed = 1;
  return t;
}

class SIREFileRun : public ::testing::Test {
 protected:
  // Sets up what a replacement needs: a period SUNAT lists as not presented and a proposal bound
  // for RVIE. RCE stays unbound, which one of the refusals relies on.
  void SetUp() override {
    r_.rig.sire.SetPeriodRows("140000", {{"202401", "0", "No presentado"}});
    r_.server().Workspace().BindProposal("RVIE", api::proposalBinding{.RUC = kRUC, .Period = "202401", .Ticket = "T1"});
    // The default outcome is an accepted file. A test that wants another calls tickets again
    // before it runs.
    tickets({ticket("Terminado")});
  }

  void tickets(std::vector<fakes::FakeSIRE::Ticket> t) {
    fakes::FakeSIRE::TUSOptions o;
    o.ticketsOnComplete = std::move(t);
    r_.rig.sire.EnableTUS(o);
  }

  // Leaves phrase and hash empty, so a "submit" made with this alone is refused until they are
  // set.
  static SIREFileRequest request(std::string action, std::vector<sirerow::ProposalItem> items) {
    SIREFileRequest req;
    req.action = std::move(action);
    req.book = "RVIE";
    req.period = "202401";
    req.items = std::move(items);
    return req;
  }

  // Takes the company's snapshot at each run, so the company still matches when the workflow
  // compares it.
  base::Result<SIREFileResult> run(const SIREFileKind& kind, const SIREFileRequest& req) {
    const auto& svc = r_.rig.services;
    const SIREFileServices o{
        .uploadLimit = kLimit, .proposals = svc.proposalClient, .files = svc.fileManager, .rerStore = svc.Shared.rer};
    return RunSIREFile(r_.server(), o, base::Context::Background(), r_.Snapshot(), kind, req);
  }

  // Prepares req and submits it with the phrase and hash the prepare told.
  base::Result<SIREFileResult> prepareAndSubmit(const SIREFileKind& kind, SIREFileRequest req) {
    auto prepared = run(kind, req);
    // EXPECT and not ASSERT, because ASSERT can only leave a function that returns void. The next
    // line hands a failed prepare back to the test.
    EXPECT_TRUE(prepared && prepared->step == Step::kPrepared);
    if (!prepared) return prepared;
    req.action = "submit";
    req.confirmation = prepared->confirmation;
    req.expectedSHA256 = prepared->artifact.SHA256;
    return run(kind, req);
  }

  SireRig r_;
};

TEST_F(SIREFileRun, ReplacementPreparedThenSubmittedMovesTheObligation) {
  auto prepared = run(kSIREReplacement, request("prepare", {Sale("1"), Sale("2")}));
  ASSERT_TRUE(prepared) << prepared.error().message();
  ASSERT_EQ(prepared->step, Step::kPrepared);
  EXPECT_EQ(prepared->confirmation, "REEMPLAZAR RVIE 202401");
  // The reported hash is that of the archived file's own bytes.
  EXPECT_EQ(base::Sha256Hex(SireRig::Read(prepared->path)), prepared->artifact.SHA256);

  auto sent = prepareAndSubmit(kSIREReplacement, request("prepare", {Sale("1"), Sale("2")}));
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(sent->step, Step::kUploaded) << sent->error;
  // The file was built three times by now, twice to prepare and once to submit. The bytes sent
  // equal the first archived copy, so the same rows must always give the same file; otherwise the
  // hash check would refuse an honest submit.
  EXPECT_EQ(r_.rig.sire.Uploaded(), SireRig::Read(prepared->path));
  EXPECT_EQ(sent->upload.Ticket, "20240100000042");
  EXPECT_EQ(fs::path(sent->receiptPath).filename(), "respuesta-sunat.json");
  ASSERT_TRUE(sent->closure);
  // Stays false when the dossier has no RVIE obligation at all, so a missing one fails the test
  // too.
  bool moved = false;
  for (const auto& ob : sent->closure->Obligations) {
    if (ob.Code != "RVIE") continue;
    moved = ob.Status == "EN_PROCESO" && ob.Reference == "20240100000042" && ob.EvidencePath == sent->receiptPath;
  }
  EXPECT_TRUE(moved);
}

TEST_F(SIREFileRun, StepsThatEndShortOfAnUpload) {
  auto bad = Sale("1", "1.00");
  auto issues = run(kSIREReplacement, request("prepare", {bad}));
  // The run itself succeeds: issues are told by the step and the artifact, not by an error.
  ASSERT_TRUE(issues);
  EXPECT_EQ(issues->step, Step::kIssues);
  EXPECT_EQ(issues->error, "El reemplazo contiene inconsistencias y no puede enviarse");
  EXPECT_FALSE(issues->artifact.Issues.empty());

  // The file is delivered but its ticket ends as rejected, which must count as a failed upload and
  // carry SUNAT's status in the text.
  tickets({ticket("Rechazado")});
  auto rejected = prepareAndSubmit(kSIREReplacement, request("prepare", {Sale("1")}));
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->step, Step::kUploadFailed);
  EXPECT_EQ(rejected->error, "SUNAT rechazó el reemplazo: Rechazado");
  EXPECT_FALSE(rejected->receiptPath.empty());  // SUNAT's answer is kept all the same
  // No closure, as the obligation is moved only after an accepted replacement.
  EXPECT_FALSE(rejected->closure);
}

TEST_F(SIREFileRun, RefusalsSendNothing) {
  struct Case {
    const char* name;
    const SIREFileKind* kind;
    SIREFileRequest req;
    base::ErrorKind err;
    std::string message;
  };
  // Changes a copy of the request and returns it, so each case can state its one difference in
  // place.
  auto with = [](SIREFileRequest req, auto change) {
    change(req);
    return req;
  };
  // Each case passes the checks that come before the one it is about. "phrase" has the right words
  // in lower case; "hash" has the exact phrase but no expected hash.
  const std::vector<Case> cases = {
      {"action", &kSIREReplacement, request("enviar", {Sale("1")}), base::ErrorKind::kInvalidInput, "Acción inválida"},
      {"unbound book", &kSIREReplacement, with(request("prepare", {Sale("1")}), [](auto& r) { r.book = "RCE"; }),
       base::ErrorKind::kConflict, "primero genere y visualice la propuesta del mismo libro, empresa y periodo"},
      {"adjustment book", &kSIREAdjustment, with(request("prepare", {Sale("1")}), [](auto& r) { r.book = "X"; }),
       base::ErrorKind::kInvalidInput, "Libro inválido"},
      {"phrase", &kSIREReplacement,
       with(request("submit", {Sale("1")}), [](auto& r) { r.confirmation = "reemplazar rvie 202401"; }),
       base::ErrorKind::kInvalidInput, "La confirmación escrita no coincide; no se envió nada a SUNAT"},
      {"hash", &kSIREAdjustment,
       with(request("submit", {Sale("1")}), [](auto& r) { r.confirmation = "AJUSTAR RVIE 202401"; }),
       base::ErrorKind::kConflict, "Los datos cambiaron después de preparar el ajuste"},
  };
  for (const auto& c : cases) {
    auto got = run(*c.kind, c.req);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), c.err) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }
  // The fake saw no POST to the path that takes uploads, so each refusal came before anything was
  // sent.
  EXPECT_EQ(r_.rig.sire.Requests("POST", "/v1/contribuyente/migeigv/libros/rvierce/receptor").size(), 0u);
}

}  // namespace
}  // namespace qv::sire
