/*
 * Reads the active company from the server's workspace and turns its absence into a conflict.
 * ActiveCompany hands that error back to its caller, while RequireActiveCompany answers the
 * request itself and returns false, after which the handler has nothing left to write.
 */
#include "api/active_company.h"

#include <string>
#include <utility>

#include "api/respond.h"

namespace qv::api {

std::string NoCompanyMessage(std::string_view more) { return std::string(kNoCompany).append(more); }

std::string NoCompanyRUCMessage(std::string_view purpose) {
  std::string out = "Seleccione una empresa activa con RUC válido";
  if (!purpose.empty()) out.append(" antes de ").append(purpose);
  return out;
}

base::Result<companySession> ActiveCompany(const Server& s, std::string_view message) {
  auto [session, active] = s.Workspace().activeCompanySession();
  if (!active) return base::Fail(base::ErrorKind::kConflict, std::string(message));
  return std::move(session);
}

bool RequireActiveCompany(const Server& s, net::ResponseWriter& w, companySession& session, std::string_view message) {
  auto [current, active] = s.Workspace().activeCompanySession();
  if (!active) {
    respondError(w, base::ErrorKind::kConflict, message);
    return false;
  }
  // Assigned only on success: a refused request leaves the caller's session as it was.
  session = std::move(current);
  return true;
}

}  // namespace qv::api
