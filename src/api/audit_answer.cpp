/*
 * Writes the audit routes' answers by hand. writeAuditJSON encodes the value before it sets a
 * header or the status, so a value that cannot be encoded still gets a proper JSON error; the
 * plain-text refusal is handed to RequireMethod as a callback.
 */
#include "api/audit_answer.h"

#include <nlohmann/json.hpp>

#include "api/respond.h"
#include "base/log.h"

namespace qv::api {

namespace {

void refusePlain(net::ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(405);
  w.Write("Método no permitido\n");
}

}  // namespace

void writeAuditJSON(net::ResponseWriter& w, int status, const base::Json& v) {
  auto body = base::TryEncodeJSON(v);
  if (!body) {
    base::Log("Respuesta de auditoría no codificable: " + body.error().message());
    // Nothing has been written yet, so the caller's status can still be replaced by 500.
    status = 500;
    body = base::EncodeJSON(base::Json{{"success", false}, {"error", std::string(kEncodeFailedMessage)}});
  }
  *body += '\n';
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.WriteOwned(std::move(*body));
}

net::TooLargeAnswer auditTooLarge(const base::Json& v) { return {"application/json", base::EncodeJSON(v) + "\n"}; }

bool requireAuditPost(const net::ServerRequest& r, net::ResponseWriter& w) {
  return RequireMethod(r, w, {"POST"}, refusePlain);
}

std::string invalidAuditBody(std::string_view description) {
  return std::string(kInvalidAuditBody) + ": " + std::string(description);
}

}  // namespace qv::api
