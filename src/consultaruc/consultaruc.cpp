/*
 * Turns a document number into a DocumentoResult. ConsultarDocumento trims the number and picks
 * the RUC or DNI lookup by its length; each lookup reads the cache first and then tries the
 * service's paths in turn. get() folds every kind of failure into an empty optional, so the
 * lookups simply move on to the next path, and only an answer that carries a name is kept. A RUC
 * record without an activity is completed from the keyword table before it is cached, so later
 * hits return the guess as well. The cache is shared between threads: readers hold its lock
 * together and mark use through atomics, while Put holds it alone.
 */
#include "consultaruc/consultaruc.h"

#include <cstdlib>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "net/http_client.h"

namespace qv::consultaruc {
namespace {

constexpr std::string_view kUserAgentV2 = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";
constexpr std::string_view kUserAgentV1 = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

// Keywords must be upper case, because the name is upper-cased before they are searched for in it.
// Both members are views, so they must point at text that lives as long as the table, as string
// literals do.
struct Rule {
  std::vector<std::string_view> keywords;
  std::string_view activity;
};

// Built once, on the first call. The order of the rules decides ties: "CONSULTORA DE SOFTWARE"
// contains both "SOFTWARE" and "CONSULTOR", and gets 6201 because that rule stands before 6920.
// Stems such as "FARMACEUTIC" cover several endings, and broad words such as "IMPORT" sit in the
// last rule so that more specific ones win.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> kRules = {
      {{"SUPERMERCADO", "MINIMARKET", "BODEGA", "ABARROTE", "AUTOSERVICIO", "MARKET"},
       "4711 - VENTA AL POR MENOR EN COMERCIOS NO ESPECIALIZADOS"},
      {{"FARMACIA", "BOTICA", "DROGUERIA", "FARMACEUTIC"},
       "4772 - VENTA AL POR MENOR DE PRODUCTOS FARMACÉUTICOS Y MÉDICOS"},
      {{"FERRETERIA", "FERRETERO", "MATIZADOS", "PINTURAS"},
       "4752 - VENTA AL POR MENOR DE ARTÍCULOS DE FERRETERÍA Y CONSTRUCCIÓN"},
      {{"RESTAURANTE", "POLLERIA", "CEVICHERIA", "CHIFA", "GASTRONOM", "CATERING", "ALIMENTOS Y BEBIDAS", "CAFE",
        "PANADERIA", "PASTELERIA"},
       "5610 - ACTIVIDADES DE RESTAURANTES Y SERVICIO MÓVIL DE COMIDAS"},
      {{"CONSTRUCTORA", "CONSTRUCCION", "INMOBILIARIA", "EDIFICACION", "CONTRATISTAS GENERALES", "ARQUITECTURA"},
       "4100 - CONSTRUCCIÓN DE EDIFICIOS Y OBRAS DE INGENIERÍA CIVIL"},
      {{"TRANSPORTE", "CARGA", "LOGISTICA", "OPERADOR LOGISTICO", "COURIER", "MUDANZA"},
       "4923 - TRANSPORTE DE CARGA POR CARRETERA"},
      {{"TECNOLOGIA", "SOFTWARE", "SISTEMAS", "INFORMATIC", "COMPUTACION", "DIGITAL", "SOLUCIONES TI"},
       "6201 - ACTIVIDADES DE PROGRAMACIÓN INFORMÁTICA Y CONSULTORÍA TI"},
      {{"CONTABLE", "CONTABILIDAD", "AUDITOR", "ASESOR", "CONSULTOR", "ESTUDIO JURIDICO", "ABOGADO"},
       "6920 - ACTIVIDADES DE CONTABILIDAD, AUDITORÍA Y ASESORAMIENTO EMPRESARIAL"},
      {{"CLINICA", "MEDIC", "SALUD", "ODONTOLOG", "DENTAL", "LABORATORIO", "POLICLINICO"},
       "8620 - ACTIVIDADES DE MÉDICOS Y ODONTÓLOGOS"},
      {{"AGRO", "AGRICOLA", "AGROPECUARIA", "CULTIVO", "FUNDO", "AVICOLA", "GRANJA"},
       "0111 - CULTIVO Y COMERCIALIZACIÓN DE PRODUCTOS AGROPECUARIOS"},
      {{"MINERA", "MINERIA", "MINERO", "AURIFERA"}, "0729 - EXTRACCIÓN DE MINERALES METALÍFEROS NO FERROSOS"},
      {{"TEXTIL", "CONFECCION", "MODA", "PRENDAS"}, "1410 - CONFECCIÓN DE PRENDAS DE VESTIR Y TEXTILES"},
      {{"IMPRENTA", "GRAFIC", "EDITORIAL", "PUBLICIDAD", "MARKETING"},
       "7310 - PUBLICIDAD Y SERVICIOS GRÁFICOS EMPRESARIALES"},
      {{"HOTEL", "HOSTAL", "HOSPEDAJE", "TURISMO", "AGENCIA DE VIAJES"},
       "5510 - ACTIVIDADES DE ALOJAMIENTO Y SERVICIOS TURÍSTICOS"},
      {{"COLEGIO", "EDUCATIV", "ACADEMIA", "INSTITUTO", "CAPACITACION"}, "8521 - ENSEÑANZA Y CAPACITACIÓN EDUCATIVA"},
      {{"AUTOMOTRIZ", "MECANICA", "TALLER", "REPUESTOS", "LUBRICANTES", "MOTOS"},
       "4520 - MANTENIMIENTO Y REPARACIÓN DE VEHÍCULOS AUTOMOTORES"},
      {{"GRIFO", "COMBUSTIBLE", "ESTACION DE SERVICIOS", "GASOCENTRO", "PETROLEO"},
       "4730 - VENTA AL POR MENOR DE COMBUSTIBLES PARA VEHÍCULOS"},
      {{"SEGURIDAD", "VIGILANCIA", "RESGUARDO"}, "8010 - ACTIVIDADES DE SEGURIDAD PRIVADA"},
      {{"LIMPIEZA", "SANEAMIENTO", "MANTENIMIENTO GENERAL"}, "8121 - LIMPIEZA GENERAL DE EDIFICIOS E INSTALACIONES"},
      {{"IMPORT", "EXPORT", "DISTRIBUIDORA", "COMERCIALIZADORA", "TRADING", "MAYORISTA"},
       "4690 - VENTA AL POR MAYOR NO ESPECIALIZADA"},
  };
  return kRules;
}

