/*
 * Exercises the parser, the name key, the audit's arithmetic and the service's load path. The
 * parser and audit tests build small workbooks in memory from kList, whose rows collide on
 * purpose, and pass them straight to ParsePadron and ValidateItems. The service tests run against
 * a fake HTTP server, a temporary folder and a fixed clock, and the order of their scripted
 * replies matters because the list and the kept copy carry over from one call to the next.
 */
#include "ssco/padron.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "fakes/fake_server.h"
#include "fakes/ssco_workbook.h"

namespace qv::ssco {
namespace {

namespace fs = std::filesystem;
using fakes::FakeResponse;
using fakes::SSCORow;

// Each row is RUC, name, resolution, firm date and publication date. The first RUC has dashes, the
// third is one digit short of the minimum, the fourth row has the first one's name key under
// another RUC, and the fifth repeats the first RUC under another name.
const std::vector<SSCORow> kList = {
    {"20-100-066-603", "Ñandú S.A.C.", "RS 001-2024", "10/01/2024", "15/02/2024"},
    {"20555666777", "ALFA SERVICIOS EIRL", "", "", "3/4/2024"},
    {"1234567", "SIETE DIGITOS SAC", "RS 9", "", ""},
    {"20111222333", "nandu sac", "RS 002-2024", "", "01/03/2024"},
    {"20100066603", "ÑANDÚ S.A.C. (REPETIDO)", "RS 003-2024", "11/01/2024", "16/02/2024"},
};

// Noon UTC is 07:00 in Peru, so the date is 1 June in both; midnight UTC would still be 31 May
// there.
base::SysTime today() {
  return base::SysTime(std::chrono::sys_days(std::chrono::June / 1 / 2024)) + std::chrono::hours(12);
}

TEST(ParsePadron, KeysByDigitsAndName) {
  // Dates stored as date cells and as plain text must give the same list.
  for (bool dateCells : {true, false}) {
    SCOPED_TRACE(dateCells ? "date cells" : "text cells");
    auto p = ParsePadron(fakes::SSCOWorkbook(kList, dateCells), today());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Total, 3);  // the 7-digit row drops out; the repeated RUC replaces the first
    ASSERT_TRUE(p->PorRUC.contains("20100066603"));
    EXPECT_EQ(p->PorRUC.at("20100066603").Resolucion, "RS 003-2024");
    EXPECT_EQ(p->PorRUC.at("20100066603").FechaFirme, "11/01/2024");
    EXPECT_FALSE(p->PorRUC.contains("1234567"));
    // The first row with a name keeps it.
    ASSERT_TRUE(p->PorNombre.contains("NANDUSAC"));
    // Rows one and four both give "NANDUSAC". Row one keeps the key with its own resolution,
    // although row five has replaced it in the RUC map.
    EXPECT_EQ(p->PorNombre.at("NANDUSAC").RUC, "20100066603");
    EXPECT_EQ(p->PorNombre.at("NANDUSAC").Resolucion, "RS 001-2024");
    // The latest date is row two's "3/4/2024", read day first and padded; read month first it
    // would come out as 04/03/2024.
    EXPECT_EQ(p->FechaActualizacion, "03/04/2024");
  }
  // With no publication date at all, the list takes the day given by today().
  auto undated = ParsePadron(fakes::SSCOWorkbook({{"20555666777", "ALFA", "", "", ""}}), today());
  ASSERT_TRUE(undated);
  EXPECT_EQ(undated->FechaActualizacion, "01/06/2024");

  struct Bad {
    std::string bytes, error;
  } bad[] = {
      {"no es un libro", "abriendo archivo Excel: "},
      {fakes::SSCOWorkbook({{"123", "X", "", "", ""}}), "el padrón se descargó pero no contiene RUCs válidos"},
  };
  // Only the start of the message is compared, since the text after the prefix comes from the
  // workbook reader. The second workbook opens, but its RUC "123" is too short and no row is left.
  for (const auto& b : bad) {
    auto p = ParsePadron(b.bytes, today());
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().message().starts_with(b.error)) << p.error().message();
  }
}

TEST(NormalizarNombre, IgnoresCaseAccentsSpacesAndPunctuation) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"Ñandú S.A.C.", "NANDUSAC"},
      {" nandu  sac ", "NANDUSAC"},
      {"Café & Té 2", "CAFETE2"},
      {"...", ""},
      {"ANDRÉS-2 e.i.r.l", "ANDRES2EIRL"},
      {"Jose\xCC\x81 Ma\xCC\x83", "JOSEMA"},                                 // already decomposed
      {"caf\xE9 2", "CAF2"},                                                 // not UTF-8: its ASCII letters only
      {"\xEA\xB0\x80\xEF\xBC\xA1", "\xE1\x84\x80\xE1\x85\xA1\xEF\xBC\xA1"},  // syllable split, wide A kept
  };
  // Cases that are only spaces or punctuation must give an empty key, which the callers take as
  // "no name". The wide letter stays because the decomposition is canonical, without compatibility
  // mappings.
  for (const auto& c : cases) EXPECT_EQ(NormalizarNombre(c.in), c.want) << c.in;
}

