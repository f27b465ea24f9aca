#include <fmt/format.h>

#include <iterator>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "base/strings.h"
#include "librodiario/http/routes.h"
#include "librodiario/journal.h"
#include "sire/row/proposal_item.h"

namespace qv::librodiario {

using api::Server;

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
    auto rows = rec->ReadItems(ctx);
    if (!rows) {
      // Never a silently shorter journal: the book that could not be read is named.
      omitted.push_back(
          fmt::format("Propuesta {}: no se pudo leer ({}); no se registró", book, rows.error().message()));
      continue;
    }
    auto gathered = librodiario::DocumentsFromRegister(book, *rows, cuentaGasto, omitted);
    std::move(gathered.begin(), gathered.end(), std::back_inserter(docs));
  }
  return docs;
}

}  // namespace qv::librodiario
