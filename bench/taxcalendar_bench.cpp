// The company list resolves the due dates of every company of an account:
// 2,000 RUCs against a stored schedule and a fresh register copy.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/fake_server.h"
#include "taxcalendar/calendar.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

// Builds the schedule as one HTML table: a heading row, then a row per month with a due date for
// each group of last RUC digits.
std::string schedulePage() {
  static const char* kMonths[] = {"Enero", "Febrero", "Marzo",     "Abril",   "Mayo",      "Junio",
                                  "Julio", "Agosto",  "Setiembre", "Octubre", "Noviembre", "Diciembre"};
  static const char* kShort[] = {"Ene", "Feb", "Mar", "Abr", "May", "Jun", "Jul", "Ago", "Set", "Oct", "Nov", "Dic"};
  std::string h = "<table><tr><td>PERIODO TRIBUTARIO</td><td>ÚLTIMO DÍGITO DEL RUC</td></tr><tr>";
  // These seven headings must stay in step with the seven cells written per month below.
  for (const char* g : {"0", "1", "2 y 3", "4 y 5", "6 y 7", "8 y 9", "Buenos Contribuyentes y UESP"}) {
    h += std::string("<td>") + g + "</td>";
  }
  h += "</tr>";
  for (int m = 0; m < 12; ++m) {
    h += std::string("<tr><td>") + kMonths[m] + "</td>";
    // Column g falls on day 14 + g of the following month: the first cell of "Julio" is "14 Ago".
    // The modulo wraps the year's end, so "Diciembre" gets "14 Ene".
    for (int g = 0; g < 7; ++g) h += "<td>" + std::to_string(14 + g) + " " + kShort[(m + 1) % 12] + "</td>";
    h += "</tr>";
  }
  return h + "</table>";
}

std::string ruc(int i) {
  char buf[16];
  // Always 11 digits for the indexes used here: 10 gives "20100000010". The last digit follows i,
  // so consecutive companies spread evenly over the schedule's digit groups.
  std::snprintf(buf, sizeof(buf), "20%09d", 100000000 + i);
  return buf;
}

// A register listing every tenth RUC, as a ZIP.
std::string registerZip(const fs::path& dir) {
  std::string text;
  // Adds 200 lines, and since i is a multiple of ten, each of these RUCs ends in 0.
  for (int i = 0; i < 2000; i += 10) text += ruc(i) + "|EMPRESA " + std::to_string(i) + "|01/01/2024|R.S. 1\r\n";
  const fs::path p = dir / "padron.zip";
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // The source refers to text without copying it, and the final 0 leaves ownership here, so text
  // must stay alive and unchanged until zip_close.
  zip_file_add(z, "BueCont.txt", zip_source_buffer(z, text.data(), text.size(), 0), 0);
  // libzip writes the archive at close, so the file can be read back only after this.
  zip_close(z);
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_ResolveCompanyList(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("qv-bench-cal-" + std::to_string(getpid()));
  // The process id keeps parallel runs apart, but repeated calls within one process share the
  // path, so leftovers are removed first.
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    // The database, server and service live in this inner block, so they are destroyed before the
    // directory is deleted at the end.
    auto db = db::Database::Open((dir / "quorvane.db").string());
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
    fakes::FakeServer srv;
    fakes::FakeResponse page;
    page.body = schedulePage();
    page.content_type = "text/html";
    fakes::FakeResponse zipped;
    zipped.body = registerZip(dir);
    zipped.content_type = "application/zip";
    // The path is the URL template below with 2025 in place of %d, the year of the period 202507
    // being resolved.
    srv.Script("GET", "/cronograma/2025", {page});
    srv.Script("GET", "/padron.zip", {zipped});
    auto svc = taxcalendar::NewService(
        base::Context::Background(), *db, nullptr,
        {.schedule_url_template = srv.URL() + "/cronograma/%d", .register_url = srv.URL() + "/padron.zip"});
    if (!svc) {
      state.SkipWithError(svc.error().message().c_str());
      return;
    }
    // First use downloads the schedule and the register.
    if (auto d = (*svc)->Resolve(base::Context::Background(), ruc(0), "202507"); !d) {
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    // The RUCs are formatted ahead of the loop so that only resolving them is timed.
    std::vector<std::string> rucs;
    for (int i = 0; i < 2000; ++i) rucs.push_back(ruc(i));
    for (auto _ : state) {
      for (const auto& r : rucs) {
        auto d = (*svc)->Resolve(base::Context::Background(), r, "202507");
        if (!d) {
          state.SkipWithError(d.error().message().c_str());
          break;
        }
        benchmark::DoNotOptimize(d->SIRE);
      }
    }
    // An item is one company's resolution, 2,000 per iteration.
    state.SetItemsProcessed(state.iterations() * 2000);
    (void)(*db)->Close();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ResolveCompanyList)->Unit(benchmark::kMillisecond);

}  // namespace
