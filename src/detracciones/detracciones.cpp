#include "detracciones/detracciones.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/calendar.h"
#include "base/calendar_date.h"
#include "base/fields.h"
#include "base/memory.h"
#include "base/money.h"
#include "base/period.h"
#include "base/strings.h"
#include "base/table.h"
#include "detracciones/embedded_tables.h"

namespace qv::detracciones {
namespace {

double number(std::string_view f) {
  double v = 0;
  return base::ParseTableNumber(f, v) ? v : 0;
}

// The listed catalogue and every row with its validity, for dated lookups.
struct Tables {
  std::vector<TasaSPOT> catalogue;
  std::vector<TasaSPOT> rows;
};

Tables buildEmbedded() { return {ParseCatalogue(RawTasas()), ParseRows(RawTasas())}; }

const base::EmbeddedTable<Tables>& table() {
  static const base::EmbeddedTable<Tables> t(&buildEmbedded);
  return t;
}

// Whether the row's validity (either bound may be open) holds the day; a
// bound that does not read as a date never does.
bool holds(const TasaSPOT& t, std::chrono::sys_days day) {
  for (const auto& [bound, after] : {std::pair{&t.Desde, false}, std::pair{&t.Hasta, true}}) {
    if (bound->empty()) continue;
    auto d = base::ParseCivilDate(*bound, base::kDateISO | base::kDateAsWritten);
    if (!d || (after ? day > *d : day < *d)) return false;
  }
  return true;
}

const TasaSPOT& fallback() {
  static const TasaSPOT t{"022", "Otros servicios empresariales", "3", 12, 700, "", "", "S"};
  return t;
}

}  // namespace

std::string_view RawTasas() { return base::FindEmbeddedFile(EmbeddedTables(), "spot.tsv"); }

std::vector<TasaSPOT> ParseRows(std::string_view raw) {
  std::vector<TasaSPOT> rows;
  rows.reserve(static_cast<size_t>(std::count(raw.begin(), raw.end(), '\n')) + 1);
  base::ForEachTableRow(raw, [&](base::TableFields f) {
    if (f.size() < 7 || f[0] != "BIEN") return;
    TasaSPOT t;
    t.Codigo = f[1];
    t.Descripcion = f[2];
    t.Anexo = f[3];
    t.Porcentaje = number(f[4]);
    t.MontoMinimo = number(f[5]);
    t.Desde = f[6];
    t.Hasta = f.size() > 7 ? std::string(f[7]) : std::string();
    t.Tipo = f.size() > 8 && !f[8].empty() ? std::string(f[8]) : std::string("S");
    rows.push_back(std::move(t));
  });
  return rows;
}

std::vector<TasaSPOT> ParseCatalogue(std::string_view raw) {
  constexpr size_t kListed = static_cast<size_t>(-1);
  std::vector<TasaSPOT> rows = ParseRows(raw);
  std::map<std::string, size_t, std::less<>> inForce;  // code -> its last row in force
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].Vigente()) inForce[rows[i].Codigo] = i;
  }
  // Each code once, at its first place, as its row in force; codes with
  // no row in force keep every row.
  std::vector<TasaSPOT> out;
  out.reserve(rows.size());
  std::vector<char> taken(rows.size(), 0);  // moved out already: its code is listed
  for (size_t i = 0; i < rows.size(); ++i) {
    if (taken[i]) continue;
    auto it = inForce.find(rows[i].Codigo);
    if (it == inForce.end()) {
      out.push_back(std::move(rows[i]));
    } else if (it->second != kListed) {
      const size_t kept = std::exchange(it->second, kListed);
      taken[kept] = 1;
      out.push_back(std::move(rows[kept]));
    }
  }
  return out;
}

std::vector<TasaSPOT> Repository::Listar() const {
  return table().Read([](const Tables& v) { return v.catalogue; });
}

std::optional<TasaSPOT> Repository::BuscarPorCodigo(std::string_view code) const {
  const std::string_view c = base::TrimSpace(code);
  return table().Read([c](const Tables& v) -> std::optional<TasaSPOT> {
    for (const auto& t : v.catalogue) {
      if (t.Codigo == c) return t;
    }
    return std::nullopt;
  });
}

