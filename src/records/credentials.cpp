/*
 * Reduces credential texts to flags telling which are given, with one rule for separate texts and
 * for a whole record.
 */
#include "records/credentials.h"

#include "base/strings.h"

namespace qv::records {

CredentialParts PartsOf(std::string_view ruc, std::string_view sol_user, std::string_view sol_password,
                        std::string_view client_id, std::string_view client_secret) {
  const auto given = [](std::string_view s) { return !base::TrimSpace(s).empty(); };
  return CredentialParts{given(ruc), given(sol_user), given(sol_password), given(client_id), given(client_secret)};
}

CredentialParts PartsOf(const SunatCredentials& c) {
  // All five arguments have string types, so a swapped order would still compile.
  return PartsOf(c.RUC, c.UsuarioSOL, c.ClaveSOL, c.ClientID, c.ClientSecret);
}

}  // namespace qv::records
