#pragma once
// The route group of the download engine: start a batch, download one
// document, read the batch status, follow it as server-sent events, cancel.

#include "api/route_group.h"
#include "net/server.h"

namespace qv::api {

RouteGroup DownloadRoutes();

void HandleStartDownload(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleDownloadItem(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleDownloadStatus(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleDownloadEvents(Server& s, net::ServerRequest& r, net::ResponseWriter& w);
void HandleCancelDownload(Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::api
