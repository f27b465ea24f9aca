/*
 * Keeps the account in a context under one private key. The name is normalised both when stored
 * and when read, so a caller gets lower-case text without outer blanks.
 */
#include "company/account.h"

#include "base/strings.h"

namespace qv::company {

namespace {
// Private to this module: nobody else can plant an account in a context.
const std::string& accountKey() {
  static const std::string k = "qv.company.account\x1f";
  return k;
}
}  // namespace

std::string NormalizeAccount(std::string_view account) {
  std::string n = base::ToLowerASCII(base::TrimSpace(account));
  if (n.empty() || n == "default") return std::string(kDefaultAccount);
  return n;
}

base::Context WithAccount(const base::Context& ctx, std::string_view account) {
  return ctx.WithValue(accountKey(), NormalizeAccount(account));
}

std::string AccountFromContext(const base::Context& ctx) {
  const std::any* v = ctx.Value(accountKey());
  if (v == nullptr) return std::string(kDefaultAccount);
  // The pointer form of any_cast returns null on a type mismatch instead of throwing, so a value
  // of another type falls through to the default.
  if (const auto* s = std::any_cast<std::string>(v)) return NormalizeAccount(*s);
  return std::string(kDefaultAccount);
}

}  // namespace qv::company
