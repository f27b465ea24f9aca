/*
 * Answers the numbering audit: it reads the rows from the body and replies with the report of
 * DetectarCorrelativos, or with an empty one when there are no rows.
 */
#include <nlohmann/json.hpp>

#include "api/audit_answer.h"
#include "base/strings.h"
#include "records/records.h"
#include "validation/correlativos.h"
#include "validation/http/internal.h"
#include "validation/http/routes.h"

namespace qv::validation {

using api::requireAuditPost;
using api::Server;
using api::writeAuditJSON;

void HandleDetectCorrelativos(Server&, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!requireAuditPost(r, w)) return;
  auto req = readAuditRowsRequest(r);
  if (!req) {
    // The refusal still carries a report, a default one, beside the error.
    writeAuditJSON(w, 400, auditAnswer(validation::CorrelativosReport{}.ToJSON(), {}, req.error().message()));
    return;
  }
  if (req->items.empty()) {
    validation::CorrelativosReport empty;
    // A blank book is reported as the sales book; the lists are set so they exist with no entries.
    empty.book = base::TrimSpace(req->book).empty() ? std::string(records::kBookRVIE) : req->book;
    empty.series_revisadas.emplace();
    empty.advertencias.emplace();
    empty.faltantes.emplace();
    writeAuditJSON(w, 200, auditAnswer(empty.ToJSON(), "No hay comprobantes para verificar"));
    return;
  }
  writeAuditJSON(w, 200, auditAnswer(validation::DetectarCorrelativos(req->items).ToJSON()));
}

}  // namespace qv::validation
