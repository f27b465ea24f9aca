#pragma once
// What the validity audit of a company's vouchers starts from: the
// credentials it has for SUNAT's validity service and a token for them.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "validation/validez.h"

namespace qv::cpe {
class Client;
}
namespace qv::company {
struct Company;
}

namespace qv::validation {

// The validator of the company's vouchers and the RUC they are consulted
// as. The company's validity-service pair is used when complete, else its
// SUNAT API pair. Fails (invalid input) with the text the accountant reads
// when there is no pair, no client, or SUNAT refuses the token.
struct CPEAuditStart {
  VoucherValidator validate;
  std::string ruc;
};
base::Result<CPEAuditStart> StartCPEAudit(const base::Context& ctx, const std::shared_ptr<cpe::Client>& client,
                                          const company::Company& company);

}  // namespace qv::validation
