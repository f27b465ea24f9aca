#include "sire/draft/vouchers.h"

#include <utility>

namespace qv::siredraft {

base::Result<std::vector<records::Comprobante>> DraftVouchers(Store& store, const base::Context& ctx, const Key& key,
                                                              const std::vector<std::string>& ids) {
  sirepreview::Preview rows;
  rows.Book = key.Book;
  rows.Period = key.Period;
  rows.Items.resize(ids.size());
  std::vector<std::size_t> kept(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    rows.Items[i].DraftRowID = ids[i];
    kept[i] = i;
  }
  QV_TRY(store.ResolveKept(ctx, key, rows.Items, kept, sirerow::RowValues::kVoucher));
  std::vector<records::Comprobante> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < rows.Items.size(); ++i) {
    out.push_back(rows.VoucherAt(i));
    out.back().RowIndex = static_cast<std::int64_t>(i);
    // The row is done with: a long list's rows leave as its vouchers come.
    rows.Items[i] = sirerow::ProposalItem();
  }
  return out;
}

}  // namespace qv::siredraft
