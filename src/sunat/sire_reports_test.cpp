/*
 * Drives the SIRE report client against a fake SUNAT server and checks both ends of a call: the
 * request that went out and the value or error the caller gets back. Expected requests and results
 * sit in tables, and a loop runs one row at a time; behaviour that needs several answers or stored
 * tickets has its own test. A Rig joins client, context and fake, and a new one is built per row
 * or block, so recorded requests never mix. Answers must be installed on the fake before the
 * client is called, and the recorded requests are read afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "sunat/sire_client.h"
#include "sunat/sire_internal.h"
#include "sunat/sire_testing.h"

namespace qv::sunat {
namespace {

using fakes::FakeRequest;
using fakes::FakeResponse;
using testing::Rig;

// Must stay above A, which is built from it: globals in one source file are initialized from top
// to bottom.
const std::string L = "/v1/contribuyente/migeigv/libros";
// Ends with a slash while L does not, so paths are appended to A without a leading slash and to L
// with one.
const std::string A = L + "/rce/ajustesposteriores/web/";

// The body defaults to empty so that Resp(405) can stand for an answer with a status alone.
FakeResponse Resp(int status, std::string body = "") {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Files are compared as "name|type|content".
base::Result<std::string> file(base::Result<SIREDirectFile> f) {
  // The error is passed on unchanged, so the table loop can print the client's own message when a
  // download fails.
  if (!f) return base::Fail(f.error());
  // Folding the three fields into one string gives downloads the same return type as calls that
  // yield plain text, which lets both share the Case table.
  return f->FileName + "|" + f->MimeType + "|" + f->Content;
}

// Rows fill this struct by position, so reordering the fields, most of which are strings, would
// still compile while checking the wrong things.
struct Case {
  std::string name;
  // Takes the Rig as a parameter because the table is built before the Rig for a row exists.
  std::function<base::Result<std::string>(Rig&)> call;
  // Method and path serve twice: they register the fake's handler and are then compared with the
  // recorded request. The path is in decoded form, so a ticket "T 8" appears with its space. The
  // query is compared as exact text with its parameters in alphabetical order.
  std::string method, path, query, body;
  // For downloads, want has the form that file() builds. For calls returning text, an empty answer
  // becomes {"ok":true}, the bare word ok becomes {"message":"ok"}, and " [1] " loses its outer
  // blanks.
  std::string answer, want;  // the answer SUNAT gives and what the caller gets
};

// Many rows leave arguments blank or zero to pin the defaults: a box inconsistency limit of 0 is
// sent as cntlimite=500, and list pages 0 and 0 as page=1 and perPage=20. A box number given
// together with a download type must vanish from both the path and the file name.
std::vector<Case> table() {
  // The ticket rows expect just the inner number, TK1, and not the JSON around it.
  const std::string ticketJSON = R"({"data":{"numTicket":"TK1"}})";
  // When the content decodes, the name in the answer wins: the caller asks for "const" and gets
  // c.pdf holding "hola". When it doesn't, as with "%%%" or a body of blanks, the body is returned
  // as it came, under the requested or computed name.
  const std::string b64 = R"({"data":{"archivo":"aG9sYQ","nomArchivo":"c.pdf"}})";  // "hola", unpadded
  // In the summary rows the last argument picks the format and is copied to the path as given: "1"
  // ends in a .csv name and "01" in .txt. A blank summary type becomes 1, and the book is accepted
  // in either case, so "rvie" gives codLibro=140000.
  return {
      {"summary csv", [](Rig& r) { return file(r.client.DownloadSummary(r.ctx, "rvie", "202401", "", "1")); }, "GET",
       L + "/rvierce/resumen/web/resumencomprobantes/202401/1/1/exporta", "codLibro=140000", "", "a;b",
       "resumen-rvie-202401-tipo1.csv|text/csv; charset=utf-8|a;b"},
      {"summary txt", [](Rig& r) { return file(r.client.DownloadSummary(r.ctx, "RCE", "202401", "2", "01")); }, "GET",
       L + "/rvierce/resumen/web/resumencomprobantes/202401/2/01/exporta", "codLibro=080000", "", "x",
       "resumen-rce-202401-tipo2.txt|text/plain; charset=utf-8|x"},
      {"inconsistency summary", [](Rig& r) { return r.client.QueryInconsistencySummary(r.ctx, "RCE", "202401", ""); },
       "GET", L + "/rvierce/resumen/web/resumeninconsistencias/202401", "codLibro=080000&codTipoResumen=1", "", "",
       R"({"ok":true})"},
      {"ticket consolidado RVIE",
       [](Rig& r) {
         // The kind is matched after trimming and without regard to case. The extra parameter x
         // has a blank value, so it must not show up in the query.
         return r.client.RequestExportTicket(r.ctx, "RVIE", "202401", " Consolidado ", {{"x", " "}});
       },
       "GET", L + "/rvierce/gestionlibro/web/registroslibros/descarga",
       "codLibro=140000&codOrigenEnvio=2&codProceso=22&codTipoArchivo=0&perTributario=202401", "", ticketJSON, "TK1"},
      {"ticket libro_periodo RCE with extras",
       [](Rig& r) {
         // Extras are trimmed and replace the defaults: " 70 " is sent as codProceso=70 in place
         // of the 69 this kind uses for RCE, and codTipoArchivo goes from 0 to 1.
         return r.client.RequestExportTicket(r.ctx, "RCE", "202401", "libro_periodo",
                                             {{"codProceso", " 70 "}, {"codTipoArchivo", "1"}});
       },
       "GET", L + "/rce/ajustesposteriores/web/ajustesposteriores/202401/solicitardescarga",
       "codMoneda=PEN&codOrigen=2&codProceso=70&codTipoArchivo=1&lisPeriodos=202401", "", ticketJSON, "TK1"},
      {"ticket excluidos RVIE",
       [](Rig& r) { return r.client.RequestExportTicket(r.ctx, "RVIE", "202401", "excluidos", {}); }, "GET",
       L + "/rvie/propuesta/web/noincluidos/202401/exportanoincluidos", "codOrigenEnvio=2&codTipoArchivo=0", "",
       ticketJSON, "TK1"},
      {"ticket inconsistencias_periodo",
       [](Rig& r) {
         // Here the extra codRegistroLibro ends up as a path segment, /140100/, and must not be
         // repeated in the query.
         return r.client.RequestExportTicket(r.ctx, "RVIE", "202401", "inconsistencias_periodo",
                                             {{"codRegistroLibro", "140100"}});
       },
       "GET", L + "/rvie/inconsistencias/web/inconsistencia/140100/exporta", "codOrigenEnvio=2", "", ticketJSON, "TK1"},
      {"ticket file by name",
       [](Rig& r) { return file(r.client.DownloadTicketFile(r.ctx, "RCE", "202401", "", "r.txt", "", "")); }, "GET",
       std::string(kReportArchivePath),
       "codLibro=080000&codProceso=10&codTipoArchivoReporte=00&nomArchivoReporte=r.txt&perTributario=202401", "",
       "PK\x03\x04zip", "r.txt|application/zip|PK\x03\x04zip"},
      {"casillas xls", [](Rig& r) { return file(r.client.DownloadCasillasReport(r.ctx, "202401", "", "XLS")); }, "GET",
       L + "/rvierce/casillas/e/casillaspropuestas/202401/reporte/1/xls", "", "", "bin",
       "reporte-casillas-202401-tipo1.xls|application/vnd.ms-excel|bin"},
      {"box inconsistencies as json",
       [](Rig& r) { return file(r.client.DownloadCasillaInconsistencies(r.ctx, "202401", "100", "", 0)); }, "GET",
       L + "/rvierce/casillas/inconsistenciaslibros/202401/100/reporteinconsistencia", "cntlimite=500", "", "[]",
       "inconsistencias-casilla-202401-100.json|application/json|[]"},
      {"box number ignored with a download type",
       [](Rig& r) { return file(r.client.DownloadCasillaInconsistencies(r.ctx, "202401", "100", "txt", 20)); }, "GET",
       L + "/rvierce/casillas/inconsistenciaslibros/202401/reporteinconsistencia/txt", "cntlimite=20", "", "t",
       "inconsistencias-preliminar-202401.txt|text/plain; charset=utf-8|t"},
      {"constancia RVIE decoded",
       [](Rig& r) { return file(r.client.DownloadConstanciaRecepcion(r.ctx, "rvie", "const")); }, "GET",
       L + "/rvierce/gestionlibro/web/registroslibros/constancia/archivo", "nomArchivo=const", "", b64,
       "c.pdf|application/pdf|hola"},
      {"constancia other book kept",
       [](Rig& r) { return file(r.client.DownloadConstanciaRecepcion(r.ctx, "", "c.PDF")); }, "GET",
       L + "/rvierce/gestionlibro/web/registroslibros/constancia/constanciarecepcion", "nomConstanciaRecepcion=c.PDF",
       "", "   ", "c.PDF|application/pdf|   "},
      {"compliance not base64", [](Rig& r) { return file(r.client.DownloadComplianceReport(r.ctx, "RCE", "202401")); },
       "GET", L + "/rvierce/cumplimiento/web/omisos/202401/080000/consultaReporteCumplimiento/exportardocumento", "",
       "", R"({"data":{"archivo":"%%%"}})",
       R"(reporte-cumplimiento-rce-202401.pdf|application/pdf|{"data":{"archivo":"%%%"}})"},
      {"statistical with extras",
       [](Rig& r) {
         // An extra beats even a named argument: numRuc is sent as 20100000002, not 20600000001.
         // The blank codTipoCDP is dropped, and the two empty type arguments become
         // codTipoReporte=1 and codTipoArchivo=0, which yields a .txt name.
         return file(r.client.DownloadStatisticalReport(r.ctx, "RVIE", "20600000001", "202401", "", "",
                                                        {{"numRuc", "20100000002"}, {"codTipoCDP", " "}}));
       },
       "GET", L + "/rvierce/estadistica/web/resumenestadistico/exportarvie",
       "codLibro=140000&codTipoArchivo=0&codTipoReporte=1&numRuc=20100000002&perTributario=202401", "", "e",
       "estadistico-rvie-202401-tipo1.txt|text/plain; charset=utf-8|e"},
      {"exporters", [](Rig& r) { return file(r.client.DownloadExportersReport(r.ctx, "202401", "5")); }, "GET",
       L + "/rvierce/gestionlibro/web/exportadores/reporte", "codRegistroLibro=5&perTributario=202401", "", "x",
       "reporte-exportadores-rvie-202401-5.txt|text/plain; charset=utf-8|x"},
      {"RCE period inconsistency file",
       [](Rig& r) { return file(r.client.DownloadRCEPeriodInconsistencyFile(r.ctx, "inc.zip", "")); }, "GET",
       L + "/rvierce/gestionconsultas/web/registrolibro/archivoreporte",
       "codOrigen=2&codTipoArchivoReporte=00&nomArchivo=inc.zip", "", "z", "inc.zip|application/octet-stream|z"},
      // RCE post-adjustments.
      {"list adjustments", [](Rig& r) { return r.client.ListRCEAdjustments(r.ctx, "202401", 0, 0); }, "GET",
       A + "comprobantesajuspost/202401/listarcap", "page=1&perPage=20", "", " [1] ", "[1]"},
      {"register domiciliado",
       [](Rig& r) { return r.client.RegisterRCEAdjustment(r.ctx, "202401", "", "", "", "", ""); }, "POST",
       A + "comprobantesajuspost/202401/2/registrarajustesposterioresrc", "",
       R"({"controlProcesos":{"lisFases":[{"codFase":"9"}]},"registrosLibros":{"indEnviadoAjuste":"1"}})", "ok",
       R"({"message":"ok"})"},
      {"register no domiciliado",
       [](Rig& r) { return r.client.RegisterRCEAdjustment(r.ctx, "202401", "SIRE_NO_DOMICILIADO", "3", "T9", "", ""); },
       "POST", A + "comprobantesajuspost/202401/3/080000/T9/registrarajustesposterioresrcnd", "",
       R"({"controlProcesos":{"lisFases":[{"codFase":"10"}]},"registrosLibros":{"indEnviadoAjuste":"1"}})", "{}", "{}"},
      {"register ple domiciliado",
       [](Rig& r) { return r.client.RegisterRCEAdjustment(r.ctx, "202401", "ple_domiciliado", " 4 ", "T7", "", ""); },
       "POST", A + "comprobantesajuspost/202401/4/080000/T7/registrarajustesposterioresparc", "",
       R"({"controlProcesos":{"lisFases":[{"codFase":"9"}]},"registrosLibros":{"indEnviadoAjuste":"1"}})", "{}", "{}"},
      {"register ple no domiciliado",
       [](Rig& r) {
         // The sub-type is trimmed and lowercased before it is matched. It selects both the path
         // ending and the phase in the body: 10 for the two no_domiciliado forms, 9 for the two
         // domiciliado ones.
         return r.client.RegisterRCEAdjustment(r.ctx, "202401", " PLE_NO_DOMICILIADO ", "5", "T 8", "", "");
       },
       "POST", A + "comprobantesajuspost/202401/5/080000/T 8/registrarajustesposterioresparcnd", "",
       R"({"controlProcesos":{"lisFases":[{"codFase":"10"}]},"registrosLibros":{"indEnviadoAjuste":"1"}})", "{}", "{}"},
      {"delete ple domiciliado",
       [](Rig& r) {
         // The adjustment number is trimmed to A1 in the body. With the argument before it left
         // empty, the path gets 3 here and 5 in the next row. That next row sends one voucher with
         // no values, whose six fields still go out as empty strings; a list with no voucher at
         // all is refused.
         return r.client.DeleteRCEAdjustmentVouchers(r.ctx, "202401", "ple_domiciliado", "", " A1 ",
                                                     {{"01", "F1", "2", "C", "9", "T"}});
       },
       "DELETE", A + "ajustesposteriores/3/202401/eliminarcomprobanteapparc", "",
       R"({"codAjustePosterior":"A1","detalleAjustes":[{"codTipoCDP":"01","numSerieCDP":"F1","numCDP":"2","codCar":"C","id":"9","numTicket":"T"}]})",
       "", R"({"ok":true})"},
      {"delete ple no domiciliado",
       [](Rig& r) { return r.client.DeleteRCEAdjustmentVouchers(r.ctx, "202401", "ple_no_domiciliado", "", "", {{}}); },
       "DELETE", A + "5/202401/eliminarcomprobanteapparcnd", "",
       R"({"codAjustePosterior":"","detalleAjustes":[{"codTipoCDP":"","numSerieCDP":"","numCDP":"","codCar":"","id":"","numTicket":""}]})",
       "", R"({"ok":true})"},
      {"download no domiciliado csv",
       [](Rig& r) { return file(r.client.DownloadRCEAdjustment(r.ctx, "202401", "no_domiciliado", "1", "")); }, "GET",
       A + "comprobantesajuspost/202401/exportaajustesposterioresrcnd", "codOrigenEnvio=2&codTipoArchivo=1", "", "d",
       "ajuste-posterior-rce-202401-no_domiciliado.csv|text/plain; charset=utf-8|d"},
      {"RVIE adjustment ticket",
       [](Rig& r) { return r.client.RequestRVIEAdjustmentDownloadTicket(r.ctx, "202401", " ", " "); }, "GET",
       L + "/rvierce/gestionlibro/web/registroslibros/descarga",
       "codLibro=140000&codOrigenEnvio=2&codProceso=18&codTipoArchivo=0&perTributario=202401", "", ticketJSON, "TK1"},
  };
}

// Runs each row of table() as one successful call and checks that it costs exactly one request.
TEST(SIREReports, EveryOperationAgainstTheFake) {
  for (const auto& c : table()) {
    // Names the row in failure output, since the assertions below are the same lines for each row.
    SCOPED_TRACE(c.name);
    // A new Rig per row starts with no recorded requests, which the count of one below relies on.
    Rig rig;
    // Answers just this method and path, so a call sent elsewhere doesn't get the row's answer.
    // The handler holds c by reference, which works because the Rig goes away before the loop
    // moves on.
    rig.sire.Server().Handle(c.method, c.path, [&](const FakeRequest&) { return Resp(200, c.answer); });
    auto got = c.call(rig);
    // Has to be an ASSERT because *got is read next. A failure here ends the whole test, so later
    // rows don't run.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    auto reqs = rig.sire.Server().Received();
    // Guards reqs[0] and also proves that nothing extra was sent; the "ticket file by name" row,
    // for example, must not look up a ticket first.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].query, c.query);
    // Bodies are compared as text, not as parsed JSON, so key order and spacing count.
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

// Checks how kind and book together choose the endpoint and its default parameters. The same kind
// can lead to different places: consolidado goes to registroslibros/descarga for RVIE but to
// ajustesposteriores for RCE.
TEST(SIREReports, EveryExportTicketKindAndBook) {
  struct Row {
    const char* kind;
    const char* book;
    // Parameters from the caller, which override the defaults. In the row with lisPeriodos set to
    // 202312, only the query changes; the path keeps the period argument, 202401.
    TextTable extra;
    // Unlike Case::path, this is the encoded form, because it is compared with the raw request
    // target: the code "14 01" is expected as 14%2001.
    std::string path, query;
  } rows[] = {
      {"preliminar",
       "RVIE",
       {},
       L + "/rvierce/gestionlibro/web/registroslibros/202401/reportepreliminar",
       "codLibro=140000&codOrigenEnvio=2&codTipoArchivo=0"},
      {"preliminar",
       "RCE",
       {},
       L + "/rce/preliminar/web/registroslibros/202401/exportareportepreliminar",
       "codOrigenEnvio=2&codTipoArchivo=0"},
      {"reporte_car",
       "RVIE",
       {},
       L + "/rvierce/gestionlibro/web/comprobanteslibros/202401/reportecar",
       "codFase=2&codLibro=140000&codOrigenEnvio=2"},
      {"reporte_car",
       "RCE",
       {{"codFase", " 3 "}},
       L + "/rvierce/gestionlibro/web/comprobanteslibros/202401/reportecar",
       "codFase=3&codLibro=080000&codOrigenEnvio=2"},
      {"excluidos",
       "RVIE",
       {},
       L + "/rvie/propuesta/web/noincluidos/202401/exportanoincluidos",
       "codOrigenEnvio=2&codTipoArchivo=0"},
      {"no_incluidos",
       "RCE",
       {{"codTipoArchivo", "1"}},
       L + "/rce/propuesta/web/excluidos/202401/exportaexcluidos",
       "codOrigenEnvio=2&codTipoArchivo=1"},
      {"consolidado",
       "RVIE",
       {},
       L + "/rvierce/gestionlibro/web/registroslibros/descarga",
       "codLibro=140000&codOrigenEnvio=2&codProceso=22&codTipoArchivo=0&perTributario=202401"},
      {"libro_periodo",
       "RVIE",
       {},
       L + "/rvierce/gestionlibro/web/registroslibros/descarga",
       "codLibro=140000&codOrigenEnvio=2&codProceso=23&codTipoArchivo=0&perTributario=202401"},
      {"consolidado",
       "RCE",
       {},
       L + "/rce/ajustesposteriores/web/ajustesposteriores/202401/solicitardescarga",
       "codMoneda=PEN&codOrigen=2&codProceso=00&codTipoArchivo=0&lisPeriodos=202401"},
      {"libro_periodo",
       "RCE",
       {{"codMoneda", "USD"}, {"lisPeriodos", "202312"}},
       L + "/rce/ajustesposteriores/web/ajustesposteriores/202401/solicitardescarga",
       "codMoneda=USD&codOrigen=2&codProceso=69&codTipoArchivo=0&lisPeriodos=202312"},
      {"preliminar_nd",
       "RCE",
       {},
       L + "/rce/preliminar/web/nodomiciliados/202401/exportapreliminarnd",
       "codOrigenEnvio=2&codTipoArchivo=0"},
      {"inconsistencias_periodo",
       "RVIE",
       {{"codRegistroLibro", "14 01"}},
       L + "/rvie/inconsistencias/web/inconsistencia/14%2001/exporta",
       "codOrigenEnvio=2"},
      {"inconsistencias_totales",
       "RCE",
       {},
       L + "/rce/inconsistencias/web/periodoinconsistencias/202401/exportarinconsistenciasportotales",
       "codLibro=080000&codOrigenEnvio=2&codTipoArchivo=0"},
      {"inconsistencias_comprobante",
       "RVIE",
       {},
       L + "/rvie/inconsistencias/web/periodoinconsistencias/202401/exporta",
       "codTipoArchivo=0"},
      {"inconsistencias_comprobante",
       "RCE",
       {},
       L + "/rce/inconsistencias/web/periodoinconsistencias/202401/080000/exportarinconsistenciasporcomprobantes",
       "codOrigenEnvio=2&codTipoArchivo=0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.kind) + " " + row.book);
    Rig rig;
    // The wildcard answers whatever path under L is requested, so a wrong endpoint still returns a
    // ticket and then shows up as a readable difference in the target check below.
    rig.sire.Server().Handle("GET", L + "/*",
                             [](const FakeRequest&) { return Resp(200, R"({"data":{"numTicket":"TK9"}})"); });
    auto ticket = rig.client.RequestExportTicket(rig.ctx, row.book, "202401", row.kind, row.extra);
    ASSERT_TRUE(ticket) << ticket.error().message();
    EXPECT_EQ(*ticket, "TK9");
    auto reqs = rig.sire.Server().Received();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    // One comparison covers path, percent-encoding, parameter order and the absence of stray
    // parameters.
    EXPECT_EQ(reqs[0].target, row.path + "?" + row.query);
  }
}

// Each bad input must be refused by the client itself, with the exact message and before a request
// leaves.
TEST(SIREReports, InputErrorsSendNothing) {
  struct Err {
    std::string name;
    std::function<base::Error(Rig&)> call;
    std::string err;
  };
  // Generic because the calls return different result types. A call that unexpectedly succeeds
  // yields a default Error, so the message comparison fails and no error is read from a successful
  // result.
  auto E = [](auto r) { return r ? base::Error() : r.error(); };
  // The rows capture E by reference, so it must be declared before them and live as long. Some
  // inputs fix finer rules: a name or ticket of one blank counts as missing, a RUC of ten digits
  // is invalid, an unknown kind is echoed untrimmed, and deleting with both an unknown sub-type
  // and an empty list reports the list.
  std::vector<Err> cases = {
      {"casillas pdf", [&](Rig& r) { return E(r.client.DownloadCasillasReport(r.ctx, "202401", "", "pdf")); },
       "tipoDescarga de casillas inválido; use txt o xls"},
      {"constancia without name", [&](Rig& r) { return E(r.client.DownloadConstanciaRecepcion(r.ctx, "RVIE", " ")); },
       "nomArchivo es obligatorio para descargar la Constancia de Recepción"},
      {"statistical RUC",
       [&](Rig& r) { return E(r.client.DownloadStatisticalReport(r.ctx, "RCE", "2060000000", "202401", "", "", {})); },
       "RUC inválido para reporte estadístico SIRE"},
      {"exporters code", [&](Rig& r) { return E(r.client.DownloadExportersReport(r.ctx, "202401", "")); },
       "codRegistroLibro es obligatorio para el reporte de exportadores RVIE (5.35)"},
      {"preliminar_nd RVIE",
       [&](Rig& r) { return E(r.client.RequestExportTicket(r.ctx, "RVIE", "202401", "preliminar_nd", {})); },
       "el preliminar de no domiciliados solo aplica a RCE"},
      {"unknown kind", [&](Rig& r) { return E(r.client.RequestExportTicket(r.ctx, "RVIE", "202401", " Otro ", {})); },
       "tipo de reporte de exportación desconocido:  Otro "},
      {"ticket file without ticket or name",
       [&](Rig& r) { return E(r.client.DownloadTicketFile(r.ctx, "RCE", "202401", "", "", "", "")); },
       "debe indicar numTicket o nomArchivoReporte para descargar el reporte"},
      {"register ple_domiciliado without ticket",
       [&](Rig& r) { return E(r.client.RegisterRCEAdjustment(r.ctx, "202401", "ple_domiciliado", "1", " ", "", "")); },
       "numAjustePosterior y numTicket son obligatorios para registrar ajuste posterior PLE Domiciliado RCE"},
      {"register unknown sub-type",
       [&](Rig& r) { return E(r.client.RegisterRCEAdjustment(r.ctx, "202401", "otro", "", "", "", "")); },
       "subType de registro de ajuste posterior RCE inválido"},
      {"delete empty list first",
       [&](Rig& r) { return E(r.client.DeleteRCEAdjustmentVouchers(r.ctx, "202401", "otro", "", "", {})); },
       "debe indicar al menos un comprobante del ajuste posterior para eliminar"},
      {"download unknown sub-type",
       [&](Rig& r) { return E(r.client.DownloadRCEAdjustment(r.ctx, "202401", "x", "", "")); },
       "subType de descarga de ajuste posterior RCE inválido"},
      {"bad period", [&](Rig& r) { return E(r.client.ListRCEAdjustments(r.ctx, "2024", 1, 1)); },
       "el periodo debe tener formato AAAAMM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No handler is installed, so the expected error cannot have come from an answer.
    Rig rig;
    // EXPECT is used for both checks, so one failing row doesn't hide the rest.
    EXPECT_EQ(c.call(rig).message(), c.err);
    EXPECT_TRUE(rig.sire.Server().Received().empty());
  }
}

// Covers answers that make the client switch method or give up. Blocks are independent, each with
// its own Rig, but a failed ASSERT in one leaves the test and skips those after it.
TEST(SIREReports, MethodFallbacksAndRefusals) {
  {
    // The inconsistency summary: GET, then one POST on 405.
    Rig rig;
    const std::string path = L + "/rvierce/resumen/web/resumeninconsistencias/202401";
    rig.sire.Server().Script("GET", path, {Resp(405)});
    rig.sire.Server().Script("POST", path, {Resp(405, "no")});
    auto got = rig.client.QueryInconsistencySummary(rig.ctx, "rvie", "202401", "");
    ASSERT_FALSE(got);
    // The text "no" comes from the second answer, so the error reported is that of the POST and
    // not of the first 405. The book is shown in capitals although it was passed as "rvie".
    EXPECT_EQ(got.error().message(), "consultando resumen de inconsistencias RVIE: HTTP 405: no");
    // Two requests and no more: a 405 on the POST must not start another round.
    EXPECT_EQ(rig.sire.Server().Received().size(), 2u);
  }
  {
    // The PLE domiciliado download: POST, then GET on 405.
    Rig rig;
    const std::string path = A + "comprobantesajuspost/202401/exportaajustesposterioresparc";
    rig.sire.Server().Script("POST", path, {Resp(405)});
    rig.sire.Server().Script("GET", path, {Resp(200, "datos")});
    // The method order is the reverse of the inconsistency summary, so the two fallbacks can't be
    // swapped for one another.
    auto got = rig.client.DownloadRCEAdjustment(rig.ctx, "202401", "ple_domiciliado", "", "");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Content, "datos");
    auto reqs = rig.sire.Server().Received();
    ASSERT_EQ(reqs.size(), 2u);
    // The parameters travel in the query even though this first request is a POST.
    // indAjustePosteriorPle=G belongs to this sub-type; the no_domiciliado download in table()
    // goes out without it.
    EXPECT_EQ(reqs[0].query, "codOrigenEnvio=2&codTipoArchivo=0&indAjustePosteriorPle=G");
    EXPECT_EQ(reqs[0].Header("Accept"), "application/json, */*");
  }
  {
    Rig rig;
    // A status of 200 is not enough for a download: an empty body is an error here, whereas the
    // delete calls turn it into {"ok":true}.
    rig.sire.Server().Script("GET", A + "comprobantesajuspost/202401/exportaajustesposterioresrc", {Resp(200, "")});
    auto got = rig.client.DownloadRCEAdjustment(rig.ctx, "202401", "", "", "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "SUNAT devolvió un archivo vacío");
  }
  {
    Rig rig;
    // The path shows the defaults of a blank call, domiciliado and indicator 2. A 204 is treated
    // as a failure even though it is in the 2xx range.
    rig.sire.Server().Script("POST", A + "comprobantesajuspost/202401/2/registrarajustesposterioresrc", {Resp(204)});
    auto got = rig.client.RegisterRCEAdjustment(rig.ctx, "202401", "", "", "", "", "");
    ASSERT_FALSE(got);
    // The message ends in a colon and a space because the body that would follow is empty.
    EXPECT_EQ(got.error().message(), "registrando ajuste posterior RCE (domiciliado): HTTP 204: ");
  }
  {
    // A direct download wraps the retrying fetch's error.
    Rig rig;
    rig.sire.Server().Script("GET", L + "/rvierce/gestionlibro/web/exportadores/reporte", {Resp(404, "nada")});
    auto got = rig.client.DownloadExportersReport(rig.ctx, "202401", "5");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "descargando reporte de exportadores RVIE: SUNAT respondio HTTP 404: nada");
  }
}

