// The proposal audits' hot paths:
//  - voucher validity of 1,000 rows against a validity service answering in
//    30 ms: the wall time against the ideal n*L/6 of six workers, and the
//    memory held while the rows stream out;
//  - the numbering audit of a 50,000-row register with 5,000 gaps against
//    a nearest-row scan per missing number (the plain reading of the rule,
//    kept here as the baseline), which must give the same report;
//  - reading a 30,000-row SSCO workbook against python3-openpyxl in
//    read-only mode on the same file.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "cpe/client.h"
#include "fakes/fake_server.h"
#include "fakes/ssco_workbook.h"
#include "ssco/padron.h"
#include "validation/correlativos.h"
#include "validation/validez.h"

namespace {

using namespace qv;
using sirerow::ProposalItem;

// Takes the second number of statm, the resident pages, and turns it into KiB: with 4096-byte
// pages, 250 pages give 250 * 4 = 1000. Both counts start at 0, so if the file cannot be read the
// answer is 0.
long rssKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_ValidityAt30ms(benchmark::State& state) {
  const int n = 1000;
  const auto latency = std::chrono::milliseconds(30);
  fakes::FakeServer fake;
  // One scripted answer serves every voucher query through the wildcard path, and its delay is the
  // latency that the ideal time is computed from.
  fake.Script(
      "POST", "/v1/contribuyente/contribuyentes/*",
      {fakes::FakeResponse{.body = R"({"success":true,"data":{"estadoCp":"1","estadoRuc":"00","condDomiRuc":"00"}})",
                           .delay = latency}});
  auto client = std::make_shared<cpe::Client>(cpe::ClientConfig{.security_url = fake.URL(), .api_url = fake.URL()});
  std::vector<ProposalItem> rows(n);
  // Only the number changes from row to row, so the batch asks about 1,000 different vouchers and
  // no two rows are the same question.
  for (int i = 0; i < n; ++i) {
    rows[i].Tipo = "01";
    rows[i].Serie = "F001";
    rows[i].Numero = std::to_string(i + 1);
    rows[i].RUC = "20600000001";
    rows[i].Fecha = "05/03/2024";
    rows[i].ImporteTotal = "118.00";
  }
  validation::VoucherValidator validate = [client](const base::Context& ctx, std::string_view ruc,
                                                   const cpe::VoucherQuery& q) {
    // The fixed token goes straight into the call, so the lambda itself takes no step to obtain
    // one. It holds its own reference to the client, which therefore lives as long as the
    // validator.
    return client->ValidateVoucher(ctx, ruc, q, "tok");
  };
  // One untimed run first: connections, threads and first-touched memory.
  (void)validation::ValidateBatch(base::Context::Background(), validate, "20123456789", "RCE", rows,
                                  [](int64_t, int64_t, const validation::CPEValidatedItem&) {});
  for (auto _ : state) {
    // As the stream does: each finished row becomes a line and is let go.
    long peak = rssKiB();
    // Taken after the warm-up run, so the growth reported below covers this run alone and not the
    // memory first touched by connections and threads.
    const long start = peak;
    size_t bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto rep = validation::ValidateBatch(base::Context::Background(), validate, "20123456789", "RCE", rows,
                                         [&](int64_t done, int64_t, const validation::CPEValidatedItem& it) {
                                           // The encoded line is dropped at once and only its
                                           // length is kept. Collecting the lines instead would
                                           // make the memory figure measure this callback rather
                                           // than the validator.
                                           bytes += base::EncodeJSON(it.ToJSON()).size();
                                           // Resident memory is sampled at every fiftieth finished
                                           // row, because opening and parsing statm for each one
                                           // would add its own cost to the wall time.
                                           if (done % 50 == 0) peak = std::max(peak, rssKiB());
                                         });
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The time if the workers waited without a break and nothing else cost anything: with six of
    // them, 1000 * 0.03 / 6 = 5 s. A wall time of 5.5 s would then report 1.1.
    const double ideal = n * std::chrono::duration<double>(latency).count() / validation::kMaxValidityWorkers;
    state.counters["wall_over_ideal"] = wall / ideal;
    state.counters["rss_growth_kib"] = static_cast<double>(peak - start);
    state.counters["aceptados"] = static_cast<double>(rep.total_aceptados);
    benchmark::DoNotOptimize(bytes);
  }
}
// Real time is what counts here, since the batch mostly waits on the network and CPU time would
// hide that. One iteration is enough for a run that lasts seconds.
BENCHMARK(BM_ValidityAt30ms)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Five series of 10,000 rows with 1,000 numbers missing each: 50,000 rows, 5,000 gaps.
std::vector<ProposalItem> register50k() {
  std::vector<ProposalItem> rows;
  for (int s = 1; s <= 5; ++s) {
    for (int n = 1; n <= 11000; ++n) {
      // Skips 5, 15, ... 9995 and keeps 10005 onwards, so 11,000 numbers leave 10,000 rows. The
      // first and last number of a series are present, which puts every gap between two rows.
      if (n % 10 == 5 && n < 10000) continue;  // 1,000 gaps per series
      ProposalItem it;
      it.Tipo = "01";
      it.Serie = "F00" + std::to_string(s);
      it.Numero = std::to_string(n);
      // Neighbouring rows carry different dates, so a wrong choice of reference row shows up. Gap
      // 5 lies one away from both 4 and 6: the lower number gives 5/03/2024, the higher would give
      // 7/03/2024.
      it.Fecha = std::to_string(1 + n % 28) + "/03/2024";
      it.TipoCambio = "3.712";
      rows.push_back(std::move(it));
    }
  }
  return rows;
}

// Each missing number looks at every row of its series for the nearest
// present one (equal distance: the lower number).
std::vector<validation::CorrelativoFaltante> nearestRowScan(const std::vector<ProposalItem>& rows) {
  // The ordered map makes the gaps come out by type, then series, then number. sameGaps compares
  // by position, so this order is part of the result. The pointers refer into rows, which must not
  // change meanwhile.
  std::map<std::pair<std::string, std::string>, std::vector<const ProposalItem*>> groups;
  for (const auto& r : rows) groups[{r.Tipo, r.Serie}].push_back(&r);
  std::vector<validation::CorrelativoFaltante> out;
  for (const auto& [key, items] : groups) {
    std::map<int64_t, const ProposalItem*> present;
    int width = 0;
    for (const auto* it : items) {
      // The parse result is used without a check, so every row's number must be readable; those of
      // register50k are plain digits.
      auto n = validation::parseNumero(it->Numero).value();
      present.emplace(n.value, it);
      width = std::max(width, n.width);
    }
    width = std::max(width, 8);
    const int64_t lo = present.begin()->first, hi = present.rbegin()->first;
    // Only numbers strictly between the lowest and the highest present can be missing, so a series
    // with a single number yields nothing.
    for (int64_t n = lo + 1; n < hi; ++n) {
      if (present.contains(n)) continue;
      const ProposalItem* best = nullptr;
      int64_t bestNum = 0, bestDist = 0;
      for (const auto* it : items) {
        // Parsing again on each visit is part of the baseline's cost: 5,000 gaps times 10,000 rows
        // per series make 50 million parses.
        const int64_t v = validation::parseNumero(it->Numero)->value;
        const int64_t d = std::llabs(v - n);
        // The strict comparisons settle ties: at equal distance the lower number wins, and among
        // rows with the same number the first one stays.
        if (best == nullptr || d < bestDist || (d == bestDist && v < bestNum)) {
          best = it;
          bestNum = v;
          bestDist = d;
        }
      }
      validation::CorrelativoFaltante f;
      f.tipo = key.first;
      f.serie = key.second;
      f.numero_int = n;
      f.fecha_referencia = best->Fecha;
      f.item_propuesto = validation::ConstruirItemAnulado(key.first, key.second, n, width, *best);
      // Copied from the proposed item, so it has to follow the line that builds it; the gap and
      // its item then show the same number.
      f.numero = f.item_propuesto.Numero;
      out.push_back(std::move(f));
    }
  }
  return out;
}

// Compares position by position, so the same gaps in another order count as different.
bool sameGaps(const std::vector<validation::CorrelativoFaltante>& a,
              const std::vector<validation::CorrelativoFaltante>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].numero != b[i].numero || a[i].serie != b[i].serie || a[i].fecha_referencia != b[i].fecha_referencia ||
        !(a[i].item_propuesto == b[i].item_propuesto))
      return false;
  }
  return true;
}

