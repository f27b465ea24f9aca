#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "base/money.h"
#include "base/strings.h"
#include "librodiario/http/routes.h"
#include "librodiario/journal.h"
#include "sire/row/proposal_item.h"

namespace qv::librodiario {

using api::Server;

namespace {

// A register row's amount, once the row is known to read.
double amount(const sirepreview::ItemText& text) {
  auto v = base::ParseRegisterAmount(text, "importe");
  return v ? *v : 0;
}

}  // namespace

std::vector<librodiario::DocumentoContable> collectSireDocsForDiario(const Server& s, const base::Context& ctx,
                                                                     std::string_view activeRUC, std::string& periodo,
                                                                     std::string_view cuentaGasto,
                                                                     std::vector<std::string>& omitted) {
  std::vector<librodiario::DocumentoContable> docs;
  const std::string ruc = base::Trim(activeRUC);
  if (ruc.empty()) return docs;
  // Each record is a copy taken under the proposal lock and released at once.
  for (const std::string_view book : {"RCE", "RVIE"}) {
    const auto rec = s.Workspace().Proposal(book);
    if (!rec || base::Trim(rec->RUC) != ruc) continue;
    if (periodo.empty()) periodo = rec->Period;
    const bool compras = book == "RCE";
    auto rows = rec->ReadItems(ctx);
    if (!rows) {
      // Never a silently shorter journal: the book that could not be read is named.
      omitted.push_back(
          fmt::format("Propuesta {}: no se pudo leer ({}); no se registró", book, rows.error().message()));
      continue;
    }
    for (const auto& it : *rows) {
      if (auto bad = sirepreview::UnreadableAmount(it)) {
        omitted.push_back(fmt::format("Documento {}-{}: {}; no se registró", std::string_view(it.Serie),
                                      std::string_view(it.Numero), bad->message()));
        continue;
      }
      librodiario::DocumentoContable d;
      d.Libro = compras ? "COMPRAS" : "VENTAS";
      d.FechaEmision = it.Fecha;
      d.TipoCPE = it.Tipo;
      d.Serie = it.Serie;
      d.Numero = it.Numero;
      d.RUCTercero = it.RUC;
      d.NombreTercero = it.RazonSocial;
      d.Moneda = it.Moneda;
      if (auto rate = base::ParseExchangeRateMicros(it.TipoCambio)) d.TipoCambio = static_cast<double>(*rate) / 1e6;
      d.IGV = amount(it.IGV) + amount(it.IGV10) + amount(it.GravYNoGravIGV);
      d.Total = amount(it.ImporteTotal);
      d.BaseImponible = amount(it.BIGravada) + amount(it.BIGravada10) + amount(it.BIGravYNoGrav);
      // The rest of the total, each part to its account.
      d.ISC = amount(it.ISC);
      d.OtrosCargos = amount(it.OtrosConceptos);
      if (compras) {
        // Not creditable: the base and IGV of purchases for non-taxed sales and the non-taxed value.
        d.NoGravado = amount(it.BINoGravada) + amount(it.NoGravIGV) + amount(it.AdqNoGravada);
        d.OtrosTributos = amount(it.ICBPER);
      } else {
        d.DescuentoBase = amount(it.DescuentoBase);
        d.DescuentoIGV = amount(it.DescuentoIGV);
        d.ValorExportacion = amount(it.ValorAdquisiciones);
        d.NoGravado = amount(it.AdqNoGravada) + amount(it.BINoGravada) + amount(it.BIIVAP);
        d.OtrosTributos = amount(it.OtrosTributos) + amount(it.ICBPER);
      }
      const bool parts = d.ISC || d.OtrosCargos || d.NoGravado || d.OtrosTributos || d.DescuentoBase ||
                         d.DescuentoIGV || d.ValorExportacion;
      if (d.BaseImponible == 0 && d.Total > 0 && !parts) d.BaseImponible = d.Total - d.IGV;
      if (compras) d.CuentaGasto = std::string(cuentaGasto);
      docs.push_back(std::move(d));
    }
  }
  return docs;
}

}  // namespace qv::librodiario
