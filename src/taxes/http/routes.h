#pragma once
// The route group of the monthly tax liquidation: the preliminary
// liquidation and its recalculation, the Excel, PDF and WhatsApp outputs,
// the declaration and payment uploads, the period's records, saved and
// approved versions, the reconciliation and the manual payment links.
//
// The liquidation writes (preliminary, version, uploads, reconciliation,
// link) run under the workspace's tax lock until their answer is written;
// the others only read the stores.

#include <memory>
#include <string>
#include <string_view>

#include "api/route_group.h"
#include "base/context.h"
#include "base/error.h"
#include "net/server.h"

namespace qv::company {
class Store;
}
namespace qv::filemanager {
class FileManager;
}
namespace qv::rer {
class Store;
}
namespace qv::sunat {
class ProposalClient;
}

namespace qv::taxcalendar {
class Service;
}
namespace qv::taxes {
class Store;
struct PreliminarImpuestos;
}  // namespace qv::taxes

namespace qv::taxes {

// The services the group works with, taken when the group is composed: the
// first are shared by every workspace, the rest are the workspace's.
struct TaxServices {
  std::shared_ptr<taxes::Store> taxes;
  std::shared_ptr<rer::Store> rer;
  std::shared_ptr<taxcalendar::Service> calendar;    // the due dates of the liquidation
  std::shared_ptr<company::Store> companies;         // the active company's regime, name and WhatsApp
  std::shared_ptr<filemanager::FileManager> files;   // where the evidence is filed
  std::shared_ptr<sunat::ProposalClient> proposals;  // the SIRE proposals the liquidation reads
  std::string whatsAppHost;                          // the send link's host (net::Host::kWhatsApp)
};

api::RouteGroup TaxRoutes();

void HandleTaxPreliminar(api::Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w);
void HandleTaxRecalculate(api::Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w);
void HandleTaxExportExcel(api::Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w);
void HandleTaxExportPDF(api::Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w);
void HandleTaxWhatsApp(api::Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w);
void HandleTaxUploadPdt(api::Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w);
void HandleTaxUploadPayment(api::Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w);
void HandleTaxRecords(api::Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w);
void HandleTaxVersion(api::Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w);
void HandleTaxReconcile(api::Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w);
void HandleTaxPaymentLink(api::Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w);

// Ties a liquidation the page posts to the active company and session, and
// puts the company's regime and name in it; in a closed RER month it
// becomes the stored snapshot, read-only.
base::Status validateTaxPreliminar(api::Server& s, const TaxServices& t, const base::Context& ctx,
                                   taxes::PreliminarImpuestos& p);

}  // namespace qv::taxes
