#include "company/http/company_util.h"
#include "api/handler_kit.h"

namespace qv::company {

using namespace api::kit;

RouteGroup CompanyRoutes(std::shared_ptr<taxcalendar::Service> calendar) {
  return {"empresas", [calendar](Server& s) {
            return std::vector<Route>{
                {"/api/companies",
                 [&s, calendar](net::ServerRequest& r, net::ResponseWriter& w) { HandleCompanies(s, calendar, r, w); },
                 Guard::kSession, kSaveBodyLimit},
                {"/api/companies/select", Bind(s, HandleCompanySelect), Guard::kSession, kSelectBodyLimit},
                {"/api/companies/token", Bind(s, HandleCompanyToken), Guard::kSession, kSelectBodyLimit},
                {"/api/companies/declaration-status", Bind(s, HandleCompanyDeclarationStatus), Guard::kSession, kListBodyLimit},
                {"/api/companies/exercises", Bind(s, HandleCompanyExercises), Guard::kSession, kSmallBodyLimit},
                {"/api/companies/delete", Bind(s, HandleCompanyDelete), Guard::kSession, kSelectBodyLimit},
                {"/api/companies/delete-multiple", Bind(s, HandleCompanyDeleteMultiple), Guard::kSession, kListBodyLimit},
                {"/api/auth/token", Bind(s, HandleAuthToken), Guard::kSession},
                {"/api/auth/status", Bind(s, HandleAuthStatus), Guard::kSession},
            };
          }};
}

}  // namespace qv::company
