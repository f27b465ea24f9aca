#pragma once
// What the audit handlers share: the request body of a book and its rows.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/server.h"
#include "sire/row/proposal_item.h"

namespace qv::validation {

struct AuditRowsRequest {
  std::string book;
  std::vector<sirerow::ProposalItem> items;
  // The body's members, for those a route reads besides; without "items"
  // when the rows came as a table.
  base::Json body;
};

// {"book": text, "items": [ProposalItem...] or a table of items}; the
// error is the whole Spanish text for the 400 answer. A table is read
// without building its document: a register of 200,000 rows costs its
// rows, not a tree of their values.
base::Result<AuditRowsRequest> readAuditRowsRequest(const net::ServerRequest& r);
// The same over a body already read.
base::Result<AuditRowsRequest> auditRowsOf(const base::Json& body);

// The answer envelope of an audit: success, message (when any), report,
// error (when any).
base::Json auditAnswer(base::Json report, std::string_view message = {}, std::string_view error = {});

}  // namespace qv::validation
