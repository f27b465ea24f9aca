// The executable as a user and a browser see it: start-up, folders, log,
// the outer middlewares, the static interface, port fallback, exit statuses
// and the orderly shutdown.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "base/context.h"
#include "e2e/harness.h"
#include "net/http_client.h"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The adjacent literals form one string that is compared whole with the response header, so a
// change to the server's policy, even in order or spacing, has to be repeated here.
constexpr char kCSP[] =
    "default-src 'self'; style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; font-src "
    "https://fonts.gstatic.com; script-src 'self'; img-src 'self' data: https:; connect-src 'self'; frame-src 'self'";

using Running = DesktopServer;

TEST(Host, StartsWithItsFoldersAndLogAndStopsOnSignals) {
  // Each signal gets a server of its own, since the one before has exited.
  for (int sig : {SIGINT, SIGTERM}) {
    Running s;
    ASSERT_GT(s.port, 0) << s.proc->Stderr();
    EXPECT_EQ(Mode(s.dir.path / "data"), 0700u);
    EXPECT_EQ(Mode(s.dir.path / "dl"), 0755u);
    EXPECT_EQ(Mode(s.dir.path / "data" / "app.log"), 0600u);
    std::string log = ReadText(s.dir.path / "data" / "app.log");
    EXPECT_NE(log.find(" Quorvane activo en http://127.0.0.1:" + std::to_string(s.port) +
                       " (Modo servidor web: false, Descargas: " + (s.dir.path / "dl").string() + ")\n"),
              std::string::npos)
        << log;
    // "2026/03/05 14:07:09 mensaje"
    ASSERT_GE(log.size(), 20u);
    // In the sample above, index 4 is the first slash, 10 the space between date and time and 19
    // the space before the message. The size check keeps log[19] in range.
    EXPECT_EQ(log[4], '/');
    EXPECT_EQ(log[10], ' ');
    EXPECT_EQ(log[19], ' ');
    EXPECT_EQ(s.proc->Stdout().find("Quorvane activo"), std::string::npos);  // desktop logs to the file only
    s.proc->Signal(sig);
    // Status 0 shows that the program handled the signal; had the signal killed it, Wait would
    // give 130 for SIGINT or 143 for SIGTERM.
    EXPECT_EQ(s.proc->Wait(15s), std::optional<int>(0));
  }
}

TEST(Host, DefaultDownloadsInsideAPrivateDataFolder) {
  // Declared before the Process, so it is destroyed after it: the server is gone before its folder
  // is removed.
  TempDir dir;
  // No --downloads is given, so the server picks the folder itself. The working directory is the
  // temporary one too, which keeps relative paths out of the source tree.
  Process p({"--no-browser", "--port", "0", "--data", (dir.path / "data").string()},
            {{"XDG_CONFIG_HOME", (dir.path / "config").string()}}, dir.path);
  ASSERT_GT(WaitForPort(dir.path / "data"), 0) << p.Stderr();
  EXPECT_EQ(Mode(dir.path / "data"), 0700u);
  EXPECT_EQ(Mode(dir.path / "data" / "downloads"), 0755u);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(15s), std::optional<int>(0));
}

