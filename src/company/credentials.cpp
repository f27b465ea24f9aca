#include "company/credentials.h"

#include "base/strings.h"

namespace qv::company {

namespace {
bool given(std::string_view s) { return !base::TrimSpace(s).empty(); }
}  // namespace

CredentialParts PartsOf(std::string_view sol_user, std::string_view sol_password, std::string_view client_id,
                        std::string_view client_secret) {
  return CredentialParts{given(sol_user), given(sol_password), given(client_id), given(client_secret)};
}

CredentialParts PartsOf(const records::SunatCredentials& c) {
  return PartsOf(c.UsuarioSOL, c.ClaveSOL, c.ClientID, c.ClientSecret);
}

CredentialParts PartsOf(const CompanyProfile& c) {
  return PartsOf(c.SOLUsername, c.SOLPassword, c.ClientID, c.ClientSecret);
}

CredentialState StateOf(const CredentialParts& p) {
  if (HasSunatCredentials(p)) return {2, "✔ Sí"};
  if (p.ClientID || (p.SOLPassword && p.ClientSecret)) return {1, "◑ A medias"};
  return {0, "✖ No"};
}

}  // namespace qv::company
