// The calculators' hot paths: parsing the embedded tables (against a plain
// split of the same bytes), liquidations with many partial payments across
// every TIM segment, and a large deposit batch (against formatting the same
// lines with plain snprintf).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "detracciones/detracciones.h"
#include "taxcalc/calculator.h"
#include "taxcalc/tables.h"

namespace {

using namespace qv;

void BM_ParseEmbeddedTables(benchmark::State& state) {
  // The raw texts are fetched before the loop, so the timing covers parsing alone.
  const auto tasas = taxcalc::RawTasas();
  const auto catalogos = taxcalc::RawCatalogos();
  const auto spot = detracciones::RawTasas();
  for (auto _ : state) {
    auto d = taxcalc::ParseTables(tasas, catalogos);
    auto c = detracciones::ParseCatalogue(spot);
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (tasas.size() + catalogos.size() + spot.size())));
}
BENCHMARK(BM_ParseEmbeddedTables);

// Baseline: the same bytes split into lines and tab-separated fields.
void BM_PlainSplitBaseline(benchmark::State& state) {
  const std::string_view texts[] = {taxcalc::RawTasas(), taxcalc::RawCatalogos(), detracciones::RawTasas()};
  for (auto _ : state) {
    // Starts empty in each iteration, so the cost of growing the vector is part of the baseline.
    std::vector<std::string_view> fields;
    for (auto text : texts) {
      size_t start = 0;
      for (size_t i = 0; i < text.size(); ++i) {
        // Either separator closes a field, and two in a row give an empty one. Fields are views
        // into the text, with no characters copied: "a\tb\n" yields "a" and "b".
        if (text[i] == '\t' || text[i] == '\n') {
          fields.push_back(text.substr(start, i - start));
          start = i + 1;
        }
      }
    }
    benchmark::DoNotOptimize(fields);
  }
}
BENCHMARK(BM_PlainSplitBaseline);

void BM_LiquidateFiftyPayments(benchmark::State& state) {
  taxcalc::CalculationRequest req;
  // The fifty payments of 3,000 add up to 150,000, less than this base, so they cannot pay it off
  // early.
  req.MontoBase = 250000;
  req.FechaVencimiento = "2000-06-30";
  req.FechaPago = "2026-06-30";
  // One payment every six months from 2001 to 2025: every TIM segment is crossed.
  for (int i = 0; i < 50; ++i) {
    char date[16];
    // i / 2 picks the year and the parity of i the month: 0 gives 2001-03-15, 1 gives 2001-09-15
    // and 49 gives 2025-09-15. Dates come out in ascending order.
    std::snprintf(date, sizeof date, "%04d-%02d-15", 2001 + i / 2, i % 2 == 0 ? 3 : 9);
    req.PagosParciales.push_back({date, 3000.0});
  }
  // The date is a fixed one, later than the request's payment date, rather than today's, so the
  // input is the same whatever day the benchmark runs.
  const taxcalc::Service svc(taxcalc::GetRepository(), std::chrono::sys_days(std::chrono::year(2026) / 12 / 15));
  for (auto _ : state) {
    auto r = svc.Liquidate(req);
    benchmark::DoNotOptimize(r);
  }
  // One item is a whole liquidation, not a single payment.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LiquidateFiftyPayments);

std::vector<detracciones::LineaLoteBN> batchLines() {
  std::vector<detracciones::LineaLoteBN> lines(100000);
  for (size_t i = 0; i < lines.size(); ++i) {
    auto& l = lines[i];
    // Gives 11 digits, different for each line: i = 42 becomes "20100000042".
    l.DocAdquiriente = "20" + std::to_string(100000000 + i);
    l.CodigoBien = "22";
    l.CuentaBN = "00-123-456789";
    // Amounts run from 100.4 to 1096.4. The fraction makes rounding to whole units part of the
    // work.
    l.Monto = 100 + static_cast<double>(i % 997) + 0.4;
    l.Periodo = "2026-01";
    l.SerieCPE = "F001";
    l.NumeroCPE = std::to_string(i + 1);
  }
  return lines;
}

void BM_DepositBatch100k(benchmark::State& state) {
  const auto lines = batchLines();
  for (auto _ : state) {
    auto b = detracciones::GenerateBNBatch("20999999999", "1", "INTERNET", lines);
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_DepositBatch100k)->Unit(benchmark::kMillisecond);

// Baseline: the same detail lines written with one snprintf each.
void BM_SnprintfBaseline100k(benchmark::State& state) {
  const auto lines = batchLines();
  // Filler for the 35 blank columns of a detail line, made once outside the loop.
  const std::string blank(35, ' ');
  for (auto _ : state) {
    std::string out;
    // A line is 109 bytes: 107 of fixed-width fields plus CR and LF. Reserving them all keeps
    // reallocation out of the timing.
    out.reserve(lines.size() * 109);
    char buf[256];
    for (const auto& l : lines) {
      // The amount is rounded to whole units and then written in cents, zero-padded to 15 digits:
      // 105.4 becomes 105, then 10500, then "000000000010500". The line fits buf with room to
      // spare, so n is the length really written.
      int n = std::snprintf(buf, sizeof buf, "%s%-11s%s%-9s%3s%-11s%015.0f%s%s%s%-4s%8s\r\n", "6",
                            l.DocAdquiriente.c_str(), blank.c_str(), "", "022", "00123456789",
                            static_cast<double>(static_cast<long>(l.Monto + 0.5)) * 100, "01", "202601", "01",
                            l.SerieCPE.c_str(), l.NumeroCPE.c_str());
      out.append(buf, static_cast<size_t>(n));
    }
    benchmark::DoNotOptimize(out);
  }
  // Items are lines, as in the batch benchmark, so the two rates compare directly.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lines.size()));
}
BENCHMARK(BM_SnprintfBaseline100k)->Unit(benchmark::kMillisecond);

}  // namespace
