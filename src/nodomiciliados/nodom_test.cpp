/*
 * Runs GenerateSIREPackage on small lists made by rec and compares names, lines, totals, messages
 * and archive bytes with figures worked out by hand. The clock is fixed, so the period used for an
 * empty one is known. The archive is opened with libzip through readBack, and firstStamp looks at
 * its raw bytes for the date, on which repeatable output depends.
 */
#include "nodomiciliados/nodom.h"

#include <gtest/gtest.h>

#include <zip.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/encoding.h"
#include "base/fields.h"
#include "base/json.h"
#include "base/strings.h"

namespace qv::nodomiciliados {
namespace {

// Has to pass base::Ruc::Valid, or the service returns before it builds anything.
constexpr const char* kRUC = "20100066603";

struct ZipEntry {
  std::string name;
  int method = -1;
  std::string data;
};

// The entries as libzip reads them.
std::vector<ZipEntry> readBack(const std::string& bytes) {
  std::vector<ZipEntry> out;
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 leaves the buffer with the caller: libzip reads it in place, so bytes must stay alive
  // until zip_close.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  // ZIP_CHECKCONS makes the opening fail on an archive whose headers disagree with each other.
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze);
  if (!z) {
    // A failed opening leaves the source with the caller, while a successful one hands it to the
    // archive. The empty result then fails the size checks in the tests.
    zip_source_free(src);
    zip_error_fini(&ze);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    // The text is sized first because zip_fread fills it in place; an empty entry skips the read.
    ZipEntry e{st.name, st.comp_method, std::string(st.size, '\0')};
    zip_file_t* f = zip_fopen_index(z, i, 0);
    if (st.size) zip_fread(f, e.data.data(), st.size);
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_close(z);
  zip_error_fini(&ze);
  return out;
}

// DOS time and date of the first local header (bytes 10 to 13).
uint32_t firstStamp(const std::string& zip) {
  uint32_t v = 0;
  // ZIP fields are little-endian, so the bytes are taken from the highest down: the date lands in
  // the upper 16 bits and the time in the lower. The archive must have at least 14 bytes.
  for (int i = 13; i >= 10; --i) v = (v << 8) | static_cast<unsigned char>(zip[i]);
  return v;
}

std::shared_ptr<base::Clock> clock2026() {
  return std::make_shared<base::FakeClock>(base::SysTime(std::chrono::seconds(1768057200)));  // 2026-01-10
}

// Fills what a record needs to be accepted and leaves type, series and country empty, so lines
// show the defaults. A rate of 0 stands for a record without its own.
RegistroNoDom rec(std::string numero, double valor, double rate, std::string moneda = "USD") {
  RegistroNoDom r;
  r.FechaEmision = "2024-03-05";
  r.NumeroCPE = std::move(numero);
  r.ValorAdquisicion = valor;
  r.TipoCambio = rate;
  r.Moneda = std::move(moneda);
  r.RazonSocialNoDom = "CLOUD INC";
  return r;
}

TEST(NoDom, RecordLineAndTotals) {
  Service svc(clock2026());
  auto r = rec("INV-9", 0, 3.5);
  // With ValorAdquisicion at 0 the total is used: 100 at 3.5 is 350.00, and 18 % of that is 63.00.
  r.ImporteTotal = 100;
  // The bar has to come out as a space, or it would add a field to the line.
  r.TaxID = "US|123";
  auto withIgv = rec("INV-10", 0, 3.5);
  withIgv.ImporteTotal = 100;
  withIgv.IGVPagadoNoDom = 70;
  auto p = svc.GenerateSIREPackage(kRUC, "2024-03", {r, withIgv}, 0);
  EXPECT_EQ(p.NombreTXT, "LE2010006660320240300080500001112.txt");
  EXPECT_EQ(p.NombreZIP, "LE2010006660320240300080500001112.zip");
  auto lines = base::Split(p.ContenidoTXT, "\r\n");
  // Two lines and the empty piece after the last line break.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "20240300|M000001|M000001|05/03/2024|91|INV|INV-9|350.00|0.00|350.00|||||63.00|USD|3.500|9249|CLOUD INC||"
            "US 123|||||||350.00|0.00|350.00|0.00|0.00|00||18|||1|");
  EXPECT_EQ(base::Split(lines[0], "|").size(), 39u);  // 38 fields and the closing bar
  EXPECT_NE(lines[1].find("|350.00|||||70.00|USD|"), std::string::npos);
  EXPECT_EQ(p.TotalRegistros, 2);
  EXPECT_DOUBLE_EQ(p.TotalAdquisicion, 700.00);
  // 63.00 computed for the first record plus the 70.00 the second one brings.
  EXPECT_DOUBLE_EQ(p.TotalIGV, 133.00);
  EXPECT_TRUE(p.Errores.empty());
}

// The shared table of hand figures: the rule and the file's line agree.
TEST(NoDom, UtilizacionTable) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/src/nodomiciliados/testdata/utilizacion.json");
  std::stringstream text;
  text << in.rdbuf();
  auto table = base::ParseJSON(text.str());
  ASSERT_TRUE(table && table->contains("cases"));
  Service svc(clock2026());
  for (const auto& c : (*table)["cases"]) {
    const std::string what = c.dump(), soles = c["soles"], igv = c["igv"];
    // The function knows no currency, so the test passes 1 for soles; the service makes that
    // choice itself from the record's currency.
    auto [b, tax] = CalculateIGVUtilizacion(c["amount"].get<double>(),
                                            c["currency"].get<std::string>() == "PEN" ? 1.0 : c["rate"].get<double>());
    EXPECT_EQ(base::FormatDecimal(b, 2), soles) << what;
    EXPECT_EQ(base::FormatDecimal(tax, 2), igv) << what;
    auto p = svc.GenerateSIREPackage(
        kRUC, "202403",
        {rec("A-1", c["amount"].get<double>(), c["rate"].get<double>(), c["currency"].get<std::string>())}, 0);
    auto f = base::Split(p.ContenidoTXT, "|");
    // A refused record leaves no text, so this stops the test before the fields below are read out
    // of bounds.
    ASSERT_GT(f.size(), 15u) << what;
    // Counting from 0, field 7 is the base and field 14 the IGV, after four empty fields.
    EXPECT_EQ(f[7], soles) << what;
    EXPECT_EQ(f[14], igv) << what;
  }
}

