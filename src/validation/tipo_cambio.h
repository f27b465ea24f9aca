#pragma once
// The exchange-rate audit: every foreign-currency row against SUNAT's
// official dollar rate of its date (credit notes on their reference date),
// with a copy of the row recalculated at SUNAT's rate. Pure: the rates come
// in as a table.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "exchangerate/store.h"
#include "sire/row/proposal_item.h"

namespace qv::validation {

struct ValidatedItem {
  int64_t index = 0;
  std::string comp_pago, ruc, razon_social, tipo, serie, numero;
  std::string fecha_usada;
  std::string fecha_origen;  // "emision", "referencia", "emision (fallback)"
  bool es_nota_credito = false;
  std::string moneda;
  double tc_archivo = 0;
  double tc_sunat = 0;
  double diferencia = 0;
  std::string estado;  // "OK", "DIFERENTE", "VACIO", "SIN_TC", "ERROR_FECHA", "ERROR_IMPORTE"
  std::string observacion;
  double importe_original = 0;
  double importe_recalculado = 0;
  sirerow::ProposalItem item_recalculado;
};

struct TCValidationReport {
  std::string book;
  std::string tc_type;
  int64_t total_usd = 0;
  int64_t total_ok = 0;
  int64_t total_diferente = 0;
  int64_t total_vacio = 0;
  int64_t total_sin_tc = 0;
  int64_t total_error = 0;
  std::vector<ValidatedItem> items;

  base::Json ToJSON() const;
};

// The months whose rates the audit of these rows can need (a date in the
// first seven days of a month needs the month before too), each once.
std::vector<exchangerate::YearMonth> ExtractMonthsFromItems(const std::vector<sirerow::ProposalItem>& items);

// tcType "Compra" (any case) compares buying rates; anything else selling
// rates, an empty one meaning "Venta".
TCValidationReport ValidateTC(const std::vector<sirerow::ProposalItem>& items, std::string_view book,
                              std::string_view tcType, const exchangerate::RateTable& rates);

}  // namespace qv::validation
