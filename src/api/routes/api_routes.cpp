#include "api/routes/api_routes.h"

#include "accountstate/http/account_routes.h"
#include "beneficiariofinal/http/routes.h"
#include "buencontribuyente/http/routes.h"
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

std::vector<RouteGroup> ApiRouteGroups() {
  return {AppInfoRoutes(),
          company::CompanyRoutes(),
          taxcalendar::TaxCalendarRoutes(),
          accountstate::AccountRoutes(),
          pdfconsolidate::PdfConsolidateRoutes(),
          engine::DownloadRoutes(),
          filemanager::DownloadedFileRoutes(),
          filemanager::ArchiveRoutes(),
          rxh::RxhRoutes(),
          gre::GreRoutes(),
          sire::SIREStatusRoutes(),
          sire::SireDraftRoutes(),
          sire::SIRERegistrationRoutes(),
          sire::SIREEntryRoutes(),
          sire::SIREFileRoutes(),
          sire::SIRETUSRoutes(),
          sire::SIREPassThroughRoutes(),
          taxes::TaxRoutes(),
          rer::RerRoutes(),
          validation::RegisterAuditRoutes(),
          consultaruc::ConsultaDocumentoRoutes(),
          buencontribuyente::BuenContribuyenteRoutes(),
          sunatshortcuts::SunatShortcutRoutes(),
          importaciones::ImportacionesRoutes(),
          taxcalc::TaxCalcRoutes(),
          detracciones::DetraccionesRoutes(),
          beneficiariofinal::BeneficiarioFinalRoutes(),
          combustible::CombustibleRoutes(),
          kardex::KardexRoutes(),
          librodiario::LibroDiarioRoutes(),
          nodomiciliados::NoDomRoutes(),
          plame::PlameRoutes()};
}

}  // namespace qv::api
