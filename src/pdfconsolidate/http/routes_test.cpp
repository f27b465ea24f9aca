// POST /api/pdf/consolidate as the page calls it.

#include "pdfconsolidate/http/routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "base/encoding.h"
#include "base/json.h"
#include "support/api_test_rig.h"
#include "support/pdf_check.h"

namespace qv::pdfconsolidate {

using api::Server;

namespace {

using qv::testing::PdfFile;
const auto squash = qv::testing::SquashBlanks;

// Calls the handler directly, without going through the route table, so its session guard and body
// limit take no part in these tests. GoogleTest builds a new fixture for each test, so a company
// activated in one does not reach the next.
class ConsolidateEndpoint : public ::testing::Test {
 protected:
  net::ResponseWriter call(const std::string& method, const std::string& body, const std::string& query = "") {
    net::ServerRequest r;
    r.method = method;
    r.path = "/api/pdf/consolidate";
    r.raw_query = query;
    r.remote_addr = "127.0.0.1:40000";
    r.body = body;
    net::ResponseWriter w;
    HandleConsolidarPdf(server_, r, w);
    return w;
  }
  // The JSON answer and the text of the PDF it carries.
  std::pair<base::Json, std::string> callJSON(const base::Json& body) {
    auto w = call("POST", body.dump(), "format=json");
    // EXPECT, not ASSERT, because an ASSERT cannot leave a function that returns a value. A
    // failure is recorded and the caller goes on with empty results.
    EXPECT_EQ(w.status(), 200) << w.body();
    auto j = base::ParseJSON(w.body());
    if (!j) return {};
    auto pdf = base::Base64Decode(j->value("pdf_base64", ""));
    EXPECT_TRUE(pdf);
    return {*j, pdf ? PdfFile(*pdf).Text() : ""};
  }