TEST(ValidateItems, MatchesByRucThenByName) {
  auto p = ParsePadron(fakes::SSCOWorkbook(kList), today()).value();
  auto row = [](std::string ruc, std::string name, std::string igv) {
    sirerow::ProposalItem it;
    it.RUC = std::move(ruc);
    it.RazonSocial = std::move(name);
    it.IGV = std::move(igv);
    it.ImporteTotal = "1,000.50";
    return it;
  };
  // In order: a listed RUC under another name, a listed name under an unlisted RUC, a blank
  // supplier, a listed RUC written with a dash, and a supplier that matches nothing.
  auto rep = ValidateItems({row("20100066603", "OTRO", "0.06"), row("10999888777", " Nandu SAC ", "9"),
                            row("", "", "1"), row("20555-666777", "", "0.065"), row("10999888777", "NADIE", "5")},
                           p);
  EXPECT_EQ(rep.book, "RCE");
  EXPECT_EQ(rep.total_items, 5);
  EXPECT_EQ(rep.count_ssco, 2);
  EXPECT_EQ(rep.count_warning, 1);
  EXPECT_EQ(rep.count_ok, 2);
  // Rows one and four alone count; the 9 of the name match stays out. 0.125 is 12.5 cents, and
  // std::round takes the half away from zero, to 13.
  EXPECT_DOUBLE_EQ(rep.total_igv_riesgo, 0.13);  // 0.06 + 0.065 = 0.125
  const auto& items = *rep.items;
  EXPECT_EQ(items[0].estado, "SIN CAPACIDAD OPERATIVA");
  EXPECT_EQ(items[0].riesgo, "CRITICAL");
  EXPECT_EQ(items[0].detalle, "RS 003-2024 | firme 11/01/2024 | pub. 16/02/2024");
  EXPECT_EQ(items[1].estado, "REVISAR (coincide nombre)");
  EXPECT_EQ(items[1].coincide_por, "NOMBRE");
  // The name match reports RS 001-2024, from the first row with that name, while the RUC match
  // above reports RS 003-2024, from the last row with that RUC.
  EXPECT_EQ(items[1].detalle, "RUC en padrón: 20100066603 | RS 001-2024 | firme 10/01/2024 | pub. 15/02/2024");
  EXPECT_EQ(items[1].razon_social, "Nandu SAC");
  EXPECT_EQ(items[2].estado, "NO REGISTRADO");
  EXPECT_EQ(items[2].coincide_por, "-");
  EXPECT_EQ(items[3].ruc, "20555666777");
  EXPECT_EQ(items[3].detalle, "pub. 03/04/2024");
  EXPECT_EQ(items[4].detalle, "");
  EXPECT_DOUBLE_EQ(items[4].importe_total, 1000.5);

  // A decimal comma typed into a draft row reads; an amount that does not
  // read is named in the detail and adds nothing to the IGV at risk.
  auto typed = ValidateItems({row("20100066603", "OTRO", "0,06"), row("20100066603", "OTRO", "1,234")}, p);
  EXPECT_DOUBLE_EQ(typed.total_igv_riesgo, 0.06);
  EXPECT_DOUBLE_EQ((*typed.items)[0].igv, 0.06);
  // rfind from position 0 compares only the beginning. The error comes after the list's details,
  // and the IGV is the one named because the total "1,000.50" reads.
  EXPECT_EQ(
      (*typed.items)[1].detalle.rfind("RS 003-2024 | firme 11/01/2024 | pub. 16/02/2024 | IGV: el importe \"1,234\" "
                                      "es ambiguo",
                                      0),
      0u)
      << (*typed.items)[1].detalle;
  EXPECT_TRUE(std::isnan((*typed.items)[1].igv));  // none, never 0
  EXPECT_TRUE(typed.ToJSON()["items"][1]["igv"].is_null());
}

