// Rendering a voucher's PDF from its XML, against reading the same XML
// alone (the reader's share of the work).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pdfgen/pdfgen.h"
#include "pdfgen/print_model.h"
#include "xmldoc/xmldoc.h"

namespace {

// Reads the fixture on the first call and hands out the same string afterwards. A file that can't
// be opened puts nothing in the stream, so the result is an empty string. Each benchmark tests for
// that before its loop, and the test also keeps the disk read out of the timing.
const std::string& Invoice() {
  static const std::string xml = [] {
    std::ifstream in(std::filesystem::path(QV_BENCH_FIXTURES_DIR) / "sunat-xml" / "20505310072-01-F001-00019772.xml",
                     std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  return xml;
}

void BM_FromUBL(benchmark::State& state) {
  if (Invoice().empty()) return state.SkipWithError("fixture not found");
  for (auto _ : state) {
    auto pdf = qv::pdfgen::FromUBL(Invoice());
    if (!pdf) state.SkipWithError(pdf.error().message().c_str());
    benchmark::DoNotOptimize(pdf);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FromUBL)->Unit(benchmark::kMicrosecond);

void BM_ParseUBL(benchmark::State& state) {
  if (Invoice().empty()) return state.SkipWithError("fixture not found");
  for (auto _ : state) {
    // Stops at parseUBL's result, so the gap to BM_FromUBL on the same XML is roughly what the
    // drawing costs.
    auto v = qv::pdfgen::parseUBL(Invoice());
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ParseUBL)->Unit(benchmark::kMicrosecond);

void BM_LoadXML(benchmark::State& state) {
  if (Invoice().empty()) return state.SkipWithError("fixture not found");
  for (auto _ : state) {
    auto doc = qv::xmldoc::Load(Invoice());
    benchmark::DoNotOptimize(doc);
  }
  // One item is one document, so the reported rate is documents per second.
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_LoadXML)->Unit(benchmark::kMicrosecond);

}  // namespace
