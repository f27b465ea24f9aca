#pragma once
// The totals audit of a register: each row's total against the sum of its
// amount components, to the cent, with a corrected row for every unbalanced
// one in which one column absorbs the difference. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "sire/row/proposal_item.h"

namespace qv::validation {

using sirerow::ProposalItem;

struct ColumnaAjusteOpcion {
  std::string id;
  std::string nombre;
};

struct CuadreItem {
  int64_t index = 0;
  std::string comp_pago, tipo, serie, numero, fecha, ruc, razon_social;
  double suma_componentes = 0;
  double importe_total = 0;
  double diferencia = 0;
  std::string columna_ajuste;
  double valor_actual = 0;
  double valor_ajustado = 0;
  ProposalItem item_recalculado;
  // Set when the difference does not fit a number, or an amount does not
  // read (the message names it): the row is reported unbalanced, unchanged,
  // and its amounts that do not fit or were not read are written null.
  std::string observacion;
};

struct CuadreReport {
  std::string book;
  int64_t total_items = 0;
  int64_t total_descuadres = 0;
  int64_t total_cuadrados = 0;
  int64_t total_por_exceso = 0;
  int64_t total_por_defecto = 0;
  double diferencia_neta = 0;
  // Absent lists are written null (the report of a body that did not read).
  std::optional<std::vector<ColumnaAjusteOpcion>> columnas_disponibles;
  std::string columna_default;
  std::optional<std::vector<CuadreItem>> items;

  base::Json ToJSON() const;
};

// An amount of a row as base::ParseRegisterAmount reads it; none when it
// does not read (the audits name such a row, never judge it as 0).
std::optional<double> AmountOf(std::string_view text);

// The five columns that may absorb a difference: the sales set when book
// is "RVIE" in any case (not trimmed), else the purchases set.
std::vector<ColumnaAjusteOpcion> ObtenerColumnasAjuste(std::string_view book);

// None when one of the parts does not read.
std::optional<double> SumarComponentes(bool compras, const ProposalItem& item);

struct Ajuste {
  double antes = 0;
  double despues = 0;
  ProposalItem item;
};
// The row with the column (bi_gravada for an unknown id) raised by the
// difference; nothing else of the row changes. None when the column's
// amount does not read.
std::optional<Ajuste> AplicarAjuste(std::string_view columna, double diferencia, const ProposalItem& item);

CuadreReport DetectarDescuadres(const std::vector<ProposalItem>& items, std::string_view book);

}  // namespace qv::validation
