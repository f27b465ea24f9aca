// The good-taxpayer register: reading SUNAT's Windows-1252 ZIP, downloads
// from a loopback site, the cached file and what survives a bad download.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fileutil.h"
#include "buencontribuyente/register.h"
#include "fakes/fake_server.h"
#include "fakes/zip_builder.h"

namespace qv::buencontribuyente {
namespace {

namespace fs = std::filesystem;

// Windows-1252 bytes: \xD1 is "Ñ", \xC9 "É", \xF3 "ó".
const std::string kLines =
    "20100047213|COMPA\xD1IA MINERA DEL PER\xDA S.A.|01/06/2024|R.S. 0123-2024|extra\r\n"
    "\r\n"
    "2010004721|DIEZ CARACTERES|01/01/2024|R1\n"
    "201000472139|DOCE CARACTERES|01/01/2024|R2\n"
    "20555555555|TRES CAMPOS|01/01/2024\n"
    "10456789012| INVERSIONES JOS\xC9 Le\xF3n |15/03/2023|R.S. 9\n"
    "20100047213|COMPA\xD1IA MINERA REPETIDA|02/06/2024|R.S. 0124-2024\n";

// Packs the text as the one entry of an archive, for the cases where the number and names of
// entries do not matter.
std::string zipOf(const std::string& text) { return fakes::BuildZip({{"padron.txt", text, true}}); }

TEST(ParseRegister, LinesFieldsAndRepeats) {
  auto reg = ParseRegister(fakes::BuildZip({{"a.txt", kLines, true},
                                            {"b/other.dat", "20666666666|OTRO|x|y\n20999999999|PRIMERO|x|y"},
                                            {"c.txt", "20999999999|DE LA ENTRADA SIGUIENTE|x|y\n"}}));
  ASSERT_TRUE(reg) << reg.error().message();
  // Two of the four come from kLines, whose blank line, 10- and 12-character RUCs and three-field
  // line are skipped and whose repeated RUC counts once; the other two are 20666666666 and
  // 20999999999.
  ASSERT_EQ(reg->size(), 4u);
  // A missing row becomes "<ninguno>", so the comparison fails with readable text instead of
  // dereferencing an empty optional.
  auto name = [&](std::string_view ruc) {
    auto row = reg->Find(ruc);
    return row ? row->RazonSocial : "<ninguno>";
  };
  auto minera = reg->Find("20100047213");
  ASSERT_TRUE(minera);
  EXPECT_EQ(minera->RUC, "20100047213");
  EXPECT_EQ(minera->RazonSocial, "COMPAÑIA MINERA REPETIDA");  // the later line wins
  EXPECT_EQ(minera->FechaVigente, "02/06/2024");
  EXPECT_EQ(minera->Resolucion, "R.S. 0124-2024");
  // The source line has spaces around the name and \xC9 and \xF3 in it, so this covers both
  // trimming and decoding to UTF-8.
  EXPECT_EQ(name("10456789012"), "INVERSIONES JOSÉ León");
  EXPECT_EQ(name("20666666666"), "OTRO");                     // every entry, whatever its name
  EXPECT_EQ(name("20999999999"), "DE LA ENTRADA SIGUIENTE");  // a later entry wins too
  // Besides the rejected lines, these probe the search itself: 20100047214 falls between two rows
  // of the index, 10000000000 sorts before its first row, and "" is too short to be a key.
  for (std::string_view absent : {"2010004721", "201000472139", "20555555555", "20100047214", "10000000000", ""}) {
    EXPECT_FALSE(reg->Find(absent)) << absent;
  }

  // A line past 64 KiB ends its entry; what came before stays.
  std::string longLine = "20777777777|ANTES|x|y\n" + std::string(70000, 'x') + "\n20888888888|DESPUES|x|y\n";
  // The 70000-byte line exceeds 65536, so the valid line after it is not read and only 20777777777
  // is counted.
  auto cut = ParseRegister(zipOf(longLine));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 1u);
  EXPECT_TRUE(cut->Find("20777777777"));

