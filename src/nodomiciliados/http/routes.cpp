/*
 * Builds the SIRE package of non-domiciled purchases from a JSON request and, if asked, uploads it
 * to SUNAT. HandleNoDomExport reads the body, settles which company it is for, has the service
 * build the package and answers with the files and their digest. An upload takes a second request:
 * the client sends back the digest of the first answer with a typed phrase, the package is built
 * anew, and upload compares the two. Failures before the package exists are HTTP errors; those of
 * the upload travel inside a 200 answer.
 */
#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/request_ruc.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/hash.h"
#include "base/member_reader.h"
#include "base/period.h"
#include "base/strings.h"
#include "nodomiciliados/http/routes.h"
#include "nodomiciliados/nodom.h"
#include "records/records.h"
#include "sire/checks/identity.h"
#include "sunat/sire_client.h"

namespace qv::nodomiciliados {

using namespace api::kit;
using api::resolveOwnedRequestRUC;
using base::MemberReader;

namespace {

using base::Json;

// 16 MiB, enforced through the route entry; the handler itself decodes with kNoBodyLimit.
constexpr std::size_t kBodyLimit = std::size_t{16} << 20;
constexpr std::string_view kProcessCode = "56";

// Reads one entry of "items". The reader is checked once, after the whole chain, and its messages
// carry the zero-based place, such as "items[0]" for the first record. Some keys differ from their
// fields: "identificacion_fiscal" fills TaxID and "igv_utilizacion" fills IGVPagadoNoDom.
base::Result<nodomiciliados::RegistroNoDom> readRecord(const Json& j, size_t i) {
  nodomiciliados::RegistroNoDom x;
  MemberReader rd(j, "items[" + std::to_string(i) + "]");
  rd.Text("periodo", x.Periodo)
      .Text("fecha_emision", x.FechaEmision)
      .Text("tipo_cpe", x.TipoCPE)
      .Text("serie_cpe", x.SerieCPE)
      .Text("numero_cpe", x.NumeroCPE)
      .Number("valor_adquisicion", x.ValorAdquisicion)
      .Number("otros_conceptos", x.OtrosConceptos)
      .Number("importe_total", x.ImporteTotal)
      .Text("moneda", x.Moneda)
      .Number("tipo_cambio", x.TipoCambio)
      .Text("pais_residencia", x.PaisResidencia)
      .Text("razon_social", x.RazonSocialNoDom)
      .Text("domicilio", x.DomicilioNoDom)
      .Text("identificacion_fiscal", x.TaxID)
      .Number("renta_bruta", x.RentaBruta)
      .Number("tasa_retencion", x.TasaRetencionIR)
      .Number("impuesto_retenido", x.ImpuestoRetenido)
      .Text("convenio_cdi", x.ConvenioCDI)
      .Text("tipo_renta", x.TipoRentaSUNAT)
      .Text("modalidad_servicio", x.ModalidadServicio)
      .Text("sustento_dua", x.SustentoDUA)
      .Text("numero_pago_igv", x.NumeroPago1662)
      .Number("igv_utilizacion", x.IGVPagadoNoDom);
  if (!rd.ok()) return base::Fail(base::ErrorKind::kInvalidInput, rd.error());
  return x;
}

// What the client sends to name and confirm an upload. The period also goes into building the
// package; the other two matter only to upload.
struct UploadRequest {
  std::string periodo;
  std::string confirmacion;
  std::string sha256;
};

// The upload of a built package. Nothing reaches SUNAT unless the package
// is the active company's, the user typed the phrase for this period, the
// digest they saw is the one of these bytes, and SUNAT confirms the period
// open. Problems only fill "sunat_error".
void upload(Server& s, const NoDomServices& o, const net::ServerRequest& r, const UploadRequest& u,
            const std::string& ruc, const nodomiciliados::PackageResult& pkg, const std::string& digest, Json& out) {
  // The package may be for any company the account owns, but the upload runs under the active one,
  // so the two must be the same.
  auto [snap, active] = s.Workspace().activeCompanySession();
  if (!active || !base::EqualFoldASCII(base::TrimSpace(snap.RUC), ruc)) {
    out["sunat_error"] = "La empresa activa no coincide con el RUC del paquete SIRE";
    return;
  }
  const std::string period = base::NormalizePeriod(u.periodo);
  // Without a ZIP there is nothing to send, and out gets neither "sunat_upload" nor "sunat_error".
  if (pkg.ZIP.empty()) return;
  // Uses the normalized period, so a request for "2025-07" needs "REGISTRAR NODOM 202507". The
  // comparison is exact, letter case and blanks included.
  const std::string phrase = "REGISTRAR NODOM " + period;
  if (u.confirmacion != phrase) {
    out["sunat_error"] = "La confirmación escrita debe ser '" + phrase + "'";
    return;
  }
  // The digest covers the package just rebuilt, so any change in the data since the user saw it
  // stops the upload. Hex digits may be in either case.
  if (!base::EqualFoldASCII(base::TrimSpace(u.sha256), digest)) {
    out["sunat_error"] = "Los datos cambiaron después de preparar el paquete; vuelva a generarlo";
    return;
  }
  // One deadline for the lock wait, the period check and the upload together; time spent waiting
  // is taken from the rest.
  auto [ctx, cancel] = r.ctx.WithTimeout(o.uploadLimit);
  base::CancelOnExit done(cancel);
  // Held until the function returns, so the period check and the upload run under the same
  // reserved identity.
  auto lock = s.Workspace().LockIdentityWithin(ctx);
  if (!lock) {
    out["sunat_error"] = "No se pudo reservar la identidad SUNAT a tiempo; no se envió nada a SUNAT";
    return;
  }
  // Comes after the local checks, so a wrong phrase or digest costs no exchange with SUNAT, and
  // right before the upload, so the answer is fresh.
  if (auto st = sire::requireSIREUnpresented(s, o.proposals.get(), o.files.get(), ctx, snap, records::kBookRCE, period);
      !st) {
    out["sunat_error"] = st.error().message();
    return;
  }
  auto res = o.proposals->UploadTUSStage(ctx, "preliminar", records::kBookRCE, ruc, period, kProcessCode, "01",
                                         pkg.NombreZIP, pkg.NombreTXT, pkg.ZIP, {});
  // Written for a failed upload too; "sunat_error" then stands beside it.
  out["sunat_upload"] = sunat::UploadResultOf(res).ToJSON();
  if (!res) out["sunat_error"] = res.error().message();
}

}  // namespace

RouteGroup NoDomRoutes(NoDomServices o) {
  return {"nodomiciliados", [o](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
            // Each composition fills its own copy, so the clients of one workspace do not end up
            // in the routes of another.
            NoDomServices d = o;
            d.proposals = svc.proposalClient;
            d.files = svc.fileManager;
            QV_TRY(api::Require({{"proposalClient", d.proposals}, {"fileManager", d.files}}));
            return std::vector<Route>{
                {"/api/sire/nodom/export", Bind(s, d, HandleNoDomExport), Guard::kSession, kBodyLimit},
            };
          }};
}

void HandleNoDomExport(Server& s, const NoDomServices& o, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto body = decodeJSONPrefix(r.body, kNoBodyLimit, "Datos inválidos");
  if (!body) return respondError(w, body.error());
  std::string ruc;
  UploadRequest u;
  double tipoCambio = 0;
  bool enviar = false;
  // Stays null when the body has no "items", which is then handled as an empty list.
  const Json* itemsJSON = nullptr;
  MemberReader rd(*body, "");
  rd.Text("ruc", ruc)
      .Text("periodo", u.periodo)
      .Number("tipo_cambio", tipoCambio)
      .Bool("enviar_sunat", enviar)
      .Text("confirmacion", u.confirmacion)
      .Text("sha256_zip", u.sha256)
      .Array("items", itemsJSON);
  if (!rd.ok()) return respondError(w, base::ErrorKind::kInvalidInput, "Datos inválidos: " + rd.error());
  std::vector<nodomiciliados::RegistroNoDom> items;
  if (itemsJSON) {
    items.reserve(itemsJSON->size());
    for (size_t i = 0; i < itemsJSON->size(); ++i) {
      // The first unreadable record ends the request; nothing is built from the others.
      auto x = readRecord((*itemsJSON)[i], i);
      if (!x) return respondError(w, base::Wrap(x.error(), base::ErrorKind::kInvalidInput, "Datos inválidos"));
      items.push_back(std::move(*x));
    }
  }
  const auto resolved = resolveOwnedRequestRUC(s, r, ruc);
  if (!resolved)
    return respondError(w, base::ErrorKind::kConflict,
                        api::UnresolvedRUCMessage(ruc, "generar el paquete de No Domiciliados"));

  nodomiciliados::Service svc(s.CompanyOptions().clock);
  // Takes the resolved RUC and not the text of the request, which may be empty when the active
  // company is meant.
  const auto pkg = svc.GenerateSIREPackage(resolved->RUC, u.periodo, items, tipoCambio);
  // Refused only if there are errors and no record made it. An empty list without errors still
  // gives a package, and a partly good one answers 200 with its problems in "errores".
  if (!pkg.Errores.empty() && pkg.TotalRegistros == 0)
    return respondError(w, base::ErrorKind::kInvalidInput, base::Join(pkg.Errores, "; "));

  // Taken over the raw ZIP bytes, so a client has to decode "zip_base64" before comparing.
  const std::string digest = base::Sha256Hex(pkg.ZIP);
  Json out = Json::object();
  out["success"] = true;
  out["nombre_txt"] = pkg.NombreTXT;
  out["contenido_txt"] = pkg.ContenidoTXT;
  out["nombre_zip"] = pkg.NombreZIP;
  out["zip_base64"] = pkg.ZIPBase64;
  out["sha256_zip"] = digest;
  out["total_registros"] = pkg.TotalRegistros;
  out["total_adquisicion"] = pkg.TotalAdquisicion;
  out["total_igv"] = pkg.TotalIGV;
  out["errores"] = pkg.Errores.empty() ? Json(nullptr) : Json(pkg.Errores);
  // Runs last and only adds keys: "success" speaks for the package, even when the upload is
  // refused.
  if (enviar) upload(s, o, r, u, resolved->RUC, pkg, digest, out);
  respondJSON(w, 200, out);
}

}  // namespace qv::nodomiciliados
