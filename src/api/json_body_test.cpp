#include "api/json_body.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qv::api {
namespace {

// What every route reads a body with: the first value counts, what follows
// it is ignored, and a failure names the route's context when it has one.
TEST(JSONBodyTest, ReadsTheFirstValue) {
  struct Case {
    std::string body;
    std::size_t limit;
    std::string context;
    std::string want;  // the value's JSON, or the error's text
  } cases[] = {
      {R"({"a":1} tail)", kNoBodyLimit, "", R"({"a":1})"},
      {" \n[1,2]{", kNoBodyLimit, "", "[1,2]"},
      {"", kNoBodyLimit, "", "cuerpo vacío"},
      {" \r\n\t", kNoBodyLimit, "Datos inválidos", "Datos inválidos: cuerpo vacío"},
      {R"({"a":"}")", kNoBodyLimit, "Lote inválido", "Lote inválido: JSON incompleto"},
      {"}", kNoBodyLimit, "", "JSON incompleto"},
      {R"({"a":1})", 6, "", "el cuerpo supera el límite permitido"},
      {R"({"a":1})", 7, "", R"({"a":1})"},
      {R"({"a":tru})", kNoBodyLimit, "Datos inválidos",
       "Datos inválidos: el JSON tiene una palabra que no es un valor JSON en la línea 1, columna 9"},
  };
  for (const auto& c : cases) {
    auto v = decodeJSONPrefix(c.body, c.limit, c.context);
    EXPECT_EQ(v ? v->dump() : v.error().message(), c.want) << c.body;
    if (!v && !c.context.empty()) {
      EXPECT_EQ(v.error().kind(), base::ErrorKind::kInvalidInput) << c.body;
    }
  }
}

TEST(JSONBodyTest, ObjectBodies) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"period":"202501"})", R"({"period":"202501"})"},
      {"null", "{}"},
      {"[1]", "Solicitud inválida: se esperaba un objeto JSON"},
      {"", "Solicitud inválida: cuerpo vacío"},
  };
  for (const auto& c : cases) {
    auto v = DecodeObjectBody(c.body, kNoBodyLimit, "Solicitud inválida");
    EXPECT_EQ(v ? v->dump() : v.error().message(), c.want) << c.body;
  }
}

}  // namespace
}  // namespace qv::api
