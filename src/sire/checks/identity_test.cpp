// The book/period and company checks, and the unpresented-period guard
// against the fake SIRE's roll of periods.

#include "sire/checks/identity.h"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "support/sire_test_rig.h"

namespace qv::sire {

using api::companySession;
namespace {

using namespace std::chrono_literals;
using siretest::SireRig;
using Row = fakes::FakeSIRE::PeriodRow;

// The tests append a book code and "/periodos" to count the requests that reached the fake.
const std::string kPeriodsPath = "/v1/contribuyente/migeigv/libros/rvierce/padron/web/omisos/";

// The match is exact: lower case, a space on either side or a shortened book name is refused, not
// repaired.
TEST(ValidPeriodStateRequest, BooksAndPeriods) {
  struct Case {
    const char* book;
    const char* period;
    bool ok;
  };
  // 000001 passes because the year is free and only the month has a range, 01 to 12. The last RVIE
  // row uses full-width digits, which look like 202401 but take three bytes each in UTF-8, so they
  // are not six ASCII digits.
  for (auto c : std::vector<Case>{{"RCE", "202401", true},
                                  {"RVIE", "199912", true},
                                  {"RCE", "000001", true},
                                  {"rce", "202401", false},
                                  {" RCE", "202401", false},
                                  {"RCE ", "202401", false},
                                  {"RC", "202401", false},
                                  {"RCE", "202400", false},
                                  {"RCE", "202413", false},
                                  {"RCE", "2024-1", false},
                                  {"RCE", "20241", false},
                                  {"RCE", "2024011", false},
                                  {"RVIE", "２０２４０１", false},
                                  {"", "", false}}) {
    EXPECT_EQ(validPeriodStateRequest(c.book, c.period), c.ok) << c.book << " " << c.period;
  }
}

// Each case edits a copy of one snapshot while the active session stays as it is, so a single
// changed field decides the answer.
TEST(SameSIRECompany, ComparesIdRUCAndVersionNotTheName) {
  SireRig r;
  const companySession snap = r.Snapshot();
  struct Case {
    const char* name;
    std::function<void(companySession&)> edit;
    bool same;
  };
  for (const auto& c : std::vector<Case>{
           {"as taken", [](companySession&) {}, true},
           {"renamed", [](companySession& s) { s.BusinessName = "Otra SAC"; }, true},
           {"other version", [](companySession& s) { s.Version += 1; }, false},
           {"other id", [](companySession& s) { s.CompanyID += 1; }, false},
           {"other RUC", [](companySession& s) { s.RUC = "20600000011"; }, false},
       }) {
    companySession s = snap;
    c.edit(s);
    EXPECT_EQ(sameSIRECompany(r.server(), s), c.same) << c.name;
  }
  r.server().clearActiveCompanySession();
  // The unedited snapshot fails as well once no company is active.
  EXPECT_FALSE(sameSIRECompany(r.server(), snap));
}

// Each case scripts the fake's roll for RCE and checks the outcome twice: in the returned status
// and in the folder, where a pass leaves one file and a refusal none.
TEST(RequireSIREUnpresented, OnlyAConfirmedNotGeneratedPeriodPassesAndIsOnFile) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeSIRE&)> script;
    std::string error;  // "" passes
    std::chrono::milliseconds limit = kUnpresentedStatusLimit;
  };
  const std::vector<Case> cases = {
      {"not generated",
       [](auto& f) {
         f.SetPeriodRows("080000", {{"202401", "0", "No presentado"}});
       },
       ""},
      {"generated",
       [](auto& f) {
         f.SetPeriodRows("080000", {{"202401", "1", "Presentado"}});
       },
       "El registro ya está presentado en SUNAT; consulte el registro generado"},
      {"two differing rows",
       [](auto& f) {
         // Both rows say "No presentado" but their codes differ, 0 and 1, and such a contradiction
         // leaves the state unconfirmed.
         f.SetPeriodRows("080000", {{"202401", "0", "No presentado"}, {"202401", "1", "No presentado"}});
       },
       "El estado oficial del periodo está sin confirmar; no se envió nada a SUNAT"},
      {"missing period",
       [](auto& f) {
         // The roll has only 202312. A period that is absent from it is not taken for an
         // unpresented one.
         f.SetPeriodRows("080000", {{"202312", "0", "No presentado"}});
       },
       "El estado oficial del periodo está sin confirmar; no se envió nada a SUNAT"},
      {"unknown wording",
       [](auto& f) {
         // A description the classification does not know must refuse, not pass as "not
         // presented".
         f.SetPeriodRows("080000", {{"202401", "3", "En revisión"}});
       },
       "El estado oficial del periodo está sin confirmar; no se envió nada a SUNAT"},
      {"not JSON", [](auto& f) { f.SetPeriodsNotJSON("080000"); },
       "No se pudo confirmar el estado del periodo; no se envió nada a SUNAT"},
      {"late",
       [](auto& f) {
         // The row itself would pass, but it arrives after five seconds against a limit of 300 ms,
         // so the query fails and the text is that of a state that could not be obtained.
         f.SetPeriodRows("080000", {{"202401", "0", "No presentado"}}, 5s);
       },
       "No se pudo confirmar el estado del periodo; no se envió nada a SUNAT", 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so the files counted below can only come from that case.
    SireRig r;
    c.script(r.rig.sire);
    auto st = requireSIREUnpresented(r.server(), r.proposals(), r.files(), base::Context::Background(), r.Snapshot(),
                                     "RCE", "202401", c.limit);
    auto files = r.FilesIn("202401", "SIRE/ESTADOS");
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      ASSERT_EQ(files.size(), 1u);
      auto doc = nlohmann::json::parse(SireRig::Read(files[0]));
      EXPECT_EQ(doc["statuses"][0]["classification"], "not_generated");
      // The answer is embedded as JSON, so SUNAT's own wording can be read through the evidence
      // file.
      EXPECT_EQ(doc["raw_responses"]["RCE"]["lisPeriodos"][0]["desEstado"], "No presentado");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_TRUE(files.empty());
    }
  }
}

