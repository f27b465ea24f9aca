#pragma once
// The voucher validity audit: every register row asked of SUNAT's validity
// service through the shared client, up to six at a time, each row's states
// classified and counted. A failing row is recorded in its entry; the batch
// never fails as a whole.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "cpe/client.h"
#include "sire/row/proposal_item.h"

namespace qv::validation {

struct CPEValidatedItem {
  int64_t index = 0;
  std::string comp_pago, tipo, serie, numero, fecha, ruc_emisor, razon_social, moneda;
  double monto_original = 0;
  std::string estado_cp, estado_ruc, cond_domicilio, observaciones;
  bool es_riesgo = false;
  std::string error;  // left out when empty

  base::Json ToJSON() const;
};

struct CPEReport {
  std::string book;
  std::string ruc_consultante;
  int64_t total_auditados = 0;
  int64_t total_aceptados = 0;
  int64_t total_anulados = 0;
  int64_t total_no_existe = 0;
  int64_t total_no_habido = 0;
  int64_t total_baja = 0;
  int64_t total_errores = 0;
  int64_t total_con_riesgo = 0;
  std::vector<CPEValidatedItem> items;

  base::Json ToJSON() const;
};

inline constexpr size_t kMaxValidityWorkers = 6;

// The one query the audit makes per row; the client's ValidateVoucher in
// production.
using VoucherValidator = std::function<base::Result<cpe::ValidationResult>(const base::Context&, std::string_view,
                                                                           const cpe::VoucherQuery&)>;
// (rows finished, rows, the finished entry); called from several workers.
using ValidityProgress = std::function<void(int64_t, int64_t, const CPEValidatedItem&)>;

CPEReport ValidateBatch(const base::Context& ctx, const VoucherValidator& validate, std::string_view consultingRUC,
                        std::string_view book, const std::vector<sirerow::ProposalItem>& rows,
                        const ValidityProgress& progress = {});

// dd/mm/yyyy from yyyy-mm-dd or dd-mm-yyyy valid dates; anything else trimmed.
std::string normalizeDate(std::string_view text);
// The absolute total in the voucher's currency (the PEN total over the
// row's rate when the currency is another and the rate is positive); none
// when the total does not read.
std::optional<double> calculateOriginalAmount(const sirerow::ProposalItem& row);
bool isTaxRisk(std::string_view estadoCp, std::string_view estadoRuc, std::string_view condDomi);

}  // namespace qv::validation
