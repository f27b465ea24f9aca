/*
 * Converts the records to and from JSON, and builds the error that carries a failed HTTP response.
 * Each FromJSON fills a default-constructed record through one Reader, which remembers the first
 * problem and turns later reads into no-ops, so the error needs checking just once, after the last
 * field. ToJSON sets keys in a fixed order that shows in the encoded text, and some keys are left
 * out when their value is empty. A batch can also be written as text around results that are
 * already encoded; both ways share the same head and tail helpers, so their keys cannot drift
 * apart.
 */
#include "sunat/records.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "net/http_client.h"

namespace qv::sunat {

namespace {

using base::Json;

// Reading is lenient about what is missing (zero values, as the page and
// older manifests may leave keys out) and strict about wrong types.
class Reader {
 public:
  // Keeps a reference to j, not a copy, so the JSON must outlive the Reader. A root that is not an
  // object sets the error here, and every read after that leaves its target alone.
  Reader(const Json& j, std::string_view what) : j_(j), what_(what) {
    if (!j_.is_object()) err_ = base::Error::New(std::string(what_) + ": se esperaba un objeto JSON");
  }

  void Str(const char* key, std::string& out) {
    const Json* v = Get(key);
    if (!v) return;
    if (!v->is_string()) return Bad(key, "texto");
    out = v->get<std::string>();
  }
  // Accepts a float when it holds a whole number: 3.0 is read as 3, while 1.5 and the string "7"
  // are errors.
  void Int(const char* key, int64_t& out) {
    const Json* v = Get(key);
    if (!v) return;
    if (v->is_number_integer()) {
      // The parser keeps large positive integers as unsigned. Without this test
      // 9223372036854775808, one above INT64_MAX, would turn negative in the conversion below.
      if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return Bad(key, "entero");
      out = v->get<int64_t>();
      return;
    }
    if (v->is_number_float()) {
      double d = v->get<double>();
      // The bound sits just under 2^63 (about 9.223e18), because casting a double outside the
      // int64_t range is undefined behaviour. NaN fails the first comparison and infinity the
      // second.
      if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
        out = static_cast<int64_t>(d);
        return;
      }
    }
    Bad(key, "entero");
  }
  void Num(const char* key, double& out) {
    const Json* v = Get(key);
    if (!v) return;
    if (!v->is_number()) return Bad(key, "número");
    out = v->get<double>();
  }
  void Bool(const char* key, bool& out) {
    const Json* v = Get(key);
    if (!v) return;
    if (!v->is_boolean()) return Bad(key, "booleano");
    out = v->get<bool>();
  }
  // Goes through a temporary optional, so a missing, null or malformed time leaves out with the
  // value it had.
  void Time(const char* key, base::SysTime& out) {
    std::optional<base::SysTime> t;
    OptTime(key, t);
    if (t) out = *t;
  }
  void OptTime(const char* key, std::optional<base::SysTime>& out) {
    const Json* v = Get(key);
    if (!v) return;
    if (!v->is_string()) return Bad(key, "fecha RFC 3339");
    auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
    if (!t) return Bad(key, "fecha RFC 3339");
    out = *t;
  }
  // T must offer a static FromJSON returning a Result. A nested failure gets the path in front,
  // for example: resultado.comprobante: comprobante: el campo "ruc" debe ser texto.
  template <class T>
  void Obj(const char* key, T& out) {
    const Json* v = Get(key);
    if (!v) return;
    auto r = T::FromJSON(*v);
    if (!r) {
      if (err_.ok()) err_ = base::Wrap(r.error(), std::string(what_) + "." + key);
      return;
    }
    out = std::move(*r);
  }
  // Appends to out without clearing it and stops at the first bad element. Elements read before
  // that stay in out, which does no harm as long as the caller drops the record on error, as
  // BatchStatus::FromJSON does.
  template <class T>
  void List(const char* key, std::vector<T>& out) {
    const Json* v = Get(key);
    if (!v) return;
    if (!v->is_array()) return Bad(key, "lista");
    for (const auto& e : *v) {
      auto r = T::FromJSON(e);
      if (!r) {
        if (err_.ok()) err_ = base::Wrap(r.error(), std::string(what_) + "." + key);
        return;
      }
      out.push_back(std::move(*r));
    }
  }
  // Stricter than Int: a count written as 3.0 is refused, since only JSON integers pass.
  void Counts(const char* key, std::map<std::string, int64_t>& out) {
    const Json* v = Get(key);
    if (!v) return;
    if (!v->is_object()) return Bad(key, "objeto");
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it.value().is_number_integer()) return Bad(key, "objeto de enteros");
      out[it.key()] = it.value().get<int64_t>();
    }
  }

  base::Error err() const { return err_; }

 private:
  // Every read passes through here. Returning null for a missing key, for an explicit null and
  // after an earlier error is what makes fields optional and keeps the first error as the one
  // reported.
  const Json* Get(const char* key) {
    if (!err_.ok()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Bad(const char* key, const char* type) {
    if (err_.ok()) err_ = base::Error::New(std::string(what_) + ": el campo \"" + key + "\" debe ser " + type);
  }

  const Json& j_;
  std::string_view what_;
  base::Error err_;
};

// Local time with its offset, so the text depends on the process time zone, yet still names the
// same instant when parsed back.
std::string Instant(base::SysTime t) { return base::FormatRFC3339Nano(t, base::Zone::kLocal); }

// Leaving out an empty string loses nothing on a round trip: the Reader skips the absent key and
// the field stays empty.
void PutIf(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

// ---- Comprobante ----

Json Comprobante::ToJSON() const {
  Json j = Json::object();
  j["id"] = ID;
  j["ruc"] = RUC;
  j["tipo"] = Tipo;
  j["serie"] = Serie;
  j["numero"] = Numero;
  j["libro"] = Libro;
  j["periodo"] = Periodo;
  j["razon_social"] = RazonSocial;
  // Only the two company keys are optional; the others are written even when empty or zero.
  PutIf(j, "empresa_ruc", EmpresaRUC);
  PutIf(j, "empresa_razon_social", EmpresaRazon);
  j["fecha_emision"] = FechaEmision;
  j["monto"] = Monto;
  j["moneda"] = Moneda;
  j["row_index"] = RowIndex;
  j["sheet_name"] = SheetName;
  return j;
}

base::Result<Comprobante> Comprobante::FromJSON(const Json& j) {
  Comprobante c;
  Reader r(j, "comprobante");
  r.Str("id", c.ID);
  r.Str("ruc", c.RUC);
  r.Str("tipo", c.Tipo);
  r.Str("serie", c.Serie);
  r.Str("numero", c.Numero);
  r.Str("libro", c.Libro);
  r.Str("periodo", c.Periodo);
  r.Str("razon_social", c.RazonSocial);
  r.Str("empresa_ruc", c.EmpresaRUC);
  r.Str("empresa_razon_social", c.EmpresaRazon);
  r.Str("fecha_emision", c.FechaEmision);
  r.Str("monto", c.Monto);
  r.Str("moneda", c.Moneda);
  r.Int("row_index", c.RowIndex);
  r.Str("sheet_name", c.SheetName);
  if (!r.err().ok()) return base::Fail(r.err());
  return c;
}

// ---- ItemResult ----

Json ItemResult::ToJSON() const {
  Json j = Json::object();
  j["comprobante"] = Comprobante.ToJSON();
  j["tipo"] = Tipo;
  j["exito"] = Exito;
  j["nom_archivo"] = NomArchivo;
  j["ruta_local"] = RutaLocal;
  j["tamano_bytes"] = TamanoBytes;
  // The error key, when present, falls between tamano_bytes and reintentos, so moving this call
  // changes the encoded bytes.
  PutIf(j, "error", Error);
  j["reintentos"] = Reintentos;
  PutIf(j, "origen", Origen);
  PutIf(j, "categoria", Categoria);
  PutIf(j, "estado_cdr", EstadoCDR);
  PutIf(j, "codigo_cdr", CodigoCDR);
  PutIf(j, "mensaje_cdr", MensajeCDR);
  PutIf(j, "digest_value", DigestValue);
  PutIf(j, "descripcion", Descripcion);
  PutIf(j, "placa", Placa);
  PutIf(j, "xml_nombre", XMLNombre);
  PutIf(j, "xml_ruta", XMLRuta);
  return j;
}

base::Result<ItemResult> ItemResult::FromJSON(const Json& j) {
  ItemResult it;
  Reader r(j, "resultado");
  r.Obj("comprobante", it.Comprobante);
  r.Str("tipo", it.Tipo);
  r.Bool("exito", it.Exito);
  r.Str("nom_archivo", it.NomArchivo);
  r.Str("ruta_local", it.RutaLocal);
  r.Int("tamano_bytes", it.TamanoBytes);
  r.Str("error", it.Error);
  r.Int("reintentos", it.Reintentos);
  r.Str("origen", it.Origen);
  r.Str("categoria", it.Categoria);
  r.Str("estado_cdr", it.EstadoCDR);
  r.Str("codigo_cdr", it.CodigoCDR);
  r.Str("mensaje_cdr", it.MensajeCDR);
  r.Str("digest_value", it.DigestValue);
  r.Str("descripcion", it.Descripcion);
  r.Str("placa", it.Placa);
  r.Str("xml_nombre", it.XMLNombre);
  r.Str("xml_ruta", it.XMLRuta);
  if (!r.err().ok()) return base::Fail(r.err());
  return it;
}

// ---- BatchStatus ----

namespace {

// The members before the results, and those after them.
Json batchHead(const BatchStatus& s) {
  // Several keys are set unconditionally, so the encoded head is never an empty object. AppendJSON
  // relies on that when it cuts the closing brace and goes on with a comma.
  Json j = Json::object();
  j["batch_id"] = s.BatchID;
  j["estado"] = s.Estado;
  j["total_items"] = s.TotalItems;
  j["procesados"] = s.Procesados;
  j["exitosos"] = s.Exitosos;
  j["errores"] = s.Errores;
  j["pendientes_reintento"] = s.PendientesReintento;
  j["fallidos_definitivos"] = s.FallidosDefinitivos;
  j["porcentaje"] = s.Porcentaje;
  j["mensaje"] = s.Mensaje;
  j["iniciado_en"] = Instant(s.IniciadoEn);
  if (s.FinalizadoEn) j["finalizado_en"] = Instant(*s.FinalizadoEn);
  return j;
}

// Adds to the object it is given, so ToJSON can pass the whole batch and AppendJSON an empty
// object. The first three keys are always set, which keeps the tail from being empty.
void putBatchTail(Json& j, const BatchStatus& s) {
  j["velocidad_items_seg"] = s.VelocidadItemsSeg;
  j["tiempo_restante"] = s.TiempoRestanteEstimado;
  j["hilos_activos"] = s.HilosActivos;
  PutIf(j, "manifest_path", s.ManifestPath);
  PutIf(j, "traffic_log_path", s.TrafficLogPath);
  if (!s.ResumenCategorias.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : s.ResumenCategorias) m[k] = v;  // std::map: keys sorted
    j["resumen_categorias"] = std::move(m);
  }
}

}  // namespace

Json BatchStatus::ToJSON() const {
  Json j = batchHead(*this);
  if (!Resultados.empty()) {
    Json list = Json::array();
    for (const auto& r : Resultados) list.push_back(r.ToJSON());
    j["resultados"] = std::move(list);
  }
  putBatchTail(j, *this);
  return j;
}

// Appends to whatever out already holds. The results come from the argument and Resultados is not
// looked at. The text matches the encoded ToJSON() when each entry is the encoded ToJSON() of the
// matching result, and the entries go in unchecked, so each must be one complete JSON value.
void BatchStatus::AppendJSON(std::string& out, const EncodedResults& results) const {
  const std::string head = base::EncodeJSON(batchHead(*this));
  out.append(head, 0, head.size() - 1);  // without its '}'
  if (results.count > 0) {
    // The 16 covers the 15 characters that open the list plus its closing bracket, and each result
    // counts one more for a comma. Reserving once, with 512 spare for the tail, avoids repeated
    // reallocation on large batches.
    size_t size = out.size() + 16;
    for (size_t i = 0; i < results.count; ++i) size += results.at(i).size() + 1;
    out.reserve(size + 512);
    out += ",\"resultados\":[";
    for (size_t i = 0; i < results.count; ++i) {
      if (i) out += ',';
      out += results.at(i);
    }
    out += ']';
  }
  Json tail = Json::object();
  putBatchTail(tail, *this);
  const std::string rest = base::EncodeJSON(tail);
  // The comma is right with or without results, because the text so far ends in a head member or
  // in the list's bracket.
  out += ',';
  out.append(rest, 1);  // without its '{'
}

base::Result<BatchStatus> BatchStatus::FromJSON(const Json& j) {
  BatchStatus b;
  Reader r(j, "lote");
  r.Str("batch_id", b.BatchID);
  r.Str("estado", b.Estado);
  r.Int("total_items", b.TotalItems);
  r.Int("procesados", b.Procesados);
  r.Int("exitosos", b.Exitosos);
  r.Int("errores", b.Errores);
  r.Int("pendientes_reintento", b.PendientesReintento);
  r.Int("fallidos_definitivos", b.FallidosDefinitivos);
  r.Num("porcentaje", b.Porcentaje);
  r.Str("mensaje", b.Mensaje);
  r.Time("iniciado_en", b.IniciadoEn);
  r.OptTime("finalizado_en", b.FinalizadoEn);
  r.List("resultados", b.Resultados);
  r.Num("velocidad_items_seg", b.VelocidadItemsSeg);
  r.Str("tiempo_restante", b.TiempoRestanteEstimado);
  r.Int("hilos_activos", b.HilosActivos);
  r.Str("manifest_path", b.ManifestPath);
  r.Str("traffic_log_path", b.TrafficLogPath);
  r.Counts("resumen_categorias", b.ResumenCategorias);
  // One bad element in resultados fails the whole batch; no partly filled record is returned.
  if (!r.err().ok()) return base::Fail(r.err());
  return b;
}

// ---- SunatCredentials ----

Json SunatCredentials::ToJSON() const {
  // All five keys are written even when empty, and the names are camelCase, unlike the snake_case
  // of the other records.
  Json j = Json::object();
  j["ruc"] = RUC;
  j["usuarioSol"] = UsuarioSOL;
  j["claveSol"] = ClaveSOL;
  j["clientId"] = ClientID;
  j["clientSecret"] = ClientSecret;
  return j;
}

base::Result<SunatCredentials> SunatCredentials::FromJSON(const Json& j) {
  SunatCredentials c;
  Reader r(j, "credenciales");
  r.Str("ruc", c.RUC);
  r.Str("usuarioSol", c.UsuarioSOL);
  r.Str("claveSol", c.ClaveSOL);
  r.Str("clientId", c.ClientID);
  r.Str("clientSecret", c.ClientSecret);
  if (!r.err().ok()) return base::Fail(r.err());
  return c;
}

// ---- TokenResponse ----

Json TokenResponse::ToJSON() const {
  Json j = Json::object();
  j["access_token"] = AccessToken;
  j["token_type"] = TokenType;
  j["expires_in"] = ExpiresIn;
  j["expires_at"] = Instant(ExpiresAt);
  PutIf(j, "ruc", RUC);
  return j;
}

base::Result<TokenResponse> TokenResponse::FromJSON(const Json& j) {
  TokenResponse t;
  Reader r(j, "token");
  r.Str("access_token", t.AccessToken);
  r.Str("token_type", t.TokenType);
  r.Int("expires_in", t.ExpiresIn);
  r.Time("expires_at", t.ExpiresAt);
  r.Str("ruc", t.RUC);
  if (!r.err().ok()) return base::Fail(r.err());
  return t;
}

// ---- HTTPStatusError ----

std::string HTTPStatusError::Message() const {
  return "SUNAT respondio HTTP " + std::to_string(StatusCode) + ": " + Body;
}

// Trims the body before it goes into both the payload and the message, and raises a negative wait
// to zero, so RetryAfter is never below zero.
base::Error NewHTTPStatusError(int status, std::string_view body, std::chrono::milliseconds retry_after) {
  HTTPStatusError e;
  e.StatusCode = status;
  e.Body = std::string(base::TrimSpace(body));
  e.RetryAfter = retry_after < std::chrono::milliseconds::zero() ? std::chrono::milliseconds::zero() : retry_after;
  // The text must be built before e is moved into the payload, since it reads e.Body.
  std::string msg = e.Message();
  return base::Error::WithPayload(net::KindOfStatus(status), std::move(msg), std::move(e));
}

// Looks for the payload through any wrapping and gives null when there is none. Matching message
// text does not count.
const HTTPStatusError* AsHTTPStatusError(const base::Error& err) { return err.Find<HTTPStatusError>(); }

}  // namespace qv::sunat
