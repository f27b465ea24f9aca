#include <nlohmann/json.hpp>

#include "api/audit_answer.h"
#include "base/log.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "exchangerate/store.h"
#include "records/records.h"
#include "validation/http/internal.h"
#include "validation/http/routes.h"
#include "validation/tipo_cambio.h"

namespace qv::validation {

using api::invalidAuditBody;
using api::requireAuditPost;
using api::writeAuditJSON;

void HandleValidateTC(const std::shared_ptr<exchangerate::Service>& rates, net::ServerRequest& r,
                      net::ResponseWriter& w, const SavedDrafts& saved) {
  if (!requireAuditPost(r, w)) return;
  auto refuse = [&w](const std::string& error, int status = 400) {
    writeAuditJSON(w, status, base::Json{{"success", false}, {"error", error}});
  };
  auto req = readAuditRowsRequest(r.ctx, r, saved);
  if (!req) return refuse(req.error().message(), AuditRequestStatus(req.error()));
  std::string tcType;
  if (auto st = base::ReadMember(req->body, "tc_type", tcType); !st)
    return refuse(invalidAuditBody(st.error().message()));
  const std::string book = base::TrimSpace(req->book).empty() ? std::string(records::kBookRCE) : req->book;
  if (base::TrimSpace(tcType).empty()) tcType = "Venta";

  if (req->items.empty()) {
    validation::TCValidationReport empty;
    empty.book = book;
    empty.tc_type = tcType;
    writeAuditJSON(w, 200, auditAnswer(empty.ToJSON(), "No hay comprobantes para analizar"));
    return;
  }
  // Outside failures never fail the audit: a month that could not be
  // fetched has no rates, and its rows come out without one. Each month is
  // made sure of on its own, so one that fails keeps no other from being
  // fetched.
  exchangerate::RateTable table;
  auto months = validation::ExtractMonthsFromItems(req->items);
  if (rates && !months.empty()) {
    for (const auto& m : months) base::LogIfFailed(rates->EnsureMonths(r.ctx, {m}), "Tipo de cambio del mes");
    if (auto got = rates->GetRatesForMonths(r.ctx, months)) table = std::move(*got);
  }
  writeAuditJSON(w, 200, auditAnswer(validation::ValidateTC(req->items, book, tcType, table).ToJSON()));
}

}  // namespace qv::validation
