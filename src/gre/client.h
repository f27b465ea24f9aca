#pragma once
// Electronic dispatch guides (guías de remisión electrónicas) through
// SUNAT's REST resource, with the company's OAuth bearer token: searches cut
// into 30-day windows, paged, halved when SUNAT says a window holds too
// much, merged without duplicates; failed windows become warnings. Also the
// XML of one guide.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace qv::gre {

struct SearchParams {
  std::string RUC;
  std::string Modo;
  std::string TipoGuia;
  std::string NumSerie;
  std::string NumCPE;
  std::string FechaInicioStr;
  std::string FechaFinStr;
  std::optional<base::SysTime> FechaInicio;
  std::optional<base::SysTime> FechaFin;
  int64_t Page = 0;
  int64_t PerPage = 0;

  // Unknown keys are ignored; a member of the wrong type fails.
  static base::Result<SearchParams> FromJSON(const base::Json& j);
};

struct DocRelacionado {
  std::string TipoDocumento, RUC, Serie, Numero;
};

struct GuiaRemision {
  std::string GRECodigo, CodCPE, TipoGuiaDesc, NumSerie, NumCPE, FecEmision, FecInicioTraslado, RucEmisor,
      RazonSocialEmisor, RucDestinatario, NombreDestinatario, MotivoTraslado, ModalidadTraslado;
  double PesoBrutoTotal = 0;
  std::string UnidadMedidaPeso, PuntoPartida, PuntoLlegada, PlacaVehiculo, EstadoCPE;
  std::vector<DocRelacionado> DocsRelacionados;

  base::Json ToJSON() const;
};

struct SearchResult {
  bool Success = false;
  int64_t Total = 0;
  std::vector<GuiaRemision> Guias;
  std::vector<std::string> Warnings;
};

// "token OAuth2 de SUNAT (API CPE/GRE) requerido para consultar Guías de Remisión"
const base::Error& ErrTokenMissing();

class Service {
 public:
  // baseURL: the guides' resource ("…/v1/contribuyente/gre/comprobantes").
  explicit Service(std::string baseURL, std::chrono::milliseconds timeout = std::chrono::seconds(45));
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // now: the present moment, for a search without readable dates.
  base::Result<SearchResult> SearchGuias(const base::Context& ctx, std::string_view token, const SearchParams& p,
                                         base::SysTime now);
  base::Result<std::string> DownloadXML(const base::Context& ctx, std::string_view token, std::string_view code);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The guides' resource on SUNAT's CPE API host (net::Host::kSunatAPI).
std::string ResourceURL(std::string_view apiURL);

// A text date in the accepted forms, as a calendar day.
std::optional<std::chrono::sys_days> parseDateText(std::string_view text);

struct ParsedList {
  std::vector<GuiaRemision> guias;
  bool more = false;
};
base::Result<ParsedList> parseGREListJSON(std::string_view body);

}  // namespace qv::gre
