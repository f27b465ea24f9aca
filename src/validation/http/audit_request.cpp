/*
 * Turns the body of an audit POST into the book and rows an audit runs on, keeping the decoded
 * body so a route can read its own members from it. Rows come from "items", or, in the overload
 * that takes SavedDrafts, from a stored draft when "draft_version" is given; that overload starts
 * by calling the plain one. Failures travel as base errors whose kind AuditRequestStatus turns
 * into an HTTP status, and auditAnswer builds the reply around a report.
 */
#include <nlohmann/json.hpp>

#include "api/active_company.h"
#include "api/audit_answer.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "base/log.h"
#include "base/member_reader.h"
#include "base/period.h"
#include "base/strings.h"
#include "records/records.h"
#include "sire/draft/store.h"
#include "sire/rowformat/row_format.h"
#include "validation/http/internal.h"

namespace qv::validation {

using api::invalidAuditBody;

namespace {

base::Status readBook(const base::Json& body, AuditRowsRequest& req) {
  if (!body.is_object()) return base::Fail(base::ErrorKind::kInvalidInput, invalidAuditBody("se esperaba un objeto"));
  if (auto st = base::ReadMember(body, "book", req.book); !st)
    return base::Fail(base::ErrorKind::kInvalidInput, invalidAuditBody(st.error().message()));
  return base::Ok();
}

}  // namespace

base::Result<AuditRowsRequest> readAuditRowsRequest(const net::ServerRequest& r) {
  // A body that is not one whole JSON text, or whose table does not read,
  // takes the general path, which names what is wrong.
  if (auto read = sirerow::DecodeWithItems(r.body); read && read->Doc->is_object()) {
    // Without a table, "items" is still inside Doc, so auditRowsOf reads it from there.
    if (!read->Table) {
      QV_ASSIGN_OR_RETURN(auto req, auditRowsOf(*read->Doc));
      req.body = *read->Doc;
      return req;
    }
    // The table's rows are already decoded in read->Items, so only the book is left to read from
    // Doc.
    AuditRowsRequest req;
    QV_TRY(readBook(*read->Doc, req));
    req.items = std::move(read->Items);
    req.body = *read->Doc;
    return req;
  }
  QV_ASSIGN_OR_RETURN(auto body, api::decodeJSONPrefix(r.body, api::kNoBodyLimit, api::kInvalidAuditBody));
  QV_ASSIGN_OR_RETURN(auto req, auditRowsOf(body));
  // Moved last, because auditRowsOf reads body by reference.
  req.body = std::move(body);
  return req;
}

base::Result<AuditRowsRequest> readAuditRowsRequest(const base::Context& ctx, const net::ServerRequest& r,
                                                    const SavedDrafts& saved) {
  QV_ASSIGN_OR_RETURN(auto req, readAuditRowsRequest(r));
  const auto at = req.body.find("draft_version");
  // An absent or null draft_version means the rows are those the body carried, even if there are
  // none.
  if (at == req.body.end() || at->is_null()) return req;
  auto invalid = [](const base::Error& e) {
    return base::Fail(base::ErrorKind::kInvalidInput, invalidAuditBody(e.message()));
  };
  std::string period;
  std::int64_t version = 0;
  std::uint64_t session = 0;
  if (auto st = base::ReadMember(req.body, "period", period); !st) return invalid(st.error());
  if (auto st = base::ReadMember(req.body, "draft_version", version); !st) return invalid(st.error());
  if (auto st = base::ReadMember(req.body, "context_version", session); !st) return invalid(st.error());
  // An empty "items" list may accompany draft_version; one row is enough to refuse the pair.
  if (!req.items.empty())
    return base::Fail(base::ErrorKind::kInvalidInput, invalidAuditBody("se envían items o draft_version, no ambos"));
  // The draft key needs the exact book and period, so " rce " is looked up as "RCE".
  const std::string book = base::ToUpperASCII(base::TrimSpace(req.book));
  period = base::Trim(period);
  if ((book != records::kBookRCE && book != records::kBookRVIE) || !base::ValidPeriod(period) || version <= 0)
    return base::Fail(base::ErrorKind::kInvalidInput,
                      invalidAuditBody("libro, periodo o versión de borrador inválidos"));
  // Only requests for a draft get this far, so a route without these services can still audit rows
  // sent in the body.
  if (!saved.Drafts || !saved.Server)
    return base::Fail(base::ErrorKind::kUnavailable, "Los borradores locales no están disponibles");
  QV_ASSIGN_OR_RETURN(const api::companySession company, api::ActiveCompany(*saved.Server));
  // Zero skips the comparison. Otherwise a page opened under session version 4 is refused once the
  // active company is at 5, before any draft is read.
  if (session != 0 && session != company.Version)
    return base::Fail(base::ErrorKind::kConflict, "La sesión de empresa cambió; recargue el borrador");
  const siredraft::Key key{.CompanyID = company.CompanyID, .RUC = company.RUC, .Book = book, .Period = period};
  auto draft = saved.Drafts->Get(ctx, key);
  if (!draft) {
    if (draft.error().Is(siredraft::ErrNotFound()))
      return base::Fail(base::ErrorKind::kNotFound, "No hay un borrador guardado de " + book + " " + period);
    // The detail goes to the log; the caller gets a general message with the same error kind.
    base::LogError("Leyendo el borrador guardado para una auditoría", draft.error());
    return base::Fail(draft.error().kind(), "No se pudo leer el borrador guardado; intente nuevamente");
  }
  // The match is exact: asking for version 3 when 4 is stored is a conflict, so the audit never
  // runs on rows other than those asked for.
  if (draft->Version != version) {
    return base::Fail(
        base::ErrorKind::kConflict,
        "El borrador guardado cambió (versión " + std::to_string(draft->Version) + "); vuelva a abrir la auditoría");
  }
  req.book = book;
  req.items = std::move(draft->Items);
  return req;
}

int AuditRequestStatus(const base::Error& err) { return api::StatusOf(err.kind()); }

base::Result<AuditRowsRequest> auditRowsOf(const base::Json& body) {
  AuditRowsRequest req;
  QV_TRY(readBook(body, req));
  // Missing or null "items" leaves the list empty and is no error.
  if (auto it = body.find("items"); it != body.end() && !it->is_null()) {
    // The page sends a table of the keys the route reads; a list of item
    // objects reads as well.
    if (!it->is_array() && !it->is_object())
      return base::Fail(base::ErrorKind::kInvalidInput, invalidAuditBody("items debe ser una lista"));
    auto items = sirerow::ItemsFromJSON(*it);
    if (!items) return base::Fail(base::ErrorKind::kInvalidInput, invalidAuditBody(items.error().message()));
    req.items = std::move(*items);
  }
  return req;
}

// Success follows from error alone: a non-empty error gives success false and an "error" member.
// The report is present either way, while an empty message is left out.
base::Json auditAnswer(base::Json report, std::string_view message, std::string_view error) {
  base::Json j = base::Json::object();
  j["success"] = error.empty();
  if (!message.empty()) j["message"] = std::string(message);
  j["report"] = std::move(report);
  if (!error.empty()) j["error"] = std::string(error);
  return j;
}

}  // namespace qv::validation
