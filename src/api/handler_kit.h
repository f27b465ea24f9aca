#pragma once
// The vocabulary every route group's handlers speak: the Server they are
// bound to, the route table's types and the answers. A route group's .cpp
// file, in its own package's namespace, writes `using namespace api::kit;`
// and names the rest of the api core explicitly.

#include "api/active_company.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "api/route_group.h"
#include "api/server.h"

namespace qv::api::kit {

using api::ActiveCompany;
using api::AsKind;
using api::Bind;
using api::companySession;
using api::decodeJSONPrefix;
using api::DecodeObjectBody;
using api::Guard;
using api::kNoBodyLimit;
using api::kNoCompany;
using api::NoCompanyMessage;
using api::NoCompanyRUCMessage;
using api::RequireActiveCompany;
using api::RequireMethod;
using api::respondError;
using api::respondJSON;
using api::respondPeerFailure;
using api::Route;
using api::RouteGroup;
using api::Server;

}  // namespace qv::api::kit
