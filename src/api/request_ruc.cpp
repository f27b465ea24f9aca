/*
 * Settles which company a request may work for: a valid RUC must be the active company's or one
 * the ownership lookup finds for the account, and without a valid one the active company stands
 * in.
 */
#include "api/request_ruc.h"

#include "api/active_company.h"
#include "api/workspace_ops.h"
#include "base/ruc.h"

namespace qv::api {

std::optional<Server::ResolvedRUC> resolveOwnedRequestRUC(Server& s, const net::ServerRequest& r,
                                                          std::string_view explicit_ruc) {
  auto res = s.resolveRequestRUC(explicit_ruc);
  if (!res.Found) return std::nullopt;
  if (!base::Ruc::Parse(explicit_ruc)) return res;  // the active company's
  auto [active, ok] = s.Workspace().activeCompanySession();
  // A match with the active company needs no ownership lookup.
  if (ok && base::Ruc::Parse(active.RUC) == base::Ruc::Parse(res.RUC)) return res;
  auto name = s.OwnedCompanyName(r.ctx, res.RUC);
  if (!name) return std::nullopt;
  // The name from the lookup only fills a gap; one already resolved stays.
  if (res.BusinessName.empty()) res.BusinessName = std::move(*name);
  return res;
}

std::string UnresolvedRUCMessage(std::string_view explicit_ruc, std::string_view purpose) {
  const auto given = base::Ruc::Parse(explicit_ruc);
  if (!given) return NoCompanyRUCMessage(purpose);
  return "El RUC " + given->str() + " no es una de las empresas de su cuenta; elija una de sus empresas antes de " +
         std::string(purpose);
}

std::optional<std::string> Server::OwnedCompanyName(const base::Context& ctx, const std::string& ruc) const {
  return svc_.ops->OwnedCompanyName(svc_, ctx, ruc);
}

}  // namespace qv::api
