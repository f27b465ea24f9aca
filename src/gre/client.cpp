/*
 * Turns a guide search into authorized GET requests and their JSON answers into GuiaRemision
 * records. SearchGuias settles the filters, then hands each date window to fetchRangeRecursive,
 * which reads it page by page through fetchPaginated; doAuthorizedGET does the transport, and
 * parseGREListJSON with guideOf does the reading. A refused request travels back up as a
 * base::Error carrying a Refusal, and its contents decide whether a level stops, splits the window
 * or gives up. DownloadXML shares the same transport but reads its own answer. The service keeps
 * just the base address and the HTTP client, so token and context come with each call.
 */
#include "gre/client.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "base/calendar_date.h"
#include "base/encoding.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "net/http_client.h"

namespace qv::gre {

namespace {

using namespace std::chrono;
using base::Json;

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/142.0.0.0 "
    "Safari/537.36";
constexpr size_t kBodyCap = 20 * 1024 * 1024;
// Bounds the loop in fetchPaginated, so a server that keeps announcing more pages cannot hold it
// forever. At the default 50 per page, one window asks for at most 40 * 50 = 2,000 guides.
constexpr int kMaxPages = 40;

std::string ymd(sys_days d) {
  year_month_day v{d};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(v.year()), static_cast<unsigned>(v.month()),
                     static_cast<unsigned>(v.day()));
}

// What a person reads when SUNAT refuses a page of guides.
constexpr std::string_view kListUnreadable =
    "SUNAT devolvió una lista de guías que no se pudo leer; intente nuevamente en unos minutos";
// Shared by the two ways DownloadXML can fail on an answer: base64 that does not decode, and a
// body that is neither a JSON object nor XML.
constexpr std::string_view kXMLUnreadable =
    "SUNAT devolvió el XML de la guía en una forma que no se pudo leer; intente nuevamente en unos minutos";

// Picks the sentence by status class. 408 sits with the 5xx codes because waiting may cure both,
// while whatever is left over, such as 400, is blamed on the filters. A 404 on a list page gets a
// sentence too, but fetchPaginated drops that error and ends the paging.
std::string statusSentence(int status) {
  if (status == 401 || status == 403)
    return "SUNAT no autorizó la consulta de guías con las credenciales de la empresa; revise la credencial API "
           "e intente nuevamente";
  if (status == 429) return "SUNAT limitó las consultas por un momento; intente nuevamente en unos minutos";
  if (status >= 500 || status == 408)
    return "SUNAT no está atendiendo la consulta de guías en este momento; intente nuevamente en unos minutos";
  return "SUNAT no admitió la consulta de guías para esas fechas; revise los filtros e intente nuevamente";
}

// "first..last: what happened", one per window that could not be read.
std::string windowWarning(sys_days from, sys_days to, const base::Error& err) {
  // An error without a sentence of its own falls back to the general one, so the text after the
  // colon is not left blank.
  const std::string said = err.sentence().empty() ? std::string(kListUnreadable) : err.sentence();
  return fmt::format("{}..{}: {}", ymd(from), ymd(to), said);
}

// SUNAT's refusal of a request: its status, and whether its own words say
// the window holds too many guides (read here, where its answer arrives).
struct Refusal {
  // Attached by doAuthorizedGET when the status is outside 2xx. A connection failure carries none,
  // so callers must test the pointer from Find<Refusal>() before reading it.
  int status = 0;
  bool WindowTooLong = false;
};

// One word found anywhere in the body is enough: "El rango excede el limite" is upper-cased and
// matches LIMITE. A true result is what lets fetchRangeRecursive split the window.
bool saysWindowTooLong(std::string_view body) {
  const std::string upper = base::ToUpperASCII(body);
  for (std::string_view w : {"MAXIMO", "LIMITE", "EXCEDE", "RANGO"})
    if (upper.find(w) != std::string::npos) return true;
  return false;
}

std::optional<sys_days> makeDay(int y, unsigned m, unsigned d) {
  year_month_day v{year(y), month(m), day(d)};
  // Without this check the conversion to sys_days would roll an impossible date forward: 30
  // February 2025 would become 2 March.
  if (!v.ok()) return std::nullopt;
  return sys_days{v};
}

// A JSON number as text: integral values as plain integers, others in
// their shortest decimal form without exponent.
std::string numberText(const Json& v) {
  if (v.is_number_integer()) return v.dump();
  double d = v.get<double>();
  // Makes 123.0 read "123", so a number sent as a decimal gives the same text as an integer. The
  // finite test comes first because infinity also equals its own truncation.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e18) return fmt::format("{:.0f}", d);
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  // Fixed notation for very large or very small values, such as 1e100, does not fit in 64
  // characters. to_chars then reports an error, and fmt's default form, which may use an exponent,
  // is returned instead.
  if (ec != std::errc()) return fmt::format("{}", d);
  // Shortest fixed form: to_chars without precision gives the shortest
  // round-trip digits.
  return std::string(buf, p);
}

// The keys are alternative names in order of preference. A missing key, a blank string or a value
// that is neither text nor number passes on to the next one, so {"numSerie": " ", "serie": "T001"}
// gives "T001". A number ends the search at once, and an empty result means no key had a usable
// value.
std::string field(const Json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = o.find(k);
    if (it == o.end()) continue;
    if (it->is_string()) {
      std::string t = base::Trim(it->get<std::string>());
      if (!t.empty()) return t;
    } else if (it->is_number()) {
      return numberText(*it);
    }
  }
  return {};
}