void BM_NumberingAudit(benchmark::State& state) {
  // Built once and shared by both variants, however often the library calls this function. The
  // reference scan below needs these rows, so it must stay second; neither falls inside the timed
  // loop.
  static const auto rows = register50k();
  const bool baseline = state.range(0) == 1;
  static const auto reference = nearestRowScan(rows);
  for (auto _ : state) {
    if (baseline) {
      auto gaps = nearestRowScan(rows);
      benchmark::DoNotOptimize(gaps);
    } else {
      auto rep = validation::DetectarCorrelativos(rows);
      // A faster audit counts only if it finds the same gaps, so any difference marks the run as
      // failed.
      if (!sameGaps(*rep.faltantes, reference)) state.SkipWithError("different report from the nearest-row scan");
      benchmark::DoNotOptimize(rep);
    }
  }
  state.counters["faltantes"] = static_cast<double>(reference.size());
}
BENCHMARK(BM_NumberingAudit)->Arg(0)->ArgName("scan_baseline")->Unit(benchmark::kMillisecond);
// The scan's work grows with gaps times rows, so it is held to one iteration, while the audit
// above is repeated as often as the library chooses.
BENCHMARK(BM_NumberingAudit)->Arg(1)->ArgName("scan_baseline")->Unit(benchmark::kMillisecond)->Iterations(1);

