// The schedule refresh through the composed route table and the session
// guard, against the loopback SUNAT pages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/api_test_rig.h"

namespace qv::taxcalendar {
namespace {

using api::testrig::Rig;
using ::testing::StartsWith;

TEST(TaxCalendarRefresh, YearsAndFailures) {
  Rig rig;
  auto get = rig.Call("GET", "/api/tax-calendar/refresh", "{}");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body["error"], "Método no permitido");
  // Four bodies, one answer: 2019 and 2101 lie just outside the accepted range, while "{}" and "x"
  // leave the year at zero.
  for (const char* body : {R"({"year":2019})", R"({"year":2101})", R"({})", "x"}) {
    auto a = rig.Call("POST", "/api/tax-calendar/refresh", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body["error"], "Año del cronograma inválido") << body;
  }
  // A year of the wrong type fails while the member is read, before the range check, so the
  // reader's reason follows the context.
  auto text = rig.Call("POST", "/api/tax-calendar/refresh", R"({"year":"2025"})");
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(text.body["error"], "Año del cronograma inválido: \"year\" debe ser un número entero");
  auto a = rig.Post("/api/tax-calendar/refresh", {{"year", 2025}});
  ASSERT_EQ(a.status, 200) << a.raw;
  // 84 is 12 period months by 7 RUC groups.
  EXPECT_EQ(a.body["entries"], 84);
  EXPECT_EQ(a.body["good_taxpayers"], 1);
  EXPECT_EQ(a.body["message"], "Cronograma y padrón oficial SUNAT actualizados");

  // 2100 is a valid year; SUNAT has no page for it.
  a = rig.Post("/api/tax-calendar/refresh", {{"year", 2100}});
  EXPECT_EQ(a.status, 502);
  EXPECT_THAT(a.body["error"].get<std::string>(), StartsWith("No se pudo actualizar el cronograma oficial: "));

  // Only the register's path is scripted to fail. The schedule step still succeeds, so the answer
  // must carry the second context and not the first.
  rig.web.Script("GET", std::string(api::testrig::kRegisterPath),
                 {fakes::FakeResponse{500, {}, "caído", "text/plain"}});
  // The same year was refreshed above; the repeated request runs both steps again.
  a = rig.Post("/api/tax-calendar/refresh", {{"year", 2025}});
  EXPECT_EQ(a.status, 502);
  EXPECT_THAT(a.body["error"].get<std::string>(),
              StartsWith("Cronograma actualizado, pero falló el padrón de Buenos Contribuyentes: "));
}

}  // namespace
}  // namespace qv::taxcalendar
