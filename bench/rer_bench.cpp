// The RER dossier's heavy paths: the export of a month holding 95 MiB of
// evidence in 40 files, through the route as the page calls it, next to
// hashing and deflating those bytes once; and the verification of the ZIP
// that export gives. Each reports the process's peak resident memory.
//
// The evidence mixes what accountants file: half of it text that deflates
// well (XML, CSV), half already compressed (PDF streams, ZIPs), as random
// bytes.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "accountstate/account_manager.h"
#include "api/route_group.h"
#include "api/server.h"
#include "auth/token_service.h"
#include "base/hash.h"
#include "base/strings.h"
#include "company/account.h"
#include "company/store.h"
#include "filemanager/file_manager.h"
#include "rer/evidence.h"
#include "rer/http/routes.h"
#include "rer/store.h"
#include "secrets/protector.h"
#include "session/manager.h"
#include "sunat/sire_client.h"
#include "taxes/store.h"
#include "workspace/service_ops.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

constexpr const char* kRUC = "20100000001";
constexpr const char* kPeriod = "202601";
constexpr int kFiles = 40;
// 95 MiB over 40 files is 2,490,368 bytes each with no remainder, so the files add up to exactly
// this total, which the byte rates rely on.
constexpr std::size_t kTotal = std::size_t{95} << 20;

