// The built executable under load and under attack, bounded in count and
// time and on loopback only: concurrent listers and writers, kill -9 in the
// middle of writes, a hostile due-date schedule page, a flood of visitors
// without cookies, and the modes of everything in the data folder.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "e2e/harness.h"
#include "fakes/fake_server.h"
#include "net/http_client.h"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string RUC(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "20%09d", n);
  return buf;
}

std::string CompanyBody(int n) {
  return base::EncodeJSON(base::Json{{"ruc", RUC(n)}, {"razon_social", "EMPRESA " + std::to_string(n) + " SAC"}});
}

// The Cookie header of everything a jar holds for the server.
std::string CookieHeaderOf(net::HttpClient& jar) {
  std::string out;
  for (const auto& line : jar.Cookies()) {
    auto fields = base::Split(line, "\t");
    if (fields.size() < 7) continue;
    out += (out.empty() ? "" : "; ") + std::string(fields[5]) + "=" + std::string(fields[6]);
  }
  return out;
}

// Resident and peak memory of a process, in KiB.
std::pair<long, long> Memory(int pid) {
  std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
  auto read = [&](const std::string& key) {
    auto at = status.find(key + ":");
    return at == std::string::npos ? -1L : std::atol(status.c_str() + at + key.size() + 1);
  };
  return {read("VmRSS"), read("VmHWM")};
}

// Under the address sanitizer freed memory waits in a quarantine that would
// hide what the process really keeps; a small one makes resident memory
// meaningful. Builds without the sanitizer ignore the setting.
std::string AsanOptionsForMemory() {
  const char* prior = std::getenv("ASAN_OPTIONS");
  std::string out = prior ? prior : "";
  return out + (out.empty() ? "" : ":") + "quarantine_size_mb=8";
}

// A desktop server on a data folder that outlives it, so it can be killed
// and started again on the same files and sealing key.
class Desk {
 public:
  explicit Desk(std::map<std::string, std::string> env = ClosedHosts()) : env_(std::move(env)) {
    env_["XDG_CONFIG_HOME"] = (dir.path / "config").string();
  }
  fs::path Data() const { return dir.path / "data"; }
  void Start() {
    proc.reset();
    std::error_code ec;
    fs::remove(Data() / "app.log", ec);
    proc = std::make_unique<Process>(std::vector<std::string>{"--no-browser", "--port", "0", "--data", Data().string(),
                                                              "--downloads", (dir.path / "dl").string()},
                                     env_);
    port = WaitForPort(Data());
    ASSERT_GT(port, 0) << proc->Stderr();
    jar = std::make_unique<net::HttpClient>(JarOptions());
    std::string page = ReadText(Data() / "abrir-quorvane.html");
    auto at = page.find("url=");
    ASSERT_NE(at, std::string::npos) << page;
    std::string url = page.substr(at + 4, page.find('"', at) - at - 4);
    ASSERT_EQ(Send(*jar, port, url.substr(url.find("/api/")), {{"Sec-Fetch-Site", "cross-site"}}).status, 200);
    ASSERT_EQ(Send(*jar, port, "/api/session").status, 200);
    cookie = CookieHeaderOf(*jar);
  }
  // One exchange on a client of the caller's (one per thread); status 0
  // when the server did not answer.
  net::Response Call(net::HttpClient& client, const std::string& method, const std::string& path,
                     const std::string& body = "", std::chrono::seconds limit = 60s) {
    net::Request req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers = {{"Cookie", cookie}};
    if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
    req.timeout = limit;
    auto r = client.Do(base::Context::Background(), req);
    return r ? *r : net::Response{};
  }

  TempDir dir;
  std::unique_ptr<Process> proc;
  std::unique_ptr<net::HttpClient> jar;
  std::string cookie;
  int port = 0;

 private:
  std::map<std::string, std::string> env_;
};

