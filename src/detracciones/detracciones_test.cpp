/*
 * Checks the catalogue, the invoice and voucher evaluation and the bank batch file against fixed
 * expected values. The evaluation cases run on the embedded rate table, so a change to that
 * table's rows can move the expected percentages, counts and positions here; only the parsing case
 * brings its own text. The small builders produce valid vouchers, notes and batch lines, and each
 * test then spoils one field to reach one rule. Warnings and rejections are compared as whole
 * lists, so their wording and order are part of what is pinned.
 */
#include "detracciones/detracciones.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace qv::detracciones {
namespace {

TEST(DetraccionesTest, CatalogueListsEachCodeInForceOnce) {
  auto all = GetRepository().Listar();
  // ASSERT stops the test here, because front(), back() and all[15] below need a catalogue of the
  // expected size.
  ASSERT_EQ(all.size(), 39u);
  EXPECT_EQ(all.front().Codigo, "001");
  EXPECT_EQ(all.back().Codigo, "041");
  int n022 = 0;
  for (const auto& t : all) n022 += t.Codigo == "022";
  EXPECT_EQ(n022, 1);
  // The code is given with blanks around it, so the lookup has to trim before comparing.
  auto t022 = GetRepository().BuscarPorCodigo(" 022 ");
  ASSERT_TRUE(t022);
  EXPECT_EQ(t022->Porcentaje, 12);
  EXPECT_EQ(t022->Desde, "2018-04-01");
  EXPECT_EQ(all[15].Codigo, "012");  // its position in the text
  auto view = CatView(*t022);
  EXPECT_EQ(base::EncodeJSON(view),
            R"({"codigo":"022","descripcion":"OTROS SERVICIOS EMPRESARIALES","tasa":12,"porcentaje":12,)"
            R"("importe_min":700,"monto_minimo":700,"norma":"Anexo 3"})");

  // Codes without a row in force keep every row, in text order.
  auto parsed = ParseCatalogue(
      "BIEN\t006\tA\t2\t12\t700\t2001-01-01\t2004-12-31\tB\nBIEN\t006\tA\t2\t10\t700\t2005-01-01\t2014-12-31\tB\n"
      "BIEN\t022\tX\t3\t10\t700\t2015-01-01\t2018-03-31\nBIEN\t022\tX\t3\t12\t700\t2018-04-"
      "01\nREGLA\ta\tb\tc\td\te\tf\n"
      "BIEN\t099\tcorta\t3\t1\t1\n");
  // Both ended 006 rows stay, the ended 022 row gives way to the one in force, and the REGLA row
  // is ignored. The 099 row is dropped: it stops after its minimum amount, with no start date.
  // That makes 2 + 1 = 3.
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0].Porcentaje, 12);
  EXPECT_EQ(parsed[1].Porcentaje, 10);
  EXPECT_EQ(parsed[2].Codigo, "022");
  EXPECT_EQ(parsed[2].Porcentaje, 12);
  // The 022 row in force ends at its start date, so it has neither an end date nor a type column;
  // a missing type is read as a service.
  EXPECT_EQ(parsed[2].Tipo, "S");
}

TEST(DetraccionesTest, EvaluateInvoice) {
  struct Case {
    const char* code;
    double amount;
    bool applies;
    double percent, monto;
  } cases[] = {
      {"022", 700.00, false, 12, 0}, {"022", 1000.00, true, 12, 120}, {"022", 1234.56, true, 12, 148},
      {"027", 500.00, true, 4, 20},  {"027", 400.00, false, 4, 0},    {"040", 0.01, true, 4, 0},
      {"040", 12.5, true, 4, 1},     {"999", 1000.00, true, 12, 120}, {"999", 700.00, false, 12, 0},
  };
  // The minimum must be exceeded, not reached: 700.00 under 022 does not apply. The percentage is
  // still reported when nothing applies. Deposits round to whole soles, so 1234.56 at 12 % is
  // 148.15 and gives 148, and 12.5 at 4 % is 0.50 and gives 1. An amount of 0.01 under 040 applies
  // and yet gives 0, so Aplica alone does not mean there is something to deposit.
  for (const auto& c : cases) {
    auto e = EvaluateInvoice(c.code, c.amount);
    EXPECT_EQ(e.Aplica, c.applies) << c.code << " " << c.amount;
    EXPECT_EQ(e.Porcentaje, c.percent) << c.code;
    EXPECT_EQ(e.Monto, c.monto) << c.code << " " << c.amount;
  }
}

std::chrono::sys_days day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d));
}