// With a ticket number and no file name, the client first finds the ticket, then takes process
// code, file name and file type from it to request the archive.
TEST(SIREReports, TicketFileLookedUpByTicket) {
  Rig rig;
  fakes::FakeSIRE::Ticket t;
  t.number = "TK1";
  t.period = "202401";
  t.bookCode = "140000";
  t.processCode = "22";
  // The name carries a directory part on purpose, to tell apart what is sent to SUNAT from what is
  // handed to the caller. The 02 must reach the query as codTipoArchivoReporte, where a download
  // by name alone sends 00.
  t.files = {{"../r.zip", "", "02"}};
  rig.sire.AddTicket(t);
  // Stored under the unshortened name, since that is the name the archive request has to ask for.
  rig.sire.SetArchive("../r.zip", "PK\x03\x04");
  auto got = rig.client.DownloadTicketFile(rig.ctx, "RVIE", "202401", "TK1", "", "", "");
  ASSERT_TRUE(got) << got.error().message();
  // Only the last path component is kept for the caller, so "../r.zip" becomes "r.zip" and cannot
  // point outside the folder it is saved in.
  EXPECT_EQ(got->FileName, "r.zip");
  EXPECT_EQ(got->MimeType, "application/zip");
  // Filtered by path because finding the ticket takes requests of its own, which would upset a
  // plain count.
  auto archive = rig.sire.Requests("GET", std::string(kReportArchivePath));
  ASSERT_EQ(archive.size(), 1u);
  // The archive is asked for by its full name, with the slash encoded as %2F. codProceso=22 comes
  // from the ticket; the lookup by name in table() sends 10.
  EXPECT_EQ(archive[0].query,
            "codLibro=140000&codProceso=22&codTipoArchivoReporte=02&nomArchivoReporte=..%2Fr.zip&numTicket=TK1"
            "&perTributario=202401");

  // Reuses the first ticket's period and book, so the lookup still matches and only the missing
  // file and the state differ.
  t.number = "TK2";
  t.files.clear();
  t.finalCode = "03";
  rig.sire.AddTicket(t);
  auto none = rig.client.DownloadTicketFile(rig.ctx, "RVIE", "202401", "TK2", "", "", "");
  ASSERT_FALSE(none);
  // A ticket that exists but has no files gives an error with its number and state code, 03 here,
  // so the caller can tell it from a failed download.
  EXPECT_EQ(none.error().message(), "el ticket TK2 aún no tiene un archivo disponible en SUNAT (estado 03)");
}

}  // namespace
}  // namespace qv::sunat
