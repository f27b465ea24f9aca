// The period endpoints through the route table and the session guard,
// against the fake SIRE's roll of periods and a real RER store.

#include <gtest/gtest.h>

#include <latch>
#include <semaphore>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "base/hash.h"
#include "sire/http/routes.h"
#include "support/sire_test_rig.h"

namespace qv::sire {

using api::ComposeRoutes;
using namespace api::kit;
namespace {

using namespace std::chrono_literals;
using api::testrig::Answer;
using siretest::kRUC;
using siretest::SireRig;

// The book code in each path, 080000 for RCE and 140000 for RVIE, is the same one SetPeriodRows
// and SetPeriods take, so a test can count or replace requests to the roll it has filled.
const std::string kRollRCE = "/v1/contribuyente/migeigv/libros/rvierce/padron/web/omisos/080000/periodos";
const std::string kRollRVIE = "/v1/contribuyente/migeigv/libros/rvierce/padron/web/omisos/140000/periodos";

// A request through a route table of the test's own (other time limits),
// with the rig's session.
Answer callOn(SireRig& r, net::Mux& mux, const std::string& path, const std::string& body) {
  net::ServerRequest req;
  req.method = "POST";
  req.path = path;
  req.ctx = base::Context::Background();
  req.remote_addr = "127.0.0.1:40000";
  req.host = "127.0.0.1:8085";
  req.body = body;
  // The rig's cookie makes this the session that rig.Call uses, so a second route table still
  // finds the same active company.
  req.headers.emplace_back("Cookie", r.rig.cookie);
  net::ResponseWriter w;
  mux.Serve(req, w);
  Answer a{w.status(), {}, w.body()};
  // An answer that is not JSON leaves a.body null; a.raw keeps the text for the failure messages.
  if (auto j = base::ParseJSON(a.raw)) a.body = std::move(*j);
  return a;
}

TEST(SIREPeriodState, RefusesBadRequests) {
  SireRig r;
  struct Case {
    const char* method;
    const char* body;
    int status;
    const char* error;
  };
  // Each row stops at a later check than the ones before it: the method, the parse, the object,
  // the type of a member, then the values. 202413 has six digits but month 13, and RHE is text but
  // neither of the two books.
  for (auto c : std::vector<Case>{
           {"GET", "", 405, "Método no permitido"},
           {"POST", "{", 400, "Cuerpo JSON inválido"},
           {"POST", "[]", 400, "Cuerpo JSON inválido"},
           {"POST", R"({"book":1,"period":"202401"})", 400, "Cuerpo JSON inválido: \"book\" debe ser texto"},
           {"POST", R"({"book":"RCE","period":"202413"})", 400, "Use libro RCE/RVIE y periodo AAAAMM válido"},
           {"POST", R"({"book":"RHE","period":"202401"})", 400, "Use libro RCE/RVIE y periodo AAAAMM válido"},
       }) {
    auto a = r.rig.Call(c.method, "/api/sire/period-state", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body["error"], c.error) << c.body;
  }
  // A first value that ends past 8 KiB is no body either.
  auto big = r.rig.Call("POST", "/api/sire/period-state",
                        R"({"book":"RCE","period":"202401","x":")" + std::string(9000, 'a') + "\"}");
  // The book and the period in this body are valid and "x" is a member the handler does not read,
  // so only the 8192-byte limit can have refused it.
  EXPECT_EQ(big.status, 400);
  // Every refusal so far comes before the client is asked, so the fake SIRE has seen no request at
  // all.
  EXPECT_EQ(r.rig.sire.Server().Received().size(), 0u);
  r.server().clearActiveCompanySession();
  // This body passes the validation, which runs before the company check, so the 409 can only come
  // from the missing session.
  auto none = r.rig.Post("/api/sire/period-state", {{"book", "RCE"}, {"period", "202401"}});
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body["error"], "No hay una empresa activa");
}