std::optional<TasaSPOT> Repository::VigenteEn(std::string_view code, std::chrono::sys_days day) const {
  const std::string_view c = base::TrimSpace(code);
  return table().Read([&](const Tables& v) -> std::optional<TasaSPOT> {
    for (const auto& t : v.rows) {
      if (t.Codigo == c && holds(t, day)) return t;
    }
    return std::nullopt;
  });
}

const Repository& GetRepository() {
  static const Repository r;
  return r;
}

base::Json CatView(const TasaSPOT& t) {
  return base::Json{{"codigo", t.Codigo},         {"descripcion", t.Descripcion}, {"tasa", t.Porcentaje},
                    {"porcentaje", t.Porcentaje}, {"importe_min", t.MontoMinimo}, {"monto_minimo", t.MontoMinimo},
                    {"norma", "Anexo " + t.Anexo}};
}

Evaluation EvaluateInvoice(std::string_view code, double amount, std::optional<std::chrono::sys_days> day) {
  const Repository& repo = GetRepository();
  auto found = repo.BuscarPorCodigo(code);
  if (day) {
    // A rate holds only for the days of its row: a voucher of 2016 under
    // code 022 is at 10 %, one of 2026 at 12 %.
    found = repo.VigenteEn(found ? std::string_view(found->Codigo) : fallback().Codigo, *day);
    if (!found) return {false, 0, 0, false};
  }
  const TasaSPOT& t = found ? *found : fallback();
  if (amount <= t.MontoMinimo) return {false, t.Porcentaje, 0};
  return {true, t.Porcentaje, base::RoundHalfAway(amount * t.Porcentaje / 100)};
}

namespace {

std::string voucherName(const VoucherSPOT& v) {
  return fmt::format("{}-{}-{}", base::Trim(v.Tipo), base::Trim(v.Serie), base::Trim(v.Numero));
}

// "7" and "07", "00000002" and "2" name the same type and number.
std::string withoutLeadingZeros(std::string_view s) {
  s = base::TrimSpace(s);
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  return std::string(s);
}

std::string voucherKey(std::string_view ruc, std::string_view tipo, std::string_view serie, std::string_view numero) {
  return fmt::format("{}|{}|{}|{}", base::TrimSpace(ruc), withoutLeadingZeros(tipo),
                     base::ToUpperASCII(base::TrimSpace(serie)), withoutLeadingZeros(numero));
}

bool isCreditNote(const VoucherSPOT& v) { return withoutLeadingZeros(v.Tipo) == "7"; }

}  // namespace

