// The RER routes over a real workspace: the company store on a temporary
// database, the downloads tree, the RER and tax stores and the session
// guard, requests served through the composed route table.

#include "rer/http/routes.h"
#include "api/handler_kit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "company/account.h"
#include "company/store.h"
#include "filemanager/file_manager.h"
#include "rer/bundle.h"
#include "rer/evidence.h"
#include "rer/store.h"
#include "support/api_test_rig.h"
#include "taxes/store.h"

namespace qv::rer {

using namespace api::kit;
using api::ServerServices;

namespace {

namespace fs = std::filesystem;
// The literal also appears inside the expected download name, RER_20100000001_202602.zip, so
// changing this value means changing that assertion too.
constexpr const char* kRUC = "20100000001";

using api::testrig::Answer;
using api::testrig::Rig;
using api::testrig::RigOptions;

// Binary mode keeps a ZIP's bytes exactly as they are on disk. A file that cannot be opened gives
// an empty string rather than an error, so a missing file shows up as a content mismatch in the
// caller.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The defaults describe a reconciled month: boxes 188 and 324 are in soles and the payments in
// cents, so 180 matches 18000 and 15 matches 1500. A test overrides just the figure it wants
// wrong. Tests use designated initialisers, which must follow the order of declaration, so
// reordering these fields breaks their compilation.
struct TaxMonth {
  bool approved = true;
  double box188 = 180;
  double box324 = 15;
  std::int64_t igvPaid = 18000;
  std::int64_t rentaPaid = 1500;
  double percepciones = 0;
  double saldoPercepAnt = 0;
};

class RerRoutesTest : public ::testing::Test {
 protected:
  // The shared workspace with a downloads tree, the RER and tax stores on
  // its database, and only the RER routes.
  RigOptions options() {
    RigOptions o;
    o.calendar = false;
    // The hook captures the fixture and keeps handles to the objects the server works with. Tests
    // can then prepare and inspect state directly in the same stores and archive that the routes
    // use, without going through a request.
    o.services = [this](ServerServices& svc, const std::shared_ptr<db::Database>& db, const fs::path& dir) {
      dir_ = dir;
      db_ = db;
      fs::create_directories(dir / "descargas");
      // The manager is rooted at the temporary downloads folder, so everything archived by a test
      // or a route lands under dir_, and the tests can check full paths.
      files_ = filemanager::FileManager::New(dir / "descargas", filemanager::FileManager::NoFolderOpener());
      svc.fileManager = files_;
      rer_ = svc.Shared.rer;
      taxes_ = svc.Shared.taxes;
    };
    o.groups = [](const fs::path&) { return std::vector<RouteGroup>{RerRoutes()}; };
    return o;
  }

  void SetUp() override {
    store_ = rig_.store;
    server_ = rig_.server.get();
    company_ = addCompany(kRUC, "ACME SAC");
    // The routes take the company from the active session, not from the request. MissingCompany
    // clears this session, and ExportVerifyAndClose switches it to a second company.
    server_->Workspace().activateCompanySession(company_, kRUC, "ACME SAC");
  }

  std::int64_t addCompany(const std::string& ruc, const std::string& name) {
    company::Company c;
    c.RUC = ruc;
    c.BusinessName = name;
    c.Regimen = "RER";
    return store_->Save(company::WithAccount(base::Context::Background(), "guest"), c).value();
  }

  // The content type defaults to JSON because most requests carry it. Multipart uploads and ZIP
  // bodies pass their own.
  Answer call(const std::string& method, const std::string& target, std::string body = "",
              std::string content_type = "application/json") {
    return rig_.Call(method, target, body, true, {{"Content-Type", content_type}});
  }
  Answer send(const std::string& method, const std::string& path, const base::Json& body) {
    return call(method, path, body.dump());
  }

  // An evidence upload; version defaults to the closure's current one.
  Answer evidence(const std::string& code, const std::string& filename, const std::string& content,
                  std::optional<std::string> version = std::nullopt, const std::string& period = "202601") {
    // The boundary value already starts with dashes. Each delimiter adds two more in front of it,
    // and the last one also adds two behind, as multipart framing requires.
    const std::string b = "----limiteRER0gW";
    std::vector<std::pair<std::string, std::string>> fields = {
        {"period", " " + period + " "},
        {"code", code},
        {"version", version.value_or(std::to_string(ver(period)))},
        {"reference", " ref-1 "}};
    std::string body;
    for (const auto& [k, v] : fields)
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    // An empty filename leaves the file part out altogether, which is how a test sends a form
    // without a file. An empty file is a different case: a filename with empty content.
    if (!filename.empty())
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
              "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    body += "--" + b + "--\r\n";
    return call("POST", "/api/rer/evidence", body, "multipart/form-data; boundary=" + b);
  }

  // Use this just for a period whose closure is already open: value() has nothing to give when the
  // lookup fails. ver() is the tolerant variant.
  rer::Closure closure(const std::string& period = "202601") {
    return rer_->Get(base::Context::Background(), company_, period).value();
  }
  // Gives 0 when the closure cannot be read, whether it was never opened or the store fails.
  // Updates are checked against this version, so read it immediately before each write: a number
  // kept from before another write may be stale.
  std::int64_t ver(const std::string& period = "202601") {
    auto c = rer_->Get(base::Context::Background(), company_, period);
    return c ? c->Version : 0;
  }
  // An unknown code yields a default-constructed obligation, so a mistyped code appears as empty
  // fields in the assertions that follow, not as a failure here.
  rer::Obligation obligation(std::string_view code, const std::string& period = "202601") {
    // The range is a data member of the returned temporary, which keeps the whole closure alive
    // for the length of the loop. The match is returned by copy.
    for (const auto& o : closure(period).Obligations)
      if (o.Code == code) return o;
    return {};
  }
  // The GET opens the closure if the month has none, so tests call this first as setup. Repeating
  // it changes nothing: neither the version nor the event history moves.
  Answer ensure(const std::string& period = "202601") { return call("GET", "/api/rer/closure?period=" + period); }

