/*
 * Gathers a company's five stored credential fields into parts and grades them. Completeness is
 * tested first, so level 1 implies a missing part.
 */
#include "company/credentials.h"

namespace qv::company {

CredentialParts PartsOf(const CompanyProfile& c) {
  return records::PartsOf(c.RUC, c.SOLUsername, c.SOLPassword, c.ClientID, c.ClientSecret);
}

CredentialState StateOf(const CredentialParts& p) {
  if (p.Complete()) return {2, "✔ Sí"};
  if (p.ClientID || (p.SOLPassword && p.ClientSecret)) return {1, "◑ A medias"};
  return {0, "✖ No"};
}

}  // namespace qv::company
