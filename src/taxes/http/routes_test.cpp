// The tax routes over a real workspace: the company store on a temporary
// database, the downloads tree, the RER and tax stores and the session
// guard, requests served through the composed route table.

#include "taxes/http/routes.h"
#include "api/handler_kit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "company/account.h"
#include "company/store.h"
#include "excel/xlsx.h"
#include "filemanager/file_manager.h"
#include "rer/evidence.h"
#include "rer/store.h"
#include "sire/row/proposal_item.h"
#include "sire/rowformat/row_format.h"
#include "support/api_test_rig.h"
#include "support/pdf_check.h"
#include "taxcalendar/calendar.h"
#include "taxes/pdt.h"
#include "taxes/reports.h"
#include "taxes/store.h"

namespace qv::taxes {

using namespace api::kit;
using api::proposalBinding;
using api::ServerServices;

namespace {

namespace fs = std::filesystem;
// MonthWorkedByHand spells this number out again in the archive path it expects, so the two change
// together. A declaration read for a company other than the active one is refused with 409.
constexpr const char* kRUC = "20100000001";

// Opened in binary mode so the PDF bytes reach the upload unchanged. A file that cannot be opened
// gives an empty string, so a mistyped name shows up later as a refused upload and not as an error
// here.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/src/taxes/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using api::testrig::Answer;
using api::testrig::Rig;
using api::testrig::RigOptions;

// GoogleTest builds a new object of this class for each test, so the company, the session and the
// month's records start afresh. Tests send requests through call, post and upload, then look
// behind the routes through the stores kept here.
class TaxRoutesTest : public ::testing::Test {
 protected:
  // The shared workspace with a downloads tree, the RER and tax stores on
  // its database, a schedule that cannot be reached, and only the tax
  // routes.
  RigOptions options() {
    RigOptions o;
    // The hook below installs its own calendar service, one whose schedule lookups are bound to
    // fail.
    o.calendar = false;
    // The hook keeps a pointer to the services the server itself uses, so a test can archive
    // evidence or read records and see the same state as the routes. It captures this, which holds
    // as long as the rig lives inside the fixture.
    o.services = [this](ServerServices& svc, const std::shared_ptr<db::Database>& db, const fs::path& dir) {
      fs::create_directories(dir / "descargas");
      files_ = filemanager::FileManager::New(dir / "descargas", filemanager::FileManager::NoFolderOpener());
      svc.fileManager = files_;
      rer_ = svc.Shared.rer;
      taxes_ = svc.Shared.taxes;
      // Both addresses are on the loopback interface, so a lookup fails without leaving the
      // machine. PreliminaryFromTheRecordedProposals relies on that failure to get its due-date
      // warning.
      svc.Shared.taxCalendar = taxcalendar::NewService(base::Context::Background(), db, nullptr,
                                                       {.schedule_url_template = "http://127.0.0.1:9/%d",
                                                        .register_url = "http://127.0.0.1:9/padron.zip"})
                                   .value();
    };
    o.groups = [](const fs::path&) { return std::vector<RouteGroup>{TaxRoutes()}; };
    return o;
  }

  // The company is saved before the session is activated because the session needs the id that
  // Save returns.
  void SetUp() override {
    store_ = rig_.store;
    server_ = rig_.server.get();
    company::Company c;
    c.RUC = kRUC;
    // The colon, the slash and the length are deliberate: the export test expects the download
    // name to drop both signs and to cut the name to 30 characters.
    c.BusinessName = "ACME: SERVICIOS/GENERALES DEL PERU SOCIEDAD ANONIMA";
    c.Regimen = "RER";
    // Written with blanks and without a country code; the WhatsApp route is expected to turn it
    // into 51987654321.
    c.Whatsapp = "987 654 321";
    company_ = store_->Save(company::WithAccount(base::Context::Background(), "guest"), c).value();
    // The session's Version is kept because liq() stamps it on the liquidations it builds, and a
    // liquidation with another version is refused as belonging to an earlier session.
    session_ = server_->Workspace().activateCompanySession(company_, kRUC, c.BusinessName);
  }

  Answer call(const std::string& method, const std::string& target, std::string body = "",
              std::string content_type = "application/json") {
    return rig_.Call(method, target, body, true, {{"Content-Type", content_type}});
  }
  Answer post(const std::string& path, const base::Json& body) { return call("POST", path, body.dump()); }

  // Builds the multipart body by hand: one part for each field, then the PDF under the name
  // "file", always sent as x.pdf. Tests that check the archived name therefore know it did not
  // come from the upload.
  Answer upload(const std::string& path, const std::string& pdf,
                std::vector<std::pair<std::string, std::string>> fields = {}) {
    // The delimiter lines in the body are this text with two more dashes in front, and the last
    // one also has two dashes behind. The Content-Type header carries the text as it stands here.
    const std::string b = "----limite7MA4YWxkTrZu0gW";
    std::string body;
    for (const auto& [k, v] : fields)
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    body += "--" + b +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.pdf\"\r\n"
            "Content-Type: application/pdf\r\n\r\n" +
            pdf + "\r\n--" + b + "--\r\n";
    return call("POST", path, body, "multipart/form-data; boundary=" + b);
  }

  // A liquidation as the screen would post it, not yet stored. At the RER rate it gives 10,000 x
  // 1.5 % = 150 of income tax and, with 1,800 of IGV, a total of 1,950. The context version ties
  // it to the session opened in SetUp.
  taxes::PreliminarImpuestos liq(std::string period = "202502") {
    taxes::PreliminarImpuestos p;
    p.CompanyID = company_;
    p.RUC = kRUC;
    p.PeriodoRaw = std::move(period);
    p.ContextVersion = session_.Version;
    p.VtaBase18 = 10000;
    p.VtaIgv18 = 1800;
    p.IngresosNetos = 10000;
    return p;
  }

  // A stored version of the month, as the preliminary liquidation leaves it.
  void storeVersion(std::string period = "202502") {
    // Written straight to the store, without the route's checks. The name "ACME SAC" differs from
    // the company's own on purpose: an answer that shows it must have been read from this version.
    // The 64 letters c stand as the source hash and are looked for again after approval.
    auto p = liq(period);
    p.Regimen = "RER";
    p.Empresa = "ACME SAC";
    auto v = taxes_->SaveVersion(base::Context::Background(), p, 0, false, "inicial", "ana", std::string(64, 'c'));
    ASSERT_TRUE(v) << v.error().message();
  }

  // Takes the result's value without testing it, so the month's dossier must exist by now, whether
  // a route opened it or the test called Ensure.
  rer::Closure closure(std::string period = "202502") {
    return rer_->Get(base::Context::Background(), company_, period).value();
  }
  // Gives an empty string when the dossier has no obligation under that code, so a missing one
  // fails the comparison and is not taken for a pending one.
  std::string obligation(std::string_view code, std::string period = "202502") {
    for (const auto& o : closure(period).Obligations)
      if (o.Code == code) return o.Status;
    return "";
  }