// This is the high-water mark of the whole process and never goes down. A benchmark's figure
// therefore includes whatever ran before it; run one alone to see its own peak.
double peakRSSMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// The seed depends only on i, so a file has the same bytes in each run and differs from its
// neighbours. Even numbers give random bytes and odd ones give text, which matches the .pdf and
// .xml names chosen in Month.
std::string evidenceBytes(int i, std::size_t size) {
  std::mt19937_64 rng(static_cast<unsigned>(i) + 1);
  std::string out;
  out.reserve(size);
  if (i % 2 == 0) {
    while (out.size() < size) {
      const auto v = rng();
      out.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
  } else {
    static const char* kWords[] = {"<cbc:ID>",
                                   "F001-",
                                   "</cbc:ID>",
                                   "<cbc:PayableAmount currencyID=\"PEN\">",
                                   "</cbc:PayableAmount>",
                                   ";",
                                   "\n",
                                   "20100000001",
                                   "IGV",
                                   "0.00"};
    while (out.size() < size) {
      const auto v = rng();
      // One draw picks both the word and the number: a value ending in 12347 gives word 7,
      // "20100000001", followed by "12347".
      out += kWords[v % 10];
      out += std::to_string(v % 100000);
    }
  }
  // Both loops can run past the size by part of their last piece; this cuts the result to the
  // exact length.
  out.resize(size);
  return out;
}

// One workspace with a month whose six conditional obligations received 40
// evidence files between them, each recorded in the history.
struct Month {
  Month() {
    dir = fs::temp_directory_path() / ("qv_rer_bench_" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left, so the month starts from an
    // empty database and no archived files.
    fs::remove_all(dir);
    fs::create_directories(dir / "descargas");
    auto protector = std::make_shared<const secrets::Protector>(
        secrets::Protector::New(std::vector<std::uint8_t>(32, 0x42), "Mfvtq/Lhwox-zrnpkjdsyg-bhume/bench").value());
    companies = std::shared_ptr<company::Store>(
        company::Store::Open(base::Context::Background(), (dir / "quorvane.db").string(), protector).value());
    // The rer and taxes stores work on the company store's database, so that store has to be
    // opened before them.
    rer = std::shared_ptr<rer::Store>(rer::Store::New(companies->DB()).value());
    taxes = std::shared_ptr<taxes::Store>(taxes::Store::New(base::Context::Background(), companies->DB()).value());
    files = filemanager::FileManager::New(dir / "descargas", filemanager::FileManager::NoFolderOpener());
    api::ServerServices svc;
    svc.fileManager = files;
    svc.accountMgr = accountstate::NewAccountManager("", "");
    svc.companyStore = companies;
    auto sessions = std::make_shared<session::Manager>();
    svc.sessionMgr = sessions;
    svc.tokenService = std::make_shared<auth::TokenService>();
    svc.proposalClient =
        std::make_shared<sunat::ProposalClient>(svc.tokenService, std::chrono::seconds(1), "http://127.0.0.1:9");
    svc.Shared.rer = rer;
    svc.Shared.taxes = taxes;
    // svc is moved from here, so each service must be set before this line. The stores used later
    // are reached through Month's own shared pointers.
    server = std::make_unique<api::Server>(qv::workspace::WithOps(std::move(svc)),
                                           api::BuildInfo{"2.0.0", "", "Quorvane", ""});
    std::vector<api::RouteGroup> groups{rer::RerRoutes()};
    (void)api::ComposeRoutes(*server, groups, mux);
    net::ResponseWriter w;
    session::Record rec;
    rec.IsGuest = true;
    rec.Username = "guest";
    (void)sessions->CreateForRequest(w, nullptr, false, rec);
    for (const auto& [k, v] : w.headers())
      if (base::EqualFoldASCII(k, "Set-Cookie")) cookie = v.substr(0, v.find(';'));

    company::Company c;
    c.RUC = kRUC;
    c.BusinessName = "ACME SAC";
    c.Regimen = "RER";
    const auto ctx = base::Context::Background();
    // Saved under "guest", the same user name the session record above carries.
    companyID = companies->Save(company::WithAccount(ctx, "guest"), c).value();
    // The export and verify requests name no company, so the one they work on is made active here.
    server->Workspace().activateCompanySession(companyID, kRUC, c.BusinessName);
    (void)rer->Ensure(ctx, companyID, kRUC, kPeriod);

    static const char* kCodes[] = {"DETRACCIONES",  "PERCEPCIONES", "RETENCIONES",
                                   "BANCARIZACION", "PLANILLA",     "OPERACIONES_ESPECIALES"};
    for (int i = 0; i < kFiles; ++i) {
      const std::string bytes = evidenceBytes(i, kTotal / kFiles);
      // 40 files over six codes: the first four get 7 files each and the last two get 6. As six is
      // even, a given code receives either only random files or only text ones.
      const char* code = kCodes[i % 6];
      auto ev =
          rer::ArchiveTaxEvidence(files.get(), kRUC, kPeriod, code, i % 2 ? "evidencia.xml" : "evidencia.pdf", bytes);
      rer::ObligationUpdate u;
      u.Code = code;
      u.Status = "EN_PROCESO";
      u.Applicable = true;
      u.Source = "ARCHIVO_REVISION";
      u.EvidencePath = ev->Path;
      u.EvidenceHash = ev->Sha256;
      // Read afresh for each file, because the update before it may have changed the month's
      // version.
      u.Version = rer->Get(ctx, companyID, kPeriod)->Version;
      (void)rer->UpdateObligation(ctx, companyID, kPeriod, u);
      // Kept in memory for BM_HashAndDeflateOnce. These 95 MiB stay resident as long as the Month
      // does, so they are part of each reported peak.
      evidence.push_back(bytes);
    }
  }
  // The server goes first because it was built on these stores; the database is closed next, and
  // only then is its directory deleted. The error_code overload keeps a failed delete from
  // throwing out of the destructor.
  ~Month() {
    server.reset();
    (void)companies->Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Hands the request straight to the mux, with no socket in between, so the time is that of the
  // route and what it calls. The version is read on each call, so repeated exports keep naming the
  // month's current one. The caller checks the status.
  net::ResponseWriter exportZip() {
    net::ServerRequest r;
    r.method = "POST";
    r.path = "/api/rer/export";
    r.ctx = base::Context::Background();
    r.remote_addr = "127.0.0.1:40000";
    r.host = "127.0.0.1:8085";
    r.body = nlohmann::json{{"period", kPeriod}, {"version", rer->Get(r.ctx, companyID, kPeriod)->Version}}.dump();
    r.headers.emplace_back("Cookie", cookie);
    net::ResponseWriter w;
    mux.Serve(r, w);
    return w;
  }

  net::ResponseWriter verify(const std::string& zip) {
    net::ServerRequest r;
    r.method = "POST";
    r.path = "/api/rer/verify-bundle";
    r.ctx = base::Context::Background();
    r.remote_addr = "127.0.0.1:40000";
    r.host = "127.0.0.1:8085";
    // The body is the ZIP's raw bytes, not JSON as in exportZip.
    r.body = zip;
    r.headers.emplace_back("Cookie", cookie);
    net::ResponseWriter w;
    mux.Serve(r, w);
    return w;
  }

  fs::path dir;
  std::shared_ptr<company::Store> companies;
  std::shared_ptr<rer::Store> rer;
  std::shared_ptr<taxes::Store> taxes;
  std::shared_ptr<filemanager::FileManager> files;
  std::unique_ptr<api::Server> server;
  net::Mux mux;
  // The session cookie as name=value, sent with both requests.
  std::string cookie;
  std::int64_t companyID = 0;
  std::vector<std::string> evidence;
};

// Built on first use and shared by the three benchmarks. Each calls it before its loop, so the
// setup is not timed.
Month& month() {
  static Month m;
  return m;
}

// The floor: every evidence byte hashed and deflated once, at the level the
// dossier's ZIP uses.
void BM_HashAndDeflateOnce(benchmark::State& state) {
  const auto& ev = month().evidence;
  std::string out;
  for (auto _ : state) {
    for (const auto& bytes : ev) {
      benchmark::DoNotOptimize(base::Sha256Hex(bytes));
      z_stream z{};
      // Negative window bits give a raw deflate stream without the zlib header and trailer, which
      // is the form ZIP entries hold.
      deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      // With deflateBound's worst-case size available, a single Z_FINISH call can take the whole
      // input. The buffer is reused from file to file.
      out.resize(deflateBound(&z, bytes.size()));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
      z.avail_in = static_cast<uInt>(bytes.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, Z_FINISH);
      benchmark::DoNotOptimize(z.total_out);
      deflateEnd(&z);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["peak_rss_MiB"] = peakRSSMiB();
}
BENCHMARK(BM_HashAndDeflateOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

// The export as the page asks for it: the dossier read, verified, zipped,
// verified again, its copy archived and sent.
void BM_Export(benchmark::State& state) {
  auto& m = month();
  const fs::path copies =
      m.dir / "descargas" / "APP DESCARGAS" / "CPE" / kRUC / kPeriod / "EXPEDIENTE RER" / "EXPEDIENTE";
  std::size_t size = 0;
  // Deleting the archived copy between iterations keeps the disk from filling. It happens with the
  // timer paused, so only the export counts.
  for (auto _ : state) {
    auto w = m.exportZip();
    if (w.status() != 200) {
      state.SkipWithError(("export " + std::to_string(w.status()) + ": " + w.body().substr(0, 200)).c_str());
      break;
    }
    size = w.body().size();
    state.PauseTiming();
    fs::remove_all(copies);  // each copy is 95 MiB on disk
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["zip_MiB"] = static_cast<double>(size) / (1 << 20);
  state.counters["peak_rss_MiB"] = peakRSSMiB();
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ZIP the export gives, brought back for verification.
void BM_VerifyBundle(benchmark::State& state) {
  auto& m = month();
  // Exported once before the loop, so that only the verification is timed.
  const std::string zip = m.exportZip().body();
  for (auto _ : state) {
    auto w = m.verify(zip);
    if (w.status() != 200) {
      state.SkipWithError(("verify " + std::to_string(w.status()) + ": " + w.body().substr(0, 200)).c_str());
      break;
    }
  }
  // Counts the ZIP's own size, not the 95 MiB of evidence, so this rate is not on the same base as
  // the other two.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * zip.size()));
  state.counters["peak_rss_MiB"] = peakRSSMiB();
}
BENCHMARK(BM_VerifyBundle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
