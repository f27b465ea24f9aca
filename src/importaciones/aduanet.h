#pragma once
// The import-declaration (DAM) search: a placeholder that tells the caller
// the customs query is not available yet.

#include <string_view>

#include "base/error.h"

namespace qv::importaciones {

// "la consulta directa a Aduanet (DAM / Importaciones) aún no se encuentra
// habilitada en Quorvane 2.0"
const base::Error& ErrNotAvailable();

// Always fails: ErrNotAvailable for an 11-character RUC (trimmed), else
// "el RUC debe contener 11 dígitos". The years play no part.
base::Status ConsultarAduanet(std::string_view ruc, std::string_view anio_ini, std::string_view anio_fin);

}  // namespace qv::importaciones