TEST(NoDom, RejectedRecordsAndRates) {
  Service svc(clock2026());
  auto noRate = rec("A-3", 10, 0, "EUR");
  auto soles = rec("A-4", 10, 3.75, "PEN");  // soles are never converted
  auto ownRate = rec("A-5", 10, 3.8);
  auto badDate = rec("A-6", 10, 3.8);
  badDate.FechaEmision = "2024.03.05";
  // Only the third and fourth records pass. 1e13 is past the amount limit and 2e6 past the rate
  // limit of a million.
  auto p = svc.GenerateSIREPackage(
      kRUC, "202403", {rec("", 10, 3.8), noRate, soles, ownRate, badDate, rec("A-7", 1e13, 3.8), rec("A-8", 10, 2e6)},
      0);
  EXPECT_EQ(p.Errores,
            (std::vector<std::string>{"Registro 1: Falta número de comprobante", "Registro 2: Falta tipo de cambio",
                                      "Registro 5: Fecha de emisión inválida (2024.03.05)",
                                      "Registro 6: Importe o tipo de cambio fuera de rango",
                                      "Registro 7: Importe o tipo de cambio fuera de rango"}));
  EXPECT_EQ(p.TotalRegistros, 2);
  auto lines = base::Split(p.ContenidoTXT, "\r\n");
  ASSERT_EQ(lines.size(), 3u);
  // The first line written still carries the record's position in the list, 3.
  EXPECT_TRUE(lines[0].starts_with("20240300|M000003|M000003|"));
  EXPECT_NE(lines[0].find("|10.00|0.00|10.00|||||1.80|PEN|1.000|"), std::string::npos);
  EXPECT_NE(lines[1].find("|38.00|0.00|38.00|||||6.84|USD|3.800|"), std::string::npos);
  // The request's rate serves records without their own.
  auto q = svc.GenerateSIREPackage(kRUC, "202403", {noRate}, 4.1);
  // 10 at 4.1 is 41.00, with 7.38 of IGV.
  EXPECT_NE(q.ContenidoTXT.find("|41.00|0.00|41.00|||||7.38|EUR|4.100|"), std::string::npos);
  EXPECT_TRUE(q.Errores.empty());

  // The record itself is good, so the RUC alone must stop the package, with one message and no
  // archive.
  auto bad = svc.GenerateSIREPackage("123", "202403", {ownRate}, 0);
  EXPECT_EQ(bad.Errores, std::vector<std::string>{"Seleccione una empresa activa con RUC válido de 11 dígitos"});
  EXPECT_TRUE(bad.ZIPBase64.empty());
}

TEST(NoDom, DeterministicOneEntryZip) {
  Service svc(clock2026());
  const std::vector<RegistroNoDom> items = {rec("A-1", 10, 3.8), rec("A-2", 20, 3.8)};
  auto a = svc.GenerateSIREPackage(kRUC, "202403", items, 0);
  auto b = svc.GenerateSIREPackage(kRUC, "202403", items, 0);
  EXPECT_EQ(a.ZIPBase64, b.ZIPBase64);
  auto raw = base::Base64Decode(a.ZIPBase64);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, a.ZIP);
  // Read back with libzip: one deflated entry under the TXT name, dated
  // 1980-01-01 00:00 whenever it is made.
  auto z = readBack(a.ZIP);
  ASSERT_EQ(z.size(), 1u);
  EXPECT_EQ(z[0].name, a.NombreTXT);
  EXPECT_EQ(z[0].method, ZIP_CM_DEFLATE);
  EXPECT_EQ(z[0].data, a.ContenidoTXT);
  // A DOS date holds the years since 1980, then the month from bit 5 and the day in the low bits:
  // 0 years, 1 << 5 and 1 make 0x21.
  EXPECT_EQ(firstStamp(a.ZIP), 0x21u << 16);  // time 0, date day 1 month 1 of 1980

  // An empty list: indicator 0, one empty entry.
  auto e = svc.GenerateSIREPackage(kRUC, "", {}, 0);
  // The period 202601 comes from the fixed clock, as none was given.
  EXPECT_EQ(e.NombreTXT, "LE2010006660320260100080500001012.txt");
  auto ez = readBack(e.ZIP);
  ASSERT_EQ(ez.size(), 1u);
  EXPECT_EQ(ez[0].data, "");
}

}  // namespace
}  // namespace qv::nodomiciliados