EvaluacionSPOT EvaluateVouchers(std::string_view code, const std::vector<VoucherSPOT>& vouchers) {
  EvaluacionSPOT out;
  // Each voucher in soles at its own rate; a foreign amount without a rate
  // is never compared as if it were soles.
  std::vector<std::optional<double>> soles(vouchers.size());
  for (size_t i = 0; i < vouchers.size(); ++i) {
    const VoucherSPOT& v = vouchers[i];
    const std::string moneda = base::ToUpperASCII(base::Trim(v.Moneda));
    if (base::IsSoles(moneda)) {
      soles[i] = v.ImporteTotal;
    } else if (v.TipoCambio > 0) {
      soles[i] = base::RoundHalfAway(v.ImporteTotal * v.TipoCambio, 2);
    } else {
      out.Avisos.push_back(fmt::format("Comprobante {} de {} en {} sin tipo de cambio: no se evaluó", voucherName(v),
                                       base::Trim(v.RUC), moneda));
    }
  }
  std::map<std::string, size_t, std::less<>> byKey;
  for (size_t i = 0; i < vouchers.size(); ++i) {
    const VoucherSPOT& v = vouchers[i];
    if (!isCreditNote(v)) byKey.emplace(voucherKey(v.RUC, v.Tipo, v.Serie, v.Numero), i);
  }
  // A credit note lowers the voucher it modifies; one that annuls it leaves
  // nothing to deposit.
  std::vector<double> credited(vouchers.size(), 0);
  std::vector<char> unknown(vouchers.size(), 0);  // a note netted into a voucher whose amount is unknown
  for (size_t i = 0; i < vouchers.size(); ++i) {
    const VoucherSPOT& n = vouchers[i];
    if (!isCreditNote(n)) continue;
    auto it = byKey.find(voucherKey(n.RUC, n.RefTipo, n.RefSerie, n.RefNumero));
    if (it == byKey.end()) {
      out.Avisos.push_back(
          fmt::format("Nota de crédito {} de {}: el comprobante que modifica no está en la "
                      "propuesta; su importe no se descontó",
                      voucherName(n), base::Trim(n.RUC)));
      continue;
    }
    if (!soles[i]) {
      unknown[it->second] = 1;
      continue;
    }
    credited[it->second] += std::abs(*soles[i]);
  }
  for (size_t i = 0; i < vouchers.size(); ++i) {
    const VoucherSPOT& v = vouchers[i];
    if (isCreditNote(v) || !soles[i]) continue;
    if (unknown[i]) {
      out.Avisos.push_back(
          fmt::format("Comprobante {} de {}: una nota de crédito que lo modifica no tiene tipo de "
                      "cambio; no se evaluó",
                      voucherName(v), base::Trim(v.RUC)));
      continue;
    }
    if (!v.Fecha) {
      out.Avisos.push_back(fmt::format("Comprobante {} de {} sin fecha de emisión legible: no se evaluó",
                                       voucherName(v), base::Trim(v.RUC)));
      continue;
    }
    const double net = base::RoundHalfAway(*soles[i] - credited[i], 2);
    const Evaluation e = EvaluateInvoice(code, net, v.Fecha);
    if (!e.Vigente) {
      out.Avisos.push_back(fmt::format("Comprobante {} de {}: el código {} no estaba vigente el {}", voucherName(v),
                                       base::Trim(v.RUC), base::Trim(code), base::FormatDayMonthYear(*v.Fecha)));
      continue;
    }
    if (!e.Aplica) continue;
    if (e.Monto <= 0) {
      out.Avisos.push_back(
          fmt::format("Comprobante {} de {}: la detracción de S/ {:.2f} se redondea a S/ 0; no hay "
                      "depósito que generar",
                      voucherName(v), base::Trim(v.RUC), net * e.Porcentaje / 100));
      continue;
    }
    out.Lineas.push_back({i, net, e});
  }
  return out;
}

namespace {

// One column of the bank's layout: its label for errors and its width.
struct Column {
  std::string_view label;
  size_t width;
};

// The bank's file is fixed-width in bytes of plain ASCII: a letter such as
// "Ñ" takes two bytes in UTF-8 (and none at all in the bank's character
// set), so it would shift every column after it.
bool plainASCII(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  return true;
}

std::string cleaned(std::string_view s) { return base::ReplaceAll(base::Trim(s), "-", ""); }

}  // namespace

