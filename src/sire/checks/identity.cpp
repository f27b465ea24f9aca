/*
 * Decides whether a SIRE operation that changes a register may go on. The guard,
 * requireSIREUnpresented, checks the input and the company before it spends a request, asks SUNAT
 * for the period, checks the company again, and answers yes only after the confirming status has
 * been written to disk. The company is compared with a snapshot the caller took earlier, so that
 * snapshot must date from the start of the request.
 */
#include "sire/checks/identity.h"

#include <vector>

#include "base/calendar.h"
#include "records/records.h"
#include "sire/checks/evidence.h"
#include "sunat/sire_client.h"

namespace qv::sire {

using api::companySession;
using api::Server;

bool validPeriodStateRequest(std::string_view book, std::string_view period) {
  if (book != records::kBookRCE && book != records::kBookRVIE) return false;
  return base::ValidPeriod(period);
}

bool ConfirmedUnpresented(const sunat::SIREPeriodStatus& status) {
  return status.Confirmed && status.Classification == sunat::kPeriodNotGenerated;
}

bool sameSIRECompany(const Server& s, const companySession& snapshot) {
  auto [current, active] = s.Workspace().activeCompanySession();
  // The version catches a company that was activated again in between: id and RUC still match, but
  // the version has moved on.
  return active && current.CompanyID == snapshot.CompanyID && current.RUC == snapshot.RUC &&
         current.Version == snapshot.Version;
}

base::Status requireSIREUnpresented(Server& s, sunat::ProposalClient* proposals, const filemanager::FileManager* files,
                                    const base::Context& ctx, const companySession& snapshot, std::string_view book,
                                    std::string_view period, std::chrono::milliseconds limit) {
  auto refuse = [](std::string_view text) {
    return base::Fail(base::Error::New(base::ErrorKind::kConflict, std::string(text)));
  };
  constexpr std::string_view kCompanyChanged = "La empresa activa cambió; no se envió nada a SUNAT";
  // The caller's own mistake, told before SUNAT or the disk is reached.
  if (!validPeriodStateRequest(book, period)) return base::Fail(base::InputError("Libro o periodo inválido"));
  if (!sameSIRECompany(s, snapshot)) return refuse(kCompanyChanged);

  if (!proposals) return refuse("No se pudo confirmar el estado del periodo; no se envió nada a SUNAT");
  auto [limited, cancel] = ctx.WithTimeout(limit);
  base::CancelOnExit release(cancel);
  auto status = proposals->PeriodStatus(limited, book, period);
  if (!status) return refuse("No se pudo confirmar el estado del periodo; no se envió nada a SUNAT");
  // The query may last up to the limit, and an answer obtained for one company must not clear an
  // operation for another.
  if (!sameSIRECompany(s, snapshot)) return refuse(kCompanyChanged);
  if (status->Classification == sunat::kPeriodGenerated) {
    return refuse("El registro ya está presentado en SUNAT; consulte el registro generado");
  }
  if (ConfirmedUnpresented(*status)) {
    auto saved = saveSIREPeriodStateEvidence(files, snapshot.RUC, period, {*status});
    if (!saved) {
      // A full disk answers as every other write does.
      if (saved.error().kind() == base::ErrorKind::kStorageFull) return base::Fail(saved.error());
      // Other filing failures keep their text but become conflicts; without the file there is no
      // permission.
      return base::Fail(base::Error::New(base::ErrorKind::kConflict, saved.error().message()));
    }
    return base::Ok();
  }
  return refuse("El estado oficial del periodo está sin confirmar; no se envió nada a SUNAT");
}

}  // namespace qv::sire
