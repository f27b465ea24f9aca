#pragma once
// Reading SUNAT's PDFs of the tax month without a PDF library: the PDT 0621
// declaration as presented and the payment receipts. The file's streams are
// found by scanning, inflated with zlib under one budget for the whole file,
// and the text of their string literals is picked apart by position (the
// declaration's boxes) or by pattern (the receipt's fields). Also: which of
// several declarations of a month is the current one, and the carry-over of
// the previous month's balances into a liquidation.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "taxes/model.h"

namespace qv::taxes {

inline constexpr std::size_t kMaxDeclarationPDF = std::size_t{16} << 20;
inline constexpr std::size_t kMaxPaymentPDF = std::size_t{20} << 20;
// All streams of one file together, inflated, and the text they give.
inline constexpr std::size_t kMaxPDFText = std::size_t{32} << 20;

// One declaration as read.
struct Pdt0621Resumen {
  std::string Archivo;  // the file read; the archived evidence once stored
  std::string EvidenceHash;
  std::string RUC;
  std::string PeriodoRaw;
  std::string NumOrden;
  std::string FechaPresentacion;  // as printed
  std::map<std::string, double, std::less<>> Casillas;

  // The box's amount, 0 when absent.
  double C(std::string_view code) const;
  base::Json ToJSON() const;
  // where names j in a refusal ("declaration" gives "\"declaration.ruc\"
  // debe ser texto").
  static base::Result<Pdt0621Resumen> FromJSON(const base::Json& j, std::string where = "");
};

// One tax payment.
struct Payment {
  std::string OrderNumber;
  std::string DeclarationOrder;
  std::string RUC;
  std::string Period;
  std::string TaxCode;
  std::optional<base::SysTime> PaidAt;
  std::int64_t AmountCents = 0;
  std::string Bank;
  std::string PaymentMethod;
  std::string Source;
  std::string EvidenceHash;

  base::Json ToJSON() const;
  static base::Result<Payment> FromJSON(const base::Json& j);
};

// Errors: "el archivo PDF está vacío o excede 16 MB", "el archivo no tiene
// cabecera PDF". Nothing found is no error: callers judge completeness.
base::Result<Pdt0621Resumen> ParsePdt0621(std::string_view pdf);
// Reads the file (its read error unchanged) and sets Archivo.
base::Result<Pdt0621Resumen> ParsePdt0621File(const std::filesystem::path& path);

// The latest presented declaration of the RUC and period, the highest order
// number among those of one day. Error: "no hay una declaración 621 válida
// para el RUC y periodo".
base::Result<Pdt0621Resumen> SelectCurrentPdt0621(const std::vector<Pdt0621Resumen>& declarations, std::string_view ruc,
                                                  std::string_view period);

// dd/mm/aaaa, dd-mm-aaaa, RFC 3339 or aaaa-mm-dd; a date alone is midnight
// UTC. Error: "fecha de presentación inválida".
base::Result<base::SysTime> parsePresentationDate(std::string_view text);

// The balances a declaration leaves to the next month, then Recalculate.
void AplicarSaldosPrevios(PreliminarImpuestos& p, const Pdt0621Resumen* previous);

// Looks for the previous month's "DET_0621_<period>*.pdf" of the RUC below
// base (never through a link) and applies the current one. An empty base
// finds nothing.
base::Status CargarSaldosDelPeriodoPrevio(const std::filesystem::path& base, std::string_view ruc,
                                          std::string_view period, PreliminarImpuestos& p);

// Errors: "PDF de pago vacío o demasiado grande", "el archivo no tiene
// cabecera PDF", and those of ParsePaymentText.
base::Result<Payment> ParsePaymentPDF(std::string_view pdf);
// Errors: "la constancia no contiene todos los campos obligatorios de
// pago", "fecha de pago: fecha de presentación inválida", "importe pagado
// inválido".
base::Result<Payment> ParsePaymentText(std::string_view text);

// "1011", "3031", "3111" or "3121", blanks around allowed.
bool IsSupportedPaymentTaxCode(std::string_view code);

// ---- internals, exposed for their tests and the benchmark ----

// The text of every string literal of every stream, each followed by a
// blank; empty when the streams inflate past kMaxPDFText.
std::string extractTextFromPDF(std::string_view pdf);
void extractPdfStringLiterals(std::string_view content, std::string& out);
std::vector<std::string_view> tokenize(std::string_view text);
// A printed amount in cents: the separator that comes last is the decimal
// one; more than two decimals is refused. Error: "importe pagado inválido".
base::Result<std::int64_t> parseMoneyCents(std::string_view text);

}  // namespace qv::taxes