// Opens the database file directly (the server stopped or killed).
struct DirectDB {
  explicit DirectDB(const fs::path& p) {
    EXPECT_EQ(sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  }
  ~DirectDB() { sqlite3_close(db); }
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      auto t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* db = nullptr;
};

// 20 listers and 5 writers over 200 companies for a few seconds: no write
// fails, and the companies listed are exactly those whose save was answered.
TEST(Load, ConcurrentListersAndWritersLoseNothing) {
  Desk d;
  d.Start();
  {
    net::HttpClient c;
    for (int i = 0; i < 200; ++i) ASSERT_EQ(d.Call(c, "POST", "/api/companies", CompanyBody(i)).status, 200) << i;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> lists{0}, listFailures{0}, writeFailures{0};
  std::mutex mu;
  std::set<std::string> acked;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 20; ++t) {
    threads.emplace_back([&] {
      net::HttpClient c;
      while (!stop) {
        auto r = d.Call(c, "GET", "/api/companies");
        if (r.status == 200)
          ++lists;
        else
          ++listFailures;
      }
    });
  }
  for (int t = 0; t < 5; ++t) {
    threads.emplace_back([&, t] {
      net::HttpClient c;
      for (int i = 0; !stop && i < 1000; ++i) {
        const int n = 1000 + t * 1000 + i;
        auto r = d.Call(c, "POST", "/api/companies", CompanyBody(n));
        if (r.status != 200) {
          ++writeFailures;
          continue;
        }
        std::lock_guard lk(mu);
        acked.insert(RUC(n));
      }
    });
  }
  std::this_thread::sleep_for(4s);
  stop = true;
  threads.clear();

  EXPECT_EQ(writeFailures.load(), 0);
  EXPECT_EQ(listFailures.load(), 0);
  EXPECT_GT(lists.load(), 0);
  EXPECT_FALSE(acked.empty());
  net::HttpClient c;
  auto list = base::ParseJSON(d.Call(c, "GET", "/api/companies").body);
  ASSERT_TRUE(list);
  std::set<std::string> listed;
  for (const auto& e : (*list)["empresas"]) listed.insert(e.value("ruc", ""));
  for (int i = 0; i < 200; ++i) acked.insert(RUC(i));
  EXPECT_EQ(listed, acked);
  std::printf("[ listings %d, writes %zu in 4 s ]\n", lists.load(), acked.size() - 200);
  d.proc->Signal(SIGTERM);
  EXPECT_EQ(d.proc->Wait(30s), std::optional<int>(0));
}

// kill -9 while writes are under way, a handful of times: the database
// passes its integrity check and every answered save is there.
TEST(Load, KillDuringWritesLosesNothingAnswered) {
  Desk d;
  std::set<std::string> acked;
  for (int round = 0; round < 4; ++round) {
    d.Start();
    std::mutex mu;
    std::vector<std::jthread> writers;
    for (int t = 0; t < 3; ++t) {
      writers.emplace_back([&, t](std::stop_token st) {
        net::HttpClient c;
        for (int i = 0; !st.stop_requested() && i < 2000; ++i) {
          const int n = round * 100000 + t * 10000 + i;
          auto r = d.Call(c, "POST", "/api/companies", CompanyBody(n), 10s);
          if (r.status != 200) continue;  // the kill may cut any answer
          std::lock_guard lk(mu);
          acked.insert(RUC(n));
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400 + 150 * round));
    d.proc->Signal(SIGKILL);
    ASSERT_TRUE(d.proc->Wait(10s).has_value());
    for (auto& w : writers) w.request_stop();
    writers.clear();

    DirectDB db(d.Data() / "quorvane.db");
    EXPECT_EQ(db.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"}) << "round " << round;
    auto stored = db.Column("SELECT ruc FROM companies");
    std::set<std::string> have(stored.begin(), stored.end());
    for (const auto& ruc : acked) EXPECT_TRUE(have.contains(ruc)) << "round " << round << ": " << ruc;
  }
  EXPECT_FALSE(acked.empty());
  // A start after the last kill reads them back through the API.
  d.Start();
  net::HttpClient c;
  auto list = base::ParseJSON(d.Call(c, "GET", "/api/companies").body);
  ASSERT_TRUE(list);
  std::set<std::string> listed;
  for (const auto& e : (*list)["empresas"]) listed.insert(e.value("ruc", ""));
  for (const auto& ruc : acked) EXPECT_TRUE(listed.contains(ruc)) << ruc;
  d.proc->Signal(SIGTERM);
  EXPECT_EQ(d.proc->Wait(30s), std::optional<int>(0));
}

std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A hostile schedule page neither ends the process nor exhausts memory:
// the refresh is refused with the download's error, in bounded time.
TEST(Hostile, SchedulePagesAreRefused) {
  fakes::FakeServer web;
  auto env = ClosedHosts();
  env["QUORVANE_SUNAT_WEB_URL"] = web.URL();
  env["ASAN_OPTIONS"] = AsanOptionsForMemory();
  Desk d(env);
  d.Start();
  const std::string path = "/orientacion/cronogramas/2025/cObligacionMensual2025.html";
  const long before = Memory(d.proc->pid()).first;
  for (const auto& page : {Repeat("<div>", 200000) + Repeat("</div>", 200000), Repeat("<div>", 20000) + "<table>"}) {
    web.Script("GET", path, {fakes::FakeResponse{200, {}, page, "text/html"}});
    net::HttpClient c;
    const auto start = Clock::now();
    auto r = d.Call(c, "POST", "/api/tax-calendar/refresh", "{\"year\":2025}", 120s);
    EXPECT_LT(Clock::now() - start, 60s);
    EXPECT_EQ(r.status, 502) << r.body;
    auto body = base::ParseJSON(r.body);
    ASSERT_TRUE(body) << r.body;
    EXPECT_EQ((*body)["error"],
              "No se pudo actualizar el cronograma oficial: interpretando HTML del cronograma: la página excede los "
              "límites de anidamiento o tamaño");
    EXPECT_EQ(d.Call(c, "GET", "/api/app/info").status, 200);  // still serving
  }
  const auto [rss, peak] = Memory(d.proc->pid());
  std::printf("[ memory before %ld KiB, after %ld KiB, peak %ld KiB ]\n", before, rss, peak);
  EXPECT_LT(peak - before, 512L * 1024);
  d.proc->Signal(SIGTERM);
  EXPECT_EQ(d.proc->Wait(30s), std::optional<int>(0));
}

// Server mode: visitors without cookies leave bounded folders, sessions
// and memory; and every file of the data folder is private.
TEST(Hostile, CookielessFloodInServerModeStaysBounded) {
  TempDir dir;
  auto env = ClosedHosts();
  env["XDG_CONFIG_HOME"] = (dir.path / "config").string();
  env["ASAN_OPTIONS"] = AsanOptionsForMemory();
  Process proc({"--server-mode", "--port", "0", "--data", (dir.path / "data").string(), "--downloads",
                (dir.path / "dl").string(), "--license-server", "http://127.0.0.1:9"},
               env);
  const int port = WaitForPort(dir.path / "data");
  ASSERT_GT(port, 0) << proc.Stderr();

  // A visitor with data, before the flood.
  net::HttpClient keeper(JarOptions());
  ASSERT_EQ(Send(keeper, port, "/api/companies", {{"Content-Type", "application/json"}}, "POST", CompanyBody(7)).status,
            200);
  ASSERT_EQ(Send(keeper, port, "/api/session/register", {{"Content-Type", "application/json"}}, "POST",
                 R"({"email":"eva@example.com","password":"secreto-eva"})")
                .status,
            201);

  const long before = Memory(proc.pid()).first;
  net::HttpClient anon;  // keeps no cookies
  const auto start = Clock::now();
  for (int i = 0; i < 500; ++i) ASSERT_EQ(Send(anon, port, "/api/session").status, 200);
  int made = 0, refused = 0;
  for (int i = 0; i < 200; ++i) {
    auto r = Send(anon, port, "/api/companies");
    if (r.status == 200)
      ++made;
    else if (r.status == 429)
      ++refused;
  }
  EXPECT_LT(Clock::now() - start, 120s);
  EXPECT_EQ(made + refused, 200);
  const long after = Memory(proc.pid()).first;
  std::printf("[ flood: memory %ld -> %ld KiB ]\n", before, after);

  size_t folders = 0;
  for (const auto& e : fs::directory_iterator(dir.path / "dl")) {
    ++folders;
    EXPECT_EQ(Mode(e.path()), 0700u) << e.path();
  }
  EXPECT_LE(folders, 40u);  // the capped guests, the account and its guest
  EXPECT_LT(after - before, 100L * 1024);
  // The account's workspace is whole.
  auto list = base::ParseJSON(Send(keeper, port, "/api/companies").body);
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["empresas"].size(), 1u);

  // Modes of the data folder: the folder, the database and its journal
  // files private to the owner.
  EXPECT_EQ(Mode(dir.path / "data"), 0700u);
  for (const auto& e : fs::recursive_directory_iterator(dir.path / "data")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("quorvane.db")) {
      EXPECT_EQ(Mode(e.path()), 0600u) << e.path();
    }
    if (e.is_directory()) {
      EXPECT_EQ(Mode(e.path()) & 0077, 0u) << e.path();
    }
  }

  proc.Signal(SIGTERM);
  ASSERT_EQ(proc.Wait(30s), std::optional<int>(0));
  DirectDB db(dir.path / "data" / "quorvane.db");
  auto rows = db.Column("SELECT count(*) FROM web_sessions");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_LE(std::stoi(rows[0]), 40);
}

// What each connection received until it holds `until` (or closed), for
// at most limit over all of them.
std::vector<std::string> ReadEach(const std::vector<int>& fds, std::string_view until, std::chrono::seconds limit) {
  std::vector<std::string> got(fds.size());
  std::vector<bool> done(fds.size(), false);
  size_t left = fds.size();
  const auto end = Clock::now() + limit;
  char buf[8192];
  while (left > 0 && Clock::now() < end) {
    std::vector<pollfd> p;
    std::vector<size_t> which;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      p.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(p.data(), p.size(), 200) <= 0) continue;
    for (size_t k = 0; k < p.size(); ++k) {
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const size_t i = which[k];
      ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got[i].append(buf, static_cast<size_t>(n));
      if (n == 0 || got[i].find(until) != std::string::npos) {
        done[i] = true;
        --left;
      }
    }
  }
  return got;
}

// The session cookie ("quorvane_session=...") set by an answer.
std::string SessionCookie(const net::Response& r) {
  for (const auto& [k, v] : r.headers) {
    if (base::EqualFoldASCII(k, "Set-Cookie") && v.starts_with("quorvane_session=")) return v.substr(0, v.find(';'));
  }
  return "";
}

// One anonymous crowd against the server: 1,000 download event streams
// over 100 guest sessions, and eight 5 MB bodies of one object with many
// keys, all in flight at once. Streams hold no request worker (those past
// their budget are refused at once), the bodies take eight workers, and a
// plain request is still answered promptly; every body then gets its
// answer.
TEST(Hostile, EventStreamsAndManyKeyBodiesLeaveRequestsAnswered) {
  constexpr int kStreams = 1000, kSessions = 100, kBodies = 8;
  constexpr size_t kBodyBytes = size_t{5} << 20;
  // The test and the server (which inherits the limit) each hold a
  // thousand sockets and more.
  rlimit nofile{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  if (nofile.rlim_cur < 4096) {
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 4096);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nofile), 0);
  }
  if (nofile.rlim_cur < 2 * kStreams + 200) GTEST_SKIP() << "too few file descriptors: " << nofile.rlim_cur;

  TempDir dir;
  auto env = ClosedHosts();
  env["XDG_CONFIG_HOME"] = (dir.path / "config").string();
  Process proc({"--server-mode", "--port", "0", "--data", (dir.path / "data").string(), "--downloads",
                (dir.path / "dl").string(), "--license-server", "http://127.0.0.1:9"},
               env);
  const int port = WaitForPort(dir.path / "data");
  ASSERT_GT(port, 0) << proc.Stderr();
  const auto started = Clock::now();

  // Guests behind the (loopback, trusted) proxy, each visitor its own.
  net::HttpClient anon;
  std::vector<std::string> sessions;
  for (int i = 0; i < kSessions; ++i) {
    auto r = Send(anon, port, "/api/companies", {{"X-Real-IP", "198.51.100." + std::to_string(i)}});
    ASSERT_EQ(r.status, 200) << r.body;
    sessions.push_back(SessionCookie(r));
    ASSERT_FALSE(sessions.back().empty());
  }

  std::vector<int> streams;
  for (int i = 0; i < kStreams; ++i) {
    int fd = Connect(port);
    ASSERT_GE(fd, 0) << i;
    streams.push_back(fd);
    ASSERT_TRUE(SendAll(fd, "GET /api/download/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAccept: text/event-stream\r\nCookie: " + sessions[i % kSessions] + "\r\n\r\n"));
  }
  auto heads = ReadEach(streams, "\r\n\r\n", 60s);
  int open = 0, refused = 0;
  for (const auto& h : heads) {
    if (h.starts_with("HTTP/1.1 200")) {
      EXPECT_NE(h.find("text/event-stream"), std::string::npos) << h;
      ++open;
    } else if (h.starts_with("HTTP/1.1 429")) {
      EXPECT_NE(h.find("application/json"), std::string::npos) << h;  // the route's own refusal
      ++refused;
    }
  }
  std::printf("[ streams: %d open, %d refused ]\n", open, refused);
  EXPECT_EQ(open + refused, kStreams);
  EXPECT_GT(open, kSessions);  // several per session
  EXPECT_LE(open, 4 * kSessions);

  // The bodies, all but their last byte: eight workers wait for them.
  std::string body = "{";
  for (int k = 0; body.size() < kBodyBytes - 16; ++k) {
    char member[24];
    std::snprintf(member, sizeof member, "\"k%08d\":%d,", k, k % 10);
    body += member;
  }
  body += "\"z\":0}";
  std::vector<int> bodies;
  std::vector<std::thread> senders;
  for (int i = 0; i < kBodies; ++i) {
    int fd = Connect(port);
    ASSERT_GE(fd, 0);
    bodies.push_back(fd);
  }
  for (int i = 0; i < kBodies; ++i) {
    senders.emplace_back([&, fd = bodies[i], cookie = sessions[i]] {
      std::string head = "POST /api/auth/token HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nContent-Type: application/json\r\nCookie: " + cookie +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      EXPECT_TRUE(SendAll(fd, head) && SendAll(fd, std::string_view(body).substr(0, body.size() - 1)));
    });
  }
  for (auto& t : senders) t.join();

  net::ClientOptions quick;
  quick.timeout = 10s;
  net::HttpClient plain(quick);
  auto during = Send(plain, port, "/api/session");
  EXPECT_EQ(during.status, 200) << "no answer while streams and bodies were in flight";

  // The bodies complete: parsed while a plain request is answered, and
  // each answered in turn (a refusal, never a failure of the server).
  for (int fd : bodies) EXPECT_TRUE(SendAll(fd, "}"));
  auto whileParsing = Send(plain, port, "/api/session");
  EXPECT_EQ(whileParsing.status, 200);
  auto answers = ReadEach(bodies, "\r\n\r\n", 120s);
  for (const auto& a : answers) {
    EXPECT_TRUE(a.starts_with("HTTP/1.1 4")) << a.substr(0, 200);
  }
  EXPECT_EQ(Send(plain, port, "/api/session").status, 200);
  EXPECT_LT(Clock::now() - started, 240s);

  for (int fd : bodies) ::close(fd);
  for (int fd : streams) ::close(fd);
  proc.Signal(SIGTERM);
  EXPECT_EQ(proc.Wait(60s), std::optional<int>(0));
}

