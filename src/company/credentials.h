#pragma once
// Whether a company can sign in to SUNAT: the one answer every reader of a
// company (the list, the edit form, opening a company, the declaration
// check) gives.

#include <string_view>

#include "company/profile.h"
#include "records/records.h"

namespace qv::company {

// Which parts of its SUNAT credentials a company has; a blank text counts
// as missing.
struct CredentialParts {
  bool SOLUser = false;
  bool SOLPassword = false;
  bool ClientID = false;
  bool ClientSecret = false;
};

CredentialParts PartsOf(const records::SunatCredentials& c);
CredentialParts PartsOf(const CompanyProfile& c);
CredentialParts PartsOf(std::string_view sol_user, std::string_view sol_password, std::string_view client_id,
                        std::string_view client_secret);

// SOL user, SOL password, API client id and client secret all given: a
// token can be asked for. Without any one of them SUNAT is never asked.
constexpr bool HasSunatCredentials(const CredentialParts& p) {
  return p.SOLUser && p.SOLPassword && p.ClientID && p.ClientSecret;
}
inline bool HasSunatCredentials(const records::SunatCredentials& c) { return HasSunatCredentials(PartsOf(c)); }
inline bool HasSunatCredentials(const CompanyProfile& c) { return HasSunatCredentials(PartsOf(c)); }

// The list's connection column: 2 "✔ Sí" with every part, 1 "◑ A medias"
// with the API client id or both secrets but not every part, 0 "✖ No".
struct CredentialState {
  int Level = 0;
  std::string_view Text;
};
CredentialState StateOf(const CredentialParts& p);

}  // namespace qv::company
