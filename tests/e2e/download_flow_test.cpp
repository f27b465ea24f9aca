// A batch of vouchers from a workbook, against the running executable and a
// fake SUNAT: the list read from the upload, the batch with a retry and the
// PDF rendered from the XML when SUNAT has none, progress while it runs,
// the archive listing, viewing and packing what was filed, and a batch
// cancelled half way.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "archive/zip.h"
#include "e2e/harness.h"
#include "fakes/sunat_fake.h"
#include "support/wait.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kCompanyRUC = "20123456789";
constexpr const char* kIssuerRUC = "20505310072";

std::string fixtureXML() {
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/sunat-xml/20505310072-01-F001-00019772.xml", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A purchase list of n invoices F001-1..n from the issuer.
std::string workbook(const fs::path& dir, int n) {
  const fs::path path = dir / "compras.xlsx";
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "CPE");
  const char* heads[] = {"Tipo", "Serie", "Número", "RUC Emisor"};
  for (int c = 0; c < 4; ++c) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), heads[c], nullptr);
  for (int i = 1; i <= n; ++i) {
    const auto row = static_cast<lxw_row_t>(i);
    worksheet_write_number(ws, row, 0, 1, nullptr);
    worksheet_write_string(ws, row, 1, "F001", nullptr);
    worksheet_write_number(ws, row, 2, i, nullptr);
    worksheet_write_string(ws, row, 3, kIssuerRUC, nullptr);
  }
  EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls the batch status until the batch has ended and written its files
// (its final message is then the last line of its log); the processed
// counts seen on the way are kept.
Json waitForBatch(DesktopServer& s, std::set<int64_t>* seen = nullptr) {
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end) {
    auto cur = Body(s.Get("/api/download/status"));
    const Json& st = cur["status"];
    if (seen) seen->insert(st["procesados"].get<int64_t>());
    const Json& logs = cur["logs"];
    if (st["estado"] != "procesando" && logs.is_array() && !logs.empty() &&
        logs.back().get<std::string>().ends_with(st["mensaje"].get<std::string>()))
      return st;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the batch did not end";
  return Json::object();
}

