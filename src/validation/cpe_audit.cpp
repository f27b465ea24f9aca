#include "validation/cpe_audit.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "company/store.h"
#include "cpe/client.h"

namespace qv::validation {

base::Result<CPEAuditStart> StartCPEAudit(const base::Context& ctx, const std::shared_ptr<cpe::Client>& client,
                                          const company::Company& company) {
  std::string id(base::TrimSpace(company.CpeClientID)), secret(base::TrimSpace(company.CpeClientSecret));
  if (id.empty() || secret.empty()) {
    id = std::string(base::TrimSpace(company.ClientID));
    secret = std::string(base::TrimSpace(company.ClientSecret));
  }
  if (id.empty() || secret.empty())
    return base::Fail(
        base::ErrorKind::kInvalidInput,
        fmt::format("La empresa {} ({}) no tiene credenciales de API SUNAT configuradas.\n\nRegístrelas "
                    "en CONTROL ▸ Empresas (Client ID y Client Secret con permiso de Consulta Integrada).",
                    company.BusinessName, company.RUC));
  if (!client)
    return base::Fail(base::ErrorKind::kInvalidInput,
                      "Error de autenticación con SUNAT: servicio de validación no disponible");
  auto token = client->GetToken(ctx, id, secret);
  if (!token)
    return base::Fail(base::ErrorKind::kInvalidInput, "Error de autenticación con SUNAT: " + token.error().message());
  VoucherValidator validate = [client, tok = *token](const base::Context& c, std::string_view consulting,
                                                     const cpe::VoucherQuery& q) {
    return client->ValidateVoucher(c, consulting, q, tok);
  };
  return CPEAuditStart{std::move(validate), company.RUC};
}

}  // namespace qv::validation
