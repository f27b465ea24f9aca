/*
 * Checks the Plame service through its public calls, from splitting a full name to generating the
 * two declaration files and starting the PDT PLAME program. Receipts built by one helper go into
 * GeneratePlameFiles, and the tests compare the .4ta and .ps4 text, totals, warnings and omissions
 * with literal values. A fake clock fixes today's date, so defaults taken from it can be written
 * down. The last test works on a temporary folder tree and a launcher that records calls, so no
 * real program starts.
 */
#include "plame/plame.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "platform/program_launcher.h"

namespace qv::plame {
namespace {

namespace fs = std::filesystem;

// The instant is 15:00 UTC, far enough from midnight that the date is still 10 January in zones
// from UTC-12 to UTC+8. The date shows up wherever a receipt has no date or the period is
// malformed.
std::shared_ptr<base::Clock> clock2026() {
  return std::make_shared<base::FakeClock>(base::SysTime(std::chrono::seconds(1768057200)));  // 2026-01-10
}

// Words are split on runs of blanks or tabs. One word is the paternal surname, two are surname and
// given name, and from three on the first two are surnames and the rest are joined by single
// blanks. Absent parts get fixed fallback texts, except the maternal surname, which stays empty.
TEST(Plame, NameSplitting) {
  struct Case {
    const char* full;
    const char* pat;
    const char* mat;
    const char* names;
  } cases[] = {
      {"", "SIN APELLIDO", "", "SIN NOMBRE"},
      {"   ", "SIN APELLIDO", "", "SIN NOMBRE"},
      {"QUISPE", "QUISPE", "", "PRESTADOR"},
      {"QUISPE ANA", "QUISPE", "", "ANA"},
      {"QUISPE  MAMANI\tANA", "QUISPE", "MAMANI", "ANA"},
      {" QUISPE MAMANI ANA   MARIA LUZ ", "QUISPE", "MAMANI", "ANA MARIA LUZ"},
  };
  for (const auto& c : cases) {
    auto [p, m, n] = SepararNombreCompleto(c.full);
    EXPECT_EQ(p, c.pat) << c.full;
    EXPECT_EQ(m, c.mat) << c.full;
    EXPECT_EQ(n, c.names) << c.full;
  }
}

// Gives a complete receipt, so each test changes just the field it is about. An empty tipo leaves
// the document type to the service: the expected lines show 06 for an 11-digit number and 01 for
// an 8-digit one.
PrestadorCuarta receipt(std::string tipo, std::string num, double monto, bool reten) {
  PrestadorCuarta p;
  p.TipoDoc = std::move(tipo);
  p.NumeroDoc = std::move(num);
  p.ApellidoPat = "QUISPE";
  p.Nombres = "ANA";
  p.Domiciliado = "1";
  p.TipoComp = "R";
  p.Serie = "E001";
  p.Numero = "7";
  p.MontoTotal = monto;
  p.FechaEmision = "2024-07-05";
  p.AplicaReten = reten;
  return p;
}

TEST(Plame, FilesByteForByte) {
  Service svc(Options{.clock = clock2026()});
  auto a = receipt("", "10456789012", 1000, true);
  // Same type and number as a, so both share one .ps4 line while each keeps its own .4ta line.
  auto b = receipt("06", "10456789012", 500, false);
  // A payment date in this dotted form is expected to reach the file unchanged.
  b.FechaPago = "31.07.2024";
  // With no receipt number, the expected line carries 2, this receipt's position in the list.
  b.Numero = "";
  auto c = receipt("01", "10456789012", 200, false);  // same number, another type
  // Both names empty: the .ps4 line must fall back to PRESTADOR and CUARTA.
  c.ApellidoPat = c.Nombres = "";
  // No issue date and no payment date: both columns take the clock's day, 10/01/2026.
  c.FechaEmision = "";
  auto d = receipt("", "45678901", 100, false);
  d.FechaEmision = "05/07/2024";
  // A blank document number leaves the receipt out of both files and totals; the warning names it
  // by its row counted from 1, hence Fila 5.
  auto none = receipt("", " ", 100, true);
  auto r = svc.GeneratePlameFiles("20100066603", "2024-07", {a, b, c, d, none});
  EXPECT_EQ(r.Nombre4ta,
            "0601202407"
            "20100066603.4ta");
  EXPECT_EQ(r.NombrePs4,
            "0601202407"
            "20100066603.ps4");
  EXPECT_EQ(r.ContenidoPs4,
            "06|10456789012|QUISPE||ANA|1|0|\r\n"
            "01|10456789012|PRESTADOR||CUARTA|1|0|\r\n"
            "01|45678901|QUISPE||ANA|1|0|\r\n");
  // The second date is the payment date and repeats the issue date when none was given, as in a's
  // line. ISO dates come out day first.
  EXPECT_EQ(r.Contenido4ta,
            "06|10456789012|R|E001|7|1000.00|05/07/2024|05/07/2024|1|||\r\n"
            "06|10456789012|R|E001|2|500.00|05/07/2024|31.07.2024|0|||\r\n"
            "01|10456789012|R|E001|7|200.00|10/01/2026|10/01/2026|0|||\r\n"
            "01|45678901|R|E001|7|100.00|05/07/2024|05/07/2024|0|||\r\n");
  EXPECT_EQ(r.TotalPersonas, 3);
  EXPECT_EQ(r.TotalRecibos, 4);
  // 1000 + 500 + 200 + 100 soles = 1800.00, so 180000 cents; the rejected fifth receipt adds
  // nothing.
  EXPECT_EQ(r.TotalBrutoCents, 180000);
  // Only a applies the retention: 8 % of 1000.00 is 80.00, so 8000 cents.
  EXPECT_EQ(r.TotalRetenidoCents, 8000);
  EXPECT_EQ(r.Warnings, std::vector<std::string>{"Fila 5: Falta número de documento del prestador"});
  // A period that is not six characters: the current month.
  EXPECT_EQ(svc.GeneratePlameFiles("20100066603", "2024-071", {}).Nombre4ta,
            "0601202601"
            "20100066603.4ta");
}

// The retention is 8 % of each receipt that applies it, in cents per
// receipt; the total adds those cents.
TEST(Plame, RetentionInCents) {
  Service svc(Options{.clock = clock2026()});
  struct Case {
    std::vector<double> montos;
    std::int64_t retenido;
  } cases[] = {
      {{3234.56}, 25876},           // 258.7648
      {{1000.05, 1000.05}, 16000},  // 80.004 twice: 80.00 + 80.00
      {{156.25}, 1250},
      {{1500.07}, 12001},  // 120.0056
  };
  for (const auto& c : cases) {
    std::vector<PrestadorCuarta> items;
    // The receipts of a case share document, series and number, yet each must count: the service
    // is not expected to merge repeats.
    for (double m : c.montos) items.push_back(receipt("06", "10456789012", m, true));
    // The pair of 1000.05 tells the two ways of rounding apart: rounding the sum 160.008 would
    // give 16001, rounding each receipt gives 16000.
    EXPECT_EQ(svc.GeneratePlameFiles("20100066603", "2024-07", items).TotalRetenidoCents, c.retenido)
        << c.montos.front();
  }
}

// A receipt in dollars is declared in soles at its own rate, half away from
// zero, and so is its 8 %; one without a usable rate is left out of both
// files and named. Totals are sums of cents: 2,499.99 + 4,999.99 is
// 7,499.98, not 7499.9800000000005.
TEST(Plame, ForeignReceiptsInSolesAtTheirOwnRate) {
  Service svc(Options{.clock = clock2026()});
  // Retention is on for each of these receipts, so one row checks both the converted amount and
  // its 8 %. The number matters too, because the omission messages quote it.
  auto in = [](double monto, std::string moneda, std::string tc, std::string numero) {
    auto p = receipt("06", "10456789012", monto, true);
    p.Moneda = std::move(moneda);
    p.TipoCambio = std::move(tc);
    p.Numero = std::move(numero);
    return p;
  };
  // The rows also fix how currency and rate are read: lower-case codes and blanks around the rate
  // are accepted, PEN ignores even an unreadable rate, and an empty rate, a zero or a decimal
  // comma makes a foreign receipt unusable.
  struct Case {
    const char* name;
    std::vector<PrestadorCuarta> items;
    std::vector<std::string> lineAmounts;  // .4ta field 6, receipt by receipt
    std::int64_t bruto, retenido;
    std::vector<std::string> omitidos;
  } cases[] = {
      {"US$ 1,000.00 at 3.750", {in(1000, "USD", "3.750", "1")}, {"3750.00"}, 375000, 30000, {}},
      // 333.33 x 3.752 = 1,250.65416 -> 1,250.65; 8 % = 100.052 -> 100.05.
      {"rounded to cents", {in(333.33, "usd", " 3.752 ", "2")}, {"1250.65"}, 125065, 10005, {}},
      // 12.25 x 3.3 = 40.425 -> 40.43 (half away from zero); 8 % = 3.2344 -> 3.23.
      {"half away from zero", {in(12.25, "USD", "3.3", "3")}, {"40.43"}, 4043, 323, {}},
      {"soles and PEN keep their amount",
       {in(2499.99, "", "", "4"), in(4999.99, "PEN", "x", "5")},
       {"2499.99", "4999.99"},
       749998,
       60000,
       {}},
      {"no usable rate",
       {in(1000, "USD", "", "6"), in(1000, "USD", "0", "7"), in(1000, "EUR", "3,75", "8"), in(100, "", "", "9")},
       {"100.00"},
       10000,
       800,
       {"Recibo E001-6 de 10456789012 en USD: sin tipo de cambio válido; no se declaró",
        "Recibo E001-7 de 10456789012 en USD: sin tipo de cambio válido; no se declaró",
        "Recibo E001-8 de 10456789012 en EUR: sin tipo de cambio válido; no se declaró"}},
  };
  for (const auto& c : cases) {
    auto r = svc.GeneratePlameFiles("20100066603", "2024-07", c.items);
    std::vector<std::string> amounts;
    for (const auto& line : base::Split(r.Contenido4ta, "\r\n")) {
      // Each line ends in CR LF, so the split leaves an empty last piece that has no fields to
      // index.
      if (line.empty()) continue;
      amounts.push_back(base::Split(line, "|")[5]);
    }
    EXPECT_EQ(amounts, c.lineAmounts) << c.name;
    EXPECT_EQ(r.TotalRecibos, static_cast<int>(c.lineAmounts.size())) << c.name;
    // The list of declared receipts and its count must both leave out the omitted ones.
    EXPECT_EQ(r.Recibos.size(), c.lineAmounts.size()) << c.name;
    EXPECT_EQ(r.TotalBrutoCents, c.bruto) << c.name;
    EXPECT_EQ(r.TotalRetenidoCents, c.retenido) << c.name;
    EXPECT_EQ(r.Omitidos, c.omitidos) << c.name;
  }
  // A provider whose only receipt is left out is no provider of the month.
  auto left = svc.GeneratePlameFiles("20100066603", "2024-07", {in(1000, "USD", "", "1")});
  EXPECT_EQ(left.ContenidoPs4, "");
  EXPECT_EQ(left.TotalPersonas, 0);
}

// Stands in for the real launcher: it notes each request and reports success without starting
// anything. The services of the test share one instance, so its list shows what all of them asked
// for.
class RecordingLauncher : public platform::ProgramLauncher {
 public:
  base::Status Launch(const std::string& program, const std::string& workdir) override {
    calls.emplace_back(program, workdir);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> calls;
};

TEST(Plame, DetectAndLaunch) {
  // The process id keeps parallel runs apart, and the removal below clears what an interrupted run
  // with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("qv_plame_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // A folder whose name looks like a program: detection must not take it for an installed one.
  fs::create_directories(dir / "folder.exe");
  fs::create_directories(dir / "PLAME");
  // The temporary stream closes at the end of the statement, so the file is on disk before
  // detection looks for it.
  std::ofstream(dir / "PLAME" / "pdtplame.exe") << "x";
  auto launcher = std::make_shared<RecordingLauncher>();

  Service missing(Options{.installPaths = {(dir / "none.exe").string(), (dir / "folder.exe").string()},
                          .windowsHost = true,
                          .launcher = launcher});
  auto st = missing.DetectPlame();
  EXPECT_FALSE(st.Installed);
  EXPECT_EQ(st.Path, "");
  EXPECT_EQ(st.Message,
            "PDT PLAME no detectado en rutas locales estándar; puede descargar los archivos .4ta y .ps4 para "
            "importarlos manualmente.");
  auto err = missing.LaunchPlame();
  // ASSERT rather than EXPECT, because the next line reads the error, which exists only after a
  // failure.
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "no se encontró PDT PLAME instalado en las rutas estándar");
  EXPECT_TRUE(launcher->calls.empty());