// Takes the first key with a readable weight, as a number or as numeric text. Zero is returned
// both for a real zero and when nothing could be read.
double weight(const Json& o) {
  for (const char* k : {"numPesoBruto", "pesoBrutoTotal"}) {
    auto it = o.find(k);
    if (it == o.end()) continue;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) {
      std::string t = base::Trim(it->get<std::string>());
      // The whole text must match before strtod sees it, since strtod alone would read "12.5 KG"
      // as 12.5 and also accept "nan" or hexadecimal. The pattern is static, so it is compiled
      // once.
      static const re2::RE2 rx(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
      if (re2::RE2::FullMatch(t, rx)) return std::strtod(t.c_str(), nullptr);
    }
  }
  return 0;
}

std::string tipoDesc(std::string_view cod) {
  if (cod == "31") return "GRE Transportista";
  if (cod == "G9") return "GRE Bienes Fiscalizados";
  // The default covers "09" as well as an empty or unknown code.
  return "GRE Remitente";
}

// Maps one list entry to a record, trying several spellings of each member. Absent members become
// empty strings instead of errors, so one incomplete entry does not fail the page.
GuiaRemision guideOf(const Json& o) {
  GuiaRemision g;
  g.RucEmisor = base::OnlyDigits(field(o, {"rucEmisor", "numRucEmisor", "numRuc"}));
  g.CodCPE = field(o, {"codCpe", "codTipoCpe"});
  g.NumSerie = base::ToUpperASCII(field(o, {"numSerie", "serie"}));
  g.NumCPE = field(o, {"numCpe", "numero"});
  // GRECodigo is the key SearchGuias merges on, so it is built from cleaned parts: digits of the
  // RUC, series in upper case. RUC 20100000001, type 09, series t001 and number 123 give
  // "20100000001-09-T001-123". Without a RUC or a series, the code the entry itself states is
  // used, and it may be empty.
  if (!g.RucEmisor.empty() && !g.NumSerie.empty())
    g.GRECodigo = fmt::format("{}-{}-{}-{}", g.RucEmisor, g.CodCPE, g.NumSerie, g.NumCPE);
  else
    g.GRECodigo = field(o, {"greCodigo", "codigo"});
  g.TipoGuiaDesc = tipoDesc(g.CodCPE);
  g.FecEmision = field(o, {"fecEmision", "fechaEmision"});
  g.FecInicioTraslado = field(o, {"fecInicioTraslado", "fecTraslado"});
  g.RazonSocialEmisor = field(o, {"desRazonSocialEmisor", "razonSocialEmisor", "nomEmisor"});
  g.RucDestinatario = base::OnlyDigits(field(o, {"numDocReceptor", "numRucReceptor", "rucDestinatario"}));
  g.NombreDestinatario = field(o, {"desNombreReceptor", "razonSocialReceptor", "nomDestinatario"});
  g.MotivoTraslado = field(o, {"desMotivoTraslado", "motivoTraslado"});
  g.ModalidadTraslado = field(o, {"desModalidadTraslado", "modalidadTraslado"});
  g.PesoBrutoTotal = weight(o);
  g.UnidadMedidaPeso = field(o, {"codUnidadMedidaPb", "unidadMedida"});
  g.PuntoPartida = field(o, {"desDireccionPartida", "puntoPartida"});
  g.PuntoLlegada = field(o, {"desDireccionLlegada", "puntoLlegada"});
  g.PlacaVehiculo = field(o, {"numPlaca", "placaVehiculo"});
  g.EstadoCPE = field(o, {"desEstado", "estadoCpe", "codEstado"});
  if (auto it = o.find("docRelacionado"); it != o.end() && it->is_array()) {
    for (const auto& d : *it) {
      if (!d.is_object()) continue;
      // The values are positional and must keep the member order of DocRelacionado: type, RUC,
      // series, number.
      g.DocsRelacionados.push_back({field(d, {"codTipoDocumento"}), base::OnlyDigits(field(d, {"numRuc"})),
                                    base::ToUpperASCII(field(d, {"numSerie"})), field(d, {"numDocumento"})});
    }
  }
  return g;
}

