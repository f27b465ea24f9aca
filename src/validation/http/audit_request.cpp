#include <nlohmann/json.hpp>

#include "api/audit_answer.h"
#include "api/json_body.h"
#include "base/member_reader.h"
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
  if (auto read = sirerow::DecodeWithItems(r.body); read && read->doc->is_object()) {
    if (!read->table) {
      QV_ASSIGN_OR_RETURN(auto req, auditRowsOf(*read->doc));
      req.body = *read->doc;
      return req;
    }
    AuditRowsRequest req;
    QV_TRY(readBook(*read->doc, req));
    req.items = std::move(read->items);
    req.body = *read->doc;
    return req;
  }
  QV_ASSIGN_OR_RETURN(auto body, api::decodeJSONPrefix(r.body, api::kNoBodyLimit, api::kInvalidAuditBody));
  QV_ASSIGN_OR_RETURN(auto req, auditRowsOf(body));
  req.body = std::move(body);
  return req;
}

base::Result<AuditRowsRequest> auditRowsOf(const base::Json& body) {
  AuditRowsRequest req;
  QV_TRY(readBook(body, req));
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

base::Json auditAnswer(base::Json report, std::string_view message, std::string_view error) {
  base::Json j = base::Json::object();
  j["success"] = error.empty();
  if (!message.empty()) j["message"] = std::string(message);
  j["report"] = std::move(report);
  if (!error.empty()) j["error"] = std::string(error);
  return j;
}

}  // namespace qv::validation
