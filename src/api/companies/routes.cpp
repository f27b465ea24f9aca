/*
 * Describes the company routes as a group: a name, and a function that builds the table of paths
 * for a given Server. Each row ties a path to its handler on that server and demands a session; no
 * row names an HTTP method.
 */
#include "api/companies/company_util.h"

namespace qv::api {

RouteGroup CompanyRoutes() {
  // The table is built when this function is called, because the handlers can be bound only once
  // there is a server.
  return {"empresas", [](Server& s) {
            return std::vector<Route>{
                {"/api/companies", Bind(s, HandleCompanies), Guard::kSession},
                {"/api/companies/select", Bind(s, HandleCompanySelect), Guard::kSession},
                {"/api/companies/token", Bind(s, HandleCompanyToken), Guard::kSession},
                {"/api/companies/declaration-status", Bind(s, HandleCompanyDeclarationStatus), Guard::kSession},
                {"/api/companies/exercises", Bind(s, HandleCompanyExercises), Guard::kSession},
                {"/api/companies/delete", Bind(s, HandleCompanyDelete), Guard::kSession},
                {"/api/companies/delete-multiple", Bind(s, HandleCompanyDeleteMultiple), Guard::kSession},
                {"/api/tax-calendar/refresh", Bind(s, HandleTaxCalendarRefresh), Guard::kSession},
                {"/api/auth/token", Bind(s, HandleAuthToken), Guard::kSession},
                {"/api/auth/status", Bind(s, HandleAuthStatus), Guard::kSession},
            };
          }};
}

}  // namespace qv::api
