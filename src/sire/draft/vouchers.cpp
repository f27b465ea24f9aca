#include "sire/draft/vouchers.h"

#include <string_view>
#include <utility>

#include "base/memory.h"
#include "sire/rowformat/row_format.h"

namespace qv::siredraft {

base::Result<std::vector<records::Comprobante>> DraftVouchers(Store& store, const base::Context& ctx, const Key& key,
                                                              const std::vector<std::string>& ids) {
  // The rows are read only as far as their vouchers, and each voucher is
  // made from its row where it lies: a long register's rows are never
  // moved into their order, nor into the order asked for.
  sirepreview::Preview vouchers;
  vouchers.Book = key.Book;
  vouchers.Period = key.Period;
  const std::vector<std::string_view> views(ids.begin(), ids.end());
  std::vector<records::Comprobante> out;
  QV_TRY(store.VisitLatest(ctx, key, sirerow::RowValues::kVoucher,
                           [&](std::span<sirerow::ProposalItem* const> rows) -> base::Status {
                             QV_ASSIGN_OR_RETURN(const std::vector<std::size_t> found, MatchRowIDs(rows, views));
                             base::ReserveLarge(out, ids.size());
                             for (std::size_t i = 0; i < ids.size(); ++i) {
                               out.push_back(vouchers.VoucherOf(*rows[found[i]], i));
                               out.back().RowIndex = static_cast<std::int64_t>(i);
                             }
                             return base::Ok();
                           }));
  return out;
}

}  // namespace qv::siredraft
