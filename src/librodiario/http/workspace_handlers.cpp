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

// The amounts of one row: the first that does not read is kept, and the
// row is then left out with it, never posted with a 0 in its place.
struct RowAmounts {
  std::optional<base::Error> bad;
  double operator()(const sirerow::ItemText& text, std::string_view field) {
    auto v = base::ParseRegisterAmount(text, sirerow::ColumnLabel(field));
    if (v) return *v;
    if (!bad) bad = v.error();
    return 0;
  }
};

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
      RowAmounts amount;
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
      d.IGV = amount(it.IGV, "igv") + amount(it.IGV10, "igv_10") + amount(it.GravYNoGravIGV, "grav_y_no_grav_igv");
      d.Total = amount(it.ImporteTotal, "importe_total");
      d.BaseImponible = amount(it.BIGravada, "bi_gravada") + amount(it.BIGravada10, "bi_gravada_10") +
                        amount(it.BIGravYNoGrav, "bi_grav_y_no_grav");
      // The rest of the total, each part to its account.
      d.ISC = amount(it.ISC, "isc");
      d.OtrosCargos = amount(it.OtrosConceptos, "otros_conceptos");
      if (compras) {
        // Not creditable: the base and IGV of purchases for non-taxed sales and the non-taxed value.
        d.NoGravado = amount(it.BINoGravada, "bi_no_gravada") + amount(it.NoGravIGV, "no_grav_igv") +
                      amount(it.AdqNoGravada, "adq_no_gravada");
        d.OtrosTributos = amount(it.ICBPER, "icbper");
      } else {
        d.DescuentoBase = amount(it.DescuentoBase, "descuento_base");
        d.DescuentoIGV = amount(it.DescuentoIGV, "descuento_igv");
        d.ValorExportacion = amount(it.ValorAdquisiciones, "valor_adquisiciones");
        d.NoGravado = amount(it.AdqNoGravada, "adq_no_gravada") + amount(it.BINoGravada, "bi_no_gravada") +
                      amount(it.BIIVAP, "bi_ivap");
        d.OtrosTributos = amount(it.OtrosTributos, "otros_tributos") + amount(it.ICBPER, "icbper");
      }
      const bool parts = d.ISC || d.OtrosCargos || d.NoGravado || d.OtrosTributos || d.DescuentoBase ||
                         d.DescuentoIGV || d.ValorExportacion;
      if (d.BaseImponible == 0 && d.Total > 0 && !parts) d.BaseImponible = d.Total - d.IGV;
      if (amount.bad) {
        // Never a silently smaller entry: the row is named with the amount that did not read.
        omitted.push_back(fmt::format("Documento {}-{}: {}; no se registró", std::string_view(it.Serie),
                                      std::string_view(it.Numero), amount.bad->message()));
        continue;
      }
      if (compras) d.CuentaGasto = std::string(cuentaGasto);
      docs.push_back(std::move(d));
    }
  }
  return docs;
}

}  // namespace qv::librodiario