TEST(Host, SecurityHeadersAndSameOriginRefusals) {
  Running s;
  ASSERT_GT(s.port, 0);
  std::string self = "127.0.0.1:" + std::to_string(s.port);

  auto root = s.Get("/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.Header("Content-Security-Policy"), kCSP);
  EXPECT_EQ(root.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(root.Header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(root.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(root.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_NE(root.body.find("<html"), std::string::npos);

  struct Case {
    std::string method;
    net::Headers headers;
    int status;
    std::string error;
    bool launched = true;  // carries the cookie of the window this process opened
  };
  const std::string port = std::to_string(s.port);
  const std::string untrusted = "Sesión de escritorio no válida; abra Quorvane desde su acceso directo";
  // The rows also fix the order of the checks. A foreign host without the cookie gets 403, not
  // 401, so the host is judged before the session. A foreign Origin is refused on POST but let
  // through on GET, and the 405 for the server's own origin shows that the request passed those
  // checks and was turned down only for its method.
  const Case cases[] = {
      {"GET", {{"Sec-Fetch-Site", "  Cross-Site "}}, 403, "Solicitud cross-site bloqueada"},
      {"GET", {{"Host", "evil.example:" + port}}, 403, "Host local inválido (protección DNS Rebinding)"},
      // A rebound name never has the window's cookie: refused for its host.
      {"GET", {{"Host", "evil.example:" + port}}, 403, "Host local inválido (protección DNS Rebinding)", false},
      {"POST", {{"Host", "evil.example:" + port}}, 403, "Host local inválido (protección DNS Rebinding)", false},
      {"GET", {{"Host", "LOCALHOST:" + port}}, 200, ""},
      {"GET", {{"Host", "[::1]:" + port}}, 200, ""},
      {"GET", {{"Host", "[::1]"}}, 200, ""},
      {"GET", {{"Host", "localhost:" + port}}, 401, untrusted, false},
      {"GET", {{"Host", "[::1]:" + port}}, 401, untrusted, false},
      {"POST", {{"Origin", "http://localhost:" + port}}, 403, "Origen de solicitud no permitido"},
      {"POST", {{"Origin", "http://" + self}}, 405, "Método no permitido"},
      {"GET", {{"Origin", "https://evil.example"}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    // The rows with launched false all send a Host that differs from the address, so the jar does
    // not supply the window's cookie for them either. A new row of that kind needs such a Host.
    if (c.launched) headers.push_back({"Cookie", s.CookieHeader()});
    auto r = s.Get("/api/app/info", headers, c.method);
    // The message names the row by its first header's value, so each row needs at least one
    // header.
    EXPECT_EQ(r.status, c.status) << c.headers[0].second;
    EXPECT_EQ(r.Header("X-Frame-Options"), "SAMEORIGIN");  // refusals carry the headers too
    if (c.status == 401) {                                 // the window outlived its process: the page is told so
      EXPECT_EQ(r.body, "{\"code\":\"DESKTOP_SESSION_ENDED\",\"error\":\"" + c.error + "\",\"success\":false}\n");
    } else if (!c.error.empty()) {
      // The whole body is compared, so key order and the final newline are part of the
      // expectation.
      EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\",\"success\":false}\n");
    }
    if (!c.error.empty()) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    }
  }
  auto info = s.Get("/api/app/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_NE(info.body.find("\"version\":"), std::string::npos);
  EXPECT_NE(info.body.find("\"company\":\"Quorvane\""), std::string::npos);
}

TEST(Host, OnlyThePageThisProcessOpenedReachesTheAPI) {
  Running s;
  ASSERT_GT(s.port, 0);
  EXPECT_EQ(Mode(s.dir.path / "data" / "abrir-quorvane.html"), 0600u);
  std::string page = ReadText(s.dir.path / "data" / "abrir-quorvane.html");
  // "token=" is six characters long and the token is the 64 that follow. The log must not contain
  // it, since whoever read it there could open a session first.
  std::string token = page.substr(page.find("token=") + 6, 64);
  EXPECT_EQ(ReadText(s.dir.path / "data" / "app.log").find(token), std::string::npos);

  // A jar of its own starts without the cookie that Launch gave to s.browser.
  net::HttpClient other{JarOptions()};  // another local program
  auto refused = Send(other, s.port, "/api/app/info");
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("\"success\":false"), std::string::npos);
  // The refused request must also have no effect: the last check of this test still gets an answer
  // from the same server.
  EXPECT_EQ(Send(other, s.port, "/api/shutdown", {}, "POST").status, 401);
  // The token works once: the window already used it. A person who opens
  // it again reads a page, not JSON.
  auto spent = Send(other, s.port, "/api/desktop/launch?token=" + token);
  EXPECT_EQ(spent.status, 401);
  EXPECT_EQ(spent.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(spent.body.find("abra Quorvane desde su acceso directo"), std::string::npos);
  // Still 401 after the spent token, so the failed launch gave this jar no usable cookie.
  EXPECT_EQ(Send(other, s.port, "/api/app/info").status, 401);
  // The interface itself is public; the API is not.
  EXPECT_EQ(Send(other, s.port, "/").status, 200);
  EXPECT_EQ(s.Get("/api/app/info").status, 200);
}

TEST(Host, StaticInterface) {
  Running s;
  ASSERT_GT(s.port, 0);
  // The test sees the 301 itself, so it depends on the client returning a redirect and not
  // following it.
  auto redirect = s.Get("/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/");
  EXPECT_EQ(s.Get("/no-existe.js").status, 404);
  EXPECT_EQ(s.Get("/api/no-existe").status, 404);
  auto logo = s.Get("/logo.png");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.Header("Content-Type"), "image/png");
  // Images may be kept for a day (86400 seconds) by the browser alone, while the script below must
  // be fetched anew even with a version in its query.
  EXPECT_EQ(logo.Header("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(logo.Header("Last-Modified"), "");  // built-in files carry no time
  auto part = s.Get("/logo.png", {{"Range", "bytes=0-7"}});
  EXPECT_EQ(part.status, 206);
  // Range ends are inclusive, so bytes=0-7 asks for eight bytes, exactly the PNG signature.
  EXPECT_EQ(part.body, std::string("\x89PNG\r\n\x1a\n", 8));
  auto js = s.Get("/app.js?v=60");
  EXPECT_EQ(js.Header("Cache-Control"), "no-cache, no-store, must-revalidate");
}

TEST(Host, LiveStaticFolderStaysInsideItself) {
  TempDir outside;
  // The unnamed stream closes at the end of the statement, so the content is on disk before the
  // server starts.
  std::ofstream(outside.path / "secreto.txt") << "no";
  TempDir live;
  std::ofstream(live.path / "index.html") << "<html>vivo</html>";
  fs::create_directory(live.path / "sub");
  std::ofstream(live.path / "sub" / "a.txt") << "a";
  // Two ways out of the folder: a link to a file and a link to a directory. Both targets exist and
  // are readable, so a 404 below can only mean that the server refused to follow them.
  fs::create_symlink(outside.path / "secreto.txt", live.path / "fuga.txt");
  fs::create_directory_symlink(outside.path, live.path / "fuera");

  Running s({"--static-dir", live.path.string()});
  ASSERT_GT(s.port, 0);
  EXPECT_EQ(s.Get("/").body, "<html>vivo</html>");
  EXPECT_EQ(s.Get("/fuga.txt").status, 404);
  EXPECT_EQ(s.Get("/fuera/secreto.txt").status, 404);
  // Both temporary folders share a parent. From sub, two steps up reach that parent, and the other
  // folder's name leads to the secret file.
  EXPECT_EQ(s.Get("/sub/../../" + outside.path.filename().string() + "/secreto.txt").status, 404);
  auto listing = s.Get("/sub/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("a.txt"), std::string::npos);
  EXPECT_NE(ReadText(s.dir.path / "data" / "app.log").find("Sirviendo archivos estáticos en vivo desde: "),
            std::string::npos);

  // A missing folder is no reason to stop: the server starts with its built-in files and leaves a
  // warning in the log.
  Running missing({"--static-dir", "/no/existe"});
  ASSERT_GT(missing.port, 0);
  EXPECT_NE(ReadText(missing.dir.path / "data" / "app.log")
                .find("Advertencia: -static-dir \"/no/existe\" no existe; usando assets embebidos"),
            std::string::npos);
}

// Holds a loopback port open so the server must look elsewhere.
struct PortBlocker {
  explicit PortBlocker(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // ok stays false if the port is already taken, and the test then stops at its ASSERT_TRUE
    // before drawing conclusions from a port it does not hold.
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  }
  ~PortBlocker() { ::close(fd); }
  int fd;
  bool ok;
};

TEST(Host, PortFallbackAndServerModeBinding) {
  // Below the ephemeral range (32768 and up), where the other tests' servers
  // and connections take their ports, so the port after the two blocked
  // ones is free.
  int base = 20000 + (::getpid() % 1200) * 10;
  // With process id 4321, base is 20000 + 721 * 10 = 27210: ports 27210 and 27211 are held and the
  // server must settle on 27212. The highest base is 31990, still under the ephemeral range, and
  // steps of ten keep test programs with neighbouring ids apart.
  PortBlocker a(base), b(base + 1);
  ASSERT_TRUE(a.ok && b.ok);
  Running s({"--port", std::to_string(base)});
  // --port given twice: the last one wins, as on any command line.
  EXPECT_EQ(s.port, base + 2);

  TempDir dir;
  // Server mode does not look for another port: with base still held by a, it must log the error
  // and exit with 1.
  Process taken({"--server-mode", "--port", std::to_string(base), "--data", (dir.path / "d").string()});
  EXPECT_EQ(taken.Wait(15s), std::optional<int>(1));
  std::string log = ReadText(dir.path / "d" / "app.log");
  EXPECT_NE(log.find("Error abriendo puerto de modo servidor (127.0.0.1:" + std::to_string(base) + "): "),
            std::string::npos)
      << log;
  EXPECT_NE(taken.Stdout().find("Error abriendo puerto de modo servidor"),
            std::string::npos);  // server mode also logs to stdout
}

TEST(Host, ExitStatuses) {
  TempDir dir;
  // A wrong flag ends with 2, while asking for help ends with 0; both print the usage text to
  // stderr.
  Process bad({"--no-such-flag"});
  EXPECT_EQ(bad.Wait(30s), std::optional<int>(2));
  EXPECT_NE(bad.Stderr().find("flag provided but not defined: -no-such-flag"), std::string::npos);
  EXPECT_NE(bad.Stderr().find("Usage of vantrel-server:"), std::string::npos);

  Process help({"-h"});
  EXPECT_EQ(help.Wait(30s), std::optional<int>(0));
  EXPECT_NE(help.Stderr().find("-server-mode"), std::string::npos);

  // The named file was never created, so the update fails with 1, yet a result file must still
  // appear next to that path.
  Process install({"--apply-update", (dir.path / "apply-1.json").string()});
  EXPECT_EQ(install.Wait(30s), std::optional<int>(1));
  EXPECT_TRUE(fs::exists(dir.path / "apply-1.json.result.json"));

  // A regular file stands where a parent folder is needed, so mkdir fails for any user. Removed
  // permissions would not stop a test run as root.
  std::ofstream(dir.path / "archivo") << "x";
  Process unwritable(
      {"--no-browser", "--data", (dir.path / "archivo" / "data").string(), "--downloads", (dir.path / "dl").string()});
  EXPECT_EQ(unwritable.Wait(30s), std::optional<int>(1));
  EXPECT_NE(unwritable.Stderr().find("Error creando directorio de datos: mkdir "), std::string::npos)
      << unwritable.Stderr();
  EXPECT_FALSE(fs::exists(dir.path / "archivo" / "data"));
}

TEST(Host, ADamagedDatabaseStopsTheStartAndIsLeftAlone) {
  TempDir dir;
  fs::create_directories(dir.path / "data");
  // 8192 bytes of 'x' are no database at all. Keeping them in a variable allows the comparison at
  // the end, which shows that the server neither repaired, replaced nor truncated the file.
  const std::string garbage(8192, 'x');
  std::ofstream(dir.path / "data" / "quorvane.db", std::ios::binary) << garbage;
  Process p({"--no-browser", "--port", "0", "--data", (dir.path / "data").string()},
            {{"XDG_CONFIG_HOME", (dir.path / "config").string()}}, dir.path);
  // The start must fail by itself within the time given; a server that carried on with a fresh
  // database would still be running and give nullopt.
  EXPECT_EQ(p.Wait(20s), std::optional<int>(1));
  EXPECT_NE(ReadText(dir.path / "data" / "app.log").find(" Error inicializando empresas: "), std::string::npos);
  EXPECT_EQ(ReadText(dir.path / "data" / "quorvane.db"), garbage);
}

TEST(Host, HeartbeatAndShutdownRequest) {
  Running s;
  ASSERT_GT(s.port, 0);
  EXPECT_EQ(s.Get("/api/heartbeat", {}, "POST").status, 200);
  // The refused GET must not start a shutdown. The POST that follows is answered by the same
  // process and is the one that ends it.
  EXPECT_EQ(s.Get("/api/shutdown", {}, "GET").status, 405);
  EXPECT_EQ(s.Get("/api/shutdown", {}, "POST").status, 200);
  // The page asked to close: the process ends about 3 seconds later.
  EXPECT_EQ(s.proc->Wait(20s), std::optional<int>(0));

  // With --no-watchdog the request is still answered with 200, but the program must go on running.
  Running kept({"--no-watchdog"});
  ASSERT_GT(kept.port, 0);
  EXPECT_EQ(kept.Get("/api/shutdown", {}, "POST").status, 200);
  // 4.5 seconds is longer than the delay of about 3 seconds seen above, so a shutdown would show
  // up by then. nullopt means still running, and the Process destructor then kills the server.
  EXPECT_EQ(kept.proc->Wait(4500ms), std::nullopt);
}

}  // namespace
}  // namespace qv::e2e