// Reads a number under the first of the two names that is present. If that member is not a number
// the result is 0 and the second name is not tried. A total of 0 makes parseGREListJSON report no
// further pages.
int64_t pageNumber(const Json& o, const char* a, const char* b) {
  for (const char* k : {a, b}) {
    auto it = o.find(k);
    if (it != o.end() && it->is_number()) return static_cast<int64_t>(it->get<double>());
    if (it != o.end()) return 0;
  }
  return 0;
}

// One direction of the search: the company's RUC goes in as issuer or as receiver, and the other
// side stays empty.
struct Pass {
  std::string emisor, receptor;
};

}  // namespace

const base::Error& ErrTokenMissing() {
  static const base::Error e = base::Error::Sentinel(
      base::ErrorKind::kUnauthorized, "token OAuth2 de SUNAT (API CPE/GRE) requerido para consultar Guías de Remisión");
  return e;
}

// The path is appended as it stands, so apiURL should come without a trailing slash.
std::string ResourceURL(std::string_view apiURL) { return std::string(apiURL) + "/v1/contribuyente/gre/comprobantes"; }

base::Result<SearchParams> SearchParams::FromJSON(const Json& j) {
  if (!j.is_object()) return base::Fail(base::ErrorKind::kInvalidInput, "se esperaba un objeto JSON");
  SearchParams p;
  auto bad = [](const char* k) {
    return base::Fail(base::ErrorKind::kInvalidInput, fmt::format("campo {} inválido", k));
  };
  // Each row ties a JSON key to the member of p it fills, so a new text filter needs just one more
  // row. QV_TRY leaves at the first member that fails.
  struct T {
    const char* key;
    std::string* out;
  } texts[] = {{"ruc", &p.RUC},
               {"modo", &p.Modo},
               {"tipo_guia", &p.TipoGuia},
               {"num_serie", &p.NumSerie},
               {"num_cpe", &p.NumCPE},
               {"fecha_inicio_str", &p.FechaInicioStr},
               {"fecha_fin_str", &p.FechaFinStr}};
  for (auto& t : texts) QV_TRY(base::ReadMember(j, t.key, *t.out));
  QV_TRY(base::ReadMember(j, "page", p.Page));
  QV_TRY(base::ReadMember(j, "per_page", p.PerPage));
  for (auto [key, out] : {std::pair{"fecha_inicio", &p.FechaInicio}, std::pair{"fecha_fin", &p.FechaFin}}) {
    // Declared inside the loop so that the start date's text cannot carry over to the end date.
    // Empty text leaves the optional unset, and SearchGuias then turns to the matching text field.
    std::string text;
    QV_TRY(base::ReadMember(j, key, text));
    if (text.empty()) continue;
    auto t = base::ParseRFC3339(text);
    if (!t) return bad(key);
    *out = *t;
  }
  return p;
}