  // Records a book's proposal as the proposal download does: its evidence
  // archived in the month's dossier and its rows.
  void bind(const std::string& book, std::vector<sirerow::ProposalItem> items, std::string period = "202502") {
    // The evidence is archived first because the binding has to carry its path and hash. The
    // content is a short text that names the book, so the two books of a month have different
    // hashes.
    auto ev =
        rer::ArchiveTaxEvidence(files_.get(), kRUC, period, "FUENTES_SIRE", book + ".zip", "zip de " + book).value();
    proposalBinding b;
    b.RUC = kRUC;
    b.Period = period;
    b.Ticket = "T-" + book;
    b.EvidencePath = ev.Path;
    b.EvidenceHash = ev.Sha256;
    b.Items = std::move(items);
    // A later binding of the same book takes the place of the earlier one. Tests use this to
    // correct rows or change the month, and the replaced rows no longer count.
    server_->Workspace().BindProposal(book, std::move(b));
  }

  // Amounts are strings, as typed in the register, so that a test can pass unreadable ones. The
  // rows share one voucher number, which is why refusals quote "(01 F001-1)" and only the row
  // number tells the rows apart.
  static sirerow::ProposalItem item(std::string base, std::string igv) {
    sirerow::ProposalItem r;
    r.CompPago = "01 F001-1";
    r.BIGravada = std::move(base);
    r.IGV = std::move(igv);
    return r;
  }

  std::shared_ptr<filemanager::FileManager> files_;
  std::shared_ptr<rer::Store> rer_;
  std::shared_ptr<taxes::Store> taxes_;
  // Must stay below the three pointers above. Members are initialised in declaration order, and
  // the hook passed here assigns those pointers; declared after the rig, they would be reset to
  // null once it had been built.
  Rig rig_{options()};
  std::shared_ptr<company::Store> store_;
  // Points into rig_, which owns the server, so it must not be deleted or used after the rig is
  // gone.
  Server* server_ = nullptr;
  std::int64_t company_ = 0;
  companySession session_;
};

// A month worked by hand: the declaration previewed and filed, payments
// uploaded, reconciled one cent short, completed, and linked.
TEST_F(TaxRoutesTest, MonthWorkedByHand) {
  // Preview: read, nothing stored.
  auto preview = upload("/api/taxes/upload-pdt", fixture("DET_0621_202502.pdf"));
  ASSERT_EQ(preview.status, 200) << preview.raw;
  EXPECT_EQ(preview.body["pdt"]["num_orden"], "1000000020");
  EXPECT_EQ(preview.body["pdt"]["archivo"], "");
  EXPECT_EQ(taxes_->Records(base::Context::Background(), company_, kRUC, "202502")->Declarations.size(), 0u);

  // The purpose is sent with blanks around it and a capital letter, and is still taken as
  // "presented". That value is what turns a preview into a filing: the PDF is archived and the
  // declaration stored.
  auto filed = upload("/api/taxes/upload-pdt", fixture("DET_0621_202502.pdf"),
                      {{"purpose", " Presented "}, {"period", "202502"}});
  ASSERT_EQ(filed.status, 200) << filed.raw;
  const std::string declPath = filed.body["evidence_path"];
  EXPECT_NE(declPath.find("/APP DESCARGAS/CPE/20100000001/202502/EXPEDIENTE RER/FV621/"), std::string::npos)
      << declPath;
  // The archived name is set by the server, since the upload called the file x.pdf.
  EXPECT_TRUE(declPath.ends_with("/DET_0621.pdf"));
  EXPECT_EQ(filed.body["pdt"]["archivo"], declPath);
  EXPECT_EQ(filed.body["pdt"]["evidence_hash"], filed.body["evidence_hash"]);
  // Filing alone completes the FV621 obligation. PAGO is a separate one and is still pending
  // further down, because the payments fall one cent short.
  EXPECT_EQ(obligation("FV621"), "COMPLETADO");
  EXPECT_EQ(filed.body["closure"]["period"], "202502");

  // Payments: the IGV in full, the income tax one cent short (149.99 of 150).
  auto igv = upload("/api/taxes/upload-payment", fixture("pago_igv.pdf"), {{"period", "202502"}});
  ASSERT_EQ(igv.status, 200) << igv.raw;
  // The payment in the answer leaves out the hash of its evidence, unlike the filed declaration
  // above, which returns it.
  EXPECT_FALSE(igv.body["payment"].contains("evidence_hash"));
  EXPECT_TRUE(std::string(igv.body["payment"]["source"]).ends_with("/8800001234.pdf"));
  EXPECT_NE(std::string(igv.body["payment"]["source"]).find("/EXPEDIENTE RER/PAGOS/"), std::string::npos);
  ASSERT_EQ(upload("/api/taxes/upload-payment", fixture("pago_renta.pdf")).status, 200);

  // Blanks around the period are accepted. In the answer the first tax is the IGV and the second
  // the income tax: 15,000 cents due less 14,999 paid leaves a difference of 1, which is enough to
  // keep the month from being completed.
  auto rec = post("/api/taxes/reconcile", {{"period", " 202502 "}});
  ASSERT_EQ(rec.status, 200) << rec.raw;
  EXPECT_EQ(rec.body["reconciliation"]["taxes"][0]["status"], "PAGADO_TOTAL");
  EXPECT_EQ(rec.body["reconciliation"]["taxes"][1]["status"], "PAGADO_PARCIAL");
  EXPECT_EQ(rec.body["reconciliation"]["taxes"][1]["difference_cents"], 1);
  EXPECT_EQ(rec.body["reconciliation"]["completed"], false);
  EXPECT_EQ(obligation("PAGO"), "PENDIENTE");
  const std::string conc = rec.body["evidence_path"];
  // The result is archived even when the month is not complete. It goes into a subfolder of PAGOS
  // whose name the test does not know beforehand, so it takes that name from the returned path and
  // checks just the places around it.
  EXPECT_TRUE(conc.ends_with("/PAGOS/" + fs::path(conc).parent_path().filename().string() + "/conciliacion.json"));
  std::ifstream in(conc);
  std::stringstream ss;
  ss << in.rdbuf();
  // Fixes the layout of the archived document: indented by two spaces, with the reconciliation as
  // its first key.
  EXPECT_TRUE(ss.str().starts_with("{\n  \"reconciliation\": {")) << ss.str();

  // A receipt that names no declaration is linked by hand; the month stays
  // incomplete while it is unassigned.
  ASSERT_EQ(upload("/api/taxes/upload-payment", fixture("pago_sin_declaracion.pdf")).status, 200);
  // With an empty period, the month is taken from the declaration object in the same request.
  rec = post("/api/taxes/reconcile", {{"period", ""}, {"declaration", {{"periodo_raw", "202502"}}}});
  ASSERT_EQ(rec.status, 200) << rec.raw;
  EXPECT_EQ(rec.body["reconciliation"]["unassigned"].size(), 1u);
  // The receipt is named by its own order number and tax code, and the declaration by the order
  // number of the PDF filed above. The reason is part of the request because a person, not the
  // receipt, makes this link.
  auto link = post("/api/taxes/payment-link", {{"period", "202502"},
                                               {"order_number", "8800001236"},
                                               {"tax_code", "1011"},
                                               {"declaration_order", "1000000020"},
                                               {"reason", "constancia sin número de declaración"}});
  ASSERT_EQ(link.status, 200) << link.raw;
  EXPECT_EQ(link.raw, "{\"success\":true}\n");
  rec = post("/api/taxes/reconcile", {{"period", "202502"}});
  // The first receipt had already paid the IGV in full, so linking this one takes it over the
  // amount due.
  EXPECT_EQ(rec.body["reconciliation"]["taxes"][0]["status"], "PAGO_EN_EXCESO");  // overpaid is not reconciled
  EXPECT_EQ(rec.body["reconciliation"]["completed"], false);

  auto records = call("GET", "/api/taxes/records?period=202502");
  ASSERT_EQ(records.status, 200) << records.raw;
  EXPECT_EQ(records.body["records"]["payments"].size(), 3u);
  EXPECT_EQ(records.body["records"]["current_declaration"]["num_orden"], "1000000020");
  // The link is visible on the payment itself, which now carries the order number of the
  // declaration it was assigned to.
  EXPECT_EQ(records.body["records"]["payments"][2]["declaration_order"], "1000000020");

  // An edited receipt on disk stops the reconciliation.
  { std::ofstream(std::string(igv.body["payment"]["source"]), std::ios::app) << "x"; }
  // The stream above is a temporary, so the added byte is written and the file closed before this
  // request. One byte is enough to change the SHA-256, and the route compares it again with the
  // stored one before reconciling.
  rec = post("/api/taxes/reconcile", {{"period", "202502"}});
  EXPECT_EQ(rec.status, 409);
  EXPECT_EQ(rec.body["error"], "la evidencia fue modificada: SHA-256 no coincide");
}

TEST_F(TaxRoutesTest, UploadRefusals) {
  struct Case {
    std::string path, pdf;
    std::vector<std::pair<std::string, std::string>> fields;
    // 400 is for a file or form that cannot be read as the document it should be. 409 is for one
    // that reads well but does not fit: another company, another month, or values the store
    // refuses.
    int status;
    std::string error;
  } cases[] = {
      {"/api/taxes/upload-pdt",
       "no es un PDF",
       {},
       400,
       "No se pudo interpretar el archivo PDT 0621: el archivo no tiene cabecera PDF"},
      {"/api/taxes/upload-pdt", fixture("bomb.pdf"), {}, 409, "El PDT 0621 no pertenece a la empresa activa"},
      {"/api/taxes/upload-pdt",
       fixture("header_at_1019.pdf"),
       {{"purpose", "presented"}},
       400,
       "El PDF presentado no contiene periodo/número de orden o el expediente no está disponible"},
      {"/api/taxes/upload-pdt",
       fixture("DET_0621_202502.pdf"),
       {{"purpose", "presented"}, {"period", "202501"}},
       409,
       "El PDF no corresponde al periodo seleccionado"},
      {"/api/taxes/upload-payment", fixture("pago_cero.pdf"), {}, 409, "pago o evidencia inválidos"},
      {"/api/taxes/upload-payment", fixture("pago_mes13.pdf"), {}, 409, "pago o evidencia inválidos"},
      {"/api/taxes/upload-payment",
       fixture("pago_incompleto.pdf"),
       {},
       400,
       "No se pudo interpretar la constancia: la constancia no contiene todos los campos obligatorios de pago"},
      {"/api/taxes/upload-payment",
       fixture("pago_igv.pdf"),
       {{"period", "202501"}},
       409,
       "El pago no corresponde al periodo seleccionado"},
  };
  for (const auto& c : cases) {
    auto a = upload(c.path, c.pdf, c.fields);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.raw;
    EXPECT_EQ(a.body["error"], c.error) << c.path;
  }
  // The zero and month-13 receipts were archived, then refused: nothing stored.
  EXPECT_EQ(taxes_->Records(base::Context::Background(), company_, kRUC, "202502")->Payments.size(), 0u);

  // A body with just the closing delimiter is a form without parts, so there is no file to read.
  auto noFile = call("POST", "/api/taxes/upload-pdt", "--b--\r\n", "multipart/form-data; boundary=b");
  EXPECT_EQ(noFile.status, 400);
  // Ten bytes past 20 MiB. The content is not a PDF either, so the sentence about size shows that
  // the upload is stopped before anyone tries to interpret it.
  auto big = upload("/api/taxes/upload-payment", std::string((20u << 20) + 10, 'x'));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body["error"], "Constancia demasiado grande o formulario inválido");
  EXPECT_EQ(call("GET", "/api/taxes/upload-pdt").status, 405);

