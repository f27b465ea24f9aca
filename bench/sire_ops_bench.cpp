// The SIRE operations' heavy paths: a replacement prepared from a month of
// 50,000 purchase rows (about 64 MiB of JSON) against decoding and building
// alone, a stored register of 199,000 rows read back, a SUNAT file of 64 MiB
// answered in its JSON form, and the building of manual vouchers.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/json_body.h"
#include "api/server.h"
#include "auth/token_service.h"
#include "base/context.h"
#include "company/account.h"
#include "company/store.h"
#include "filemanager/file_manager.h"
#include "rer/store.h"
#include "secrets/protector.h"
#include "sire/entry/sireentry.h"
#include "sire/http/passthrough_routes.h"
#include "sire/http/routes.h"
#include "sire/row/proposal_item.h"
#include "sire/rowformat/row_format.h"
#include "sire/upload/sireupload.h"
#include "sunat/sire_client.h"
#include "sunat/sire_records.h"
#include "workspace/service_ops.h"

using namespace qv;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Times heavy register work in process, calling handlers and builders directly instead of through
// a listening server. One deterministic row generator feeds both the JSON month and the stored
// table. The prepare benchmark sends that month through the route handler on a temporary
// workspace, while its counterpart only decodes and builds from the same bytes, so the gap between
// the two is what the route adds. The remaining benchmarks need no workspace and prepare their
// input before their loops.
constexpr const char* kRUC = "20100047223";
constexpr const char* kName = "Comercial Andina SAC";
constexpr int kRows = 50000;

// One purchase row of January 2024 (80 positions).
sirerow::ProposalItem purchase(int i) {
  // Positions not assigned below stay empty strings, so the row always has its full width.
  std::vector<std::string> row(80);
  row[0] = kRUC;
  row[1] = kName;
  row[2] = "202401";
  row[3] = "CAR" + std::to_string(100000 + i);
  row[4] = "15/01/2024";
  row[6] = "01";
  // The series repeats every 800 rows but the number in position 9 keeps growing, so no two
  // vouchers coincide: row 0 is F100 with number 1, row 800 is F100 with number 801.
  row[7] = "F" + std::to_string(100 + i % 800);
  row[9] = std::to_string(1 + i);
  row[11] = "6";
  // Uses the same modulus as the name below, so a supplier's RUC always comes with the same name:
  // rows 1 and 5001 both give 20600000001 and supplier 1.
  row[12] = "20" + std::to_string(600000000 + i % 5000);
  row[13] = "Proveedor de prueba número " + std::to_string(i % 5000) + " Sociedad Anónima Cerrada";
  row[14] = "1000.00";
  row[15] = "180.00";
  // Equals positions 14 and 15 added up, 1000.00 + 180.00; keep the three in step when changing an
  // amount.
  row[24] = "1180.00";
  row[25] = "PEN";
  // Fills the last 39 positions, L41 to L79, which gives each row much of its bulk.
  for (int k = 41; k < 80; ++k) row[k] = "L" + std::to_string(k);
  return sirerow::ItemFromFields("RCE", row);
}

const std::string& monthBody() {
  // Built once, on first use, and shared by both benchmarks that read it; each asks for it before
  // its loop, so building it is never timed.
  static const std::string body = [] {
    std::string items = "[";
    for (int i = 0; i < kRows; ++i) {
      if (i) items += ',';
      sirerow::AppendItemJSON(items, purchase(i));
    }
    items += ']';
    return R"({"action":"prepare","book":"RCE","period":"202401","items":)" + items + "}";
  }();
  return body;
}