  // Completes an obligation the way its own flow does: with evidence filed
  // in the month's dossier.
  void completeByFlow(const std::string& code, const std::string& period = "202601") {
    auto ev = rer::ArchiveTaxEvidence(files_.get(), kRUC, period, "SIRE", code + ".json", "{\"ok\":\"" + code + "\"}");
    ASSERT_TRUE(ev) << ev.error().message();
    rer::ObligationUpdate u;
    u.Code = code;
    u.Status = "COMPLETADO";
    u.Source = "FLUJO";
    u.EvidencePath = ev->Path;
    u.EvidenceHash = ev->Sha256;
    u.Version = ver(period);
    auto c = rer_->UpdateObligation(base::Context::Background(), company_, period, u);
    ASSERT_TRUE(c) << c.error().message();
  }

  // An approval rests on an archived source and both registers complete:
  // the source is filed, and the registers set to status only for the
  // approval, so that the checklist stays as each test sets it.
  void approvalGrounds(const std::string& period, const std::string& registers) {
    if (registers == "COMPLETADO") {
      auto src = rer::ArchiveTaxEvidence(files_.get(), kRUC, period, "FUENTES_621", "propuestas.json", "{}");
      ASSERT_TRUE(src) << src.error().message();
      ASSERT_TRUE(taxes_->SaveSource(base::Context::Background(), company_, period, src->Path, src->Sha256));
    }
    auto lease = db_->Acquire().value();
    // Plain SQL changes the two statuses without touching the closure's version, so version
    // numbers a test has read remain valid.
    ASSERT_TRUE(
        lease.Exec("UPDATE rer_obligations SET status = ? WHERE code IN ('RCE', 'RVIE') AND closure_id IN "
                   "(SELECT id FROM rer_closures WHERE company_id = ? AND period = ?)",
                   registers, company_, period));
  }

  // The tax side of a month: an approved version (IGV 180, income tax 15
  // soles), the presented declaration with the given boxes and payments of
  // the given cents, each file archived in the dossier.
  std::string declPath_;
  // For an approved month, call ensure() first, as the registers being set belong to the closure.
  // An approved month also leaves RCE and RVIE at PENDIENTE, so complete them after this call, as
  // readyMonth does, or the completion is lost.
  void taxMonth(const std::string& period, TaxMonth m = {}) {
    const auto ctx = base::Context::Background();
    taxes::PreliminarImpuestos p;
    p.CompanyID = company_;
    p.RUC = kRUC;
    p.PeriodoRaw = period;
    p.Regimen = "RER";
    p.Empresa = "ACME SAC";
    p.VtaBase18 = 1000;
    p.VtaIgv18 = 180;
    p.IngresosNetos = 1000;
    // These two amounts are credits against the 180 of IGV. With 120.40 and 30.10, each is rounded
    // first, giving 120 + 30 = 150, so the declaration has to show 180 - 150 = 30 in box 188.
    p.Percepciones = m.percepciones;
    p.SaldoPercepAnt = m.saldoPercepAnt;
    // The approval is saved between these two calls, while the registers read as complete. An
    // unapproved version needs neither call, so its month gets no archived source.
    if (m.approved) approvalGrounds(period, "COMPLETADO");
    ASSERT_TRUE(taxes_->SaveVersion(ctx, p, 0, m.approved, "inicial", "ana", std::string(64, 'c')));
    if (m.approved) approvalGrounds(period, "PENDIENTE");

    taxes::Pdt0621Resumen d;
    d.RUC = kRUC;
    d.PeriodoRaw = period;
    d.NumOrden = "1000000020";
    d.FechaPresentacion = "12/02/2026";
    d.Casillas = {{"188", m.box188}, {"324", m.box324}};
    auto dv =
        rer::ArchiveTaxEvidence(files_.get(), kRUC, period, "FV621", "DET_0621.pdf", "%PDF declaración " + period);
    ASSERT_TRUE(dv);
    declPath_ = dv->Path;
    auto st = taxes_->SaveDeclaration(ctx, company_, d, dv->Path, dv->Sha256);
    ASSERT_TRUE(st) << st.error().message();
    int n = 0;
    for (auto [code, cents] : {std::pair{"1011", m.igvPaid}, std::pair{"3111", m.rentaPaid}}) {
      // An amount of zero files no payment at all, rather than a payment of nothing.
      if (cents == 0) continue;
      taxes::Payment pay;
      pay.RUC = kRUC;
      pay.Period = period;
      // The running number keeps the two payments of a month apart: 202601 gives 882026010 and
      // 882026011. The same number names the archived file, so the two do not collide there
      // either.
      pay.OrderNumber = "88" + period + std::to_string(n++);
      // Links the payment to the declaration saved just above, which carries the same order
      // number.
      pay.DeclarationOrder = d.NumOrden;
      pay.TaxCode = code;
      pay.AmountCents = cents;
      pay.PaidAt = std::chrono::system_clock::now();
      auto pv = rer::ArchiveTaxEvidence(files_.get(), kRUC, period, "PAGOS", pay.OrderNumber + ".pdf",
                                        std::string("%PDF pago ") + code + " " + period);
      ASSERT_TRUE(pv);
      pay.Source = pv->Path;
      ASSERT_TRUE(taxes_->SavePayment(ctx, company_, pay, pv->Sha256));
    }
  }

  // Figures for every month of the year up to the period's.
  void limitsThrough(const std::string& period) {
    const int month = std::stoi(period.substr(4));
    for (int mth = 1; mth <= month; ++mth) {
      // Pads single-digit months, so month 4 of 2026 becomes 202604 and not 20264.
      const std::string p = period.substr(0, 4) + (mth < 10 ? "0" : "") + std::to_string(mth);
      auto a = send("PUT", "/api/rer/limits", {{"period", p}, {"sales_cents", 100000}, {"workers_per_shift", 2}});
      ASSERT_EQ(a.status, 200) << a.raw;
    }
  }