// A voucher is evaluated at the row in force on its date.
TEST(DetraccionesTest, EvaluateInvoiceOnTheVouchersDate) {
  struct Case {
    const char* code;
    // Without a value the evaluation takes the row in force today, which is the last case below.
    std::optional<std::chrono::sys_days> on;
    bool applies, vigente;
    double percent, monto;
  } cases[] = {
      {"016", day(2026, 1, 15), true, true, 10, 100},  // 10 % since 2015
      {"016", day(2014, 6, 1), true, true, 9, 90},     // 9 % until 2014
      {"032", day(2026, 1, 15), true, true, 10, 100},
      {"032", day(2014, 12, 31), true, true, 12, 120},
      {"006", day(2026, 1, 15), false, false, 0, 0},  // ended in 2014
      {"022", day(2017, 1, 1), true, true, 10, 100},  // 10 % from 2015 to March 2018
      {"022", day(2018, 4, 1), true, true, 12, 120},
      {"999", day(2017, 1, 1), true, true, 10, 100},  // unknown code: 022's row of that day
      {"022", std::nullopt, true, true, 12, 120},
  };
  // The amount stays at 1000, so the deposit is ten times the percentage and a wrong row shows at
  // once. For 006 in 2026 both flags are false and the percentage is 0, unlike an amount under the
  // minimum, which keeps its percentage.
  for (const auto& c : cases) {
    auto e = EvaluateInvoice(c.code, 1000, c.on);
    EXPECT_EQ(e.Aplica, c.applies) << c.code;
    EXPECT_EQ(e.Vigente, c.vigente) << c.code;
    EXPECT_EQ(e.Porcentaje, c.percent) << c.code;
    EXPECT_EQ(e.Monto, c.monto) << c.code;
  }
}

// Builds a soles invoice dated 15/01/2026, a day on which 022 stands at 12 %. Series and supplier
// are fixed, so vouchers made here differ by type and number, and a note finds its voucher through
// them.
VoucherSPOT voucher(std::string tipo, std::string numero, double total, std::string moneda = "PEN", double rate = 1) {
  VoucherSPOT v;
  v.Tipo = std::move(tipo);
  v.Serie = "F001";
  v.Numero = std::move(numero);
  v.RUC = "20100000001";
  v.RazonSocial = "PROVEEDOR SAC";
  v.Fecha = day(2026, 1, 15);
  v.Moneda = std::move(moneda);
  v.TipoCambio = rate;
  v.ImporteTotal = total;
  return v;
}

// Builds a credit note from the same supplier as voucher(), pointing at an invoice of type 01 and
// series F001. Its own series differs from the invoices' one, which lets the warnings tell them
// apart.
VoucherSPOT note(std::string numero, double total, std::string refNumero) {
  VoucherSPOT n = voucher("07", std::move(numero), total);
  n.Serie = "FC01";
  n.RefTipo = "01";
  n.RefSerie = "F001";
  n.RefNumero = std::move(refNumero);
  return n;
}

