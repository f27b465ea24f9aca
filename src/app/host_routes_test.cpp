// The host routes through a mux: their exact answers, methods and guards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/desktop_session.h"
#include "app/host_routes.h"
#include "backup/backup.h"
#include "db/db.h"
#include "updater/updater.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

// Runs the host routes in process, with no socket, and compares their answers to exact text. Each
// test builds a Rig: a temporary folder with a real database, updater and backup manager, all
// reached by the routes through the shared deps. Do turns a method and a target into a request,
// serves it through the mux and returns the writer for the test to inspect. Requests to one Rig
// share its state, so their order within a test matters.
struct Rig {
  Rig() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/qv-host-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto db = db::Database::Open((dir / "quorvane.db").string());
    EXPECT_TRUE(db);
    database = *db;
    // Nothing but the build sequence is set, and the tests expect this updater to answer as not
    // configured.
    auto u = updater::Manager::New(
        dir, [] { return std::string(); }, updater::BuildSettings{.BuildSequence = "7"});
    EXPECT_TRUE(u);
    deps->updater = *u;
    deps->backups = std::make_shared<backup::Manager>(database, dir / "backups");
    deps->watchdog = &watchdog;
    // This lambda and the next hold the Rig's address: a test can flip batch after the routes are
    // registered, but a Rig must not be copied or moved.
    deps->batchRunning = [this] { return batch; };
    deps->stopApp = [this] { ++stops; };
  }
  ~Rig() {
    (void)database->Close();
    // The database is closed before this, so its files are no longer in use when the folder goes.
    fs::remove_all(dir);
  }
  // Returns the writer itself, so a caller can read the status, headers and body, or drain the
  // answer when it streams.
  net::ResponseWriter Do(const std::string& method, const std::string& target, bool session = true,
                         const net::Headers& extra = {}) {
    // Registration waits for the first request, so a test can still fill in deps, as the window
    // test does with desktop. The flag keeps later requests from registering the same paths again.
    if (!registered) {
      // The session guard: a request without the test's header has none.
      for (auto& route : HostRoutes(deps)) {
        net::Handler h = route.handler;
        // Routes with another guard are registered bare. The wrapper runs before the route's own
        // method check: GET on update/check gives 401 without a session and 405 with one.
        if (route.guard == api::Guard::kSession) {
          // The wrapper stays in the mux after the loop ends, so it owns a copy of the handler
          // instead of referring to route.
          h = [next = route.handler](net::ServerRequest& r, net::ResponseWriter& w) {
            if (r.Header("X-Test-Session").empty()) return net::HttpError(w, "sin sesión", 401);
            next(r, w);
          };
        }
        mux.Handle(route.path, h);
      }
      registered = true;
    }
    net::ServerRequest r;
    r.method = method;
    // "/api/window/action?op=maximize" splits into that path and the raw query "op=maximize";
    // without a "?", substr takes the whole target as the path.
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    if (session) r.headers.emplace_back("X-Test-Session", "1");
    r.headers.insert(r.headers.end(), extra.begin(), extra.end());
    net::ResponseWriter w;
    mux.Serve(r, w);
    return w;
  }

  fs::path dir;
  std::shared_ptr<db::Database> database;
  // deps keeps a plain pointer to this member; declared before deps and mux, it is destroyed after
  // them.
  IdleWatchdog watchdog{true, [] { return false; }, [] {}};
  std::shared_ptr<HostDeps> deps = std::make_shared<HostDeps>();
  net::Mux mux;
  bool registered = false;
  bool batch = false;
  int stops = 0;
};

