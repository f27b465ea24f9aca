#pragma once
// The company a file generator works for.

#include <optional>
#include <string_view>

#include "api/server.h"
#include "net/server.h"

namespace qv::api {

// The RUC a generator's request names, when it is one of the request
// account's companies, else the active company's; none when neither is
// there. A RUC of another account is never taken: its files and snapshots
// would be made under a company the user does not hold.
std::optional<Server::ResolvedRUC> resolveOwnedRequestRUC(Server& s, const net::ServerRequest& r,
                                                          std::string_view explicit_ruc);

}  // namespace qv::api