  // A month whose checklist and tax side are complete, exported: ready to close.
  void readyMonth(const std::string& period, TaxMonth m = {}) {
    ASSERT_EQ(ensure(period).status, 200);
    taxMonth(period, m);
    for (const char* code : {"RCE", "RVIE", "FV621", "PAGO"}) completeByFlow(code, period);
    for (const char* code :
         {"DETRACCIONES", "PERCEPCIONES", "RETENCIONES", "BANCARIZACION", "PLANILLA", "OPERACIONES_ESPECIALES"}) {
      // A conditional obligation needs both an explicit "applicable": false and a note; leaving
      // either out is refused, as ObligationUpdatesByHand checks. The version is read again on
      // each pass because the previous update moved it.
      auto a = send("PUT", "/api/rer/obligation",
                    {{"period", period},
                     {"code", code},
                     {"status", "NO_APLICA"},
                     {"applicable", false},
                     {"notes", "sin operaciones"},
                     {"version", ver(period)}});
      ASSERT_EQ(a.status, 200) << a.raw;
    }
    limitsThrough(period);
    auto ex = send("POST", "/api/rer/export", {{"period", period}, {"version", ver(period)}});
    ASSERT_EQ(ex.status, 200) << ex.raw;
    ASSERT_EQ(ex.header("X-Expediente-Completo"), "true");
    // The successful export is what moves the closure to this status, so the month can then be
    // closed with the version read after this point.
    ASSERT_EQ(closure(period).Status, "LISTO_PARA_CERRAR");
  }

  fs::path dir_;
  std::shared_ptr<db::Database> db_;
  std::shared_ptr<filemanager::FileManager> files_;
  std::shared_ptr<rer::Store> rer_;
  std::shared_ptr<taxes::Store> taxes_;
  // The hook given to the rig assigns the members above, so they are declared before it. Members
  // are built in declaration order and destroyed in reverse, so those handles exist before the rig
  // does and outlive it. Moving one below this line would let its own initialisation run after the
  // hook might have set it.
  Rig rig_{options()};
  std::shared_ptr<company::Store> store_;
  Server* server_ = nullptr;
  std::int64_t company_ = 0;
};

TEST_F(RerRoutesTest, ClosureOpensOnFirstUse) {
  auto a = ensure(" 202601 ");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["closure"]["status"], "ABIERTO");
  EXPECT_EQ(a.body["closure"]["version"], 1);
  EXPECT_EQ(a.body["closure"]["ruc"], kRUC);
  // The checklist is created whole with the closure. Other tests rely on its size and order, for
  // example on LIMITES_RER being at index 4.
  ASSERT_EQ(a.body["closure"]["obligations"].size(), 12u);
  EXPECT_EQ(a.body["closure"]["obligations"][0]["code"], "RCE");
  // Here the key is absent, not null or false, which lets the page tell an undecided obligation
  // from one marked as not applicable.
  EXPECT_FALSE(a.body["closure"]["obligations"][6].contains("applicable"));
  // Opened again: the same closure, unchanged; POST takes the body's period.
  auto again = send("POST", "/api/rer/closure?period=209912", {{"period", "202601"}});
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["closure"]["id"], a.body["closure"]["id"]);
  EXPECT_EQ(again.body["closure"]["version"], 1);

  auto events = call("GET", "/api/rer/events?period=202601");
  ASSERT_EQ(events.status, 200) << events.raw;
  // Just one event after two openings: the second found the closure and recorded nothing.
  ASSERT_EQ(events.body["events"].size(), 1u);
  EXPECT_EQ(events.body["events"][0]["kind"], "EXPEDIENTE_CREADO");
  // Matched as sent: a padded period has no history.
  events = call("GET", "/api/rer/events?period=%20202601");
  ASSERT_EQ(events.status, 200);
  EXPECT_EQ(events.body["events"], base::Json::array());
}

// Every refusal that comes before the stores are touched.
TEST_F(RerRoutesTest, RequestRefusals) {
  ASSERT_EQ(ensure().status, 200);
  // An empty error means that the text is not compared, just the status. The two padded bodies are
  // well-formed JSON, one with 1,048,576 spaces in its period and one with 8,192 extra characters,
  // so they test the size limits and not the parser. In the export cases, an unknown month gives
  // 400 while a known month with version 0 gives 409, since its closure is at version 1.
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "/api/rer/closure", "", 400, "el periodo debe tener formato AAAAMM"},
      {"POST", "/api/rer/closure?period=202601", "{}", 400, "el periodo debe tener formato AAAAMM"},
      {"POST", "/api/rer/closure", "{\"period\":", 400, "Cuerpo JSON inválido"},
      {"POST", "/api/rer/closure", "[\"202601\"]", 400, "Cuerpo JSON inválido"},
      {"DELETE", "/api/rer/closure?period=202601", "", 405, "Método no permitido"},
      {"POST", "/api/rer/obligation", "{}", 405, "Método no permitido"},
      {"PUT", "/api/rer/obligation", "{\"period\":\"202601\",\"version\":\"1\"}", 400,
       "Cuerpo JSON inválido: \"version\" debe ser un número entero"},
      {"PUT", "/api/rer/obligation", "{\"period\":\"202601\",\"applicable\":\"si\"}", 400,
       "Cuerpo JSON inválido: \"applicable\" debe ser verdadero o falso"},
      {"PUT", "/api/rer/obligation", "{\"period\":\"" + std::string(std::size_t{1} << 20, ' ') + "\"}", 400,
       "Cuerpo JSON inválido"},
      {"GET", "/api/rer/limits?period=2026", "", 400, "el periodo debe tener formato AAAAMM (parámetro \"period\")"},
      {"POST", "/api/rer/limits", "{}", 405, "Método no permitido"},
      {"PUT", "/api/rer/limits", "{\"sales_cents\":1.5}", 400,
       "Cuerpo JSON inválido: \"sales_cents\" debe ser un número entero"},
      {"GET", "/api/rer/close", "", 405, "Método no permitido"},
      {"POST", "/api/rer/close", "{\"version\":true}", 400,
       "Cuerpo JSON inválido: \"version\" debe ser un número entero"},
      {"GET", "/api/rer/evidence", "", 405, "Método no permitido"},
      {"POST", "/api/rer/evidence", "no es un formulario", 400, "Formulario inválido o archivo excesivo"},
      {"POST", "/api/rer/events", "", 405, "Método no permitido"},
      {"GET", "/api/rer/export", "", 405, "Método no permitido"},
      {"POST", "/api/rer/export", "{\"period\":\"202601\",\"pad\":\"" + std::string(8 << 10, 'x') + "\"}", 400,
       "Solicitud inválida"},
      {"POST", "/api/rer/export", "{\"period\":202601}", 400, "Solicitud inválida: \"period\" debe ser texto"},
      {"POST", "/api/rer/export", "{\"period\":\"202602\",\"version\":1}", 400, "expediente RER no encontrado"},
      {"POST", "/api/rer/export", "{\"period\":\"202601\",\"version\":0}", 409,
       "El expediente cambió; vuelva a cargarlo"},
      {"GET", "/api/rer/verify-bundle", "", 405, "Método no permitido"},
      {"POST", "/api/rer/verify-bundle", "", 400, "ZIP vacío o excesivo"},
      {"POST", "/api/rer/verify-bundle", "PK no es un zip", 400, ""},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 60) << ": " << a.raw;
    EXPECT_EQ(a.body["success"], false) << c.target;
    if (!c.error.empty()) {
      EXPECT_EQ(a.body["error"], c.error) << c.method << " " << c.target;
    }
  }
  // The closure is still at the version it was opened with, so none of the requests above changed
  // it.
  EXPECT_EQ(ver(), 1);
}