// A trimmed text member; any other JSON type counts as empty.
std::string text(const base::Json& obj, const char* key) {
  // find() is used because operator[] on a const object has undefined behaviour when the key is
  // missing.
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return base::Trim(it->get_ref<const std::string&>());
}

// Only a JSON true counts. A missing key, null, a number or the string "true" all give false.
bool flag(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Empty only when both are empty, which the RUC lookup relies on to tell that an answer has no
// name.
std::string firstNonEmpty(std::string a, std::string b) { return a.empty() ? b : a; }

}  // namespace

// Keys come out in the order they are assigned here, and the tests compare the whole text, so
// moving a line changes the output.
base::Json ToJSON(const DocumentoResult& r) {
  base::Json j = base::Json::object();
  j["success"] = r.Success;
  j["tipo_documento"] = r.TipoDocumento;
  j["documento"] = r.Documento;
  j["razon_social"] = r.RazonSocial;
  // A RUC record has no name parts, so these three keys appear only for a DNI, and there only for
  // the parts that were given.
  if (!r.Nombres.empty()) j["nombres"] = r.Nombres;
  if (!r.ApellidoPaterno.empty()) j["apellido_paterno"] = r.ApellidoPaterno;
  if (!r.ApellidoMaterno.empty()) j["apellido_materno"] = r.ApellidoMaterno;
  j["estado"] = r.Estado;
  j["condicion"] = r.Condicion;
  j["direccion"] = r.Direccion;
  j["ubigeo"] = r.Ubigeo;
  j["departamento"] = r.Departamento;
  j["provincia"] = r.Provincia;
  j["distrito"] = r.Distrito;
  j["actividad_economica"] = r.ActividadEconomica;
  // Written only when true, so a missing key means the activity came from the service or there is
  // none.
  if (r.CIIUInferido) j["ciiu_inferido"] = true;
  if (r.CIIUGenerico) j["ciiu_generico"] = true;
  j["es_agente_retencion"] = r.EsAgenteRetencion;
  j["es_buen_contribuyente"] = r.EsBuenContrib;
  j["fuente"] = r.Fuente;
  return j;
}

