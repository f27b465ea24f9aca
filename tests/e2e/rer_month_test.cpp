// One RER month on the running executable against a fake SIRE, a fake
// due-date calendar and declaration and payment PDFs: proposals and drafts,
// the preliminary liquidation, SUNAT's state of both registers, approval,
// the presented declaration and payments, reconciliation, limits, evidence
// and the checklist by hand, the dossier exported and verified, and the
// close; then a closed month refuses writes, and in a second month one
// edited evidence file stops export and close.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e/harness.h"
#include "fakes/fake_server.h"
#include "fakes/sire_fake.h"
#include "fakes/sunat_fake.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kRUC = "20123456789";

std::string Source(const std::string& rel) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Json Body(const net::Response& r) {
  auto j = Json::parse(r.body, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.status << " " << r.body;
  return j;
}

std::string Header(const net::Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

// Rows of one column of the stopped or running server's database.
std::vector<std::string> Column(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::vector<std::string> out;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(h) << ": " << sql;
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    auto t = sqlite3_column_text(st, 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

class Month {
 public:
  Month() {
    sunat.AutoIssueTokens();
    web.Script("GET", "/orientacion/cronogramas/2025/cObligacionMensual2025.html",
               {fakes::FakeResponse{200, {}, Source("src/taxcalendar/testdata/cronograma_2025.html"), "text/html"}});
    auto hosts = SunatFakeHosts(sunat.SecurityURL(), sunat.APIURL());
    hosts["QUORVANE_SUNAT_SIRE_URL"] = sire.URL();
    hosts["QUORVANE_SUNAT_WEB_URL"] = web.URL();
    s = std::make_unique<DesktopServer>(std::vector<std::string>{}, hosts);
  }

  net::Response Send(const std::string& method, const std::string& path, const std::string& body,
                     const std::string& type = "application/json") {
    return e2e::Send(s->browser, s->port, path, {{"Content-Type", type}}, method, body);
  }
  net::Response Post(const std::string& path, const Json& body) { return Send("POST", path, body.dump()); }
  net::Response Put(const std::string& path, const Json& body) { return Send("PUT", path, body.dump()); }

  net::Response Upload(const std::string& path, const std::string& filename, const std::string& bytes,
                       const std::vector<std::pair<std::string, std::string>>& fields) {
    const std::string b = "----limiteE2E";
    std::string body;
    for (const auto& [k, v] : fields)
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
    return Send("POST", path, body, "multipart/form-data; boundary=" + b);
  }

  Json Closure(const std::string& period) { return Body(s->Get("/api/rer/closure?period=" + period))["closure"]; }
  std::int64_t Version(const std::string& period) { return Closure(period)["version"].get<std::int64_t>(); }
  Json Obligation(const std::string& period, const std::string& code) {
    const Json c = Closure(period);
    for (const auto& o : c["obligations"])
      if (o["code"] == code) return o;
    return Json();
  }

  void Offer(const std::string& book, const std::string& period, const std::string& ticket, const std::string& fixture) {
    fakes::FakeSIRE::Ticket t;
    t.number = ticket;
    t.period = period;
    t.bookCode = book == "RCE" ? "080000" : "140000";
    t.files = {{ticket + ".zip", "", ""}};
    sire.ExpectProposalExport(book, period, t);
    sire.SetArchive(ticket + ".zip", Source("tests/fixtures/proposals/" + fixture));
  }

  void SetState(const std::string& period, const std::string& code, const std::string& description) {
    sire.SetPeriodRows("080000", {{period, code, description}});
    sire.SetPeriodRows("140000", {{period, code, description}});
  }

  fakes::SunatFake sunat;
  fakes::FakeSIRE sire;
  fakes::FakeServer web;
  std::unique_ptr<DesktopServer> s;
  std::int64_t context = 0;
};


// Whole soles and cents as the PDFs print them: "1,234.50".
std::string Amount(std::int64_t cents) {
  std::string whole = std::to_string(cents / 100);
  for (int i = static_cast<int>(whole.size()) - 3; i > 0; i -= 3) whole.insert(static_cast<size_t>(i), ",");
  const std::int64_t c = cents % 100;
  return whole + "." + (c < 10 ? "0" : "") + std::to_string(c);
}

// A PDF written by the fixture generator with figures of this run.
std::string GeneratedPDF(const fs::path& dir, const std::vector<std::string>& args) {
  static int n = 0;
  const fs::path out = dir / ("gen" + std::to_string(++n) + ".pdf");
  std::string cmd = "python3 '" + std::string(QV_SOURCE_DIR) + "/tests/fixtures/gen/gen_pdf.py' " + args[0] + " '" +
                    out.string() + "'";
  for (size_t i = 1; i < args.size(); ++i) cmd += " '" + args[i] + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return ReadText(out);
}

// Works one month from the proposals to a dossier ready to close: returns
// the closure version after the complete export.
void WorkMonth(Month& m, const std::string& period) {
  m.Offer("RCE", period, "R" + period, "rce_small.zip");
  m.Offer("RVIE", period, "V" + period, "rvie_utf8.zip");
  for (const std::string book : {"RCE", "RVIE"}) {
    auto d = m.Post("/api/sire/proposal/download", {{"periodo", period}, {"libro", book}});
    ASSERT_EQ(d.status, 200) << d.body;
    auto draft = m.s->Get("/api/sire/draft?book=" + book + "&period=" + period);
    ASSERT_EQ(draft.status, 200) << draft.body;
  }

  // The preliminary liquidation, version 1.
  auto pre = m.Post("/api/taxes/preliminar", {{"period", period}});
  ASSERT_EQ(pre.status, 200) << pre.body;
  Json records = Body(m.s->Get("/api/taxes/records?period=" + period))["records"];
  ASSERT_EQ(records["versions"].size(), 1u);
  EXPECT_EQ(records["versions"][0]["number"], 1);

  // SUNAT has generated neither register yet; then both are, and the
  // checklist follows SUNAT's word.
  m.SetState(period, "0", "No generado");
  for (const std::string book : {"RCE", "RVIE"}) {
    auto st = m.Post("/api/sire/period-state", {{"book", book}, {"period", period}});
    ASSERT_EQ(st.status, 200) << st.body;
    EXPECT_EQ(Body(st)["status"]["classification"], "not_generated") << st.body;
  }
  m.SetState(period, "1", "Presentado");
  auto status = m.Post("/api/sire/period-status", {{"period", period}});
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(m.Obligation(period, "RCE")["status"], "COMPLETADO");
  EXPECT_EQ(m.Obligation(period, "RVIE")["status"], "COMPLETADO");

  // The stored version approved.
  Json p = Body(pre)["preliminar"];
  p["context_version"] = m.context;
  auto approved = m.Post("/api/taxes/version",
                         {{"preliminar", p}, {"expected_version", 1}, {"approved", true}, {"reason", "revisada"}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  const Json cents = Body(approved)["version"]["amounts_cents"];
  const std::int64_t igv = cents.value("igv_a_pagar", std::int64_t{0});
  const std::int64_t renta = cents.value("renta_a_pagar", std::int64_t{0});

  // The presented declaration with the approved figures, and its payments.
  const std::string order = "10000000" + period.substr(4);
  auto decl = GeneratedPDF(m.s->dir.path, {"declaration", kRUC, period, order, "12/02/2025",
                                           "188=" + Amount(igv), "324=" + Amount(renta)});
  auto filed = m.Upload("/api/taxes/upload-pdt", "DET_0621.pdf", decl, {{"purpose", "presented"}, {"period", period}});
  ASSERT_EQ(filed.status, 200) << filed.body;
  int n = 0;
  for (auto [tax, amount] : {std::pair{"1011", igv}, std::pair{"3111", renta}}) {
    if (amount == 0) continue;
    auto pdf = GeneratedPDF(m.s->dir.path, {"receipt", kRUC, period, "88" + period + std::to_string(n++), tax,
                                            Amount(amount), "14/02/2025", order});
    auto paid = m.Upload("/api/taxes/upload-payment", "pago.pdf", pdf, {{"period", period}});
    ASSERT_EQ(paid.status, 200) << paid.body;
  }
  auto rec = m.Post("/api/taxes/reconcile", {{"period", period}});
  ASSERT_EQ(rec.status, 200) << rec.body;
  EXPECT_EQ(Body(rec)["reconciliation"]["completed"], true) << rec.body;
  EXPECT_EQ(m.Obligation(period, "PAGO")["status"], "COMPLETADO");

  // The month's limit figures; the earlier months of the year were recorded
  // with their own month, so the year is complete through this one.
  auto l = m.Put("/api/rer/limits", {{"period", period}, {"sales_cents", 150000}, {"purchases_cents", 90000},
                                     {"fixed_assets_cents", 0}, {"workers_per_shift", 2}});
  ASSERT_EQ(l.status, 200) << l.body;
  EXPECT_EQ(Body(l)["limits"]["complete"], true) << l.body;
  EXPECT_EQ(m.Obligation(period, "LIMITES_RER")["status"], "COMPLETADO");

  // Evidence for the payroll, reviewed and completed; the rest do not apply.
  auto ev = m.Upload("/api/rer/evidence", "Planilla Febrero.PDF", "%PDF planilla " + period,
                     {{"period", period}, {"code", "PLANILLA"}, {"version", std::to_string(m.Version(period))},
                      {"reference", "PLAME " + period}});
  ASSERT_EQ(ev.status, 200) << ev.body;
  auto done = m.Put("/api/rer/obligation", {{"period", period}, {"code", "PLANILLA"}, {"status", "COMPLETADO"},
                                            {"applicable", true}, {"notes", "planilla revisada"},
                                            {"version", m.Version(period)}});
  ASSERT_EQ(done.status, 200) << done.body;
  for (const char* code : {"DETRACCIONES", "PERCEPCIONES", "RETENCIONES", "BANCARIZACION", "OPERACIONES_ESPECIALES"}) {
    auto na = m.Put("/api/rer/obligation", {{"period", period}, {"code", code}, {"status", "NO_APLICA"},
                                            {"applicable", false}, {"notes", "sin operaciones en el mes"},
                                            {"version", m.Version(period)}});
    ASSERT_EQ(na.status, 200) << na.body;
  }

  auto ex = m.Post("/api/rer/export", {{"period", period}, {"version", m.Version(period)}});
  ASSERT_EQ(ex.status, 200) << ex.body;
  EXPECT_EQ(Header(ex, "X-Expediente-Completo"), "true");
  EXPECT_EQ(Header(ex, "Content-Disposition"), "attachment; filename=\"RER_" + std::string(kRUC) + "_" + period + ".zip\"");
  EXPECT_EQ(m.Closure(period)["status"], "LISTO_PARA_CERRAR");
  // The archived copy is the answer's bytes and verifies.
  const Json copy = m.Obligation(period, "EXPEDIENTE");
  EXPECT_EQ(copy["status"], "COMPLETADO");
  EXPECT_EQ(ReadText(copy["evidence_path"].get<std::string>()), ex.body);
  auto verified = m.Send("POST", "/api/rer/verify-bundle", ex.body, "application/zip");
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(Body(verified)["message"],
            "Integridad verificada; no acredita autenticidad SUNAT ni restaura automáticamente la base de datos");
  EXPECT_EQ(Body(verified)["manifest"]["period"], period);
}

TEST(RerMonth, OneMonthClosedAndASecondBlockedByEditedEvidence) {
  Month m;
  ASSERT_GT(m.s->port, 0) << m.s->proc->Stderr();
  ASSERT_EQ(Body(m.s->Get("/api/session"))["guest_mode"], true);  // the guest session
  auto saved = m.Post("/api/companies", {{"ruc", kRUC}, {"razon_social", "Comercial Andina SAC"},
                                         {"usuario_sol", "MODDATOS"}, {"clave_sol", "clave"}, {"client_id", "cid-1"},
                                         {"client_secret", "sec-1"}, {"regimen", "RER"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto selected = m.Post("/api/companies/select", {{"id", Body(saved)["id"]}});
  ASSERT_EQ(selected.status, 200) << selected.body;
  m.context = Body(selected)["context_version"].get<std::int64_t>();

  const std::string jan = "202501";
  ASSERT_NO_FATAL_FAILURE(WorkMonth(m, jan));
  auto closed = m.Post("/api/rer/close", {{"period", jan}, {"version", m.Version(jan)}});
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(Body(closed)["closure"]["status"], "CERRADO");

  // Closed: tax writes, checklist, evidence and limits refused; reads work.
  auto pdf = GeneratedPDF(m.s->dir.path, {"receipt", kRUC, jan, "8899999999", "1011", "1.00", "20/02/2025", "1000000001"});
  auto late = m.Upload("/api/taxes/upload-payment", "pago.pdf", pdf, {{"period", jan}});
  EXPECT_EQ(late.status, 409) << late.body;
  EXPECT_EQ(Body(late)["error"], "el expediente está cerrado; no se puede modificar");
  const std::int64_t final = m.Version(jan);
  auto by_hand = m.Put("/api/rer/obligation", {{"period", jan}, {"code", "PLANILLA"}, {"status", "EN_PROCESO"},
                                               {"applicable", true}, {"version", final}});
  EXPECT_EQ(by_hand.status, 400);
  EXPECT_EQ(Body(by_hand)["error"], "el expediente está cerrado");
  auto ev = m.Upload("/api/rer/evidence", "otra.pdf", "%PDF",
                     {{"period", jan}, {"code", "PLANILLA"}, {"version", std::to_string(final)}});
  EXPECT_EQ(ev.status, 409);
  EXPECT_EQ(Body(ev)["error"], "Expediente inexistente o cerrado");
  auto limits = m.Put("/api/rer/limits", {{"period", jan}, {"sales_cents", 1}});
  EXPECT_EQ(limits.status, 400);
  EXPECT_EQ(Body(limits)["error"], "el acumulado afecta un expediente cerrado; requiere rectificación controlada");
  EXPECT_EQ(m.Version(jan), final);
  EXPECT_EQ(m.s->Get("/api/rer/limits?period=" + jan).status, 200);
  EXPECT_EQ(m.s->Get("/api/taxes/records?period=" + jan).status, 200);
  auto events = Body(m.s->Get("/api/rer/events?period=" + jan))["events"];
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["kind"], "EXPEDIENTE_CREADO");
  EXPECT_EQ(events.back()["kind"], "EXPEDIENTE_CERRADO");

  // The rows, and the evidence tree with its names and modes.
  const fs::path db = m.s->dir.path / "data" / "quorvane.db";
  EXPECT_EQ(Column(db, "SELECT status FROM rer_closures WHERE period = '202501'"), std::vector<std::string>{"CERRADO"});
  EXPECT_EQ(Column(db, "SELECT o.status FROM rer_obligations o JOIN rer_closures c ON c.id = o.closure_id "
                       "WHERE c.period = '202501' AND o.status NOT IN ('COMPLETADO', 'NO_APLICA')"),
            std::vector<std::string>{});
  EXPECT_EQ(Column(db, "SELECT count(*) FROM rer_events e JOIN rer_closures c ON c.id = e.closure_id "
                       "WHERE c.period = '202501'"),
            std::vector<std::string>{std::to_string(events.size())});
  const fs::path dossier = m.s->dir.path / "dl" / "APP DESCARGAS" / "CPE" / kRUC / jan / "EXPEDIENTE RER";
  std::map<std::string, std::vector<std::string>> names;  // category -> file names
  for (auto it = fs::recursive_directory_iterator(dossier); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), dossier);
    if (it->is_directory()) {
      EXPECT_EQ(Mode(it->path()) & 0777, 0700u) << rel;
    } else {
      EXPECT_EQ(Mode(it->path()) & 0777, 0600u) << rel;
      names[rel.begin()->string()].push_back(it->path().filename().string());
    }
  }
  EXPECT_EQ(names["PLANILLA"], std::vector<std::string>{"evidencia.pdf"});
  EXPECT_EQ(names["EXPEDIENTE"], std::vector<std::string>{"expediente.zip"});
  EXPECT_EQ(names["FV621"], std::vector<std::string>{"DET_0621.pdf"});
  EXPECT_EQ(names["FUENTES_SIRE"].size(), 2u);
  EXPECT_FALSE(names["FUENTES_621"].empty());
  EXPECT_FALSE(names["PAGOS"].empty());

  // February, ready to close, until one evidence file is edited on disk.
  const std::string feb = "202502";
  ASSERT_NO_FATAL_FAILURE(WorkMonth(m, feb));
  const std::string planilla = m.Obligation(feb, "PLANILLA")["evidence_path"];
  { std::ofstream(planilla, std::ios::app) << " "; }
  auto ex = m.Post("/api/rer/export", {{"period", feb}, {"version", m.Version(feb)}});
  EXPECT_EQ(ex.status, 409) << ex.body;
  EXPECT_EQ(Body(ex)["error"], "la evidencia fue modificada: SHA-256 no coincide");
  auto refused = m.Post("/api/rer/close", {{"period", feb}, {"version", m.Version(feb)}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(Body(refused)["error"], "PLANILLA: la evidencia fue modificada: SHA-256 no coincide");
  EXPECT_EQ(m.Closure(feb)["status"], "LISTO_PARA_CERRAR");

  m.s->proc->Signal(SIGINT);
  EXPECT_EQ(m.s->proc->Wait(15s), std::optional<int>(0));
}

}  // namespace
}  // namespace qv::e2e