// Without an active company each route answers its own text.
TEST_F(RerRoutesTest, MissingCompany) {
  struct Case {
    std::string method, target;
    int status;
    std::string error;
  };
  server_->clearActiveCompanySession();
  const Case noCompany[] = {
      {"GET", "/api/rer/closure?period=202601", 409, "No hay una empresa activa"},
      {"PUT", "/api/rer/obligation", 409, "No hay una empresa activa"},
      {"PUT", "/api/rer/limits", 409, "No hay una empresa activa"},
      {"POST", "/api/rer/close", 409, "No hay una empresa activa"},
      {"POST", "/api/rer/evidence", 409, "Empresa o expediente no disponible"},
      {"GET", "/api/rer/events?period=202601", 409, "Empresa o expediente no disponible"},
      {"POST", "/api/rer/export", 409, "Empresa o persistencia no disponible"},
  };
  for (const auto& c : noCompany) {
    // The body "{}" has no period and is not a multipart form, yet the answer is still 409. This
    // shows that the company is checked before the body is examined.
    auto b = call(c.method, c.target, "{}");
    EXPECT_EQ(b.status, c.status) << c.target;
    EXPECT_EQ(b.body["error"], c.error) << c.target;
  }
}

TEST_F(RerRoutesTest, ObligationUpdatesByHand) {
  ASSERT_EQ(ensure().status, 200);
  ASSERT_EQ(ensure("202602").status, 200);
  // Evidence archived for BANCARIZACION earlier, which a completion by hand rests on.
  auto up = evidence("BANCARIZACION", "extracto.CSV", "fecha;monto\n");
  ASSERT_EQ(up.status, 200) << up.raw;
  // Kept from before the updates, to show later that completing by hand retains the archived path
  // and hash.
  const rer::Obligation archived = obligation("BANCARIZACION");

  // An unset applicable leaves the key out of the request, which differs from sending false:
  // PLANILLA as NO_APLICA is refused without the key and accepted with false. The rows run in
  // order on one closure, and successful ones move its version, so the table holds an offset and
  // not a number: -1 is always stale.
  struct Case {
    std::string code, status;
    std::optional<bool> applicable;
    std::string notes;
    int versionDelta;  // added to the closure's current version
    std::string period;
    int want;
    std::string error;
  } cases[] = {
      {"FV621", "COMPLETADO", std::nullopt, "ya presentada", 0, "202601", 400,
       "Esta obligación se completa desde su flujo verificado, no desde el checklist"},
      {"EXPEDIENTE", "COMPLETADO", std::nullopt, "x", 0, "202601", 400,
       "Esta obligación se completa desde su flujo verificado, no desde el checklist"},
      {"FV621", "EN_PROCESO", std::nullopt, "", 0, "202601", 200, ""},
      {"PLANILLA", "COMPLETADO", true, "   ", 0, "202601", 400,
       "Documente el motivo de la revisión o de la no aplicabilidad"},
      {"PLANILLA", "NO_APLICA", false, "", 0, "202601", 400,
       "Documente el motivo de la revisión o de la no aplicabilidad"},
      {"PLANILLA", "COMPLETADO", true, "revisada", 0, "202601", 400, "archivo y SHA-256 de evidencia requeridos"},
      {"PLANILLA", "NO_APLICA", std::nullopt, "sin trabajadores", 0, "202601", 400,
       "debe indicar si la obligación condicional aplica"},
      {"PLANILLA", "NO_APLICA", false, "sin trabajadores", -1, "202601", 409,
       "el expediente fue actualizado por otra operación"},
      {"PLANILLA", "NO_APLICA", false, "sin trabajadores", 0, "202603", 400, "expediente RER no encontrado"},
      {"OTRA", "EN_PROCESO", std::nullopt, "", 0, "202601", 400, "obligación desconocida"},
      {"PLANILLA", "LISTO", true, "x", 0, "202601", 400, "estado de obligación inválido"},
      {"PLANILLA", "NO_APLICA", false, "sin trabajadores", 0, "202601", 200, ""},
      {"BANCARIZACION", "COMPLETADO", true, " extracto conciliado ", 0, "202601", 200, ""},
  };
  for (const auto& c : cases) {
    // The source, path and hash are invented on purpose. PLANILLA has no archived evidence, so its
    // completion is refused even though this body supplies a path and a hash of the right length.
    base::Json body = {{"period", c.period},
                       {"code", c.code},
                       {"status", c.status},
                       {"notes", c.notes},
                       {"source", "PAGINA"},
                       {"evidence_path", "/etc/hostname"},
                       {"evidence_hash", std::string(64, 'a')},
                       {"version", ver(c.period == "202603" ? "202601" : c.period) + c.versionDelta}};
    // Month 202603 has no closure, so its own version would read as 0. It borrows the one of
    // 202601, so that the request carries a real number and the refusal is about the missing
    // closure.
    if (c.applicable) body["applicable"] = *c.applicable;
    // Read from 202601 in every case, including the one aimed at 202603. A refused update must
    // leave this number alone, and an accepted one must raise it by exactly one.
    const auto before = ver();
    auto a = send("PUT", "/api/rer/obligation", body);
    EXPECT_EQ(a.status, c.want) << c.code << " " << c.status << ": " << a.raw;
    if (c.want != 200) {
      EXPECT_EQ(a.body["error"], c.error) << c.code << " " << c.status;
      EXPECT_EQ(ver(), before) << c.code;
      continue;
    }
    EXPECT_EQ(a.body["closure"]["version"], before + 1);
    const auto o = obligation(c.code);
    EXPECT_EQ(o.Status, c.status);
    // What the page sent as source and evidence never reaches the store.
    EXPECT_EQ(o.Source, "REVISION_MANUAL");
    EXPECT_EQ(o.EvidencePath, c.code == "BANCARIZACION" ? archived.EvidencePath : "");
    EXPECT_EQ(o.EvidenceHash, c.code == "BANCARIZACION" ? archived.EvidenceHash : "");
  }
  EXPECT_EQ(obligation("BANCARIZACION").Notes, "extracto conciliado");
  // The upload had filed a reference, but this update sent none, so the field ends up empty while
  // the evidence itself is kept.
  EXPECT_EQ(obligation("BANCARIZACION").Reference, "");
  // The other month was never touched.
  EXPECT_EQ(ver("202602"), 1);
}