TEST(DetraccionesTest, EvaluateVouchersInSolesNetOfCreditNotes) {
  // The order matters, since the expected results refer to these positions. References match
  // despite leading zeros: "3" finds "00000003" and "00000004" finds "4". A note lowers its
  // voucher whichever sign its amount has: -1180 takes 1180 down to 0, and 500 takes 2000 down to
  // 1500.
  std::vector<VoucherSPOT> v = {
      voucher("01", "1", 236.00, "USD", 3.758),  // S/ 886.89 > 700: 12 % = 106.43 -> 106
      voucher("01", "2", 236.00, "USD", 0),      // no rate: never compared as soles
      voucher("01", "00000003", 1180),           // annulled by note 1
      note("1", -1180, "3"),
      voucher("01", "4", 2000),  // 2,000 - 500 = 1,500: 180
      note("2", 500, "00000004"),
      note("3", -300, "99"),   // modifies a voucher not in the register
      voucher("1", "5", 800),  // 2016: 10 % = 80
      voucher("01", "6", 900),
      voucher("01", "7", 1000, "", 0),  // no currency: soles
  };
  // This date falls before 022 rose to 12 % in April 2018, so 800 gives 80 and not 96.
  v[7].Fecha = day(2016, 6, 1);
  v[8].Fecha.reset();
  auto r = EvaluateVouchers("022", v);
  struct Want {
    // Position in the input vector, not in the result: the vouchers left out and the notes leave
    // gaps, hence 0, 4, 7, 9.
    size_t voucher;
    double soles, percent, monto;
  } want[] = {{0, 886.89, 12, 106}, {4, 1500, 12, 180}, {7, 800, 10, 80}, {9, 1000, 12, 120}};
  ASSERT_EQ(r.Lineas.size(), std::size(want));
  for (size_t i = 0; i < r.Lineas.size(); ++i) {
    EXPECT_EQ(r.Lineas[i].Voucher, want[i].voucher) << i;
    // The converted amount is itself rounded to cents: 236 × 3.758 = 886.888, held as 886.89.
    EXPECT_DOUBLE_EQ(r.Lineas[i].ImporteSoles, want[i].soles) << i;
    EXPECT_EQ(r.Lineas[i].Eval.Porcentaje, want[i].percent) << i;
    EXPECT_EQ(r.Lineas[i].Eval.Monto, want[i].monto) << i;
  }
  // Warnings follow the order of the input. The voucher annulled by its note appears neither here
  // nor among the lines, because a net of 0 is an ordinary result and needs no explanation.
  EXPECT_EQ(r.Avisos, (std::vector<std::string>{
                          "Comprobante 01-F001-2 de 20100000001 en USD sin tipo de cambio: no se evaluó",
                          "Nota de crédito 07-FC01-3 de 20100000001: el comprobante que modifica no está en la "
                          "propuesta; su importe no se descontó",
                          "Comprobante 01-F001-6 de 20100000001 sin fecha de emisión legible: no se evaluó",
                      }));

  // Code 040 has no minimum: 4 % of 12.00 is 0.48, no deposit.
  auto tiny = EvaluateVouchers("040", {voucher("01", "8", 12)});
  EXPECT_TRUE(tiny.Lineas.empty());
  EXPECT_EQ(tiny.Avisos, (std::vector<std::string>{"Comprobante 01-F001-8 de 20100000001: la detracción de S/ 0.48 se "
                                                   "redondea a S/ 0; no hay depósito que generar"}));
  // The amount is far above any rounding concern, so the code's validity on the voucher's date is
  // the sole reason for leaving it out.
  auto old = EvaluateVouchers("006", {voucher("01", "9", 5000)});
  EXPECT_EQ(old.Avisos, (std::vector<std::string>{
                            "Comprobante 01-F001-9 de 20100000001: el código 006 no estaba vigente el 15/01/2026"}));
}

// Builds a line the batch accepts whenever its amount rounds to at least one sol. Several fields
// are deliberately not in file form: the code "22" must become "022", the account must lose its
// hyphens, the period must become "202601", and the series and number must be padded.
LineaLoteBN line(double monto, std::string periodo = "2026-01") {
  LineaLoteBN l;
  l.DocAdquiriente = "20100000001";
  l.CodigoBien = "22";
  l.CuentaBN = "00-123-456789";
  l.Monto = monto;
  l.Periodo = std::move(periodo);
  l.SerieCPE = "F1";
  l.NumeroCPE = "1234";
  return l;
}

TEST(DetraccionesTest, BatchFileColumns) {
  auto b = GenerateBNBatch("20999999999", "1", "INTERNET", {line(120.40), line(35.50)});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->NombreArchivo, "D20999999999000001.txt");
  EXPECT_EQ(b->Total, 156);
  EXPECT_EQ(b->CantidadLineas, 2);
  EXPECT_TRUE(b->Errores.empty());
  // The total is written in cents over 15 digits and is the sum of the rounded lines: 120 + 36 =
  // 156 soles, so 15600. It is not the rounding of 155.90, although both agree here.
  const std::string header = "*20999999999" + std::string(35, ' ') + "000001" + "000000000015600";
  // Text columns are padded with blanks on the right ("F1  ") and numbers with zeros on the left
  // ("00001234"). The operation type and voucher type were left empty in line(), and both are
  // written as "01".
  const std::string d1 = "620100000001" + std::string(35, ' ') + "         " + "022" + "00123456789" +
                         "000000000012000" + "01" + "202601" + "01" + "F1  " + "00001234";
  const std::string d2 = "620100000001" + std::string(35, ' ') + "         " + "022" + "00123456789" +
                         "000000000003600" + "01" + "202601" + "01" + "F1  " + "00001234";
  EXPECT_EQ(header.size(), 68u);
  EXPECT_EQ(d1.size(), 107u);
  EXPECT_EQ(b->Contenido, header + "\r\n" + d1 + "\r\n" + d2 + "\r\n");

  // An empty batch number falls back to kDefaultLote, and no lines still give a valid result: a
  // header alone, with a total of zero.
  auto empty = GenerateBNBatch("20999999999", "", "", {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->NombreArchivo, "D20999999999240001.txt");
  EXPECT_EQ(empty->Contenido, "*20999999999" + std::string(35, ' ') + "240001000000000000000\r\n");
  EXPECT_EQ(empty->CantidadLineas, 0);

  for (const char* bad : {"1234567", "12a"}) {
    auto r = GenerateBNBatch("20999999999", bad, "", {});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "número de lote de hasta 6 dígitos");
  }
}

