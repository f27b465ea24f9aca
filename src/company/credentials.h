#pragma once
// A company's SUNAT credentials as its readers (the list, the edit form,
// opening a company, the declaration check) weigh them; whether they are
// complete is the credentials' own answer (records/credentials.h).

#include <string_view>

#include "company/profile.h"
#include "records/credentials.h"

namespace qv::company {

using records::CredentialParts;

// A company's parts; the RUC, the SOL user and the client id as stored, the
// secrets in the clear (blank when none).
CredentialParts PartsOf(const CompanyProfile& c);

// The list's connection column: 2 "✔ Sí" with every part, 1 "◑ A medias"
// with the API client id or both secrets but not every part, 0 "✖ No".
struct CredentialState {
  int Level = 0;
  std::string_view Text;
};
CredentialState StateOf(const CredentialParts& p);

}  // namespace qv::company
