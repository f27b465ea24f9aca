// What a hostile environment or a hostile request meets: a file-size limit
// below the database (the program keeps running and says why it skipped its
// backup), and numbers or texts too large to compute or print (each refused
// with 400 naming its field, never a 500).

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/harness.h"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Appends size bytes of rows to the database while the program is stopped,
// so every copy of it is at least that large.
void Pad(const fs::path& db, int size) {
  sqlite3* c = nullptr;
  // A gtest ASSERT returns from the function it stands in, which must therefore be void. A failed
  // open ends Pad but not the test that called it.
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  // The padding is a single row whose blob holds all the bytes. SQLite stores blobs uncompressed,
  // so a size of 4194304 adds about 4 MiB to the database. The extra table stays, and the program
  // has to start with it present.
  const std::string sql =
      "CREATE TABLE relleno (b BLOB); INSERT INTO relleno VALUES (randomblob(" + std::to_string(size) + "));";
  char* err = nullptr;
  // sqlite3_exec leaves err null on success, and streaming a null char pointer is not allowed,
  // hence the fallback to an empty text. On failure the message belongs to the caller and goes
  // back through sqlite3_free, which accepts null.
  EXPECT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  // Closing the last connection to a database in WAL mode also checkpoints it, so the padding ends
  // up in the main file, the one whose size the test depends on.
  sqlite3_close(c);
}

// The names of the entries directly inside dir, in no particular order. The error_code overload
// keeps a missing folder from throwing: it gives an empty list, the same result as an empty
// folder.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Two runs share one data folder. The first creates a real database and stops; the test then
// enlarges it and plants leftovers; the second runs under the limit and must report the skipped
// backup while it goes on serving.
TEST(InputLimits, AFileSizeLimitBelowTheDatabaseSkipsTheBackupAndKeepsRunning) {
  DesktopServer s({"--no-auto-update"}, ClosedHosts());
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  // The first run has to be gone before its files are touched: the size is then measured at rest,
  // and Pad is the sole writer of the database.
  s.proc->Signal(SIGTERM);
  ASSERT_EQ(s.proc->Wait(30s), std::optional<int>(0));

  const fs::path data = s.dir.path / "data", backups = data / "backups";
  // Taken before the padding, because the limit is derived from it. If the database is 300 KiB
  // here, the limit becomes about 1.3 MiB while the padded file is about 4.3 MiB, so ordinary
  // writes have 1 MiB to grow and a full copy cannot fit.
  const auto before = fs::file_size(data / "quorvane.db");
  Pad(data / "quorvane.db", 4 << 20);
  // No copy yet, so one is due at start; and the leftovers of a run that
  // was killed mid-copy.
  fs::remove_all(backups);
  // remove_all took the folder itself away, and ofstream does not create missing parents, so
  // without this line the leftovers would silently not be written.
  fs::create_directories(backups);
  const std::string stale = "Quorvane-20260101-000000.000000000.db";
  // Both files an interrupted copy can leave are planted: the partial database and its journal.
  // The check for an empty folder at the end covers their removal as well as the absence of a new
  // copy.
  for (const std::string& name : {stale + ".partial", stale + ".partial-journal"})
    std::ofstream(backups / name) << std::string(4096, 'x');
  // Any log found from here on was written by the second run.
  fs::remove(data / "app.log");

  // Started again under a limit well above what start-up writes and well
  // below a copy.
  std::vector<std::string> args = {"--fsize=" + std::to_string(before + (1 << 20)),
                                   ServerBinary(),
                                   "--no-browser",
                                   "--no-auto-update",
                                   "--port",
                                   "0",
                                   "--data",
                                   data.string(),
                                   "--downloads",
                                   (s.dir.path / "dl").string()};
  auto env = ClosedHosts();
  // The second run keeps its configuration inside the test's own folder, away from that of the
  // user running the tests.
  env["XDG_CONFIG_HOME"] = (s.dir.path / "config").string();
  // prlimit sets the limit in bytes on itself and then executes the command that follows its own
  // options. The server takes over the same process, so signals sent to s.proc reach it and Wait
  // reports its exit status.
  s.proc = std::make_unique<Process>(args, env, fs::path(), "/usr/bin/prlimit");
  // The second run is started with port 0 and gets a port of its own, so the number kept from the
  // first run has to be replaced before requests are sent.
  s.port = WaitForPort(data);
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  s.Launch();
  s.Get("/api/session");

  Json status;
  // The backup runs apart from start-up, so its outcome is awaited for up to 30 seconds. If
  // last_error does not appear, the loop simply ends and the comparison below fails against an
  // empty text.
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    auto r = s.Get("/api/app/backup");
    ASSERT_EQ(r.status, 200) << r.body;
    status = JSONOf(r);
    if (status.contains("last_error")) break;
    std::this_thread::sleep_for(100ms);  // polling the status, as the page does
  }
  EXPECT_EQ(status.value("last_error", ""),
            "Respaldo omitido: el límite de tamaño de archivo del sistema es menor que la copia de la base local.");
  // The default differs from the expected value on purpose: a missing name reads as "?" and fails,
  // so the member must be present and empty, meaning that no copy is on record.
  EXPECT_EQ(status.value("name", "?"), "");
  // Growing a file past this limit raises SIGXFSZ, whose default action ends the process. A wait
  // of zero that yields no exit status shows it is still running.
  EXPECT_EQ(s.proc->Wait(0ms), std::nullopt) << "the process ended: " << s.proc->Stderr();
  EXPECT_EQ(Names(backups), std::vector<std::string>{});  // no partial copy, no journal, no stale leftovers
  EXPECT_EQ(s.Get("/api/session").status, 200);           // still answering

  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(30s), std::optional<int>(0));
}

