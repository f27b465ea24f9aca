// One month's tax liquidation on the running executable against a fake
// SIRE: the previous month's declaration carries its balances in, the
// preliminary liquidation is made from both recorded proposals (version 1
// with its sources archived), recovered, regenerated; its workbook and PDF
// read back; the presented declaration and payments are reconciled and a
// payment linked by hand; the stored history refuses updates and a
// tampered snapshot makes it unreadable.

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/hash.h"
#include "e2e/month.h"
#include "excel/xlsx.h"

namespace qv::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRUC = kMonthRUC;

// Whole soles grouped in thousands, as both reports show them.
std::string Miles(double soles) {
  const std::string a = Amount(std::llround(std::fabs(soles)) * 100);
  return (soles < 0 ? "-" : "") + a.substr(0, a.size() - 3);
}

// Runs of white space as one blank: PDF text comes back with its own.
std::string Squeeze(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f';
    if (!blank)
      out += c;
    else if (!out.empty() && out.back() != ' ')
      out += ' ';
  }
  return out;
}

// The 45 row labels of both reports, in order.
std::vector<std::string> ReportLabels(const Json& p) {
  const std::string red = p["tasa_reducida_label"];
  const bool favor = p["es_saldo_favor_igv"];
  return {"IGV — VENTAS (débito fiscal)",
          "100 / 101  Ventas gravadas 18%",
          "154 / 155  Ventas Ley 31556 (" + red + ")",
          "102 / 103  (−) Descuentos y devoluciones (NC per. ant.)",
          "105  Ventas no gravadas",
          "106  Exportaciones",
          "131  Débito fiscal",
          "IGV — COMPRAS (crédito fiscal)",
          "107 / 108  Compras gravadas 18%",
          "156 / 157  Compras Ley 31556 (" + red + ")",
          "110 / 111  Compras gravadas y no gravadas (DGNG)",
          "113  Compras no gravadas exclusivas",
          "120  Compras internas no gravadas",
          "178  Crédito fiscal",
          "DETERMINACIÓN DEL IGV",
          "140  Impuesto resultante o saldo a favor",
          "145  (−) Saldo a favor del período anterior",
          "184  Tributo a pagar o saldo a favor",
          "171  (−) Percepciones declaradas en el período",
          "168  (−) Saldo de percepciones de períodos anteriores",
          "164  Saldo de percepciones no aplicadas",
          "179  (−) Retenciones declaradas en el período",
          "176  (−) Saldo de retenciones de períodos anteriores",
          "165  Saldo de retenciones no aplicadas",
          "681  Sub Total IGV",
          "185  (−) Pagos previos",
          "187  (+) Interés moratorio",
          favor ? "188  = Saldo a favor IGV" : "188  = IGV a pagar",
          "RENTA — Pago a cuenta",
          "301 / 312  Ingresos netos  ·  Impuesto",
          "315  Porcentaje / coeficiente (%)  (" + p["regimen_texto"].get<std::string>() + ")",
          "336  (−) Pagos a cuenta en exceso del ejercicio",
          "302  Impuesto resultante o saldo a favor",
          "303  (−) Saldo a favor del período anterior",
          "304  Tributo a pagar o saldo a favor",
          "326  (−) Retenciones de 3ra del período",
          "327  (−) Retenciones de 3ra de períodos anteriores",
          "305  (−) Compensación saldo a favor del exportador",
          "328  (−) Impuesto Temporal a los Activos Netos (ITAN)",
          "682  Sub Total Renta",
          "317  (−) Pagos previos",
          "319  (+) Interés moratorio",
          "324  = Renta a pagar",
          "TOTAL",
          "TOTAL A PAGAR (IGV + Renta)"};
}

// A proposal row the page might post; the recorded proposals win over it.
Json PostedRows() {
  return Json::array({{{"comp_pago", "01-F999-1"},
                       {"tipo", "01"},
                       {"serie", "F999"},
                       {"numero", "1"},
                       {"bi_gravada", "900000.00"},
                       {"igv", "162000.00"},
                       {"importe_total", "1062000.00"}}});
}

Json Records(Month& m, const std::string& period) {
  auto r = m.s->Get("/api/taxes/records?period=" + period);
  EXPECT_EQ(r.status, 200) << r.body;
  return JsonBody(r)["records"];
}

