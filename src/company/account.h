#pragma once
// The account that owns the data a request sees, carried by its context.
// "admin" owns the data no signed-in account owns, and every row written
// before accounts existed.

#include <string>
#include <string_view>

#include "base/context.h"

namespace qv::company {

inline constexpr std::string_view kDefaultAccount = "admin";

// Trims blanks and lower-cases; an empty result or "default" becomes "admin".
std::string NormalizeAccount(std::string_view account);

// A derived context carrying the normalised account.
base::Context WithAccount(const base::Context& ctx, std::string_view account);

// The context's account; "admin" when it carries none, another kind of
// value, or only blanks.
std::string AccountFromContext(const base::Context& ctx);

}  // namespace qv::company
