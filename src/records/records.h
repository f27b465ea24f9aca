#pragma once
// The plain records the whole system passes around when it talks about
// vouchers, downloaded documents, credentials and tokens. They are value
// types; their JSON forms keep the key order and the "left out when empty"
// rules that the web page and the batch manifests rely on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace qv::records {

// The register books: "RCE" (purchases) and "RVIE" (sales), and SUNAT's
// codes for them.
inline constexpr std::string_view kBookRCE = "RCE";
inline constexpr std::string_view kBookRVIE = "RVIE";
inline constexpr std::string_view kBookCodeRCE = "080000";
inline constexpr std::string_view kBookCodeRVIE = "140000";

// One voucher to look up or download. Texts are kept as the source gave
// them until a caller normalises them.
struct Comprobante {
  std::string ID;
  std::string RUC;
  std::string Tipo;
  std::string Serie;
  std::string Numero;
  std::string Libro;  // "1" sales, "2" purchases; empty is sent as "1"
  std::string Periodo;
  std::string RazonSocial;
  std::string EmpresaRUC;    // left out of JSON when empty
  std::string EmpresaRazon;  // left out of JSON when empty
  std::string FechaEmision;
  std::string Monto;
  std::string Moneda;
  int64_t RowIndex = 0;
  std::string SheetName;

  base::Json ToJSON() const;
  static base::Result<Comprobante> FromJSON(const base::Json& j);
  bool operator==(const Comprobante&) const = default;
};

// How a voucher's type and number are matched across the system.
// " 1 " -> "01", "F7"/"B7" -> "07", "F8"/"B8" -> "08"; others trimmed.
std::string NormalizeTipo(std::string_view tipo);
// "000123" -> "123", "1,234" -> "1234", "15.0" -> "15"; texts with letters
// keep their ".0".
std::string NormalizeNumero(std::string_view numero);

// The kind of document to fetch: exactly "XML", "PDF", "CDR" or "DESC",
// compared exactly (case-sensitive).
using TipoDescarga = std::string;
inline constexpr std::string_view kTipoDescargaXML = "XML";
inline constexpr std::string_view kTipoDescargaPDF = "PDF";
inline constexpr std::string_view kTipoDescargaCDR = "CDR";
inline constexpr std::string_view kTipoDescargaDESC = "DESC";

// The outcome of fetching one document of one voucher.
struct ItemResult {
  records::Comprobante Comprobante;
  TipoDescarga Tipo;
  bool Exito = false;
  std::string NomArchivo;
  std::string RutaLocal;
  int64_t TamanoBytes = 0;
  std::string Error;  // omitted when empty, and so are the texts below but NomArchivo/RutaLocal
  int64_t Reintentos = 0;
  std::string Origen;
  std::string Categoria;
  std::string EstadoCDR;
  std::string CodigoCDR;
  std::string MensajeCDR;
  std::string DigestValue;
  std::string Descripcion;
  std::string Placa;
  std::string XMLNombre;
  std::string XMLRuta;

  base::Json ToJSON() const;
  static base::Result<ItemResult> FromJSON(const base::Json& j);
  bool operator==(const ItemResult&) const = default;
};

// A document as the voucher query client hands it over. No JSON form.
struct DownloadedFile {
  std::string FileName;
  std::string ContentType;  // "application/xml", "application/pdf" or "application/zip"
  std::string Content;      // bytes
  bool IsZip = false;
  std::string OriginalZip;  // bytes; filed beside non-XML documents when set
  std::string OriginalZipName;
  int64_t Retries = 0;
};

// Short description of a voucher. No JSON form.
struct DescriptionResult {
  std::string Description;   // joined by "; "
  std::string VehiclePlate;  // joined by "; "
};

// Credentials of one company for SUNAT's OAuth service. The secret fields
// are held in the clear in memory only; never log or echo them.
struct SunatCredentials {
  std::string RUC;
  std::string UsuarioSOL;
  std::string ClaveSOL;
  std::string ClientID;
  std::string ClientSecret;

  // Byte-for-byte equality of all five fields: the token service tells a
  // company switch by it.
  bool operator==(const SunatCredentials&) const = default;

  // The body form in which the web page sends credentials. It carries the
  // secrets: for requests only, never for logs or answers.
  base::Json ToJSON() const;
  static base::Result<SunatCredentials> FromJSON(const base::Json& j);
};

// A bearer token obtained from SUNAT's OAuth service.
struct TokenResponse {
  std::string AccessToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;
  base::SysTime ExpiresAt{};
  std::string RUC;  // omitted from JSON when empty

  base::Json ToJSON() const;
  static base::Result<TokenResponse> FromJSON(const base::Json& j);
  bool operator==(const TokenResponse&) const = default;
};

}  // namespace qv::records