TEST(DownloadFlow, WorkbookBatchIsFiledListedViewedAndZipped) {
  fakes::SunatFake sunat;
  sunat.AutoIssueTokens();
  const std::string xml = fixtureXML();
  fakes::FakeResponse slow = fakes::SunatFake::Bytes(xml, "application/xml");
  slow.delay = 40ms;
  DesktopServer s({}, SunatFakeHosts(sunat.SecurityURL(), sunat.APIURL()));
  ASSERT_GT(s.port, 0) << s.proc->Stderr();

  ASSERT_EQ(Body(s.Get("/api/session"))["guest_mode"], true);
  // No batch yet: nothing to pack.
  EXPECT_EQ(Body(s.Get("/api/files/download-zip"))["error"], "No existe un lote para descargar");

  auto saved = s.Post("/api/companies", std::string(R"({"ruc":")") + kCompanyRUC +
                                            R"(","razon_social":"Comercial Andina SAC","usuario_sol":"MODDATOS",
      "clave_sol":"clave","client_id":"cid-1","client_secret":"sec-1","regimen":"RER"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string id = std::to_string(Body(saved)["id"].get<int64_t>());
  ASSERT_EQ(s.Post("/api/companies/select", "{\"id\":" + id + "}").status, 200);
  ASSERT_EQ(s.Post("/api/companies/token", "{\"id\":" + id + "}").status, 200);

  // The list comes from the workbook.
  constexpr int kVouchers = 8;
  const std::string form = "--B\r\nContent-Disposition: form-data; name=\"excel\"; filename=\"compras.xlsx\"\r\n\r\n" +
                           workbook(s.dir.path, kVouchers) + "\r\n--B--\r\n";
  auto up = s.browser.Do(base::Context::Background(),
                         {.method = "POST",
                          .url = "http://127.0.0.1:" + std::to_string(s.port) + "/api/excel/upload",
                          .headers = {{"Content-Type", "multipart/form-data; boundary=B"},
                                      {"Origin", "http://127.0.0.1:" + std::to_string(s.port)}},
                          .body = form});
  ASSERT_TRUE(up.has_value());
  ASSERT_EQ(up->status, 200) << up->body;
  auto list = Body(*up);
  ASSERT_EQ(list["total"], kVouchers);

  // Every XML is there, the third after a busy answer; no PDF is.
  for (const auto& c : list["comprobantes"]) {
    std::string libro = c.value("libro", "");
    const std::string path =
        fakes::SunatFake::VoucherPath(c["ruc"].get<std::string>(), "01", c["serie"].get<std::string>(),
                                      c["numero"].get<std::string>(), libro.empty() ? "1" : libro, "");
    if (c["numero"] == "3") {
      sunat.api().Script("GET", path + "/02", {fakes::SunatFake::Status(503, "ocupado"), slow});
    } else {
      sunat.api().Script("GET", path + "/02", {slow});
    }
    sunat.api().Script("GET", path + "/01", {fakes::SunatFake::Status(404, "no existe")});
  }

  Json start = Json::object();
  start["comprobantes"] = list["comprobantes"];
  start["tipos"] = Json::array({"XML", "PDF"});
  start["concurrency"] = 2;
  auto started = s.Post("/api/download/start", start.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string batch = Body(started)["batch_id"].get<std::string>();
  std::set<int64_t> seen;
  auto st = waitForBatch(s, &seen);
  EXPECT_EQ(st["estado"], "completado") << st.dump();
  EXPECT_GT(seen.size(), 2u) << "progress was not visible while the batch ran";
  EXPECT_EQ(st["exitosos"], 2 * kVouchers) << st.dump();
  int retried = 0, rendered = 0;
  for (const auto& r : st["resultados"]) {
    if (r["tipo"] == "XML" && r.value("reintentos", 0) > 0) ++retried;
    if (r["tipo"] == "PDF" && r.value("origen", "") == "generado desde XML") ++rendered;
  }
  EXPECT_EQ(retried, 1);
  EXPECT_EQ(rendered, kVouchers);

  // The archive shows the company's files; one is viewed.
  auto files = s.Get("/api/archive/files?format=XML");
  ASSERT_EQ(files.status, 200) << files.body;
  const std::string fbody = files.body;
  EXPECT_NE(fbody.find("F001"), std::string::npos) << fbody;
  std::string xmlPath;
  for (const auto& r : st["resultados"])
    if (r["tipo"] == "XML") xmlPath = r["ruta_local"];
  ASSERT_FALSE(xmlPath.empty());
  EXPECT_NE(xmlPath.find(std::string(kCompanyRUC)), std::string::npos);
  auto view = s.Get("/api/files/view?path=" + net::QueryEscape(xmlPath));
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(view.body, xml);

  // The batch ZIP: every delivered file and the manifest, under their tree paths.
  auto zip = s.Get("/api/files/download-zip");
  ASSERT_EQ(zip.status, 200) << zip.body;
  EXPECT_EQ(zip.Header("Content-Type"), "application/zip");
  EXPECT_NE(zip.Header("Content-Disposition").find("CPE_" + batch + ".zip"), std::string::npos);
  auto reader = archive::Reader::Open(zip.body);
  ASSERT_TRUE(reader) << reader.error().message();
  size_t docs = 0, manifests = 0;
  for (const auto& e : reader->Entries()) {
    EXPECT_TRUE(e.name.starts_with("APP DESCARGAS/")) << e.name;
    if (e.name.find("/LOTES/") != std::string::npos) {
      ++manifests;
    } else {
      ++docs;
    }
  }
  EXPECT_EQ(docs, 2u * kVouchers);
  EXPECT_EQ(manifests, 1u);

  // A slow batch is cancelled half way: every document gets its result.
  slow.delay = 400ms;
  sunat.api().Script("GET", "/v1/contribuyente/consultacpe/comprobantes/*", {slow});  // F002 is not scripted apart
  start["tipos"] = Json::array({"XML"});
  start["comprobantes"] = Json::array();
  for (auto c : list["comprobantes"]) {
    c["serie"] = "F002";  // not filed yet
    start["comprobantes"].push_back(c);
  }
  ASSERT_EQ(s.Post("/api/download/start", start.dump()).status, 200);
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        const Json st = Body(s.Get("/api/download/status"))["status"];
        return st["estado"] == "procesando" && st["procesados"].get<int64_t>() >= 1;
      },
      30s))
      << "the slow batch never got under way";
  auto running = s.Get("/api/files/download-zip");
  EXPECT_EQ(running.status, 409);
  ASSERT_EQ(s.Post("/api/download/cancel", "{}").status, 200);
  st = waitForBatch(s);
  EXPECT_EQ(st["estado"], "detenido") << st.dump();
  EXPECT_EQ(st["procesados"], kVouchers);
  EXPECT_LT(st["exitosos"].get<int>(), kVouchers);

  s.proc->Signal(SIGINT);
  EXPECT_EQ(s.proc->Wait(15s), std::optional<int>(0));
}

