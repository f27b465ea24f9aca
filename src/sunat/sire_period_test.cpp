/*
 * Checks how the SIRE client reduces SUNAT's list of periods to the status of one requested
 * period, and how it reports answers it can't use. A Rig joins a client to a test server:
 * SetPeriods fixes the answer for a book code, PeriodStatus then asks for a period, and the result
 * or the error text is compared. A table covers the shapes of the answer, a second test covers the
 * JSON form and the failures, and the last one calls the classifier and the period check without a
 * server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/calendar.h"
#include "base/strings.h"
#include "records/records.h"
#include "sunat/http_status_error.h"
#include "sunat/sire_client.h"
#include "sunat/sire_internal.h"
#include "sunat/sire_testing.h"

namespace qv::sunat {
namespace {

using testing::Rig;
using ::testing::StartsWith;

TEST(SIREPeriodStatus, ClassifiesTheRequestedPeriod) {
  // The defaults describe an unconfirmed status for 2024, so a row spells out the trailing fields
  // only as far as it differs from them.
  struct Case {
    std::string name;
    std::string body;
    std::string classification;  // "" = error expected
    std::string err;
    bool presented = false, confirmed = false, conflict = false;
    std::string year = "2024", code = "", description = "";
  };
  // An empty list is an answer (not_found), while an answer with no recognisable period list is an
  // error. Malformed periods don't count as recognised: 202413 alone in a top-level array is an
  // error, whereas 202312 alone is a valid period that isn't the requested one, so not_found. Rows
  // without any year expect 2024, the first four digits of 202401.
  std::vector<Case> cases = {
      {"empty array", "[]", "not_found", ""},
      {"empty lisPeriodos", R"({"lisPeriodos":[]})", "not_found", ""},
      {"empty object", "{}", "", "SUNAT no devolvió periodos SIRE reconocibles"},
      {"other empty array", R"({"otros":[]})", "", "SUNAT no devolvió periodos SIRE reconocibles"},
      {"null", "null", "", "SUNAT no devolvió periodos SIRE reconocibles"},
      {"lisPeriodos in other case", R"({"LISPERIODOS":[]})", "", "SUNAT no devolvió periodos SIRE reconocibles"},
      {"inherited numeric year",
       R"({"numEjercicio":2024,"lisPeriodos":[{"perTributario":"202401","codEstado":"1","desEstado":"Presentado"}]})",
       "generated", "", true, true, false, "2024", "1", "Presentado"},
      {"own year wins",
       R"([{"ejercicio":"2023","lisPeriodos":[{"periodo":"202401","numEjercicio":" 2025 ","desEstado":"Presentado"}]}])",
       "generated", "", true, true, false, "2025", "", "Presentado"},
      {"letter case and blanks", R"([{"PERTRIBUTARIO":"202401","DESESTADO":"  REGISTRO   no\tGenerado "}])",
       "not_generated", "", false, true, false, "2024", "", "REGISTRO   no\tGenerado"},
      {"generado alone", R"([{"perTributario":"202401","desEstado":"Generado"}])", "unknown", "", false, false, false,
       "2024", "", "Generado"},
      {"empty description", R"([{"perTributario":"202401","codEstadoPeriodo":"2"}])", "unknown", "", false, false,
       false, "2024", "2"},
      {"same rows twice",
       R"([{"perTributario":"202401","codEstado":"0","desEstado":"No presentado"},)"
       R"({"perTributario":"202401","codEstado":"0","desEstado":"No presentado"}])",
       "not_generated", "", false, true, false, "2024", "0", "No presentado"},
      {"rows that disagree",
       R"([{"perTributario":"202401","codEstado":"0","desEstado":"No presentado"},)"
       R"({"perTributario":"202401","codEstado":"1","desEstado":"No presentado"}])",
       "unknown", "", false, false, true, "2024", "0", "No presentado"},
      {"period as a number", R"({"lisPeriodos":[{"perTributario":202401,"desEstadoPeriodo":"presentado"}]})",
       "generated", "", true, true, false, "2024", "", "presentado"},
      {"invalid periods are ignored",
       R"({"lisPeriodos":[{"perTributario":"202413"},{"perTributario":"20241"},{"perTributario":"2024-01"}]})",
       "not_found", ""},
      {"invalid periods only", R"([{"perTributario":"202413","desEstado":"Presentado"}])", "",
       "SUNAT no devolvió periodos SIRE reconocibles"},
      {"other periods only", R"([{"perTributario":"202312","desEstado":"Presentado"}])", "not_found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case keeps answers and client state from leaking into the next one.
    Rig rig;
    rig.sire.SetPeriods("080000", c.body);
    auto st = rig.client.PeriodStatus(rig.ctx, "rce", "202401");
    // Error cases end here, because st holds no value to compare.
    if (c.classification.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->Book, "RCE");
    EXPECT_EQ(st->BookCode, "080000");
    EXPECT_EQ(st->Period, "202401");
    EXPECT_EQ(st->Classification, c.classification);
    EXPECT_EQ(st->Presented, c.presented);
    EXPECT_EQ(st->Confirmed, c.confirmed);
    EXPECT_EQ(st->Conflict, c.conflict);
    EXPECT_EQ(st->Year, c.year);
    EXPECT_EQ(st->StatusCode, c.code);
    // Only the outer blanks go: "  REGISTRO   no\tGenerado " keeps its inner spaces and tab.
    EXPECT_EQ(st->Description, base::TrimSpace(c.description));
    EXPECT_EQ(st->Raw, c.body);
    EXPECT_EQ(st->SourceURL,
              rig.sire.URL() + "/v1/contribuyente/migeigv/libros/rvierce/padron/web/omisos/080000/periodos");
  }
}

TEST(SIREPeriodStatus, JSONFormAndFailures) {
  Rig rig;
  rig.sire.SetPeriods("140000", R"([{"perTributario":"202401","desEstado":"Presentado"}])");
  // The book is given in lower case here, yet the JSON below must show RVIE.
  auto st = rig.client.PeriodStatus(rig.ctx, "rvie", "202401");
  ASSERT_TRUE(st);
  // Comparing the whole text also fixes the key order, the empty status_code that is still
  // written, and the absence of conflict while it is false.
  EXPECT_EQ(base::EncodeJSON(st->ToJSON()),
            R"({"book":"RVIE","book_code":"140000","period":"202401","year":"2024","status_code":"",)"
            R"("description":"Presentado","presented":true,"classification":"generated","confirmed":true,)"
            R"("queried_at":"2026-01-01T00:00:00Z","source_url":")" +
                st->SourceURL + R"("})");
  st->Conflict = true;
  EXPECT_TRUE(st->ToJSON().contains("conflict"));

  rig.sire.SetPeriods("140000", "<html>mantenimiento</html>");
  st = rig.client.PeriodStatus(rig.ctx, "RVIE", "202401");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("leyendo estado de periodos SIRE: "));

  // The message must carry both the status and the body, and the status must also stay reachable
  // as a typed error behind the added phrase.
  rig.sire.SetPeriods("140000", "no existe", 404);
  st = rig.client.PeriodStatus(rig.ctx, "RVIE", "202401");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "consultando estado de periodos RVIE: SUNAT respondio HTTP 404: no existe");
  ASSERT_NE(AsHTTPStatusError(st.error()), nullptr);

  // Month 00 has to be refused before anything is sent, so the server's request count may not
  // change.
  size_t before = rig.sire.Server().Received().size();
  st = rig.client.PeriodStatus(rig.ctx, "RVIE", "202400");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "el periodo debe tener formato AAAAMM");
  EXPECT_EQ(rig.sire.Server().Received().size(), before);
}

TEST(SIREPeriodStatus, ClassifyAndValidate) {
  EXPECT_EQ(classifySIREPeriod("Registro Generado"), "generated");
  // The leading bytes are a UTF-8 no-break space, which must be trimmed like an ordinary blank;
  // the double space inside must not hide the negation.
  EXPECT_EQ(classifySIREPeriod("\xC2\xA0no  generado "), "not_generated");
  EXPECT_EQ(classifySIREPeriod(""), "unknown");
  EXPECT_TRUE(base::ValidPeriod("202412"));
  EXPECT_FALSE(base::ValidPeriod("202400"));
  // The fifth character is an Arabic-Indic digit, two bytes in UTF-8. Only ASCII digits may count.
  EXPECT_FALSE(base::ValidPeriod("2024١2"));
}

}  // namespace
}  // namespace qv::sunat
