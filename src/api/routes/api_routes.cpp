#include "api/routes/api_routes.h"

#include "accountstate/http/account_routes.h"
#include "company/http/company_util.h"
#include "sire/http/entry_routes.h"
#include "sire/http/passthrough_routes.h"
#include "sire/http/routes.h"
#include "sire/http/tus_routes.h"
#include "sire/http/proposal_routes.h"
#include "beneficiariofinal/http/routes.h"
#include "buencontribuyente/http/routes.h"
#include "buencontribuyente/register.h"
#include "combustible/http/routes.h"
#include "consultaruc/http/routes.h"
#include "detracciones/http/routes.h"
#include "engine/http/routes.h"
#include "filemanager/http/routes.h"
#include "gre/http/routes.h"
#include "importaciones/http/routes.h"
#include "kardex/http/routes.h"
#include "librodiario/http/routes.h"
#include "nodomiciliados/http/routes.h"
#include "plame/http/routes.h"
#include "pdfconsolidate/http/routes.h"
#include "rer/http/routes.h"
#include "rxh/http/routes.h"
#include "sunatshortcuts/http/routes.h"
#include "taxcalc/http/routes.h"
#include "taxcalendar/http/routes.h"
#include "taxes/http/routes.h"
#include "validation/http/routes.h"

namespace qv::api {

std::vector<RouteGroup> ApiRouteGroups(const SharedStores& stores) {
  // One register per workspace, shared by its lookup and register routes.
  auto registers = std::make_shared<buencontribuyente::Registers>(buencontribuyente::ServiceOptions{.folder = stores.dataDir});
  return {AppInfoRoutes(),
          company::CompanyRoutes(stores.taxCalendar),
          taxcalendar::TaxCalendarRoutes(stores.taxCalendar),
          accountstate::AccountRoutes(),
          pdfconsolidate::PdfConsolidateRoutes(),
          engine::DownloadRoutes(),
          filemanager::DownloadedFileRoutes(),
          filemanager::ArchiveRoutes(),
          rxh::RxhRoutes(),
          gre::GreRoutes(),
          sire::SIREStatusRoutes(),
          sire::SireDraftRoutes({.drafts = stores.sireDrafts}),
          sire::SIRERegistrationRoutes(),
          sire::SIREEntryRoutes({.drafts = stores.sireDrafts}),
          sire::SIREFileRoutes(),
          sire::SIRETUSRoutes(),
          sire::SIREPassThroughRoutes(),
          taxes::TaxRoutes(taxes::TaxServices{stores.taxes, stores.rer, stores.taxCalendar}),
          rer::RerRoutes(rer::RerServices{stores.rer, stores.taxes}),
          validation::RegisterAuditRoutes(validation::AuditServices{stores.exchangeRates, stores.ssco, stores.cpe}),
          consultaruc::ConsultaDocumentoRoutes({.registers = registers}),
          buencontribuyente::BuenContribuyenteRoutes(registers),
          sunatshortcuts::SunatShortcutRoutes(),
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
