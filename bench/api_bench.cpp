// The company list with 500 companies (due dates resolved from the stored
// calendar, declaration states, accounting years) and the session guard of
// every protected route, both measured per request through the route table;
// the list again over loopback HTTP from 1 and 16 kept-alive clients, next
// to a bare answer of the same size from the transport library; fee
// receipts pasted for import, 100,000 rows against twice 50,000 (the answer
// lists every receipt and its files: linear, or twice as many rows would
// cost four times as much).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "accountstate/account_manager.h"
#include "api/respond.h"
#include "api/routes/api_routes.h"
#include "api/server.h"
#include "auth/token_service.h"
#include "base/clock.h"
#include "base/strings.h"
#include "company/account.h"
#include "company/store.h"
#include "engine/download_engine.h"
#include "fakes/fake_server.h"
#include "fakes/zip_builder.h"
#include "filemanager/file_manager.h"
#include "secrets/protector.h"
#include "session/manager.h"
#include "sunat/sire_client.h"
#include "support/shared_services.h"
#include "taxcalendar/calendar.h"
#include "workspace/service_ops.h"

namespace {

using namespace qv;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::SysTime at(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(
             std::chrono::year_month_day{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)}) +
         12h;
}

// One workspace with n companies of the desktop guest.
class Workspace {
 public:
  explicit Workspace(int companies, bool calendar = true) {
    static int made = 0;
    dir_ = fs::temp_directory_path() / ("qv_api_bench_" + std::to_string(::getpid()) + "_" + std::to_string(++made));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto protector = std::make_shared<const secrets::Protector>(
        secrets::Protector::New(std::vector<std::uint8_t>(32, 7), "bench").value());
    auto s = company::Store::Open(base::Context::Background(), (dir_ / "quorvane.db").string(), protector);
    if (!s) throw std::runtime_error(s.error().message());
    store_ = std::shared_ptr<company::Store>(std::move(*s));

    web_.Script("GET", "/orientacion/cronogramas/2025/cObligacionMensual2025.html",
                {fakes::FakeResponse{
                    200,
                    {},
                    readFile(std::string(QV_BENCH_SOURCE_DIR) + "/src/taxcalendar/testdata/cronograma_2025.html"),
                    "text/html"}});
    web_.Script(
        "GET", "/padron.zip",
        {fakes::FakeResponse{
            200, {}, fakes::BuildZip({{"BueCont.txt", "20100047213|BUENO SAC|01/01/2024|R\n"}}), "application/zip"}});
    taxcalendar::ServiceOptions co;
    co.schedule_url_template = web_.URL() + "/orientacion/cronogramas/%d/cObligacionMensual%d.html";
    co.register_url = web_.URL() + "/padron.zip";
    co.clock = std::make_shared<base::FakeClock>(at(2025, 8, 1));
    if (!calendar) {
      // Nothing stored and nowhere to fetch it from: every date unknown.
      co.schedule_url_template = "http://127.0.0.1:9/%d";
      co.register_url = "http://127.0.0.1:9/padron.zip";
    }
    auto cal = taxcalendar::NewService(base::Context::Background(), store_->DB(), nullptr, co);
    if (!cal) throw std::runtime_error(cal.error().message());

    auto tokens = std::make_shared<auth::TokenService>();
    api::ServerServices svc;
    svc.tokenService = tokens;
    svc.downloadEngine = std::make_shared<engine::DownloadEngine>();
    svc.accountMgr = accountstate::NewAccountManager("", "");
    svc.proposalClient = std::make_shared<sunat::ProposalClient>(tokens, 10s, "http://127.0.0.1:9");
    svc.companyStore = store_;
    svc.fileManager = filemanager::FileManager::New(dir_ / "downloads");
    sessions_ = std::make_shared<session::Manager>();
    svc.sessionMgr = sessions_;
    svc.Shared = testsupport::TestSharedServices(store_->DB(), dir_);
    svc.Shared.taxCalendar = *cal;
    calendar_ = *cal;
    server_ = std::make_unique<api::Server>(qv::workspace::WithOps(std::move(svc)), api::BuildInfo{});
    api::CompanyEndpointOptions opts;
    opts.clock = std::make_shared<base::FakeClock>(at(2025, 8, 10));
    server_->SetCompanyEndpointOptions(opts);
    if (auto st = api::ComposeRoutes(*server_, api::ApiRouteGroups(), mux_); !st)
      throw std::runtime_error(st.error().message());

    const auto guest = company::WithAccount(base::Context::Background(), "guest");
    for (int i = 0; i < companies; ++i) {
      company::Company c;
      char ruc[16];
      std::snprintf(ruc, sizeof ruc, "20%09d", 100000000 + i);
      c.RUC = ruc;
      c.BusinessName = "Empresa " + std::to_string(i);
      c.SOLUsername = "USUARIO";
      c.SOLPassword = "clave";
      c.ClientID = "cid";
      c.ClientSecret = "secreto";
      auto id = store_->Save(guest, c);
      if (!id) throw std::runtime_error(id.error().message());
      if (i % 3 == 0) (void)store_->SetPeriodDeclaration(guest, *id, "202507", "PRESENTADO", "MANUAL", "");
    }

    net::ResponseWriter w;
    session::Record rec;
    rec.IsGuest = true;
    rec.Username = "guest";
    (void)sessions_->CreateForRequest(w, nullptr, false, rec);
    for (const auto& [k, v] : w.headers())
      if (base::EqualFoldASCII(k, "Set-Cookie")) cookie_ = v.substr(0, v.find(';'));
    // Warm the calendar: the schedule and register are downloaded once, in
    // the background of this first listing; every measured one has them.
    if (Get("/api/companies", "period=202507") != 200) throw std::runtime_error("list failed");
    if (calendar && !(*cal)->WaitRefreshIdle(10s)) throw std::runtime_error("calendar refresh did not end");
  }