  // A different file under the same order number is archived, then refused.
  ASSERT_EQ(upload("/api/taxes/upload-pdt", fixture("DET_0621_202502.pdf"), {{"purpose", "presented"}}).status, 200);
  // A line starting with a percent sign is a comment in a PDF, so the copy still reads as the same
  // declaration with the same order number while its bytes, and so its hash, differ. Filing the
  // identical file twice is not what is tested here.
  std::string other = fixture("DET_0621_202502.pdf") + "\n% otra copia\n";
  auto again = upload("/api/taxes/upload-pdt", other, {{"purpose", "presented"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["error"], "mismo número de declaración con evidencia diferente");

  // Without an active company a declaration can belong to nobody, so even a preview, which stores
  // nothing, is refused.
  server_->Workspace().activateCompanySession(0, "", "");
  auto none = upload("/api/taxes/upload-pdt", fixture("DET_0621_202502.pdf"));
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body["error"], "El PDT 0621 no pertenece a la empresa activa");
}

TEST_F(TaxRoutesTest, RecalculateExportsAndWhatsApp) {
  auto p = liq();
  // The posted rate is meant to be ignored. The company is RER, so the route puts 0.015 in its
  // place and the tax is 10,000 x 0.015 = 150, not 500.
  p.TasaRenta = 0.05;
  auto r = post("/api/taxes/recalculate", {{"preliminar", p.ToJSON()}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["preliminar"]["regimen"], "RER");  // from the company record
  EXPECT_EQ(r.body["preliminar"]["tasa_renta"], 0.015);
  EXPECT_EQ(r.body["preliminar"]["renta_a_pagar"], 150);

  // Each copy is wrong in one respect, the session version or the company id, so the loop shows
  // that either one alone is enough to refuse the liquidation.
  auto stale = p;
  stale.ContextVersion += 1;
  auto other = p;
  other.CompanyID += 1;
  for (const auto& bad : {stale, other}) {
    auto a = post("/api/taxes/recalculate", {{"preliminar", bad.ToJSON()}});
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body["error"], "la liquidación pertenece a otra empresa o a una sesión anterior; vuelva a calcularla");
  }
  EXPECT_EQ(post("/api/taxes/recalculate", {{"x", 1}}).body["error"], "Falta el objeto preliminar a recalcular");
  EXPECT_EQ(post("/api/taxes/export/pdf", base::Json::object()).body["error"], "Datos incompletos para exportar");
  // A number where text is expected is refused with the name of the field, not converted.
  EXPECT_EQ(post("/api/taxes/whatsapp", {{"telefono", 5}, {"preliminar", p.ToJSON()}}).body["error"],
            "Datos incompletos para WhatsApp: \"telefono\" debe ser texto");

  auto xlsx = post("/api/taxes/export/excel", {{"preliminar", p.ToJSON()}});
  ASSERT_EQ(xlsx.status, 200) << xlsx.raw;
  EXPECT_EQ(xlsx.w.GetHeader("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  // "ACME: SERVICIOS/GENERALES DEL PERU..." loses its colon and slash and is cut after 30
  // characters, which falls inside the word PERU.
  EXPECT_EQ(xlsx.w.GetHeader("Content-Disposition"),
            "attachment; filename=\"PRELIMINAR_0621_202502_ACME SERVICIOSGENERALES DEL PE.xlsx\"");
  EXPECT_EQ(xlsx.w.GetHeader("Content-Length"), std::to_string(xlsx.raw.size()));
  auto wb = excel::Workbook::OpenBytes(xlsx.raw);
  ASSERT_TRUE(wb);
  // C50 is the last row of the sheet, the total: 1,800 of IGV plus 150 of income tax. The posted
  // liquidation still carries a rate of 0.05, so the figure also shows that the export computes
  // again and does not print what it was sent.
  EXPECT_EQ(wb->CellDisplay("Preliminar Impuestos", "C50").value(), "1,950");
  auto pdf = post("/api/taxes/export/pdf", {{"preliminar", p.ToJSON()}});
  ASSERT_EQ(pdf.status, 200);
  EXPECT_TRUE(pdf.raw.starts_with("%PDF-"));
  EXPECT_TRUE(pdf.w.GetHeader("Content-Disposition").ends_with(".pdf\""));

  // A blank telephone counts as none given, and the company's own number is used.
  auto wa = post("/api/taxes/whatsapp", {{"telefono", " "}, {"preliminar", p.ToJSON()}});
  ASSERT_EQ(wa.status, 200) << wa.raw;
  EXPECT_EQ(wa.body["summary"]["telefono"], "51987654321");  // the company's number
  EXPECT_NE(std::string(wa.body["summary"]["mensaje"]).find("RENTA - REGIMEN ESPECIAL:  S/ 150"), std::string::npos);

  for (const char* path : {"/api/taxes/recalculate", "/api/taxes/export/excel", "/api/taxes/whatsapp"})
    EXPECT_EQ(call("GET", path).status, 405) << path;
}

// One set of boxes given to the five outputs (the recalculation, the
// workbook, the PDF, the WhatsApp text; the screen in the browser test):
// every entered box is rounded once to whole soles and every derived box is
// computed from the rounded ones, so every output shows the same figure in
// every box. Figures worked by hand; the company is RER (1.5 % of 301).
// Box 315 travels as a fraction: 0.015 of 24,000 is 360. A rate past the
// general regime's 29.5 % (10 is 1000 %) or below 0 is refused by every
// route that takes a liquidation, naming the box, and box 312 is never
// multiplied by it.
TEST_F(TaxRoutesTest, RateBoxRefusedOutsideZeroTo29Point5Percent) {
  auto c = store_->Get(company::WithAccount(base::Context::Background(), "guest"), company_).value();
  // Under RER the posted rate would be replaced by 1.5 %, as the recalculation test shows, and the
  // accepted cases could not differ. The general regime lets the posted rate through to box 312.
  c.Regimen = "RG";
  ASSERT_TRUE(store_->Save(company::WithAccount(base::Context::Background(), "guest"), c));
  struct Case {
    // A fraction, not a percentage: 0.295 is the highest rate accepted (24,000 x 0.295 = 7,080)
    // and 0.2951 the first one tried above it.
    double tasa;
    double box312;      // 24,000 x rate, whole soles
    const char* error;  // null: accepted
  } cases[] = {
      {0.015, 360, nullptr},
      {0.0175, 420, nullptr},
      {0.295, 7080, nullptr},
      {0, 360, nullptr},  // no rate: the regime's 1.5 %
      {10, 0, "la tasa de la casilla 315 debe estar entre 0 % y 29.5 %; se recibió 1000.00 %"},
      {0.2951, 0, "la tasa de la casilla 315 debe estar entre 0 % y 29.5 %; se recibió 29.51 %"},
      {-0.015, 0, "la tasa de la casilla 315 debe estar entre 0 % y 29.5 %; se recibió -1.50 %"},
  };
  for (const auto& k : cases) {
    auto p = liq();
    p.IngresosNetos = 24000;
    p.TasaRenta = k.tasa;
    // The same body goes to the recalculation and to the three outputs, so a difference in their
    // answers could not come from the input.
    const base::Json body{{"preliminar", p.ToJSON()}};
    auto r = post("/api/taxes/recalculate", body);
    if (!k.error) {
      ASSERT_EQ(r.status, 200) << k.tasa << r.raw;
      EXPECT_EQ(r.body["preliminar"]["impuesto_renta"], k.box312) << k.tasa;
      continue;
    }
    EXPECT_EQ(r.status, 409) << k.tasa;
    EXPECT_EQ(r.body["error"], k.error);
    for (const char* route : {"/api/taxes/export/excel", "/api/taxes/export/pdf", "/api/taxes/whatsapp"}) {
      auto a = post(route, body);
      EXPECT_EQ(a.status, 409) << route << " " << k.tasa;
      EXPECT_EQ(a.body["error"], k.error) << route;
    }
    // No version of the month is stored, which by itself would be answered with "La liquidación
    // cambió". Getting the sentence about the rate shows that the rate is checked first.
    auto v = post("/api/taxes/version", {{"preliminar", p.ToJSON()}, {"expected_version", 0}, {"reason", "tasa"}});
    EXPECT_EQ(v.status, 409);
    EXPECT_EQ(v.body["error"], k.error);
  }
}

// Posts the same raw boxes to the four routes. The recalculation is compared with figures worked
// by hand, and its answer is then the reference for the workbook, the PDF and the message, so a
// route that rounds in another order fails on the exact box.
TEST_F(TaxRoutesTest, EveryOutputShowsTheSameWholeSolesBoxByBox) {
  using Boxes = std::vector<std::pair<const char*, double>>;
  struct Case {
    const char* name;
    // Keys are those of the liquidation's JSON. The values go in with their cents because the
    // rounding to whole soles is the server's work and is what the test examines.
    Boxes entered;
    Boxes want;  // JSON key, whole soles
    const char* whatsappIgv;
  } cases[] = {
      // 120.40 and 30.10 are 120 + 30 = 150 applied: 681 = 1460 - 150 = 1310
      // (summing the cents first gave 150.50 -> 151 and 1309).
      {"percepciones",
       {{"vta_igv_18", 1460}, {"percepciones", 120.40}, {"saldo_percep_ant", 30.10}},
       {{"percepciones", 120},
        {"saldo_percep_ant", 30},
        {"saldo_percep_no_apl", 0},
        {"tributo_igv_184", 1460},
        {"sub_total_igv_681", 1310},
        {"igv_a_pagar", 1310},
        {"renta_a_pagar", 0},
        {"total_a_pagar", 1310}},
       "• 1011  IGV — Oper. Int. Cta. Propia:  S/ 1,310"},
      // Halves away from zero, each box on its own: 131 = 101 + 1 - |-2| = 100;
      // 178 = 50 + 50 = 100 (not 100.98 -> 101); 184 = 0 - 1 = -1; interest
      // 0.40 is 0, so 188 = 0 with a credit of 1. Income: 3333.50 -> 3334,
      // x 1.5 % = 50.01 -> 50; 324 = 50 - 0 + 1 = 51 (0.49 paid is 0, 0.50 of
      // interest is 1).
      {"mitades",
       {{"vta_igv_18", 100.50},
        {"vta_igv_red", 0.50},
        {"dscto_igv_103", -2.40},
        {"comp_igv_18", 50.49},
        {"comp_igv_red", 50.49},
        {"saldo_favor_ant_igv", 0.50},
        {"interes_igv", 0.40},
        {"ingresos_netos", 3333.50},
        {"pagos_previos_renta", 0.49},
        {"interes_renta", 0.50}},
       {{"vta_igv_18", 101},
        {"dscto_igv_103", -2},
        {"debito_fiscal", 100},
        {"credito_fiscal", 100},
        {"impuesto_resultante_igv", 0},
        {"tributo_igv_184", -1},
        {"sub_total_igv_681", -1},
        {"igv_a_pagar", 0},
        {"saldo_favor_igv", 1},
        {"ingresos_netos", 3334},
        {"impuesto_renta", 50},
        {"renta_a_pagar", 51},
        {"total_a_pagar", 51}},
       "• 1011  IGV (Saldo a favor):  S/ 1"},
      // Perceptions first, retentions take what is left: 200 available,
      // 150.50 -> 151 of perceptions, then 49 of the 99.50 -> 100 of
      // retentions (0.49 earlier is 0): 165 = 51, 681 = 0.
      {"retenciones",
       {{"vta_igv_18", 200}, {"percepciones", 150.50}, {"retenciones", 99.50}, {"saldo_retenc_ant", 0.49}},
       {{"saldo_percep_no_apl", 0},
        {"retenciones", 100},
        {"saldo_retenc_ant", 0},
        {"saldo_retenc_no_apl", 51},
        {"sub_total_igv_681", 0},
        {"igv_a_pagar", 0},
        {"total_a_pagar", 0}},
       "• 1011  IGV — Oper. Int. Cta. Propia:  S/ 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto posted = liq();
    // Clears the amounts that liq() fills in, so a case starts from zero and its results depend on
    // the boxes it enters.
    posted.VtaBase18 = posted.VtaIgv18 = posted.IngresosNetos = 0;
    base::Json body = posted.ToJSON();
    for (const auto& [key, v] : c.entered) body[key] = v;
    const base::Json req = {{"preliminar", body}};

    auto api = post("/api/taxes/recalculate", req);
    ASSERT_EQ(api.status, 200) << api.raw;
    const base::Json& got = api.body["preliminar"];
    // Exact comparison of doubles is sound here because the expected figures are whole numbers.
    for (const auto& [key, v] : c.want) EXPECT_EQ(got[key].get<double>(), v) << key;
    // Parsed back from the answer, not computed again in the test, so the rows below are built
    // from the figures the API really gave.
    const auto computed = PreliminarImpuestos::FromJSON(got).value();

    // The workbook and the PDF, row by row against the API's figures.
    auto xlsx = post("/api/taxes/export/excel", req);
    ASSERT_EQ(xlsx.status, 200) << xlsx.raw;
    auto wb = excel::Workbook::OpenBytes(xlsx.raw).value();
    auto pdf = post("/api/taxes/export/pdf", req);
    ASSERT_EQ(pdf.status, 200) << pdf.raw;
    std::vector<std::string> pdfLines;
    // Runs of blanks are squashed and the ends trimmed, so the comparison depends on the words and
    // amounts of a PDF row and not on its column spacing.
    for (const auto& line : base::Split(testing::PdfFile(pdf.raw).Text(), "\n")) {
      const std::string squashed = testing::SquashBlanks(line);
      pdfLines.emplace_back(base::TrimSpace(squashed));
    }
    const auto rows = buildExcelRowDefinitions(computed);
    ASSERT_EQ(rows.size(), 45u);
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& d = rows[i];
      // Section headings carry no amounts to compare.
      if (!d.section.empty()) continue;
      const std::string at = std::to_string(i + 6);
      std::string line = testing::SquashBlanks(d.label);
      // In the rate row the base is a percentage, not money, so it is kept out of the comparison
      // in soles.
      if (d.hasBase && !d.isPct) {
        EXPECT_EQ(wb.CellDisplay("Preliminar Impuestos", "B" + at).value(), formatMiles(d.baseVal)) << d.label;
        line += " S/ " + formatMiles(d.baseVal);
      }
      // The text can be fixed because the company stays RER throughout this test.
      if (d.isPct) line += " 1.50%";
      if (d.hasTrib) {
        EXPECT_EQ(wb.CellDisplay("Preliminar Impuestos", "C" + at).value(), formatMiles(d.tribVal)) << d.label;
        line += " S/ " + formatMiles(d.tribVal);
      }
      // The line joins label, base and tax as the PDF should print them, so a wrong amount in any
      // of them makes the whole row impossible to find.
      EXPECT_NE(std::find(pdfLines.begin(), pdfLines.end(), line), pdfLines.end()) << "PDF sin la fila: " << line;
    }

    auto wa = post("/api/taxes/whatsapp", {{"telefono", "987654321"}, {"preliminar", body}});
    ASSERT_EQ(wa.status, 200) << wa.raw;
    const std::string msg = wa.body["summary"]["mensaje"];
    EXPECT_NE(msg.find(c.whatsappIgv), std::string::npos) << msg;
    // The line break at the end matters: without it an expected 5 would also be found inside 51.
    // The asterisk that closes the total below does the same job.
    EXPECT_NE(msg.find("RENTA - REGIMEN ESPECIAL:  S/ " + formatMiles(computed.RentaAPagar) + "\n"), std::string::npos)
        << msg;
    EXPECT_NE(msg.find("*TOTAL A PAGAR:  S/ " + formatMiles(computed.TotalAPagar) + "*"), std::string::npos) << msg;
  }
}

TEST_F(TaxRoutesTest, ClosedMonthServesTheStoredSnapshot) {
  storeVersion();
  // Creates the month's dossier, so that the UPDATE below has a row to close. The version is
  // stored before that, while the month is still open.
  ASSERT_TRUE(rer_->Ensure(base::Context::Background(), company_, kRUC, "202502"));
  auto lease = store_->DB()->Acquire().value();
  ASSERT_TRUE(lease.Exec("UPDATE rer_closures SET status = 'CERRADO'"));
  // The connection is handed back before the requests below, which need the same database.
  lease.Release();
  auto p = liq();
  // Far from the stored 1,800, so the answers show at once whether the posted or the stored
  // liquidation was used.
  p.VtaIgv18 = 99999;
  auto r = post("/api/taxes/recalculate", {{"preliminar", p.ToJSON()}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["preliminar"]["read_only"], true);
  EXPECT_EQ(r.body["preliminar"]["vta_igv_18"], 1800);
  EXPECT_EQ(r.body["preliminar"]["empresa"], "ACME SAC");
  auto xlsx = post("/api/taxes/export/excel", {{"preliminar", p.ToJSON()}});
  EXPECT_EQ(excel::Workbook::OpenBytes(xlsx.raw)->CellDisplay("Preliminar Impuestos", "C7").value(), "1,800");
  // The expected version and the reason are both acceptable, which leaves the closed dossier as
  // the cause of the refusal.
  auto v = post("/api/taxes/version", {{"preliminar", p.ToJSON()}, {"expected_version", 1}, {"reason", "x"}});
  EXPECT_EQ(v.status, 409);
  EXPECT_EQ(v.body["error"], "el expediente está cerrado; no se puede modificar");
}

TEST_F(TaxRoutesTest, VersionsAndApproval) {
  auto p = liq();
  // This route adds a version to a month that already has one. The first comes from the
  // preliminary calculation, so without it even an expected version of 0 is refused.
  auto none = post("/api/taxes/version", {{"preliminar", p.ToJSON()}, {"expected_version", 0}, {"reason", "r"}});
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body["error"], "La liquidación cambió; vuelva a cargarla");
  storeVersion();
  EXPECT_EQ(post("/api/taxes/version", {{"preliminar", nullptr}}).body["error"], "Liquidación inválida");
  auto blank = post("/api/taxes/version", {{"preliminar", p.ToJSON()}, {"expected_version", 1}, {"reason", " "}});
  EXPECT_EQ(blank.status, 409);
  EXPECT_EQ(blank.body["error"], "motivo y responsable requeridos");

  // The interest is added to the tax due: 1,800 + 10 = 1,810.
  p.InteresIgv = 10;
  auto v2 = post("/api/taxes/version", {{"preliminar", p.ToJSON()}, {"expected_version", 1}, {"reason", "ajuste"}});
  ASSERT_EQ(v2.status, 200) << v2.raw;
  EXPECT_EQ(v2.body["version"]["number"], 2);
  EXPECT_EQ(v2.body["version"]["actor"], "guest");
  EXPECT_EQ(v2.body["preliminar"]["igv_a_pagar"], 1810);
  EXPECT_EQ(v2.body["preliminar"]["empresa"], "ACME SAC");  // the stored version's

  // Approval: the stored snapshot, after its sources and the registers.
  auto approve = [&] {
    // The expected version can stay at 2 through the repeated calls because a refused approval
    // stores nothing.
    auto posted = liq();
    posted.InteresIgv = 5000;  // ignored: the stored version is approved
    return post("/api/taxes/version",
                {{"preliminar", posted.ToJSON()}, {"expected_version", 2}, {"approved", true}, {"reason", "aprobada"}});
  };
  // From here each call is stopped by the next missing condition: first the archived sources, then
  // the dossier, then the two registers. The test supplies them one at a time, so changing the
  // order of the checks changes these answers.
  EXPECT_EQ(approve().body["error"], "No hay fuentes archivadas de la liquidación");
  auto src = rer::ArchiveTaxEvidence(files_.get(), kRUC, "202502", "FUENTES_621", "propuestas.json", "{}").value();
  ASSERT_TRUE(taxes_->SaveSource(base::Context::Background(), company_, "202502", src.Path, src.Sha256));
  EXPECT_EQ(approve().body["error"], "expediente RER no encontrado");
  // Opens the dossier together with its obligations, among them the RCE and RVIE rows that are
  // updated below.
  auto c = rer_->Ensure(base::Context::Background(), company_, kRUC, "202502").value();
  EXPECT_EQ(approve().body["error"], "Verifique la presentación definitiva de RCE y RVIE antes de aprobar");
  auto lease = store_->DB()->Acquire().value();
  ASSERT_TRUE(lease.Exec("UPDATE rer_obligations SET status = 'COMPLETADO' WHERE code IN ('RCE', 'RVIE')"));
  lease.Release();
  auto ok = approve();
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["version"]["approved"], true);
  // Approval adds a version and leaves number 2 as it was. The interest of 10 and the source hash
  // come along from the stored versions.
  EXPECT_EQ(ok.body["version"]["number"], 3);
  EXPECT_EQ(ok.body["preliminar"]["interes_igv"], 10);
  EXPECT_EQ(ok.body["version"]["source_hash"], std::string(64, 'c'));

  { std::ofstream(src.Path, std::ios::app) << " "; }
  // The source file has just gained a space. Its hash is compared again at every approval, so an
  // earlier approval does not excuse a source that changed later.
  auto tampered =
      post("/api/taxes/version",
           {{"preliminar", liq().ToJSON()}, {"expected_version", 3}, {"approved", true}, {"reason", "otra"}});
  EXPECT_EQ(tampered.body["error"], "la evidencia fue modificada: SHA-256 no coincide");
}

TEST_F(TaxRoutesTest, RecordsLinksAndMissingServices) {
  EXPECT_EQ(call("GET", "/api/taxes/records?period=2025-01").body["error"], "periodo inválido");
  auto empty = call("GET", "/api/taxes/records?period=202502");
  // The whole body is compared as text, which fixes the order of the keys and the difference
  // between the empty lists and the null sources.
  EXPECT_EQ(empty.raw,
            "{\"records\":{\"versions\":[],\"declarations\":[],\"payments\":[],\"sources\":null},\"success\":true}\n");
  EXPECT_EQ(call("POST", "/api/taxes/records").status, 405);
  EXPECT_EQ(post("/api/taxes/reconcile", {{"period", "202502"}}).body["error"], "declaración 621 incompleta");
  EXPECT_EQ(call("POST", "/api/taxes/reconcile", "{").body["error"], "Datos de conciliación incompletos");
  // The JSON is well formed but its reason has 9,000 characters, and it is answered with 400. The
  // next request is of normal size and names records that do not exist, which is a 409.
  auto big = call("POST", "/api/taxes/payment-link", "{\"reason\":\"" + std::string(9000, 'x') + "\"}");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body["error"], "Solicitud inválida");
  auto missing = post(
      "/api/taxes/payment-link",
      {{"period", "202502"}, {"order_number", "1"}, {"tax_code", "1011"}, {"declaration_order", "2"}, {"reason", "r"}});
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(missing.body["error"], "pago y declaración deben existir en la misma empresa y periodo");
}

// A database that fails under the tax records is a fault of ours on every
// route: 500 with the sentence for it, never the 400 or 409 of a request
// the user could correct.
TEST_F(TaxRoutesTest, BrokenTaxTablesAnswerAsOurFault) {
  // Renaming the tables breaks the tax queries while the connection and the company's own table
  // keep working, so the requests get as far as the tax records before they fail.
  auto lease = store_->DB()->Acquire().value();
  for (const char* table : {"tax_versions", "tax_declarations", "tax_payments"})
    ASSERT_TRUE(lease.Exec(std::string("ALTER TABLE ") + table + " RENAME TO " + table + "_perdida")) << table;
  lease.Release();
  const base::Json link = {
      {"period", "202502"}, {"order_number", "1"}, {"tax_code", "1011"}, {"declaration_order", "2"}, {"reason", "r"}};
  // Held as functions so that each request is sent inside the loop, after the tables are gone.
  const std::pair<std::string, std::function<Answer()>> cases[] = {
      {"records", [&] { return call("GET", "/api/taxes/records?period=202502"); }},
      {"recalculate",
       [&] {
         return post("/api/taxes/recalculate", {{"preliminar", liq().ToJSON()}});
       }},
      {"version",
       [&] {
         // No reason is given, yet the answer must still be 500: the failed read comes before the
         // complaint about a blank reason.
         return post("/api/taxes/version", {{"preliminar", liq().ToJSON()}, {"expected_version", 1}});
       }},
      {"reconcile",
       [&] {
         return post("/api/taxes/reconcile", {{"period", "202502"}});
       }},
      {"payment-link", [&] { return post("/api/taxes/payment-link", link); }},
      {"upload-payment", [&] { return upload("/api/taxes/upload-payment", fixture("pago_igv.pdf")); }},
  };
  for (const auto& [name, request] : cases) {
    const Answer a = request();
    EXPECT_EQ(a.status, 500) << name << " " << a.raw;
    EXPECT_EQ(a.body["error"], api::kInternalFailureMessage) << name;
  }
}

TEST_F(TaxRoutesTest, PreliminaryFromTheRecordedProposals) {
  // The posted purchase is absurdly large on purpose. If the route took its rows from the request
  // and not from the recorded proposals, the figures below would be far off.
  const base::Json posted = {{"period", "202502"},
                             {"rvie_items", base::Json::array()},
                             {"rce_items", {sirerow::ItemJSONValue(item("999999.00", "179999.82"))}}};
  // Nothing recorded yet.
  auto missing = post("/api/taxes/preliminar", posted);
  EXPECT_EQ(missing.status, 409);
  EXPECT_EQ(missing.body["error"],
            "Descargue RCE y RVIE de la empresa y periodo antes de crear o regenerar la liquidación");
  bind("RVIE", {item("10000.00", "1800.00")});
  // With purchases recorded for January alone, February still lacks one of its two books and is
  // refused as before.
  bind("RCE", {item("5000.00", "900.00")}, "202501");  // another month does not count
  EXPECT_EQ(post("/api/taxes/preliminar", posted).status, 409);
  bind("RCE", {item("5000.00", "900.00")});

  auto first = post("/api/taxes/preliminar", posted);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_FALSE(first.body.contains("message"));
  const auto& p = first.body["preliminar"];
  EXPECT_EQ(p["comp_igv_18"], 900);  // the recorded purchases, not the posted row
  // 1,800 of IGV on the recorded sale less 900 on the recorded purchase.
  EXPECT_EQ(p["igv_a_pagar"], 900);
  EXPECT_EQ(p["renta_a_pagar"], 150);
  EXPECT_EQ(p["context_version"], session_.Version);
  // A schedule that cannot be reached is told as a sentence, not as the
  // connection's error.
  EXPECT_EQ(p["vencimiento_advertencia"],
            "no se pudo consultar el cronograma oficial de SUNAT; verifique la fecha de vencimiento en sunat.gob.pe "
            "antes de declarar");
  auto recs = taxes_->Records(base::Context::Background(), company_, kRUC, "202502").value();
  ASSERT_EQ(recs.Versions.size(), 1u);
  EXPECT_EQ(recs.Versions[0].Reason, "Cálculo inicial desde propuestas; pendiente de revisión");
  EXPECT_EQ(recs.Versions[0].Actor, "guest");
  ASSERT_EQ(recs.Sources.size(), 3u);  // the source document and both proposals
  bool doc = false;
  for (const auto& src : recs.Sources) {
    // The document is picked out by its name; the other two sources are the proposals archived by
    // bind().
    if (!src.Path.ends_with("/propuestas.json")) continue;
    doc = true;
    EXPECT_NE(src.Path.find("/EXPEDIENTE RER/FUENTES_621/"), std::string::npos);
    std::ifstream in(src.Path);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_TRUE(ss.str().starts_with("{\"period\":\"202502\",\"rce\":[{")) << ss.str();
    // The stored version keeps the hash of the document exactly as it lies on disk, which ties the
    // figures to the rows they were computed from.
    EXPECT_EQ(rer::Sha256Hex(ss.str()), recs.Versions[0].SourceHash);
  }
  EXPECT_TRUE(doc);
  // Reading the obligation also shows that the calculation opened the month's dossier, since the
  // test never called Ensure.
  EXPECT_EQ(obligation("EXPEDIENTE"), "PENDIENTE");

  // A repeat recovers the stored version and writes nothing.
  auto again = post("/api/taxes/preliminar", posted);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body["message"], "Liquidación persistida recuperada");
  EXPECT_EQ(again.body["preliminar"]["igv_a_pagar"], 900);
  EXPECT_EQ(taxes_->Records(base::Context::Background(), company_, kRUC, "202502")->Versions.size(), 1u);