// The IGV at risk is in soles: a dollar voucher counts at its own rate.
TEST(ValidateItems, TotalsTheIGVAtRiskInSoles) {
  auto p = ParsePadron(fakes::SSCOWorkbook(kList), today()).value();
  auto row = [](std::string igv, std::string moneda, std::string tc) {
    sirerow::ProposalItem it;
    it.RUC = "20100066603";
    it.IGV = std::move(igv);
    it.Moneda = std::move(moneda);
    it.TipoCambio = std::move(tc);
    return it;
  };
  // 2,307.69 soles + 18.11 dollars at 3.742 (67.77 soles) = 2,375.46.
  auto rep = ValidateItems({row("2,307.69", "PEN", ""), row("18.11", "USD", "3.742")}, p);
  EXPECT_DOUBLE_EQ(rep.total_igv_riesgo, 2375.46);
  EXPECT_DOUBLE_EQ((*rep.items)[1].igv, 18.11);  // the row keeps its own currency's amount
  // Without a rate a foreign IGV cannot be put in soles: left out, and said.
  auto norate = ValidateItems({row("100", "", ""), row("18.11", "USD", "0")}, p);
  EXPECT_DOUBLE_EQ(norate.total_igv_riesgo, 100);
  EXPECT_NE((*norate.items)[1].detalle.find("IGV en USD sin tipo de cambio"), std::string::npos);
}

// Every IGV column of a listed supplier's row that gives credit is at risk,
// each currency at its row's rate; the IGV destined to non-taxed sales is
// not credit. Hand figures.
TEST(ValidateItems, CountsEveryIGVColumn) {
  auto p = ParsePadron(fakes::SSCOWorkbook(kList), today()).value();
  // The fields from igv to tc are the texts put in the row's columns; the last two are the
  // expected results, in the row's currency and in soles.
  struct Case {
    const char *ruc, *igv, *mixed, *nonTaxed, *igv10, *moneda, *tc;
    double rowIGV;  // in the row's currency
    double soles;   // what it adds to the IGV at risk
  } cases[] = {
      {"20100066603", "972.95", "180.00", "", "", "PEN", "", 1152.95, 1152.95},
      {"20100066603", "", "", "", "50.00", "", "", 50.00, 50.00},
      {"20100066603", "", "", "18.00", "", "PEN", "", 0, 0},
      {"20100066603", "0.00", "100.00", "", "", "USD", "3.750", 100.00, 375.00},  // 100 x 3.750
      {"20100066603", "36.00", "", "", "10.00", "USD", "3.760", 46.00, 172.96},   // 46 x 3.760
      {"10999888777", "90.00", "500.00", "", "", "PEN", "", 590.00, 0},           // not listed
  };
  std::vector<sirerow::ProposalItem> rows;
  double want = 0;
  for (const auto& c : cases) {
    sirerow::ProposalItem it;
    it.RUC = c.ruc;
    it.RazonSocial = "OTRO";
    it.IGV = c.igv;
    it.GravYNoGravIGV = c.mixed;
    it.NoGravIGV = c.nonTaxed;
    it.IGV10 = c.igv10;
    it.Moneda = c.moneda;
    it.TipoCambio = c.tc;
    rows.push_back(std::move(it));
    want += c.soles;
  }
  auto rep = ValidateItems(rows, p);
  // The audit shows the IGV of unlisted suppliers as well: the last case reports 590.00 yet adds
  // nothing. The tolerance allows for sums of doubles.
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_NEAR((*rep.items)[i].igv, cases[i].rowIGV, 1e-9) << i;
  // Checks the table against a total worked out by hand: 1152.95 + 50.00 + 0 + 375.00 + 172.96 +
  // 0.
  EXPECT_DOUBLE_EQ(want, 1750.91);
  EXPECT_DOUBLE_EQ(rep.total_igv_riesgo, 1750.91);

  // A column that does not read is named, and the row adds nothing.
  sirerow::ProposalItem bad = rows[0];
  bad.GravYNoGravIGV = "1,234";
  auto unread = ValidateItems({bad}, p);
  EXPECT_DOUBLE_EQ(unread.total_igv_riesgo, 0);
  EXPECT_NE((*unread.items)[0].detalle.find("Grav. y no Grav. IGV: el importe \"1,234\""), std::string::npos)
      << (*unread.items)[0].detalle;
}

