/*
 * Answers the totals audit: the request's rows, sent in the body or read from a saved draft, go
 * through DetectarDescuadres and come back in the shared answer envelope, and a request that
 * cannot be read gets an empty report beside its error.
 */
#include <nlohmann/json.hpp>

#include "api/audit_answer.h"
#include "base/strings.h"
#include "records/records.h"
#include "validation/cuadre.h"
#include "validation/http/internal.h"
#include "validation/http/routes.h"

namespace qv::validation {

using api::requireAuditPost;
using api::Server;
using api::writeAuditJSON;

void HandleDetectCuadre(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  HandleDetectCuadre(s, SavedDrafts{}, r, w);
}

void HandleDetectCuadre(Server&, const SavedDrafts& saved, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!requireAuditPost(r, w)) return;
  auto req = readAuditRowsRequest(r.ctx, r, saved);
  if (!req) {
    writeAuditJSON(w, AuditRequestStatus(req.error()),
                   auditAnswer(validation::CuadreReport{}.ToJSON(), {}, req.error().message()));
    return;
  }
  // A book of spaces alone counts as missing and becomes kBookRCE; other text is kept untrimmed.
  const std::string book = base::TrimSpace(req->book).empty() ? std::string(records::kBookRCE) : req->book;
  if (req->items.empty()) {
    validation::CuadreReport empty;
    empty.book = book;
    empty.columnas_disponibles = validation::ObtenerColumnasAjuste(book);
    empty.columna_default = "bi_gravada";
    // Sets the list to an empty one, so it encodes as [] and not as the null of an unfilled
    // report.
    empty.items.emplace();
    writeAuditJSON(w, 200, auditAnswer(empty.ToJSON(), "No hay comprobantes para verificar"));
    return;
  }
  writeAuditJSON(w, 200, auditAnswer(validation::DetectarDescuadres(req->items, book).ToJSON()));
}

}  // namespace qv::validation
