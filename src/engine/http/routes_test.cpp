// The download routes through the composed route table and the session
// guard, with an engine on the loopback SUNAT fake.

#include "engine/http/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "excel/reader.h"
#include "excel/xlsx.h"
#include "fakes/sunat_fake.h"
#include "filemanager/file_manager.h"
#include "sire/draft/store.h"
#include "sunat/sunat_client.h"
#include "support/api_test_rig.h"
#include "support/engine_test_util.h"

namespace qv::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeResponse;
using fakes::SunatFake;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kOwner = "20505310072";  // the active identity
// The tests tell the two RUCs apart: a voucher of kIssuer is a purchase, while one whose issuer is
// left blank ends up under kOwner.
const std::string kIssuer = "20100066603";

// A stream sink that keeps every event.
class Collect : public net::StreamSink {
 public:
  // Each call becomes one element, so a test can count events by the size of out. Returning true
  // says that the client is still reading.
  bool Write(std::string_view data) override {
    out.emplace_back(data);
    return true;
  }
  bool Stopping() const override { return false; }
  std::vector<std::string> out;
};

// Skips the six characters of "data: "; the two newlines left at the end are plain whitespace to
// the JSON parser. The checks are EXPECT and not ASSERT because an ASSERT cannot be used in a
// function that returns a value.
base::Json eventJSON(const std::string& ev) {
  EXPECT_THAT(ev, StartsWith("data: "));
  EXPECT_TRUE(ev.ends_with("\n\n"));
  return base::ParseJSON(std::string_view(ev).substr(6)).value();
}

