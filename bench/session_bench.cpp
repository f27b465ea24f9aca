// The cost every protected request pays before its handler: the outer
// middlewares, the desktop trust guard, the mux and the session guard with
// its store lookup.

#include <benchmark/benchmark.h>

#include "accountstate/account_manager.h"
#include "api/desktop_trust.h"
#include "api/security.h"
#include "api/server.h"
#include "session/manager.h"
#include "workspace/service_ops.h"

namespace {

using namespace qv;

// Times request admission at two depths: a cookie looked up in a session store, and a whole
// handler chain run down to a 204. Both benchmarks let the code under test write Set-Cookie into a
// throwaway response, then replay its name=value part, cut at the first semicolon, in a request's
// Cookie header. Sessions and trust are therefore issued before the timed loops, which only reuse
// the finished request.
std::string cookieOf(const net::ResponseWriter& w) {
  std::string sc = w.GetHeader("Set-Cookie");
  return sc.substr(0, sc.find(';'));
}

void BM_SessionLookup(benchmark::State& state) {
  session::Manager m;
  // A store with many live sessions, as a busy server has.
  std::string cookie;
  for (int i = 0; i < state.range(0); ++i) {
    net::ResponseWriter w;
    (void)m.CreateForRequest(w, nullptr, false, {.Username = "u" + std::to_string(i)});
    // Overwritten on each pass, so the session looked up is the last one created: with 10000
    // sessions, that of u9999.
    cookie = cookieOf(w);
  }
  net::ServerRequest r;
  r.headers.emplace_back("Cookie", cookie);
  for (auto _ : state) benchmark::DoNotOptimize(m.Lookup(r));
}
BENCHMARK(BM_SessionLookup)->Arg(1)->Arg(10000);

void BM_MiddlewareChain(benchmark::State& state) {
  auto sessions = std::make_shared<session::Manager>();
  api::Server server(qv::workspace::WithOps(api::ServerServices{.accountMgr = accountstate::NewAccountManager("", ""),
                                                                .sessionMgr = sessions}),
                     api::BuildInfo{});
  net::Mux mux;
  mux.Handle("/api/probe",
             server.RequireSession([](net::ServerRequest&, net::ResponseWriter& w) { w.WriteHeader(204); }));
  auto trust = api::DesktopTrust::New().value();
  net::Handler chain = api::SecurityHeaders(api::SameOrigin(trust->Guard(mux.AsHandler())), api::FontHosts{});

  net::ResponseWriter issued;
  (void)sessions->CreateForRequest(issued, nullptr, false, {.Username = "guest", .IsGuest = true});
  net::ServerRequest launch;
  launch.method = "GET";
  launch.path = std::string(api::DesktopTrust::kLaunchPath);
  launch.raw_query = "token=" + trust->LaunchToken();
  net::ResponseWriter trusted;
  // Spends the launch token before timing; the cookie left in the response is what the request
  // below carries past the trust guard.
  trust->HandleLaunch(launch, trusted);

  net::ServerRequest r;
  r.method = "POST";
  r.path = "/api/probe";
  r.host = "127.0.0.1:5050";
  r.remote_addr = "127.0.0.1:40000";
  // Names the same host and port as r.host, since the chain includes the same-origin check.
  r.headers.emplace_back("Origin", "http://127.0.0.1:5050");
  r.headers.emplace_back("Cookie", cookieOf(issued) + "; " + cookieOf(trusted));
  for (auto _ : state) {
    net::ResponseWriter w;
    chain(r, w);
    // A refusal ends early and would look fast, so any status but the probe's own 204 marks the
    // run as failed.
    if (w.status() != 204) state.SkipWithError("the chain refused the request");
  }
}
BENCHMARK(BM_MiddlewareChain);

}  // namespace
