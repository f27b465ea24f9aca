#pragma once
// The vouchers of a saved draft's rows, for a download batch: the page names
// the rows by their identifiers and the rest is read from the draft, so a
// register of hundreds of thousands of rows is never sent whole.

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "records/records.h"
#include "sire/draft/store.h"

namespace qv::siredraft {

// The vouchers of the rows of key's latest version with these identifiers,
// in the order given, made as a proposal's are (Preview::VoucherAt)
// from the rows as saved; each one's row index is its place in ids, and so
// is the last part of its id. ErrNotFound without a draft; invalid for an
// identifier the version does not hold, or one given twice.
base::Result<std::vector<records::Comprobante>> DraftVouchers(Store& store, const base::Context& ctx, const Key& key,
                                                              const std::vector<std::string>& ids);

}  // namespace qv::siredraft
