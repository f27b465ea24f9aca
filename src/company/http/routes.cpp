/*
 * Ties the company and SUNAT sign-in addresses to their handlers. CompanyRoutes returns a group
 * name and a builder; the builder collects five services, checks them and then returns the table,
 * binding each handler to the server and those services. Each entry asks for a session, and most
 * set a body limit suited to what they read.
 */
#include "api/handler_kit.h"
#include "company/http/company_util.h"

namespace qv::company {

using namespace api::kit;

RouteGroup CompanyRoutes() {
  return {"empresas", [](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
            const CompanyServices d{svc.companyStore, svc.tokenService, svc.downloadEngine, svc.proposalClient,
                                    svc.Shared.taxCalendar};
            // Comes before anything is bound: if the check fails, the builder returns the error
            // and no route of this group is created. The names tell which service is concerned.
            QV_TRY(api::Require({{"companyStore", d.store},
                                 {"tokenService", d.tokens},
                                 {"downloadEngine", d.engine},
                                 {"proposalClient", d.proposals},
                                 {"taxCalendar", d.calendar}}));
            return std::vector<Route>{
                {"/api/companies", Bind(s, d, HandleCompanies), Guard::kSession, kSaveBodyLimit},
                {"/api/companies/select", Bind(s, d, HandleCompanySelect), Guard::kSession, kSelectBodyLimit},
                {"/api/companies/token", Bind(s, d, HandleCompanyToken), Guard::kSession, kSelectBodyLimit},
                {"/api/companies/declaration-status", Bind(s, d, HandleCompanyDeclarationStatus), Guard::kSession,
                 kListBodyLimit},
                {"/api/companies/exercises", Bind(s, d, HandleCompanyExercises), Guard::kSession, kSmallBodyLimit},
                {"/api/companies/delete", Bind(s, d, HandleCompanyDelete), Guard::kSession, kSelectBodyLimit},
                {"/api/companies/delete-multiple", Bind(s, d, HandleCompanyDeleteMultiple), Guard::kSession,
                 kListBodyLimit},
                {"/api/auth/token", Bind(s, d, HandleAuthToken), Guard::kSession},
                {"/api/auth/status", Bind(s, d, HandleAuthStatus), Guard::kSession},
            };
          }};
}

}  // namespace qv::company
