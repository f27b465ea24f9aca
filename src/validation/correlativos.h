#pragma once
// The numbering gap audit of a sales register: within each voucher type and
// series, every number between the lowest and the highest present that no
// row carries, each with a proposed annulled row. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "sire/row/proposal_item.h"

namespace qv::validation {

using sirerow::ProposalItem;

struct CorrelativoFaltante {
  std::string tipo;
  std::string serie;
  std::string numero;  // as written in the proposed row (zero-filled)
  int64_t numero_int = 0;
  std::string fecha_referencia;
  ProposalItem item_propuesto;
};

struct CorrelativosReport {
  std::string book;
  int64_t total_documentos = 0;
  int64_t total_series = 0;
  int64_t total_faltantes = 0;
  int64_t series_con_faltantes = 0;
  // Absent lists are written null (the report of a body that did not read).
  std::optional<std::vector<std::string>> series_revisadas;
  std::optional<std::vector<std::string>> advertencias;
  std::optional<std::vector<CorrelativoFaltante>> faltantes;

  base::Json ToJSON() const;
};

// Groups whose gap count passes this are reported as a warning instead.
inline constexpr int64_t kMaxFaltantesPorSerie = 5000;

struct NumeroLeido {
  int64_t value = 0;
  int width = 0;  // digits text length, leading zeros included
};
// A voucher number text: trimmed, leading '-' dropped, then a base-10
// signed 64-bit integer (a '+' is accepted).
std::optional<NumeroLeido> parseNumero(std::string_view text);

CorrelativosReport DetectarCorrelativos(const std::vector<ProposalItem>& items);

// The annulled row proposed for a missing number, dated and priced like the
// nearest present row.
ProposalItem ConstruirItemAnulado(std::string_view tipo, std::string_view serie, int64_t n, int width,
                                  const ProposalItem& nearest);

}  // namespace qv::validation