Json GuiaRemision::ToJSON() const {
  Json j = Json::object();
  j["gre_codigo"] = GRECodigo;
  j["cod_cpe"] = CodCPE;
  j["tipo_guia_desc"] = TipoGuiaDesc;
  j["num_serie"] = NumSerie;
  j["num_cpe"] = NumCPE;
  j["fec_emision"] = FecEmision;
  j["fec_inicio_traslado"] = FecInicioTraslado;
  j["ruc_emisor"] = RucEmisor;
  j["razon_social_emisor"] = RazonSocialEmisor;
  j["ruc_destinatario"] = RucDestinatario;
  j["nombre_destinatario"] = NombreDestinatario;
  j["motivo_traslado"] = MotivoTraslado;
  j["modalidad_traslado"] = ModalidadTraslado;
  j["peso_bruto_total"] = PesoBrutoTotal;
  j["unidad_medida_peso"] = UnidadMedidaPeso;
  j["punto_partida"] = PuntoPartida;
  j["punto_llegada"] = PuntoLlegada;
  j["placa_vehiculo"] = PlacaVehiculo;
  j["estado_cpe"] = EstadoCPE;
  // The key is left out when there are no related documents, so readers of this JSON must not
  // count on it being there.
  if (!DocsRelacionados.empty()) {
    Json a = Json::array();
    for (const auto& d : DocsRelacionados)
      a.push_back({{"tipo_documento", d.TipoDocumento}, {"ruc", d.RUC}, {"serie", d.Serie}, {"numero", d.Numero}});
    j["docs_relacionados"] = std::move(a);
  }
  return j;
}

// A filter's date as the page or a caller writes it, a time after it
// left unread.
std::optional<sys_days> parseDateText(std::string_view text) {
  // When no date can be read, SearchGuias falls back to the current month.
  return base::ParseCivilDate(
      text, base::kDateDMYLoose | base::kDateDMYDash | base::kDateISO | base::kDateYMDSlash | base::kDateTimeAfter);
}

base::Result<ParsedList> parseGREListJSON(std::string_view body) {
  ParsedList out;
  const std::string_view t = base::TrimSpace(body);
  // Tested before parsing because an empty body is not valid JSON, yet here it means a list
  // without guides, not a failure.
  if (t.empty() || t == "[]" || t == "{}") return out;
  auto j = base::ParseJSON(t);
  if (!j) return base::Fail(j.error());
  auto take = [&](const Json& arr) {
    for (const auto& e : arr)
      if (e.is_object()) out.guias.push_back(guideOf(e));
  };
  // A bare array has no paging data, so more stays false and fetchPaginated stops after this page.
  if (j->is_array()) {
    take(*j);
    return out;
  }
  if (!j->is_object())
    return base::Fail(base::ErrorKind::kInvalidInput, "respuesta GRE: se esperaba un objeto o una lista");
  for (const char* k : {"registros", "comprobantes", "data", "items", "guias"}) {
    auto it = j->find(k);
    // The first key that holds an array wins, even an empty one, and later names are not looked
    // at. An object with none of these keys yields an empty list.
    if (it != j->end() && it->is_array()) {
      take(*it);
      break;
    }
  }
  if (auto pg = j->find("paginacion"); pg != j->end() && pg->is_object()) {
    const int64_t cur = pageNumber(*pg, "page", "pagina");
    const int64_t total = pageNumber(*pg, "totalPaginas", "total_pages");
    // Page 1 of 3 gives true and page 3 of 3 gives false. With no usable total the answer is
    // false, while a missing current page counts as 0.
    out.more = total > 0 && cur < total;
  }
  return out;
}

struct Service::Impl {
  std::string base;
  net::HttpClient http;
  Impl(std::string b, milliseconds timeout) : base(std::move(b)), http(net::ClientOptions{.timeout = timeout}) {}

