#include "detracciones/detracciones.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>
#include <nlohmann/json.hpp>

#include "base/memory.h"
#include "base/fields.h"
#include "base/strings.h"
#include "base/table.h"
#include "detracciones/embedded_tables.h"

namespace qv::detracciones {
namespace {

double number(std::string_view f) {
  double v = 0;
  return base::ParseTableNumber(f, v) ? v : 0;
}

std::vector<TasaSPOT> buildEmbedded() { return ParseCatalogue(RawTasas()); }

const base::EmbeddedTable<std::vector<TasaSPOT>>& table() {
  static const base::EmbeddedTable<std::vector<TasaSPOT>> t(&buildEmbedded);
  return t;
}

const TasaSPOT& fallback() {
  static const TasaSPOT t{"022", "Otros servicios empresariales", "3", 12, 700, "", "", "S"};
  return t;
}

}  // namespace

std::string_view RawTasas() { return base::FindEmbeddedFile(EmbeddedTables(), "spot.tsv"); }

std::vector<TasaSPOT> ParseCatalogue(std::string_view raw) {
  constexpr size_t kListed = static_cast<size_t>(-1);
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
  return table().Read([](const std::vector<TasaSPOT>& v) { return v; });
}

std::optional<TasaSPOT> Repository::BuscarPorCodigo(std::string_view code) const {
  const std::string_view c = base::TrimSpace(code);
  return table().Read([c](const std::vector<TasaSPOT>& v) -> std::optional<TasaSPOT> {
    for (const auto& t : v) {
      if (t.Codigo == c) return t;
    }
    return std::nullopt;
  });
}

const Repository& GetRepository() {
  static const Repository r;
  return r;
}

base::Json CatView(const TasaSPOT& t) {
  return base::Json{{"codigo", t.Codigo},       {"descripcion", t.Descripcion}, {"tasa", t.Porcentaje},
                    {"porcentaje", t.Porcentaje}, {"importe_min", t.MontoMinimo},  {"monto_minimo", t.MontoMinimo},
                    {"norma", "Anexo " + t.Anexo}};
}

Evaluation EvaluateInvoice(std::string_view code, double amount) {
  auto found = GetRepository().BuscarPorCodigo(code);
  const TasaSPOT& t = found ? *found : fallback();
  if (amount <= t.MontoMinimo) return {false, t.Porcentaje, 0};
  return {true, t.Porcentaje, base::RoundHalfAway(amount * t.Porcentaje / 100)};
}

namespace {

// One column of the bank's layout: its label for errors and its width.
struct Column {
  std::string_view label;
  size_t width;
};

size_t chars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool validPeriod(std::string_view p) {
  if (p.size() != 6 || !base::IsDigits(p)) return false;
  const int month = (p[4] - '0') * 10 + (p[5] - '0');
  return month >= 1 && month <= 12;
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
    const std::string periodo = cleaned(l.Periodo);
    if (!validPeriod(periodo)) {
      out.Errores.push_back(fmt::format("Línea {}: Periodo inválido (use AAAAMM)", n));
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
    const std::string cuenta = cleaned(l.CuentaBN);
    const std::string serie = base::Trim(l.SerieCPE);
    const std::string numero = base::Trim(l.NumeroCPE);
    const double soles = base::RoundHalfAway(l.Monto);
    std::string amount;
    base::AppendZeroPaddedInteger(amount, soles * 100, 15);

    // A value wider than its column would shift every column after it.
    const std::pair<Column, std::string_view> widths[] = {
        {{"Tipo de documento", 1}, tipoDoc},     {{"Número de documento", 11}, doc},
        {{"Número de proforma", 9}, proforma},   {{"Código de bien o servicio", 3}, codigo},
        {{"Cuenta Banco de la Nación", 11}, cuenta}, {{"Importe", 15}, amount},
        {{"Tipo de operación", 2}, tipoOp},      {{"Tipo de comprobante", 2}, tipoCpe},
        {{"Serie", 4}, serie},                   {{"Número de comprobante", 8}, numero},
    };
    bool wide = false;
    for (const auto& [col, value] : widths) {
      if (chars(value) > col.width) {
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
