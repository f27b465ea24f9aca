/*
 * Turns the listed rows of fee receipts into normalised, de-duplicated records, carries those
 * records to and from JSON, and sums them by currency. The text normalisers come first because
 * appendUniqueRecords builds each identifier from their results, so two spellings of the same
 * receipt collapse into one. An amount that did not read is held as NaN from parsing onwards: JSON
 * shows it as null, reading that null restores NaN, UnreadableAmounts reports it, and
 * CalculateTotals skips its receipt.
 */
#include "rxh/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "base/calendar_date.h"
#include "base/money.h"
#include "base/period.h"
#include "base/strings.h"
#include "records/records.h"

namespace qv::rxh {

namespace {

using base::Json;

bool contains(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

// RxH dates: D/M/YYYY from SUNAT's reports, YYYY-M-D from spreadsheets, a
// time after either left unread.
constexpr unsigned kRxHDates = base::kDateDMYLoose | base::kDateYMDLoose | base::kDateTimeAfter;

// Leaves the field as it was when the member is absent or is not a string, so a null or a number
// here is not an error.
void readText(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}
// An absent amount stays 0; one sent as null is one that did not read.
void readNumber(const Json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_number()) out = it->get<double>();
  if (it->is_null()) out = std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

std::string NormalizeModo(std::string_view modo) {
  const std::string m = base::ToUpperASCII(base::TrimSpace(modo));
  if (m == "1" || m == "VENTAS" || m == "EMITIDO" || m == "EMITIDOS") return std::string(kModoEmitidos);
  return std::string(kModoRecibidos);
}

// Goes through NormalizeModo, so an empty or unrecognised mode gives "2", the same as RECIBIDOS.
std::string LibroForModo(std::string_view modo) { return NormalizeModo(modo) == kModoEmitidos ? "1" : "2"; }

// A text that does not parse as a date comes back trimmed but otherwise as it was, so callers
// can't take the result for a valid date.
std::string normalizeFechaDMY(std::string_view s) {
  const std::string_view t = base::TrimSpace(s);
  if (auto d = base::ParseCivilDate(t, kRxHDates)) return base::FormatDayMonthYear(*d);
  return std::string(t);
}

// "15/10/2026" gives "202610". A date that does not read gives an empty string, which
// appendUniqueRecords relies on to fall back to the search's start month.
std::string periodoFromFecha(std::string_view s) {
  const auto d = base::ParseCivilDate(s, kRxHDates);
  if (!d) return {};
  const std::chrono::year_month_day ymd(*d);
  return base::Period(ymd.year() / ymd.month()).str();
}

// An empty type counts as a fee receipt, "02". A single digit is padded, so "1" becomes "01", and
// any other code passes through upper-cased.
std::string mapTipoDocRxH(std::string_view s) {
  const std::string t = base::ToUpperASCII(base::TrimSpace(s));
  if (t.empty() || t == "02" || t == "RH" || t == "RHE") return "02";
  if (t == "04") return "04";
  if (t.size() == 1 && t[0] >= '0' && t[0] <= '9') return "0" + t;
  return t;
}

// The results serve as the grouping keys of CalculateTotals, so every spelling of one currency
// must end in the same text. An empty currency counts as soles. "LAR" catches the word for dollars
// with or without its accent, and "PEN" is compared whole rather than searched for. An unknown
// currency keeps its own letters, only trimmed.
std::string normalizeMoneda(std::string_view s) {
  const std::string_view trimmed = base::TrimSpace(s);
  const std::string t = base::ToUpperASCII(trimmed);
  if (t.empty() || contains(t, "SOL") || t == "PEN") return "SOLES";
  if (contains(t, "LAR") || contains(t, "DOL") || contains(t, "USD") || contains(t, "US$")) return "DÓLARES";
  if (contains(t, "EUR")) return "EUROS";
  return std::string(trimmed);
}

// Accepts raw texts as well as the names normalizeMoneda returns, which is what CalculateTotals
// passes. An unknown currency serves as its own symbol.
std::string symbolForMoneda(std::string_view s) {
  const std::string t = base::ToUpperASCII(base::TrimSpace(s));
  if (contains(t, "SOL") || t == "PEN") return "S/";
  if (contains(t, "LAR") || contains(t, "DOL") || contains(t, "USD")) return "US$";
  if (contains(t, "EUR")) return "€";
  return std::string(s);
}

// The currency marks are removed before the amount is parsed, so "S/ 1500.00" reaches the parser
// without its prefix.
double parseDecimal(std::string_view s) {
  std::string t(base::TrimSpace(s));
  t = base::ReplaceAll(std::move(t), "S/", "");
  t = base::ReplaceAll(std::move(t), "US$", "");
  auto v = base::ParseRegisterAmount(t, "importe");
  return v ? *v : std::numeric_limits<double>::quiet_NaN();
}

// Inner spaces go too: "e 001" becomes "E001". The series is part of the record's identifier, so a
// leftover space would let a duplicate through.
std::string cleanSerie(std::string_view s) {
  return base::ToUpperASCII(base::ReplaceAll(std::string(base::TrimSpace(s)), " ", ""));
}

// Splits at the first dash only: "E001-7" gives the series "E001" and the number part "7", and any
// later dash stays in the number part. Without a dash the whole text is the number and the series
// is empty.
std::pair<std::string, std::string> splitRxHNumero(std::string_view s) {
  const std::string_view t = base::TrimSpace(s);
  const size_t dash = t.find('-');
  if (dash == std::string_view::npos) return {"", records::NormalizeNumero(t)};
  return {cleanSerie(t.substr(0, dash)), records::NormalizeNumero(t.substr(dash + 1))};
}

// "NO ANULADO" itself contains "ANULAD", so the last condition is what keeps valid receipts from
// counting as annulled.
bool isAnuladoEstado(std::string_view estado) {
  const std::string e = base::ToUpperASCII(base::TrimSpace(estado));
  return (contains(e, "ANULAD") || contains(e, "REVERTID")) && !contains(e, "NO ANULA");
}

void appendUniqueRecords(std::vector<ReciboRecord>& out, std::set<std::string>& seen, std::vector<ReciboRecord> rows,
                         std::string_view modo, const RecordContext& ctx) {
  const std::string mode = NormalizeModo(modo);
  const std::string companyRUC = base::Trim(ctx.RUC);
  const std::chrono::year_month_day start{ctx.FechaInicio};
  const std::string startPeriod =
      fmt::format("{:04d}{:02d}", static_cast<int>(start.year()), static_cast<unsigned>(start.month()));
  for (auto& row : rows) {
    std::string ruc = base::Trim(row.NumeroIdentificacion);
    // On issued receipts the company is the issuer, so its RUC heads the identifier instead of the
    // identification number in the row, which is used otherwise or when the company's RUC is
    // empty.
    if (mode == kModoEmitidos && !companyRUC.empty()) ruc = companyRUC;
    // These fields must be normalised before the identifier is built from them below.
    row.Serie = cleanSerie(row.Serie);
    row.Numero = records::NormalizeNumero(row.Numero);
    row.TipoDocumento = mapTipoDocRxH(row.TipoDocumento);
    row.Periodo = periodoFromFecha(row.FechaEmision);
    if (row.Periodo.empty()) row.Periodo = startPeriod;
    row.ID = fmt::format("{}-{}-{}-{}", ruc, row.TipoDocumento, row.Serie, row.Numero);
    // The set belongs to the caller, so passing the same one again also drops repeats across
    // calls, not just within this batch.
    if (!seen.insert(row.ID).second) continue;
    auto& c = row.Comprobante;
    // Starts from a blank voucher, so nothing the row already carried in it survives.
    c = records::Comprobante{};
    c.ID = row.ID;
    c.RUC = ruc;
    c.Tipo = row.TipoDocumento;
    c.Serie = row.Serie;
    c.Numero = row.Numero;
    c.Libro = LibroForModo(mode);
    c.Periodo = row.Periodo;
    c.RazonSocial = row.Nombre;
    c.EmpresaRUC = companyRUC;
    c.EmpresaRazon = base::Trim(ctx.EmpresaRazon);
    c.FechaEmision = row.FechaEmision;
    c.Monto = fmt::format("{:.2f}", row.RentaBruta);
    c.Moneda = row.Moneda;
    c.RowIndex = 0;
    c.SheetName = std::string(kSheetRxH);
    // Must come last: c refers to a member of the row being moved away.
    out.push_back(std::move(row));
  }
}

namespace {

// The listed amounts of a receipt that did not read, by their names.
std::vector<std::string_view> unreadableFields(const ReciboRecord& r) {
  std::vector<std::string_view> out;
  const std::pair<double, std::string_view> amounts[] = {
      {r.RentaBruta, "renta bruta"}, {r.ImpuestoRenta, "impuesto a la renta"}, {r.AporteSNP, "aporte SNP"},
      {r.AporteAFP, "aporte AFP"},   {r.ComisionAFP, "comisión AFP"},          {r.SeguroAFP, "seguro AFP"},
      {r.RentaNeta, "renta neta"},   {r.MontoPendiente, "monto pendiente"}};
  for (const auto& [v, name] : amounts)
    if (std::isnan(v)) out.push_back(name);
  return out;
}

}  // namespace

std::vector<std::string> UnreadableAmounts(const std::vector<ReciboRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    auto fields = unreadableFields(r);
    if (fields.empty()) continue;
    std::string names;
    for (size_t i = 0; i < fields.size(); ++i) names += fmt::format("{}{}", i ? ", " : "", fields[i]);
    // The RUC in the voucher is preferred; a record whose voucher has none is named by its
    // identification number.
    out.push_back(fmt::format("Recibo {}-{} de {}: {} ilegible en el listado de SUNAT; queda fuera de los totales.",
                              r.Serie, r.Numero, r.Comprobante.RUC.empty() ? r.NumeroIdentificacion : r.Comprobante.RUC,
                              names));
  }
  return out;
}

std::vector<TotalMoneda> CalculateTotals(const std::vector<ReciboRecord>& records) {
  std::map<std::string, TotalMoneda> byKey;  // byte order of the keys
  for (const auto& r : records) {
    const std::string estado = base::ToUpperASCII(base::TrimSpace(r.Estado));
    // Stricter than isAnuladoEstado: a receipt counts only if its status is empty or contains "NO
    // ANULA". Any other wording leaves it out, even one that does not mention annulment.
    if (!estado.empty() && !contains(estado, "NO ANULA")) continue;
    // One NaN would turn a whole currency's sum into NaN. The receipt is skipped entirely, even
    // when the unread amount is one not summed here, so the count and the sums cover the same
    // receipts.
    if (!unreadableFields(r).empty()) continue;
    const std::string key = normalizeMoneda(r.Moneda);
    // The name and symbol are set only when the currency first appears; later receipts just add to
    // the same entry.
    auto [it, fresh] = byKey.try_emplace(key);
    auto& t = it->second;
    if (fresh) {
      t.Moneda = key;
      t.Simbolo = symbolForMoneda(key);
    }
    ++t.Cantidad;
    t.RentaBruta += r.RentaBruta;
    t.ImpuestoRenta += r.ImpuestoRenta;
    t.RentaNeta += r.RentaNeta;
    t.MontoPendiente += r.MontoPendiente;
  }
  std::vector<TotalMoneda> out;
  out.reserve(byKey.size());
  for (auto& [_, t] : byKey) out.push_back(std::move(t));
  return out;
}

Json ReciboRecord::ToJSON() const {
  Json j = Json::object();
  j["id"] = ID;
  j["fecha_emision"] = FechaEmision;
  j["periodo"] = Periodo;
  j["tipo_documento"] = TipoDocumento;
  j["serie"] = Serie;
  j["numero"] = Numero;
  j["estado"] = Estado;
  j["tipo_identificacion"] = TipoIdentificacion;
  j["numero_identificacion"] = NumeroIdentificacion;
  j["nombre"] = Nombre;
  j["tipo_renta"] = TipoRenta;
  j["gratuito"] = Gratuito;
  j["moneda"] = Moneda;
  // An amount that did not read goes out as null, never as 0.
  auto amount = [](double v) { return std::isnan(v) ? Json(nullptr) : Json(v); };
  j["renta_bruta"] = amount(RentaBruta);
  j["impuesto_renta"] = amount(ImpuestoRenta);
  j["aporte_snp"] = amount(AporteSNP);
  j["aporte_afp"] = amount(AporteAFP);
  j["comision_afp"] = amount(ComisionAFP);
  j["seguro_afp"] = amount(SeguroAFP);
  j["renta_neta"] = amount(RentaNeta);
  j["monto_pendiente"] = amount(MontoPendiente);
  if (!Descripcion.empty()) j["descripcion"] = Descripcion;
  if (!Observacion.empty()) j["observacion"] = Observacion;
  j["comprobante"] = Comprobante.ToJSON();
  return j;
}

// Only a value that is not an object, or a voucher that fails to read, is an error. The identifier
// and period are taken as sent, not recomputed from the other fields.
base::Result<ReciboRecord> ReciboRecord::FromJSON(const Json& j) {
  if (!j.is_object()) return base::Fail(base::ErrorKind::kInvalidInput, "recibo: se esperaba un objeto");
  ReciboRecord r;
  readText(j, "id", r.ID);
  readText(j, "fecha_emision", r.FechaEmision);
  readText(j, "periodo", r.Periodo);
  readText(j, "tipo_documento", r.TipoDocumento);
  readText(j, "serie", r.Serie);
  readText(j, "numero", r.Numero);
  readText(j, "estado", r.Estado);
  readText(j, "tipo_identificacion", r.TipoIdentificacion);
  readText(j, "numero_identificacion", r.NumeroIdentificacion);
  readText(j, "nombre", r.Nombre);
  readText(j, "tipo_renta", r.TipoRenta);
  readText(j, "gratuito", r.Gratuito);
  readText(j, "moneda", r.Moneda);
  readNumber(j, "renta_bruta", r.RentaBruta);
  readNumber(j, "impuesto_renta", r.ImpuestoRenta);
  readNumber(j, "aporte_snp", r.AporteSNP);
  readNumber(j, "aporte_afp", r.AporteAFP);
  readNumber(j, "comision_afp", r.ComisionAFP);
  readNumber(j, "seguro_afp", r.SeguroAFP);
  readNumber(j, "renta_neta", r.RentaNeta);
  readNumber(j, "monto_pendiente", r.MontoPendiente);
  readText(j, "descripcion", r.Descripcion);
  readText(j, "observacion", r.Observacion);
  // A missing or non-object voucher leaves the default one in place.
  if (auto it = j.find("comprobante"); it != j.end() && it->is_object()) {
    auto c = records::Comprobante::FromJSON(*it);
    if (!c) return base::Fail(c.error());
    r.Comprobante = std::move(*c);
  }
  return r;
}

// Needs no null handling for amounts, since CalculateTotals never adds a NaN.
Json TotalMoneda::ToJSON() const {
  Json j = Json::object();
  j["moneda"] = Moneda;
  j["simbolo"] = Simbolo;
  j["cantidad"] = Cantidad;
  j["renta_bruta"] = RentaBruta;
  j["impuesto_renta"] = ImpuestoRenta;
  j["renta_neta"] = RentaNeta;
  j["monto_pendiente"] = MontoPendiente;
  return j;
}

// Keeps the order of the records; an empty list gives an empty array, not null.
Json RecordsJSON(const std::vector<ReciboRecord>& records) {
  Json a = Json::array();
  for (const auto& r : records) a.push_back(r.ToJSON());
  return a;
}

Json TotalsJSON(const std::vector<TotalMoneda>& totals) {
  Json a = Json::array();
  for (const auto& t : totals) a.push_back(t.ToJSON());
  return a;
}

}  // namespace qv::rxh