  struct Got {
    std::string body;
    int status = 0;
  };
  base::Result<Got> doAuthorizedGET(const base::Context& ctx, const std::string& token, const std::string& url) {
    net::Request req;
    req.url = url;
    req.headers = {
        {"Authorization", "Bearer " + token}, {"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
    req.max_body = kBodyCap;
    req.truncate_body = true;
    auto resp = http.Do(ctx, req);
    if (!resp) {
      // A cancelled or expired context also makes the request fail, so it is checked first and
      // reported as itself rather than as a connection problem.
      if (ctx.Done()) return base::Fail(ctx.Err());
      return base::Fail(base::Explain(base::Wrap(resp.error(), "conectando con API GRE SUNAT"),
                                      "No se pudo conectar con SUNAT para consultar las guías; revise la conexión "
                                      "a internet e intente nuevamente"));
    }
    if (resp->status < 200 || resp->status > 299) {
      // The status and body stay in the message for the log; what decides
      // travels as the refusal; a person reads the sentence.
      auto e = base::Error::WithPayload(
          net::KindOfStatus(resp->status),
          fmt::format("SUNAT GRE HTTP {}: {}", resp->status, base::CutUTF8(base::TrimSpace(resp->body), 250)),
          Refusal{resp->status, saysWindowTooLong(resp->body)});
      return base::Fail(base::Explain(e, statusSentence(resp->status)));
    }
    return Got{std::move(resp->body), resp->status};
  }

  // The filters that stay the same across windows and pages; SearchGuias replaces just the pass.
  // perPage is sent to SUNAT and also serves to recognise a short page.
  struct Query {
    Pass pass;
    std::string tipos, serie, numero;
    int64_t perPage;
  };

  base::Result<std::vector<GuiaRemision>> fetchPaginated(const base::Context& ctx, const std::string& token,
                                                         const Query& q, sys_days from, sys_days to) {
    std::vector<GuiaRemision> out;
    for (int page = 1; page <= kMaxPages; ++page) {
      const std::string url = base + "?" +
                              net::EncodeForm({{"numRucEmisor", q.pass.emisor},
                                               {"numRucReceptor", q.pass.receptor},
                                               {"codCpe", q.tipos},
                                               {"numSerie", q.serie},
                                               {"numCpe", q.numero},
                                               {"fecEmisionIni", ymd(from)},
                                               {"fecEmisionFin", ymd(to)},
                                               {"codEstado", ""},
                                               {"codSubEstado", ""},
                                               {"rangoHoras", ""},
                                               {"page", std::to_string(page)},
                                               {"per_page", std::to_string(q.perPage)},
                                               {"tipBusqueda", "2"}});
      auto got = doAuthorizedGET(ctx, token, url);
      if (!got) {
        const Refusal* refusal = got.error().Find<Refusal>();
        // A 404 is taken as nothing (more) to list: paging ends and guides from earlier pages are
        // kept. Any other error drops those pages and fails the whole window.
        if (refusal && refusal->status == 404) break;
        return base::Fail(got.error());
      }
      auto parsed = parseGREListJSON(got->body);
      if (!parsed) return base::Fail(base::Explain(parsed.error(), std::string(kListUnreadable)));
      ParsedList list = std::move(*parsed);
      if (list.guias.empty()) break;
      const size_t n = list.guias.size();
      for (auto& g : list.guias) out.push_back(std::move(g));
      // Going on takes both signs: SUNAT announces more pages and this one came full. With perPage
      // 50, a page of 37 guides ends the loop whatever the paging data says.
      if (!list.more || static_cast<int64_t>(n) < q.perPage) break;
    }
    return out;
  }

  // A window SUNAT finds too long is halved until it answers. When one half
  // still fails, the other half's guides are kept and the failing half is
  // told in warnings, so no window is lost without a word.
  base::Result<std::vector<GuiaRemision>> fetchRangeRecursive(const base::Context& ctx, const std::string& token,
                                                              const Query& q, sys_days from, sys_days to,
                                                              std::vector<std::string>& warnings) {
    auto got = fetchPaginated(ctx, token, q, from, to);
    if (got) return got;
    const int64_t length = (to - from).count();
    const Refusal* refusal = got.error().Find<Refusal>();
    const bool rangeError = refusal && refusal->WindowTooLong;
    // A single day cannot be split further, which is what ends the recursion. Errors other than an
    // overlong window are returned as they are, because smaller windows would not cure them.
    if (length == 0 || !rangeError || ctx.Done()) return got;
    // Both ends are inclusive. Days 1 to 30 have length 29, so mid is day 15 and the halves are 1
    // to 15 and 16 to 30. With two days, mid equals from and each half is one day, so both halves
    // are always shorter than the whole.
    const sys_days mid = from + days{length / 2};
    std::vector<std::string> leftWarnings, rightWarnings;
    auto left = fetchRangeRecursive(ctx, token, q, from, mid, leftWarnings);
    auto right = fetchRangeRecursive(ctx, token, q, mid + days{1}, to, rightWarnings);
    // When both halves fail, their own warnings are dropped and the left error stands for the
    // whole window, so the caller writes one warning instead of several.
    if (!left && !right) return left;
    if (!left) leftWarnings.push_back(windowWarning(from, mid, left.error()));
    if (!right) rightWarnings.push_back(windowWarning(mid + days{1}, to, right.error()));
    for (auto& w : leftWarnings) warnings.push_back(std::move(w));
    for (auto& w : rightWarnings) warnings.push_back(std::move(w));
    if (!left) return right;
    if (!right) return left;
    // Left before right keeps the guides in window order, as with the warnings above.
    for (auto& g : *right) left->push_back(std::move(g));
    return left;
  }
};

Service::Service(std::string baseURL, milliseconds timeout)
    : impl_(std::make_unique<Impl>(std::move(baseURL), timeout)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header merely
// declares.
Service::~Service() = default;

base::Result<SearchResult> Service::SearchGuias(const base::Context& ctx, std::string_view token, const SearchParams& p,
                                                base::SysTime now) {
  const std::string tok = base::Trim(token);
  if (tok.empty()) return base::Fail(ErrTokenMissing());
  // A typed date takes precedence over its text form, and floor cuts it to the UTC day. The text
  // is read just when the typed date is unset.
  std::optional<sys_days> from =
      p.FechaInicio ? std::optional(floor<days>(*p.FechaInicio)) : parseDateText(p.FechaInicioStr);
  std::optional<sys_days> to = p.FechaFin ? std::optional(floor<days>(*p.FechaFin)) : parseDateText(p.FechaFinStr);
  // Both ends are needed: if either is missing or unreadable, the other is discarded and the month
  // to date is searched.
  if (!from || !to) {
    // The current month up to now, in local time.
    const base::LocalTime l = base::MachineLocalTime(now);
    to = makeDay(l.year, static_cast<unsigned>(l.month), static_cast<unsigned>(l.day));
    from = makeDay(l.year, static_cast<unsigned>(l.month), 1);
  }
  // Reversed dates are put in order; otherwise the window loop would not run at all and the search
  // would report success with no guides.
  if (*to < *from) std::swap(from, to);
  Impl::Query q;
  q.tipos = base::Trim(p.TipoGuia);
  const std::string upperTipos = base::ToUpperASCII(q.tipos);
  if (q.tipos.empty() || upperTipos == "TODAS" || upperTipos == "TODOS") q.tipos = "09,31,G9";
  // Values outside 1 to 100, including the default 0, become 50.
  q.perPage = p.PerPage >= 1 && p.PerPage <= 100 ? p.PerPage : 50;
  q.serie = base::Trim(p.NumSerie);
  q.numero = base::Trim(p.NumCPE);
  const std::string ruc = base::OnlyDigits(p.RUC);
  std::string modo = base::ToUpperASCII(base::TrimSpace(p.Modo));
  if (modo.empty()) modo = "RECIBIDAS";
  std::vector<Pass> passes;
  if (modo == "AMBOS" || modo == "TODOS")
    passes = {{ruc, ""}, {"", ruc}};
  else if (modo == "EMITIDAS" || modo == "EMISOR")
    passes = {{ruc, ""}};
  else
    passes = {{"", ruc}};

  std::vector<std::string> order;
  // The map finds repeated guides but sorts by code, so order remembers the sequence in which
  // codes first appeared.
  std::map<std::string, GuiaRemision> byCode;
  SearchResult res;
  for (const Pass& pass : passes) {
    q.pass = pass;
    for (sys_days start = *from; start <= *to;) {
      // Cancellation fails the whole search and drops what was gathered, unlike a failed window,
      // which becomes a warning while the loop goes on.
      if (ctx.Done()) return base::Fail(ctx.Err());
      // 29 days after an inclusive start makes a 30-day window. From 1 January to 15 February 2025
      // the windows are 1 to 30 January and 31 January to 15 February; the next start is the day
      // after end, so no day is asked for twice in a pass.
      const sys_days end = std::min(start + days{29}, *to);
      std::vector<std::string> halves;
      auto got = impl_->fetchRangeRecursive(ctx, tok, q, start, end, halves);
      if (!got) {
        res.Warnings.push_back(windowWarning(start, end, got.error()));
      } else {
        for (auto& w : halves) res.Warnings.push_back(std::move(w));
        for (auto& g : *got) {
          // Without a code a guide cannot be told apart from others, so it is left out of the
          // result and of Total.
          if (g.GRECodigo.empty()) continue;
          auto [it, fresh] = byCode.try_emplace(g.GRECodigo);
          if (fresh) order.push_back(g.GRECodigo);
          // A guide seen again, for instance in both passes, replaces the earlier copy but keeps
          // its place. The move must come last, since the lines above still read g.GRECodigo.
          it->second = std::move(g);
        }
      }
      start = end + days{1};
    }
  }
  for (const auto& code : order) res.Guias.push_back(std::move(byCode[code]));
  // Nothing found plus at least one warning is an error, so a failed search does not look like an
  // empty one. With no warnings, an empty list is a success with Total 0, and with some guides the
  // warnings travel beside them.
  if (res.Guias.empty() && !res.Warnings.empty()) {
    const std::string told = base::Join(res.Warnings, "; ");
    return base::Fail(base::Explain(base::Error::New(base::ErrorKind::kUnavailable, told), told));
  }
  res.Success = true;
  res.Total = static_cast<int64_t>(res.Guias.size());
  return res;
}

base::Result<std::string> Service::DownloadXML(const base::Context& ctx, std::string_view token,
                                               std::string_view code) {
  const std::string tok = base::Trim(token);
  if (tok.empty()) return base::Fail(ErrTokenMissing());
  const std::string c = base::Trim(code);
  if (c.empty())
    return base::Fail(base::ErrorKind::kInvalidInput, "código GRE requerido (ej. 20100000001-09-T001-123)");
  // The code is escaped because it becomes one segment of the path, where a slash or space would
  // change the address.
  auto got = impl_->doAuthorizedGET(ctx, tok, impl_->base + "/" + net::PathEscape(c) + "/descarga/xml");
  if (!got) return base::Fail(base::Wrap(got.error(), fmt::format("descargando XML GRE {}", c)));
  auto j = base::ParseJSON(got->body);
  // Two answer shapes are accepted: a JSON object with base64 text, handled here, or plain XML,
  // handled further down. A JSON null is treated like an object without the member and ends as not
  // found.
  if (j && (j->is_object() || j->is_null())) {
    std::string xml;
    if (j->is_object()) {
      for (auto it = j->begin(); it != j->end(); ++it) {
        // The key matches in any letter case, and the first match that holds a string is used.
        if (base::EqualFoldASCII(it.key(), "xml") && it->is_string()) {
          xml = base::Trim(it->get<std::string>());
          break;
        }
      }
    }
    if (xml.empty()) {
      const std::string none = "SUNAT no devolvió el campo 'xml' para esta guía";
      return base::Fail(base::Explain(base::Error::New(base::ErrorKind::kNotFound, none), none));
    }
    auto bytes = base::Base64Decode(xml);
    if (!bytes)
      return base::Fail(
          base::Explain(base::Wrap(bytes.error(), base::ErrorKind::kUnavailable, "decodificando XML base64 de GRE"),
                        std::string(kXMLUnreadable)));
    return bytes;
  }
  // Leading blanks are ignored for the test alone; the body is returned as received.
  if (base::TrimSpace(got->body).starts_with("<")) return std::move(got->body);
  // Also reached by valid JSON of another kind, such as an array. There is no parse error to quote
  // then, so the message says an object was expected.
  return base::Fail(base::Explain(base::Error::New(base::ErrorKind::kUnavailable,
                                                   fmt::format("respuesta inválida descargando XML GRE: {}",
                                                               j ? "se esperaba un objeto JSON" : j.error().message())),
                                  std::string(kXMLUnreadable)));
}

}  // namespace qv::gre
