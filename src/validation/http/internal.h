#pragma once
// What the audit handlers share: the request body of a book and its rows.

#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "base/error.h"
#include "base/json.h"
#include "net/server.h"
#include "sire/row/proposal_item.h"

namespace qv::api {
class Server;
}
namespace qv::siredraft {
class Store;
}

namespace qv::validation {

// Where an audit reads a saved draft's rows: the draft store and the
// server whose active company owns the draft.
struct SavedDrafts {
  std::shared_ptr<siredraft::Store> Drafts;
  const api::Server* Server = nullptr;
};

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
// The same, or {"book", "period", "draft_version", "context_version"}: the
// rows of the active company's saved draft of that book and period, read
// here rather than sent (a long register's rows pass any body's cap). A
// draft whose version is not the one given, or a company session that
// changed, fails as a conflict; no draft as not found.
base::Result<AuditRowsRequest> readAuditRowsRequest(const base::Context& ctx, const net::ServerRequest& r,
                                                    const SavedDrafts& saved);
// The status of a failed audit request, by its kind.
int AuditRequestStatus(const base::Error& err);
// The same over a body already read.
base::Result<AuditRowsRequest> auditRowsOf(const base::Json& body);

// The answer envelope of an audit: success, message (when any), report,
// error (when any).
base::Json auditAnswer(base::Json report, std::string_view message = {}, std::string_view error = {});

}  // namespace qv::validation
