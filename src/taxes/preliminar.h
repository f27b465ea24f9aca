#pragma once
// The month's preliminary liquidation: computed from the proposals of both
// register books, stored as a new version with its sources archived in the
// dossier, or the stored one recovered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "company/store.h"
#include "sire/row/proposal_item.h"
#include "taxes/model.h"

namespace qv::filemanager {
class FileManager;
}
namespace qv::rer {
class Store;
}
namespace qv::taxcalendar {
class Service;
}

namespace qv::taxes {

class Store;

// The liquidation's due-date note when the official schedule could not be
// read.
inline constexpr std::string_view kDueDateUnavailable =
    "no se pudo consultar el cronograma oficial de SUNAT; verifique la fecha de vencimiento en sunat.gob.pe antes "
    "de declarar";

// What the page asks for.
struct PreliminarRequest {
  bool regenerate = false;
  std::int64_t expected_version = 0;
  std::string reason;
  std::string period;  // empty: the current month
  std::vector<sirerow::ProposalItem> rvie, rce;
};

// The workspace the liquidation is made in. The stores may be absent: without
// the tax store nothing is kept and last month's figures come from the
// downloads folder.
struct PreliminarWorkspace {
  std::int64_t companyID = 0;
  std::string ruc;
  std::uint64_t contextVersion = 0;
  company::Store* companies = nullptr;  // where the active company's record is read
  Store* taxes = nullptr;
  rer::Store* rer = nullptr;
  taxcalendar::Service* calendar = nullptr;
  const filemanager::FileManager* files = nullptr;
  base::Clock* clock = nullptr;  // "today", for a request without period
  // With SIRE, both books must come from proposals the workspace recorded;
  // these are the last recorded ones (of whatever RUC or month).
  bool sire = false;
  std::optional<sirerow::ProposalBinding> recordedRCE, recordedRVIE;
};

struct PreliminarResult {
  PreliminarImpuestos preliminar;
  bool recovered = false;  // the stored version, answered instead of a new one
};

// Told apart from a failure: the page shows it in place of the boxes.
const base::Error& ErrNoPresenta();

// The liquidation of the request's month; the caller holds the workspace's
// tax lock while it runs. An NRUS company fails with ErrNoPresenta.
base::Result<PreliminarResult> MakePreliminar(const base::Context& ctx, const PreliminarWorkspace& ws,
                                              PreliminarRequest req);

}  // namespace qv::taxes
