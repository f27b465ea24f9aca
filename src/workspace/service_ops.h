#pragma once
// The workspace Server's calls bound to one workspace's services: the
// account state, the company store and clients, and the exchange with the
// central server.

#include <memory>

#include "api/server.h"
#include "api/workspace_ops.h"

namespace qv::workspace {

// The calls of a Server onto the subsystems of its services; they keep
// nothing of their own.
std::shared_ptr<const api::WorkspaceOps> NewServiceOps();

// svc with these calls as its ops.
api::ServerServices WithOps(api::ServerServices svc);

}  // namespace qv::workspace
