/*
 * Checks the RUC and then fails with one shared error, without contacting customs.
 */
#include "importaciones/aduanet.h"

#include "base/ruc.h"
#include "base/strings.h"

namespace qv::importaciones {

const base::Error& ErrNotAvailable() {
  // Built once, on first use, so the returned reference stays valid while the program runs.
  static const base::Error e = base::Error::Sentinel(
      base::ErrorKind::kUnavailable,
      "la consulta directa a Aduanet (DAM / Importaciones) aún no se encuentra habilitada en Quorvane 2.0");
  return e;
}

base::Status ConsultarAduanet(std::string_view ruc, std::string_view, std::string_view) {
  if (!base::Ruc::Parse(ruc)) return base::Fail(base::ErrorKind::kInvalidInput, "el RUC debe contener 11 dígitos");
  return base::Fail(ErrNotAvailable());
}

}  // namespace qv::importaciones
