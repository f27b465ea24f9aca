#pragma once
// Whether a company's SUNAT credentials are complete: the one answer the
// token service, the sign-in and every reader of a company give.

#include <string_view>

#include "records/records.h"

namespace qv::records {

// Which parts of a company's SUNAT credentials are given; a text of only
// spaces counts as missing.
struct CredentialParts {
  bool RUC = false;
  bool SOLUser = false;
  bool SOLPassword = false;
  bool ClientID = false;
  bool ClientSecret = false;

  // The API client that asks for tokens: its id and its secret.
  constexpr bool ClientPair() const { return ClientID && ClientSecret; }
  // Who signs in: the RUC, its SOL user and SOL password.
  constexpr bool SOLSignIn() const { return RUC && SOLUser && SOLPassword; }
  // Every part a token request sends: SUNAT may be asked for a token.
  // Without any one of them it never is.
  constexpr bool Complete() const { return ClientPair() && SOLSignIn(); }
};

CredentialParts PartsOf(std::string_view ruc, std::string_view sol_user, std::string_view sol_password,
                        std::string_view client_id, std::string_view client_secret);
CredentialParts PartsOf(const SunatCredentials& c);

}  // namespace qv::records