// A one-sheet workbook of voucher rows, cells as inline strings.
excel::Workbook workbook(const std::string& sheet, const std::vector<std::vector<std::string>>& rows) {
  // Cell texts are pasted in without XML escaping, so rows passed here must not hold characters
  // such as & or <.
  std::string ws = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  for (size_t r = 0; r < rows.size(); ++r) {
    ws += "<row r=\"" + std::to_string(r + 1) + "\">";
    // The column letter is 'A' plus the index, so r = 1 and c = 2 give the reference "C2". This
    // holds for up to 26 columns.
    for (size_t c = 0; c < rows[r].size(); ++c)
      ws += std::string("<c r=\"") + static_cast<char>('A' + c) + std::to_string(r + 1) + "\" t=\"inlineStr\"><is><t>" +
            rows[r][c] + "</t></is></c>";
    ws += "</row>";
  }
  ws += "</sheetData></worksheet>";
  // The smallest set of parts that links up: the workbook names its sheet by rId1, and the
  // relationships part resolves rId1 to worksheets/sheet1.xml. Changing one of these names means
  // changing the others.
  std::map<std::string, std::string> parts = {
      {"xl/workbook.xml",
       R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name=")" +
           sheet + R"(" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", ws},
  };
  // The lambda holds its own copy of the parts, so it does not depend on this function's locals. A
  // part that is not in the map is answered as an empty optional within a successful result, not
  // as an error.
  return excel::Workbook::Open([parts](std::string_view name) -> base::Result<std::optional<std::string>> {
           auto it = parts.find(std::string(name));
           if (it == parts.end()) return std::optional<std::string>();
           return std::optional<std::string>(it->second);
         })
      .value();
}

class DownloadRoutesTest : public ::testing::Test {
 protected:
  DownloadRoutesTest() {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // directory. What an earlier run left under the same name is removed before the directory is
    // created.
    dir = fs::temp_directory_path() / ("qv_dlroutes_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    api.RequireBearer("tok");
    // Built in order of need: the engine files through the manager and calls the fake's URL, and
    // the rig takes the finished engine. The fixture keeps its own pointer to the engine so that
    // tests can ask IsRunning() directly.
    files = filemanager::FileManager::New(dir);
    eng = testutil::FastEngine(api.APIURL(), engine::NewFileManagerFiler(files));
    rig = std::make_unique<api::testrig::Rig>(api::testrig::RigOptions{.calendar = false, .engine = eng});
  }
  ~DownloadRoutesTest() override {
    // The rig shares the engine, so both pointers are dropped before the directory they work in is
    // deleted. Streams held by a test body are locals and have already been destroyed by then.
    rig.reset();
    eng.reset();
    fs::remove_all(dir);
  }
  // Sets the identity straight on the token service, without going through a route. Until this is
  // called, starting a batch and downloading one item are both refused with 409.
  void Activate() { rig->tokens->SetCredentials(records::SunatCredentials{kOwner, "U", "P", "id", "secret"}); }

  // Opens the download event stream of the session with that cookie.
  std::unique_ptr<net::ResponseWriter> OpenEvents(const std::string& cookie,
                                                  std::shared_ptr<net::StreamBudget> budget = nullptr) {
    // The request is served by hand so that the caller gets the ResponseWriter itself: events are
    // pulled by calling its provider(), and destroying it ends the stream and frees its place.
    net::ServerRequest r;
    r.method = "GET";
    r.path = "/api/download/events";
    r.remote_addr = "127.0.0.1:40000";
    r.host = "127.0.0.1:8085";
    // Without a budget from the test, the request keeps the one it was constructed with.
    if (budget) r.streams = std::move(budget);
    r.headers.emplace_back("Cookie", cookie);
    auto w = std::make_unique<net::ResponseWriter>();
    rig->mux.Serve(r, *w);
    return w;
  }

  // Follows the event stream until the batch's final state; every event.
  std::vector<base::Json> Follow(net::ResponseWriter& w) {
    std::vector<base::Json> events;
    Collect sink;
    // The number of rounds is bounded so that a batch that does not finish cannot hang the test. A
    // round may bring no event, and the events gathered so far are returned in any case, so
    // callers check the last state themselves.
    for (int i = 0; i < 2000; ++i) {
      if (!w.provider()(sink)) break;
      for (auto& e : sink.out) {
        // In server-sent events a line starting with a colon is a comment without data, and
        // eventJSON would fail on it.
        if (e.starts_with(":")) continue;
        events.push_back(eventJSON(e));
      }
      sink.out.clear();
      // Only the newest event decides. "inactivo" does not end the loop, so a stream may be
      // followed from before its batch starts; a batch already finished at the first event ends it
      // at once.
      if (!events.empty()) {
        auto estado = events.back()["status"]["estado"];
        if (estado == "completado" || estado == "detenido") break;
      }
    }
    return events;
  }

  // The results the events give, merged in order: a whole event replaces
  // them, the others put each changed result in its place.
  static base::Json Merged(const std::vector<base::Json>& events) {
    // For example, a whole event with [a, b] followed by one with results [b2, c] and places [1,
    // 2] gives [a, b2, c]: place 1 is overwritten, and place 2 equals the size, so c is appended.
    base::Json out = base::Json::array();
    for (const auto& e : events) {
      const base::Json got = e["status"].value("resultados", base::Json::array());
      if (e["completo"] == true) {
        out = got;
        continue;
      }
      for (size_t i = 0; i < got.size(); ++i) {
        const size_t at = e["posiciones"][i];
        if (at == out.size()) {
          out.push_back(got[i]);
        } else {
          // at() throws when the place lies beyond the end, so a gap in the places fails the test
          // instead of being filled in silently.
          out.at(at) = got[i];
        }
      }
    }
    return out;
  }

  fs::path dir;
  // Declared before the engine and the rig, so it is destroyed after them. The name does not get
  // in the way of the namespace api: a lookup before "::" ignores variables.
  SunatFake api;
  std::shared_ptr<filemanager::FileManager> files;
  std::shared_ptr<engine::DownloadEngine> eng;
  std::unique_ptr<api::testrig::Rig> rig;
  // The same bytes answer the XML requests of different vouchers, so results are told apart by
  // their voucher data and not by the content of the file.
  const std::string xml = testutil::ReadFixture("sunat-xml/20505310072-01-F001-00019772.xml");
};

TEST_F(DownloadRoutesTest, StartRefusals) {
  const base::Json v = {{"ruc", kIssuer}, {"tipo", "01"}, {"serie", "F001"}, {"numero", "1"}, {"libro", "2"}};
  // Without an active SUNAT identity nothing starts.
  auto a = rig->Post("/api/download/start", {{"comprobantes", {v}}, {"tipos", {"XML"}}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "No hay una empresa activa");
  Activate();
  // SUNAT is down for the whole table below. The cases that expect 400 or 409 therefore also show
  // that those refusals win over the outage; the "rvie" case, for one, does not ask to continue
  // despite an outage and still gets 409.
  api.api().Script("GET", "/v1/contribuyente/consultacpe/comprobantes/*", {SunatFake::Status(503, "caído")});

  struct Case {
    std::string method, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "", 405, "Método no permitido"},
      {"POST", "", 400, "Cuerpo JSON inválido"},
      {"POST", "x", 400, "Cuerpo JSON inválido"},
      {"POST", R"({"comprobantes": 5})", 400, "Cuerpo JSON inválido: comprobantes: se esperaba una lista"},
      {"POST", R"({"comprobantes": [], "tipos": "XML"})", 400, "Cuerpo JSON inválido: tipos: se esperaba una lista"},
      {"POST", R"({"comprobantes": [], "tipos": ["XML"], "concurrency": "6"})", 400,
       "Cuerpo JSON inválido: \"concurrency\" debe ser un número entero"},
      {"POST", R"({"comprobantes": [], "tipos": ["XML"]})", 400, "no se enviaron comprobantes para descargar"},
      {"POST", R"({"comprobantes": [)" + v.dump() + R"(], "tipos": [], "continue_on_sunat_outage": true})", 400,
       "debe seleccionar al menos un tipo de descarga (PDF, XML, CDR o descripción)"},
      {"POST", R"({"comprobantes": [)" + v.dump() + R"(], "tipos": ["xml"], "continue_on_sunat_outage": true})", 400,
       "tipo de descarga desconocido: xml"},
      {"POST",
       R"({"comprobantes": [)" + v.dump() + R"(], "tipos": ["XML", "CDR", "XML"], "continue_on_sunat_outage": true})",
       400, "tipo de descarga repetido: XML"},
      {"POST", R"({"comprobantes": [)" + v.dump() + R"(], "tipos": ["XML"], "proposal_book": "rvie"})", 409,
       "la propuesta ya no coincide con la empresa o período activos; vuelva a obtenerla antes de continuar"},
      {"POST", R"({"comprobantes": [)" + v.dump() + R"(], "tipos": ["XML"]})", 503,
       "SUNAT no está respondiendo en este momento"},
  };
  for (const auto& tc : cases) {
    a = rig->Call(tc.method, "/api/download/start", tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.body;
    EXPECT_EQ(a.body["error"], tc.error) << tc.body;
  }
  // These two lines read the answer left by the last case of the loop, so the 503 case has to stay
  // at the end of the table.
  EXPECT_EQ(a.body["code"], "SUNAT_UNAVAILABLE");
  EXPECT_EQ(a.body["detail"], "SUNAT respondió HTTP 503");
  EXPECT_FALSE(eng->IsRunning());
  // No batch has ever started here, which is why cancelling is an error; after a finished batch
  // the same call answers 200.
  a = rig->Post("/api/download/cancel", base::Json::object());
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "no hay lote activo");
}

TEST_F(DownloadRoutesTest, WorkbookBatchFollowedByEvents) {
  Activate();
  // Purchases from a supplier and one sale of the company itself.
  auto wb = workbook("Comprobantes recibidos", {{"RUC", "Tipo", "Serie", "Numero"},
                                                {kIssuer, "01", "F001", "00001"},
                                                {kIssuer, "01", "F002", "2"},
                                                {"", "01", "F003", "3"}});
  // The vouchers go through the real reader, so the batch below gets what a loaded workbook gives
  // and not hand-written JSON.
  auto list = excel::ExcelReader{}.ReadComprobantes(wb);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->comprobantes.size(), 3u);
  base::Json vouchers = base::Json::array();
  for (const auto& c : list->comprobantes) vouchers.push_back(c.ToJSON());

  auto& fake = api.api();
  // The paths show what the rows have to become: "00001" is requested as "1", and the row without
  // a RUC is requested under kOwner. A row requested in another form would meet the 404 below and
  // miss its six successes.
  for (const auto& [ruc, serie, n] :
       {std::tuple{kIssuer, "F001", "1"}, {kIssuer, "F002", "2"}, {kOwner, "F003", "3"}}) {
    fake.Script("GET", SunatFake::VoucherPath(ruc, "01", serie, n, "2", "/02"),
                {SunatFake::Bytes(xml, "application/xml")});
  }
  // F001's PDF is there, slowly: the stream shows the XML stage's progress
  // meanwhile. The others are rendered from their XML.
  FakeResponse pdf = SunatFake::Bytes("%PDF-1.4 x", "application/pdf");
  // The header allows one event per 100 ms, so a delay of 400 ms leaves room for events between
  // the start and the end of the batch.
  pdf.delay = 400ms;
  fake.Script("GET", SunatFake::VoucherPath(kIssuer, "01", "F001", "1", "2", "/01"), {pdf});
  // Answers the paths that have no script of their own. The PDFs of F002 and F003 fall here, which
  // gives the two rendered results counted at the end.
  fake.Script("GET", "/v1/contribuyente/consultacpe/comprobantes/*", {SunatFake::Status(404, "no")});

  // A stream opened while idle starts with the idle state.
  auto stream = OpenEvents(rig->cookie);
  net::ResponseWriter& ew = *stream;
  ASSERT_TRUE(ew.streaming());
  Collect first;
  ASSERT_TRUE(ew.provider()(first));
  auto idle = eventJSON(first.out.at(0));
  EXPECT_EQ(idle["completo"], true);
  // With no batch there is no log, and the field is null; the final event below carries an array.
  EXPECT_TRUE(idle["logs"].is_null());
  EXPECT_EQ(idle["status"]["estado"], "inactivo");
  EXPECT_EQ(idle["status"]["mensaje"], "Sin descargas recientes");

  auto a =
      rig->Post("/api/download/start", {{"comprobantes", vouchers}, {"tipos", {"PDF", "XML"}}, {"concurrency", 3}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["message"], "Descarga masiva iniciada con éxito");
  EXPECT_EQ(a.body["included_count"], 3);
  const std::string id = a.body["batch_id"];

  auto events = Follow(ew);
  ASSERT_FALSE(events.empty());
  const auto& last = events.back();
  EXPECT_EQ(last["status"]["batch_id"], id);
  EXPECT_EQ(last["status"]["estado"], "completado");
  // Three vouchers by two types, PDF and XML, make six documents.
  EXPECT_EQ(last["status"]["procesados"], 6);
  EXPECT_EQ(last["status"]["exitosos"], 6);
  EXPECT_EQ(last["status"]["hilos_activos"], 0);
  EXPECT_TRUE(last["logs"].is_array());
  // Progress came in between.
  bool partial = std::any_of(events.begin(), events.end(), [](const base::Json& e) {
    // An event counts as progress only if the batch was still running and had something processed;
    // the batch's opening event with zero processed would prove nothing.
    return e["status"]["estado"] == "procesando" && e["status"]["procesados"].get<int>() > 0;
  });
  EXPECT_TRUE(partial);
  // A new batch begins with its whole status; the later events carry what
  // changed: merged, they are the batch's results.
  EXPECT_EQ(events.front()["completo"], true);
  // With a single event the check of the later ones would pass without looking at anything.
  ASSERT_GT(events.size(), 1u);
  EXPECT_TRUE(
      std::all_of(events.begin() + 1, events.end(), [](const base::Json& e) { return e["completo"] == false; }));
  const base::Json results = Merged(events);
  ASSERT_EQ(results.size(), 6u);
  int rendered = 0;
  for (const auto& r : results) {
    // Filed under the active identity's company; the sale without an issuer
    // became the company's own.
    EXPECT_EQ(r["comprobante"]["empresa_ruc"], kOwner);
    if (r["comprobante"]["serie"] == "F003") {
      EXPECT_EQ(r["comprobante"]["ruc"], kOwner);
      EXPECT_EQ(r["comprobante"]["id"], kOwner + "-01-F003-3");
    }
    // The comparison adds 1 or 0, so this counts the PDFs made from XML.
    rendered += r["origen"] == "generado desde XML";
    const std::string path = r["ruta_local"];
    EXPECT_THAT(path, HasSubstr("/APP DESCARGAS/CPE/" + kOwner));
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  EXPECT_EQ(rendered, 2);
  EXPECT_TRUE(fs::exists(last["status"]["manifest_path"].get<std::string>()));
  EXPECT_TRUE(fs::exists(last["status"]["traffic_log_path"].get<std::string>()));

  // The status route answers the same final state.
  auto st = rig->Call("GET", "/api/download/status");
  ASSERT_EQ(st.status, 200);
  EXPECT_FALSE(st.body.contains("success"));
  // Arrays compare in order, so this also proves that the places sent with the events rebuild the
  // same order that the status route gives.
  EXPECT_EQ(st.body["status"]["resultados"], results);
  EXPECT_FALSE(st.body.contains("completo"));
  // Cancelling a finished batch changes nothing.
  a = rig->Post("/api/download/cancel", base::Json::object());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["message"], "Descarga cancelada");
  EXPECT_EQ(rig->Call("GET", "/api/download/status").body["status"]["estado"], "completado");
}

// A stream that did not read while the batch published more statuses than
// its queue holds loses nothing: its next event carries every result
// changed since the one it read, not the whole status again.
TEST_F(DownloadRoutesTest, AStreamThatFellBehindGetsWhatItMissed) {
  Activate();
  // Slow enough that the batch still runs when the stream reads its first
  // event of it.
  auto slow = SunatFake::Bytes(xml, "application/xml");
  // One worker and 30 vouchers at 40 ms each take at least 1.2 s, which leaves time to read the
  // first event while the batch is running.
  slow.delay = 40ms;
  api.api().Script("GET", "/v1/contribuyente/consultacpe/comprobantes/*", {slow});
  auto stream = OpenEvents(rig->cookie);
  net::ResponseWriter& ew = *stream;
  ASSERT_TRUE(ew.streaming());
  Collect sink;
  ASSERT_TRUE(ew.provider()(sink));  // the idle state

  base::Json vouchers = base::Json::array();
  for (int i = 1; i <= 30; ++i)
    vouchers.push_back(
        {{"ruc", kIssuer}, {"tipo", "01"}, {"serie", "F001"}, {"numero", std::to_string(i)}, {"libro", "2"}});
  auto a = rig->Post(
      "/api/download/start",
      {{"comprobantes", vouchers}, {"tipos", {"XML"}}, {"concurrency", 1}, {"continue_on_sunat_outage", true}});
  ASSERT_EQ(a.status, 200) << a.raw;
  sink.out.clear();
  ASSERT_TRUE(ew.provider()(sink));  // the batch's first event: whole
  ASSERT_EQ(sink.out.size(), 1u);
  auto first = eventJSON(sink.out[0]);
  ASSERT_EQ(first["completo"], true);
  ASSERT_EQ(first["status"]["estado"], "procesando");
  base::Json results = first["status"].value("resultados", base::Json::array());
  // Some results must still be to come, or the later merge would have nothing to prove.
  ASSERT_LT(results.size(), 30u);
  // Each document publishes twice (its attempt and its stage's record):
  // more than the 50 a queue holds.
  base::Json st;
  // Waits through the status route and leaves the stream unread on purpose: reading it here would
  // empty the queue that has to overflow. The sleeps alone allow for 30 seconds before the test
  // gives up.
  for (int i = 0; i < 3000; ++i) {
    st = rig->Call("GET", "/api/download/status").body;
    if (st["status"]["estado"] == "completado") break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(st["status"]["estado"], "completado");
  // The next event carries what the stream missed; the batch's final status
  // may be published a moment after the status route shows it.
  base::Json e = {{"status", {{"estado", "procesando"}}}};
  for (int i = 0; i < 5 && e["status"]["estado"] != "completado"; ++i) {
    sink.out.clear();
    ASSERT_TRUE(ew.provider()(sink));
    if (sink.out.empty()) continue;
    ASSERT_EQ(sink.out.size(), 1u);
    e = eventJSON(sink.out[0]);
    EXPECT_EQ(e["completo"], false);
    const base::Json got = e["status"].value("resultados", base::Json::array());
    ASSERT_EQ(e["posiciones"].size(), got.size());
    for (size_t k = 0; k < got.size(); ++k) {
      const size_t at = e["posiciones"][k];
      // Needed before the indexing below: assigning past the end of a JSON array fills the gap
      // with nulls instead of failing.
      ASSERT_LE(at, results.size());
      if (at == results.size())
        results.push_back(got[k]);
      else
        results[at] = got[k];
    }
  }
  EXPECT_EQ(e["status"]["estado"], "completado");
  EXPECT_EQ(results, st["status"]["resultados"]);
  EXPECT_EQ(results.size(), 30u);
}

// Each stream takes one of the server's places: a session has four, and a
// server whose places are all taken refuses more, in the route's envelope.
TEST_F(DownloadRoutesTest, EventStreamsTakePlacesOfTheServer) {
  // Six places are four for the first session, its own limit, and two for the second, so both
  // limits are reached with few streams.
  auto budget = std::make_shared<net::StreamBudget>(6);
  auto open = [&](const std::string& cookie) { return OpenEvents(cookie, budget); };
  std::vector<std::unique_ptr<net::ResponseWriter>> held;
  for (int i = 0; i < 4; ++i) {
    // The writers have to be kept alive: a dropped one would return its place and the limits would
    // not be reached.
    held.push_back(open(rig->cookie));
    ASSERT_TRUE(held.back()->streaming()) << i;
  }
  auto refused = open(rig->cookie);
  EXPECT_EQ(refused->status(), 429);
  EXPECT_EQ(base::ParseJSON(refused->body()).value()["error"],
            "Hay demasiados seguimientos de descarga abiertos en esta sesión; cierre otras pestañas e intente "
            "nuevamente");
  // The refused request has not used up a place.
  EXPECT_EQ(budget->Open(), 4u);
  // The server's last places go to another session of the same workspace;
  // then even a new session is refused.
  net::ResponseWriter sw;
  session::Record rec;
  rec.IsGuest = true;
  rec.Username = "guest";
  ASSERT_TRUE(rig->sessions->CreateForRequest(sw, nullptr, false, rec));
  const std::string setCookie = sw.GetHeader("Set-Cookie");
  // Set-Cookie holds the name and value, then attributes after a semicolon; a request sends back
  // only the first part.
  const std::string other = setCookie.substr(0, setCookie.find(';'));
  for (int i = 0; i < 2; ++i) {
    held.push_back(open(other));
    ASSERT_TRUE(held.back()->streaming()) << i;
  }
  // This session holds two streams, fewer than its four, so only the server's total can refuse it,
  // and the message differs accordingly.
  auto full = open(other);
  EXPECT_EQ(full->status(), 429);
  EXPECT_EQ(base::ParseJSON(full->body()).value()["error"],
            "El servidor tiene demasiados seguimientos de descarga abiertos; intente nuevamente en unos minutos");
  // An ended stream gives its place back.
  held.pop_back();
  EXPECT_EQ(budget->Open(), 5u);
  EXPECT_TRUE(open(other)->streaming());
}

TEST_F(DownloadRoutesTest, SingleItem) {
  const base::Json v = {{"ruc", kIssuer}, {"tipo", "01"}, {"serie", "F001"},
                        {"numero", "7"},  {"libro", "2"}, {"empresa_ruc", "20999999991"}};
  auto a = rig->Post("/api/download/item", {{"comprobante", v}, {"tipo", "XML"}});
  EXPECT_EQ(a.status, 409);
  Activate();
  api.api().Script("GET", SunatFake::VoucherPath(kIssuer, "01", "F001", "7", "2", "/02"),
                   {SunatFake::Bytes(xml, "application/xml")});
  a = rig->Post("/api/download/item", {{"comprobante", v}, {"tipo", "XML"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["result"]["exito"], true);
  EXPECT_EQ(a.body["result"]["origen"], "descargado de SUNAT");
  // Filed under the active identity's company, not the one the page named.
  EXPECT_THAT(a.body["result"]["ruta_local"].get<std::string>(), HasSubstr("/APP DESCARGAS/CPE/" + kOwner));

  // Refused before SUNAT is asked: the caller's mistake.
  a = rig->Post("/api/download/item", {{"comprobante", v}, {"tipo", "pdf"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "tipo de descarga desconocido: pdf");
  // The body is valid JSON but not an object, and it gets the same answer as text that does not
  // parse.
  a = rig->Call("POST", "/api/download/item", "[1]");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "Cuerpo JSON inválido");
}

// The page names the saved draft's rows by identifier: the batch's vouchers
// are those rows as saved, in the order sent, each at its place in the list.
TEST_F(DownloadRoutesTest, DraftRowsByIdentifier) {
  const auto ctx = base::Context::Background();
  const std::int64_t company = rig->AddCompany(kOwner, "Dueña SAC");
  // Selecting the company through its route makes kOwner active here, in place of Activate().
  ASSERT_EQ(rig->Post("/api/companies/select", {{"id", company}}).status, 200);
  const siredraft::Key key{.CompanyID = company, .RUC = kOwner, .Book = "RCE", .Period = "202501"};
  auto purchase = [](const char* ruc, const char* tipo, const char* serie, const char* numero) {
    sirerow::ProposalItem it;
    it.RUC = ruc;
    it.Tipo = tipo;
    it.Serie = serie;
    it.Numero = numero;
    it.RazonSocial = "PROVEEDOR SAC";
    it.Fecha = "15/01/2025";
    it.ImporteTotal = "118.00";
    return it;
  };
  siredraft::Source source;
  source.Ticket = "T1";
  source.Path = "propuesta.zip";
  source.EvidenceHash = std::string(64, 'a');
  source.Preview.Book = "RCE";
  source.Preview.Period = "202501";
  // The rows have places 0, 1 and 2 in the draft; the batch below numbers them anew by the order
  // sent.
  source.Preview.Items = {purchase(kIssuer.c_str(), "01", "F001", "1"), purchase(kIssuer.c_str(), "01", "F001", "2"),
                          purchase("20600000001", "03", "B001", "3")};
  auto& drafts = *rig->services.Shared.sireDrafts;
  ASSERT_TRUE(drafts.RegisterSource(ctx, key, std::move(source)));
  auto first = drafts.Get(ctx, key);
  ASSERT_TRUE(first);
  // The second row's number was edited and saved.
  std::vector<sirerow::ProposalItem> edited = first->Items;
  // Only the number changes. The identifiers are taken from the draft as it was before the save
  // and must still find the rows after it.
  edited[1].Numero = "22";
  ASSERT_TRUE(drafts.Save(ctx, key, first->Version, edited));
  const std::string id2 = first->Items[1].DraftRowID.str(), id3 = first->Items[2].DraftRowID.str();
  // The requests below name this RUC, period and ticket. The case with period 202502 departs from
  // it and is refused.
  rig->server->Workspace().BindProposal("RCE", api::proposalBinding{.RUC = kOwner, .Period = "202501", .Ticket = "T1"});
  api.api().Script("GET", "/v1/contribuyente/consultacpe/comprobantes/*", {SunatFake::Bytes(xml, "application/xml")});

  const std::string changed = "El borrador cambió; vuelva a cargarlo antes de descargar";
  // Keys in more replace those of the base body, so a case states only what differs. The book is
  // sent as "rce" while the binding says "RCE"; the accepted start at the end shows that case does
  // not matter.
  auto start = [&](base::Json rows, base::Json more = base::Json::object()) {
    base::Json body = {{"draft_rows", std::move(rows)},   {"tipos", {"XML"}},
                       {"proposal_ticket", "T1"},         {"proposal_book", "rce"},
                       {"proposal_period", "202501"},     {"owner_ruc", kOwner},
                       {"continue_on_sunat_outage", true}};
    body.update(more);
    return rig->Post("/api/download/start", body);
  };
  // In braces, a list of texts becomes a JSON array, while a list of pairs that begin with a text
  // becomes an object. That is why rows reads as a list and more as fields.
  struct Case {
    const char* name;
    base::Json rows, more;
    int status;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"an identifier the draft does not hold", {id2, "otra-fuente-9"}, {}, 409, changed},
           {"an identifier given twice", {id2, id2}, {}, 409, changed},
           {"an identifier the quick reader leaves to the JSON reader", {id2, "fila \"ñ\""}, {}, 409, changed},
           {"another period, without a draft",
            {id2},
            {{"proposal_period", "202502"}},
            409,
            "la propuesta ya no coincide con la empresa o período activos; vuelva a obtenerla antes de continuar"},
           {"no proposal", {id2}, {{"proposal_book", ""}}, 400, "Indique la propuesta de las filas del borrador"},
           {"not a list of texts", {1, 2}, {}, 400, "Cuerpo JSON inválido"},
       }) {
    SCOPED_TRACE(c.name);
    // An empty pair of braces makes a null value, which update() would reject with an exception,
    // so it is replaced by an empty object.
    auto a = start(c.rows, c.more.is_null() ? base::Json::object() : c.more);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.body["error"], c.error);
  }
  EXPECT_FALSE(eng->IsRunning());

  // Sent in the reverse of the draft's order, so that the places in the batch differ from those in
  // the draft: id3 gets 0 and id2 gets 1.
  auto a = start({id3, id2});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["included_count"], 2);
  // The stream opens after the start, so its first event is the whole status, perhaps already the
  // final one. The temporary writer lives until Follow returns.
  auto events = Follow(*OpenEvents(rig->cookie));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"]["estado"], "completado");
  std::vector<std::string> got;
  for (const auto& res : Merged(events)) {
    const auto& v = res["comprobante"];
    got.push_back(v["id"].get<std::string>() + " " + v["libro"].get<std::string>() + " " +
                  v["periodo"].get<std::string>() + " " + std::to_string(v["row_index"].get<int>()) + " " +
                  v["empresa_ruc"].get<std::string>());
  }
  // Sorted because the order in which results arrive is not what is tested; the place is checked
  // through row_index. In the first entry, 22 is the saved edit and the closing 1 of the
  // identifier is the row's place in the list sent.
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ::testing::ElementsAre(kIssuer + "-01-F001-22-1 2 202501 1 " + kOwner,
                                          "20600000001-03-B001-3-0 2 202501 0 " + kOwner));
}

// A list past the route's limit is refused unread, saying what to do.
TEST_F(DownloadRoutesTest, BodyPastTheLimitSaysWhatToDo) {
  Activate();
  // The spaces alone are 16,777,217 bytes, one more than 16 MiB. They are legal inside a JSON
  // array, so the refusal can only come from the size.
  const std::string big = R"({"comprobantes": [)" + std::string((16u << 20) + 1, ' ') + "]}";
  for (const auto& [path, error] :
       {std::pair{"/api/download/start",
                  "La lista de comprobantes excede el tamaño máximo permitido (16 MiB); filtre la tabla y descargue "
                  "los comprobantes por partes"},
        std::pair{"/api/download/item",
                  "El comprobante enviado excede el tamaño máximo permitido (16 MiB); envíe solo sus datos de "
                  "identificación"}}) {
    auto a = rig->Call("POST", path, big);
    EXPECT_EQ(a.status, 413) << path;
    EXPECT_EQ(a.body["error"], error) << path;
  }
  EXPECT_FALSE(eng->IsRunning());
}

}  // namespace
}  // namespace qv::engine