TEST(SIREPeriodState, ArchivesEveryAnswer) {
  struct Case {
    const char* name;
    std::vector<fakes::FakeSIRE::PeriodRow> rows;
    const char* classification;
    bool canReplace;
  };
  // Only a confirmed "not generated" lets the proposal be replaced. A roll that lists just 202312
  // says nothing of 202401 and gives not_found, and two rows for 202401 that disagree give
  // unknown. Both are still answered with 200 and archived, but with can_replace_proposal false.
  for (const auto& c : std::vector<Case>{
           {"not generated", {{"202401", "0", "No presentado"}}, "not_generated", true},
           {"generated", {{"202401", "1", "Presentado"}}, "generated", false},
           {"missing", {{"202312", "1", "Presentado"}}, "not_found", false},
           {"conflicting", {{"202401", "0", "No presentado"}, {"202401", "1", "Presentado"}}, "unknown", false},
       }) {
    SCOPED_TRACE(c.name);
    // A new rig for each case starts with an empty downloads folder, which the count of exactly
    // one evidence file below depends on.
    SireRig r;
    r.rig.sire.SetPeriodRows("140000", c.rows);
    const companySession snap = r.Snapshot();
    // The lower case and the blanks check that the handler trims and upper-cases before it
    // validates: " rvie " must come back as RVIE.
    auto a = r.rig.Post("/api/sire/period-state", {{"book", " rvie "}, {"period", " 202401 "}});
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body["status"]["book"], "RVIE");
    EXPECT_EQ(a.body["status"]["classification"], c.classification);
    EXPECT_EQ(a.body["can_replace_proposal"], c.canReplace);
    EXPECT_EQ(a.body["company_id"], snap.CompanyID);
    EXPECT_EQ(a.body["ruc"], kRUC);
    EXPECT_EQ(a.body["context_version"], snap.Version);
    auto files = r.FilesIn("202401", "SIRE/ESTADOS");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(a.body["evidence_path"], files[0].string());
    // The hash in the answer is that of the bytes on disk, so the file can be checked against it
    // later.
    EXPECT_EQ(a.body["evidence_hash"], base::Sha256Hex(SireRig::Read(files[0])));
  }
}

TEST(SIREPeriodState, FailuresOfTheQueryAndOfTheLock) {
  SireRig r;
  SIREStatusServices o;
  o.periodStateTimeout = 300ms;
  net::Mux mux;
  // The services given here set only the time limit. The handler dereferences the client and the
  // file manager, so composing the group must fill them in from the rig's server.
  ASSERT_TRUE(ComposeRoutes(r.server(), std::vector<RouteGroup>{SIREStatusRoutes(o)}, mux));
  const std::string body = R"({"book":"RCE","period":"202401"})";
  const std::string kNotConfirmed = "No se pudo confirmar el estado en SUNAT. Vuelva a actualizar la consulta.";

  // The default limit (35 s) for SUNAT's refusal, the short one for a late
  // answer.
  r.rig.sire.SetPeriods("080000", "{}", 500);
  auto a = r.rig.Call("POST", "/api/sire/period-state", body);
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.body["error"], kNotConfirmed);

  r.rig.sire.SetPeriodRows("080000", {{"202401", "0", "No presentado"}}, 5s);
  // SUNAT answers after 5 s and the limit is 300 ms, so the query ends on its deadline. The
  // sentence is the same as for the refusal above; only the status, 504 instead of 502, tells the
  // two apart.
  a = callOn(r, mux, "/api/sire/period-state", body);
  EXPECT_EQ(a.status, 504) << a.raw;
  EXPECT_EQ(a.body["error"], kNotConfirmed);

  // The company changes while SUNAT fails: the change is what is told.
  r.rig.sire.Server().Handle("GET", kRollRCE, [&](const fakes::FakeRequest&) {
    // The same company with the same RUC is activated again, and the request is still refused: a
    // new activation counts as a change even when the identity is equal. The handler compares the
    // session before it looks at the failed status, hence 409 and not 502.
    r.server().Workspace().activateCompanySession(r.Snapshot().CompanyID, kRUC, "Comercial Andina SAC");
    return fakes::FakeResponse{500, {}, "{}"};
  });
  a = r.rig.Call("POST", "/api/sire/period-state", body);
  EXPECT_EQ(a.status, 409) << a.raw;
  EXPECT_EQ(a.body["error"], "La empresa activa cambió durante la consulta SIRE");

  // The latch makes sure the other thread owns the identity lock before the request starts, and
  // the semaphore keeps it owned until the answer is in. Without the latch the request could take
  // the lock first and reach SUNAT.
  std::latch held(1);
  std::binary_semaphore release{0};
  std::jthread holder([&] {
    auto lock = r.server().Workspace().LockIdentity();
    held.count_down();
    (void)release.try_acquire_for(10s);  // bounded: a failed test still lets the lock go
  });
  held.wait();
  a = callOn(r, mux, "/api/sire/period-state", body);
  release.release();
  EXPECT_EQ(a.status, 504) << a.raw;
  // This sentence differs from kNotConfirmed, which shows that the wait for the lock used up the
  // 300 ms and SUNAT was not asked.
  EXPECT_EQ(a.body["error"], "La consulta no pudo completarse a tiempo. Vuelva a actualizar el estado.");
  // None of the four failures reaches the archiving step, so the folder holds nothing.
  EXPECT_TRUE(r.FilesIn("202401", "SIRE/ESTADOS").empty());
}

