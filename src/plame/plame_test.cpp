#include "plame/plame.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/program_launcher.h"

namespace qv::plame {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<base::Clock> clock2026() {
  return std::make_shared<base::FakeClock>(base::SysTime(std::chrono::seconds(1768057200)));  // 2026-01-10
}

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
  auto b = receipt("06", "10456789012", 500, false);
  b.FechaPago = "31.07.2024";
  b.Numero = "";
  auto c = receipt("01", "10456789012", 200, false);  // same number, another type
  c.ApellidoPat = c.Nombres = "";
  c.FechaEmision = "";
  auto d = receipt("", "45678901", 100, false);
  d.FechaEmision = "05/07/2024";
  auto none = receipt("", " ", 100, true);
  auto r = svc.GeneratePlameFiles("20100066603", "2024-07", {a, b, c, d, none});
  EXPECT_EQ(r.Nombre4ta, "0601202407" "20100066603.4ta");
  EXPECT_EQ(r.NombrePs4, "0601202407" "20100066603.ps4");
  EXPECT_EQ(r.ContenidoPs4,
            "06|10456789012|QUISPE||ANA|1|0|\r\n"
            "01|10456789012|PRESTADOR||CUARTA|1|0|\r\n"
            "01|45678901|QUISPE||ANA|1|0|\r\n");
  EXPECT_EQ(r.Contenido4ta,
            "06|10456789012|R|E001|7|1000.00|05/07/2024|05/07/2024|1|||\r\n"
            "06|10456789012|R|E001|2|500.00|05/07/2024|31.07.2024|0|||\r\n"
            "01|10456789012|R|E001|7|200.00|10/01/2026|10/01/2026|0|||\r\n"
            "01|45678901|R|E001|7|100.00|05/07/2024|05/07/2024|0|||\r\n");
  EXPECT_EQ(r.TotalPersonas, 3);
  EXPECT_EQ(r.TotalRecibos, 4);
  EXPECT_DOUBLE_EQ(r.TotalBruto, 1800);
  EXPECT_DOUBLE_EQ(r.TotalRetenido, 80);
  EXPECT_EQ(r.Warnings, std::vector<std::string>{"Fila 5: Falta número de documento del prestador"});
  // A period that is not six characters: the current month.
  EXPECT_EQ(svc.GeneratePlameFiles("20100066603", "2024-071", {}).Nombre4ta, "0601202601" "20100066603.4ta");
}

// The retention is 8 % of each receipt that applies it, in cents per
// receipt; the total adds those cents.
TEST(Plame, RetentionInCents) {
  Service svc(Options{.clock = clock2026()});
  struct Case {
    std::vector<double> montos;
    double retenido;
  } cases[] = {
      {{3234.56}, 258.76},          // 258.7648
      {{1000.05, 1000.05}, 160.00},  // 80.004 twice: 80.00 + 80.00
      {{156.25}, 12.50},
      {{1500.07}, 120.01},  // 120.0056
  };
  for (const auto& c : cases) {
    std::vector<PrestadorCuarta> items;
    for (double m : c.montos) items.push_back(receipt("06", "10456789012", m, true));
    EXPECT_DOUBLE_EQ(svc.GeneratePlameFiles("20100066603", "2024-07", items).TotalRetenido, c.retenido)
        << c.montos.front();
  }
}

class RecordingLauncher : public platform::ProgramLauncher {
 public:
  base::Status Launch(const std::string& program, const std::string& workdir) override {
    calls.emplace_back(program, workdir);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> calls;
};

TEST(Plame, DetectAndLaunch) {
  const fs::path dir = fs::temp_directory_path() / ("qv_plame_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "folder.exe");
  fs::create_directories(dir / "PLAME");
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
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "no se encontró PDT PLAME instalado en las rutas estándar");
  EXPECT_TRUE(launcher->calls.empty());

  const std::string exe = (dir / "PLAME" / "pdtplame.exe").string();
  Service found(Options{.installPaths = {(dir / "folder.exe").string(), exe}, .launcher = launcher});
  EXPECT_EQ(found.DetectPlame().Message, "PDT PLAME detectado en " + exe);
  ASSERT_TRUE(found.LaunchPlame());
  ASSERT_EQ(launcher->calls.size(), 1u);
  EXPECT_EQ(launcher->calls[0].first, exe);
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
