#include <fmt/format.h>

#include <iterator>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "base/log.h"
#include "base/period.h"
#include "base/strings.h"
#include "librodiario/http/routes.h"
#include "librodiario/journal.h"
#include "records/records.h"
#include "sire/row/proposal_item.h"

namespace qv::librodiario {

using api::Server;

base::Result<std::vector<librodiario::DocumentoContable>> collectSireDocsForDiario(
    const Server& s, const base::Context& ctx, std::string_view activeRUC, std::string& periodo,
    std::string_view cuentaGasto, std::vector<std::string>& omitted) {
  std::vector<librodiario::DocumentoContable> docs;
  const std::string ruc = base::Trim(activeRUC);
  if (ruc.empty()) return docs;
  // The book is filed under the period it names: a period that is not the
  // proposals' would put one month's vouchers under another.
  const bool asked = !base::Trim(periodo).empty();
  std::string filledFrom;
  // Each record is a copy taken under the proposal lock and released at once.
  for (const std::string_view book : {records::kBookRCE, records::kBookRVIE}) {
    const auto rec = s.Workspace().Proposal(book);
    if (!rec || base::Trim(rec->RUC) != ruc) continue;
    const std::string own = base::NormalizePeriod(rec->Period);
    if (base::Trim(periodo).empty()) {
      periodo = own;
      filledFrom = std::string(book);
    } else if (base::NormalizePeriod(periodo) != own) {
      if (asked)
        return base::Fail(base::ErrorKind::kConflict,
                          fmt::format("El periodo {} no corresponde a los comprobantes de la propuesta {}, que son "
                                      "del periodo {}; deje el periodo en blanco para usar el de la propuesta",
                                      base::Trim(periodo), book, own));
      return base::Fail(base::ErrorKind::kConflict,
                        fmt::format("La propuesta {} es del periodo {} y la propuesta {} del periodo {}; un Libro "
                                    "Diario lleva los comprobantes de un solo periodo",
                                    filledFrom, periodo, book, own));
    }
    auto rows = rec->ReadItems(ctx);
    if (!rows) {
      // Never a silently shorter journal: the book that could not be read is
      // named; the failure's chain is the log's, not the page's.
      base::Log(fmt::format("Libro Diario: propuesta {} ilegible: {}", book, rows.error().message()));
      omitted.push_back(
          fmt::format("Propuesta {}: no se pudo leer ({}); no se registró", book,
                      rows.error().sentence().empty() ? "vuelva a descargarla desde SIRE" : rows.error().sentence()));
      continue;
    }
    auto gathered = librodiario::DocumentsFromRegister(book, *rows, cuentaGasto, omitted);
    std::move(gathered.begin(), gathered.end(), std::back_inserter(docs));
  }
  return docs;
}

}  // namespace qv::librodiario
