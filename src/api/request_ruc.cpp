#include "api/request_ruc.h"

#include "base/ruc.h"
#include "company/store.h"

namespace qv::api {

std::optional<Server::ResolvedRUC> resolveOwnedRequestRUC(Server& s, const net::ServerRequest& r,
                                                          std::string_view explicit_ruc) {
  auto res = s.resolveRequestRUC(explicit_ruc);
  if (!res.Found) return std::nullopt;
  if (!base::Ruc::Parse(explicit_ruc)) return res;  // the active company's
  auto [active, ok] = s.activeCompanySession();
  if (ok && base::Ruc::Parse(active.RUC) == base::Ruc::Parse(res.RUC)) return res;
  const auto& store = s.services().companyStore;
  if (!store) return std::nullopt;
  auto c = store->GetByRUC(r.ctx, res.RUC);
  if (!c) return std::nullopt;
  if (res.BusinessName.empty()) res.BusinessName = c->BusinessName;
  return res;
}

}  // namespace qv::api