base::Json ToAnswerJSON(const DocumentoResult& r) {
  // The record without the name parts and the activity flags.
  base::Json j = ToJSON(r);
  for (const char* key : {"nombres", "apellido_paterno", "apellido_materno", "ciiu_inferido", "ciiu_generico"}) {
    // Erasing a key that is not there does nothing, so it does not matter which optional keys
    // ToJSON wrote.
    j.erase(key);
  }
  // The key exists already, so it keeps its place at the front and only its value is set.
  j["success"] = true;
  return j;
}

// Keywords match anywhere in the name, also inside a longer word. The second value is true only
// when no keyword matched: "TRANSPORTES LIMA" gives 4923 and false, whatever the RUC starts with.
std::pair<std::string, bool> inferirActividadCIIU(std::string_view ruc, std::string_view razon_social) {
  const std::string name = base::ToUpperASCII(base::TrimSpace(razon_social));
  for (const Rule& rule : rules()) {
    for (std::string_view kw : rule.keywords) {
      if (name.find(kw) != std::string::npos) return {std::string(rule.activity), false};
    }
  }
  // The number matters only once no keyword matched; then the prefix "10" selects the text for
  // natural persons.
  if (ruc.starts_with("10"))
    return {"6920 - ACTIVIDADES PROFESIONALES, TÉCNICAS Y COMERCIALES (PERSONA NATURAL)", true};
  return {"4690 - COMERCIO Y SERVICIOS EMPRESARIALES GENERALES", true};
}

// ---- cache ----

DocCache::DocCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

