#pragma once
// The route group of the download engine: start a batch, download one
// document, read the batch status, follow it as server-sent events, cancel.

#include <memory>

#include "api/route_group.h"
#include "net/server.h"

namespace qv::auth {
class TokenService;
}
namespace qv::siredraft {
class Store;
}

namespace qv::engine {

class DownloadEngine;

// What the download routes use of their workspace: its engine, the token
// service whose identity the documents are filed under, and the drafts a
// batch's rows named by identifier are read from.
struct DownloadServices {
  std::shared_ptr<DownloadEngine> engine;
  std::shared_ptr<auth::TokenService> tokens;
  std::shared_ptr<siredraft::Store> drafts;
};

api::RouteGroup DownloadRoutes();

// Starts a batch of the vouchers sent ("comprobantes") followed by those of
// the saved draft's rows named in "draft_rows" (the draft of the active
// company and the proposal's book and period).
void HandleStartDownload(api::Server& s, const DownloadServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleDownloadItem(api::Server& s, const DownloadServices& d, net::ServerRequest& r, net::ResponseWriter& w);
// The whole status: {"logs", "status"} with every result.
void HandleDownloadStatus(api::Server& s, const DownloadServices& d, net::ServerRequest& r, net::ResponseWriter& w);
// Server-sent events for the page: the whole status first ("completo":
// true), then at most one event per 100 ms with the counters, the results
// changed since the event before and their places ("posiciones"), and the
// new log lines ("completo": false); the whole status again when the
// stream fell behind or another batch began (DownloadEngine::AppendStatusEvent).
void HandleDownloadEvents(api::Server& s, const DownloadServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleCancelDownload(api::Server& s, const DownloadServices& d, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::engine
