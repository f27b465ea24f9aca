#pragma once
// Pieces shared by the store's files (store.cpp, limits.cpp, close.cpp).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "rer/store.h"

namespace qv::rer::internal {

// The closure with its checklist, through the lease (or transaction) given.
base::Result<Closure> LoadClosure(db::Lease& lease, std::int64_t company_id, std::string_view period);

// Marks the EXPEDIENTE obligation of a closure as pending again with note.
base::Status ResetExpediente(db::Lease& lease, std::int64_t closure_id, std::string_view note, std::string_view now);

// The summary of January to month, through the lease or transaction given.
base::Result<AnnualLimits> AnnualLimitsQuery(db::Lease& lease, std::int64_t company_id, int year, int month);

}  // namespace qv::rer::internal
