/*
 * Builds the ordered list of route groups from which a server's route table is composed. It reads
 * hosts and settings out of the shared stores, fills the option structs that take more than one
 * value, and calls the factory of each subsystem with what that subsystem needs. No path is bound
 * here; that happens when the list is composed, and two groups with the same path are refused
 * then.
 */
#include "api/routes/api_routes.h"

#include "accountstate/http/account_routes.h"
#include "beneficiariofinal/http/routes.h"
#include "buencontribuyente/http/routes.h"
#include "buencontribuyente/register.h"
#include "combustible/http/routes.h"
#include "company/http/company_util.h"
#include "consultaruc/http/routes.h"
#include "detracciones/http/routes.h"
#include "engine/http/routes.h"
#include "filemanager/http/routes.h"
#include "gre/http/routes.h"
#include "importaciones/http/routes.h"
#include "kardex/http/routes.h"
#include "librodiario/http/routes.h"
#include "nodomiciliados/http/routes.h"
#include "pdfconsolidate/http/routes.h"
#include "plame/http/routes.h"
#include "rer/http/routes.h"
#include "rxh/http/routes.h"
#include "sire/http/entry_routes.h"
#include "sire/http/passthrough_routes.h"
#include "sire/http/proposal_routes.h"
#include "sire/http/routes.h"
#include "sire/http/tus_routes.h"
#include "sunatshortcuts/http/routes.h"
#include "taxcalc/http/routes.h"
#include "taxcalendar/http/routes.h"
#include "taxes/http/routes.h"
#include "validation/http/routes.h"

namespace qv::api {

// The groups come back in the order of the list below. An absent store is not looked for here:
// composing the groups is what refuses one whose required service is missing.
std::vector<RouteGroup> ApiRouteGroups(const SharedStores& stores) {
  const Settings& set = stores.settings;
  const net::Hosts& hosts = set.hosts;
  // One register per workspace, shared by its lookup and register routes.
  auto registers = std::make_shared<buencontribuyente::Registers>(buencontribuyente::ServiceOptions{
      .folder = stores.dataDir, .url = buencontribuyente::RegisterURLAt(hosts.URL(net::Host::kSunatDownload))});
  // The three SOL addresses come from the hosts table like the others, so tests can send the
  // sign-in to loopback.
  rxh::SOLSettings sol;
  sol.securityURL = hosts.URL(net::Host::kSunatSolLogin);
  sol.menuURL = hosts.URL(net::Host::kSunatSolMenu);
  sol.reciboURL = hosts.URL(net::Host::kSunatSolRXH);
  sol.clientID = set.solClientID;
  sol.state = set.solState;
  sol.resolve = set.solResolve;
  // The stores are given by position and must follow the order of the struct's members. The RER
  // group further down receives the same taxes and rer stores, so both work on the same data.
  taxes::TaxServices tax{stores.taxes, stores.rer, stores.taxCalendar};
  tax.whatsAppHost = hosts.URL(net::Host::kWhatsApp);
  // sol and tax are moved into their groups and must not be read after that. registers is copied
  // as a shared pointer, so the document lookup and the register routes keep the same object
  // alive.
  return {
      AppInfoRoutes(),
      company::CompanyRoutes(stores.taxCalendar),
      taxcalendar::TaxCalendarRoutes(stores.taxCalendar),
      accountstate::AccountRoutes(set.postgresConfigured),
      pdfconsolidate::PdfConsolidateRoutes(),
      engine::DownloadRoutes(),
      filemanager::DownloadedFileRoutes(),
      filemanager::ArchiveRoutes(),
      rxh::RxhRoutes(std::move(sol)),
      gre::GreRoutes(hosts.URL(net::Host::kSunatAPI)),
      sire::SIREStatusRoutes(),
      sire::SireDraftRoutes({.drafts = stores.sireDrafts}),
      sire::SIRERegistrationRoutes(),
      sire::SIREEntryRoutes({.drafts = stores.sireDrafts}),
      sire::SIREFileRoutes({.drafts = stores.sireDrafts}),
      sire::SIRETUSRoutes(),
      sire::SIREPassThroughRoutes(),
      taxes::TaxRoutes(std::move(tax)),
      rer::RerRoutes(rer::RerServices{stores.rer, stores.taxes}),
      validation::RegisterAuditRoutes(validation::AuditServices{stores.exchangeRates, stores.ssco, stores.cpe}),
      consultaruc::ConsultaDocumentoRoutes(
          {.registers = registers, .lookup = {.base_url = hosts.URL(net::Host::kLookup), .token = set.lookupToken}}),
      buencontribuyente::BuenContribuyenteRoutes(registers),
      sunatshortcuts::SunatShortcutRoutes({.hosts = sunatshortcuts::Hosts::From(hosts)}),
      importaciones::ImportacionesRoutes(),
      taxcalc::TaxCalcRoutes(),
      detracciones::DetraccionesRoutes(),
      beneficiariofinal::BeneficiarioFinalRoutes(),
      combustible::CombustibleRoutes(),
      kardex::KardexRoutes(),
      librodiario::LibroDiarioRoutes(),
      nodomiciliados::NoDomRoutes(),
      plame::PlameRoutes({}, stores.serverMode)};
}

}  // namespace qv::api