  // Regenerating names the version it replaces and says why.
  auto regen = posted;
  regen["regenerate"] = true;
  // A reason made of blanks counts as missing, even with the right version number.
  regen["reason"] = "  ";
  regen["expected_version"] = 1;
  EXPECT_EQ(post("/api/taxes/preliminar", regen).body["error"],
            "Versión y motivo requeridos para regenerar sin sobrescribir el historial");
  regen["reason"] = "nuevas compras";
  // Now the reason is good and the version is out of date, so the refusal comes from the number
  // alone.
  regen["expected_version"] = 0;
  EXPECT_EQ(post("/api/taxes/preliminar", regen).status, 409);
  bind("RCE", {item("5000.00", "900.00"), item("1000.00", "180.00")});
  regen["expected_version"] = 1;
  auto v2 = post("/api/taxes/preliminar", regen);
  ASSERT_EQ(v2.status, 200) << v2.raw;
  // 900 + 180 from the two purchases bound just above; the earlier binding is no longer counted.
  EXPECT_EQ(v2.body["preliminar"]["comp_igv_18"], 1080);
  recs = taxes_->Records(base::Context::Background(), company_, kRUC, "202502").value();
  ASSERT_EQ(recs.Versions.size(), 2u);
  // Versions are listed with the newest first, so the regenerated one is at index 0.
  EXPECT_EQ(recs.Versions[0].Reason, "Regeneración desde propuestas: nuevas compras");
}

// A dollar sale without its exchange rate is left out and named; a later
// version posted without the warning keeps it, and approval is refused
// with it before anything else.
TEST_F(TaxRoutesTest, ForeignVoucherWithoutRateBlocksApproval) {
  auto usd = item("1000.00", "180.00");
  usd.Moneda = "USD";
  usd.Tipo = "01";
  usd.Serie = "F001";
  usd.Numero = "12";
  // The same sale with a rate of 3.750 is worth 3,750 soles. It has its own number so that the
  // warning can be seen to name just voucher 12.
  auto rated = usd;
  rated.TipoCambio = "3.750";
  rated.Numero = "13";
  bind("RVIE", {usd, rated, item("100.00", "18.00")});
  // A recorded book with no rows still counts as downloaded; a month without purchases can be
  // calculated.
  bind("RCE", {});
  auto first = post("/api/taxes/preliminar", {{"period", "202502"}});
  ASSERT_EQ(first.status, 200) << first.raw;
  const std::string warning =
      "comprobantes en moneda extranjera sin tipo de cambio válido, no sumados en las casillas: RVIE 01 F001-12 (USD)";
  EXPECT_EQ(first.body["preliminar"]["vta_base_18"], 3850);  // 3,750 + 100, never 1,000 at face value
  EXPECT_EQ(first.body["preliminar"]["moneda_advertencia"], warning);

  auto posted = first.body["preliminar"];
  // Removing the warning from the posted copy must not remove it from the version. The server puts
  // back the stored one.
  posted.erase("moneda_advertencia");
  auto v2 = post("/api/taxes/version", {{"preliminar", posted}, {"expected_version", 1}, {"reason", "ajuste"}});
  ASSERT_EQ(v2.status, 200) << v2.raw;
  EXPECT_EQ(v2.body["preliminar"]["moneda_advertencia"], warning);
  auto approve = post("/api/taxes/version",
                      {{"preliminar", posted}, {"expected_version", 2}, {"approved", true}, {"reason", "aprobada"}});
  EXPECT_EQ(approve.status, 409);
  EXPECT_EQ(approve.body["error"],
            "No se puede aprobar: " + warning + ". Corrija el tipo de cambio en el registro y regenere la liquidación");
}

// Rows of a draft edited by hand carry amounts as a person types them:
// each reads as the register reader reads it, never with its commas dropped.
TEST_F(TaxRoutesTest, HandEditedDraftAmountsReadAsTyped) {
  // A comma followed by three digits could mark thousands or decimals, so the amount is refused
  // and not guessed. The first row is readable, which lets the test check that the message counts
  // to row 2.
  bind("RVIE", {item("100.00", "18.00"), item("1,234", "0.00")});
  bind("RCE", {});
  auto bad = post("/api/taxes/preliminar", {{"period", "202502"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(
      bad.body.value("error", "").starts_with("fila 2 (01 F001-1): B.I. Gravada: el importe \"1,234\" es ambiguo"))
      << bad.raw;
  // 1,234.56 + 12.50 + 1,250.00 = 2,497.06 -> 2,497; 222.22 + 2.25 + 225.00 = 449.47 -> 449.
  bind("RVIE", {item("1.234,56", "222,22"), item("12,50", "2,25"), item("1,250.00", "225.00")});
  auto r = post("/api/taxes/preliminar", {{"period", "202502"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // Rows are added with their cents and rounded once at the end. Rounded one by one they would
  // give 1,235 + 13 + 1,250 = 2,498.
  EXPECT_EQ(r.body["preliminar"]["vta_base_18"], 2497);
  EXPECT_EQ(r.body["preliminar"]["vta_igv_18"], 449);
}

// The Nuevo RUS files no form 0621: the liquidation says so and computes nothing.
TEST_F(TaxRoutesTest, NuevoRUSHasNoLiquidation) {
  auto c = store_->Get(company::WithAccount(base::Context::Background(), "guest"), company_).value();
  c.Regimen = "NRUS";
  ASSERT_TRUE(store_->Save(company::WithAccount(base::Context::Background(), "guest"), c));
  // Both books are recorded so that the refusal can come from the regime and not from a missing
  // proposal.
  bind("RVIE", {item("100.00", "18.00")});
  bind("RCE", {});
  auto a = post("/api/taxes/preliminar", {{"period", "202502"}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], std::string(taxes::kNoPresenta0621));
  EXPECT_EQ(a.body["regimen"], "NRUS");
  EXPECT_TRUE(taxes_->Records(base::Context::Background(), company_, kRUC, "202502")->Versions.empty());
  auto recalc = post("/api/taxes/recalculate", {{"preliminar", liq().ToJSON()}});
  EXPECT_EQ(recalc.status, 409);
  EXPECT_EQ(recalc.body["error"], std::string(taxes::kNoPresenta0621));
}

TEST_F(TaxRoutesTest, PreliminaryRefusalsAndPreviousMonthBalances) {
  EXPECT_EQ(call("POST", "/api/taxes/preliminar", "{").status, 400);
  // An amount sent as a number where the row expects text. Only the start of the message is
  // compared because the rest is detail from the reader.
  EXPECT_TRUE(std::string(post("/api/taxes/preliminar", {{"rce_items", {{{"bi_gravada", 5}}}}}).body["error"])
                  .starts_with("Cuerpo JSON inválido: "));
  EXPECT_EQ(call("GET", "/api/taxes/preliminar").status, 405);

  // A bad purchases row is reported before a bad sales row.
  bind("RVIE", {item("1.234", "0.00")});
  bind("RCE", {item("10.00", "1.80"), item("abc", "0.00")});
  auto bad = post("/api/taxes/preliminar", {{"period", "202502"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "fila 2 (01 F001-1): B.I. Gravada: \"abc\" no es un importe válido");

  // January's declaration, filed, leaves its balances to February.
  auto jan = taxes::ParsePdt0621(fixture("DET_0621_202501_original.pdf")).value();
  // Archived and stored in the order a filing follows: the declaration record needs the path and
  // hash of its evidence.
  auto ev = rer::ArchiveTaxEvidence(files_.get(), kRUC, "202501", "FV621", "DET_0621.pdf",
                                    fixture("DET_0621_202501_original.pdf"))
                .value();
  ASSERT_TRUE(taxes_->SaveDeclaration(base::Context::Background(), company_, jan, ev.Path, ev.Sha256));
  bind("RVIE", {item("100.00", "18.00")});
  bind("RCE", {});
  auto feb = post("/api/taxes/preliminar", {{"period", "202502"}});
  ASSERT_EQ(feb.status, 200) << feb.raw;
  EXPECT_EQ(feb.body["preliminar"]["saldos_de_previo"], true);
  EXPECT_EQ(feb.body["preliminar"]["saldo_favor_ant_igv"], 1235);
  EXPECT_EQ(feb.body["preliminar"]["saldo_percep_ant"], 10);
  EXPECT_EQ(feb.body["preliminar"]["saldo_favor_ant_renta"], 80);
  // The sale's 18 of IGV less the 1,235 of credit brought from January; there are no purchases
  // this month.
  EXPECT_EQ(feb.body["preliminar"]["tributo_igv_184"], -1217);

  server_->Workspace().activateCompanySession(0, "", "");
  EXPECT_EQ(post("/api/taxes/preliminar", {{"period", "202502"}}).body["error"],
            "No hay una empresa activa; seleccione y conecte una empresa antes de liquidar impuestos");
  // The id is that of the saved company but the RUC is another, so the session no longer agrees
  // with the stored record.
  server_->Workspace().activateCompanySession(company_, "20999999999", "OTRA");
  EXPECT_EQ(post("/api/taxes/preliminar", {{"period", "202502"}}).body["error"],
            "La empresa activa ya no coincide con el registro local; vuelva a seleccionarla");
}

}  // namespace
}  // namespace qv::taxes