// Gives each test its own folder, fake server and service. Calling make again opens a second
// service on the same folder and address with nothing in memory, which is how the tests imitate a
// restart or a smaller download limit.
class SSCOService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs in parallel from sharing a folder; remove_all
    // clears what an earlier run may have left under the same name.
    dir_ = fs::temp_directory_path() / ("qv-ssco-svc-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    svc_ = make(1 << 20);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::shared_ptr<Service> make(size_t cap) {
    return Service::New(
        dir_ / "ssco",
        {.url = srv_.URL() + kPath, .max_download = cap, .clock = std::make_shared<base::FakeClock>(today())});
  }
  // A missing file reads as "", so comparing with a workbook's bytes also proves that the copy
  // exists.
  std::string kept() { return base::ReadFile(dir_ / "ssco" / "padron_ssco.xlsx").value_or(""); }

  static constexpr const char* kPath = "/padronesnotificaciones/ssco/sujesincapacidadOperativa.xlsx";
  fs::path dir_;
  fakes::FakeServer srv_;
  std::shared_ptr<Service> svc_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(SSCOService, LoadsOnceKeepsACopyAndFallsBackToIt) {
  const std::string first = fakes::SSCOWorkbook(kList);
  const std::string second = fakes::SSCOWorkbook({kList[1]});
  // One reply is used per download, in this order: a good list, a shorter one, a page that is no
  // workbook, and a server error. Calls answered from memory use none.
  srv_.Script("GET", kPath,
              {FakeResponse{.body = first, .content_type = "application/octet-stream"},
               FakeResponse{.body = second, .content_type = "application/octet-stream"},
               FakeResponse{.status = 200, .body = "<html>mantenimiento</html>", .content_type = "text/html"},
               FakeResponse{.status = 503, .body = ""}});
  auto p = svc_->GetPadron(ctx_, false).value();
  EXPECT_FALSE(p->DesdeCache);
  EXPECT_EQ(p->Total, 3);
  EXPECT_EQ(kept(), first);
  // Compares pointers: the very same list object is returned, not an equal one.
  EXPECT_EQ(svc_->GetPadron(ctx_, false).value(), p);  // no second download
  EXPECT_EQ(srv_.Count("GET", kPath), 1u);
  auto req = srv_.Received()[0];
  EXPECT_TRUE(req.Header("User-Agent").starts_with("Mozilla/5.0 (Windows NT 10.0; Win64; x64)"));
  EXPECT_TRUE(req.Header("Accept").starts_with("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"));

  // A forced load downloads again and replaces the list and the copy.
  auto p2 = svc_->GetPadron(ctx_, true).value();
  EXPECT_EQ(p2->Total, 1);
  EXPECT_EQ(kept(), second);
  EXPECT_EQ(p->Total, 3);  // the earlier list is left as it was

  // A download that is no workbook fails the load and touches nothing.
  auto broken = svc_->GetPadron(ctx_, true);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("error al procesar padrón SSCO: abriendo archivo Excel: "))
      << broken.error().message();
  // The copy is written only after a successful parse, so the maintenance page never reached it.
  EXPECT_EQ(kept(), second);
  // An unforced call after the failed load still gets the second list from memory.
  EXPECT_EQ(svc_->GetPadron(ctx_, false).value(), p2);

  // SUNAT down: the kept copy serves.
  auto cached = svc_->GetPadron(ctx_, true).value();
  // Total 1 shows that the copy comes from the second download, not from the first with its 3.
  EXPECT_TRUE(cached->DesdeCache);
  EXPECT_EQ(cached->Total, 1);

  // A new process with SUNAT down reads the copy on its first audit.
  auto fromCopy = make(1 << 20)->GetPadron(ctx_, false).value();
  EXPECT_TRUE(fromCopy->DesdeCache);
}

TEST_F(SSCOService, FailsWithoutDownloadOrCopy) {
  srv_.Script("GET", kPath, {FakeResponse{.status = 404, .body = "no"}});
  auto p = svc_->GetPadron(ctx_, false);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "no se pudo descargar el padrón SSCO de SUNAT (código HTTP inesperado de SUNAT: 404) y no existe copia "
            "local previa");
  // A 200 with no body is not a failed download, so the message differs from the 404 case and
  // carries no cause.
  srv_.Script("GET", kPath, {FakeResponse{.status = 200, .body = ""}});
  EXPECT_EQ(svc_->GetPadron(ctx_, false).error().message(), "no se pudo obtener el padrón SSCO");
}

TEST_F(SSCOService, AnOversizedDownloadCountsAsFailed) {
  const std::string small = fakes::SSCOWorkbook({kList[1]});
  // The copy is planted by hand, so whatever the service returns from it cannot come from an
  // earlier download.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "ssco" / "padron_ssco.xlsx", small, 0644));
  std::string big = fakes::SSCOWorkbook(kList);
  // The padding takes the body past the limit of small.size() + 1000 set below, so the size alone
  // has to make the download fail.
  big.append(8192, ' ');
  svc_ = make(small.size() + 1000);
  srv_.Script("GET", kPath, {FakeResponse{.body = big, .content_type = "application/octet-stream"}});
  auto p = svc_->GetPadron(ctx_, false).value();
  EXPECT_TRUE(p->DesdeCache);
  EXPECT_EQ(p->Total, 1);
  // The rejected download must not replace the copy that has just served.
  EXPECT_EQ(kept(), small);
}

}  // namespace
}  // namespace qv::ssco
