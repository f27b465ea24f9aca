#pragma once
// The general journal's route group: entries from the posted vouchers or,
// when none are posted, from the SIRE proposals recorded for the active
// company; saved as the account's "LIBRO_DIARIO" snapshot.

#include <string>
#include <string_view>
#include <vector>

#include "api/route_group.h"
#include "base/context.h"
#include "base/error.h"
#include "net/server.h"

namespace qv::librodiario {
struct DocumentoContable;
}

namespace qv::librodiario {

api::RouteGroup LibroDiarioRoutes();

void HandleLibroDiarioGenerate(api::Server& s, net::ServerRequest& r, net::ResponseWriter& w);

// The vouchers of the recorded RCE (purchases first) and RVIE proposals of
// the active RUC; fills an empty period with the first record's period. A
// period that is not the proposals' (or proposals of two periods) is refused
// naming both, as a conflict. A voucher with an amount that does not read is
// left out and named in omitted.
base::Result<std::vector<librodiario::DocumentoContable>> collectSireDocsForDiario(
    const api::Server& s, const base::Context& ctx, std::string_view activeRUC, std::string& periodo,
    std::string_view cuentaGasto, std::vector<std::string>& omitted);

}  // namespace qv::librodiario