// The fake would confirm RVIE 202401 as not presented, so each refusal here must come from a check
// made before the query.
TEST(RequireSIREUnpresented, RefusesBeforeAskingSUNAT) {
  SireRig r;
  r.rig.sire.SetPeriodRows("140000", {{"202401", "0", "No presentado"}});
  const companySession snap = r.Snapshot();
  auto ctx = base::Context::Background();
  auto bad = requireSIREUnpresented(r.server(), r.proposals(), r.files(), ctx, snap, "rvie", "202401");
  EXPECT_EQ(bad.error().message(), "Libro o periodo inválido");
  bad = requireSIREUnpresented(r.server(), r.proposals(), r.files(), ctx, snap, "RVIE", "202413");
  EXPECT_EQ(bad.error().message(), "Libro o periodo inválido");
  r.server().Workspace().activateCompanySession(snap.CompanyID, snap.RUC, snap.BusinessName);  // a new version
  bad = requireSIREUnpresented(r.server(), r.proposals(), r.files(), ctx, snap, "RVIE", "202401");
  EXPECT_EQ(bad.error().message(), "La empresa activa cambió; no se envió nada a SUNAT");
  // Counted over all three calls: the wrong book, the wrong month and the stale snapshot sent
  // nothing.
  EXPECT_EQ(r.rig.sire.Server().Count("GET", kPeriodsPath + "140000/periodos"), 0u);
}

// A favourable answer alone is not enough: the guard refuses when it cannot file that answer, and
// passes on the writer's text.
TEST(RequireSIREUnpresented, ConfirmedButNothingToFileItIn) {
  SireRig r({.files = false});
  r.rig.sire.SetPeriodRows("140000", {{"202401", "0", "No presentado"}});
  auto st = requireSIREUnpresented(r.server(), r.proposals(), r.files(), base::Context::Background(), r.Snapshot(),
                                   "RVIE", "202401");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "gestor de archivos no disponible");
  // The one request shows that the refusal came after SUNAT had answered, unlike the input and
  // company checks, which come first.
  EXPECT_EQ(r.rig.sire.Server().Count("GET", kPeriodsPath + "140000/periodos"), 1u);
}

}  // namespace
}  // namespace qv::sire
