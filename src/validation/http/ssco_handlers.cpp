/*
 * Serves the audit of rows against the SSCO list and the forced refresh of that list. The audit
 * reads the rows and its force_refresh flag, gets the list through GetPadron and hands both to
 * ValidateItems; the list is asked for only when there are rows to check. When the list cannot be
 * had both answer 502, the audit with an empty report and the refresh with success and error
 * alone.
 */
#include <nlohmann/json.hpp>

#include "api/audit_answer.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "records/records.h"
#include "ssco/padron.h"
#include "validation/http/internal.h"
#include "validation/http/routes.h"

namespace qv::validation {

using api::invalidAuditBody;
using api::requireAuditPost;
using api::writeAuditJSON;

namespace {

// The sentence of a failure explained where it was made, else our context
// and its own (Spanish) text.
std::string shown(const base::Error& err, std::string_view context) {
  if (!err.sentence().empty()) return err.sentence();
  return std::string(context) + err.message();
}

}  // namespace

void HandleValidateSSCO(const std::shared_ptr<ssco::Service>& list, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!requireAuditPost(r, w)) return;
  auto req = readAuditRowsRequest(r);
  bool force = false;
  // Runs only when the rows were read, and turns req into a failure when the flag is not a
  // boolean, so the check below covers both cases.
  if (base::Status st; req && !(st = base::ReadMember(req->body, "force_refresh", force)))
    req = base::Fail(base::ErrorKind::kInvalidInput, invalidAuditBody(st.error().message()));
  if (!req) return writeAuditJSON(w, 400, auditAnswer(ssco::SSCOReport{}.ToJSON(), {}, req.error().message()));
  const std::string book = base::TrimSpace(req->book).empty() ? std::string(records::kBookRCE) : req->book;
  if (req->items.empty()) {
    ssco::SSCOReport empty;
    empty.book = book;
    // An empty list that is set encodes as [], an unset one as null.
    empty.items.emplace();
    return writeAuditJSON(w, 200, auditAnswer(empty.ToJSON(), "No hay comprobantes para auditar"));
  }
  auto padron = list->GetPadron(r.ctx, force);
  if (!padron)
    return writeAuditJSON(
        w, 502,
        auditAnswer(ssco::SSCOReport{}.ToJSON(), {}, shown(padron.error(), "No se pudo cargar el padrón de SUNAT: ")));
  auto report = ssco::ValidateItems(req->items, **padron);
  // ValidateItems is not given the book, so the report gets it here; without this line the page
  // would see an empty one.
  report.book = book;
  writeAuditJSON(w, 200, auditAnswer(report.ToJSON()));
}

void HandleRefreshSSCO(const std::shared_ptr<ssco::Service>& list, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!requireAuditPost(r, w)) return;
  auto fail = [&w](int status, std::string error) {
    writeAuditJSON(w, status, base::Json{{"success", false}, {"error", std::move(error)}});
  };
  // Always asks for a forced refresh, as the audit does only when force_refresh is true.
  auto padron = list->GetPadron(r.ctx, true);
  if (!padron) return fail(502, shown(padron.error(), "Error al actualizar padrón SSCO: "));
  base::Json j = base::Json::object();
  j["success"] = true;
  j["message"] = "Padrón SSCO actualizado correctamente";
  j["total_sujetos"] = (*padron)->Total;
  j["fecha_actualizacion"] = (*padron)->FechaActualizacion;
  j["desde_cache"] = (*padron)->DesdeCache;
  writeAuditJSON(w, 200, j);
}

}  // namespace qv::validation
