/*
 * Covers the client at two levels. Month splitting, form encoding and table parsing are called
 * directly on literal input, while sign-in and search run against a fake portal whose received
 * requests are then counted and compared. Portal ties that fake to settings that name it as all
 * three hosts, and the tests build a separate client for each sign-in. Expected totals rest on
 * repeated receipts being merged and annulled ones staying out of the currency totals.
 */
#include "rxh/sol_client.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "fakes/sol_fake.h"

namespace qv::rxh {
namespace {

using namespace std::chrono;
using fakes::FakeSOL;

// Drops the year, so a range over New Year reads "31/12-31/12" and "01/01-01/01".
std::string dmyOf(sys_days d) {
  year_month_day y{d};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u/%02u", static_cast<unsigned>(y.day()), static_cast<unsigned>(y.month()));
  return buf;
}

// The first and last chunks are clipped to the range and those between cover whole months, leap
// day included. An inverted range gives no chunks rather than an error.
TEST(SolClient, SplitByMonth) {
  struct Case {
    sys_days from, to;
    std::vector<std::string> want;  // "DD/MM-DD/MM"
  } cases[] = {
      {2024y / 1 / 15, 2024y / 3 / 10, {"15/01-31/01", "01/02-29/02", "01/03-10/03"}},
      {2023y / 2 / 1, 2023y / 2 / 28, {"01/02-28/02"}},
      {2024y / 12 / 31, 2025y / 1 / 1, {"31/12-31/12", "01/01-01/01"}},
      {2024y / 3 / 2, 2024y / 3 / 1, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& ch : SplitByMonth(c.from, c.to)) got.push_back(dmyOf(ch.Inicio) + "-" + dmyOf(ch.Fin));
    EXPECT_EQ(got, c.want);
  }
}

TEST(SolClient, FormsGoOutInKeyByteOrder) {
  // A space goes out as "+" and "&" as "%26", and the unused captcha and dni keys are still sent
  // with empty values.
  EXPECT_EQ(LoginForm("20100066603", "USUARIO1", "p a&ss", "https://m/x", "st"),
            "captcha=&custom_ruc=20100066603&dni=&j_password=p+a%26ss&j_username=USUARIO1&lang=es-PE&originalUrl="
            "https%3A%2F%2Fm%2Fx&state=st&tipo=2");
  DateChunk c{2024y / 2 / 1, 2024y / 2 / 29};
  EXPECT_EQ(SearchChunkForm("RECIBIDOS", c),
            "accion=CapturaCriterioConsulatRec1&fec_desde=01%2F02%2F2024&fec_hasta=29%2F02%2F2024&num_comprob=&"
            "num_serie=&ruc_emisor=&tipocomprobante=01%3B02%3B03%3B&tipocomprobante1=01&tipocomprobante1=02&"
            "tipocomprobante1=03&tipoestado=00");
  // Mode "1" selects the other query: it drops ruc_emisor and adds cod_docide, indicadoralta,
  // num_docide and proceso. Both forms send the document types twice, as one joined list and as a
  // repeated key.
  EXPECT_EQ(SearchChunkForm("1", c),
            "accion=CapturaCriterioBusqueda1&cod_docide=-&fec_desde=01%2F02%2F2024&fec_hasta=29%2F02%2F2024&"
            "indicadoralta=PNAT&num_comprob=&num_docide=&num_serie=&proceso=31196ALTA&tipocomprobante=01%3B02%3B03%"
            "3B&tipocomprobante1=01&tipocomprobante1=02&tipocomprobante1=03&tipoestado=00");
}

// Builds a result row from the first cells of a fixed list, so cells may be at most 20. Only the
// number column can be replaced.
std::string row(int cells, const char* numero = "E001-0000057") {
  std::string out = "<tr>";
  const char* vals[20] = {
      "2024-03-05",  "RHE",    numero, "NO ANULADO", "RUC", "10445566778", "PEREZ&nbsp; JUAN", "A",    "NO", "Soles",
      "S/ 1,500.00", "120.00", "0",    "0",          "0",   "0",           "1,380.00",         "0.00", "x",  "y"};
  for (int i = 0; i < cells; ++i) out += std::string("<td>") + vals[i] + "</td>";
  return out + "</tr>";
}

// Rows count only in a table whose header carries the exact class word "beta", and need at least
// 18 cells. Tag and attribute names may be in either case.
TEST(SolClient, ParseSearchHTMLTable) {
  struct Case {
    const char* name;
    std::string html;
    size_t rows;
    int64_t total;
  } cases[] = {
      {"header with two classes",
       "<table><tr class='beta header'><th>F</th></tr>" + row(18) + row(20) + "</table><span>1 a 2 de 2</span>", 2, 2},
      {"class word is case-sensitive", "<table><tr class='Beta'><th>F</th></tr>" + row(18) + "</table>", 0, 0},
      {"short rows skipped", "<TABLE><TR CLASS='beta'><TD>F</TD></TR>" + row(17) + row(18) + "</TABLE>1 A 20 DE 57", 1,
       57},
      {"empty", "  ", 0, 0},
  };
  for (const auto& c : cases) {
    auto p = ParseSearchHTML(c.html);
    EXPECT_EQ(p.rows.size(), c.rows) << c.name;
    // The total is read from the "1 a 20 de 57" text, not counted: the third case keeps one row
    // yet reports 57.
    EXPECT_EQ(p.total, c.total) << c.name;
  }
  auto p = ParseSearchHTML("<table><tr class='beta'></tr>" + row(20) + row(18, "E001") + "</table>");
  ASSERT_EQ(p.rows.size(), 2u);
  const auto& r = p.rows[0];
  EXPECT_EQ(r.FechaEmision, "05/03/2024");
  // "E001-0000057" splits at the dash into series and number, and the number loses its leading
  // zeros.
  EXPECT_EQ(r.Serie, "E001");
  EXPECT_EQ(r.Numero, "57");
  EXPECT_EQ(r.Nombre, "PEREZ JUAN");
  EXPECT_EQ(r.Moneda, "SOLES");
  // The currency sign and the thousands comma are dropped: "S/ 1,500.00" reads as 1500.
  EXPECT_EQ(r.RentaBruta, 1500);
  EXPECT_EQ(r.RentaNeta, 1380);
  EXPECT_EQ(p.rows[1].Serie, "");  // no dash: number only
}

struct Portal {
  FakeSOL fake;
  SOLSettings settings() {
    SOLSettings s;
    s.securityURL = fake.BaseURL("api-seguridad.sunat.test");
    s.menuURL = fake.BaseURL("e-menu.sunat.test");
    s.reciboURL = fake.BaseURL("ww1.sunat.test");
    s.clientID = "00000000-0000-4000-8000-000000000000";
    s.state = "c3RhdGU=";
    s.resolve = fake.Resolve();
    // Replaces the default pause of 200 ms so that the paging test stays quick.
    s.pageDelay = milliseconds(1);
    return s;
  }
  size_t count(const char* path) { return fake.Server().Count("POST", path); }
};

TEST(SolClient, SearchesMonthsPagesAndEncodings) {
  Portal p;
  auto jan = FakeSOL::Rows(57, "01/2024");
  // Positions 3 and 25 fall on different pages, so the merge has to work across pages: 57 rows
  // sent, 56 receipts kept.
  jan[25] = jan[3];  // the same receipt on two pages
  p.fake.SetMonth("RECIBIDOS", "01/2024", jan);
  auto feb = FakeSOL::Rows(21, "02/2024", "10778899001");
  feb[0].nombre = "NÚÑEZ PEÑA";
  feb[1].estado = "ANULADO";
  p.fake.SetMonth("RECIBIDOS", "02/2024", feb);
  // February is served in Windows-1252, so the accented name set above is found only if the client
  // converts the page to UTF-8.
  p.fake.SetWindows1252("02/2024");
  p.fake.SetMonth("RECIBIDOS", "03/2024", FakeSOL::Rows(3, "03/2024", "10999999991"));

  SOLClient c(p.settings());
  auto ctx = base::Context::Background();
  // The padded RUC shows that sign-in trims it, and the lower-case mode below must still reach the
  // data set under "RECIBIDOS".
  ASSERT_TRUE(c.Login(ctx, " 20100066603 ", "USUARIO1", "clave-secreta").has_value());
  SearchParams sp{"recibidos", 2024y / 1 / 15, 2024y / 3 / 10, true, "20100066603", "MI EMPRESA"};
  auto res = c.Search(ctx, sp);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->Total, 56 + 21 + 3);
  EXPECT_EQ(res->Periodo, "");
  EXPECT_EQ(res->FechaInicio, "2024-01-15");
  EXPECT_EQ(res->FechaFin, "2024-03-10");
  EXPECT_EQ(p.count("/ol-ti-itreciboelectronico/cpelec001Alias"), 3u);
  // 57 rows: pages 1 and 2 after the first; 21 rows: page 1; 3 rows: none.
  EXPECT_EQ(p.count("/ol-ti-itreciboelectronico/listadobusquedarecep1.jsp"), 3u);
  bool found = false;
  for (const auto& r : res->Items)
    if (r.Nombre == "NÚÑEZ PEÑA") found = true;
  EXPECT_TRUE(found);
  ASSERT_EQ(res->Totales.size(), 1u);
  // Of the 80 receipts, the annulled one is listed but not counted here.
  EXPECT_EQ(res->Totales[0].Cantidad, 79);
  std::vector<std::string> froms;
  for (const auto& r : p.fake.Server().Received())
    if (r.path == "/ol-ti-itreciboelectronico/cpelec001Alias")
      froms.push_back(r.Param("fec_desde") + "-" + r.Param("fec_hasta"));
  EXPECT_EQ(froms,
            (std::vector<std::string>{"15/01/2024-31/01/2024", "01/02/2024-29/02/2024", "01/03/2024-10/03/2024"}));
}

TEST(SolClient, Refusals) {
  Portal p;
  p.fake.SetMonth("RECIBIDOS", "01/2024", FakeSOL::Rows(2, "01/2024"));
  auto ctx = base::Context::Background();
  {
    SOLClient c(p.settings());
    auto st = c.Login(ctx, "20100066603", "USUARIO1", "otra");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "SUNAT rechazó las credenciales SOL (verifique RUC, Usuario SOL y Clave SOL)");
    // A user made only of blanks counts as missing.
    EXPECT_EQ(c.Login(ctx, "20100066603", " ", "x").error().message(),
              "faltan credenciales SOL (RUC, Usuario SOL o Clave SOL) para consultar RxH en SUNAT");
  }
  {
    SOLClient c(p.settings());
    ASSERT_TRUE(c.Login(ctx, "20100066603", "USUARIO1", "clave-secreta").has_value());
    // Sign-in has already succeeded, so the failure must come from the search noticing that the
    // session is gone.
    p.fake.ExpireSession(true);
    auto res = c.Search(ctx, {"RECIBIDOS", 2024y / 1 / 1, 2024y / 1 / 31, true, "20100066603", ""});
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), "la sesión en SUNAT SOL expiró o no fue autorizada; verifique su Clave SOL");
    p.fake.ExpireSession(false);
    auto bad = c.Search(ctx, {"RECIBIDOS", 2024y / 2 / 1, 2024y / 1 / 31, true, "", ""});
    EXPECT_EQ(bad.error().message(), "la fecha inicial no puede ser mayor a la fecha final");
  }
  {
    // A portal that does not answer the menu.
    SOLSettings s = p.settings();
    s.menuURL = "http://127.0.0.1:9";
    SOLClient c(s);
    auto res = c.Search(ctx, {"RECIBIDOS", 2024y / 1 / 1, 2024y / 1 / 31, true, "", ""});
    ASSERT_FALSE(res.has_value());
    // Only the prefix is compared, because the rest of the message depends on the transport error.
    EXPECT_TRUE(res.error().message().starts_with("abriendo consulta RxH en menú SUNAT: ")) << res.error().message();
  }
}

}  // namespace
}  // namespace qv::rxh
