// Hot paths of the SIRE workflow.
//
// Proposal reading: a 100,000-row RCE proposal ZIP read into register rows
// (their vouchers are made from them when asked), beside the floor of the
// same work, inflating the ZIP and counting its lines, measured in the same
// run, and both side by side with their ratio.
//
// Replacement file: the same rows written as the purchases replacement.
//
// Filed documents: the XML, CDR and PDF already filed for 10,000 vouchers
// of a proposal and their descriptions, read from the XMLs on disk with a
// cold file index and an empty description cache (the draft endpoint's
// whole limit is 20 s).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/zip.h"
#include "base/hash.h"
#include "db/db.h"
#include "engine/download_engine.h"
#include "filemanager/file_manager.h"
#include "machine_load.h"
#include "sire/http/proposal_routes.h"
#include "sire/preview/sirepreview.h"
#include "sire/upload/sireupload.h"
#include "voucherdesc/store.h"

namespace {

using namespace qv;

// An RCE proposal line as SUNAT writes it: 80 fields, most of them filled.
std::string RCELine(int n) {
  std::string f[80];
  f[0] = "20100000001";
  f[1] = "EMPRESA DE PRUEBA SOCIEDAD ANONIMA CERRADA";
  f[2] = "202501";
  f[3] = "CAR" + std::to_string(100000000 + n);
  f[4] = "15/01/2025";
  f[5] = "15/02/2025";
  f[6] = n % 7 == 0 ? "07" : "01";
  f[7] = "F" + std::to_string(100 + n % 50);
  f[9] = std::to_string(n);
  f[11] = "6";
  f[12] = "20" + std::to_string(500000000 + n % 9000);
  f[13] = "PROVEEDOR NUMERO " + std::to_string(n % 9000) + " S.A.C.";
  const long cents = 10000 + (n * 7919L) % 900000;
  auto money = [](long c) {
    return std::to_string(c / 100) + "." + (c % 100 < 10 ? "0" : "") + std::to_string(c % 100);
  };
  f[14] = money(cents);
  f[15] = money(cents * 18 / 100);
  for (int i = 16; i <= 23; ++i) f[i] = "0.00";
  f[24] = money(cents + cents * 18 / 100);
  f[25] = "PEN";
  f[26] = "1.000";
  f[32] = "1";
  f[35] = "0.00";
  std::string line;
  for (int i = 0; i < 80; ++i) {
    if (i) line += '|';
    line += f[i];
  }
  return line + "\r\n";
}

const std::string& Proposal100k() {
  static const std::string zip = [] {
    std::string text = "RUC|Razon social|Periodo|CAR\r\n";
    for (int i = 1; i <= 100000; ++i) text += RCELine(i);
    return archive::ZipEntries({{"LE2010000000120250100080400001EXP2.txt", text}}).value();
  }();
  return zip;
}

void BM_ProposalFromZIP(benchmark::State& state) {
  const std::string& zip = Proposal100k();
  auto read = [&] {
    auto p = sirepreview::FromZIP(zip, "RCE", "202501");
    if (!p || p->Items.size() != 100000) state.SkipWithError("lectura incompleta");
    benchmark::DoNotOptimize(p);
  };
  read();  // the heap's first touch belongs to the process, not to each read
  for (auto _ : state) read();
  state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
}
BENCHMARK(BM_ProposalFromZIP)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor: the same archive inflated and its lines counted.
void BM_ProposalInflateCountLines(benchmark::State& state) {
  const std::string& zip = Proposal100k();
  for (auto _ : state) {
    auto r = archive::Reader::Open(zip);
    if (!r) state.SkipWithError("ZIP ilegible");
    auto text = r->ReadPrefix(0, size_t{64} << 20);
    if (!text) state.SkipWithError("entrada ilegible");
    const auto lines = std::count(text->begin(), text->end(), '\n');
    if (lines != 100001) state.SkipWithError("líneas inesperadas");
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
}
BENCHMARK(BM_ProposalInflateCountLines)->Unit(benchmark::kMillisecond);

// The two above side by side, each side's quickest of the runs (one run of
// either may lose the processor on a busy machine): ratio is the reading's
// time over the floor's.
void BM_ProposalReadingAgainstFloor(benchmark::State& state) {
  const std::string& zip = Proposal100k();
  auto seconds = [](auto&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  auto read = [&] {
    auto p = sirepreview::FromZIP(zip, "RCE", "202501");
    if (!p || p->Items.size() != 100000) state.SkipWithError("lectura incompleta");
    benchmark::DoNotOptimize(p);
  };
  auto floor = [&] {
    auto r = archive::Reader::Open(zip);
    auto text = r ? r->ReadPrefix(0, size_t{64} << 20)
                  : base::Result<std::string>(base::Fail(base::ErrorKind::kInternal, "ZIP ilegible"));
    if (!text || std::count(text->begin(), text->end(), '\n') != 100001) state.SkipWithError("líneas inesperadas");
  };
  read();
  double reading = 1e9, inflating = 1e9;
  for (auto _ : state) {
    reading = std::min(reading, seconds(read));
    inflating = std::min(inflating, seconds(floor));
  }
  state.counters["reading_ms"] = reading * 1e3;
  state.counters["floor_ms"] = inflating * 1e3;
  state.counters["ratio"] = reading / inflating;
  qv::bench::ReportMachineLoad(state);
}
BENCHMARK(BM_ProposalReadingAgainstFloor)->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Replacement file: the rows of the 100,000-row proposal above built into
// the purchases replacement (text, its one-entry ZIP and SHA-256); bytes/s
// counts the text written.
const std::vector<sirerow::ProposalItem>& ReplacementItems() {
  static const std::vector<sirerow::ProposalItem> items = [] {
    auto p = sirepreview::FromZIP(Proposal100k(), "RCE", "202501");
    return p ? p->Items : std::vector<sirerow::ProposalItem>{};
  }();
  return items;
}

void BM_ReplacementFile100k(benchmark::State& state) {
  const auto& items = ReplacementItems();
  size_t text = 0, zipped = 0;
  for (auto _ : state) {
    auto a = sireupload::BuildReplacement("RCE", "20100000001", "EMPRESA DE PRUEBA SAC", "202501", items);
    if (!a) {
      state.SkipWithError(a.error().message().c_str());
      return;
    }
    text = a->TXT.size();
    zipped = a->ZIP.size();
    benchmark::DoNotOptimize(a->SHA256);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text));
  state.counters["rows"] = static_cast<double>(items.size());
  state.counters["text_MB"] = static_cast<double>(text) / 1e6;
  state.counters["zip_MB"] = static_cast<double>(zipped) / 1e6;
}
BENCHMARK(BM_ReplacementFile100k)->Unit(benchmark::kMillisecond);

// The floor of the replacement file: its text only zipped (deflate at the
// registers' level) and hashed, in the same run.
void BM_ReplacementZipOnly(benchmark::State& state) {
  static const std::string text = [] {
    auto a = sireupload::BuildReplacement("RCE", "20100000001", "EMPRESA DE PRUEBA SAC", "202501", ReplacementItems());
    return a ? a->TXT : std::string();
  }();
  for (auto _ : state) {
    auto zip = sireupload::zipSingleFile("LE2010000000120250100080400021112.txt", text);
    if (!zip) {
      state.SkipWithError(zip.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(base::Sha256Hex(*zip));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReplacementZipOnly)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- the documents already filed for a proposal ----

namespace {

namespace fs = std::filesystem;

constexpr int kFiledVouchers = 10000;

struct FiledProposal {
  fs::path dir;
  std::vector<records::Comprobante> vouchers;

  FiledProposal() {
    dir = fs::temp_directory_path() / ("qv_sire_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto files = filemanager::FileManager::New(dir / "descargas");
    for (int i = 1; i <= kFiledVouchers; ++i) {
      records::Comprobante c;
      c.RUC = "20" + std::to_string(500000000 + i % 900);
      c.Tipo = "01";
      c.Serie = "F" + std::to_string(100 + i % 7);
      c.Numero = std::to_string(i);
      c.Libro = "2";
      c.Periodo = "202501";
      c.EmpresaRUC = "20100000001";
      records::DownloadedFile xml;
      xml.FileName = c.RUC + "-01-" + c.Serie + "-" + c.Numero + ".xml";
      xml.ContentType = "application/xml";
      xml.Content =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Invoice xmlns:cac=\"urn:cac\" xmlns:cbc=\"urn:cbc\">"
          "<cac:InvoiceLine><cac:Item><cbc:Description>Producto " +
          std::to_string(i) + "</cbc:Description></cac:Item></cac:InvoiceLine></Invoice>";
      if (!files->SaveDownloadedFile(c, xml, "XML")) std::abort();
      c.EmpresaRUC.clear();
      vouchers.push_back(std::move(c));
    }
  }
  ~FiledProposal() { fs::remove_all(dir); }
};

void BM_CollectExistingProposalArtifacts(benchmark::State& state) {
  static FiledProposal filed;
  int run = 0;
  for (auto _ : state) {
    // A cold start: a new file index and an empty description cache.
    state.PauseTiming();
    const fs::path dbPath = filed.dir / ("cache" + std::to_string(run++) + ".db");
    auto database = db::Database::Open(dbPath.string());
    if (!database) std::abort();
    auto descs = voucherdesc::Store::New(base::Context::Background(), *database);
    if (!descs) std::abort();
    auto engine = std::make_shared<engine::DownloadEngine>();
    engine->SetDescriptionStore(*descs);
    const sire::SIREDraftServices opts{.files = filemanager::FileManager::New(filed.dir / "descargas"),
                                       .engine = engine};
    state.ResumeTiming();

    auto rows =
        sire::collectExistingProposalArtifacts(opts, base::Context::Background(), "20100000001", filed.vouchers);
    if (rows.size() != 2 * kFiledVouchers) state.SkipWithError("filas inesperadas");
    benchmark::DoNotOptimize(rows);

    state.PauseTiming();
    (void)(*database)->Close();
    fs::remove(dbPath);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFiledVouchers);
}
BENCHMARK(BM_CollectExistingProposalArtifacts)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