TEST(SIREPeriodState, AnswerWithoutAPlaceForItsEvidence) {
  SireRig r;
  // A file stands where the evidence folder goes.
  std::filesystem::create_directories(r.downloads / "APP DESCARGAS" / "CPE" / kRUC / "202401");
  std::ofstream(r.downloads / "APP DESCARGAS" / "CPE" / kRUC / "202401" / "SIRE") << "x";
  // SUNAT's answer is a good one, so the 500 comes from the archiving alone. The state is withheld
  // when its evidence cannot be kept.
  r.rig.sire.SetPeriodRows("080000", {{"202401", "0", "No presentado"}});
  auto a = r.rig.Post("/api/sire/period-state", {{"book", "RCE"}, {"period", "202401"}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["error"], "SUNAT respondió, pero no se pudo archivar la evidencia de consulta");
}

TEST(SIREPeriodStatus, RefusesBadRequestsBeforeAskingSUNAT) {
  SireRig r;
  struct Case {
    const char* method;
    const char* body;
    int status;
    const char* error;
  };
  // 199912 is a well-formed period, yet it is refused because the dossier starts at the year 2000.
  // The month 13 gets the same sentence.
  for (auto c : std::vector<Case>{
           {"GET", "", 405, "Método no permitido"},
           {"POST", "nada", 400, "Cuerpo JSON inválido"},
           {"POST", R"({"period":202401})", 400, "Cuerpo JSON inválido: \"period\" debe ser texto"},
           {"POST", R"({"period":"202413"})", 400, "El periodo debe tener formato AAAAMM"},
           {"POST", R"({"period":"199912"})", 400, "El periodo debe tener formato AAAAMM"},
       }) {
    auto a = r.rig.Call(c.method, "/api/sire/period-status", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body["error"], c.error) << c.body;
  }
  EXPECT_EQ(r.rig.sire.Server().Received().size(), 0u);
}

TEST(SIREPeriodStatus, MovesTheRegisterObligations) {
  struct Case {
    const char* name;
    std::vector<fakes::FakeSIRE::PeriodRow> rce, rvie;
    const char* rceStatus;
    const char* rvieStatus;
  };
  // A period missing from the roll is not confirmed, so its obligation is skipped and stays
  // PENDIENTE; a confirmed "0" moves it to EN_PROCESO and a "1" to COMPLETADO. The second case
  // gives code "1" another description, and the obligation is completed all the same.
  for (const auto& c : std::vector<Case>{
           {"RCE presented, RVIE not listed",
            {{"202401", "1", "Presentado"}},
            {{"202312", "1", "Presentado"}},
            "COMPLETADO",
            "PENDIENTE"},
           {"RCE not generated, RVIE presented",
            {{"202401", "0", "No presentado"}},
            {{"202401", "1", "Registro generado"}},
            "EN_PROCESO",
            "COMPLETADO"},
       }) {
    SCOPED_TRACE(c.name);
    SireRig r;
    r.rig.sire.SetPeriodRows("080000", c.rce);
    r.rig.sire.SetPeriodRows("140000", c.rvie);
    auto a = r.rig.Post("/api/sire/period-status", {{"period", "202401"}});
    ASSERT_EQ(a.status, 200) << a.raw;
    ASSERT_EQ(a.body["statuses"].size(), 2u);
    EXPECT_EQ(a.body["statuses"][0]["book"], "RCE");
    EXPECT_EQ(a.body["statuses"][1]["book"], "RVIE");
    auto files = r.FilesIn("202401", "EXPEDIENTE RER/SIRE");
    // Both books are asked first and then archived together, so two statuses leave one file, and
    // both obligations point to it.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(a.body["evidence_path"], files[0].string());
    EXPECT_EQ(a.body["evidence_hash"], base::Sha256Hex(SireRig::Read(files[0])));

    auto closure = r.rerStore->Get(base::Context::Background(), r.companyID, "202401");
    ASSERT_TRUE(closure);
    // Each update of an obligation sends the version of the dossier that the one before it
    // returned. The answer must carry the last of them, the one now stored; an older one would
    // make the panel's next change conflict.
    EXPECT_EQ(a.body["closure"]["version"], closure->Version);
    for (const auto& ob : closure->Obligations) {
      if (ob.Code == "RCE") {
        EXPECT_EQ(ob.Status, c.rceStatus);
      }
      if (ob.Code == "RVIE") {
        EXPECT_EQ(ob.Status, c.rvieStatus);
      }
      if ((ob.Code == "RCE" || ob.Code == "RVIE") && ob.Status != "PENDIENTE") {
        EXPECT_EQ(ob.EvidencePath, files[0].string());
        EXPECT_EQ(ob.Source, "SUNAT SIRE");
      }
    }
  }
}

TEST(SIREPeriodStatus, SUNATFailureLeavesNothingBehind) {
  SireRig r;
  r.rig.sire.SetPeriodsNotJSON("080000");
  r.rig.sire.SetPeriodRows("140000", {{"202401", "1", "Presentado"}});
  auto a = r.rig.Post("/api/sire/period-status", {{"period", "202401"}});
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.body["error"],
            "SUNAT devolvió un estado de periodos que no se pudo leer; intente nuevamente en unos "
            "minutos");
  // RCE is asked first and its failure ends the request, so RVIE is not asked although its roll is
  // ready.
  EXPECT_EQ(r.rig.sire.Server().Count("GET", kRollRVIE), 0u);
  EXPECT_TRUE(r.FilesIn("202401", "").empty());
  // The dossier is opened only after both books have answered and the evidence is filed, so a
  // failed query does not create one.
  EXPECT_FALSE(r.rerStore->Get(base::Context::Background(), r.companyID, "202401"));
}