  ~Workspace() {
    mux_ = net::Mux();
    server_.reset();
    calendar_->Shutdown();
    (void)store_->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  int Get(const std::string& path, const std::string& query) { return Call("GET", path, query, ""); }
  int Post(const std::string& path, std::string body) { return Call("POST", path, "", std::move(body)); }

  int Call(const std::string& method, const std::string& path, const std::string& query, std::string body) {
    net::ServerRequest r;
    r.method = method;
    r.path = path;
    r.raw_query = query;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "application/json");
    r.remote_addr = "127.0.0.1:50000";
    r.headers.emplace_back("Cookie", cookie_);
    net::ResponseWriter w;
    mux_.Serve(r, w);
    bytes_ = w.body().size();
    return w.status();
  }

  api::Server& server() { return *server_; }
  company::Store& store() { return *store_; }
  net::Handler handler() const { return mux_.AsHandler(); }
  const std::string& cookie() const { return cookie_; }
  size_t bytes() const { return bytes_; }

 private:
  fs::path dir_;
  fakes::FakeServer web_;
  std::shared_ptr<company::Store> store_;
  std::shared_ptr<session::Manager> sessions_;
  std::shared_ptr<taxcalendar::Service> calendar_;
  std::unique_ptr<api::Server> server_;
  net::Mux mux_;
  std::string cookie_;
  size_t bytes_ = 0;
};

// Arg 1: the due-date calendar loaded (0: none of its dates known, to see
// what the dates cost).
void BM_ListCompanies(benchmark::State& state) {
  Workspace ws(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    if (ws.Get("/api/companies", "period=202507") != 200) state.SkipWithError("list failed");
  }
  state.counters["companies"] = static_cast<double>(state.range(0));
  state.counters["answer_bytes"] = static_cast<double>(ws.bytes());
}
BENCHMARK(BM_ListCompanies)
    ->Args({500, 1})
    ->Args({500, 0})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The session guard alone around a handler that does nothing: cookie