  // The rig must stay declared before the reference below it: members are built in order, and the
  // reference is taken from the rig's server.
  api::testrig::Rig rig_{api::testrig::RigOptions{.calendar = false}};
  Server& server_ = *rig_.server;
};

// A complete soles voucher to which a test adds what it is about. A member of extra replaces the
// default of the same name, so {"serie": "F002"} changes the series and leaves the rest.
base::Json doc(double total, base::Json extra = base::Json::object()) {
  base::Json d = {{"tipo_cpe", "01"},
                  {"serie", "F001"},
                  {"numero", "1"},
                  {"fecha_emision", "15/01/2024"},
                  {"num_doc", "20100070970"},
                  {"razon_social", "PROVEEDOR SAC"},
                  {"moneda", "PEN"},
                  {"importe_total", total}};
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

// One request for each step at which the handler can give up before drawing: the method, the JSON,
// the shape of the list, the type of a member and the company. The last case has a RUC of ten
// digits and no active company to fall back on.
TEST_F(ConsolidateEndpoint, Refusals) {
  struct Case {
    std::string method, body;
    int status;
    std::string error;  // the beginning of the message
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "", 405, "Método no permitido"},
           {"POST", "no es json", 400, "Opciones inválidas: "},
           {"POST", R"({"documentos": {"a": 1}})", 400, "Opciones inválidas: documentos debe ser una lista"},
           {"POST", R"({"documentos": [{"importe_total": "118"}]})", 400,
            "Opciones inválidas: documentos[0].importe_total debe ser un número"},
           {"POST", R"({"ruc": "2010007097", "documentos": []})", 409,
            "Seleccione una empresa activa con RUC válido antes de consolidar el libro en PDF"},
       }) {
    auto w = call(c.method, c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    auto j = base::ParseJSON(w.body());
    ASSERT_TRUE(j) << w.body();
    // The default is the opposite of what is expected, so an answer without the member fails too.
    EXPECT_EQ(j->value("success", true), false);
    // Only the beginning is compared, because what follows the prefix for unreadable JSON is the
    // parser's own wording.
    EXPECT_TRUE(j->value("error", "").starts_with(c.error)) << j->value("error", "");
  }
}

// The RUC in the body wins over the active company. No name is known for it here, so the heading
// prints CONTRIBUYENTE and the number instead of the active company's name.
TEST_F(ConsolidateEndpoint, JsonAnswerWithSplitTotalsForAnotherRuc) {
  server_.Workspace().activateCompanySession(7, "20512345678", "EMPRESA DEMO SAC");
  auto [j, text] = callJSON({{"ruc", "20100070970"},
                             {"libro", "VENTAS"},
                             {"periodo", "2024-01"},
                             {"documentos", {doc(118), doc(1), doc(1), doc(1)}}});
  EXPECT_EQ(j.value("success", false), true);
  EXPECT_EQ(j.value("nombre_archivo", ""), "LIBRO_VENTAS_20100070970_202401.pdf");
  EXPECT_EQ(j.value("total_documentos", 0), 4);
  // 118 and three times 1. The base is summed from rounded lines, 100 + 3 x 0.85 = 102.55;
  // splitting the sum instead would give 121 / 1.18 = 102.54 and disagree with the rows.
  EXPECT_EQ(j.value("total_importe", 0.0), 121.0);
  std::string t = squash(text);
  EXPECT_NE(t.find("REGISTRO DE VENTAS E INGRESOS (FORMATO 14.1)"), std::string::npos);
  EXPECT_NE(t.find("PERÍODO: 2024-01 | RUC: 20100070970 | RAZÓN SOCIAL: CONTRIBUYENTE 20100070970"), std::string::npos)
      << t;
  EXPECT_NE(t.find("M0001 15/01/2024 01 F001 1 20100070970 PROVEEDOR SAC PEN 1.000 100.00 18.00 0.00 0.00 118.00"),
            std::string::npos)
      << t;
  // Each line rounds to cents, so the totals add up what the lines show:
  // 1.00 is 0.85 + 0.15 three times.
  EXPECT_NE(t.find("TOTALES (4 COMPROBANTES) 102.55 18.45 0.00 0.00 121.00"), std::string::npos) << t;
}

// Without a RUC in the body the active company is used, and without format=json the answer is the
// file itself. The member agrupar_por_tipo is not one the handler reads, and it must not cause a
// refusal.
TEST_F(ConsolidateEndpoint, PdfAnswerForTheActiveCompany) {
  server_.Workspace().activateCompanySession(7, "20512345678", "EMPRESA DEMO SAC");
  base::Json body = {
      {"libro", "COMPRAS"}, {"periodo", "202401"}, {"agrupar_por_tipo", true}, {"documentos", base::Json::array()}};
  auto w = call("POST", body.dump());
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.GetHeader("Content-Type"), "application/pdf");
  EXPECT_EQ(w.GetHeader("Content-Disposition"), "attachment; filename=\"LIBRO_COMPRAS_20512345678_202401.pdf\"");
  // The test stops here if the body is not a PDF, before it is handed to the PDF tools.
  ASSERT_TRUE(w.body().starts_with("%PDF"));
  std::string t = squash(PdfFile(w.body()).Text());
  EXPECT_NE(t.find("REGISTRO DE COMPRAS (FORMATO 8.1)"), std::string::npos) << t;
  EXPECT_NE(t.find("RAZÓN SOCIAL: EMPRESA DEMO SAC"), std::string::npos) << t;
  EXPECT_NE(t.find("TOTALES (0 COMPROBANTES) 0.00 0.00 0.00 0.00 0.00"), std::string::npos) << t;
}

// Rows that carry their breakdown keep it, in soles at their own rate, and
// sales and purchases go to separate books.
TEST_F(ConsolidateEndpoint, BreakdownCurrencyAndSeparateBooks) {
  server_.Workspace().activateCompanySession(7, "20512345678", "EMPRESA DEMO SAC");
  // The breakdown of 100 and 18 is kept and multiplied by 3.8: 380.00 and 68.40, 448.40 in all.
  base::Json usd = doc(118, {{"moneda", "USD"},
                             {"tipo_cambio", 3.8},
                             {"base_gravada", 100},
                             {"igv", 18},
                             {"libro", "RCE"},
                             {"serie", "F002"}});
  // An untaxed voucher: its whole total is the untaxed amount, so no base or IGV may be split out
  // of it.
  base::Json exempt = doc(50, {{"no_gravada", 50}, {"libro", "RCE"}, {"serie", "F003"}});
  // Names no register, so it goes to the requested sales book. Its bare total splits as 236 / 1.18
  // = 200 and 36.
  base::Json sale = doc(236, {{"serie", "E001"}});
  // The sale stands between the two purchases. The purchases book still comes first, as its
  // voucher came first, and the third voucher returns to it as M0002 instead of opening another
  // book.
  auto [j, text] = callJSON({{"libro", "VENTAS"}, {"periodo", "202401"}, {"documentos", {usd, sale, exempt}}});
  EXPECT_EQ(j.value("total_documentos", 0), 3);
  auto pdf = base::Base64Decode(j.value("pdf_base64", ""));
  ASSERT_TRUE(pdf);
  PdfFile f(*pdf);
  // The combined text would not show which book a row belongs to, so the PDF is decoded again and
  // read page by page.
  std::string purchases = squash(f.Text(1)), sales = squash(f.Text(2));
  EXPECT_NE(purchases.find("REGISTRO DE COMPRAS (FORMATO 8.1)"), std::string::npos) << purchases;
  EXPECT_NE(
      purchases.find("M0001 15/01/2024 01 F002 1 20100070970 PROVEEDOR SAC USD 3.800 380.00 68.40 0.00 0.00 448.40"),
      std::string::npos)
      << purchases;
  EXPECT_NE(purchases.find("M0002 15/01/2024 01 F003 1 20100070970 PROVEEDOR SAC PEN 1.000 0.00 0.00 50.00 0.00 50.00"),
            std::string::npos)
      << purchases;
  // The totals cover this book's two lines only: 448.40 + 50.00 = 498.40, without the sale's 236.
  EXPECT_NE(purchases.find("TOTALES (2 COMPROBANTES) 380.00 68.40 50.00 0.00 498.40"), std::string::npos) << purchases;
  EXPECT_NE(sales.find("REGISTRO DE VENTAS E INGRESOS (FORMATO 14.1)"), std::string::npos) << sales;
  EXPECT_NE(sales.find("M0001 15/01/2024 01 E001 1 20100070970 PROVEEDOR SAC PEN 1.000 200.00 36.00 0.00 0.00 236.00"),
            std::string::npos)
      << sales;
}

// Each dollar voucher in soles at its own rate, its rate printed; one
// without a rate stays out of the book and is named, never added at 1.000.
TEST_F(ConsolidateEndpoint, DollarVouchersAtTheirOwnRate) {
  server_.Workspace().activateCompanySession(7, "20512345678", "EMPRESA DEMO SAC");
  // One voucher and what should come of it. An empty line means that it is left out of the book,
  // and its soles are then not added.
  struct Case {
    std::string name;
    base::Json doc;
    std::string line;  // the printed line; empty when left out
    double soles;
  } cases[] = {
      // 100 + 18 at 3.8: 380.00 + 68.40 = 448.40.
      {"breakdown", doc(118, {{"moneda", "USD"}, {"tipo_cambio", 3.8}, {"base_gravada", 100}, {"igv", 18}}),
       "01 F001 1 20100070970 PROVEEDOR SAC USD 3.800 380.00 68.40 0.00 0.00 448.40", 448.40},
      // 100 at 3.752 = 375.20, split at 18 %: 375.20 / 1.18 = 317.97, IGV 57.23.
      {"total only", doc(100, {{"moneda", "usd"}, {"tipo_cambio", 3.752}, {"serie", "F002"}}),
       "01 F002 1 20100070970 PROVEEDOR SAC usd 3.752 317.97 57.23 0.00 0.00 375.20", 375.20},
      {"no rate", doc(4000, {{"moneda", "USD"}, {"serie", "F003"}}), "", 0},
      {"rate 0", doc(10, {{"moneda", "USD"}, {"tipo_cambio", 0}, {"serie", "F004"}}), "", 0},
      {"soles", doc(59, {{"serie", "F005"}}),
       "01 F005 1 20100070970 PROVEEDOR SAC PEN 1.000 50.00 9.00 0.00 0.00 59.00", 59},
  };
  base::Json docs = base::Json::array();
  for (const auto& c : cases) docs.push_back(c.doc);
  auto [j, text] = callJSON({{"libro", "COMPRAS"}, {"periodo", "202401"}, {"documentos", docs}});
  std::string t = squash(text);
  double sum = 0;
  // The expected sum is built from the same table as the rows, so the rows, the totals row and
  // total_importe are all held to one set of figures.
  for (const auto& c : cases) {
    if (c.line.empty()) continue;
    EXPECT_NE(t.find(c.line), std::string::npos) << c.name << "\n" << t;
    sum += c.soles;
  }
  // The series is the mark of a voucher left out: it may appear in errores but nowhere in the PDF.
  EXPECT_EQ(t.find("F003"), std::string::npos) << t;
  EXPECT_EQ(t.find("F004"), std::string::npos) << t;
  // Base 380.00 + 317.97 + 50.00, IGV 68.40 + 57.23 + 9.00, total 448.40 + 375.20 + 59.00.
  EXPECT_NE(t.find("TOTALES (3 COMPROBANTES) 747.97 134.63 0.00 0.00 882.60"), std::string::npos) << t;
  EXPECT_DOUBLE_EQ(sum, 882.60);
  EXPECT_EQ(j.value("total_documentos", 0), 3);
  EXPECT_EQ(j.value("documentos_recibidos", 0), 5);
  EXPECT_DOUBLE_EQ(j.value("total_importe", 0.0), 882.60);
  // The vouchers left out are named in the order they were sent, and a rate of 0 is reported like
  // a missing one.
  EXPECT_EQ(j["errores"], base::Json::array({"01 F003-1 en USD: sin tipo de cambio; no se incluyó en el libro",
                                             "01 F004-1 en USD: sin tipo de cambio; no se incluyó en el libro"}));
}

}  // namespace
}  // namespace qv::pdfconsolidate
