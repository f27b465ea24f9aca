#pragma once
// The company a file generator works for.

#include <optional>
#include <string>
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

// Why resolveOwnedRequestRUC found no company, said to the person: a RUC
// given that is none of the account's companies is named as such; without
// one, an active company is asked for. purpose completes "antes de ...".
std::string UnresolvedRUCMessage(std::string_view explicit_ruc, std::string_view purpose);

}  // namespace qv::api
