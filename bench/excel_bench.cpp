// Voucher lists read from a 100,000-row workbook, against the bare inflate
// of the same sheet through the ZIP reader in the same run: the counter
// "x_inflate" is how many times the inflate alone the whole read takes.

#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "archive/zip.h"
#include "excel/reader.h"

namespace {

constexpr int kRows = 100'000;

const std::string& workbookBytes() {
  static const std::string bytes = [] {
    std::string path =
        (std::filesystem::temp_directory_path() / ("qv-bench-" + std::to_string(::getpid()) + ".xlsx")).string();
    lxw_workbook* wb = workbook_new(path.c_str());
    lxw_format* date = workbook_add_format(wb);
    format_set_num_format(date, "dd/mm/yyyy");
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Comprobantes");
    const char* heads[] = {"RUC", "Tipo", "Serie", "Número", "Fecha", "Importe Total", "Razón Social"};
    for (int c = 0; c < 7; ++c) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), heads[c], nullptr);
    for (int r = 1; r <= kRows; ++r) {
      auto row = static_cast<lxw_row_t>(r);
      worksheet_write_string(ws, row, 0, r % 2 ? "20100070970" : "20512345678", nullptr);
      worksheet_write_string(ws, row, 1, "01", nullptr);
      worksheet_write_string(ws, row, 2, r % 3 ? "F001" : "E001", nullptr);
      worksheet_write_number(ws, row, 3, r, nullptr);
      worksheet_write_number(ws, row, 4, 45306 + r % 365, date);
      worksheet_write_number(ws, row, 5, 118.0 + r % 1000 / 100.0, nullptr);
      worksheet_write_string(ws, row, 6, r % 2 ? "ACME SAC" : "DISTRIBUIDORA DEMO EIRL", nullptr);
    }
    workbook_close(wb);
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::filesystem::remove(path);
    return ss.str();
  }();
  return bytes;
}

// Seconds to open the package and inflate the sheet's XML, best of five.
double inflateSeconds() {
  static const double seconds = [] {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto zip = qv::archive::Reader::Open(workbookBytes());
      auto xml = zip->Read(std::string_view("xl/worksheets/sheet1.xml"));
      benchmark::DoNotOptimize(xml->size());
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  }();
  return seconds;
}

void BM_InflateSheet(benchmark::State& state) {
  workbookBytes();  // written once, outside the timing
  for (auto _ : state) {
    auto zip = qv::archive::Reader::Open(workbookBytes());
    auto xml = zip->Read(std::string_view("xl/worksheets/sheet1.xml"));
    benchmark::DoNotOptimize(xml->size());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_InflateSheet)->Unit(benchmark::kMillisecond)->MinWarmUpTime(0.2);

void BM_ReadComprobantes(benchmark::State& state) {
  qv::excel::ExcelReader reader;
  double baseline = inflateSeconds();
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::istringstream in(workbookBytes());
    auto r = reader.ReadComprobantesFromStream(in);
    if (!r || r->comprobantes.size() != static_cast<size_t>(kRows)) state.SkipWithError("lectura incompleta");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["x_inflate"] = total / static_cast<double>(state.iterations()) / baseline;
}
// The warm-up read lets the process's heap grow first, as it has in a
// server that has been running: the first read of a fresh process also
// pays for the operating system handing it new memory.
BENCHMARK(BM_ReadComprobantes)->Unit(benchmark::kMillisecond)->MinWarmUpTime(1)->MinTime(3);

}  // namespace
