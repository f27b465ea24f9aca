// Fee receipts: a year's SOL search against the fake portal answering
// after 20 ms, measured against its floor (requests x latency + the pauses
// between pages and months); the report workbook of 100,000 receipts and
// the import of a 100,000-row workbook, each against python3-openpyxl
// (write_only / read_only) on the same data, run by /usr/bin/python3. Each
// side runs once untimed before the timed run; the import compares each
// side's quickest of three.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fileutil.h"
#include "fakes/sol_fake.h"
#include "machine_load.h"
#include "rxh/import.h"
#include "rxh/report.h"
#include "rxh/sol_client.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;
// The report's python script below writes its row count as a literal, range(1, 100001), so the two
// must be changed together.
constexpr int kRows = 100000;

// Gives the same directory throughout the process and creates it again if it was removed, which
// the repeated import benchmark needs because it deletes it at its end.
fs::path scratch() {
  auto dir = fs::temp_directory_path() / ("qv-rxh-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// Seconds the python script took, as it prints them; negative when python3
// or openpyxl is not there.
double runPython(const std::string& script) {
  const auto path = scratch() / "cmp.py";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before python opens it.
  std::ofstream(path) << script;
  FILE* p = ::popen(("/usr/bin/python3 " + path.string() + " 2>/dev/null").c_str(), "r");
  if (!p) return -1;
  char buf[128] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  // The pipe is closed even when nothing was read. A script that printed a time but exited with an
  // error still counts as failed.
  const int rc = ::pclose(p);
  if (!got || rc != 0) return -1;
  return std::atof(buf);
}

// Receipt i of the report. The python script repeats these formulas so both sides write the same
// data: i = 1 gives 1001 gross, 80.08 tax and 920.92 net, and each 50th receipt is ANULADO.
qv::rxh::ReciboRecord record(int i) {
  qv::rxh::ReciboRecord r;
  r.FechaEmision = "05/10/2026";
  r.TipoDocumento = "02";
  r.Serie = "E001";
  r.Numero = std::to_string(i);
  r.Estado = i % 50 == 0 ? "ANULADO" : "NO ANULADO";
  r.TipoIdentificacion = "RUC";
  r.NumeroIdentificacion = "10445566778";
  r.Nombre = "PROFESIONAL INDEPENDIENTE " + std::to_string(i);
  r.TipoRenta = "A";
  r.Gratuito = "NO";
  r.Descripcion = "Servicios de asesoría contable";
  r.Moneda = "SOLES";
  r.RentaBruta = 1000 + i % 997;
  r.ImpuestoRenta = r.RentaBruta * 0.08;
  r.RentaNeta = r.RentaBruta - r.ImpuestoRenta;
  return r;
}

void BM_SearchYearAgainstFloor(benchmark::State& state) {
  constexpr auto kLatency = milliseconds(20);
  double ratio = 0;
  for (auto _ : state) {
    // A new fake for each iteration, so the request counts read below start at zero.
    qv::fakes::FakeSOL sol(qv::fakes::FakeSOL::Options{.latency = kLatency});
    for (int m = 1; m <= 12; ++m) {
      char my[8];
      std::snprintf(my, sizeof my, "%02d/2025", m);
      // 3 pages a month; each month's issuer is its own, so no receipt repeats.
      char issuer[16];
      // Nine fixed digits and the month make an 11-digit number: January's is 10445566701.
      std::snprintf(issuer, sizeof issuer, "104455667%02d", m);
      sol.SetMonth("RECIBIDOS", my, qv::fakes::FakeSOL::Rows(55, my, issuer));
    }
    qv::rxh::SOLSettings s;
    s.securityURL = sol.BaseURL("api-seguridad.sunat.test");
    s.menuURL = sol.BaseURL("e-menu.sunat.test");
    s.reciboURL = sol.BaseURL("ww1.sunat.test");
    s.clientID = "00000000-0000-4000-8000-000000000000";
    // The three base URLs and the resolver all come from the fake, so login and search both run
    // against it.
    s.resolve = sol.Resolve();
    // The clock starts before the login because Received() counts the login's requests too; the
    // time and the floor then cover the same work.
    const auto t0 = steady_clock::now();
    qv::rxh::SOLClient c(s);
    auto ctx = qv::base::Context::Background();
    if (!c.Login(ctx, "20100066603", "USUARIO1", "clave-secreta")) state.SkipWithError("login");
    auto res =
        c.Search(ctx, {"RECIBIDOS", sys_days{2025y / 1 / 1}, sys_days{2025y / 12 / 31}, true, "20100066603", "X"});
    const auto took = steady_clock::now() - t0;
    // 12 months of 55 receipts make 660. A search that lost a page would otherwise look fast.
    if (!res || res->Total != 12 * 55) state.SkipWithError("search");
    const size_t requests = sol.Server().Received().size();
    const size_t pages = sol.Server().Count("POST", "/ol-ti-itreciboelectronico/listadobusquedarecep1.jsp");
    // Adds up the latency as if requests went one after another, plus one pause for each page and
    // each month. With 3 pages a month that is 36 + 12 = 48 pauses. A ratio near 1 means the
    // client adds little time of its own.
    const auto floor = kLatency * requests + s.pageDelay * (pages + 12);
    ratio = duration<double>(took).count() / duration<double>(floor).count();
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["floor_s"] = duration<double>(floor).count();
  }
  state.counters["ratio_to_floor"] = ratio;
}
BENCHMARK(BM_SearchYearAgainstFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReportWorkbook100k(benchmark::State& state) {
  std::vector<qv::rxh::ReciboRecord> records;
  records.reserve(kRows);
  for (int i = 1; i <= kRows; ++i) records.push_back(record(i));
  qv::rxh::ReportInfo info{"20100066603", "MI EMPRESA SAC", "RECIBIDOS", "202610", system_clock::now()};
  double ours = 0;
  benchmark::DoNotOptimize(qv::rxh::BuildReportXLSX(info, records));  // warm-up, untimed
  for (auto _ : state) {
    const auto t0 = steady_clock::now();
    auto bytes = qv::rxh::BuildReportXLSX(info, records);
    // Taken before the result is checked or freed, so it covers the build alone.
    ours = duration<double>(steady_clock::now() - t0).count();
    if (!bytes) state.SkipWithError("build");
    benchmark::DoNotOptimize(bytes);
  }
  // The script builds its rows before starting its clock, as the records here are built before the
  // loop. What it times is filling and saving the workbook.
  const double theirs = runPython(R"(import time, openpyxl
rows = []
for i in range(1, 100001):
    b = 1000 + i % 997
    rows.append(["05/10/2026", "02", "E001", str(i), "ANULADO" if i % 50 == 0 else "NO ANULADO", "RUC", "10445566778",
                 "PROFESIONAL INDEPENDIENTE %d" % i, "A", "NO", "Servicios de asesoría contable", "", "SOLES",
                 float(b), b * 0.08, b - b * 0.08, 0.0])
def write():
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("Recibos por Honorarios")
    ws.append(["RECIBOS POR HONORARIOS"])
    ws.append([])
    for r in rows:
        ws.append(r)
    wb.save("/tmp/qv-rxh-bench-openpyxl.xlsx")
write()  # warm-up, as ours gets
t0 = time.perf_counter()
write()
print(time.perf_counter() - t0)
)");
  state.counters["ours_s"] = ours;
  // Without python3 or openpyxl the time is negative and both counters are left out, while our own
  // time is still reported. A speedup above 1 means ours is quicker: 6 s against 0.5 s gives 12.
  if (theirs > 0) {
    state.counters["openpyxl_s"] = theirs;
    state.counters["speedup"] = theirs / ours;
  }
}
BENCHMARK(BM_ReportWorkbook100k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImportWorkbook100k(benchmark::State& state) {
  const auto path = scratch() / "import.xlsx";
  {
    lxw_workbook* wb = workbook_new(path.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "rxh");
    const char* head[] = {"RUC Emisor",   "Serie",  "Numero", "Fecha Emision",
                          "Razon Social", "Moneda", "Monto",  "Periodo"};
    for (int c = 0; c < 8; ++c) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), head[c], nullptr);
    // Row 0 holds the headings, so receipt i lands on row i and the data ends at row kRows. Numero
    // and Monto are numeric cells and the rest are text, so the import meets both kinds.
    for (int i = 1; i <= kRows; ++i) {
      const std::string num = std::to_string(i), name = "PRESTADOR " + num;
      worksheet_write_string(ws, static_cast<lxw_row_t>(i), 0, "10445566778", nullptr);
      worksheet_write_string(ws, static_cast<lxw_row_t>(i), 1, "E001", nullptr);
      worksheet_write_number(ws, static_cast<lxw_row_t>(i), 2, i, nullptr);
      worksheet_write_string(ws, static_cast<lxw_row_t>(i), 3, "15/10/2026", nullptr);
      worksheet_write_string(ws, static_cast<lxw_row_t>(i), 4, name.c_str(), nullptr);
      worksheet_write_string(ws, static_cast<lxw_row_t>(i), 5, "PEN", nullptr);
      worksheet_write_number(ws, static_cast<lxw_row_t>(i), 6, 1500.5, nullptr);
      worksheet_write_string(ws, static_cast<lxw_row_t>(i), 7, "202610", nullptr);
    }
    // Closing is what writes the file, and it also frees the workbook. It must come before the
    // read below, and wb can't be used after it.
    workbook_close(wb);
  }
  // Loaded up front, so the timed part parses from memory and doesn't read the disk.
  auto data = qv::base::ReadFile(path).value();
  double ours = 0;
  benchmark::DoNotOptimize(qv::rxh::ParseFile("lista.xlsx", data, "RECIBIDOS", "20100066603", "X", ""));  // warm-up
  // Each side's quickest of three timed runs: on a busy machine one run of
  // either may lose the processor.
  ours = 1e9;
  for (auto _ : state) {
    const auto t0 = steady_clock::now();
    auto r = qv::rxh::ParseFile("lista.xlsx", data, "RECIBIDOS", "20100066603", "X", "");
    ours = std::min(ours, duration<double>(steady_clock::now() - t0).count());
    // An import that fails or skips rows is reported as an error, since its time would not be
    // comparable.
    if (!r || r->Total != kRows) state.SkipWithError("import");
  }
  // The raw string is broken off to insert the path, so python opens the very workbook that was
  // parsed above. Testing three cells of each row makes it use the values and not just step over
  // the rows.
  const double theirs = runPython(R"(import time, openpyxl
def read():
    wb = openpyxl.load_workbook(")" +
                                  path.string() + R"(", read_only=True)
    ws = wb["rxh"]
    n = 0
    for row in ws.iter_rows(values_only=True):
        if row[0] and row[1] and row[2] is not None:
            n += 1
    wb.close()
    return n
read()  # warm-up, as ours gets
best = None
for _ in range(3):
    t0 = time.perf_counter()
    read()
    took = time.perf_counter() - t0
    best = took if best is None else min(best, took)
print(best)
)");
  state.counters["ours_s"] = ours;
  if (theirs > 0) {
    state.counters["openpyxl_s"] = theirs;
    state.counters["speedup"] = theirs / ours;
  }
  qv::bench::ReportMachineLoad(state);
  // Done last because the python side still needs both its script and the workbook in this
  // directory.
  fs::remove_all(scratch());
}
// Three iterations supply the runs from which the quickest is taken. Each of the three repetitions
// goes through the whole function again, including writing the workbook and running python.
BENCHMARK(BM_ImportWorkbook100k)->Iterations(3)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
