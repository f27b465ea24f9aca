/*
 * Drives an HTTP client through whole exchanges with in-process servers and checks both ends: the
 * response or typed error the caller gets, and the requests and connections the server recorded.
 * Tests build the server first and the clients after it, so that a client is gone before the
 * server it talks to. Scripts give fixed replies, handlers compute a reply from the request, and
 * raw servers play broken or silent peers. Slow replies take twenty seconds while the time bounds
 * are far shorter, so passing means the exchange was cut short. The last test checks the escaping
 * and header helpers without a server.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "fakes/fake_server.h"
#include "fakes/raw_server.h"
#include "platform/environment.h"

namespace qv::net {
namespace {

using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::FakeServer;
using fakes::RawServer;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Root for the contexts below. Tests that need a cancel or a deadline derive one from it; the
// others leave the end of the exchange to the server and to the client's own limits.
base::Context Bg() { return base::Context::Background(); }

// Waits (bounded) until cond holds.
template <class F>
bool WaitFor(F cond, milliseconds limit = milliseconds(5000)) {
  auto end = SteadyClock::now() + limit;
  // Polls on the steady clock, so a change of the wall clock neither shortens nor stretches the
  // limit.
  while (SteadyClock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  // One last look after the limit: a condition that came true during the final sleep still counts,
  // and a limit of zero still checks once.
  return cond();
}

TEST(HttpClient, SendsRequestAndReadsAnswer) {
  FakeServer fake;
  // Echoes what arrived on the wire: method and content type go back as headers, body and decoded
  // query parameter as the body. The client's side can then check the request through the response
  // alone.
  fake.Handle("POST", "/echo", [](const FakeRequest& r) {
    FakeResponse a;
    a.status = 201;
    a.headers = {{"X-Seen-Method", r.method}, {"X-Seen-Type", r.Header("content-type")}};
    a.body = "got:" + r.body + ":" + r.Param("q");
    return a;
  });
  fake.Script("GET", "/plain", {{.status = 200, .headers = {{"X-A", "1"}}, .body = R"({"ok":true})"}});
  fake.Script("DELETE", "/items/*", {{.status = 204, .body = ""}});
  // The script has a body, but the HEAD case below expects an empty one: an answer to HEAD carries
  // no body, and the client must not wait for one.
  fake.Script("HEAD", "/plain", {{.status = 200, .body = "ignored"}});

  HttpClient c;
  struct Case {
    std::string method, path, body;
    Headers headers;
    int status;
    std::string want_body;
  };
  // The POST case shows the query being decoded by the server: q=a%20b arrives as "a b", which
  // gives "got:x=1:a b". The last case has no script and gets the fake's own 404, which must come
  // back as a response; an HTTP error status is not an error of Do.
  const std::vector<Case> cases = {
      {"GET", "/plain", "", {}, 200, R"({"ok":true})"},
      {"POST", "/echo?q=a%20b", "x=1", {{"Content-Type", "application/x-www-form-urlencoded"}}, 201, "got:x=1:a b"},
      {"DELETE", "/items/7", "", {}, 204, ""},
      {"HEAD", "/plain", "", {}, 200, ""},
      {"GET", "/missing", "", {}, 404, "not scripted"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    Request req{.method = tc.method, .url = fake.URL() + tc.path, .headers = tc.headers, .body = tc.body};
    auto r = c.Do(Bg(), req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.want_body);
  }
  // Same handler without q and without a Content-Type header, so what the client adds by itself
  // would show up in the echoed headers.
  auto r = c.Do(Bg(), {.method = "POST", .url = fake.URL() + "/echo", .body = "{}"});
  ASSERT_TRUE(r.has_value());
  // Looked up in another case than the handler wrote it: header names compare without regard to
  // case.
  EXPECT_EQ(r->Header("x-seen-method"), "POST");
  EXPECT_EQ(r->Header("X-Seen-Type"), "");  // no implicit form content type
  // This is the response's type. The handler sets none, so the value is the one the fake server
  // fills in.
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  EXPECT_EQ(r->effective_url, fake.URL() + "/echo");
  // Counted by the scripted pattern, not by the path requested, which was /items/7.
  EXPECT_EQ(fake.Count("DELETE", "/items/*"), 1u);
  EXPECT_EQ(fake.Count("HEAD", "/plain"), 1u);
}

TEST(HttpClient, AnswerLargerThanCapFails) {
  FakeServer fake;
  fake.Script("GET", "/big", {{.body = std::string(10000, 'x')}});
  HttpClient c;
  // The cap is inclusive: 10000 bytes pass under a cap of 10000, and one byte less in the cap
  // makes the same answer fail.
  auto ok = c.Do(Bg(), {.url = fake.URL() + "/big", .max_body = 10000});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body.size(), 10000u);
  auto r = c.Do(Bg(), {.url = fake.URL() + "/big", .max_body = 9999});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrBodyTooLarge()));
  // The full message names the method and URL for logs, while the user-facing text keeps just the
  // reason.
  EXPECT_EQ(r.error().message(), "Get \"" + fake.URL() + "/big\": respuesta excede el tamaño máximo permitido");
  EXPECT_EQ(UserFacingText(r.error()), "respuesta excede el tamaño máximo permitido");
}

TEST(HttpClient, CancellationAndDeadlineEndSlowExchangesPromptly) {
  FakeServer fake;
  fake.Script("GET", "/slow", {{.body = "late", .delay = milliseconds(20000)}});
  HttpClient c;

  {  // cancelled by another thread once the server holds the request
    auto [ctx, cancel] = Bg().WithCancel();
    // Cancelling only after the server has counted the request makes sure that an exchange in
    // flight is interrupted, not one still connecting. The thread holds its own copy of cancel and
    // is joined at the end of this block, before the fake it refers to goes away.
    std::jthread canceller([&, cancel = cancel] {
      WaitFor([&] { return fake.Count("GET", "/slow") == 1; });
      cancel();
    });
    auto start = SteadyClock::now();
    auto r = c.Do(ctx, {.url = fake.URL() + "/slow"});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::ErrCanceled())) << r.error().message();
    EXPECT_EQ(r.error().message(), "Get \"" + fake.URL() + "/slow\": context canceled");
    // Far below the server's 20 s delay, so the call can't have returned by waiting for the
    // answer.
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
  }
  {  // the context's deadline
    // Running out of time must be told apart from being cancelled: same slow path, but the error
    // is ErrDeadlineExceeded.
    auto [ctx, cancel] = Bg().WithTimeout(milliseconds(150));
    auto r = c.Do(ctx, {.url = fake.URL() + "/slow"});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded())) << r.error().message();
  }
  {  // already cancelled: nothing is sent
    auto [ctx, cancel] = Bg().WithCancel();
    cancel();
    auto r = c.Do(ctx, {.url = fake.URL() + "/never"});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(base::ErrCanceled()));
    // A count of zero shows that the context was checked before the request went out; the error
    // alone would not prove it.
    EXPECT_EQ(fake.Count("GET", "/never"), 0u);
  }
}

TEST(HttpClient, TransportFailuresAreTypedAndKeepClassifiableWords) {
  FakeServer fake;
  // Announces 50 bytes but sends the 7 of "parcial" and closes. The headers are complete by then,
  // so the failure belongs to the body phase.
  RawServer cut(RawServer::Mode::kAnswerAndClose, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nparcial");
  fake.Script("GET", "/drop", {{.close_connection = true}});
  fake.Script("GET", "/slow", {{.body = "late", .delay = milliseconds(20000)}});

  // A port nobody listens on: bind, read the port, close.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays zero from the initialisation above, which asks the kernel to pick a free one;
  // getsockname then tells which. The socket is never put into listening state, so a connect to
  // that port is refused.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t al = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
  int closed_port = ntohs(a.sin_port);
  close(fd);

  using F = TransportFailure;
  using P = TransportPhase;
  struct Case {
    std::string name;
    ClientOptions opts;
    std::string url;
    // One match is enough. A connection dropped by the server may surface as an end of file or as
    // a reset, depending on what the kernel saw first, so that case lists both wordings and both
    // failures.
    std::vector<std::string> any_of;
    std::vector<F> failures;  // any of
    P phase;
  };
  // Each row pins the failure together with the phase it struck in. The two timeout rows use the
  // same slow path and the same 200 ms, once as the limit for headers and once as the limit for
  // the whole exchange; both end while waiting for headers.
  const std::vector<Case> cases = {
      {"refused",
       {},
       "http://127.0.0.1:" + std::to_string(closed_port) + "/x",
       {"connection refused"},
       {F::kConnect},
       P::kConnecting},
      {"dropped",
       {},
       fake.URL() + "/drop",
       {"unexpected EOF", "connection reset"},
       {F::kEarlyEOF, F::kReset},
       P::kAwaitingHeaders},
      {"body cut after the headers", {}, cut.URL() + "/x", {"unexpected EOF"}, {F::kEarlyEOF}, P::kReadingBody},
      {"header timeout",
       {.response_header_timeout = milliseconds(200)},
       fake.URL() + "/slow",
       {"timeout awaiting response headers"},
       {F::kTimeout},
       P::kAwaitingHeaders},
      {"client timeout",
       {.timeout = milliseconds(200)},
       fake.URL() + "/slow",
       {"timeout"},
       {F::kTimeout},
       P::kAwaitingHeaders},
      // A label longer than 63 bytes cannot go into a DNS query: the resolver
      // fails without sending one, so the test never leaves the machine.
      {"bad host",
       {},
       "http://" + std::string(64, 'n') + ".invalid/x",
       {"no such host"},
       {F::kResolve},
       P::kConnecting},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new client for each row, since the limits under test are fixed when it is built.
    HttpClient c(tc.opts);
    auto start = SteadyClock::now();
    auto r = c.Do(Bg(), {.url = tc.url});
    ASSERT_FALSE(r.has_value());
    const std::string& msg = r.error().message();
    EXPECT_TRUE(msg.starts_with("Get \"" + tc.url + "\": ")) << msg;
    bool found = false;
    for (const auto& w : tc.any_of) found = found || msg.find(w) != std::string::npos;
    EXPECT_TRUE(found) << msg;
    EXPECT_FALSE(r.error().Is(base::ErrCanceled()));
    // Whatever the cause, callers see one kind; the details are in the TransportError.
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kUnavailable);
    const TransportError* te = AsTransportError(r.error());
    ASSERT_NE(te, nullptr);
    EXPECT_NE(std::find(tc.failures.begin(), tc.failures.end(), te->failure), tc.failures.end())
        << static_cast<int>(te->failure);
    EXPECT_EQ(te->phase, tc.phase);
    // True just for the row whose body is cut: there the server had already answered with a
    // status, which matters to a caller deciding whether the request was processed.
    EXPECT_EQ(te->AfterHeaders(), tc.phase == P::kReadingBody);
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
    // What a user reads of it, wrapped as handlers wrap it: Spanish, with
    // neither the address nor the transport's own words.
    const std::string shown = UserFacingText(base::Wrap(r.error(), "No se pudo consultar SUNAT"));
    // Two openings are accepted because the Spanish wording differs by failure; the row doesn't
    // fix which one it gets.
    EXPECT_TRUE(shown.starts_with("No se pudo consultar SUNAT: el servicio remoto ") ||
                shown.starts_with("No se pudo consultar SUNAT: no se "))
        << shown;
    for (const char* leak : {"http://", "127.0.0.1", "EOF", "Get ", "timeout", "dial"})
      EXPECT_EQ(shown.find(leak), std::string::npos) << shown;
  }
  // A cancelled exchange keeps the context's error and is no transport failure.
  auto [ctx, cancel] = Bg().WithCancel();
  cancel();
  auto r = HttpClient().Do(ctx, {.url = fake.URL() + "/slow"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kCanceled);
  EXPECT_EQ(AsTransportError(r.error()), nullptr);
}

// The TCP connect has its own limit, and the TLS handshake its own from the
// moment the connection stands: a hanging connect does not borrow the
// handshake's time, nor the handshake the connect's.
TEST(HttpClient, ConnectAndHandshakeHaveTheirOwnLimits) {
  // This server never accepts, so the connect itself is expected to hang; the silent one lets the
  // connection stand but sends nothing, which stalls the TLS handshake.
  RawServer full(RawServer::Mode::kNoAccept);
  RawServer silent(RawServer::Mode::kSilent);
  struct Case {
    std::string name;
    ClientOptions opts;
    std::string url;
    TransportPhase phase;
  };
  // The limits are crossed on purpose: the one under test is 300 ms and the other 30 s. If a phase
  // ran on the other's limit, the call would take about 30 s and break the 10 s bound below.
  const std::vector<Case> cases = {
      {"connect hangs",
       {.connect_timeout = milliseconds(300), .tls_timeout = milliseconds(30000)},
       full.URL("https") + "/x",
       TransportPhase::kConnecting},
      {"handshake never answered",
       {.connect_timeout = milliseconds(30000), .tls_timeout = milliseconds(300)},
       silent.URL("https") + "/x",
       TransportPhase::kHandshake},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpClient c(tc.opts);
    auto start = SteadyClock::now();
    auto r = c.Do(Bg(), {.url = tc.url});
    ASSERT_FALSE(r.has_value());
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(10)) << r.error().message();
    const TransportError* te = AsTransportError(r.error());
    ASSERT_NE(te, nullptr) << r.error().message();
    EXPECT_EQ(te->failure, TransportFailure::kTimeout) << r.error().message();
    EXPECT_EQ(te->phase, tc.phase) << r.error().message();
  }
  // These counts confirm where each row stopped: the first never got a connection accepted, the
  // second got exactly one, so it failed after connecting and did not try again.
  EXPECT_EQ(full.Accepted(), 0);
  EXPECT_EQ(silent.Accepted(), 1);
}

TEST(HttpClient, MaxConnsPerHostSerialisesCallers) {
  FakeServer fake;
  std::mutex mu;
  std::condition_variable cv;
  int active = 0, peak = 0;
  fake.Handle("GET", "/work", [&](const FakeRequest&) {
    std::unique_lock lk(mu);
    // Count and peak change under the same lock, so overlapping handlers can't miss each other.
    peak = std::max(peak, ++active);
    cv.notify_all();
    // Hold on until a second request overlaps (or a short bound passes).
    cv.wait_for(lk, milliseconds(300), [&] { return active >= 2; });
    // The peak was recorded before the wait. If the second request leaves first and the condition
    // turns false again, the first merely sits out its 300 ms and the result stays the same.
    --active;
    return FakeResponse{.body = "ok"};
  });
  // With a limit of 1 nothing ever overlaps, so the three handlers each wait their 300 ms, about
  // 0.9 s in all. Zero means no limit, and the overlap ends the wait early.
  for (int limit : {1, 0}) {
    SCOPED_TRACE(limit);
    {
      std::lock_guard lk(mu);
      // Only the peak needs a reset: the previous round's handlers have all taken themselves out
      // of active before answering.
      peak = 0;
    }
    HttpClient c({.max_conns_per_host = limit});
    std::vector<std::jthread> ts;
    std::atomic<int> oks = 0;
    for (int i = 0; i < 3; ++i) {
      ts.emplace_back([&] {
        if (auto r = c.Do(Bg(), {.url = fake.URL() + "/work"}); r && r->status == 200) ++oks;
      });
    }
    // Destroying the jthreads joins them, so the checks below read final values.
    ts.clear();
    EXPECT_EQ(oks, 3);
    std::lock_guard lk(mu);
    if (limit == 1) {
      EXPECT_EQ(peak, 1);
    } else {
      EXPECT_GE(peak, 2);
    }
  }
}

TEST(HttpClient, WaitForHostSlotIsCancellable) {
  FakeServer fake;
  fake.Script("GET", "/slow", {{.body = "late", .delay = milliseconds(20000)}});
  HttpClient c({.max_conns_per_host = 1});
  // The holder gets its own context so that it can be released at the end without touching the
  // waiter's.
  auto [holder_ctx, cancel_holder] = Bg().WithCancel();
  std::jthread holder([&, ctx = holder_ctx] { (void)c.Do(ctx, {.url = fake.URL() + "/slow"}); });
  // The server having seen the request proves that the client's only slot is taken; without this
  // wait the second call might get the slot first.
  ASSERT_TRUE(WaitFor([&] { return fake.Count("GET", "/slow") == 1; }));
  auto [ctx, cancel] = Bg().WithTimeout(milliseconds(100));
  // Queues for the slot with 100 ms to spend. The deadline must apply to the queue as well, not
  // just to the exchange that would follow.
  auto r = c.Do(ctx, {.url = fake.URL() + "/slow"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded())) << r.error().message();
  EXPECT_EQ(fake.Count("GET", "/slow"), 1u);  // the waiter never reached the server
  // Ends the 20 s exchange now; otherwise the join in the holder's destructor would wait for the
  // late answer.
  cancel_holder();
}

TEST(HttpClient, CookieJarKeepsCookiesPerClient) {
  FakeServer fake;
  fake.Script("GET", "/login", {{.headers = {{"Set-Cookie", "JSESSIONID=abc123; Path=/"}}, .body = "{}"}});
  // Sends the Cookie header back as the body, so an empty body means no cookie was sent.
  fake.Handle("GET", "/data", [](const FakeRequest& r) { return FakeResponse{.body = r.Header("Cookie")}; });

  HttpClient jar({.cookie_jar = true});
  ASSERT_TRUE(jar.Do(Bg(), {.url = fake.URL() + "/login"}).has_value());
  auto r = jar.Do(Bg(), {.url = fake.URL() + "/data"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "JSESSIONID=abc123");
  auto cookies = jar.Cookies();
  ASSERT_EQ(cookies.size(), 1u);
  // The entry is tab-separated text with the name directly before the value.
  EXPECT_NE(cookies[0].find("JSESSIONID\tabc123"), std::string::npos);
  // The jar outlives pooled connections.
  jar.ResetTransport();
  EXPECT_EQ(jar.Do(Bg(), {.url = fake.URL() + "/data"})->body, "JSESSIONID=abc123");

  // The default client has no jar: it gets the same Set-Cookie and must neither send it back nor
  // list it.
  HttpClient plain;
  ASSERT_TRUE(plain.Do(Bg(), {.url = fake.URL() + "/login"}).has_value());
  EXPECT_EQ(plain.Do(Bg(), {.url = fake.URL() + "/data"})->body, "");
  EXPECT_TRUE(plain.Cookies().empty());
}

TEST(HttpClient, RedirectsFollowedOnlyWhenAsked) {
  FakeServer fake;
  fake.Script("GET", "/a", {{.status = 302, .headers = {{"Location", "/b"}}, .body = ""}});
  fake.Script("GET", "/b", {{.body = "landed"}});
  // Points to itself, so only the redirect limit can end the chase.
  fake.Script("GET", "/loop", {{.status = 302, .headers = {{"Location", "/loop"}}, .body = ""}});

  HttpClient no_follow;
  // Without the option a 302 is an ordinary response, handed over as it came.
  EXPECT_EQ(no_follow.Do(Bg(), {.url = fake.URL() + "/a"})->status, 302);

  // The hop from /a to /b uses one of the three allowed redirects.
  HttpClient follow({.follow_redirects = true, .max_redirects = 3});
  auto r = follow.Do(Bg(), {.url = fake.URL() + "/a"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "landed");
  // The URL reported is the one that finally answered, not the one asked for.
  EXPECT_EQ(r->effective_url, fake.URL() + "/b");
  auto loop = follow.Do(Bg(), {.url = fake.URL() + "/loop"});
  // Running out of redirects is an error; the last 302 is not passed off as the result.
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().message().find("stopped after 3 redirects"), std::string::npos);
}

// A sign-in the way a browser goes through it: a form POST answered by a
// redirect to another host of the same site, which sets a cookie for the
// whole domain; the next hop is a GET without body carrying that cookie,
// and a later request to a third host carries it too.
TEST(HttpClient, BrowserSignInAcrossHostsOfOneDomain) {
  FakeServer fake;
  const std::string port = std::to_string(fake.Port());
  // Builds URLs on different host names that share the fake's port, so that one server can play
  // every host of the site.
  auto at = [&](const char* host, const char* path) { return std::string("http://") + host + ":" + port + path; };
  fake.Handle("POST", "/login", [&](const FakeRequest& r) {
    // SSO names the parent domain and may travel to its other hosts. HOSTONLY has no Domain
    // attribute and so belongs to login.site.test alone.
    return FakeResponse{.status = 302,
                        .headers = {{"Location", at("menu.site.test", "/land")},
                                    {"Set-Cookie", "SSO=k1; Domain=site.test; Path=/"},
                                    {"Set-Cookie", "HOSTONLY=h; Path=/"}},
                        .body = r.body};
  });
  // Reports the method and body size it received, which shows what the redirect made of the POST.
  // The leading dot in the cookie's domain makes no difference to which hosts get it.
  fake.Handle("GET", "/land", [](const FakeRequest& r) {
    return FakeResponse{.headers = {{"Set-Cookie", "MENU=m2; Domain=.site.test; Path=/"}},
                        .body = r.method + " " + std::to_string(r.body.size())};
  });
  fake.Handle("GET", "/data", [](const FakeRequest& r) { return FakeResponse{.body = r.Header("Cookie")}; });

  // The resolve entries read host:port:address and pin the three invented names to the loopback
  // address, so no DNS lookup is needed.
  HttpClient browser({.follow_redirects = true,
                      .cookie_jar = true,
                      .resolve = {"login.site.test:" + port + ":127.0.0.1", "menu.site.test:" + port + ":127.0.0.1",
                                  "data.site.test:" + port + ":127.0.0.1"}});
  auto r = browser.Do(Bg(), {.method = "POST", .url = at("login.site.test", "/login"), .body = "a=1"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // A hop that repeated the original request would have answered "POST 3", for the three bytes of
  // "a=1".
  EXPECT_EQ(r->body, "GET 0");
  EXPECT_EQ(r->effective_url, at("menu.site.test", "/land"));
  auto d = browser.Do(Bg(), {.url = at("data.site.test", "/data")});
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(d->body.find("SSO=k1"), std::string::npos) << d->body;
  EXPECT_NE(d->body.find("MENU=m2"), std::string::npos) << d->body;
  // The third host shares the domain but not the host name, so the cookie without a Domain must
  // stay behind.
  EXPECT_EQ(d->body.find("HOSTONLY"), std::string::npos) << d->body;

  // A page read only in part is cut where asked, without an error.
  fake.Script("GET", "/big", {{.body = std::string(1000, 'x')}});
  // With truncate_body the cap cuts instead of failing: 100 of the 1000 bytes come back with
  // status 200, where the same cap alone would give ErrBodyTooLarge.
  auto cut = browser.Do(Bg(), {.url = at("data.site.test", "/big"), .max_body = 100, .truncate_body = true});
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body.size(), 100u);
}

TEST(HttpClient, KeepAliveReusesAndResetTransportDropsConnections) {
  FakeServer fake;
  fake.Script("GET", "/c", {{.body = "ok"}});
  // The client's end of the connection as the server saw it. Equal values on successive requests
  // mean a reused connection, a different one means a new connection.
  auto remoteOfLast = [&] { return fake.Received().back().remote; };

  HttpClient keep;
  ASSERT_TRUE(keep.Do(Bg(), {.url = fake.URL() + "/c"}).has_value());
  std::string first = remoteOfLast();
  ASSERT_TRUE(keep.Do(Bg(), {.url = fake.URL() + "/c"}).has_value());
  EXPECT_EQ(remoteOfLast(), first);  // same connection
  keep.ResetTransport();
  ASSERT_TRUE(keep.Do(Bg(), {.url = fake.URL() + "/c"}).has_value());
  // The reset dropped the idle connection, so this request had to open another.
  EXPECT_NE(remoteOfLast(), first);

  // With keep-alive off, two requests in a row never share a connection.
  HttpClient fresh({.keep_alive = false});
  ASSERT_TRUE(fresh.Do(Bg(), {.url = fake.URL() + "/c"}).has_value());
  std::string a = remoteOfLast();
  ASSERT_TRUE(fresh.Do(Bg(), {.url = fake.URL() + "/c"}).has_value());
  EXPECT_NE(remoteOfLast(), a);
}

TEST(HttpClient, PoolCapsIdleConnectionsPerHostAndClosesStaleOnes) {
  FakeServer fake;
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  fake.Handle("GET", "/hold", [&](const FakeRequest&) {
    std::unique_lock lk(mu);
    // Never counted down here, unlike in a gauge of running requests: it counts arrivals within a
    // wave, and wave sets it back to zero.
    ++active;
    cv.notify_all();
    // Three requests at once make three connections.
    cv.wait_for(lk, milliseconds(2000), [&] { return active >= 3; });
    return FakeResponse{.body = "ok"};
  });
  // Sends three overlapping requests through the client and returns the distinct connections they
  // used. Two calls on one client show how many connections survived in the pool between them.
  auto wave = [&](HttpClient& c) {
    {
      std::lock_guard lk(mu);
      active = 0;
    }
    // The fake's record keeps growing, so the position is noted first and only entries from there
    // on belong to this wave.
    size_t before = fake.Received().size();
    std::vector<std::jthread> ts;
    for (int i = 0; i < 3; ++i) ts.emplace_back([&] { EXPECT_TRUE(c.Do(Bg(), {.url = fake.URL() + "/hold"})); });
    ts.clear();
    std::set<std::string> remotes;
    auto got = fake.Received();
    for (size_t i = before; i < got.size(); ++i) remotes.insert(got[i].remote);
    return remotes;
  };
  for (int per_host : {1, 0}) {
    SCOPED_TRACE(per_host);
    HttpClient c({.max_idle_per_host = per_host});
    auto first = wave(c);
    // Fewer than three would mean that the requests did not overlap, and the reuse count below
    // would prove nothing.
    ASSERT_EQ(first.size(), 3u);
    auto second = wave(c);
    size_t reused = std::count_if(second.begin(), second.end(), [&](const auto& r) { return first.contains(r); });
    // With a cap of 1, one of the three connections stays idle after the first wave, so the second
    // reuses that one and opens two. Zero means no cap: all three stay and are reused.
    EXPECT_EQ(reused, per_host == 1 ? 1u : 3u);
  }

  // A connection idle past the limit is closed, not reused.
  fake.Script("GET", "/c", {{.body = "ok"}});
  HttpClient c({.idle_timeout = std::chrono::seconds(1)});
  ASSERT_TRUE(c.Do(Bg(), {.url = fake.URL() + "/c"}));
  const std::string a = fake.Received().back().remote;
  ASSERT_TRUE(c.Do(Bg(), {.url = fake.URL() + "/c"}));
  // A request right after the first still reuses the connection, so the change seen after the
  // pause is due to the idle limit.
  EXPECT_EQ(fake.Received().back().remote, a);
  std::this_thread::sleep_for(milliseconds(1100));  // the idle limit itself, not a wait for another thread
  ASSERT_TRUE(c.Do(Bg(), {.url = fake.URL() + "/c"}));
  EXPECT_NE(fake.Received().back().remote, a);
}

// 0.0.0.0 is no loopback name, so only the option keeps it from the
// environment's proxy; direct, nothing listens there for this test.
TEST(HttpClient, NoProxyIgnoresTheEnvironment) {
  // Answers whatever it is asked with the body "proxy", so that body shows which way the request
  // went.
  RawServer proxy(RawServer::Mode::kAnswerAndClose, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy");
  const std::string saved_no = platform::EnvironmentVariable("no_proxy");
  ::setenv("http_proxy", proxy.URL().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  const std::string url = "http://0.0.0.0:9/x";

  auto via = HttpClient().Do(Bg(), {.url = url});
  ASSERT_TRUE(via.has_value()) << via.error().message();
  EXPECT_EQ(via->body, "proxy");
  EXPECT_EQ(proxy.Accepted(), 1);

  auto direct = HttpClient({.no_proxy = true}).Do(Bg(), {.url = url});
  EXPECT_FALSE(direct.has_value());
  // Still one: the second client never contacted the proxy, so its failure comes from the direct
  // attempt.
  EXPECT_EQ(proxy.Accepted(), 1);

  ::unsetenv("http_proxy");
  if (!saved_no.empty()) ::setenv("no_proxy", saved_no.c_str(), 1);
}

TEST(Escaping, PathQueryAndForm) {
  struct Case {
    std::string in, path, query;
  };
  // The two escapers differ on a space (%20 against +) and on = and &, which a path keeps. A slash
  // is encoded by both, so PathEscape takes one path segment and not a whole path. The ñ becomes
  // its two UTF-8 bytes, C3 and B1.
  const std::vector<Case> cases = {
      {"abc-._~", "abc-._~", "abc-._~"}, {"a b", "a%20b", "a+b"},         {"a/b?c", "a%2Fb%3Fc", "a%2Fb%3Fc"},
      {"x=1&y", "x=1&y", "x%3D1%26y"},   {"año", "a%C3%B1o", "a%C3%B1o"}, {"", "", ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(PathEscape(tc.in), tc.path) << tc.in;
    EXPECT_EQ(QueryEscape(tc.in), tc.query) << tc.in;
  }
  // Keys come out sorted, but values under the same key keep the order given: a=2 stays before
  // a=1.
  EXPECT_EQ(EncodeForm({{"scope", "a b"}, {"client_id", "x&y"}, {"a", "2"}, {"a", "1"}}),
            "a=2&a=1&client_id=x%26y&scope=a+b");
  // Names match without regard to case, and the first of several matches wins; a missing name
  // gives an empty string.
  EXPECT_EQ(HeaderValue({{"Content-Type", "text/html"}, {"content-type", "x"}}, "CONTENT-TYPE"), "text/html");
  EXPECT_EQ(HeaderValue({}, "X"), "");
}

}  // namespace
}  // namespace qv::net
