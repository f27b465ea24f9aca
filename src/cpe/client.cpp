/*
 * Obtains bearer tokens from SUNAT and uses them to ask about one electronic voucher, turning the
 * reply into texts that can be shown. A caller first gets a token from GetToken, which serves the
 * in-memory cache or posts the credentials through requestToken, and then passes it to
 * ValidateVoucher. ValidateVoucher checks the consulting RUC, posts the JSON from
 * EncodeVoucherQuery and hands status and body to ParseValidationResponse. The token map is
 * guarded by its mutex, and both kinds of request share one HTTP pool. Token refusals become
 * errors, while a validity answer of any status becomes a result.
 */
#include "cpe/client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/member_reader.h"
#include "base/ruc.h"
#include "base/strings.h"

namespace qv::cpe {

namespace {

using base::Json;

// A token with 120 s or less left is replaced, so a cached one still has more than two minutes
// when handed out, well above the 20 s allowed for the request that will carry it.
constexpr auto kRenewMargin = std::chrono::seconds(120);
constexpr auto kDefaultLifetime = std::chrono::seconds(3600);
constexpr auto kRequestTimeout = std::chrono::seconds(20);
// Token and validity answers are small JSON documents.
constexpr size_t kMaxAnswerBytes = 1u << 20;

// The code tables use std::less<> so that mapCode can search them with a string_view without
// building a string. Keys are compared as text: "0" and "00" are different codes.
const std::map<std::string, std::string, std::less<>> kEstadoCp = {
    {"0", "NO EXISTE"}, {"1", "ACEPTADO"}, {"2", "ANULADO"}, {"3", "AUTORIZADO"}, {"4", "NO AUTORIZADO"}};
const std::map<std::string, std::string, std::less<>> kEstadoRuc = {{"00", "ACTIVO"},
                                                                    {"01", "BAJA PROVISIONAL"},
                                                                    {"02", "BAJA PROV. POR OFICIO"},
                                                                    {"03", "SUSPENSION TEMPORAL"},
                                                                    {"10", "BAJA DEFINITIVA"},
                                                                    {"11", "BAJA DE OFICIO"},
                                                                    {"22", "INHABILITADO-VENT.UNICA"}};
const std::map<std::string, std::string, std::less<>> kCondDomi = {
    {"00", "HABIDO"}, {"09", "PENDIENTE"}, {"11", "POR VERIFICAR"}, {"12", "NO HABIDO"}, {"20", "NO HALLADO"}};

// Used as the whole error message, without SUNAT's own words, because it already tells the reader
// what to do.
const char kUnauthorizedClient[] =
    "Credencial no autorizada por SUNAT (cliente no autorizado). La aplicación registrada en SUNAT con este Client "
    "ID no cuenta con permisos para 'Consulta Integrada de Comprobantes' (es posible que haya sido generada "
    "únicamente para SIRE). En SUNAT SOL registre una credencial con alcance de Consulta de Comprobantes y "
    "regístrela en Empresas ▸ Editar ▸ Credenciales Específicas de Validación CPE.";

// A JSON value as a code text: texts unchanged, numbers in their shortest
// form, booleans as words, null or absent empty.
std::string codeText(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return base::EncodeJSON(*v);
}

// The pointer refers into obj and is valid only while obj lives unchanged. It is null for an
// absent key, but a key holding JSON null gives a non-null pointer, so callers test both.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A code that is not in the table is returned trimmed instead of being dropped, so a new SUNAT
// code stays visible: "1" in kEstadoCp gives "ACEPTADO", while "7" gives "7". Blank stays empty.
std::string mapCode(const std::map<std::string, std::string, std::less<>>& table, std::string_view code) {
  std::string_view c = base::TrimSpace(code);
  if (c.empty()) return "";
  auto it = table.find(c);
  return it != table.end() ? it->second : std::string(c);
}

// Accepts a list or a single text, since both forms are handled as observations. Nulls and blank
// entries are left out, and other list elements go through codeText: [" A ", null, "B"] gives "A"
// and "B". A value of any other type gives an empty list.
std::vector<std::string> extractObservations(const Json* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (v->is_array()) {
    for (const auto& e : *v) {
      if (e.is_null()) continue;
      std::string s(base::TrimSpace(codeText(&e)));
      if (!s.empty()) out.push_back(std::move(s));
    }
  } else if (v->is_string()) {
    std::string s(base::TrimSpace(v->get<std::string>()));
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// SUNAT's stock success phrase says nothing about the voucher, so it is kept out of the
// observation text. The comparison ignores ASCII case and surrounding blanks.
bool meaningfulMessage(std::string_view message) {
  return !message.empty() && !base::EqualFoldASCII(base::TrimSpace(message), "Operation Success");
}

std::string joinNonEmpty(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// A text member of an object, or "" (absent or of another type).
std::string textOf(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

// The cast to unsigned char is required: std::tolower is undefined for negative values, which the
// bytes of accented UTF-8 letters can be where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Client::Client(ClientConfig cfg)
    : securityURL_(std::move(cfg.security_url)),
      apiURL_(std::move(cfg.api_url)),
      clock_(cfg.clock ? cfg.clock : base::SystemClock()),
      // Its own pool, shared by every account: up to 50 idle connections,
      // 20 of them per host, each closed after 90 s idle; never through a
      // proxy.
      http_(net::ClientOptions{.timeout = kRequestTimeout,
                               .max_idle_conns = 50,
                               .max_idle_per_host = 20,
                               .idle_timeout = std::chrono::seconds(90),
                               .no_proxy = true}) {}

// Both credentials are trimmed before use, so the cache key does not depend on stray blanks. Only
// successful tokens are stored; after a failure the next call asks SUNAT again.
base::Result<std::string> Client::GetToken(const base::Context& ctx, std::string_view clientId,
                                           std::string_view clientSecret) {
  std::string id(base::TrimSpace(clientId));
  std::string secret(base::TrimSpace(clientSecret));
  if (id.empty() || secret.empty())
    return base::Fail(base::ErrorKind::kInvalidInput, "faltan credenciales API (Client ID / Client Secret)");
  {
    // The lock ends with this block, before the network call. Threads that miss at the same moment
    // may therefore each request a token, and the last store stays in the cache. With a lifetime
    // of 3600 s, a token is served while its age is below 3480 s.
    base::MutexLock lk(tokensMu_);
    if (auto it = tokens_.find(id); it != tokens_.end() && clock_->Now() < it->second.expiresAt - kRenewMargin)
      return it->second.token;
  }
  QV_ASSIGN_OR_RETURN(auto fresh, requestToken(ctx, id, secret));
  base::MutexLock lk(tokensMu_);
  tokens_[id] = fresh;
  return fresh.token;
}

// Makes one attempt and sorts the outcome: no connection, a 200 with or without a token, or
// another status. Explain attaches the sentence meant for a person, while the error's own message
// keeps the technical detail. The cache is left to GetToken.
base::Result<Client::CachedToken> Client::requestToken(const base::Context& ctx, const std::string& clientId,
                                                       const std::string& secret) {
  net::Request req;
  req.method = "POST";
  // The client id becomes one path segment, so it is escaped; a slash in it would otherwise change
  // the route.
  req.url = securityURL_ + "/v1/clientesextranet/" + net::PathEscape(clientId) + "/oauth2/token/";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = net::EncodeForm({{"client_id", clientId},
                              {"client_secret", secret},
                              {"grant_type", "client_credentials"},
                              {"scope", apiURL_ + "/v1/contribuyente/contribuyentes"}});
  req.max_body = kMaxAnswerBytes;
  auto resp = http_.Do(ctx, req);
  if (!resp)
    return base::Fail(
        base::Explain(base::Wrap(resp.error(), "error de conexión al solicitar token SUNAT"),
                      "no se pudo conectar con SUNAT; revise la conexión a internet e intente nuevamente"));
  constexpr std::string_view kUnreadable = "SUNAT devolvió una respuesta que no se pudo leer; intente nuevamente";

  // Parsed before the status is examined because both branches read the body. Only a 200 must be
  // JSON; for other statuses a body that does not parse is used as plain text further down.
  auto parsed = base::ParseJSON(resp->body);
  if (resp->status == 200) {
    if (!parsed || !parsed->is_object())
      return base::Fail(base::Explain(
          base::Error::New(base::ErrorKind::kUnavailable,
                           "decodificando token de SUNAT: " +
                               (parsed ? std::string("se esperaba un objeto") : parsed.error().message())),
          std::string(kUnreadable)));
    const Json& j = *parsed;
    // An absent expires_in leaves this 0, which selects the default lifetime below. A value that
    // cannot be read as an integer is an error instead.
    int64_t expires = 0;
    if (!base::ReadMember(j, "expires_in", expires))
      return base::Fail(base::Explain(
          base::Error::New(base::ErrorKind::kUnavailable, "decodificando token de SUNAT: expires_in no es un entero"),
          std::string(kUnreadable)));
    std::string token = textOf(j, "access_token");
    if (!token.empty()) {
      // A lifetime of 0 or less counts as one hour. The expiry is measured from the moment the
      // answer is handled, on the same clock GetToken compares with.
      auto life = expires < 1 ? kDefaultLifetime : std::chrono::seconds(expires);
      return CachedToken{std::move(token), clock_->Now() + life};
    }
    // A refusal can also arrive with status 200. It is looked for only once no token was found,
    // and is reported as unauthorized rather than as an unreadable answer.
    if (std::string desc = textOf(j, "error_description"); !desc.empty())
      return base::Fail(base::Explain(
          base::Error::New(base::ErrorKind::kUnauthorized,
                           fmt::format("SUNAT error: {} ({})", desc, textOf(j, "error"))),
          "SUNAT rechazó el Client ID o el Client Secret de la empresa; revíselos en los datos de la empresa"));
    return base::Fail(base::Explain(base::Error::New(base::ErrorKind::kUnavailable, "SUNAT no devolvió access_token"),
                                    std::string(kUnreadable)));
  }
  std::string error, detail;
  if (parsed && parsed->is_object()) {
    error = textOf(*parsed, "error");
    detail = textOf(*parsed, "error_description");
    if (detail.empty()) detail = textOf(*parsed, "message");
  }
  // With no usable field, the raw body becomes the detail: a 403 with the body "prohibido" gives
  // "SUNAT 403: Credenciales rechazadas (prohibido)...".
  if (detail.empty()) detail = resp->body;
  // Must come before the checks by status: this refusal can arrive as a 400 or a 401, whose
  // general messages would send the user to check the secret instead of the permissions of the
  // registered application.
  if (lower(detail).find("cliente no autorizado") != std::string::npos || error == "unauthorized_client")
    return base::Fail(base::ErrorKind::kUnauthorized, kUnauthorizedClient);
  const int st = resp->status;
  if (st == 400)
    return base::Fail(base::Explain(
        base::Error::New(base::ErrorKind::kUnauthorized,
                         fmt::format("SUNAT 400: {}. Revise el Client ID o Client Secret de la empresa", detail)),
        "SUNAT rechazó el Client ID o el Client Secret de la empresa; revíselos en los datos de la empresa"));
  if (st == 401 || st == 403)
    return base::Fail(base::Explain(
        base::Error::New(base::ErrorKind::kUnauthorized,
                         fmt::format("SUNAT {}: Credenciales rechazadas ({}). Verifique que estén habilitadas para "
                                     "Consulta de Comprobantes en SUNAT SOL",
                                     st, detail)),
        "SUNAT rechazó las credenciales de la empresa; verifique que estén habilitadas para Consulta de "
        "Comprobantes en SUNAT SOL"));
  // The status and SUNAT's words go to the log; a person reads what it means.
  const base::ErrorKind kind = net::KindOfStatus(st);
  // By now 400, 401 and 403 have returned. An unavailable service calls for waiting; other kinds
  // point at the configured address.
  const std::string sentence =
      kind == base::ErrorKind::kUnavailable
          ? "SUNAT no está atendiendo la solicitud de token en este momento; intente nuevamente en unos minutos"
          : "SUNAT no entregó el token a la dirección configurada; revise la dirección del servicio de seguridad de "
            "SUNAT o intente nuevamente más tarde";
  return base::Fail(base::Explain(
      base::Error::New(kind, fmt::format("SUNAT {}: Error al generar token ({})", st, detail)), sentence));
}

// The keys are assigned in byte order, where "numRuc" precedes "numero" because capitals sort
// before small letters.
std::string EncodeVoucherQuery(const VoucherQuery& q) {
  auto text = [](std::string_view s) { return std::string(base::TrimSpace(s)); };
  Json j = Json::object();
  j["codComp"] = text(q.CodComp);
  j["fechaEmision"] = text(q.FechaEmision);
  // The amount goes out as text with two decimals: 118.5 becomes "118.50". Zero, negative and NaN
  // amounts fail the comparison, so the key is left out entirely.
  if (q.Monto > 0) j["monto"] = fmt::format("{:.2f}", q.Monto);
  j["numRuc"] = text(q.NumRUC);
  j["numero"] = text(q.Numero);
  j["numeroSerie"] = text(q.NumeroSerie);
  return base::EncodeJSON(j);
}

// The token is sent as given; obtaining and renewing it is the caller's part, through GetToken. A
// 4xx or 5xx is not an error here, since its body may explain what is wrong with the voucher.
base::Result<ValidationResult> Client::ValidateVoucher(const base::Context& ctx, std::string_view consultingRUC,
                                                       const VoucherQuery& q, std::string_view token) {
  std::string_view ruc = base::TrimSpace(consultingRUC);
  if (ruc.empty()) return base::Fail(base::ErrorKind::kInvalidInput, "falta el RUC consultante de la empresa");
  // The RUC is part of the address: only a well-formed one goes out.
  if (!base::Ruc::Valid(ruc))
    return base::Fail(base::ErrorKind::kInvalidInput, "el RUC consultante de la empresa no es válido");
  net::Request req;
  req.method = "POST";
  req.url = apiURL_ + "/v1/contribuyente/contribuyentes/" + net::PathEscape(ruc) + "/validarcomprobante";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(token)}};
  req.body = EncodeVoucherQuery(q);
  req.max_body = kMaxAnswerBytes;
  auto resp = http_.Do(ctx, req);
  if (!resp) {
    // Tells a connection that failed from an answer that broke off after its headers had arrived.
    const auto* t = net::AsTransportError(resp.error());
    const char* what = t != nullptr && t->AfterHeaders() ? "leyendo respuesta de SUNAT" : "error de conexión con SUNAT";
    return base::Fail(base::Wrap(resp.error(), what));
  }
  return ParseValidationResponse(resp->status, resp->body);
}

ValidationResult ParseValidationResponse(int status, std::string_view body) {
  ValidationResult r;
  // Stored before any check, so each of the returns below carries the body exactly as received.
  r.RawResponse = std::string(body);
  auto parsed = base::ParseJSON(body);
  // The order of the conditions matters: the lambda dereferences parsed, so it may run only once
  // parsing gave an object. Absent and null fields are accepted, but a wrong type, such as a
  // numeric message, makes the whole answer count as not JSON.
  const bool shaped = parsed && parsed->is_object() && [&] {
    const Json* s = member(*parsed, "success");
    const Json* m = member(*parsed, "message");
    const Json* e = member(*parsed, "errorCode");
    return (s == nullptr || s->is_null() || s->is_boolean()) && (m == nullptr || m->is_null() || m->is_string()) &&
           (e == nullptr || e->is_null() || e->is_string());
  }();
  if (!shaped) {
    r.EstadoComprobante = "ERROR";
    r.ObservacionTexto = fmt::format("HTTP {}: Respuesta no JSON de SUNAT", status);
    return r;
  }
  const Json& j = *parsed;
  r.ErrorCode = textOf(j, "errorCode");
  r.Message = textOf(j, "message");
  // Success stays false when the field is absent or null. It is only reported: the voucher's state
  // below comes from data and the status.
  if (const Json* s = member(j, "success"); s != nullptr && s->is_boolean()) r.Success = s->get<bool>();
  const std::string codePart = r.ErrorCode.empty() ? "" : "Cód: " + r.ErrorCode;
  const std::string messagePart = meaningfulMessage(r.Message) ? r.Message : "";

  const Json* data = member(j, "data");
  // Without data the status decides between "SIN DATOS" (200) and "ERROR". A 422 with message
  // "Fecha invalida" and code 1001 reads "Fecha invalida | Cód: 1001"; with nothing to say, the
  // text falls back to "HTTP 200" or the like.
  if (data == nullptr || data->is_null()) {
    r.EstadoComprobante = status == 200 ? "SIN DATOS" : "ERROR";
    r.ObservacionTexto = joinNonEmpty({messagePart, codePart}, " | ");
    if (r.ObservacionTexto.empty()) r.ObservacionTexto = fmt::format("HTTP {}", status);
    return r;
  }
  if (!data->is_object()) {
    r.EstadoComprobante = "ERROR";
    r.ObservacionTexto = "Error al decodificar 'data' de SUNAT";
    return r;
  }
  // Once data is an object, the HTTP status no longer matters. Codes may be numbers or texts: 1
  // and "1" both give "ACEPTADO", and an absent code gives an empty field.
  r.EstadoComprobante = mapCode(kEstadoCp, codeText(member(*data, "estadoCp")));
  r.EstadoRuc = mapCode(kEstadoRuc, codeText(member(*data, "estadoRuc")));
  r.CondicionDomi = mapCode(kCondDomi, codeText(member(*data, "condDomiRuc")));
  r.Observaciones = extractObservations(member(*data, "observaciones"));
  std::string obs;
  for (const auto& o : r.Observaciones) obs += (obs.empty() ? "" : "; ") + o;
  // Message, observations and code appear in this order, with empty parts skipped: "ok", "una" and
  // code 7 give "ok | una | Cód: 7".
  r.ObservacionTexto = joinNonEmpty({messagePart, obs, codePart}, " | ");
  return r;
}

}  // namespace qv::cpe