TEST(DetraccionesTest, BatchRejectsLinesItCannotWrite) {
  auto wideDoc = line(10);
  wideDoc.DocAdquiriente = "201000000012";
  auto wideSerie = line(10);
  wideSerie.SerieCPE = "F0001";
  auto wideCode = line(10);
  wideCode.CodigoBien = "0222";
  auto ok = line(10);
  ok.Periodo = " 202612 ";
  // "Ñ" is two bytes: "FÑ01" would make a 108-byte line, "FÑ1" a line the
  // bank reads with one letter too many.
  auto enie = line(10), shortEnie = line(10);
  enie.SerieCPE = "FÑ01";
  shortEnie.SerieCPE = "FÑ1";
  // Each line but the seventh breaks one rule. The seventh has blanks around a period without a
  // hyphen, which is accepted after trimming.
  auto b = GenerateBNBatch(
      "20999999999", "7", "",
      {line(0), line(10, "2026"), line(10, "202613"), wideDoc, wideSerie, wideCode, ok, line(10, ""), enie, shortEnie});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->CantidadLineas, 10);
  EXPECT_EQ(b->Aceptadas, 1);
  EXPECT_EQ(b->Errores, (std::vector<std::string>{
                            "Línea 1: El monto debe ser mayor a 0",
                            "Línea 2: Periodo inválido (use AAAAMM)",
                            "Línea 3: Periodo inválido (use AAAAMM)",
                            "Línea 4: Número de documento excede el ancho del formato",
                            "Línea 5: Serie excede el ancho del formato",
                            "Línea 6: Código de bien o servicio excede el ancho del formato",
                            "Línea 8: Periodo inválido (use AAAAMM)",
                            "Línea 9: Serie \"FÑ01\" tiene caracteres que el archivo del banco no admite",
                            "Línea 10: Serie \"FÑ1\" tiene caracteres que el archivo del banco no admite",
                        }));
  EXPECT_EQ(b->Total, 10);
  EXPECT_NE(b->Contenido.find("202612"), std::string::npos);
  // Header and one detail line, each with its two-byte line end: 68 + 2 and 107 + 2.
  EXPECT_EQ(b->Contenido.size(), 70u + 109u);
  const auto lines = base::Split(b->Contenido, "\r\n");
  // Starts past the header and stops before the last piece, which is the empty text after the
  // final line end.
  for (size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 107u) << lines[i];
}

// The bank takes whole soles and refuses a batch with a line lacking the
// supplier's account, so such lines never reach the file.
TEST(DetraccionesTest, BatchRefusesZeroDepositsAndMissingAccounts) {
  auto named = [](double monto, std::string cuenta, std::string nombre) {
    auto l = line(monto);
    l.CuentaBN = std::move(cuenta);
    l.NombreAdquiriente = std::move(nombre);
    return l;
  };
  // An account counts as missing when it is blank or holds nothing but zeros, with or without
  // hyphens. The supplier's name is added to the message in brackets only when there is one.
  auto b = GenerateBNBatch("20999999999", "3", "",
                           {line(0.49), line(0.50), named(50, "00000000000", "PROVEEDOR SAC"), named(50, " ", ""),
                            named(50, "00-000-000000", "OTRO SAC")});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Aceptadas, 1);
  EXPECT_EQ(b->Total, 1);  // 0.50 rounds half away from zero
  EXPECT_EQ(b->Errores, (std::vector<std::string>{
                            "Línea 1: El monto de S/ 0.49 se redondea a S/ 0: el depósito se hace en soles enteros",
                            "Línea 3: Falta la cuenta del Banco de la Nación del proveedor 20100000001 (PROVEEDOR SAC)",
                            "Línea 4: Falta la cuenta del Banco de la Nación del proveedor 20100000001",
                            "Línea 5: Falta la cuenta del Banco de la Nación del proveedor 20100000001 (OTRO SAC)",
                        }));
  EXPECT_EQ(b->Contenido.size(), 70u + 109u);
  // The account followed by 100 cents in 15 digits: the 0.50 line was written as one whole sol.
  EXPECT_NE(b->Contenido.find("00123456789000000000000100"), std::string::npos);
}

}  // namespace
}  // namespace qv::detracciones