// One workspace with the active company, its bound RCE proposal, a
// downloads folder and the RER store.
class Workspace {
 public:
  Workspace() {
    // The process id keeps simultaneous runs in separate folders, and the removal below clears
    // anything left under a reused id.
    dir_ = fs::temp_directory_path() / ("qv_sire_ops_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto protector = std::make_shared<const secrets::Protector>(
        secrets::Protector::New(std::vector<std::uint8_t>(32, 7), "bench").value());
    auto s = company::Store::Open(base::Context::Background(), (dir_ / "quorvane.db").string(), protector);
    if (!s) throw std::runtime_error(s.error().message());
    store_ = std::shared_ptr<company::Store>(std::move(*s));
    auto rer = rer::Store::New(store_->DB());
    if (!rer) throw std::runtime_error(rer.error().message());

    auto tokens = std::make_shared<auth::TokenService>();
    qv::api::ServerServices svc;
    svc.tokenService = tokens;
    svc.proposalClient = std::make_shared<sunat::ProposalClient>(tokens, 10s, "http://127.0.0.1:9");
    svc.companyStore = store_;
    svc.fileManager = filemanager::FileManager::New(dir_ / "descargas");
    svc.Shared.rer = std::shared_ptr<rer::Store>(std::move(*rer));
    // Taken before svc is moved into the server below, so the handler's options share the same
    // client, files and RER store.
    fileOptions_ = {.proposals = svc.proposalClient, .files = svc.fileManager, .rerStore = svc.Shared.rer};
    server_ = std::make_unique<qv::api::Server>(qv::workspace::WithOps(std::move(svc)), qv::api::BuildInfo{});

    company::Company c;
    c.RUC = kRUC;
    c.BusinessName = kName;
    // The id returned here is needed to activate the company, so the save has to come first.
    auto id = store_->Save(company::WithAccount(base::Context::Background(), "guest"), c);
    if (!id) throw std::runtime_error(id.error().message());
    server_->Workspace().activateCompanySession(*id, kRUC, kName);
    // Book and period must match those in monthBody(), and the RUC that of the company just
    // activated.
    server_->Workspace().BindProposal("RCE", qv::api::proposalBinding{.RUC = kRUC, .Period = "202401", .Ticket = "T1"});
  }
  ~Workspace() {
    // The server shares ownership of the store, so it is let go before the store is closed; the
    // folder holding the database is removed last.
    server_.reset();
    (void)store_->Close();
    // With an error code, a failed removal does not throw out of the destructor, which would end
    // the process.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  qv::api::Server& server() { return *server_; }
  // The register file routes' options as the group is given them.
  const qv::sire::SIREFileServices& fileOptions() const { return fileOptions_; }

 private:
  qv::sire::SIREFileServices fileOptions_;
  fs::path dir_;
  std::shared_ptr<company::Store> store_;
  std::unique_ptr<qv::api::Server> server_;
};

void BM_ReplacementPrepare(benchmark::State& state) {
  Workspace ws;
  const std::string& body = monthBody();
  auto prepare = [&] {
    net::ServerRequest r;
    r.method = "POST";
    r.path = "/api/sire/replacement";
    r.ctx = base::Context::Background();
    r.body = body;
    net::ResponseWriter w;
    qv::sire::HandleSIREReplacement(ws.server(), ws.fileOptions(), r, w);
    // Checked on every pass, with only the first 300 characters of the answer kept as the message.
    if (w.status() != 200) state.SkipWithError(w.body().substr(0, 300).c_str());
  };
  prepare();  // the heap's first touch is no part of either side
  for (auto _ : state) prepare();
  // Counts body bytes, as BM_DecodeAndBuild does, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
}
BENCHMARK(BM_ReplacementPrepare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What the prepare cannot do without: the body decoded and the file built.
void BM_DecodeAndBuild(benchmark::State& state) {
  const std::string& body = monthBody();
  auto build = [&] {
    auto j = qv::api::decodeJSONPrefix(body, std::size_t{64} << 20);
    if (!j) return state.SkipWithError(j.error().message().c_str());
    auto items = sirerow::ItemsFromJSON((*j)["items"]);
    auto a = sireupload::BuildReplacement("RCE", kRUC, kName, "202401", *items);
    // A build that reports issues fails too, so the timing stands for a month of rows accepted in
    // full.
    if (!a || !a->Issues.empty()) return state.SkipWithError("build failed");
    benchmark::DoNotOptimize(a->SHA256);
  };
  build();  // as the prepare, measured on a heap already touched
  for (auto _ : state) build();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeAndBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A stored register of 199,000 rows read back, as the drafts store reads
// it on every open and save; "&" in the names (written escaped, as in many
// companies' names) on the second run.
void BM_DecodeStoredRows(benchmark::State& state) {
  const bool ampersand = state.range(0) != 0;
  std::vector<sirerow::ProposalItem> rows;
  rows.reserve(199000);
  for (int i = 0; i < 199000; ++i) {
    rows.push_back(purchase(i));
    // Replaces only the name, leaving the two runs otherwise equal; the rate uses each run's own
    // text size.
    if (ampersand) rows.back().RazonSocial = "Andes & Pacifico SAC " + std::to_string(i % 5000);
  }
  std::string text;
  sirerow::AppendItemTable(text, rows);
  // Only the encoded text is needed from here on, so the source rows are destroyed before timing.
  rows.clear();
  for (auto _ : state) {
    auto read = sirerow::DecodeItems(text);
    // Comparing the count catches a read that succeeds but returns fewer rows.
    if (!read || read->size() != 199000) return state.SkipWithError("the stored rows do not read");
    benchmark::DoNotOptimize(read->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_DecodeStoredRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FileAsJSON(benchmark::State& state) {
  sunat::SIREDirectFile file;
  file.FileName = "reporte.zip";
  file.MimeType = "application/zip";
  file.Content.resize(std::size_t{64} << 20);
  // Varies the content instead of leaving 64 MiB of zeros; the cast keeps the low eight bits:
  // index 3 gives 393 >> 3 = 49, index 16 gives 262, stored as 6.
  for (size_t i = 0; i < file.Content.size(); ++i) file.Content[i] = static_cast<char>((i * 131) >> 3);
  net::ServerRequest r;
  r.method = "GET";
  r.raw_query = "format=json";
  for (auto _ : state) {
    // A new response on each pass keeps one encoded body from piling onto the last.
    net::ResponseWriter w;
    qv::sire::serveOrEncodeSIREFile(w, r, file);
    benchmark::DoNotOptimize(w.body().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.Content.size()));
}
BENCHMARK(BM_FileAsJSON)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EntryBuild(benchmark::State& state) {
  // Keys count from one where purchase() counts from zero: key 15 is its position 14, key 25 its
  // position 24. The date is given year first here, unlike in the rows above.
  const std::map<int, std::string> values = {{7, "01"},      {5, "2024-01-15"},   {8, "F001"},           {10, "77"},
                                             {12, "6"},      {13, "20600000001"}, {14, "Proveedor SAC"}, {26, "PEN"},
                                             {15, "100.00"}, {16, "18.00"},       {25, "118.00"}};
  for (auto _ : state) {
    auto b = sireentry::Build("RCE", kRUC, kName, "202401", values);
    benchmark::DoNotOptimize(b.Issues.size());
  }
  // Each pass builds one voucher, so items per second reads as vouchers per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryBuild);

}  // namespace
