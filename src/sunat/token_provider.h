#pragma once
// The one road by which the SUNAT clients obtain bearer tokens. The clients
// hold a provider and never see credentials themselves.

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace qv::sunat {

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;

  // Forgets the current token and obtains a new one.
  virtual base::Result<std::string> ForceRefresh(const base::Context& ctx) = 0;
  // The current token while it stays valid for more than the safety margin,
  // else a renewed one.
  virtual base::Result<std::string> GetValidToken(const base::Context& ctx) = 0;
  // Forgets the current token when it is this one, so the next
  // GetValidToken renews it.
  virtual void InvalidateToken(const std::string& token) = 0;
};

// What a provider answers, without asking SUNAT, once SUNAT has refused the
// company's credentials and nothing changed since: SUNAT blocks a SOL user
// after a few failed sign-ins, so a refused password is not sent again until
// the credentials are saved anew or the person asks for a token.
const base::Error& ErrCredentialsRefused();

}  // namespace qv::sunat