// The workbook is written on the first call and later calls return the same path, so both readers
// get the same file. The process id in the name keeps parallel runs apart.
const std::filesystem::path& workbook30k() {
  static const std::filesystem::path path = [] {
    std::vector<fakes::SSCORow> rows;
    for (int i = 0; i < 30000; ++i)
      rows.push_back({std::to_string(20100000000LL + i * 7), "EMPRESA NÚMERO " + std::to_string(i) + " S.A.C.",
                      "RS 0" + std::to_string(i % 900) + "-2024", "10/01/2024",
                      std::to_string(1 + i % 28) + "/0" + std::to_string(1 + i % 9) + "/2024"});
    auto p = std::filesystem::temp_directory_path() / ("qv-bench-ssco-" + std::to_string(getpid()) + ".xlsx");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(p, std::ios::binary) << fakes::SSCOWorkbook(rows);
    return p;
  }();
  return path;
}

void BM_SSCOWorkbook(benchmark::State& state) {
  std::ifstream in(workbook30k(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  double ours = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto p = ssco::ParsePadron(bytes, std::chrono::system_clock::now());
    // Overwritten on each pass, so the ratio below uses the last of the three iterations.
    ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The row total is checked as well, so a parse that stops early cannot pass for a fast one.
    if (!p || p->Total != 30000) state.SkipWithError("the workbook did not read");
    benchmark::DoNotOptimize(p);
  }
  // openpyxl on the same file, timed inside the interpreter (start-up left
  // out) after one untimed read, as ours is timed after two.
  const std::string cmd =
      "/usr/bin/python3 -c \"import sys,time,openpyxl\n"
      "def read():\n"
      " wb=openpyxl.load_workbook(sys.argv[1],read_only=True)\n"
      " n=sum(1 for r in wb[wb.sheetnames[0]].iter_rows(values_only=True))\n"
      " wb.close()\n"
      "read()\n"
      "t=time.perf_counter()\n"
      "read()\n"
      "print(time.perf_counter()-t)\" " +
      workbook30k().string() + " 2>/dev/null";
  // Stays 0 when the interpreter or openpyxl is missing, as the command then prints no number and
  // its error text is discarded. A reported 0 therefore means no comparison, not an instant read.
  double theirs = 0;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    if (std::fscanf(f, "%lf", &theirs) != 1) theirs = 0;
    pclose(f);
  }
  state.counters["openpyxl_s"] = theirs;
  // Above 1 means ParsePadron was faster: 2 s against 0.5 s gives 4.
  state.counters["ratio_vs_openpyxl"] = ours > 0 ? theirs / ours : 0;
}
BENCHMARK(BM_SSCOWorkbook)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
