#pragma once
// The route group of the consolidated register book: the vouchers the page
// posts become one PDF book per register, answered as a file or as Base64
// inside JSON.

#include "api/route_group.h"
#include "net/server.h"

namespace qv::pdfconsolidate {

api::RouteGroup PdfConsolidateRoutes();

void HandleConsolidarPdf(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);

}  // namespace qv::pdfconsolidate