TEST(TaxMonth, LiquidationFromProposalsToReconciledPaymentsAndGuardedHistory) {
  Month m;
  ASSERT_NO_FATAL_FAILURE(m.OpenCompany("RG"));
  const std::string dec = "202412", jan = "202501";
  const fs::path dir = m.s->dir.path;

  // December as presented: balances in favour to carry into January.
  auto previous = GeneratedPDF(dir, {"declaration", kRUC, dec, "1000000099", "14/01/2025", "184=-1,234.50",
                                     "164=-10.40", "165=25.60", "304=-3.49", "188=0.00", "324=0.00"});
  auto filed_dec = m.Upload("/api/taxes/upload-pdt", "DET_0621.pdf", previous, {{"purpose", "presented"}});
  ASSERT_EQ(filed_dec.status, 200) << filed_dec.body;

  // Nothing is computed before both proposals are recorded.
  auto early = m.Post("/api/taxes/preliminar", {{"period", jan}});
  EXPECT_EQ(early.status, 409) << early.body;
  EXPECT_EQ(JsonBody(early)["error"],
            "Descargue RCE y RVIE de la empresa y periodo antes de crear o regenerar la liquidación");
  ASSERT_NO_FATAL_FAILURE(m.DownloadProposals(jan));

  // Version 1, from the recorded proposals, with December's balances.
  auto first = m.Post("/api/taxes/preliminar", {{"period", jan}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_FALSE(JsonBody(first).contains("message"));
  const Json p1 = JsonBody(first)["preliminar"];
  EXPECT_EQ(p1["periodo_previo"], dec);
  EXPECT_EQ(p1["saldos_de_previo"], true);
  EXPECT_EQ(p1["saldo_favor_ant_igv"], 1235);
  EXPECT_EQ(p1["saldo_percep_ant"], 10);
  EXPECT_EQ(p1["saldo_retenc_ant"], 26);
  EXPECT_EQ(p1["saldo_favor_ant_renta"], 3);
  Json records = Records(m, jan);
  ASSERT_EQ(records["versions"].size(), 1u);
  const Json v1 = records["versions"][0];
  EXPECT_EQ(v1["number"], 1);
  EXPECT_EQ(v1["approved"], false);
  EXPECT_EQ(v1["reason"], "Cálculo inicial desde propuestas; pendiente de revisión");
  // The sources: the source document and both proposal archives, each file
  // holding the bytes of its hash; the document's hash is the version's.
  ASSERT_EQ(records["sources"].size(), 3u) << records["sources"];
  int documents = 0;
  for (const auto& src : records["sources"]) {
    const fs::path path = src["path"].get<std::string>();
    EXPECT_EQ(base::Sha256Hex(ReadText(path)), src["sha256"]) << path;
    if (path.filename() != "propuestas.json") continue;
    ++documents;
    EXPECT_EQ(path.parent_path().parent_path().filename(), "FUENTES_621");
    EXPECT_EQ(src["sha256"], v1["source_hash"]);
    const Json doc = Json::parse(ReadText(path));
    EXPECT_EQ(doc["period"], jan);
    EXPECT_EQ(doc["ruc"], kRUC);
    EXPECT_EQ(doc["rce"].size(), 3u);
    EXPECT_EQ(doc["rvie"].size(), 3u);
  }
  EXPECT_EQ(documents, 1);

  // A repeat recovers version 1 whatever rows the page posts.
  auto again =
      m.Post("/api/taxes/preliminar", {{"period", jan}, {"rce_items", PostedRows()}, {"rvie_items", PostedRows()}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(JsonBody(again)["message"], "Liquidación persistida recuperada");
  EXPECT_EQ(JsonBody(again)["preliminar"]["total_a_pagar"], p1["total_a_pagar"]);
  EXPECT_EQ(Records(m, jan)["versions"].size(), 1u);

  // Regenerating needs the current number and a reason; posted rows change
  // nothing, the recorded proposals are computed again.
  auto stale = m.Post("/api/taxes/preliminar",
                      {{"period", jan}, {"regenerate", true}, {"expected_version", 0}, {"reason", "otra vez"}});
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(JsonBody(stale)["error"], "Versión y motivo requeridos para regenerar sin sobrescribir el historial");
  auto second = m.Post("/api/taxes/preliminar", {{"period", jan},
                                                 {"regenerate", true},
                                                 {"expected_version", 1},
                                                 {"reason", " revisión "},
                                                 {"rce_items", PostedRows()},
                                                 {"rvie_items", PostedRows()}});
  ASSERT_EQ(second.status, 200) << second.body;
  records = Records(m, jan);
  ASSERT_EQ(records["versions"].size(), 2u);
  const Json v2 = records["versions"][0];
  EXPECT_EQ(v2["number"], 2);
  EXPECT_EQ(v2["reason"], "Regeneración desde propuestas:  revisión ");
  EXPECT_EQ(v2["amounts_cents"], v1["amounts_cents"]);
  EXPECT_EQ(v2["source_hash"], v1["source_hash"]);
  EXPECT_EQ(records["sources"].size(), 3u);

  // The workbook reads back with the reader of the program, row by row.
  const Json p2 = JsonBody(second)["preliminar"];
  const auto labels = ReportLabels(p2);
  auto xlsx = m.Post("/api/taxes/export/excel", {{"preliminar", p2}});
  ASSERT_EQ(xlsx.status, 200) << xlsx.body;
  EXPECT_EQ(HeaderOf(xlsx, "Content-Disposition"),
            "attachment; filename=\"PRELIMINAR_0621_202501_Comercial Andina SAC.xlsx\"");
  auto wb = excel::Workbook::OpenBytes(xlsx.body);
  ASSERT_TRUE(wb.has_value()) << wb.error().message();
  ASSERT_EQ(wb->SheetNames(), std::vector<std::string>{"Preliminar Impuestos"});
  auto cell = [&](const std::string& ref) {
    auto c = wb->CellDisplay("Preliminar Impuestos", ref);
    EXPECT_TRUE(c.has_value()) << ref;
    return c ? *c : std::string();
  };
  const std::string title = "PRELIMINAR DE IMPUESTOS (PDT 0621)  ·  " + p2["periodo_mostrar"].get<std::string>();
  const std::string company =
      "Comercial Andina SAC   ·   RUC " + std::string(kRUC) + "   ·   " + p2["regimen_texto"].get<std::string>();
  EXPECT_EQ(cell("A1"), title);
  EXPECT_EQ(cell("A2"), company);
  // SUNAT's schedule is not served here: the due date is unknown, and the
  // workbook says why in the screen's words, never a bare "Vence:".
  ASSERT_EQ(p2.value("vencimiento", std::string()), "");
  const std::string due = "Vencimiento no confirmado: " + p2.value("vencimiento_advertencia", std::string());
  ASSERT_GT(due.size(), std::string("Vencimiento no confirmado: ").size());
  EXPECT_EQ(cell("A3"), due + "   ·   ✓ Saldos anteriores tomados del PDT " + dec);
  EXPECT_EQ(cell("A5") + "|" + cell("B5") + "|" + cell("C5"), "Casilla / Concepto|Base|Tributo / Monto");
  for (size_t i = 0; i < labels.size(); ++i) EXPECT_EQ(cell("A" + std::to_string(i + 6)), labels[i]) << i + 1;
  EXPECT_EQ(cell("C22"), Miles(p2["saldo_favor_ant_igv"]));
  EXPECT_EQ(cell("C48"), Miles(p2["renta_a_pagar"]));
  EXPECT_EQ(cell("C50"), Miles(p2["total_a_pagar"]));

  // The PDF's text holds every label.
  auto pdf = m.Post("/api/taxes/export/pdf", {{"preliminar", p2}});
  ASSERT_EQ(pdf.status, 200) << pdf.body;
  EXPECT_EQ(HeaderOf(pdf, "Content-Type"), "application/pdf");
  { std::ofstream(dir / "preliminar.pdf", std::ios::binary) << pdf.body; }
  ASSERT_EQ(std::system(("pdftotext -enc UTF-8 '" + (dir / "preliminar.pdf").string() + "' '" +
                         (dir / "preliminar.txt").string() + "'")
                            .c_str()),
            0);
  const std::string text = Squeeze(ReadText(dir / "preliminar.txt"));
  for (const auto& label : labels) EXPECT_NE(text.find(Squeeze(label)), std::string::npos) << label << "\n" << text;
  for (const std::string& line : {title, company, due, "Saldos anteriores tomados del PDT " + dec,
                                  "S/ " + Miles(p2["renta_a_pagar"]), std::string("CASILLA / CONCEPTO")})
    EXPECT_NE(text.find(Squeeze(line)), std::string::npos) << line << "\n" << text;

  // January as presented, with version 2's figures; the income tax paid one
  // cent short on a receipt that names no declaration.
  const std::int64_t igv = v2["amounts_cents"]["igv_a_pagar"], renta = v2["amounts_cents"]["renta_a_pagar"];
  ASSERT_GT(renta, 1);
  const std::string order = "1000000001", tax = p2["codigo_renta"];
  auto decl =
      GeneratedPDF(dir, {"declaration", kRUC, jan, order, "12/02/2025", "188=" + Amount(igv), "324=" + Amount(renta)});
  auto filed = m.Upload("/api/taxes/upload-pdt", "DET_0621.pdf", decl, {{"purpose", " PRESENTED "}, {"period", jan}});
  ASSERT_EQ(filed.status, 200) << filed.body;
  EXPECT_EQ(JsonBody(filed)["pdt"]["num_orden"], order);
  EXPECT_EQ(m.Obligation(jan, "FV621")["status"], "COMPLETADO");
  if (igv > 0) {
    auto paid =
        m.Upload("/api/taxes/upload-payment", "pago.pdf",
                 GeneratedPDF(dir, {"receipt", kRUC, jan, "8800000001", "1011", Amount(igv), "14/02/2025", order}),
                 {{"period", jan}});
    ASSERT_EQ(paid.status, 200) << paid.body;
  }
  auto short_paid =
      m.Upload("/api/taxes/upload-payment", "pago.pdf",
               GeneratedPDF(dir, {"receipt", kRUC, jan, "8800000002", tax, Amount(renta - 1), "14/02/2025", ""}),
               {{"period", jan}});
  ASSERT_EQ(short_paid.status, 200) << short_paid.body;
  EXPECT_FALSE(JsonBody(short_paid)["payment"].contains("declaration_order"));

  auto reconcile = [&] {
    auto r = m.Post("/api/taxes/reconcile", {{"period", jan}});
    EXPECT_EQ(r.status, 200) << r.body;
    return JsonBody(r)["reconciliation"];
  };
  Json rec = reconcile();
  EXPECT_EQ(rec["completed"], false);
  EXPECT_EQ(rec["unassigned"].size(), 1u);
  EXPECT_EQ(rec["taxes"][0]["status"], igv > 0 ? "PAGADO_TOTAL" : "SIN_DEUDA");
  EXPECT_EQ(rec["taxes"][1]["status"], "DEUDA_PENDIENTE");
  EXPECT_EQ(m.Obligation(jan, "PAGO")["status"], "PENDIENTE");

  // Linked by hand to the declaration: counted, still a cent short.
  auto link = m.Post("/api/taxes/payment-link", {{"period", jan},
                                                 {"order_number", "8800000002"},
                                                 {"tax_code", tax},
                                                 {"declaration_order", order},
                                                 {"reason", "constancia sin orden"}});
  ASSERT_EQ(link.status, 200) << link.body;
  EXPECT_EQ(Records(m, jan)["payments"].back()["declaration_order"], order);
  rec = reconcile();
  EXPECT_FALSE(rec.contains("unassigned"));
  EXPECT_EQ(rec["taxes"][1]["status"], "PAGADO_PARCIAL");
  EXPECT_EQ(rec["taxes"][1]["difference_cents"], 1);
  EXPECT_EQ(rec["completed"], false);
  EXPECT_EQ(m.Obligation(jan, "PAGO")["status"], "PENDIENTE");

  // The missing cent paid: reconciled, and the checklist says so.
  auto cent = m.Upload("/api/taxes/upload-payment", "pago.pdf",
                       GeneratedPDF(dir, {"receipt", kRUC, jan, "8800000003", tax, "0.01", "15/02/2025", order}),
                       {{"period", jan}});
  ASSERT_EQ(cent.status, 200) << cent.body;
  rec = reconcile();
  EXPECT_EQ(rec["taxes"][1]["status"], "PAGADO_TOTAL");
  EXPECT_EQ(rec["completed"], true);
  EXPECT_EQ(m.Obligation(jan, "PAGO")["status"], "COMPLETADO");

  // The history is append-only in the database itself.
  const fs::path db = m.Database();
  for (const auto& [table, message] :
       std::vector<std::pair<std::string, std::string>>{{"tax_sources", "fuente inmutable"},
                                                        {"tax_versions", "liquidación inmutable"},
                                                        {"tax_declarations", "declaración inmutable"},
                                                        {"tax_payments", "pago inmutable"},
                                                        {"tax_payment_links", "asignación inmutable"}}) {
    EXPECT_EQ(Column(db, "SELECT count(*) > 0 FROM " + table), std::vector<std::string>{"1"}) << table;
    EXPECT_EQ(Exec(db, "UPDATE " + table + " SET company_id = company_id"), message) << table;
  }

  // A snapshot edited behind the triggers' back makes the period unreadable.
  EXPECT_EQ(Exec(db,
                 "DROP TRIGGER tax_versions_no_update; "
                 "UPDATE tax_versions SET snapshot = snapshot || ' ' WHERE number = 1"),
            "");
  auto tampered = m.s->Get("/api/taxes/records?period=" + jan);
  EXPECT_EQ(tampered.status, 400);
  EXPECT_EQ(JsonBody(tampered)["error"], "instantánea tributaria alterada");
  auto recovered = m.Post("/api/taxes/preliminar", {{"period", jan}});
  EXPECT_EQ(recovered.status, 500);
  EXPECT_EQ(JsonBody(recovered)["error"], "instantánea tributaria alterada");

  m.s->proc->Signal(SIGINT);
  EXPECT_EQ(m.s->proc->Wait(15s), std::optional<int>(0));
}

}  // namespace
}  // namespace qv::e2e