// A company made and selected, for routes that work on one.
void SelectCompany(DesktopServer& s) {
  s.Get("/api/session");
  // The answer to the save carries the new company's id, which the selection below sends back: an
  // id of 3 becomes {"id":3}.
  auto saved = s.Post("/api/companies", R"({"ruc":"20123456789","razon_social":"Comercial Andina SAC"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(
      s.Post("/api/companies/select", "{\"id\":" + std::to_string(JSONOf(saved)["id"].get<int64_t>()) + "}").status,
      200);
}

// A period, RUC or folder read from the query that is none (control bytes,
// bad UTF-8, a climb out of a folder) is the caller's mistake: 400 naming
// the parameter, its bytes never repeated.
TEST(InputLimits, QueryParametersThatReadAsNothingAreRefusedNamingThem) {
  DesktopServer s({"--no-auto-update"}, ClosedHosts());
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  SelectCompany(s);
  // param serves twice: as the key sent in the query and as the name the refusal must quote.
  // Routes that read two parameters appear once for each, so a request carries one bad value and
  // the blame is unambiguous.
  struct Route {
    std::string path, param;
  } routes[] = {
      {"/api/workspace/snapshots", "period"},
      {"/api/workspace/snapshots", "ruc"},
      {"/api/buen-contribuyente/check", "ruc"},
      {"/api/taxes/records", "period"},
      {"/api/rer/closure", "period"},
      {"/api/rer/limits", "period"},
      {"/api/rer/events", "period"},
      {"/api/archive/files", "period"},
      {"/api/archive/files", "company"},
      {"/api/importaciones/search", "ruc"},
      {"/api/sire/tickets", "per_ini"},
      {"/api/sire/reports", "period"},
      {"/api/sire/draft", "period"},
  };
  // The query goes into the URL as written and the server decodes it. %0a puts a line feed between
  // 2025 and 07, and %c3%28 is the first byte of a two-byte UTF-8 character followed by a plain
  // parenthesis, which cannot continue it.
  struct Value {
    const char* what;
    std::string query;  // as sent, escaped
  } values[] = {
      {"bad UTF-8, NUL and a climb", "%ff%fe%00..%2f..%2fetc%2fpasswd"},
      {"a control byte", "2025%0a07"},
      {"bad UTF-8", "2025%c3%28"},
      {"a climb", "..%2f..%2fetc%2fpasswd"},
  };
  // Thirteen route entries by four values make 52 requests to the same server, so one refusal must
  // not spoil the next.
  for (const auto& r : routes) {
    for (const auto& v : values) {
      SCOPED_TRACE(r.path + "?" + r.param + ": " + v.what);
      auto got = s.Get(r.path + "?" + r.param + "=" + v.query);
      EXPECT_EQ(got.status, 400) << got.body;
      const std::string error = JSONOf(got).value("error", "");
      EXPECT_NE(error.find("(parámetro \"" + r.param + "\")"), std::string::npos) << error;
      // The raw body is searched, not the parsed error, so that escaped forms are seen too. The
      // list covers a NUL written as a JSON escape and the three bytes of U+FFFD, which would
      // betray bad bytes replaced and then repeated.
      for (const char* echoed : {"passwd", "\\u0000", "\xef\xbf\xbd", "..", "2025"})
        EXPECT_EQ(got.body.find(echoed), std::string::npos) << got.body;
    }
  }
  // A path outside the downloads is refused in its route's words.
  auto outside = s.Get("/api/files/view?path=..%2f..%2fetc%2fpasswd");
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(outside.body.find("etc"), std::string::npos) << outside.body;
  // Well-formed values still answer; a NUL is refused on any route.
  EXPECT_EQ(s.Get("/api/workspace/snapshots?period=2025-07&ruc=20123456789").status, 200);
  EXPECT_EQ(s.Get("/api/companies?period=%00").status, 400);
}

