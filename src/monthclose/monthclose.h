#pragma once
// The closing of a month's RER dossier. Three packages hold a part of the
// answer (the checklist in rer, the tax records in taxes, the year's limits
// in rer); this one reads them together, so the dossier export and the
// closing can never disagree about whether a month may close.
//
// No state: callers hold the workspace's tax lock around an export or a
// closing, as for any other tax write.

#include <cstdint>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qv::rer {
struct AnnualLimits;
struct Closure;
class Store;
}  // namespace qv::rer
namespace qv::taxes {
struct PeriodRecords;
class Store;
}  // namespace qv::taxes

namespace qv::monthclose {

// What a month's closing reads.
struct Month {
  std::string_view RUC;
  std::string_view Period;
  const rer::Closure& Closure;
  const taxes::PeriodRecords& Taxes;
  const rer::AnnualLimits& Limits;
};

// Ok when the month may close once its dossier is complete. Otherwise the
// first fault in this order: the tax records' (a conflict with the sentence
// of taxes::TaxRecordsAllowClosing), an obligation other than the dossier
// itself unresolved (rer::ErrIncomplete, invalid input), the year's limits
// incomplete or outside the regime ("permanencia RER pendiente o
// incumplida", invalid input). Reads the evidence files of the tax records.
base::Status MayClose(const Month& m);

// Whether the company's month is closed: its dossier is, so the month's
// figures are read as they were closed. A month without a dossier is not.
base::Result<bool> IsClosed(const base::Context& ctx, rer::Store& dossiers, std::int64_t company_id,
                            std::string_view period);

// Closes the company's month at the closure version the user saw: the tax
// records first, then the closure's own state (a stale version is
// rer::ErrConflict as a conflict, whatever else is missing), then the
// store's closing, which re-checks the checklist and its evidence at that
// moment. Each failure keeps the kind it was given: a refusal of the
// request (a bad period, no dossier, an obligation or its evidence not in
// order) as invalid input, a stale version as a conflict, a store that
// cannot be read as its own fault.
base::Result<rer::Closure> Close(const base::Context& ctx, rer::Store& dossiers, taxes::Store& taxRecords,
                                 std::int64_t company_id, std::string_view ruc, std::string_view period,
                                 std::int64_t version);

}  // namespace qv::monthclose