// lookup, account state and the request context of every protected route.
void BM_SessionGuard(benchmark::State& state) {
  Workspace ws(0);
  net::Handler guarded =
      ws.server().RequireSession([](net::ServerRequest&, net::ResponseWriter& w) { w.WriteHeader(204); });
  net::ServerRequest r;
  r.method = "GET";
  r.path = "/api/x";
  r.remote_addr = "127.0.0.1:50000";
  r.headers.emplace_back("Cookie", ws.cookie());
  for (auto _ : state) {
    net::ResponseWriter w;
    guarded(r, w);
    if (w.status() != 204) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_SessionGuard);

// A whole protected request through the route table: mux, guard and a
// handler that answers JSON without touching the database.
void BM_ProtectedRequest(benchmark::State& state) {
  Workspace ws(0);
  for (auto _ : state) {
    if (ws.Get("/api/auth/status", "") != 200) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_ProtectedRequest);

// Seconds to import n pasted fee receipts through the route.
double importSeconds(Workspace& ws, int n) {
  std::string text;
  for (int i = 1; i <= n; ++i) text += "10445566778|E001-" + std::to_string(i) + "|1500.50\n";
  const std::string body = base::Json{{"texto", text}, {"modo", "RECIBIDOS"}}.dump();
  const auto t0 = std::chrono::steady_clock::now();
  const int status = ws.Post("/api/rxh/import", body);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return status == 200 ? s : -1;
}

void BM_RxhImportLinear(benchmark::State& state) {
  Workspace ws(0, false);
  const auto guest = company::WithAccount(base::Context::Background(), "guest");
  company::Company c;
  c.RUC = "20100066603";
  c.BusinessName = "MI EMPRESA SAC";
  auto id = ws.store().Save(guest, c);
  if (!id) return state.SkipWithError("company");
  ws.server().Workspace().activateCompanySession(*id, c.RUC, c.BusinessName);
  double half = 0, whole = 0;
  for (auto _ : state) {
    half = importSeconds(ws, 50000) + importSeconds(ws, 50000);
    whole = importSeconds(ws, 100000);
    if (half < 0 || whole < 0) state.SkipWithError("import refused");
  }
  state.counters["two_50k_s"] = half;
  state.counters["one_100k_s"] = whole;
  state.counters["ratio"] = whole / half;
}
BENCHMARK(BM_RxhImportLinear)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ----- over real HTTP -----
//
// The same listing served by net::HttpServer on loopback and asked for over
// kept-alive connections by 1 and by 16 clients at once, against a bare
// server of the transport library answering the same number of bytes. The
// counter median_ms is the median time of one request as a client sees it
// (averaged over the clients).

class HttpFixture {
 public:
  HttpFixture() : ws_(500), server_(ws_.handler(), limits()) {
    if (auto st = server_.Bind("127.0.0.1", 0); !st) throw std::runtime_error(st.error().message());
    serving_ = std::thread([this] { (void)server_.Serve(); });
    // The bare answer has the size of the listing as a client receives it.
    httplib::Client probe("127.0.0.1", server_.Port());
    auto listed = probe.Get("/api/companies?period=202507", {{"Cookie", ws_.cookie()}});
    if (!listed || listed->status != 200) throw std::runtime_error("list failed");
    answer_bytes_ = listed->body.size();

    std::string same_size(answer_bytes_, 'x');
    bare_.Get("/api/companies", [same_size](const httplib::Request&, httplib::Response& res) {
      res.set_content(same_size, "application/json");
    });
    bare_.set_tcp_nodelay(true);
    bare_port_ = bare_.bind_to_any_port("127.0.0.1");
    bare_serving_ = std::thread([this] { bare_.listen_after_bind(); });
  }
  ~HttpFixture() {
    (void)server_.Shutdown(std::chrono::seconds(5));
    serving_.join();
    bare_.stop();
    bare_serving_.join();
  }

  static HttpFixture& Get() {
    static HttpFixture f;
    return f;
  }

  int port() const { return server_.Port(); }
  int bare_port() const { return bare_port_; }
  const std::string& cookie() const { return ws_.cookie(); }
  size_t answer_bytes() const { return answer_bytes_; }

 private:
  static net::ServerLimits limits() {
    net::ServerLimits l;
    l.threads = 32;
    return l;
  }

  Workspace ws_;
  net::HttpServer server_;
  std::thread serving_;
  httplib::Server bare_;
  int bare_port_ = 0;
  std::thread bare_serving_;
  size_t answer_bytes_ = 0;
};

void askRepeatedly(benchmark::State& state, int port, const httplib::Headers& headers) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto res = client.Get("/api/companies?period=202507", headers);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    bytes = res->body.size();
  }
  if (ms.empty()) return;
  std::nth_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(ms.size() / 2), ms.end());
  state.counters["median_ms"] = benchmark::Counter(ms[ms.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["answer_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgThreads);
}

void BM_HTTPBareSameSize(benchmark::State& state) {
  auto& f = HttpFixture::Get();
  askRepeatedly(state, f.bare_port(), {});
}
BENCHMARK(BM_HTTPBareSameSize)->Threads(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HTTPListCompanies(benchmark::State& state) {
  auto& f = HttpFixture::Get();
  askRepeatedly(state, f.port(), {{"Cookie", f.cookie()}});
}
BENCHMARK(BM_HTTPListCompanies)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