TEST(HostRoutes, MethodsAndAnswersInTheEnvelope) {
  Rig rig;
  struct Case {
    std::string method, path;
    bool session;
    int status;
    std::string body, type;
  };
  const Case cases[] = {
      {"GET", "/api/heartbeat", false, 200, "", ""},
      {"GET", "/api/shutdown", false, 405, "{\"error\":\"Método no permitido\",\"success\":false}\n",
       "application/json; charset=utf-8"},
      {"POST", "/api/shutdown", false, 200, "", ""},
      {"POST", "/api/app/update/status", false, 405, "{\"error\":\"Método no permitido\",\"success\":false}\n",
       "application/json; charset=utf-8"},
      {"PUT", "/api/app/update/events", false, 405, "{\"error\":\"Método no permitido\",\"success\":false}\n",
       "application/json; charset=utf-8"},
      {"GET", "/api/app/update/check", false, 401, "sin sesión\n", "text/plain; charset=utf-8"},
      {"GET", "/api/app/update/check", true, 405, "{\"error\":\"Método no permitido\",\"success\":false}\n",
       "application/json; charset=utf-8"},
      {"POST", "/api/app/update/check", true, 409, "{\"error\":\"actualizador no configurado\",\"success\":false}\n",
       "application/json; charset=utf-8"},
      {"POST", "/api/app/update/install", true, 409,
       "{\"error\":\"instale como vantrel-server antes de actualizar\",\"success\":false}\n",
       "application/json; charset=utf-8"},
      {"PUT", "/api/app/backup", true, 405, "{\"error\":\"Método no permitido\",\"success\":false}\n",
       "application/json; charset=utf-8"},
      {"POST", "/api/app/backup/download", true, 405, "{\"error\":\"Método no permitido\",\"success\":false}\n",
       "application/json; charset=utf-8"},
      {"GET", "/api/app/backup/download", true, 404, "{\"error\":\"No hay respaldo disponible\",\"success\":false}\n",
       "application/json; charset=utf-8"},
      {"GET", "/api/app/backup", false, 401, "sin sesión\n", "text/plain; charset=utf-8"},
      {"GET", "/api/window/action?op=maximize", false, 200, "{\"ok\":false}\n", "application/json"},
  };
  for (const auto& c : cases) {
    auto w = rig.Do(c.method, c.path, c.session);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.body(), c.body) << c.method << " " << c.path;
    EXPECT_EQ(net::HeaderValue(w.headers(), "Content-Type"), c.type) << c.method << " " << c.path;
  }

  auto st = rig.Do("GET", "/api/app/update/status?nudge=true");
  // The sequence is 0 although the Rig was built with 7: the build's own number does not show up
  // here.
  EXPECT_EQ(st.body(),
            "{\"available\":false,\"last_error\":false,\"enabled\":false,\"checking\":false,\"ready\":false,"
            "\"applying\":false,\"version\":\"\",\"sequence\":0,\"message\":\"Actualizador no configurado\"}\n");
  EXPECT_EQ(net::HeaderValue(st.headers(), "Content-Type"), "application/json");
  EXPECT_EQ(net::HeaderValue(st.headers(), "Cache-Control"), "no-store");

  // A running batch refuses the install before the updater is asked.
  rig.batch = true;
  auto busy = rig.Do("POST", "/api/app/update/install");
  EXPECT_EQ(busy.status(), 409);
  // The table's install was also refused with 409 while batch was false, so only the text tells
  // the two refusals apart.
  EXPECT_EQ(busy.body(), "{\"error\":\"Termine o cancele las descargas antes de reiniciar\",\"success\":false}\n");
  // The table has also posted to /api/shutdown by now, so this covers that request too: it did not
  // call stopApp before answering.
  EXPECT_EQ(rig.stops, 0);
}