// The threads the server process has now.
int threadsOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return 0;
}

// A refusal a person can read: the envelope with a sentence, no library
// words.
void expectSpanishRefusal(const net::Response& r, const std::string& what) {
  const Json j = Json::parse(r.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << what << ": " << r.status << " " << r.body;
  const std::string error = j.value("error", "");
  EXPECT_FALSE(error.empty()) << what << ": " << r.body;
  for (const char* word : {"std::", "system_error", "Resource temporarily", "terminate", "exception"})
    EXPECT_EQ(error.find(word), std::string::npos) << what << ": " << error;
}

// Under a process limit the system refuses new threads: a batch and the
// requests around it are answered with a success or a sentence, the batch
// ends with its summary and the process goes on. A limit binds no root:
// the server runs as nobody when the test is root.
TEST(DownloadFlow, ThreadLimitLeavesEveryAnswerReadableAndTheProcessAlive) {
  fakes::SunatFake sunat;
  sunat.AutoIssueTokens();
  fakes::FakeResponse slow = fakes::SunatFake::Bytes(fixtureXML(), "application/xml");
  slow.delay = 30ms;
  sunat.api().Script("GET", "/v1/contribuyente/consultacpe/comprobantes/*", {slow});
  std::vector<std::string> asNobody;
  if (::geteuid() == 0) asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const char* tool : {"/usr/bin/prlimit", "/usr/bin/setpriv"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " is needed to limit the server's threads";

  Json start = {{"tipos", Json::array({"XML"})}, {"concurrency", 16}, {"comprobantes", Json::array()}};
  for (int i = 1; i <= 40; ++i)
    start["comprobantes"].push_back(
        {{"ruc", kIssuerRUC}, {"tipo", "01"}, {"serie", "F001"}, {"numero", std::to_string(i)}, {"libro", "1"}});
  // The server with its company chosen, under launcher.
  auto serve = [&](std::vector<std::string> launcher, TempDir& home) {
    fs::permissions(home.path, fs::perms::all);
    auto env = SunatFakeHosts(sunat.SecurityURL(), sunat.APIURL());
    env["HOME"] = home.path.string();
    auto s = std::make_unique<DesktopServer>(std::vector<std::string>{}, env, std::move(launcher));
    if (s->port <= 0) return s;
    EXPECT_EQ(s->Get("/api/session").status, 200);
    auto saved = s->Post("/api/companies", std::string(R"({"ruc":")") + kCompanyRUC +
                                               R"(","razon_social":"Comercial Andina SAC","usuario_sol":"MODDATOS",
        "clave_sol":"clave","client_id":"cid-1","client_secret":"sec-1","regimen":"RER"})");
    EXPECT_EQ(saved.status, 200) << saved.body;
    const std::string id = std::to_string(Body(saved)["id"].get<int64_t>());
    EXPECT_EQ(s->Post("/api/companies/select", "{\"id\":" + id + "}").status, 200);
    EXPECT_EQ(s->Post("/api/companies/token", "{\"id\":" + id + "}").status, 200);
    return s;
  };
  // The threads the server has once its company is chosen.
  int idle = 0;
  {
    TempDir home;
    auto s = serve(asNobody, home);
    ASSERT_GT(s->port, 0) << s->proc->Stderr();
    idle = threadsOf(s->proc->pid());
    s->proc->Signal(SIGINT);
    ASSERT_EQ(s->proc->Wait(15s), std::optional<int>(0)) << s->proc->Stderr();
  }
  ASSERT_GT(idle, 0);

  // Threads the limit leaves the server beyond those.
  for (const int room : {2, 5, 12}) {
    SCOPED_TRACE("room for " + std::to_string(room) + " more threads");
    std::vector<std::string> launcher = {"/usr/bin/prlimit", "--nproc=" + std::to_string(idle + room)};
    launcher.insert(launcher.end(), asNobody.begin(), asNobody.end());
    TempDir home;
    auto s = serve(launcher, home);
    ASSERT_GT(s->port, 0) << s->proc->Stderr();
    const std::string cookie = s->CookieHeader();
    auto started = s->Post("/api/download/start", start.dump());
    // Requests from many connections at once while the batch runs.
    std::vector<net::Response> answers(40);
    {
      std::vector<std::jthread> clients;
      for (size_t i = 0; i < answers.size(); ++i) {
        clients.emplace_back([&, i] {
          net::HttpClient c;
          answers[i] = Send(c, s->port, i % 2 ? "/api/download/status" : "/api/session", {{"Cookie", cookie}});
        });
      }
    }
    for (size_t i = 0; i < answers.size(); ++i) {
      EXPECT_NE(answers[i].status, 0) << i;
      if (answers[i].status != 200) expectSpanishRefusal(answers[i], "request " + std::to_string(i));
    }
    if (started.status == 200) {
      const Json st = waitForBatch(*s);
      EXPECT_NE(st.value("estado", ""), "procesando") << st.dump();
      EXPECT_FALSE(st.value("mensaje", "").empty()) << st.dump();
      EXPECT_EQ(st["procesados"], 40) << st.dump();
    } else {
      expectSpanishRefusal(started, "start");
    }
    ASSERT_FALSE(s->proc->Wait(0ms).has_value()) << s->proc->Stderr();
    EXPECT_EQ(s->Get("/api/session").status, 200);
    s->proc->Signal(SIGINT);
    EXPECT_EQ(s->proc->Wait(15s), std::optional<int>(0)) << s->proc->Stderr();
  }
}

// SUNAT blocks a SOL user after a few failed sign-ins. Once it refused the
// company's password, selecting the company tries it once; a batch and a
// single download send it no more and say how to correct it; saving new
// credentials lets the next batch ask again.
TEST(DownloadFlow, RefusedPasswordIsNotSentAgain) {
  fakes::SunatFake sunat;
  std::atomic<int> grants{0};
  sunat.security().Handle("POST", "/v1/clientessol/*", [&](const fakes::FakeRequest& r) {
    if (r.Param("grant_type") == "password") ++grants;
    if (r.Param("password") != "nueva")
      return fakes::SunatFake::Status(
          401, R"({"error":"invalid_grant","error_description":"Usuario o clave SOL incorrectos"})",
          "application/json");
    const Json claims = {{"numRUC", kCompanyRUC}, {"exp", std::time(nullptr) + 3600}};
    return fakes::SunatFake::TokenAnswer(fakes::SunatFake::MakeJWT(claims.dump()));
  });
  sunat.api().Script("GET", "/v1/contribuyente/*", {fakes::SunatFake::Status(404, "no existe")});
  DesktopServer s({}, SunatFakeHosts(sunat.SecurityURL(), sunat.APIURL()));
  ASSERT_GT(s.port, 0) << s.proc->Stderr();

  ASSERT_EQ(s.Get("/api/session").status, 200);
  const std::string company = std::string(R"({"ruc":")") + kCompanyRUC +
                              R"(","razon_social":"Comercial Andina SAC","usuario_sol":"MODDATOS",
      "client_id":"cid-1","client_secret":"sec-1","regimen":"RER",)";
  auto saved = s.Post("/api/companies", company + R"("clave_sol":"mala"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  const int64_t id = Body(saved)["id"].get<int64_t>();
  ASSERT_EQ(s.Post("/api/companies/select", "{\"id\":" + std::to_string(id) + "}").status, 200);
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return Body(s.Get("/api/auth/status")).value("credentials_refused", false); }, 30s));
  EXPECT_EQ(grants.load(), 1) << "selecting the company tries its password once";

  Json vouchers = Json::array();
  for (int i = 1; i <= 40; ++i) {
    vouchers.push_back({{"ruc", kIssuerRUC},
                        {"tipo", "01"},
                        {"serie", "F001"},
                        {"numero", std::to_string(i)},
                        {"libro", "2"},
                        {"row_index", i}});
  }
  Json start = {{"comprobantes", vouchers}, {"tipos", {"XML", "PDF", "CDR"}}, {"concurrency", 6}};
  auto started = s.Post("/api/download/start", start.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  Json st = waitForBatch(s);
  EXPECT_EQ(st["estado"], "completado");
  EXPECT_EQ(st["resumen_categorias"], Json({{"credenciales_rechazadas", 120}})) << st.dump();
  EXPECT_EQ(st["mensaje"],
            "SUNAT rechazó el usuario SOL o la clave SOL de la empresa, así que 120 documentos no se pidieron: "
            "corríjalos con el botón «Corregir», junto al estado de la conexión, guárdelos y vuelva a iniciar la "
            "descarga.");
  const Json all = Body(s.Get("/api/download/status"))["status"]["resultados"];
  ASSERT_EQ(all.size(), 120u);
  for (const auto& r : all) {
    EXPECT_EQ(r["categoria"], "credenciales_rechazadas");
    EXPECT_NE(r["error"].get<std::string>().find("Corregir"), std::string::npos) << r.dump();
  }
  for (const char* kind : {"XML", "PDF", "CDR"}) {
    Json item = {{"comprobante", vouchers[0]}, {"tipo", kind}};
    auto one = s.Post("/api/download/item", item.dump());
    EXPECT_EQ(one.status, 502) << one.body;
    EXPECT_NE(Body(one)["error"].get<std::string>().find("«Corregir»"), std::string::npos) << one.body;
  }
  EXPECT_EQ(grants.load(), 1) << "the refused password was sent again";
  EXPECT_TRUE(sunat.api().Received().empty());

  // Corrected and saved: the next batch asks SUNAT with the new password.
  auto fixed = s.Post("/api/companies", company + R"("id":)" + std::to_string(id) + R"(,"clave_sol":"nueva"})");
  ASSERT_EQ(fixed.status, 200) << fixed.body;
  start["comprobantes"] = Json::array({vouchers[0], vouchers[1]});
  start["tipos"] = Json::array({"XML"});
  ASSERT_EQ(s.Post("/api/download/start", start.dump()).status, 200);
  st = waitForBatch(s);
  EXPECT_EQ(grants.load(), 2);
  EXPECT_EQ(st["resumen_categorias"], Json({{"no_disponible_sunat", 2}})) << st.dump();
  EXPECT_EQ(Body(s.Get("/api/auth/status"))["active"], true);
}

}  // namespace
}  // namespace qv::e2e
