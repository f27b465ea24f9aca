/*
 * Serves the document lookup over HTTP, with one handler behind two paths. The group's factory
 * fills in the lookup's address and token from the settings and binds the handler to the server's
 * register. Each request is validated, sent to the lookup service and, for a RUC only, completed
 * from the register and then from the company store. The handler carries a result and an error
 * side by side; a fallback replaces the first and clears the second, and whatever error is left at
 * the end becomes the answer.
 */
#include "consultaruc/http/routes.h"

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "buencontribuyente/register.h"
#include "company/store.h"

namespace qv::consultaruc {

using namespace api::kit;
using api::respondRecord;

RouteGroup ConsultaDocumentoRoutes(consultaruc::ServiceOptions lookup) {
  return {"consulta-documento",
          [lookup](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
            ConsultaServices o{.registers = svc.Shared.GoodTaxpayers, .lookup = lookup, .companies = svc.companyStore};
            // Address and token are overwritten even if the caller set them; the limits and the
            // cache stay as passed.
            o.lookup.base_url = svc.Shared.settings.hosts.URL(net::Host::kLookup);
            o.lookup.token = svc.Shared.settings.lookupToken;
            // Must come before the next line, which dereferences o.registers.
            QV_TRY(api::Require({{"GoodTaxpayers", o.registers}, {"companyStore", o.companies}}));
            auto reg = o.registers->For(&s);
            // o is captured by copy, so the handler shares ownership of the register and the
            // store. s is held by reference and has to outlive the route.
            auto handler = [&s, reg, o](net::ServerRequest& r, net::ResponseWriter& w) {
              HandleConsultaDocumento(s, *reg, o, r, w);
            };
            return std::vector<Route>{
                {"/api/consulta/documento", handler, Guard::kSession, 1024},
                {"/api/consulta-ruc", handler, Guard::kSession, 1024},
            };
          }};
}

void HandleConsultaDocumento(Server&, buencontribuyente::WorkspaceRegister& reg, const ConsultaServices& o,
                             net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string numero = base::Trim(r.Query("numero"));
  // Stricter than ConsultarDocumento, which goes by length alone: "2010004721X" is refused here
  // without asking the service.
  if ((numero.size() != 8 && numero.size() != base::Ruc::kLength) || !base::IsDigits(numero)) {
    respondError(w, base::ErrorKind::kInvalidInput, "El documento debe tener 11 dígitos para RUC o 8 para DNI");
    return;
  }
  consultaruc::Service svc(o.lookup);
  auto found = svc.ConsultarDocumento(numero);
  // On failure the record is empty, so the empty RazonSocial below also tells that the lookup gave
  // no name.
  consultaruc::DocumentoResult result = found ? *found : consultaruc::DocumentoResult{};
  base::Error error = found ? base::Error{} : found.error();

  // Builds a fresh record with only the name, number, source and good-taxpayer flag; the other
  // fields stay empty and no activity is guessed. It is used for RUCs only, hence the fixed type.
  auto fallback = [&](std::string name, std::string_view fuente) {
    consultaruc::DocumentoResult f;
    f.Success = true;
    f.TipoDocumento = "RUC";
    f.Documento = numero;
    f.RazonSocial = std::move(name);
    f.EsBuenContrib = result.EsBuenContrib;
    f.Fuente = std::string(fuente);
    result = std::move(f);
    error = base::Error{};
  };

  if (numero.size() == base::Ruc::kLength) {
    auto row = reg.With([&](buencontribuyente::Service& r) { return r.EsBuenContribuyente(numero); });
    if (row) {
      // Set before the fallback, which copies this flag into the new record. It also applies when
      // the lookup succeeded, and then the name and source stay the lookup's.
      result.EsBuenContrib = true;
      if (result.RazonSocial.empty() && !row->RazonSocial.empty())
        fallback(row->RazonSocial, consultaruc::kFuentePadron);
    }
    // Still set if the number is not in the register or its row has no name; only then is the
    // company store asked.
    if (!error.ok()) {
      auto c = o.companies->GetByRUC(r.ctx, numero);
      if (c && !base::TrimSpace(c->BusinessName).empty()) fallback(c->BusinessName, consultaruc::kFuenteDirectorio);
    }
  }
  if (!error.ok()) {
    respondPeerFailure(w, error);
    return;
  }
  respondRecord(w, 200, consultaruc::ToAnswerJSON(result));
}

}  // namespace qv::consultaruc