TEST(HostRoutes, UpdateEventsSendTheStatusAndEndWhenDisabled) {
  Rig rig;
  auto w = rig.Do("GET", "/api/app/update/events");
  EXPECT_EQ(net::HeaderValue(w.headers(), "Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(net::HeaderValue(w.headers(), "X-Accel-Buffering"), "no");
  ASSERT_TRUE(w.streaming());
  std::string body = w.DrainStream();  // ends by itself: updates are disabled
  // Comparing the whole drained body shows that exactly one event is sent, closed by its blank
  // line, before the stream ends.
  EXPECT_EQ(body,
            "event: status\ndata: {\"available\":false,\"last_error\":false,\"enabled\":false,\"checking\":false,"
            "\"ready\":false,\"applying\":false,\"version\":\"\",\"sequence\":0,\"message\":\"Actualizador no "
            "configurado\"}\n\n");
}

TEST(HostRoutes, BackupCreateStatusAndDownload) {
  Rig rig;
  auto created = rig.Do("POST", "/api/app/backup");
  // An assertion that stops the test, since the status and download checks below need this copy.
  ASSERT_EQ(created.status(), 200) << created.body();
  EXPECT_EQ(net::HeaderValue(created.headers(), "Content-Type"), "application/json");
  EXPECT_NE(created.body().find("\"name\":\"Quorvane-"), std::string::npos);
  auto status = rig.Do("GET", "/api/app/backup");
  EXPECT_EQ(status.body(), created.body());

  auto dl = rig.Do("GET", "/api/app/backup/download");
  ASSERT_EQ(dl.status(), 200);
  EXPECT_EQ(net::HeaderValue(dl.headers(), "Content-Type"), "application/octet-stream");
  EXPECT_EQ(net::HeaderValue(dl.headers(), "Cache-Control"), "no-store");
  EXPECT_TRUE(net::HeaderValue(dl.headers(), "Content-Disposition").starts_with("attachment; filename=\"Quorvane-"));
  EXPECT_FALSE(net::HeaderValue(dl.headers(), "Last-Modified").empty());
  // The download may arrive streamed or buffered; the test accepts either.
  std::string file = dl.streaming() ? dl.DrainStream() : dl.body();
  // These are the opening bytes of an SQLite database file, so the copy is sent as it is, not
  // packed or wrapped.
  EXPECT_TRUE(file.starts_with("SQLite format 3"));
  // A range past the copy's end is refused inside the envelope.
  auto past = rig.Do("GET", "/api/app/backup/download", true, {{"Range", "bytes=999999999-"}});
  EXPECT_EQ(past.status(), 416);
  EXPECT_EQ(net::HeaderValue(past.headers(), "Content-Type"), "application/json; charset=utf-8");
  // If the attachment header stayed on the refusal, a browser would save the error text as if it
  // were the backup.
  EXPECT_EQ(net::HeaderValue(past.headers(), "Content-Disposition"), "");
  EXPECT_EQ(past.body(), "{\"error\":\"El rango pedido no está dentro del archivo\",\"success\":false}\n");

  // A copy skipped for want of space says so, now and in the status.
  rig.deps->backups->SetFreeSpaceProbe([](const fs::path&) -> base::Result<std::uint64_t> { return 1 << 20; });
  // The probe now reports 1 << 20 bytes, 1 MiB free, which is too little for a copy.
  auto skipped = rig.Do("POST", "/api/app/backup");
  EXPECT_EQ(skipped.status(), 507);
  EXPECT_EQ(skipped.body(), "{\"error\":\"" + std::string(backup::kLowSpaceMessage) + "\"}\n");
  EXPECT_NE(rig.Do("GET", "/api/app/backup").body().find(backup::kLowSpaceMessage), std::string::npos);
  // Removes the fake probe, so the next failure comes from the folder and not from low space.
  rig.deps->backups->SetFreeSpaceProbe(nullptr);

  // Failures answer the fixed text without "success".
  fs::remove_all(rig.dir / "backups");
  // A plain file where the folder belongs makes the backup fail even when the tests run as root,
  // which removing permissions would not.
  std::ofstream(rig.dir / "backups") << "no es una carpeta";
  auto failed = rig.Do("POST", "/api/app/backup");
  EXPECT_EQ(failed.status(), 500);
  EXPECT_EQ(failed.body(), "{\"error\":\"No se pudo completar el respaldo de la base local. Vuelva a intentarlo.\"}\n");
}

TEST(HostRoutes, WindowActionsOnAKnownWindow) {
  Rig rig;
  auto s = std::make_shared<DesktopSession>(rig.dir.string(), platform::NewProcessWindowSystem());
  rig.deps->desktop = s;
  // No window known yet (the interface went to the default browser).
  EXPECT_EQ(rig.Do("GET", "/api/window/action?op=status").body(), "{\"ok\":false}\n");
  // The browser process stands for the window: this test process does.
  s->SetWindow(static_cast<WindowHandle>(::getpid()));
  struct Case {
    std::string query, body;
  };
  // The order matters, as the cases act on one window. The first "maximize" turns the state to
  // true; "Maximize" is not recognised and just reports true, like an empty query; the last
  // "maximize" toggles back to false. Had the capitalised form toggled too, the last answer would
  // be true. The metrics case shows that a value that is not a number, t=x, is tolerated.
  const Case cases[] = {
      {"", "{\"ok\":true,\"maximized\":false}\n"},
      {"?op=status", "{\"ok\":true,\"maximized\":false}\n"},
      {"?op=minimize", "{\"ok\":true}\n"},
      {"?op=drag", "{\"ok\":true}\n"},
      {"?op=drag-end", "{\"ok\":true}\n"},
      {"?op=metrics&l=8&t=x&r=8&b=8", "{\"ok\":true,\"maximized\":false}\n"},
      {"?op=maximize", "{\"ok\":true,\"maximized\":true}\n"},
      {"?op=Maximize", "{\"ok\":true,\"maximized\":true}\n"},
      {"?op=maximize", "{\"ok\":true,\"maximized\":false}\n"},
  };
  for (const auto& c : cases) {
    auto w = rig.Do("POST", "/api/window/action" + c.query, false);
    EXPECT_EQ(w.body(), c.body) << c.query;
    EXPECT_EQ(net::HeaderValue(w.headers(), "Content-Type"), "application/json");
  }
}

}  // namespace
}  // namespace qv::app
