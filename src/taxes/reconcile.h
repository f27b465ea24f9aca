#pragma once
// Whether what a period's current declaration says is due has been paid:
// IGV and income tax in cents, exactly, with the payments that still name
// no declaration. Pure computation over the records given.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "taxes/pdt.h"

namespace qv::taxes {

// "SIN_DEUDA", "PAGADO_TOTAL", "PAGADO_PARCIAL", "PAGO_EN_EXCESO",
// "DEUDA_PENDIENTE".
struct TaxReconciliation {
  std::string TaxCode;
  std::int64_t DeclaredCents = 0;
  std::int64_t PaidCents = 0;
  std::int64_t DifferenceCents = 0;
  std::string Status;
  std::vector<Payment> Payments;

  base::Json ToJSON() const;
};

struct Reconciliation {
  std::string RUC;
  std::string Period;
  std::string DeclarationOrder;
  std::vector<TaxReconciliation> Taxes;  // IGV, then income tax
  bool Completed = false;
  std::vector<Payment> Unassigned;

  base::Json ToJSON() const;
};

// Errors: "declaración 621 incompleta", "casilla %s ausente o inválida; no
// se puede asumir deuda cero", "importe de pago inválido", "constancias de
// pago duplicadas con importes diferentes".
base::Result<Reconciliation> ReconcileDeclaration(const Pdt0621Resumen* declaration,
                                                  const std::vector<Payment>& payments);

// Boxes 188 and 324 present, finite and within 0..10^12; the error names
// the first that is not.
base::Status CheckDeclaredBoxes(const Pdt0621Resumen& d);

}  // namespace qv::taxes