// A member of the wrong type is named in the refusal, after the route's own
// words.
TEST(InputLimits, WrongMemberTypesAreRefusedNamingTheMember) {
  DesktopServer s({"--no-auto-update"}, ClosedHosts());
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  SelectCompany(s);
  // member is the full path of the offending value, with dots between object keys and zero-based
  // indexes for arrays. In {"ids":[1,"2"]} the first element is a proper number and the second is
  // text, so the path is ids[1].
  struct Case {
    std::string path, body, words, member;
  } cases[] = {
      {"/api/support/reports", R"({"category":12345})", "Formato de solicitud inválido o archivo demasiado grande",
       "category"},
      {"/api/taxes/reconcile", R"({"declaration":"abc"})", "Datos de conciliación incompletos", "declaration"},
      {"/api/taxes/reconcile", R"({"declaration":{"casillas":{"100":"x"}}})", "Datos de conciliación incompletos",
       "declaration.casillas.100"},
      {"/api/sire/proposal/accept", R"({"book":1})", "Solicitud inválida", "book"},
      {"/api/sire/preliminaries", R"({"book":1})", "Solicitud inválida", "book"},
      {"/api/sire/tickets", R"({"book":1})", "Solicitud inválida", "book"},
      {"/api/sire/tickets", R"({"params":{"a":1}})", "Solicitud inválida", "params.a"},
      {"/api/sire/stage2/operations", R"({"mass_tc":"x"})", "Solicitud inválida", "mass_tc"},
      {"/api/sire/stage2/operations", R"({"vouchers":[{"numCDP":7}]})", "Solicitud inválida", "vouchers[0].numCDP"},
      {"/api/sire/adjustments/manage", R"({"period":202511})", "Solicitud de gestión de ajustes inválida", "period"},
      {"/api/sire/draft", R"({"items":"x"})", "Borrador inválido", "items"},
      {"/api/kardex/calculate", R"({"periodo":202507})", "Datos de kárdex inválidos", "periodo"},
      {"/api/mvp/telemetry", R"({"event_type":1})", "Evento inválido", "event_type"},
      {"/api/session/login", R"({"username":1})", "Datos de acceso inválidos", "username"},
      {"/api/session/register", R"({"email":1})", "Datos de registro inválidos", "email"},
      {"/api/app/open-external", R"({"url":1})", "URL inválida", "url"},
      {"/api/companies/delete-multiple", R"({"ids":[1,"2"]})", "Lista de identificadores inválida", "ids[1]"},
      {"/api/auth/token", R"({"ruc":20123456789})", "Cuerpo JSON inválido", "ruc"},
      {"/api/companies", R"({"ruc":20123456789})", "Datos de empresa inválidos", "ruc"},
      {"/api/download/start", R"({"concurrency":"x"})", "Cuerpo JSON inválido", "concurrency"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = s.Post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    const std::string error = JSONOf(r).value("error", "");
    EXPECT_TRUE(error.starts_with(c.words + ": ")) << error;
    // The quotes on both sides make the match exact: a message naming just "declaration" does not
    // satisfy the case that expects "declaration.casillas.100", nor the other way round.
    EXPECT_NE(error.find("\"" + c.member + "\""), std::string::npos) << error;
  }
}

// The builders below make bodies that are ordinary except for one field. The same builders are
// used again at the end with moderate values and must get 200, which shows that the value caused
// the refusal and not the shape of the body.
TEST(InputLimits, ExtremeNumbersAndLongTextsAnswer400NamingTheField) {
  DesktopServer s({"--no-auto-update"}, ClosedHosts());
  ASSERT_GT(s.port, 0) << s.proc->Stderr();
  s.Get("/api/session");
  auto saved = s.Post("/api/companies", R"({"ruc":"20123456789","razon_social":"Comercial Andina SAC"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_EQ(
      s.Post("/api/companies/select", "{\"id\":" + std::to_string(JSONOf(saved)["id"].get<int64_t>()) + "}").status,
      200);

  const std::string longText(70000, 'a');
  // Two movements of one product: the first is always 1 unit at cost 1, the second takes the
  // arguments. The error must therefore point to docs[1], not merely to the list.
  auto kardex = [](double cantidad, double costo) {
    return Json{{"periodo", "202507"},
                {"metodo", "PROMEDIO"},
                {"docs", Json::array({Json{{"fecha", "2025-07-01"},
                                           {"tipo_operacion", "02"},
                                           {"codigo_producto", "P1"},
                                           {"cantidad", 1},
                                           {"costo_unitario", 1}},
                                      Json{{"fecha", "2025-07-02"},
                                           {"tipo_operacion", "02"},
                                           {"codigo_producto", "P1"},
                                           {"cantidad", cantidad},
                                           {"costo_unitario", costo}}})}}
        .dump();
  };
  // Assigning through the key replaces a field the item already has or adds one it lacks, as
  // happens with descripcion.
  auto recibo = [](const std::string& field, const std::string& value) {
    Json item = {{"fecha_emision", "01/07/2025"}, {"serie", "E001"}, {"numero", "1"}, {"renta_bruta", 100}};
    item[field] = value;
    return Json{{"modo", "RECIBIDOS"}, {"items", Json::array({item})}}.dump();
  };
  auto libro = [](const std::string& field, const std::string& value) {
    Json doc = {{"tipo_cpe", "01"}, {"serie", "F001"}, {"numero", "1"}, {"importe_total", 118}};
    doc[field] = value;
    return Json{{"libro", "RVIE"}, {"periodo", "202507"}, {"documentos", Json::array({doc})}}.dump();
  };
  // The extreme numbers are finite doubles and so travel as valid JSON. Trouble starts in
  // arithmetic: 1e308 times 10 overflows to infinity, and so does 1000000 divided by 1e-320. The
  // label what identifies a case in the trace, since some bodies run past 70,000 characters.
  struct Case {
    const char* what;
    std::string path, body, field;
  } cases[] = {
      {"kardex: a huge quantity", "/api/kardex/calculate", kardex(1e308, 1), "docs[1].cantidad"},
      {"kardex: a huge negative cost", "/api/kardex/calculate", kardex(1, -1e308), "docs[1].costo_unitario"},
      {"kardex: a vanishing quantity", "/api/kardex/calculate", kardex(1e-320, 1), "docs[1].cantidad"},
      {"beneficial owner: a vanishing UIT", "/api/beneficiario-final/evaluate",
       R"({"ingresos_netos":1000000,"valor_uit":1e-320})", "valor_uit"},
      {"beneficial owner: a huge income", "/api/beneficiario-final/evaluate", R"({"ingresos_netos":1e308})",
       "ingresos_netos"},
      {"fee receipts: a 70,000-character description", "/api/rxh/export-excel", recibo("descripcion", longText),
       "items[0].descripcion"},
      {"fee receipts: a 70,000-character period", "/api/rxh/export-excel",
       Json{{"periodo", longText}, {"items", Json::array({Json{{"serie", "E001"}}})}}.dump(), "periodo"},
      {"consolidated book: a 70,000-character business name", "/api/pdf/consolidate", libro("razon_social", longText),
       "documentos[0].razon_social"},
      {"consolidated book: a 70,000-character period", "/api/pdf/consolidate",
       Json{{"libro", "RVIE"}, {"periodo", longText}}.dump(), "periodo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = s.Post(c.path, c.body);
    // Cut to 300 characters so that a failure stays readable even if the answer contains the long
    // text.
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
    auto j = JSONOf(r);
    // The default is true, so an answer without the success member fails as well.
    EXPECT_EQ(j.value("success", true), false);
    EXPECT_NE(j.value("error", "").find(c.field), std::string::npos) << j.value("error", "");
  }

  // The same routes with ordinary values still answer.
  EXPECT_EQ(s.Post("/api/kardex/calculate", kardex(2, 3.5)).status, 200);
  // The same income as in the refused case, now with a moderate divisor: 1000000 / 5350 is about
  // 187.
  EXPECT_EQ(s.Post("/api/beneficiario-final/evaluate", R"({"ingresos_netos":1000000,"valor_uit":5350})").status, 200);
  EXPECT_EQ(s.Post("/api/rxh/export-excel", recibo("descripcion", "Asesoría contable")).status, 200);
  EXPECT_EQ(s.Post("/api/pdf/consolidate", libro("razon_social", "Cliente SAC")).status, 200);

  // A clean exit after all the refusals shows that none of them left the server unable to stop in
  // order.
  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(15s), std::optional<int>(0));
}

}  // namespace
}  // namespace qv::e2e