  EXPECT_FALSE(ParseRegister("esto no es un zip"));
  // The entry inflates to 3000 bytes against a limit of 1000; the limits not named here keep their
  // defaults.
  auto bomb = ParseRegister(zipOf(std::string(3000, '0')), Limits{.maxInflated = 1000});
  EXPECT_FALSE(bomb);
  EXPECT_FALSE(
      ParseRegister(fakes::BuildZip({{"1.txt", "a"}, {"2.txt", "b"}, {"3.txt", "c"}}), Limits{.maxEntries = 2}));
}

// Gives each test a loopback site and a folder named after the process and the test, so that runs
// in parallel do not share a cached file.
struct RegisterSite : ::testing::Test {
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qv_buecont_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers without creating the folder, so a service starts with neither a cached file
    // nor a place for one.
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  ServiceOptions opts() {
    // The limits stay at their defaults, which the oversized download below relies on.
    return ServiceOptions{.folder = (dir / "data").string(), .url = site.URL() + std::string(kRegisterPath)};
  }
  void answer(fakes::FakeResponse r) { site.Script("GET", std::string(kRegisterPath), {std::move(r)}); }
  // An unreadable file gives "", which cannot equal the non-empty archive it is compared with.
  std::string cached() {
    auto b = base::ReadFile(dir / "data" / kCacheFileName);
    return b ? *b : "";
  }

  fakes::FakeServer site;
  fs::path dir;
};

TEST_F(RegisterSite, DownloadLoadsAndCachesAndBadDownloadsKeepTheOld) {
  const std::string good = zipOf(kLines);
  answer({200, {}, good, "application/zip"});
  Service svc(opts());
  EXPECT_EQ(svc.TotalRegistros(), 0u);
  auto n = svc.ActualizarPadron();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(cached(), good);
  EXPECT_EQ(site.Received().back().Header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
  // The service trims the RUC before the lookup; Registro::Find takes it as given.
  auto row = svc.EsBuenContribuyente(" 10456789012 ");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Resolucion, "R.S. 9");
  EXPECT_FALSE(svc.EsBuenContribuyente(""));

  // Covers a refused status, a readable ZIP without a valid line, bytes that are no ZIP, and a
  // body 10 bytes over the 32 MiB limit. An empty error means that only the failure is checked,
  // not its text.
  struct Bad {
    fakes::FakeResponse response;
    std::string error;
  } bad[] = {
      {{503, {}, "caído", "text/plain"}, "SUNAT retornó HTTP 503"},
      {{200, {}, zipOf("solo|tres|campos\n2010|corto|x|y\n"), "application/zip"},
       "el padrón descargado no contiene registros válidos"},
      {{200, {}, "<html>mantenimiento</html>", "text/html"}, ""},
      {{200, {}, std::string((32u << 20) + 10, 'x'), "application/zip"}, "el padrón supera el límite permitido"},
  };
  // One service goes through every failure in turn, so the rows and the file of the first download
  // must survive all of them.
  for (auto& b : bad) {
    answer(b.response);
    auto r = svc.ActualizarPadron();
    ASSERT_FALSE(r);
    if (!b.error.empty()) {
      EXPECT_EQ(r.error().message(), b.error);
    }
    EXPECT_EQ(svc.TotalRegistros(), 2u) << r.error().message();
    EXPECT_EQ(cached(), good) << r.error().message();
  }

  // A new service (another workspace, or the next start) reads the cached file.
  Service next(opts());
  EXPECT_EQ(next.TotalRegistros(), 2u);
}

TEST_F(RegisterSite, OneDownloadAtATimePerService) {
  // The 400 ms delay holds the first update open long enough for the second call to meet it.
  answer({200, {}, zipOf(kLines), "application/zip", std::chrono::milliseconds(400)});
  Service svc(opts());
  // The loop below waits until the site has received this request, which proves that the first
  // update has begun before the second is tried.
  std::thread first([&] { EXPECT_TRUE(svc.ActualizarPadron()); });
  while (site.Received().empty()) std::this_thread::yield();
  auto second = svc.ActualizarPadron();
  // Joined before any ASSERT can return from the test, since destroying a thread that is still
  // joinable ends the process.
  first.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "ya hay una actualización en curso");
  EXPECT_EQ(svc.TotalRegistros(), 2u);
}

}  // namespace
}  // namespace qv::buencontribuyente