base::Result<BatchFile> GenerateBNBatch(std::string_view ruc, std::string_view lote, std::string_view /*modo*/,
                                        const std::vector<LineaLoteBN>& lineas) {
  std::string batch = base::Trim(lote);
  if (batch.empty()) batch = kDefaultLote;
  if (batch.size() > 6 || !base::IsDigits(batch))
    return base::Fail(base::ErrorKind::kInvalidInput, "número de lote de hasta 6 dígitos");
  batch = base::PadLeftZeros(batch, 6);

  BatchFile out;
  out.CantidadLineas = static_cast<int>(lineas.size());
  // The header leads the file but its total is known only at the end: the
  // lines go straight after it and the total is written into its place.
  const std::string orderer = base::Trim(ruc);
  std::string& details = out.Contenido;
  base::ReserveLarge(details, lineas.size() * 109 + orderer.size() + 60);
  details.push_back('*');
  details.append(orderer);
  details.append(35, ' ');
  details.append(batch);
  const size_t totalAt = details.size();
  details.append(15, '0');
  base::EndRecord(details);
  int n = 0;
  for (const auto& l : lineas) {
    ++n;
    if (l.Monto <= 0) {
      out.Errores.push_back(fmt::format("Línea {}: El monto debe ser mayor a 0", n));
      continue;
    }
    const double soles = base::RoundHalfAway(l.Monto);
    out.TotalPedido += soles;
    if (soles <= 0) {
      out.Errores.push_back(fmt::format(
          "Línea {}: El monto de S/ {:.2f} se redondea a S/ 0: el depósito se hace en soles enteros", n, l.Monto));
      continue;
    }
    const std::string periodo = base::NormalizePeriod(l.Periodo);
    if (!base::ValidPeriod(periodo)) {
      out.Errores.push_back(fmt::format("Línea {}: Periodo inválido (use AAAAMM)", n));
      continue;
    }
    const std::string cuenta = cleaned(l.CuentaBN);
    // The bank refuses the whole batch for one line without the supplier's
    // account: blank, or the zeros put in its place.
    if (cuenta.find_first_not_of('0') == std::string::npos) {
      const std::string nombre = base::Trim(l.NombreAdquiriente);
      out.Errores.push_back(fmt::format("Línea {}: Falta la cuenta del Banco de la Nación del proveedor {}{}", n,
                                        base::Trim(l.DocAdquiriente), nombre.empty() ? "" : " (" + nombre + ")"));
      continue;
    }
    std::string tipoDoc = base::Trim(l.TipoDocAdquiriente);
    if (tipoDoc.empty()) tipoDoc = "6";
    std::string tipoOp = base::Trim(l.TipoOperacion);
    if (tipoOp.empty()) tipoOp = "01";
    std::string tipoCpe = base::Trim(l.TipoCPE);
    if (tipoCpe.empty()) tipoCpe = "01";
    const std::string doc = base::Trim(l.DocAdquiriente);
    const std::string proforma = base::Trim(l.Proforma);
    const std::string codigo = base::Trim(l.CodigoBien);
    const std::string serie = base::Trim(l.SerieCPE);
    const std::string numero = base::Trim(l.NumeroCPE);
    std::string amount;
    base::AppendZeroPaddedInteger(amount, soles * 100, 15);

    // A value wider than its column would shift every column after it.
    const std::pair<Column, std::string_view> widths[] = {
        {{"Tipo de documento", 1}, tipoDoc},
        {{"Número de documento", 11}, doc},
        {{"Número de proforma", 9}, proforma},
        {{"Código de bien o servicio", 3}, codigo},
        {{"Cuenta Banco de la Nación", 11}, cuenta},
        {{"Importe", 15}, amount},
        {{"Tipo de operación", 2}, tipoOp},
        {{"Tipo de comprobante", 2}, tipoCpe},
        {{"Serie", 4}, serie},
        {{"Número de comprobante", 8}, numero},
    };
    bool wide = false;
    for (const auto& [col, value] : widths) {
      if (!plainASCII(value)) {
        out.Errores.push_back(fmt::format("Línea {}: {} \"{}\" tiene caracteres que el archivo del banco no admite", n,
                                          col.label, value));
        wide = true;
        break;
      }
      if (value.size() > col.width) {
        out.Errores.push_back(fmt::format("Línea {}: {} excede el ancho del formato", n, col.label));
        wide = true;
        break;
      }
    }
    if (wide) continue;

    details.append(tipoDoc);
    base::AppendLeft(details, doc, 11);
    details.append(35, ' ');
    base::AppendLeft(details, proforma, 9);
    base::AppendZeros(details, codigo, 3);
    base::AppendLeft(details, cuenta, 11);
    details.append(amount);
    details.append(tipoOp);
    details.append(periodo);
    details.append(tipoCpe);
    base::AppendLeft(details, serie, 4);
    base::AppendZeros(details, numero, 8);
    base::EndRecord(details);
    out.Total += soles;
    ++out.Aceptadas;
  }
  std::string total;
  base::AppendZeroPaddedInteger(total, out.Total * 100, 15);
  details.replace(totalAt, 15, total);
  out.NombreArchivo = fmt::format("D{}{}.txt", orderer, batch);
  return out;
}

}  // namespace qv::detracciones
