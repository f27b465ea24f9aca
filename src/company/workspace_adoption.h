#pragma once
// Moving workspace data between accounts: a guest's companies, snapshots and
// views handed to the account the guest signs in with; the companies of a
// database written before accounts existed handed to its first account; and
// the clearing of abandoned server-mode guest workspaces.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace qv::company {

class Store;

// Moves the guest's companies to target (merging into the target's company
// of the same RUC: blank fields and empty secrets are filled, months the
// target lacks are moved, the guest company is deleted unless it holds
// append-only history), then its snapshots and views (the target's win).
// Nothing happens for an empty guest, a target "admin", "guest" or
// "guest:...", or target == guest. Afterwards the target has at most one
// selected company: its own when it had one, else the guest's. Returns the
// number of companies adopted; fails only when the guest's companies cannot
// be listed.
base::Result<int> AdoptGuestWorkspace(const base::Context& ctx, Store& store, std::string_view guest,
                                      std::string_view target);

// Hands the "admin" companies whose RUC the target lacks to target, while no
// third account owns companies. Fails only when the "admin" companies cannot
// be listed.
base::Status AdoptLegacyAdminCompanies(const base::Context& ctx, Store& store, std::string_view target);

// Whether a guest's tenant is loaded in memory (such a guest is never purged).
using GuestInUse = std::function<bool(const std::string& guest)>;

// Clears every "guest:..." workspace whose newest activity (the latest
// update of any of its companies, snapshots or views) lies before cutoff and
// whose tenant is not in use: its companies through the company purge, its
// snapshots and views, one transaction per guest. Returns the guests
// cleared. Fails only when the guests cannot be listed.
base::Result<std::vector<std::string>> PurgeStaleWebGuests(const base::Context& ctx, Store& store, base::SysTime cutoff,
                                                           const GuestInUse& in_use);

// The "guest:..." names (lower case) that own any company, snapshot or view.
base::Result<std::set<std::string>> GuestsWithData(const base::Context& ctx, Store& store);

}  // namespace qv::company
