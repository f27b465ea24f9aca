// One RER month on the running executable against a fake SIRE, a fake
// due-date calendar and declaration and payment PDFs: proposals and drafts,
// the preliminary liquidation, SUNAT's state of both registers, the sales
// proposal accepted and the purchases register requested, approval,
// the presented declaration and payments, reconciliation, limits, evidence
// and the checklist by hand, the dossier exported and verified, and the
// close; then a closed month refuses writes, and in a second month one
// edited evidence file stops export and close.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "e2e/month.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRUC = kMonthRUC;

// Works one month from the proposals to a dossier ready to close: returns
// the closure version after the complete export.
void WorkMonth(Month& m, const std::string& period) {
  ASSERT_NO_FATAL_FAILURE(m.DownloadProposals(period));

  // The preliminary liquidation, version 1.
  auto pre = m.Post("/api/taxes/preliminar", {{"period", period}});
  ASSERT_EQ(pre.status, 200) << pre.body;
  Json records = JsonBody(m.s->Get("/api/taxes/records?period=" + period))["records"];
  ASSERT_EQ(records["versions"].size(), 1u);
  EXPECT_EQ(records["versions"][0]["number"], 1);

  // SUNAT has generated neither register yet; then both are, and the
  // checklist follows SUNAT's word.
  m.SetState(period, "0", "No generado");
  for (const std::string book : {"RCE", "RVIE"}) {
    auto st = m.Post("/api/sire/period-state", {{"book", book}, {"period", period}});
    ASSERT_EQ(st.status, 200) << st.body;
    EXPECT_EQ(JsonBody(st)["status"]["classification"], "not_generated") << st.body;
  }
  // The sales proposal accepted and the purchases register requested at
  // SUNAT, each only after its phrase was typed exactly.
  using Op = fakes::FakeSIRE::Registration;
  auto calls = [&](Op op) {
    size_t n = 0;
    for (const auto& r : m.sire.Registrations(op)) n += r.path == fakes::FakeSIRE::RegistrationPath(op, period);
    return n;
  };
  auto accepted = m.Post("/api/sire/proposal/accept",
                         {{"book", "rvie"}, {"period", period}, {"confirmation", " ACEPTAR RVIE " + period + " "}});
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(calls(Op::kAcceptRVIE), 1u);
  EXPECT_EQ(m.Obligation(period, "RVIE")["status"], "COMPLETADO");
  EXPECT_EQ(m.Obligation(period, "RVIE")["source"], "SUNAT SIRE - ACEPTAR PROPUESTA");
  auto untyped = m.Post("/api/sire/rce/register-preliminary",
                        {{"period", period}, {"confirmation", "REGISTRAR RCE " + period + " "}});
  EXPECT_EQ(untyped.status, 400);
  EXPECT_EQ(JsonBody(untyped)["error"], "La confirmación escrita no coincide; no se registró nada en SUNAT");
  EXPECT_EQ(calls(Op::kPreliminaryRCE), 0u);
  auto registered =
      m.Post("/api/sire/rce/register-preliminary", {{"period", period}, {"confirmation", "REGISTRAR RCE " + period}});
  ASSERT_EQ(registered.status, 200) << registered.body;
  EXPECT_EQ(calls(Op::kPreliminaryRCE), 1u);
  EXPECT_EQ(m.Obligation(period, "RCE")["status"], "EN_PROCESO");
  EXPECT_EQ(m.Obligation(period, "RCE")["reference"], "REG-" + period);

  // SUNAT reports both registers generated; the checklist follows.
  m.SetState(period, "1", "Presentado");
  auto status = m.Post("/api/sire/period-status", {{"period", period}});
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(m.Obligation(period, "RCE")["status"], "COMPLETADO");
  EXPECT_EQ(m.Obligation(period, "RVIE")["status"], "COMPLETADO");

  // The stored version approved.
  Json p = JsonBody(pre)["preliminar"];
  p["context_version"] = m.context;
  auto approved = m.Post("/api/taxes/version",
                         {{"preliminar", p}, {"expected_version", 1}, {"approved", true}, {"reason", "revisada"}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  const Json cents = JsonBody(approved)["version"]["amounts_cents"];
  const std::int64_t igv = cents.value("igv_a_pagar", std::int64_t{0});
  const std::int64_t renta = cents.value("renta_a_pagar", std::int64_t{0});

  // The presented declaration with the approved figures, and its payments.
  const std::string order = "10000000" + period.substr(4);
  auto decl = GeneratedPDF(
      m.s->dir.path, {"declaration", kRUC, period, order, "12/02/2025", "188=" + Amount(igv), "324=" + Amount(renta)});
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
  EXPECT_EQ(JsonBody(rec)["reconciliation"]["completed"], true) << rec.body;
  EXPECT_EQ(m.Obligation(period, "PAGO")["status"], "COMPLETADO");

  // The month's limit figures; the earlier months of the year were recorded
  // with their own month, so the year is complete through this one.
  auto l = m.Put("/api/rer/limits", {{"period", period},
                                     {"sales_cents", 150000},
                                     {"purchases_cents", 90000},
                                     {"fixed_assets_cents", 0},
                                     {"workers_per_shift", 2}});
  ASSERT_EQ(l.status, 200) << l.body;
  EXPECT_EQ(JsonBody(l)["limits"]["complete"], true) << l.body;
  EXPECT_EQ(m.Obligation(period, "LIMITES_RER")["status"], "COMPLETADO");

  // Evidence for the payroll, reviewed and completed; the rest do not apply.
  auto ev = m.Upload("/api/rer/evidence", "Planilla Febrero.PDF", "%PDF planilla " + period,
                     {{"period", period},
                      {"code", "PLANILLA"},
                      {"version", std::to_string(m.Version(period))},
                      {"reference", "PLAME " + period}});
  ASSERT_EQ(ev.status, 200) << ev.body;
  auto done = m.Put("/api/rer/obligation", {{"period", period},
                                            {"code", "PLANILLA"},
                                            {"status", "COMPLETADO"},
                                            {"applicable", true},
                                            {"notes", "planilla revisada"},
                                            {"version", m.Version(period)}});
  ASSERT_EQ(done.status, 200) << done.body;
  for (const char* code : {"DETRACCIONES", "PERCEPCIONES", "RETENCIONES", "BANCARIZACION", "OPERACIONES_ESPECIALES"}) {
    auto na = m.Put("/api/rer/obligation", {{"period", period},
                                            {"code", code},
                                            {"status", "NO_APLICA"},
                                            {"applicable", false},
                                            {"notes", "sin operaciones en el mes"},
                                            {"version", m.Version(period)}});
    ASSERT_EQ(na.status, 200) << na.body;
  }

  auto ex = m.Post("/api/rer/export", {{"period", period}, {"version", m.Version(period)}});
  ASSERT_EQ(ex.status, 200) << ex.body;
  EXPECT_EQ(HeaderOf(ex, "X-Expediente-Completo"), "true");
  EXPECT_EQ(HeaderOf(ex, "Content-Disposition"),
            "attachment; filename=\"RER_" + std::string(kRUC) + "_" + period + ".zip\"");
  EXPECT_EQ(m.Closure(period)["status"], "LISTO_PARA_CERRAR");
  // The archived copy is the answer's bytes and verifies.
  const Json copy = m.Obligation(period, "EXPEDIENTE");
  EXPECT_EQ(copy["status"], "COMPLETADO");
  EXPECT_EQ(ReadText(copy["evidence_path"].get<std::string>()), ex.body);
  auto verified = m.Send("POST", "/api/rer/verify-bundle", ex.body, "application/zip");
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(JsonBody(verified)["message"],
            "Integridad verificada; no acredita autenticidad SUNAT ni restaura automáticamente la base de datos");
  EXPECT_EQ(JsonBody(verified)["manifest"]["period"], period);
}

TEST(RerMonth, OneMonthClosedAndASecondBlockedByEditedEvidence) {
  Month m;
  ASSERT_NO_FATAL_FAILURE(m.OpenCompany("RER"));

  const std::string jan = "202501";
  ASSERT_NO_FATAL_FAILURE(WorkMonth(m, jan));
  auto closed = m.Post("/api/rer/close", {{"period", jan}, {"version", m.Version(jan)}});
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(JsonBody(closed)["closure"]["status"], "CERRADO");

  // Closed: tax writes, checklist, evidence and limits refused; reads work.
  auto pdf =
      GeneratedPDF(m.s->dir.path, {"receipt", kRUC, jan, "8899999999", "1011", "1.00", "20/02/2025", "1000000001"});
  auto late = m.Upload("/api/taxes/upload-payment", "pago.pdf", pdf, {{"period", jan}});
  EXPECT_EQ(late.status, 409) << late.body;
  EXPECT_EQ(JsonBody(late)["error"], "el expediente está cerrado; no se puede modificar");
  const std::int64_t final = m.Version(jan);
  auto by_hand = m.Put(
      "/api/rer/obligation",
      {{"period", jan}, {"code", "PLANILLA"}, {"status", "EN_PROCESO"}, {"applicable", true}, {"version", final}});
  EXPECT_EQ(by_hand.status, 400);
  EXPECT_EQ(JsonBody(by_hand)["error"], "el expediente está cerrado");
  auto ev = m.Upload("/api/rer/evidence", "otra.pdf", "%PDF",
                     {{"period", jan}, {"code", "PLANILLA"}, {"version", std::to_string(final)}});
  EXPECT_EQ(ev.status, 409);
  EXPECT_EQ(JsonBody(ev)["error"], "Expediente inexistente o cerrado");
  auto limits = m.Put("/api/rer/limits", {{"period", jan}, {"sales_cents", 1}});
  EXPECT_EQ(limits.status, 400);
  EXPECT_EQ(JsonBody(limits)["error"], "el acumulado afecta un expediente cerrado; requiere rectificación controlada");
  EXPECT_EQ(m.Version(jan), final);
  EXPECT_EQ(m.s->Get("/api/rer/limits?period=" + jan).status, 200);
  EXPECT_EQ(m.s->Get("/api/taxes/records?period=" + jan).status, 200);
  auto events = JsonBody(m.s->Get("/api/rer/events?period=" + jan))["events"];
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["kind"], "EXPEDIENTE_CREADO");
  EXPECT_EQ(events.back()["kind"], "EXPEDIENTE_CERRADO");

  // The rows, and the evidence tree with its names and modes.
  const fs::path db = m.Database();
  EXPECT_EQ(Column(db, "SELECT status FROM rer_closures WHERE period = '202501'"), std::vector<std::string>{"CERRADO"});
  EXPECT_EQ(Column(db,
                   "SELECT o.status FROM rer_obligations o JOIN rer_closures c ON c.id = o.closure_id "
                   "WHERE c.period = '202501' AND o.status NOT IN ('COMPLETADO', 'NO_APLICA')"),
            std::vector<std::string>{});
  EXPECT_EQ(Column(db,
                   "SELECT count(*) FROM rer_events e JOIN rer_closures c ON c.id = e.closure_id "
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
  EXPECT_EQ(JsonBody(ex)["error"], "la evidencia fue modificada: SHA-256 no coincide");
  auto refused = m.Post("/api/rer/close", {{"period", feb}, {"version", m.Version(feb)}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(JsonBody(refused)["error"], "PLANILLA: la evidencia fue modificada: SHA-256 no coincide");
  EXPECT_EQ(m.Closure(feb)["status"], "LISTO_PARA_CERRAR");

  m.s->proc->Signal(SIGINT);
  EXPECT_EQ(m.s->proc->Wait(15s), std::optional<int>(0));
}

}  // namespace
}  // namespace qv::e2e
