#include "api/routes/api_routes.h"

#include "api/accounts/account_routes.h"
#include "api/companies/company_util.h"
#include "api/sire/entry_routes.h"
#include "api/sire/passthrough_routes.h"
#include "api/sire/routes.h"
#include "api/sire/tus_routes.h"
#include "api/sire/proposal_routes.h"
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
  return {AppInfoRoutes(),        CompanyRoutes(stores.taxCalendar),  TaxCalendarRoutes(stores.taxCalendar),
          AccountRoutes(),        PdfConsolidateRoutes(), DownloadRoutes(), DownloadedFileRoutes(), ArchiveRoutes(),
          RxhRoutes(),            GreRoutes(),      SIREStatusRoutes(),     SireDraftRoutes({.drafts = stores.sireDrafts}),
          SIRERegistrationRoutes(), SIREEntryRoutes({.drafts = stores.sireDrafts}), SIREFileRoutes(),
          SIRETUSRoutes(),          SIREPassThroughRoutes(),
          TaxRoutes(TaxServices{stores.taxes, stores.rer, stores.taxCalendar}),
          RerRoutes(RerServices{stores.rer, stores.taxes}),
          RegisterAuditRoutes(AuditServices{stores.exchangeRates, stores.ssco, stores.cpe}),
          ConsultaDocumentoRoutes({.registers = registers}), BuenContribuyenteRoutes(registers),
          SunatShortcutRoutes(), ImportacionesRoutes(),
          TaxCalcRoutes(), DetraccionesRoutes(), BeneficiarioFinalRoutes(), CombustibleRoutes(),
          KardexRoutes(), LibroDiarioRoutes(), NoDomRoutes(), PlameRoutes({}, stores.serverMode)};
}

}  // namespace qv::api