// A person waits at the RER panel with the company's lock held: a failing
// SUNAT is asked twice for the first book and told in one sentence.
TEST(SIREPeriodStatus, ASunatFailureIsToldAfterTwoAsks) {
  SireRig r;
  r.rig.sire.SetPeriods("080000", R"({"message":"Internal Server Error"})", 500);
  r.rig.sire.SetPeriodRows("140000", {{"202401", "1", "Presentado"}});
  auto a = r.rig.Post("/api/sire/period-status", {{"period", "202401"}});
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.body["error"], "SUNAT no está atendiendo en este momento; intente nuevamente en unos minutos");
  // Two is the handler's kAttempts. More attempts would keep the company's identity lock held
  // longer while SUNAT fails.
  EXPECT_EQ(r.rig.sire.Server().Count("GET", kRollRCE), 2u);
  EXPECT_EQ(r.rig.sire.Server().Count("GET", kRollRVIE), 0u);
  EXPECT_TRUE(r.FilesIn("202401", "").empty());
}

TEST(SIREPeriodStatus, AClosedDossierIsLeftAlone) {
  SireRig r;
  ASSERT_TRUE(r.rerStore->Ensure(base::Context::Background(), r.companyID, kRUC, "202401"));
  // The dossier is closed by SQL and not through the store, so its version stays at 1. The check
  // of the version below then proves that the request changed nothing.
  r.rig.Exec("UPDATE rer_closures SET status = 'CERRADO'");
  r.rig.sire.SetPeriodRows("080000", {{"202401", "1", "Presentado"}});
  r.rig.sire.SetPeriodRows("140000", {{"202401", "1", "Presentado"}});
  auto a = r.rig.Post("/api/sire/period-status", {{"period", "202401"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["closure"]["status"], "CERRADO");
  EXPECT_EQ(a.body["closure"]["version"], 1);
  // The evidence is filed before the dossier is touched, so a closed dossier still gains the file
  // while its checklist stays as it was.
  EXPECT_EQ(r.FilesIn("202401", "EXPEDIENTE RER/SIRE").size(), 1u);
}

}  // namespace
}  // namespace qv::sire