TEST_F(RerRoutesTest, EvidenceUploads) {
  ASSERT_EQ(ensure().status, 200);
  // An unset version means the current one, so those rows fail for the fault they show and not for
  // being stale. Codes are case-sensitive: "planilla" is refused like a code that has its own
  // flow, while the padded " PLANILLA " of the first upload is accepted. The extension is taken
  // from the last part of the name, so "carpeta.pdf/archivo" has none.
  struct Case {
    std::string code, filename, content;
    std::optional<std::string> version;
    int status;
    std::string error;
  } cases[] = {
      {"PAGO", "a.pdf", "x", std::nullopt, 400, "Use el flujo específico para libros, declaración, pagos y expediente"},
      {"EXPEDIENTE", "a.pdf", "x", std::nullopt, 400,
       "Use el flujo específico para libros, declaración, pagos y expediente"},
      {"planilla", "a.pdf", "x", std::nullopt, 400,
       "Use el flujo específico para libros, declaración, pagos y expediente"},
      {"PLANILLA", "a.pdf", "x", " 2", 409, "El expediente cambió; vuelva a cargarlo"},
      {"PLANILLA", "a.pdf", "x", "1", 409, "El expediente cambió; vuelva a cargarlo"},
      {"PLANILLA", "", "", std::nullopt, 400, "Evidencia requerida"},
      {"PLANILLA", "boleta", "x", std::nullopt, 400, "Formato no permitido"},
      {"PLANILLA", "foto.jpeg", "x", std::nullopt, 400, "Formato no permitido"},
      {"PLANILLA", "carpeta.pdf/archivo", "x", std::nullopt, 400, "Formato no permitido"},
      {"PLANILLA", "vacia.pdf", "", std::nullopt, 400, "Evidencia vacía o excesiva"},
  };
  // A first upload moves the version past 1, so "1" above is stale.
  auto first = evidence(" PLANILLA ", "Planilla Enero.PDF", "%PDF planilla");
  ASSERT_EQ(first.status, 200) << first.raw;
  for (const auto& c : cases) {
    auto a = evidence(c.code, c.filename, c.content, c.version);
    EXPECT_EQ(a.status, c.status) << c.code << " " << c.filename << ": " << a.raw;
    EXPECT_EQ(a.body["error"], c.error) << c.code << " " << c.filename;
  }

  const auto o = obligation("PLANILLA");
  // An upload only starts the obligation. It marks it as applicable although the form has no such
  // field, and leaves completion to a later review by hand, the step ObligationUpdatesByHand takes
  // for BANCARIZACION.
  EXPECT_EQ(o.Status, "EN_PROCESO");
  EXPECT_EQ(o.Applicable, std::optional<bool>(true));
  EXPECT_EQ(o.Source, "ARCHIVO_REVISION");
  EXPECT_EQ(o.Reference, "ref-1");
  EXPECT_EQ(o.Notes, "Archivo archivado. Pendiente de revisar su contenido y correspondencia.");
  EXPECT_EQ(first.body["evidence_hash"], o.EvidenceHash);
  const fs::path path(o.EvidencePath);
  // The sender's file name is dropped: "Planilla Enero.PDF" is stored under a fixed name with its
  // extension in lower case.
  EXPECT_EQ(path.filename(), "evidencia.pdf");
  // One more folder lies between the code's folder and the file, hence the two steps up.
  EXPECT_EQ(path.parent_path().parent_path(),
            dir_ / "descargas" / "APP DESCARGAS" / "CPE" / kRUC / "202601" / "EXPEDIENTE RER" / "PLANILLA");
  EXPECT_EQ(readFile(o.EvidencePath), "%PDF planilla");
  // Owner read and write for the file, and owner-only access to its folder: no other user of the
  // machine can open archived evidence.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // New evidence makes an earlier export out of date, and the route records that on EXPEDIENTE
  // itself.
  EXPECT_EQ(obligation("EXPEDIENTE").Notes, "Datos actualizados: regenere el expediente");

  // A month without a closure, and a closed one, take no evidence.
  auto none = evidence("PLANILLA", "a.pdf", "x", "1", "202605");
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body["error"], "Expediente inexistente o cerrado");
}