// The shared lock is enough, because the map itself is not changed, only the entry's atomic stamp.
// The caller receives a copy, which stays valid after the entry is dropped.
std::optional<DocumentoResult> DocCache::Get(const std::string& number) const {
  base::ReaderLock lock(mu_);
  auto it = entries_.find(number);
  if (it == entries_.end()) return std::nullopt;
  // fetch_add returns the old value, so 1 is added to get the new tick: with the counter at 3,
  // this entry is stamped 4. Relaxed order will do, since stamps only rank entries and the lock
  // protects the record itself.
  it->second->used.store(tick_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return it->second->result;
}

void DocCache::Put(const std::string& number, DocumentoResult r) {
  base::WriterLock lock(mu_);
  const std::uint64_t now = tick_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto it = entries_.find(number);
  // Replacing a known number does not grow the map, so this returns before the capacity check and
  // a full cache loses nothing.
  if (it != entries_.end()) {
    it->second->result = std::move(r);
    it->second->used.store(now, std::memory_order_relaxed);
    return;
  }
  // The constructor raises a capacity of 0 to 1, so a full map holds at least one entry and
  // begin() below can be erased.
  if (entries_.size() >= capacity_) {
    // A full cache drops its least recently used entry. A scan is enough:
    // it only runs when a new number was fetched from the network.
    auto oldest = entries_.begin();
    std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
    for (auto e = entries_.begin(); e != entries_.end(); ++e) {
      const std::uint64_t used = e->second->used.load(std::memory_order_relaxed);
      if (used < least) {
        least = used;
        oldest = e;
      }
    }
    // Dropped before the new entry goes in, so the size never passes the capacity.
    entries_.erase(oldest);
  }
  // An Entry holds an atomic and can be neither copied nor moved, so the map stores a pointer to
  // it.
  auto entry = std::make_unique<Entry>();
  entry->result = std::move(r);
  entry->used.store(now, std::memory_order_relaxed);
  entries_.emplace(number, std::move(entry));
}

std::size_t DocCache::Size() const {
  base::ReaderLock lock(mu_);
  return entries_.size();
}

// Created on first use; initialization of a local static is thread-safe, so concurrent first
// callers get the same cache.
DocCache& SharedDocCache() {
  static DocCache cache;
  return cache;
}

// ---- lookup client ----

Service::Service(ServiceOptions opts)
    : opts_(std::move(opts)),
      baseURL_(base::TrimRight(opts_.base_url, '/')),
      cache_(opts_.cache ? opts_.cache : &SharedDocCache()) {
  // Read once per client: a token that changes later is seen only by clients made afterwards. An
  // empty std::function would throw when called, hence the check.
  token_ = opts_.token ? base::Trim(opts_.token()) : "";
  net::ClientOptions co;
  co.timeout = opts_.timeout;
  client_ = std::make_unique<net::HttpClient>(co);
}

// Defined here because the header only forward-declares HttpClient, and unique_ptr needs the
// complete type to delete it.
Service::~Service() = default;

// Gives the decoded object or nothing. The reason for a failure is not passed on, since the
// callers' only reaction is to try the next path. Paths start with a slash, which is why baseURL_
// had its trailing ones removed.
std::optional<base::Json> Service::get(const std::string& path_and_query, bool with_token, std::string_view user_agent,
                                       bool accept_json) {
  // Without an address no request is made, and the lookup ends in its usual "unavailable" error
  // unless the cache has the number.
  if (baseURL_.empty()) return std::nullopt;
  net::Request req;
  req.method = "GET";
  req.url = baseURL_ + path_and_query;
  // with_token only permits the header; with an empty token the request goes out without it.
  if (with_token && !token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  req.headers.emplace_back("User-Agent", std::string(user_agent));
  if (accept_json) req.headers.emplace_back("Accept", "application/json");
  // Only the first MiB is read; a longer answer normally fails to decode.
  req.max_body = opts_.max_body;
  req.truncate_body = true;
  // Not tied to the page's request: each call is bounded by the client's limit.
  auto res = client_->Do(base::Context::Background(), req);
  if (!res || res->status != 200) return std::nullopt;
  auto j = base::ParseJSON(res->body);
  // Valid JSON that is not an object, such as an array, is refused too, because the callers read
  // members by key.
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

base::Result<DocumentoResult> Service::ConsultarDocumento(std::string_view numero) {
  // Trimmed before measuring: " 20100047213 " has 13 characters but counts as the 11 of a RUC.
  const std::string_view n = base::TrimSpace(numero);
  // By length alone: the lookup service answers for a malformed RUC too.
  if (n.size() == base::Ruc::kLength) return ConsultarRUC(n);
  if (n.size() == 8) return ConsultarDNI(n);
  return base::Fail(base::ErrorKind::kInvalidInput, "el documento debe tener 11 dígitos para RUC o 8 para DNI");
}

base::Result<DocumentoResult> Service::ConsultarRUC(std::string_view ruc_in) {
  // Trimmed again for direct callers. This one text is the cache key, the query value and the
  // record's Documento.
  const std::string ruc(base::TrimSpace(ruc_in));
  // An entry without a name counts as a miss and the service is asked again.
  if (auto hit = cache_->Get(ruc); hit && !hit->RazonSocial.empty()) return *hit;

  // Escaped because the number may hold characters other than digits.
  const std::string query = "?numero=" + net::QueryEscape(ruc);
  std::optional<base::Json> body;
  std::string name;
  // The newer path is asked only with a token; without one the lookup starts at the older path.
  if (!token_.empty()) {
    body = get("/v2/sunat/ruc/full" + query, true, kUserAgentV2, false);
    if (body) name = firstNonEmpty(text(*body, "razonSocial"), text(*body, "nombre"));
    // body and name are kept in step: from here on, a body that is set means a name that is not
    // empty. An answer without a name therefore leads to the older path, just as a failed request
    // does.
    if (name.empty()) body.reset();
  }
  if (!body) {
    // No token is sent to this path, even when there is one. The name is also looked for the other
    // way round, "nombre" before "razonSocial".
    body = get("/v1/ruc" + query, false, kUserAgentV1, true);
    if (body) name = firstNonEmpty(text(*body, "nombre"), text(*body, "razonSocial"));
    if (name.empty()) body.reset();
  }
  if (!body) {
    // Failures are not cached, so the next call for this number asks the service again.
    return base::Fail(base::Told(base::ErrorKind::kUnavailable,
                                 "no se pudo consultar el RUC " + ruc +
                                     " en el padrón oficial en este momento; ingrese la razón social manualmente"));
  }
  DocumentoResult r;
  r.Success = true;
  r.TipoDocumento = "RUC";
  r.Documento = ruc;
  r.RazonSocial = name;
  r.Estado = text(*body, "estado");
  r.Condicion = text(*body, "condicion");
  r.Direccion = text(*body, "direccion");
  r.Ubigeo = text(*body, "ubigeo");
  r.Departamento = text(*body, "departamento");
  r.Provincia = text(*body, "provincia");
  r.Distrito = text(*body, "distrito");
  r.ActividadEconomica = text(*body, "actividadEconomica");
  // These two keys start with a capital, unlike the others, and the search is case-sensitive.
  r.EsAgenteRetencion = flag(*body, "EsAgenteRetencion");
  r.EsBuenContrib = flag(*body, "EsBuenContribuyente");
  r.Fuente = std::string(kFuenteRUC);
  // Both flags stay false when the service gave an activity itself.
  if (r.ActividadEconomica.empty()) {
    auto [activity, generic] = inferirActividadCIIU(ruc, name);
    r.ActividadEconomica = std::move(activity);
    r.CIIUInferido = true;
    r.CIIUGenerico = generic;
  }
  // Stored after the guess, so a hit carries the same activity and flags as the first answer.
  cache_->Put(ruc, r);
  return r;
}

base::Result<DocumentoResult> Service::ConsultarDNI(std::string_view dni_in) {
  const std::string dni(base::TrimSpace(dni_in));
  // DNIs and RUCs share one map; numbers that come through ConsultarDocumento differ in length, so
  // the two kinds cannot meet under one key.
  if (auto hit = cache_->Get(dni); hit && !hit->RazonSocial.empty()) return *hit;

  const std::string query = "?numero=" + net::QueryEscape(dni);
  // The older path comes first here, the reverse of the RUC lookup, and both may carry the token.
  for (const char* path : {"/v1/dni", "/v2/reniec/dni"}) {
    auto body = get(path + query, true, kUserAgentV1, true);
    if (!body) continue;
    DocumentoResult r;
    r.Nombres = text(*body, "nombres");
    r.ApellidoPaterno = text(*body, "apellidoPaterno");
    r.ApellidoMaterno = text(*body, "apellidoMaterno");
    // Surnames come first. Trim removes only the outer blanks, so if all three parts are empty,
    // the two separators vanish and the name is empty.
    r.RazonSocial = base::Trim(r.ApellidoPaterno + " " + r.ApellidoMaterno + " " + r.Nombres);
    if (r.RazonSocial.empty()) r.RazonSocial = text(*body, "nombre");
    // An answer without a name is passed over like a failed request; r is made anew for the next
    // path, so nothing carries over.
    if (r.RazonSocial.empty()) continue;
    r.Success = true;
    r.TipoDocumento = "DNI";
    r.Documento = dni;
    r.Fuente = std::string(kFuenteDNI);
    cache_->Put(dni, r);
    return r;
  }
  // Reached when neither path gave a name; nothing was cached.
  return base::Fail(base::Told(
      base::ErrorKind::kUnavailable,
      "no se pudo consultar el DNI " + dni + " en el padrón oficial en este momento; ingrese el nombre manualmente"));
}

}  // namespace qv::consultaruc
