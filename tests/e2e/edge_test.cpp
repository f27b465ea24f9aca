// The HTTP edge of the running executable under hostile input: deeply
// nested JSON on every JSON route, malformed request framing, and idle or
// slow connections crowding the server. Loopback only, bounded in time.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "e2e/harness.h"
#include "net/http_client.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// A plain TCP connection to the server, for requests no client library
// would send.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  // One answer: its head and as much body as its Content-Length says, or
  // what came before the server closed or the limit passed.
  std::string ReadAnswer(std::chrono::milliseconds limit) {
    std::string got;
    const auto until = Clock::now() + limit;
    while (true) {
      auto end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < end &&
            got.size() >= end + 4 + std::stoul(got.substr(cl + 16, got.find("\r\n", cl) - cl - 16))) {
          return got;
        }
      }
      if (!readSome(got, until)) return got;
    }
  }

  // True when the server ends the connection within limit.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    std::string sink;
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (!readSome(sink, until)) return eof_;
    }
    return false;
  }

 private:
  bool readSome(std::string& out, Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
};

int StatusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

std::string nestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The Cookie header of everything the browser holds (the window's cookie
// and its session), after it has asked for its session.
std::string BrowserCookies(DesktopServer& s) {
  EXPECT_EQ(s.Get("/api/session").status, 200);
  std::string out;
  for (const auto& line : s.browser.Cookies()) {
    auto fields = base::Split(line, "\t");
    if (fields.size() < 7) continue;
    out += (out.empty() ? "" : "; ") + std::string(fields[5]) + "=" + std::string(fields[6]);
  }
  return out;
}

TEST(Edge, NestedJSONOnEveryJSONRouteIsRefusedAndTheProcessLives) {
  DesktopServer s;
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  ASSERT_EQ(s.Get("/api/session").status, 200);  // the guest session of the guarded routes
  // Each body fits its route's size limit, so the nesting is what is judged.
  struct Case {
    std::string path, key;
    size_t depth;
  };
  const Case cases[] = {
      {"/api/workspace/snapshots", "payload", 100000},
      {"/api/workspace/views", "config", 100000},
      {"/api/support/reports", "diagnostics", 100000},
      {"/api/mvp/telemetry", "metadata", 8000},
      {"/api/auth/token", "client_id", 30000},
      {"/api/companies", "ruc", 30000},
      {"/api/companies/select", "id", 4000},
      {"/api/companies/token", "id", 4000},
      {"/api/companies/delete", "id", 4000},
      {"/api/companies/delete-multiple", "ids", 8000},
      {"/api/companies/declaration-status", "ids", 8000},
      {"/api/companies/exercises", "id", 4000},
      {"/api/tax-calendar/refresh", "period", 4000},
      {"/api/app/open-external", "url", 4000},
      {"/api/session/login", "username", 16000},
      {"/api/session/register", "email", 16000},
  };
  for (const auto& c : cases) {
    auto r = s.Post(c.path, "{\"" + c.key + "\":" + nestedArrays(c.depth) + "}");
    EXPECT_EQ(r.status, 400) << c.path << " " << r.body;
    ASSERT_FALSE(s.proc->Wait(0ms).has_value()) << c.path << "\n" << s.proc->Stderr();
  }
  EXPECT_EQ(s.Get("/api/session").status, 200);
}

TEST(Edge, MalformedFramingIsAnsweredAtOnceAndClosed) {
  DesktopServer s;
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  const std::string head =
      "POST /api/mvp/telemetry HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Cookie: " +
      BrowserCookies(s) + "\r\n";
  struct Case {
    std::string name, request;
    int status;
    bool half_close = false;
  };
  const Case cases[] = {
      {"negative length", head + "Content-Length: -1\r\n\r\n", 400},
      {"length not a number", head + "Content-Length: abc\r\n\r\n", 400},
      {"length past 64 bits", head + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
      {"two lengths", head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", 400},
      {"unsupported coding", head + "Transfer-Encoding: gzip\r\n\r\n{}", 400},
      {"coding after chunked", head + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 400},
      {"body cut by a half-close", head + "Content-Length: 100\r\n\r\n{\"event_type\":", 400, true},
      {"length over the route's limit", head + "Content-Length: 3221225472\r\n\r\n", 413},
      // The route reads the first JSON value of its first 16 KiB: one that
      // does not end there is its own "Evento inválido".
      {"chunked past the route's limit",
       head + "Transfer-Encoding: chunked\r\n\r\n10000\r\n" + std::string(0x10000, ' ') + "\r\n", 400},
      // Past the 1 MiB a request head may take (no client library sends one).
      {"oversized head",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Relleno: " + std::string((1 << 20) + 1024, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port);
    ASSERT_TRUE(conn.connected());
    const auto start = Clock::now();
    ASSERT_TRUE(conn.Send(c.request)) << c.name;
    if (c.half_close) conn.CloseWrite();
    const std::string answer = conn.ReadAnswer(1s);
    EXPECT_EQ(StatusOf(answer), c.status) << c.name << ": " << answer;
    EXPECT_TRUE(conn.ClosedWithin(1s)) << c.name;
    EXPECT_LT(Clock::now() - start, 1500ms) << c.name;
  }

  // Neither a length nor a coding: an empty body, answered at once on a
  // connection that stays usable.
  RawConn conn(s.port);
  ASSERT_TRUE(conn.connected());
  const auto start = Clock::now();
  ASSERT_TRUE(conn.Send(head + "\r\n"));
  const std::string answer = conn.ReadAnswer(1s);
  EXPECT_NE(StatusOf(answer), 0) << answer;
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_TRUE(conn.Send("GET /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_NE(StatusOf(conn.ReadAnswer(1s)), 0);
  ASSERT_FALSE(s.proc->Wait(0ms).has_value()) << s.proc->Stderr();
}

// A head that two readers could read two ways is refused before any route,
// in both modes: the desktop's DNS-rebinding check and the route would
// otherwise each see a Host of their own.
TEST(Edge, HeadsReadTwoWaysAreRefusedInBothModes) {
  DesktopServer desktop;
  ASSERT_GT(desktop.port, 0) << desktop.proc->Stderr();
  TempDir dir;
  auto env = ClosedHosts();
  env["XDG_CONFIG_HOME"] = (dir.path / "config").string();
  Process server({"--server-mode", "--port", "0", "--data", (dir.path / "data").string(), "--downloads",
                  (dir.path / "dl").string(), "--license-server", "http://127.0.0.1:9"},
                 env);
  const int serverPort = WaitForPort(dir.path / "data");
  ASSERT_GT(serverPort, 0) << server.Stderr();

  std::string many;
  for (int i = 0; i < 101; ++i) many += "X-Relleno-" + std::to_string(i) + ": a\r\n";
  struct Case {
    std::string name, request;
    int status;
    std::string error;
  };
  const std::string get = "GET /api/session HTTP/1.1\r\n";
  const Case cases[] = {
      {"two hosts", get + "Host: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400,
       "Solicitud HTTP mal formada: cabecera Host repetida"},
      {"two hosts, the foreign first", get + "Host: evil.example\r\nHost: 127.0.0.1\r\n\r\n", 400,
       "Solicitud HTTP mal formada: cabecera Host repetida"},
      {"no host in HTTP/1.1", get + "Accept: */*\r\n\r\n", 400, "Solicitud HTTP mal formada: falta la cabecera Host"},
      {"NUL in a value", get + "Host: 127.0.0.1\r\nX-Nota: a" + std::string(1, '\0') + "b\r\n\r\n", 400,
       "Solicitud HTTP mal formada: carácter de control en una cabecera"},
      {"bare CR in a value", get + "Host: 127.0.0.1\r\nX-Nota: a\rb\r\n\r\n", 400,
       "Solicitud HTTP mal formada: carácter de control en una cabecera"},
      {"too many header lines", get + "Host: 127.0.0.1\r\n" + many + "\r\n", 431,
       "La solicitud tiene demasiadas cabeceras (máximo 100)"},
  };
  for (const auto& [mode, port] : {std::pair<std::string, int>{"desktop", desktop.port}, {"server", serverPort}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(mode + ": " + c.name);
      RawConn conn(port);
      ASSERT_TRUE(conn.connected());
      ASSERT_TRUE(conn.Send(c.request));
      const std::string answer = conn.ReadAnswer(2s);
      EXPECT_EQ(StatusOf(answer), c.status) << answer;
      const auto body = answer.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos) << answer;
      const auto j = Json::parse(answer.substr(body + 4), nullptr, false);
      EXPECT_EQ(j.value("error", ""), c.error) << answer;
      EXPECT_TRUE(conn.ClosedWithin(2s));
    }
  }
  ASSERT_FALSE(desktop.proc->Wait(0ms).has_value()) << desktop.proc->Stderr();
  ASSERT_FALSE(server.Wait(0ms).has_value()) << server.Stderr();
}

// Every refusal is in its route's envelope and in Spanish: bodies past a
// route's limit, malformed ones, heads past the line bound, outside-service
// and file failures. Range never touches a JSON answer.
TEST(Edge, RefusalsStayInTheRoutesEnvelope) {
  DesktopServer s;
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  const std::string cookies = BrowserCookies(s);
  auto created = s.Post("/api/companies", R"({"ruc":"20100070970","razon_social":"EMPRESA SAC"})");
  ASSERT_EQ(created.status, 200) << created.body;

  // A JSON value that runs past its route's limit, with the 400 the route
  // gives any unreadable body; a whole body past its limit, 413 or the
  // route's own words; each as {"success": false, "error": ...}.
  auto member = [](const std::string& key, size_t bytes) {
    return "{\"" + key + "\":\"" + std::string(bytes, 'a') + "\"}";
  };
  struct Case {
    std::string path, body;
    int status;
    std::string error;  // the start of "error"
  };
  const Case cases[] = {
      {"/api/companies", member("razon_social", 70 << 10), 400, "Datos de empresa inválidos"},
      {"/api/session/login", member("username", 40 << 10), 400, "Datos de acceso inválidos"},
      {"/api/session/register", member("email", 40 << 10), 400, "Datos de registro inválidos"},
      {"/api/mvp/telemetry", member("event_type", 20 << 10), 400, "Evento inválido"},
      {"/api/app/open-external", member("url", 10 << 10), 400, "URL inválida"},
      {"/api/companies/select", member("id", 10 << 10), 400, "identificador de empresa inválido"},
      {"/api/companies", "{\"ruc\":", 400, "Datos de empresa inválidos"},
      {"/api/rer/verify-bundle", "no es un zip", 400, ""},
      {"/api/files/view?path=x", std::string(4096, ' '), 413,
       "El contenido enviado excede el tamaño máximo permitido (1 KiB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Send(s.browser, s.port, c.path, {{"Content-Type", "application/json"}}, "POST", c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    EXPECT_TRUE(r.Header("Content-Type").starts_with("application/json")) << r.Header("Content-Type");
    auto j = base::ParseJSON(r.body);
    ASSERT_TRUE(j && j->is_object()) << r.body.substr(0, 300);
    EXPECT_EQ((*j)["success"], false);
    EXPECT_TRUE((*j)["error"].get<std::string>().starts_with(c.error)) << r.body;
  }

  // The first JSON value is what counts: blanks after it are no content.
  auto saved = base::ParseJSON(created.body);
  ASSERT_TRUE(saved && saved->contains("id")) << created.body;
  const auto id = (*saved)["id"].get<int64_t>();
  auto selected = s.Post("/api/companies/select", "{\"id\":" + std::to_string(id) + "}" + std::string(9000, ' '));
  EXPECT_EQ(selected.status, 200) << selected.body;

  // An upload past its limit is refused before it is sent.
  {
    RawConn conn(s.port);
    ASSERT_TRUE(conn.Send("POST /api/excel/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookies +
                          "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: " +
                          std::to_string((64u << 20) + 1) + "\r\n\r\n"));
    const std::string answer = conn.ReadAnswer(5s);
    EXPECT_EQ(StatusOf(answer), 413) << answer;
    EXPECT_TRUE(answer.ends_with("\"error\":\"El contenido enviado excede el tamaño máximo permitido (64 MiB)\"}\n"))
        << answer;
  }

  // A header line past 8 KiB (a 70 KB cookie): 431 in Spanish JSON.
  {
    RawConn conn(s.port);
    ASSERT_TRUE(
        conn.Send("GET /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: a=" + std::string(70000, 'c') + "\r\n\r\n"));
    const std::string answer = conn.ReadAnswer(5s);
    EXPECT_EQ(StatusOf(answer), 431) << answer;
    EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << answer;
    EXPECT_NE(answer.find("excede el tamaño máximo permitido (8 KiB por línea)"), std::string::npos) << answer;
  }

  // Range on a JSON route, well formed or not: the whole answer.
  for (const char* range : {"bytes=0-3", "bytes=5-1", "lines=1-2", "bytes=999999-"}) {
    auto r = s.Get("/api/companies", {{"Range", range}});
    EXPECT_EQ(r.status, 200) << range;
    EXPECT_TRUE(base::ParseJSON(r.body).has_value()) << range << ": " << r.body;
    EXPECT_TRUE(r.Header("Content-Range").empty()) << range;
  }

  // Failures with nothing behind them say so in Spanish, without paths.
  std::vector<std::string> bodies;
  bodies.push_back(Send(s.browser, s.port, "/api/app/update/install", {}, "POST").body);
  bodies.push_back(Send(s.browser, s.port, "/api/rer/verify-bundle", {{"Content-Type", "application/zip"}}, "POST",
                        "PK\x03\x04 roto")
                       .body);
  for (const auto& b : bodies) {
    for (const char* leak : {"No such file", "Not a zip", "EOF", "http://", "/updates/"}) {
      EXPECT_EQ(b.find(leak), std::string::npos) << b;
    }
  }
  ASSERT_FALSE(s.proc->Wait(0ms).has_value()) << s.proc->Stderr();
}

// The audit routes take proposals of up to 64 MiB; past that they refuse
// in the shape of their other errors, whether the length is announced or
// only found while reading.
TEST(Edge, AuditRoutesRefuseBodiesPastTheirCapInTheirOwnShape) {
  DesktopServer s;
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  const std::string text = "El cuerpo de la petición supera el límite de 64 MB";
  const std::string cookies = BrowserCookies(s);
  const std::string over = std::to_string((std::size_t{64} << 20) + 1);
  struct Case {
    std::string path;
    bool report;  // the error carries the route's empty report
    bool chunked = false;
  };
  const Case cases[] = {
      {"/api/sire/correlativos/detect", true}, {"/api/sire/cuadre/detect", true}, {"/api/sire/validate-cpe", false},
      {"/api/sire/validate-tc", false},        {"/api/sire/validate-ssco", true}, {"/api/sire/ssco/refresh", false},
      {"/api/sire/validate-tc", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.chunked ? " chunked" : ""));
    RawConn conn(s.port);
    ASSERT_TRUE(conn.connected());
    std::string head = "POST " + c.path +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nCookie: " + cookies + "\r\n";
    if (!c.chunked) {
      ASSERT_TRUE(conn.Send(head + "Content-Length: " + over + "\r\n\r\n"));
    } else {
      ASSERT_TRUE(conn.Send(head + "Transfer-Encoding: chunked\r\n\r\n"));
      const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";  // 1 MiB each
      for (int i = 0; i < 65 && conn.Send(chunk); ++i) {
      }
    }
    const std::string answer = conn.ReadAnswer(10s);
    ASSERT_EQ(StatusOf(answer), 413) << answer.substr(0, 300);
    EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos) << answer.substr(0, 300);
    const auto body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_TRUE(body.ends_with("\"error\":\"" + text + "\"}\n")) << body;
    EXPECT_EQ(body.starts_with("{\"success\":false,\"report\":{"), c.report) << body;
  }
  ASSERT_FALSE(s.proc->Wait(0ms).has_value()) << s.proc->Stderr();
}

TEST(Edge, IdleAndTricklingConnectionsDoNotStopOtherRequests) {
  DesktopServer s;
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 64; ++i) {
    auto c = std::make_unique<RawConn>(s.port);
    ASSERT_TRUE(c->connected());
    if (i % 2 == 0) {  // half of them kept alive after one request
      ASSERT_TRUE(c->Send("GET /api/session HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      ASSERT_NE(StatusOf(c->ReadAnswer(2s)), 0) << i;
    }
    idle.push_back(std::move(c));
  }
  RawConn trickle(s.port);
  ASSERT_TRUE(trickle.Send("G"));
  ASSERT_TRUE(trickle.Send("E"));

  const auto start = Clock::now();
  EXPECT_EQ(s.Get("/api/session").status, 200);
  EXPECT_LT(Clock::now() - start, 1s);

  // Idle connections and an unfinished head are cut after a few seconds.
  EXPECT_TRUE(trickle.ClosedWithin(8s));
  EXPECT_TRUE(idle.front()->ClosedWithin(3s));
  EXPECT_TRUE(idle.back()->ClosedWithin(3s));
}

}  // namespace
}  // namespace qv::e2e