TEST_F(RerRoutesTest, LimitsRecordedForTheActiveCompany) {
  // The company_id of 999 is ignored in favour of the active company. No closure has been opened
  // beforehand, so this request also shows that recording limits opens one.
  auto a = send("PUT", "/api/rer/limits",
                {{"company_id", 999},
                 {"period", " 202601 "},
                 {"sales_cents", 123456},
                 {"purchases_cents", 1000},
                 {"fixed_assets_cents", 50},
                 {"workers_per_shift", 3},
                 {"excluded_activity", false},
                 {"source", "manual"}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["limits"]["company_id"], company_);
  EXPECT_EQ(a.body["limits"]["sales_cents"], 123456);
  EXPECT_EQ(a.body["limits"]["complete"], true);
  // The closure was opened for the month and its LIMITES_RER re-synchronised.
  EXPECT_EQ(a.body["closure"]["period"], "202601");
  EXPECT_EQ(a.body["closure"]["obligations"][4]["code"], "LIMITES_RER");
  EXPECT_EQ(a.body["closure"]["obligations"][4]["status"], "COMPLETADO");
  EXPECT_FALSE(a.body.contains("warning"));

  auto read = call("GET", "/api/rer/limits?period=%20202602");
  ASSERT_EQ(read.status, 200) << read.raw;
  // February needs figures for two months and just January has them, so the year to date stays
  // incomplete. The padded period is trimmed here, unlike in the events route.
  EXPECT_EQ(read.body["limits"]["months_recorded"], 1);
  EXPECT_EQ(read.body["limits"]["complete"], false);
  EXPECT_EQ(read.body["limits"]["level"], "INCOMPLETO");

  auto bad = send("PUT", "/api/rer/limits", {{"period", "202601"}, {"sales_cents", -1}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "datos de límites RER inválidos");
  bad = send("PUT", "/api/rer/limits", {{"period", "2026-01"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "el periodo debe tener formato AAAAMM");

  // Another company's figures stay its own.
  const auto other = addCompany("20999999991", "OTRA SAC");
  // Reading a company that has no figures succeeds with zero months recorded; it is not an error.
  auto theirs = rer_->GetAnnualLimits(base::Context::Background(), other, "202601");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->MonthsRecorded, 0);
}

// Closing checks the tax side step by step, each month showing one fault;
// a refused close changes nothing.
TEST_F(RerRoutesTest, CloseStepsInOrder) {
  // Each fault has a month to itself, so one cannot hide another. One cent is enough to fail:
  // 180.01 declared against 180, or 1499 and 1501 cents paid against 1500. In 202604 the payment
  // of 2900 matches the declared 29, so the mismatch with the approved 30 is the only fault left.
  struct Case {
    std::string period;
    TaxMonth month;
    bool tamperDeclaration;
    std::string error;
  } cases[] = {
      {"202601", {.approved = false}, false, "Falta una liquidación aprobada y su declaración presentada"},
      {"202602", {}, true, "la evidencia fue modificada: SHA-256 no coincide"},
      {"202603", {.box188 = 180.01}, false, "La declaración presentada no coincide con la última liquidación aprobada"},
      // Perceptions of 120.40 and 30.10 are 120 + 30 on the form: 188 =
      // 180 - 150 = 30, never 29 (the cents summed first).
      {"202604",
       {.box188 = 29, .igvPaid = 2900, .percepciones = 120.40, .saldoPercepAnt = 30.10},
       false,
       "La declaración presentada no coincide con la última liquidación aprobada"},
      {"202605", {.rentaPaid = 1499}, false, "La declaración y los pagos persistidos no están conciliados"},
      // Overpaid is not settled either.
      {"202606", {.rentaPaid = 1501}, false, "La declaración y los pagos persistidos no están conciliados"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(ensure(c.period).status, 200);
    taxMonth(c.period, c.month);
    // The temporary stream is closed at the end of this statement, so the extra byte is on disk
    // before the close request hashes the file. The stored hash is still that of the original
    // content.
    if (c.tamperDeclaration) std::ofstream(declPath_, std::ios::app) << "x";
    const auto before = closure(c.period);
    auto a = send("POST", "/api/rer/close", {{"period", c.period}, {"version", before.Version}});
    EXPECT_EQ(a.status, 409) << c.period << ": " << a.raw;
    EXPECT_EQ(a.body["error"], c.error) << c.period;
    EXPECT_EQ(closure(c.period).Version, before.Version);
  }
  // No records at all.
  auto a = send("POST", "/api/rer/close", {{"period", "202607"}, {"version", 1}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "Falta una liquidación aprobada y su declaración presentada");
  a = send("POST", "/api/rer/close", {{"period", "2026-07"}, {"version", 1}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "periodo inválido");

  // The tax side in order, the checklist not: the store refuses.
  ASSERT_EQ(ensure("202608").status, 200);
  taxMonth("202608");
  a = send("POST", "/api/rer/close", {{"period", "202608"}, {"version", ver("202608")}});
  EXPECT_EQ(a.status, 400) << a.raw;
  EXPECT_EQ(a.body["error"], "el expediente tiene obligaciones pendientes");
  // The checklist is still pending here as well, so the 409 shows that a stale version is reported
  // ahead of unfinished obligations.
  a = send("POST", "/api/rer/close", {{"period", "202608"}, {"version", ver("202608") - 1}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "el expediente fue actualizado por otra operación");
}

// The approved figure the closing compares with the declaration is the
// form's: every box rounded to whole soles before the sums.
TEST_F(RerRoutesTest, CloseComparesTheFormsWholeSoles) {
  // Adding the cents first would give 150.50, which rounds to 151 and leaves 29. Rounding each box
  // gives 120 + 30 = 150 and leaves 30, the figure declared and paid here, so the close goes
  // through.
  readyMonth("202604", {.box188 = 30, .igvPaid = 3000, .percepciones = 120.40, .saldoPercepAnt = 30.10});
  auto a = send("POST", "/api/rer/close", {{"period", "202604"}, {"version", closure("202604").Version}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["closure"]["status"], "CERRADO");
}

// A complete month: exported (EXPEDIENTE completed, the copy archived),
// verified, closed; afterwards writes are refused and reads work.
TEST_F(RerRoutesTest, ExportVerifyAndClose) {
  readyMonth("202602");
  const rer::Closure ready = closure("202602");
  const auto exp = obligation("EXPEDIENTE", "202602");
  EXPECT_EQ(exp.Status, "COMPLETADO");
  EXPECT_EQ(exp.Source, "EXPEDIENTE_ZIP_VERIFICADO");
  // The reference names the version that was exported. Completing EXPEDIENTE then raised the
  // closure by one, so the bundle's version is one behind the current one.
  EXPECT_EQ(exp.Reference, "v" + std::to_string(ready.Version - 1));
  EXPECT_EQ(exp.Notes, "Manifiesto y evidencias SHA-256 verificados.");
  const fs::path copy(exp.EvidencePath);
  EXPECT_EQ(copy.filename(), "expediente.zip");
  // As with uploaded evidence, each copy has a folder of its own below the code's folder, so a
  // later export does not overwrite it.
  EXPECT_EQ(copy.parent_path().parent_path().filename(), "EXPEDIENTE");

  // The archived copy verifies and names the month.
  const std::string zip = readFile(exp.EvidencePath);
  auto v = call("POST", "/api/rer/verify-bundle", zip, "application/zip");
  ASSERT_EQ(v.status, 200) << v.raw;
  EXPECT_EQ(v.body["message"],
            "Integridad verificada; no acredita autenticidad SUNAT ni restaura automáticamente la base de datos");
  EXPECT_EQ(v.body["manifest"]["ruc"], kRUC);
  EXPECT_EQ(v.body["manifest"]["period"], "202602");
  auto m = rer::VerifyBundle(zip).value();
  for (const char* name : {"closure.json", "events.json", "tax-records.json", "limits.json"})
    EXPECT_TRUE(m.Files.contains(name)) << name;
  // The evidence of RCE, RVIE, FV621 and PAGO, the declaration, the two
  // payments and the approved liquidation's source, each once however often
  // the history repeats it.
  std::size_t evidenceEntries = 0;
  // Each comparison adds 0 or 1. The expected total is 4 flow files + 1 declaration + 2 payments +
  // 1 source = 8.
  for (const auto& [name, hash] : m.Files) evidenceEntries += name.starts_with("evidence/");
  EXPECT_EQ(evidenceEntries, 8u);

  // Tampered copies are refused; nothing is restored.
  // One byte flipped inside the first entry's compressed data.
  std::string flipped = zip;
  // In a ZIP local header the name length is a little-endian 16-bit number at offsets 26 and 27,
  // and the fixed part is 30 bytes long. A name of 12 characters puts the changed byte at 30 + 12
  // + 4 = 46. The casts stop a byte of 0x80 or more from being sign-extended before the shift.
  const std::size_t nameLength = static_cast<unsigned char>(zip[26]) | static_cast<unsigned char>(zip[27]) << 8;
  flipped[30 + nameLength + 4] ^= 0x01;
  v = call("POST", "/api/rer/verify-bundle", flipped, "application/zip");
  EXPECT_EQ(v.status, 400);
  // One byte more than 100 MiB, that is 104,857,601 bytes. The error differs from that of an
  // unreadable archive, so this checks the size limit.
  v = call("POST", "/api/rer/verify-bundle", std::string((std::size_t{100} << 20) + 1, 'P'), "application/zip");
  EXPECT_EQ(v.status, 400);
  EXPECT_EQ(v.body["error"], "ZIP excesivo o ilegible");

  auto a = send("POST", "/api/rer/close", {{"period", "202602"}, {"version", ready.Version}});
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["closure"]["status"], "CERRADO");
  EXPECT_EQ(a.body["closure"]["version"], ready.Version + 1);

  // Closed: checklist, evidence and limits writes refused; reads work; an
  // export answers the ZIP and changes nothing.
  a = send("PUT", "/api/rer/obligation",
           {{"period", "202602"},
            {"code", "PLANILLA"},
            {"status", "NO_APLICA"},
            {"applicable", false},
            {"notes", "x"},
            {"version", ready.Version + 1}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "el expediente está cerrado");
  a = evidence("PLANILLA", "a.pdf", "x", std::nullopt, "202602");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "Expediente inexistente o cerrado");
  // The request is for January, but the closed month is February. January's sales are part of
  // February's running total, so changing them would alter figures that are already closed.
  a = send("PUT", "/api/rer/limits", {{"period", "202601"}, {"sales_cents", 5}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["error"], "el acumulado afecta un expediente cerrado; requiere rectificación controlada");
  // Still the amount that limitsThrough recorded, so the refused request wrote nothing.
  EXPECT_EQ(rer_->GetAnnualLimits(base::Context::Background(), company_, "202601")->SalesCents, 100000);
  EXPECT_EQ(ensure("202602").status, 200);
  EXPECT_EQ(call("GET", "/api/rer/limits?period=202602").status, 200);
  auto ex = send("POST", "/api/rer/export", {{"period", "202602"}, {"version", ready.Version + 1}});
  ASSERT_EQ(ex.status, 200) << ex.raw;
  EXPECT_EQ(ex.header("X-Expediente-Completo"), "true");
  EXPECT_EQ(ex.header("Content-Type"), "application/zip");
  EXPECT_EQ(ex.header("Content-Disposition"), "attachment; filename=\"RER_20100000001_202602.zip\"");
  EXPECT_EQ(closure("202602").Version, ready.Version + 1);
  auto events = call("GET", "/api/rer/events?period=202602");
  // The closing is still the last event, so the export made after it left no trace in the history.
  EXPECT_EQ(events.body["events"].back()["kind"], "EXPEDIENTE_CERRADO");

  // The dossier of another company is intact but not this one's.
  const auto other = addCompany("20999999991", "OTRA SAC");
  server_->Workspace().activateCompanySession(other, "20999999991", "OTRA SAC");
  v = call("POST", "/api/rer/verify-bundle", zip, "application/zip");
  EXPECT_EQ(v.status, 409);
  EXPECT_EQ(v.body["error"], "El expediente no corresponde a la empresa activa");
}

// What keeps an export from completing the dossier, and what fails it.
TEST_F(RerRoutesTest, ExportCompleteness) {
  // Checklist complete but the latest version not approved: the ZIP, false,
  // EXPEDIENTE untouched, the copy archived all the same.
  ASSERT_EQ(ensure().status, 200);
  // The approval is the one thing missing from this month. The steps below repeat those of
  // readyMonth, which cannot be used because it expects its export to be complete.
  taxMonth("202601", {.approved = false});
  for (const char* code : {"RCE", "RVIE", "FV621", "PAGO"}) completeByFlow(code);
  for (const char* code :
       {"DETRACCIONES", "PERCEPCIONES", "RETENCIONES", "BANCARIZACION", "PLANILLA", "OPERACIONES_ESPECIALES"}) {
    ASSERT_EQ(send("PUT", "/api/rer/obligation",
                   {{"period", "202601"},
                    {"code", code},
                    {"status", "NO_APLICA"},
                    {"applicable", false},
                    {"notes", "sin operaciones"},
                    {"version", ver()}})
                  .status,
              200);
  }
  limitsThrough("202601");
  const auto v = ver();
  auto ex = send("POST", "/api/rer/export", {{"period", "202601"}, {"version", v}});
  ASSERT_EQ(ex.status, 200) << ex.raw;
  EXPECT_EQ(ex.header("X-Expediente-Completo"), "false");
  // An incomplete export is read-only for the closure: the version does not move, so the caller
  // can carry on with the number it already has.
  EXPECT_EQ(ver(), v);
  EXPECT_EQ(obligation("EXPEDIENTE").Status, "PENDIENTE");
  const fs::path copies =
      dir_ / "descargas" / "APP DESCARGAS" / "CPE" / kRUC / "202601" / "EXPEDIENTE RER" / "EXPEDIENTE";
  // Counts the folders directly under EXPEDIENTE. There is one for each archived copy, so a single
  // export leaves one.
  EXPECT_EQ(std::distance(fs::directory_iterator(copies), fs::directory_iterator()), 1);
  // The raw response is the ZIP itself. An incomplete dossier is still an intact bundle with valid
  // hashes; completeness is reported only in the header.
  EXPECT_TRUE(rer::VerifyBundle(ex.raw));

  // An overpaid month exports, but not as complete.
  ASSERT_EQ(ensure("202603").status, 200);
  taxMonth("202603", {.igvPaid = 18001});
  ex = send("POST", "/api/rer/export", {{"period", "202603"}, {"version", ver("202603")}});
  ASSERT_EQ(ex.status, 200) << ex.raw;
  EXPECT_EQ(ex.header("X-Expediente-Completo"), "false");

  // An evidence file gone from disk fails the export.
  auto up = evidence("PLANILLA", "p.txt", "planilla");
  ASSERT_EQ(up.status, 200) << up.raw;
  // The database still refers to the file, so the export finds the gap when it reads the evidence.
  // It answers 409 instead of leaving the file out of the bundle.
  fs::remove(obligation("PLANILLA").EvidencePath);
  ex = send("POST", "/api/rer/export", {{"period", "202601"}, {"version", ver()}});
  EXPECT_EQ(ex.status, 409);
  EXPECT_TRUE(std::string(ex.body["error"]).starts_with("evidencia inaccesible: ")) << ex.raw;
}

// A store that cannot be read is a fault of ours, not the caller's mistake:
// routes that refuse a bad period or a missing dossier with 400 answer it
// with 500 and the generic text, never the database's words.
TEST_F(RerRoutesTest, AStoreFaultIsNotTheCallersMistake) {
  ASSERT_EQ(ensure("202601").status, 200);
  // Read before the tables are renamed: afterwards ver() could not read the closure and would
  // return 0. The same number is passed explicitly to the evidence upload at the end for that
  // reason.
  const auto v = ver();
  {
    // The inner block returns the connection before any request is made, so the test does not hold
    // it while the routes need one of their own.
    auto lease = db_->Acquire(base::Context::Background());
    ASSERT_TRUE(lease);
    // Renaming makes each query on these tables fail while the connection itself keeps working.
    // Two tables are needed because the checklist and the annual figures are stored apart.
    ASSERT_TRUE(lease->Exec("ALTER TABLE rer_obligations RENAME TO rer_obligations_gone"));
    ASSERT_TRUE(lease->Exec("ALTER TABLE rer_annual_accumulators RENAME TO rer_annual_gone"));
  }
  // A null body marks a request sent without one. The other rows carry valid data and the right
  // version, so nothing in them could earn a 400 or a 409.
  struct Case {
    std::string method, target;
    base::Json body;
  } cases[] = {
      {"GET", "/api/rer/closure?period=202601", nullptr},
      {"PUT",
       "/api/rer/obligation",
       {{"period", "202601"}, {"code", "FV621"}, {"status", "EN_PROCESO"}, {"notes", "x"}, {"version", v}}},
      {"GET", "/api/rer/limits?period=202601", nullptr},
      {"PUT", "/api/rer/limits", {{"period", "202601"}, {"sales_cents", 100}}},
      {"POST", "/api/rer/export", {{"period", "202601"}, {"version", v}}},
  };
  for (const auto& c : cases) {
    auto a = c.body.is_null() ? call(c.method, c.target) : send(c.method, c.target, c.body);
    EXPECT_EQ(a.status, 500) << c.method << " " << c.target << ": " << a.raw;
    EXPECT_EQ(a.body["error"], std::string(api::kInternalFailureMessage)) << c.method << " " << c.target;
  }
  // A valid code, file type and version take the upload past its own refusals, so the failing
  // store is what decides the answer.
  auto up = evidence("PLANILLA", "a.pdf", "x", std::to_string(v));
  EXPECT_EQ(up.status, 500) << up.raw;
  EXPECT_EQ(up.body["error"], std::string(api::kInternalFailureMessage));
}

}  // namespace
}  // namespace qv::rer