// Bodies are read only once their route and session have been checked,
// and the server holds a bounded amount of them at once: anonymous bodies
// are refused unread, trusted ones past the bound get 503 before they are
// sent, and memory follows the bound, not the number of connections.
TEST(Hostile, HeldBodiesStayWithinTheBoundInFlight) {
  constexpr int kConnections = 16;
  constexpr size_t kBodyBytes = size_t{60} << 20;
  auto env = ClosedHosts();
  env["ASAN_OPTIONS"] = AsanOptionsForMemory();
  Desk d(env);
  d.Start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(d.port) + "\r\n";
  auto head = [&](const std::string& path, const std::string& extra) {
    return "POST " + path + " HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" + extra +
           "Content-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n";
  };
  const long before = Memory(d.proc->pid()).first;

  // Without the window's cookie: refused at once, nothing of the body kept.
  std::vector<int> anonymous;
  for (int i = 0; i < kConnections; ++i) {
    int fd = Connect(d.port);
    ASSERT_GE(fd, 0);
    anonymous.push_back(fd);
    ASSERT_TRUE(SendAll(fd, head("/api/companies", "") + std::string(64 << 10, ' ')));
  }
  for (const auto& a : ReadEach(anonymous, "\r\n\r\n", 30s)) {
    EXPECT_TRUE(a.starts_with("HTTP/1.1 401")) << a.substr(0, 300);
    EXPECT_NE(a.find("Connection: close"), std::string::npos) << a.substr(0, 300);
  }
  for (int fd : anonymous) ::close(fd);

  // With it, on a route that takes 64 MiB: the bound lets a few bodies in
  // and refuses the rest before they are sent.
  std::vector<int> trusted;
  for (int i = 0; i < kConnections; ++i) {
    int fd = Connect(d.port);
    ASSERT_GE(fd, 0);
    trusted.push_back(fd);
    ASSERT_TRUE(
        SendAll(fd, head("/api/sire/correlativos/detect", "Cookie: " + d.cookie + "\r\nExpect: 100-continue\r\n")));
  }
  std::vector<int> held;
  int busy = 0;
  auto firsts = ReadEach(trusted, "\r\n\r\n", 30s);
  for (size_t i = 0; i < firsts.size(); ++i) {
    if (firsts[i].starts_with("HTTP/1.1 100 Continue")) {
      held.push_back(trusted[i]);
    } else {
      EXPECT_TRUE(firsts[i].starts_with("HTTP/1.1 503")) << firsts[i].substr(0, 300);
      EXPECT_NE(firsts[i].find("Retry-After: 5"), std::string::npos) << firsts[i].substr(0, 300);
      ++busy;
    }
  }
  std::printf("[ held bodies: %zu read, %d refused for the bound ]\n", held.size(), busy);
  EXPECT_EQ(held.size(), 4u);  // 256 MiB / 60 MiB
  std::vector<std::thread> senders;
  const std::string chunk(1 << 20, ' ');
  for (int fd : held) {
    senders.emplace_back([fd, &chunk] {
      EXPECT_TRUE(SendAll(fd, "["));
      for (size_t left = kBodyBytes - 2; left > 0;) {
        const size_t n = std::min(left, chunk.size());
        ASSERT_TRUE(SendAll(fd, std::string_view(chunk).substr(0, n)));
        left -= n;
      }
    });
  }
  for (auto& t : senders) t.join();

  // All but their last byte held: other requests are answered, and memory
  // rose by the bound at most, not by sixteen bodies.
  EXPECT_EQ(d.Call(*d.jar, "GET", "/api/session").status, 200);
  const auto [now, peak] = Memory(d.proc->pid());
  std::printf("[ resident memory: %ld MB before, %ld MB with the bodies held ]\n", before / 1024, now / 1024);
  EXPECT_LT(now - before, 512L * 1024);
  EXPECT_LT(peak - before, 640L * 1024);

  // Their last bytes: each is answered, and the bound is free again.
  for (int fd : held) EXPECT_TRUE(SendAll(fd, "]"));
  for (const auto& a : ReadEach(held, "\r\n\r\n", 120s)) {
    EXPECT_TRUE(a.starts_with("HTTP/1.1 ") && !a.starts_with("HTTP/1.1 5")) << a.substr(0, 300);
  }
  for (int fd : trusted) ::close(fd);
  auto saved = d.Call(*d.jar, "POST", "/api/companies", CompanyBody(1));
  EXPECT_EQ(saved.status, 200) << saved.body;
}

// The database's journal files exist only while it is open: their modes
// are read from a running server.
TEST(Modes, DatabaseFilesOfARunningServerArePrivate) {
  Desk d;
  d.Start();
  net::HttpClient c;
  ASSERT_EQ(d.Call(c, "POST", "/api/companies", CompanyBody(1)).status, 200);
  for (const char* name : {"quorvane.db", "quorvane.db-wal", "quorvane.db-shm"}) {
    ASSERT_TRUE(fs::exists(d.Data() / name)) << name;
    EXPECT_EQ(Mode(d.Data() / name), 0600u) << name;
  }
  EXPECT_EQ(Mode(d.Data()), 0700u);
  d.proc->Signal(SIGTERM);
  EXPECT_EQ(d.proc->Wait(30s), std::optional<int>(0));
}

}  // namespace
}  // namespace qv::e2e
