#pragma once
// The route group of the download engine: start a batch, download one
// document, read the batch status, follow it as server-sent events, cancel.

#include "api/route_group.h"
#include "net/server.h"

namespace qv::engine {

api::RouteGroup DownloadRoutes();

void HandleStartDownload(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleDownloadItem(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleDownloadStatus(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleDownloadEvents(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleCancelDownload(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::engine
