#pragma once
// The manual voucher form of a register book's local draft.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/route_group.h"
#include "api/server.h"
#include "net/server.h"
#include "sire/row/proposal_item.h"

namespace qv::siredraft {
class Store;
}

namespace qv::sire {

struct SIREEntryServices {
  std::chrono::milliseconds lockLimit{20000};  // the wait for the identity lock and the work
  std::shared_ptr<siredraft::Store> drafts;    // the drafts every workspace shares, filled when composed
};

// GET and POST /api/sire/draft/voucher.
api::RouteGroup SIREEntryRoutes(SIREEntryServices o = {});

void HandleSIREEntry(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w, const SIREEntryServices& o);

// A register row read back as form values: each form field's position,
// trimmed, when not empty; dates as year-month-day.
std::map<int, std::string> extractEditableVoucherValues(std::string_view book, const sirerow::ProposalItem& row);

}  // namespace qv::sire