  const std::string exe = (dir / "PLAME" / "pdtplame.exe").string();
  // The folder comes first in the list, so detection has to pass over it and go on to the real
  // file.
  Service found(Options{.installPaths = {(dir / "folder.exe").string(), exe}, .launcher = launcher});
  EXPECT_EQ(found.DetectPlame().Message, "PDT PLAME detectado en " + exe);
  ASSERT_TRUE(found.LaunchPlame());
  // Stops the test here if nothing was recorded; the lines below index the first call.
  ASSERT_EQ(launcher->calls.size(), 1u);
  EXPECT_EQ(launcher->calls[0].first, exe);
  // The program is started in its own folder, not in that of the calling process.
  EXPECT_EQ(launcher->calls[0].second, (dir / "PLAME").string());
  fs::remove_all(dir);

  // Elsewhere than on Windows the program cannot start; the message says so
  // rather than naming folders of another system.
  auto here = Service(Options{.windowsHost = false, .launcher = launcher}).DetectPlame();
  EXPECT_FALSE(here.Installed);
  EXPECT_EQ(here.Message,
            "Iniciar PDT PLAME requiere Windows; los archivos .4ta y .ps4 generados se descargan listos para "
            "importarlos en PDT PLAME.");
}

}  // namespace
}  // namespace qv::plame
