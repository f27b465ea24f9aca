// SIRE reports: files downloaded directly, the inconsistency summary,
// export tickets of the mass reports and the download of a finished
// ticket's file.

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "sunat/sire_client.h"
#include "sunat/sire_internal.h"
#include "sunat/sire_operation.h"

namespace qv::sunat {

using base::Json;

namespace {

// Kept as a std::string so that paths can be built with plus from it and string literals.
const std::string kLibros(kSIREPathPrefix);

// Blank counts as missing: " 1 " gives "1", while "" and "  " give the default.
std::string orDefault(std::string_view s, std::string_view def) {
  std::string t = base::Trim(s);
  return t.empty() ? std::string(def) : t;
}
// For caller values that become a path segment, so that special characters in them do not change
// the shape of the URL.
std::string seg(std::string_view s) { return net::PathEscape(s); }

// Wraps a body that is already the file itself. The name is passed through safeBaseName, with
// "reporte" as its fallback, and the body is moved in to avoid copying a large download.
SIREDirectFile rawFile(std::string body, std::string_view name, std::string_view mime) {
  return SIREDirectFile{safeBaseName(name, "reporte"), std::string(mime), std::move(body)};
}

// Extension and type of the summary-like reports by their file type.
std::pair<std::string, std::string> textOrCSV(std::string_view fileType) {
  // Only "1" means CSV. Any other value, including the usual default "0", is named and typed as
  // plain text.
  if (fileType == "1") return {".csv", "text/csv; charset=utf-8"};
  return {".txt", "text/plain; charset=utf-8"};
}

// Writes over entries that are already in q, so its position decides who wins. RequestExportTicket
// calls it before setting its own parameters, which then prevail; DownloadStatisticalReport calls
// it afterwards, so there the extras prevail.
void addExtras(Query& q, const TextTable& extras) {
  for (const auto& [k, v] : extras) {
    // A blank value is skipped instead of stored, so an extra cannot empty a parameter that is
    // already set.
    if (base::TrimSpace(k).empty() || base::TrimSpace(v).empty()) continue;
    q[base::Trim(k)] = base::Trim(v);
  }
}

// A missing entry and a blank one both give an empty string, which orDefault then turns into the
// default of the parameter concerned.
std::string extra(const TextTable& extras, const std::string& key) {
  auto it = extras.find(key);
  return it == extras.end() ? std::string() : base::Trim(it->second);
}

}  // namespace

// ---- file answers ----

std::string firstStringInMap(const Json& m, const std::vector<std::string_view>& keys) {
  // Anything but an object has no keys to search and gives the same empty result as a search
  // without a match.
  if (!m.is_object()) return "";
  // The outer loop runs over the wanted keys, so their order in the list sets the priority, not
  // the order in the JSON. With bytesArchivo and archivo both filled in, bytesArchivo wins.
  for (std::string_view key : keys) {
    for (auto it = m.begin(); it != m.end(); ++it) {
      // Letter case is ignored, and a number, null or object under a matching key is passed over,
      // so a later key can still supply the value.
      if (!base::EqualFoldASCII(it.key(), key) || !it->is_string()) continue;
      std::string_view v = base::TrimSpace(it->get_ref<const std::string&>());
      // A blank string does not end the search either.
      if (!v.empty()) return std::string(v);
    }
  }
  return "";
}

// Handles the two shapes in which SUNAT delivers a file: the bytes themselves, or a JSON object
// with the content in Base64 and perhaps a name and type. Whatever cannot be unwrapped is handed
// on unchanged under the fallback name and type.
base::Result<SIREDirectFile> decodeSIREFileResponse(std::string_view body, std::string_view fallbackName,
                                                    std::string_view fallbackMime) {
  if (body.empty()) return base::Fail(base::ErrorKind::kUnavailable, "SUNAT devolvió un archivo vacío");
  std::string_view t = base::TrimSpace(body);
  // A cheap test that spares binary files the JSON parser; a PDF, for instance, starts with %PDF.
  if (t.starts_with("{")) {
    auto j = base::ParseJSON(t);
    if (j && j->is_object()) {
      static const std::vector<std::string_view> kContent = {"bytesArchivo", "archivoPdf", "archivo"};
      static const std::vector<std::string_view> kName = {"nombreArchivo", "nombreArchivoPdf", "nomArchivo"};
      static const std::vector<std::string_view> kMime = {"desMimeType", "mimeType"};
      std::string content = firstStringInMap(*j, kContent);
      std::string name = firstStringInMap(*j, kName);
      std::string mime = firstStringInMap(*j, kMime);
      // The nested object fills the gaps field by field, so a name at the top level can be
      // combined with content found under data.
      if (auto d = j->find("data"); d != j->end() && d->is_object()) {
        if (content.empty()) content = firstStringInMap(*d, kContent);
        if (name.empty()) name = firstStringInMap(*d, kName);
        if (mime.empty()) mime = firstStringInMap(*d, kMime);
      }
      if (!content.empty()) {
        // This is a view into content, which therefore has to stay alive and unchanged until the
        // decoding is done.
        std::string_view c = base::TrimSpace(content);
        // Padded, or else unpadded, standard Base64.
        auto bytes = base::Base64Decode(c, {.padding = false, .skipLineBreaks = true});
        // Text that is not Base64, or that decodes to nothing, is no file content; control then
        // falls through to the raw answer below.
        if (bytes && !bytes->empty()) {
          // The name from the answer is external input, so it goes through safeBaseName before it
          // can be used as a file name. Name and type fall back separately.
          return SIREDirectFile{safeBaseName(name.empty() ? fallbackName : std::string_view(name), fallbackName),
                                mime.empty() ? std::string(fallbackMime) : mime, std::move(*bytes)};
        }
      }
    }
  }
  // Copies the original body and not the trimmed view, because bytes that look like white space
  // may belong to a binary file.
  return SIREDirectFile{safeBaseName(fallbackName, "archivo"), std::string(fallbackMime), std::string(body)};
}

// ---- direct downloads ----

base::Result<SIREDirectFile> ProposalClient::DownloadSummary(const base::Context& ctx, std::string_view book,
                                                             std::string_view period, std::string_view codTipoResumen,
                                                             std::string_view codTipoArchivo) {
  // Returns at once when the book or period is rejected, so nothing is sent. From here on def
  // supplies the book's normalised name and its code.
  QV_ASSIGN_OR_RETURN(auto def, proposalDefinitionFor(base::Trim(book), base::Trim(period)));
  // A blank summary type becomes "1" and a blank file type "0". With RVIE and 202401 the path then
  // contains 202401/1/0 and the file is named resumen-rvie-202401-tipo1.txt.
  std::string p = base::Trim(period), tr = orDefault(codTipoResumen, "1"), ta = orDefault(codTipoArchivo, "0");
  std::string endpoint = url(kLibros + "/rvierce/resumen/web/resumencomprobantes/" + seg(p) + "/" + seg(tr) + "/" +
                             seg(ta) + "/exporta?codLibro=" + net::QueryEscape(def.bookCode));
  auto body = getWithRetries(ctx, endpoint, 3);
  // The wrapped error keeps the original cause and adds which download failed.
  if (!body) return base::Fail(wrapf(body.error(), "descargando resumen oficial " + def.book));
  // Judged by ta after its default has been applied, so the extension matches the file type that
  // was requested.
  auto [ext, mime] = textOrCSV(ta);
  return rawFile(std::move(*body), "resumen-" + base::ToLowerASCII(def.book) + "-" + p + "-tipo" + tr + ext, mime);
}

base::Result<std::string> ProposalClient::QueryInconsistencySummary(const base::Context& ctx, std::string_view book,
                                                                    std::string_view period,
                                                                    std::string_view codTipoResumen) {
  // Unlike the downloads around it, this method returns JSON text. It only describes the request
  // and leaves sending it and judging the answer to runJSONOperation.
  QV_ASSIGN_OR_RETURN(auto def, proposalDefinitionFor(base::Trim(book), base::Trim(period)));
  Operation op;
  op.method = "GET";
  // Lets a GET that is answered with 405 be tried again as a POST.
  op.on405 = "POST";
  // The period enters the path without escaping, which relies on the check above having accepted
  // it.
  op.path = kLibros + "/rvierce/resumen/web/resumeninconsistencias/" + base::Trim(period);
  op.query = {{"codTipoResumen", orDefault(codTipoResumen, "1")}, {"codLibro", def.bookCode}};
  op.success = {200};
  op.phrase = "consultando resumen de inconsistencias " + def.book;
  return runJSONOperation(ctx, op);
}

// Asks SUNAT to prepare a mass report and returns its ticket; DownloadTicketFile fetches the file
// once it is ready. The report kind chooses the path and the parameters, and the request is made
// in one place at the end.
base::Result<std::string> ProposalClient::RequestExportTicket(const base::Context& ctx, std::string_view book,
                                                              std::string_view period, std::string_view reportKind,
                                                              const TextTable& extraParams) {
  QV_ASSIGN_OR_RETURN(auto def, proposalDefinitionFor(base::Trim(book), base::Trim(period)));
  const std::string p = base::Trim(period);
  // The kind is compared in lower case, so " Preliminar " selects the same branch as "preliminar".
  const std::string kind = base::ToLowerASCII(base::TrimSpace(reportKind));
  // Compared through def, because the book argument may still have padding or other letter case.
  const bool rvie = def.book == kBookRVIE;
  // Not every branch writes this. For reporte_car and inconsistencias_periodo, codTipoArchivo is
  // sent only if the caller supplied it among the extras.
  const std::string T = orDefault(extra(extraParams, "codTipoArchivo"), "0");
  Query q;
  // Comes before the branches so that their assignments replace a caller's value: a codOrigenEnvio
  // of 9 among the extras goes out as 2 wherever the branch sets it. Extras that no branch touches
  // are passed along.
  addExtras(q, extraParams);
  std::string path;
  if (kind == "preliminar") {
    q["codTipoArchivo"] = T;
    q["codOrigenEnvio"] = "2";
    // The RVIE report is identified by codLibro in the query, while the RCE has a path of its own
    // and needs no code.
    if (rvie) {
      path = kLibros + "/rvierce/gestionlibro/web/registroslibros/" + p + "/reportepreliminar";
      q["codLibro"] = std::string(kBookCodeRVIE);
    } else {
      path = kLibros + "/rce/preliminar/web/registroslibros/" + p + "/exportareportepreliminar";
    }
  } else if (kind == "reporte_car") {
    // Both books share this path, so codLibro is what tells them apart here.
    path = kLibros + "/rvierce/gestionlibro/web/comprobanteslibros/" + p + "/reportecar";
    q["codOrigenEnvio"] = "2";
    q["codLibro"] = def.bookCode;
    // Reads the caller's value back from the extras, so codFase can be overridden, unlike the two
    // parameters above it.
    q["codFase"] = orDefault(extra(extraParams, "codFase"), "2");
  } else if (kind == "excluidos" || kind == "no_incluidos") {
    // The two kinds are synonyms. The book decides the path, whichever word the caller used.
    path = rvie ? kLibros + "/rvie/propuesta/web/noincluidos/" + p + "/exportanoincluidos"
                : kLibros + "/rce/propuesta/web/excluidos/" + p + "/exportaexcluidos";
    q["codTipoArchivo"] = T;
    q["codOrigenEnvio"] = "2";
  } else if (kind == "consolidado" || kind == "libro_periodo") {
    // The two kinds differ only in their default codProceso: 22 against 23 for the RVIE, and 00
    // against 69 for the RCE. An explicit codProceso among the extras replaces either.
    bool consolidado = kind == "consolidado";
    q["codTipoArchivo"] = T;
    if (rvie) {
      path = kLibros + "/rvierce/gestionlibro/web/registroslibros/descarga";
      // This path has no period in it, so the period has to travel as a parameter.
      q["perTributario"] = p;
      q["codOrigenEnvio"] = "2";
      q["codProceso"] = orDefault(extra(extraParams, "codProceso"), consolidado ? "22" : "23");
      q["codLibro"] = std::string(kBookCodeRVIE);
    } else {
      path = kLibros + "/rce/ajustesposteriores/web/ajustesposteriores/" + p + "/solicitardescarga";
      q["codMoneda"] = orDefault(extra(extraParams, "codMoneda"), "PEN");
      q["codProceso"] = orDefault(extra(extraParams, "codProceso"), consolidado ? "00" : "69");
      // The RCE service takes codOrigen here, not the codOrigenEnvio used by the other branches.
      q["codOrigen"] = "2";
      // Defaults to the requested period, and a caller can name other periods through the extras.
      q["lisPeriodos"] = orDefault(extra(extraParams, "lisPeriodos"), p);
    }
  } else if (kind == "preliminar_nd") {
    // Refused locally, before anything is sent, because this report exists for one book only.
    if (rvie) return base::Fail(base::InputError("el preliminar de no domiciliados solo aplica a RCE"));
    path = kLibros + "/rce/preliminar/web/nodomiciliados/" + p + "/exportapreliminarnd";
    q["codTipoArchivo"] = T;
    q["codOrigenEnvio"] = "2";
  } else if (kind == "inconsistencias_periodo") {
    // The RCE counterpart is a direct file download, DownloadRCEPeriodInconsistencyFile below, and
    // involves no ticket.
    if (!rvie)
      return base::Fail(
          base::InputError("para RCE 5.52 use la descarga directa de archivo de inconsistencias por periodo"));
    // Required because it becomes a path segment; an empty one would produce a different URL.
    std::string reg = extra(extraParams, "codRegistroLibro");
    if (reg.empty()) {
      return base::Fail(
          base::InputError("codRegistroLibro es obligatorio para exportar inconsistencias por periodo RVIE (5.31)"));
    }
    path = kLibros + "/rvie/inconsistencias/web/inconsistencia/" + seg(reg) + "/exporta";
    // addExtras has already copied the code into the query. It now stands in the path, so it is
    // removed to avoid sending it twice.
    q.erase("codRegistroLibro");
    q["codOrigenEnvio"] = "2";
  } else if (kind == "inconsistencias_totales") {
    if (rvie) return base::Fail(base::InputError("inconsistencias por montos totales solo aplica a RCE (5.43)"));
    path = kLibros + "/rce/inconsistencias/web/periodoinconsistencias/" + p + "/exportarinconsistenciasportotales";
    q["codOrigenEnvio"] = "2";
    q["codTipoArchivo"] = T;
    q["codLibro"] = std::string(kBookCodeRCE);
  } else if (kind == "inconsistencias_comprobante") {
    q["codTipoArchivo"] = T;
    // The RVIE path depends on the period alone. The RCE path also contains the book code, and its
    // query needs codOrigenEnvio.
    if (rvie) {
      path = kLibros + "/rvie/inconsistencias/web/periodoinconsistencias/" + p + "/exporta";
    } else {
      path = kLibros + "/rce/inconsistencias/web/periodoinconsistencias/" + p +
             "/080000/exportarinconsistenciasporcomprobantes";
      q["codOrigenEnvio"] = "2";
    }
  } else {
    // Quotes the argument as the caller wrote it, not the lower-case form used for the comparison.
    return base::Fail(base::InputError("tipo de reporte de exportación desconocido: " + std::string(reportKind)));
  }
  // Reached only with a path set by one of the branches, since an unknown kind has already
  // returned. The path is passed without url(), unlike in the direct downloads.
  return requestTicket(ctx, path + "?" + encodeQuery(q));
}

// Works from a file name or from a ticket number. With a name it downloads directly; with just a
// ticket it first looks the ticket up to learn the name, type and process.
base::Result<SIREDirectFile> ProposalClient::DownloadTicketFile(const base::Context& ctx, std::string_view book,
                                                                std::string_view period, std::string_view ticketNumber,
                                                                std::string_view nomArchivoReporte,
                                                                std::string_view codTipoArchivoReporte,
                                                                std::string_view codProceso) {
  QV_ASSIGN_OR_RETURN(auto def, proposalDefinitionFor(base::Trim(book), base::Trim(period)));
  std::string p = base::Trim(period), ticket = base::Trim(ticketNumber), name = base::Trim(nomArchivoReporte),
              type = base::Trim(codTipoArchivoReporte), process = base::Trim(codProceso);
  // When the name is given the lookup is skipped, so missing type and process values come from the
  // defaults below and not from the ticket.
  if (name.empty()) {
    if (ticket.empty())
      return base::Fail(base::InputError("debe indicar numTicket o nomArchivoReporte para descargar el reporte"));
    QV_ASSIGN_OR_RETURN(auto t, findTicket(ctx, p, ticket, def.bookCode));
    ReportFile f = downloadableFile(t.Files);
    // An empty name means that none of the ticket's files can be downloaded yet. This is reported
    // as unavailable, with the ticket's state, and not as an input error, because the same call
    // may succeed later.
    if (f.Name.empty()) {
      return base::Fail(
          base::ErrorKind::kUnavailable,
          "el ticket " + ticket + " aún no tiene un archivo disponible en SUNAT (estado " + t.StatusCode + ")");
    }
    name = f.Name;
    // Values given by the caller take precedence over those of the ticket. For the type, f.Type is
    // preferred and f.Typo is used when it is empty.
    if (type.empty()) type = !f.Type.empty() ? f.Type : f.Typo;
    if (process.empty()) process = t.ProcessCode;
  }
  // The last resort for values that neither the caller nor the ticket supplied: "00" for the type
  // and "10" for the process.
  Query q{{"nomArchivoReporte", name},
          {"codTipoArchivoReporte", type.empty() ? "00" : type},
          {"codLibro", def.bookCode},
          {"perTributario", p},
          {"codProceso", process.empty() ? "10" : process}};
  // Left out when the caller gave just a file name, instead of sending an empty number.
  if (!ticket.empty()) q["numTicket"] = ticket;
  auto body = getWithRetries(ctx, url(kReportArchivePath) + "?" + encodeQuery(q), 4);
  if (!body) return base::Fail(wrapf(body.error(), "descargando archivo de reporte (" + name + ")"));
  std::string lower = base::ToLowerASCII(name);
  std::string mime = "application/octet-stream";
  // The content is examined before the extension, so a ZIP archive named report.txt is still typed
  // as application/zip. This has to happen before the body is moved into the result.
  if (isZipContent(*body) || lower.ends_with(".zip")) {
    mime = "application/zip";
  } else if (lower.ends_with(".txt")) {
    mime = "text/plain; charset=utf-8";
  }
  return rawFile(std::move(*body), name, mime);
}

base::Result<SIREDirectFile> ProposalClient::DownloadCasillasReport(const base::Context& ctx, std::string_view period,
                                                                    std::string_view tipoReporte,
                                                                    std::string_view tipoDescarga) {
  // Called for its check of the period alone. The book is fixed and the returned definition is not
  // needed.
  QV_TRY(proposalDefinitionFor(kBookRCE, base::Trim(period)));
  std::string p = base::Trim(period), tr = orDefault(tipoReporte, "1");
  // Lowered before the check, so XLS is accepted, and the same text then serves as path segment
  // and file extension.
  std::string td = base::ToLowerASCII(orDefault(tipoDescarga, "txt"));
  if (td != "txt" && td != "xls")
    return base::Fail(base::InputError("tipoDescarga de casillas inválido; use txt o xls"));
  auto body = getWithRetries(
      ctx, url(kLibros + "/rvierce/casillas/e/casillaspropuestas/" + seg(p) + "/reporte/" + seg(tr) + "/" + seg(td)),
      3);
  if (!body) return base::Fail(wrapf(body.error(), "descargando reporte de casillas"));
  // With the defaults and period 202401 the name is reporte-casillas-202401-tipo1.txt.
  return rawFile(std::move(*body), "reporte-casillas-" + p + "-tipo" + tr + "." + td,
                 td == "xls" ? "application/vnd.ms-excel" : "text/plain; charset=utf-8");
}

base::Result<SIREDirectFile> ProposalClient::DownloadCasillaInconsistencies(const base::Context& ctx,
                                                                            std::string_view period,
                                                                            std::string_view numCas,
                                                                            std::string_view tipoDescarga,
                                                                            int cntLimite) {
  QV_TRY(proposalDefinitionFor(kBookRCE, base::Trim(period)));
  std::string p = base::Trim(period), box = base::Trim(numCas), td = base::ToLowerASCII(base::TrimSpace(tipoDescarga));
  // Zero and negative limits both become 500, so the service receives a positive number.
  std::string limit = std::to_string(cntLimite <= 0 ? 500 : cntLimite);
  std::string endpoint, name, mime;
  // A box without a download type asks for that box's inconsistencies as JSON. Any other
  // combination takes the second path, which covers the whole period and has no box in it.
  if (!box.empty() && td.empty()) {
    endpoint = url(kLibros + "/rvierce/casillas/inconsistenciaslibros/" + seg(p) + "/" + seg(box) +
                   "/reporteinconsistencia?cntlimite=" + limit);
    name = "inconsistencias-casilla-" + p + "-" + box + ".json";
    mime = "application/json";
  } else {
    // Reached with an empty type only when the box is empty too, so a call with neither gives the
    // period's text file.
    if (td.empty()) td = "txt";
    endpoint = url(kLibros + "/rvierce/casillas/inconsistenciaslibros/" + seg(p) + "/reporteinconsistencia/" + seg(td) +
                   "?cntlimite=" + limit);
    name = "inconsistencias-preliminar-" + p + "." + td;
    mime = td == "xls" ? "application/vnd.ms-excel" : "text/plain; charset=utf-8";
  }
  auto body = getWithRetries(ctx, endpoint, 3);
  if (!body) return base::Fail(wrapf(body.error(), "descargando inconsistencias de casilla"));
  return rawFile(std::move(*body), name, mime);
}

// Takes no period and does not run the book through proposalDefinitionFor: RVIE in any letter case
// selects the first address, and every other value selects the second.
base::Result<SIREDirectFile> ProposalClient::DownloadConstanciaRecepcion(const base::Context& ctx,
                                                                         std::string_view book,
                                                                         std::string_view nomArchivo) {
  std::string name = base::Trim(nomArchivo);
  if (name.empty())
    return base::Fail(base::InputError("nomArchivo es obligatorio para descargar la Constancia de Recepción"));
  std::string endpoint;
  if (base::EqualFoldASCII(base::TrimSpace(book), kBookRVIE)) {
    endpoint = url(kLibros + "/rvierce/gestionlibro/web/registroslibros/constancia/archivo?" +
                   encodeQuery({{"nomArchivo", name}}));
  } else {
    // The second address expects the same file name under a different parameter.
    endpoint = url(kLibros + "/rvierce/gestionlibro/web/registroslibros/constancia/constanciarecepcion?" +
                   encodeQuery({{"nomConstanciaRecepcion", name}}));
  }
  auto body = getWithRetries(ctx, endpoint, 3);
  if (!body) return base::Fail(wrapf(body.error(), "descargando constancia de recepción " + std::string(book)));
  // Adds the extension unless it is already there in any letter case: "abc" becomes "abc.pdf", and
  // "ABC.PDF" stays as it is. It is used when the answer does not bring a name of its own.
  std::string fallback = base::ToLowerASCII(name).ends_with(".pdf") ? name : name + ".pdf";
  return decodeSIREFileResponse(*body, fallback, "application/pdf");
}

base::Result<SIREDirectFile> ProposalClient::DownloadComplianceReport(const base::Context& ctx, std::string_view book,
                                                                      std::string_view period) {
  QV_ASSIGN_OR_RETURN(auto def, proposalDefinitionFor(base::Trim(book), base::Trim(period)));
  std::string p = base::Trim(period);
  // Period and book code are both path segments here, so the request has no query.
  auto body = getWithRetries(ctx,
                             url(kLibros + "/rvierce/cumplimiento/web/omisos/" + p + "/" + def.bookCode +
                                 "/consultaReporteCumplimiento/exportardocumento"),
                             3);
  if (!body) return base::Fail(wrapf(body.error(), "descargando reporte de cumplimiento " + def.book));
  // The answer may be a PDF or a JSON object containing one, so it is decoded instead of being
  // wrapped directly. The name given here applies when the answer has none.
  return decodeSIREFileResponse(*body, "reporte-cumplimiento-" + base::ToLowerASCII(def.book) + "-" + p + ".pdf",
                                "application/pdf");
}

base::Result<SIREDirectFile> ProposalClient::DownloadStatisticalReport(const base::Context& ctx, std::string_view book,
                                                                       std::string_view ruc, std::string_view period,
                                                                       std::string_view codTipoReporte,
                                                                       std::string_view codTipoArchivo,
                                                                       const TextTable& extraParams) {
  QV_ASSIGN_OR_RETURN(auto def, proposalDefinitionFor(base::Trim(book), base::Trim(period)));
  std::string r = base::Trim(ruc);
  // Checked before any request, so a mistyped RUC gives a clear input error and not a failure from
  // SUNAT.
  if (!base::Ruc::Valid(r)) return base::Fail(base::InputError("RUC inválido para reporte estadístico SIRE"));
  std::string p = base::Trim(period), tr = orDefault(codTipoReporte, "1"), ta = orDefault(codTipoArchivo, "0");
  Query q{
      {"numRuc", r}, {"perTributario", p}, {"codTipoArchivo", ta}, {"codTipoReporte", tr}, {"codLibro", def.bookCode}};
  // Added after the fixed parameters, so an extra with the same name replaces the value set above.
  addExtras(q, extraParams);
  // The two books differ just in the last path segment; the parameters are the same.
  std::string path =
      kLibros + "/rvierce/estadistica/web/resumenestadistico/" + (def.book == kBookRVIE ? "exportarvie" : "exporta");
  auto body = getWithRetries(ctx, url(path) + "?" + encodeQuery(q), 3);
  if (!body) return base::Fail(wrapf(body.error(), "descargando reporte estadístico " + def.book));
  auto [ext, mime] = textOrCSV(ta);
  return rawFile(std::move(*body), "estadistico-" + base::ToLowerASCII(def.book) + "-" + p + "-tipo" + tr + ext, mime);
}

base::Result<SIREDirectFile> ProposalClient::DownloadExportersReport(const base::Context& ctx, std::string_view period,
                                                                     std::string_view codRegistroLibro) {
  // The report exists for the RVIE alone, so the book is fixed and the call serves to reject a bad
  // period.
  QV_TRY(proposalDefinitionFor(kBookRVIE, base::Trim(period)));
  std::string p = base::Trim(period), code = base::Trim(codRegistroLibro);
  if (code.empty())
    return base::Fail(base::InputError("codRegistroLibro es obligatorio para el reporte de exportadores RVIE (5.35)"));
  auto body = getWithRetries(ctx,
                             url(kLibros + "/rvierce/gestionlibro/web/exportadores/reporte?" +
                                 encodeQuery({{"codRegistroLibro", code}, {"perTributario", p}})),
                             3);
  if (!body) return base::Fail(wrapf(body.error(), "descargando reporte de exportadores RVIE"));
  // The registry code is part of the name, so reports for different codes of one period do not
  // overwrite each other when saved.
  return rawFile(std::move(*body), "reporte-exportadores-rvie-" + p + "-" + code + ".txt", "text/plain; charset=utf-8");
}

// The caller has to know the exact file name. There is no book or period to check, so an empty
// name is the one input that is refused.
base::Result<SIREDirectFile> ProposalClient::DownloadRCEPeriodInconsistencyFile(
    const base::Context& ctx, std::string_view nomArchivo, std::string_view codTipoArchivoReporte) {
  std::string name = base::Trim(nomArchivo);
  if (name.empty())
    return base::Fail(
        base::InputError("nomArchivo es obligatorio para descargar inconsistencias por periodo RCE (5.52)"));
  // A blank file type goes out as "00", the same default that DownloadTicketFile uses.
  Query q{{"nomArchivo", name}, {"codTipoArchivoReporte", orDefault(codTipoArchivoReporte, "00")}, {"codOrigen", "2"}};
  auto body = getWithRetries(
      ctx, url(kLibros + "/rvierce/gestionconsultas/web/registrolibro/archivoreporte?" + encodeQuery(q)), 3);
  if (!body) return base::Fail(wrapf(body.error(), "descargando archivo de inconsistencias por periodo RCE"));
  // Keeps the requested name and a generic type, since nothing here inspects the content.
  return rawFile(std::move(*body), name, "application/octet-stream");
}

}  // namespace qv::sunat
