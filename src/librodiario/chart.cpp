/*
 * Turns the embedded table of accounts into a chart held once per process, and answers lookups
 * from it. ParseChart fills a list, which keeps the order, and a map, which finds a code; both
 * must hold the same record. NombreCuenta builds on BuscarCuenta and falls back to shorter codes.
 */
#include "librodiario/chart.h"

#include "base/embedded.h"
#include "base/strings.h"
#include "base/table.h"
#include "librodiario/embedded_data.h"

namespace qv::librodiario {

namespace {

// The first two characters decide, so sub-accounts inherit the pair: 6011 gets 20111 and 6111.
std::pair<std::string, std::string> destino(std::string_view code) {
  if (code.size() < 2) return {};
  const std::string_view p = code.substr(0, 2);
  if (p == "60") return {"20111", "6111"};
  if (p == "62" || p == "63" || p == "64" || p == "65" || p == "68") return {"9411", "7911"};
  if (p == "67") return {"9711", "7911"};
  return {};
}

Chart build() { return ParseChart(base::FindEmbeddedFile(EmbeddedChartData(), "pcge.tsv")); }

const base::EmbeddedTable<Chart>& table() {
  // A function-local static is initialized once, even when several threads arrive together.
  static const base::EmbeddedTable<Chart> t(build);
  return t;
}

}  // namespace

Chart ParseChart(std::string_view text) {
  Chart c;
  // Where each code sits in lista, so that a repeat can overwrite its own slot.
  std::map<std::string, size_t, std::less<>> pos;
  base::ForEachTableRow(text, [&](base::TableFields f) {
    if (f.size() < 2 || f[0].empty() || f[1].empty()) return;
    CuentaPCGE a;
    a.Codigo = std::string(f[0]);
    a.Nombre = std::string(f[1]);
    a.Nivel = static_cast<int>(a.Codigo.size());
    std::tie(a.AmarreDebe, a.AmarreHaber) = destino(a.Codigo);
    if (auto it = pos.find(a.Codigo); it != pos.end()) {
      // The copy into the list has to precede the move into the map, which empties a.
      c.lista[it->second] = a;
      c.cuentas[a.Codigo] = std::move(a);
      return;
    }
    pos.emplace(a.Codigo, c.lista.size());
    c.lista.push_back(a);
    c.cuentas.emplace(a.Codigo, std::move(a));
  });
  return c;
}

std::pair<CuentaPCGE, bool> Repository::BuscarCuenta(std::string_view code) const {
  const std::string_view k = base::TrimSpace(code);
  return table().Read([&](const Chart& c) -> std::pair<CuentaPCGE, bool> {
    auto it = c.cuentas.find(k);
    if (it == c.cuentas.end()) return {CuentaPCGE{}, false};
    return {it->second, true};
  });
}

std::string Repository::NombreCuenta(std::string_view code) const {
  const std::string_view k = base::TrimSpace(code);
  if (auto [a, ok] = BuscarCuenta(k); ok) return a.Nombre;
  const bool costCentre = !k.empty() && k[0] == '9';
  // Drops one character at a time, down to two: 601119 finds 60111. Codes shorter than two
  // characters skip the loop, so n never wraps below zero.
  for (size_t n = k.size() > 0 ? k.size() - 1 : 0; n >= 2; --n) {
    auto [parent, ok] = BuscarCuenta(k.substr(0, n));
    if (!ok) continue;
    if (costCentre) return parent.Nombre + " (" + std::string(k) + ")";
    return parent.Nombre;
  }
  if (costCentre) return "Centro de Costo Analítico " + std::string(k);
  return "Cuenta Contable PCGE " + std::string(k);
}

std::vector<CuentaPCGE> Repository::Lista() const {
  return table().Read([](const Chart& c) { return c.lista; });
}

const Repository& GetRepository() {
  static const Repository r;
  return r;
}

}  // namespace qv::librodiario
