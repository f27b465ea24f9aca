/*
 * Converts the records to and from their JSON forms and brings voucher type and number texts to
 * one spelling. Each FromJSON runs a FieldReader over a default record and checks for an error
 * once at the end, because the reader keeps the first fault and skips the reads after it. Key
 * names must match in both directions, or a field is lost on the way back without an error. The
 * conversions do not call the normalizers, so texts pass through as they stand.
 */
#include "records/records.h"

#include <charconv>
#include <limits>

#include "base/strings.h"
#include "records/record_fields.h"

namespace qv::records {

using base::Json;

// ---- voucher fields ----

std::string NormalizeTipo(std::string_view tipo) {
  std::string t(base::TrimSpace(tipo));
  std::string up = base::ToUpperASCII(t);
  // Compared in upper case, so "f7" and "B7" both give "07"; other texts keep their own case.
  if (up == "F7" || up == "B7") return "07";
  if (up == "F8" || up == "B8") return "08";
  // A lone character is padded, "1" to "01"; an empty text stays empty.
  if (t.size() == 1) return "0" + t;
  return t;
}

std::string NormalizeNumero(std::string_view numero) {
  std::string cleaned;
  for (char c : base::TrimSpace(numero)) {
    // Drops inner spaces and grouping commas: "1,234" becomes "1234".
    if (c == ' ' || c == ',') continue;
    cleaned += c;
  }
  std::string_view considered = cleaned;
  // Takes off a single zero decimal, so "123.0" reads as 123; "123.00" does not match and is
  // returned as cleaned text.
  if (considered.size() > 1 && considered.ends_with(".0")) considered.remove_suffix(2);
  // One optional sign, then digits only: "+-5" and "5x" are not numbers.
  std::string_view digits = considered;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (base::IsDigits(digits)) {
    // Parsed as magnitude so that -9223372036854775808 still reads.
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Digits beyond 64 bits fail here and fall through to the cleaned text.
    if (ec == std::errc() && ptr == digits.data() + digits.size()) {
      constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      // Writing the parsed value back drops a plus sign and leading zeros: "+00045" gives "45".
      if (!negative && v <= kMaxPositive) return std::to_string(v);
      // The negative range reaches one further than the positive one, and "-0" becomes "0".
      if (negative && v <= kMaxPositive + 1) return v == 0 ? "0" : "-" + std::to_string(v);
    }
  }
  // Not a signed 64-bit integer: the cleaned text is returned whole, so "A1.0" keeps the ".0" that
  // was cut only from the view.
  return cleaned;
}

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
  // Left out when empty; on reading, a missing key leaves the field at its default.
  PutIfNotEmpty(j, "empresa_ruc", EmpresaRUC);
  PutIfNotEmpty(j, "empresa_razon_social", EmpresaRazon);
  j["fecha_emision"] = FechaEmision;
  j["monto"] = Monto;
  j["moneda"] = Moneda;
  j["row_index"] = RowIndex;
  j["sheet_name"] = SheetName;
  return j;
}

base::Result<Comprobante> Comprobante::FromJSON(const Json& j) {
  Comprobante c;
  FieldReader r(j, "comprobante");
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
  // Accepts 12 and also 12.0, but not the text "12".
  r.Int("row_index", c.RowIndex);
  r.Str("sheet_name", c.SheetName);
  if (!r.err().ok()) return base::Fail(r.err());
  return c;
}

// ---- ItemResult ----

Json ItemResult::ToJSON() const {
  Json j = Json::object();
  // This is the member, which shares its name with its type.
  j["comprobante"] = Comprobante.ToJSON();
  j["tipo"] = Tipo;
  j["exito"] = Exito;
  j["nom_archivo"] = NomArchivo;
  j["ruta_local"] = RutaLocal;
  j["tamano_bytes"] = TamanoBytes;
  PutIfNotEmpty(j, "error", Error);
  j["reintentos"] = Reintentos;
  PutIfNotEmpty(j, "origen", Origen);
  PutIfNotEmpty(j, "categoria", Categoria);
  PutIfNotEmpty(j, "estado_cdr", EstadoCDR);
  PutIfNotEmpty(j, "codigo_cdr", CodigoCDR);
  PutIfNotEmpty(j, "mensaje_cdr", MensajeCDR);
  PutIfNotEmpty(j, "digest_value", DigestValue);
  PutIfNotEmpty(j, "descripcion", Descripcion);
  PutIfNotEmpty(j, "placa", Placa);
  PutIfNotEmpty(j, "xml_nombre", XMLNombre);
  PutIfNotEmpty(j, "xml_ruta", XMLRuta);
  return j;
}

base::Result<ItemResult> ItemResult::FromJSON(const Json& j) {
  ItemResult it;
  FieldReader r(j, "resultado");
  // A fault inside the nested voucher is reported under "resultado.comprobante"; a missing one
  // leaves the default voucher.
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

// ---- SunatCredentials ----

Json SunatCredentials::ToJSON() const {
  Json j = Json::object();
  j["ruc"] = RUC;
  // These keys are in camel case, unlike the underscored ones of the other records, and FromJSON
  // expects the same spelling.
  j["usuarioSol"] = UsuarioSOL;
  j["claveSol"] = ClaveSOL;
  j["clientId"] = ClientID;
  j["clientSecret"] = ClientSecret;
  return j;
}

base::Result<SunatCredentials> SunatCredentials::FromJSON(const Json& j) {
  SunatCredentials c;
  FieldReader r(j, "credenciales");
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
  j["expires_at"] = InstantText(ExpiresAt);
  PutIfNotEmpty(j, "ruc", RUC);
  return j;
}

base::Result<TokenResponse> TokenResponse::FromJSON(const Json& j) {
  TokenResponse t;
  FieldReader r(j, "token");
  r.Str("access_token", t.AccessToken);
  r.Str("token_type", t.TokenType);
  r.Int("expires_in", t.ExpiresIn);
  // A missing or null time leaves the default, while text that is not an RFC 3339 date fails the
  // whole record.
  r.Time("expires_at", t.ExpiresAt);
  r.Str("ruc", t.RUC);
  if (!r.err().ok()) return base::Fail(r.err());
  return t;
}

}  // namespace qv::records
