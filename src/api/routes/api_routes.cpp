#include "api/routes/api_routes.h"

#include "api/accounts/account_routes.h"
#include "api/companies/company_util.h"

namespace qv::api {

std::vector<RouteGroup> ApiRouteGroups() { return {AppInfoRoutes(), CompanyRoutes(), AccountRoutes()}; }

}  // namespace qv::api
