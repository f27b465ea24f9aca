/*
 * Answers the guide search and the XML download by calling SUNAT with the active company's own
 * token. Both handlers pass the same gates in the same order: the account's selected company must
 * match the workspace's session, then a token is taken under the identity lock, and only then is
 * SUNAT called. The lock is released before that call, so a slow answer does not hold up a company
 * switch. Refusals made here go out through respondError, and failures of the SUNAT call through
 * respondPeerFailure.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api/handler_kit.h"
#include "api/helpers.h"
#include "api/respond.h"
#include "api/server.h"
#include "auth/token_service.h"
#include "base/clock.h"
#include "base/strings.h"
#include "base/text.h"
#include "company/store.h"
#include "gre/client.h"
#include "gre/http/routes.h"

namespace qv::gre {

using namespace api::kit;
using api::sanitizeHeaderFilename;

namespace {

using namespace std::chrono;
using base::Json;

constexpr std::string_view kNoCompanySearch =
    "Seleccione una empresa activa antes de consultar Guías de Remisión Electrónicas";
constexpr std::string_view kNoCompanyXML = "Seleccione una empresa activa antes de descargar XML de GRE";
constexpr std::string_view kTokenFailed = "No se pudo obtener token OAuth2 de SUNAT para GRE";

// The requesting account's selected company, which must be the workspace's
// active one: the token service holds only the active company's identity.
base::Result<company::Company> selectedActiveCompany(Server& s, const GreServices& d, const net::ServerRequest& r,
                                                     std::string_view noSelected) {
  // Any failure to read the selection is answered as if no company were selected, in the caller's
  // own wording.
  auto c = d.companies->GetSelected(r.ctx);
  if (!c) return base::Fail(base::ErrorKind::kConflict, std::string(noSelected));
  // The match is by trimmed RUC. A missing session and a session of another company give the same
  // conflict.
  auto [session, ok] = s.Workspace().activeCompanySession();
  if (!ok || base::Trim(session.RUC) != base::Trim(c->RUC))
    return base::Fail(base::ErrorKind::kConflict, std::string(noSelected));
  return *c;
}

// The active identity's token, asked while the identity lock is held (waited
// for within the switch limit) and released before any request to the
// guides' resource.
base::Result<std::string> ensureActiveBearerToken(Server& s, auth::TokenService& tokens, const base::Context& parent,
                                                  const company::Company& c) {
  // One deadline covers both the wait for the lock and the token request, since both use this ctx.
  auto [ctx, cancel] = parent.WithTimeout(s.CompanyOptions().switchTimeout);
  base::CancelOnExit done(cancel);
  // Held until the function returns, so the RUC checked below and the token returned belong to the
  // same identity.
  auto lock = s.Workspace().LockIdentityWithin(ctx);
  if (!lock) return base::Fail(lock.error());
  // A company opened without an API client pair leaves the token service
  // empty: that is a missing credential, which the token service tells.
  const std::string activeRUC = base::Trim(tokens.GetCredentials().RUC);
  // The earlier company check ran without the lock, so the identity may have changed since. It is
  // compared again here, before a token is handed out.
  if (!activeRUC.empty() && activeRUC != base::Trim(c.RUC))
    return base::Fail(base::ErrorKind::kConflict, "las credenciales activas no corresponden a la empresa seleccionada");
  return tokens.GetValidToken(ctx);
}

// The workspace's clock wins when one is set, so "today" in a search can be fixed from outside.
// Without one the system clock is used.
base::SysTime nowOf(Server& s) {
  const auto& clock = s.CompanyOptions().clock;
  return clock ? clock->Now() : system_clock::now();
}

}  // namespace

RouteGroup GreRoutes() {
  return {"gre", [](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
            const GreServices d{svc.companyStore, svc.tokenService,
                                gre::ResourceURL(svc.Shared.settings.hosts.URL(net::Host::kSunatAPI))};
            // The handlers dereference both services without a check, so a missing one has to stop
            // the group here, when the routes are built.
            QV_TRY(api::Require({{"companyStore", d.companies}, {"tokenService", d.tokens}}));
            return std::vector<Route>{
                {"/api/gre/search", Bind(s, d, HandleGreSearch), Guard::kSession, 0},
                {"/api/gre/download-xml", Bind(s, d, HandleGreDownloadXml), Guard::kSession, 0},
            };
          }};
}

void HandleGreSearch(Server& s, const GreServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto body = decodeJSONPrefix(r.body, kNoBodyLimit, "Parámetros de búsqueda GRE inválidos");
  if (!body) return respondError(w, body.error());
  // The body is read before the company is looked up, so malformed parameters are reported as such
  // even when no company is active.
  auto params = gre::SearchParams::FromJSON(*body);
  if (!params)
    return respondError(
        w, base::Wrap(params.error(), base::ErrorKind::kInvalidInput, "Parámetros de búsqueda GRE inválidos"));
  auto company = selectedActiveCompany(s, d, r, kNoCompanySearch);
  if (!company) return respondError(w, company.error());
  const std::string own = base::OnlyDigits(company->RUC);
  // A blank RUC means the active company. A given one is compared by digits alone, so
  // 20-999-999-999 matches 20999999999. Any other RUC is refused because the token belongs to the
  // active company.
  if (base::Trim(params->RUC).empty())
    params->RUC = own;
  else if (base::OnlyDigits(params->RUC) != own)
    return respondError(w, base::ErrorKind::kInvalidInput, "El RUC indicado no corresponde a la empresa activa");
  // Taken after the refusals above, so a request that fails them does not wait for the identity
  // lock.
  auto token = ensureActiveBearerToken(s, *d.tokens, r.ctx, *company);
  if (!token) return respondError(w, base::Wrap(token.error(), base::ErrorKind::kInvalidInput, kTokenFailed));
  gre::Service svc(d.resourceURL);
  auto res = svc.SearchGuias(r.ctx, *token, *params, nowOf(s));
  if (!res) return respondPeerFailure(w, res.error());
  Json guias = Json::array();
  for (const auto& g : res->Guias) guias.push_back(g.ToJSON());
  Json out = Json::object();
  out["success"] = true;
  out["total"] = res->Total;
  out["guias"] = std::move(guias);
  // No warnings are sent as null, not as an empty list, so a client has to accept both shapes.
  out["warnings"] = res->Warnings.empty() ? Json(nullptr) : Json(res->Warnings);
  respondJSON(w, 200, out);
}

// Unlike the search, this handler does not check the request method. An empty code is refused
// before the company is looked at.
void HandleGreDownloadXml(Server& s, const GreServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  const std::string code = base::Trim(r.Query("codigo"));
  if (code.empty()) return respondError(w, base::ErrorKind::kInvalidInput, "Indique el código de guía a descargar");
  auto company = selectedActiveCompany(s, d, r, kNoCompanyXML);
  if (!company) return respondError(w, company.error());
  auto token = ensureActiveBearerToken(s, *d.tokens, r.ctx, *company);
  if (!token) return respondError(w, base::Wrap(token.error(), base::ErrorKind::kInvalidInput, kTokenFailed));
  gre::Service svc(d.resourceURL);
  auto xml = svc.DownloadXML(r.ctx, *token, code);
  if (!xml) return respondPeerFailure(w, xml.error());
  w.SetHeader("Content-Type", "application/xml; charset=utf-8");
  // The code comes from the query string and ends up inside a header, so it is cleaned first:
  // a"b;c gives the file name ab_c.xml.
  w.SetHeader("Content-Disposition", net::ContentDisposition("attachment", sanitizeHeaderFilename(code + ".xml")));
  // Tells browsers to keep to the declared XML type and not guess another from the content.
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  // The headers had to be set before WriteHeader. The document is moved out here, so xml must not
  // be read afterwards.
  w.WriteOwned(std::move(*xml));
}

}  // namespace qv::gre
