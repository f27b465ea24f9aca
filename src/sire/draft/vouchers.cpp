#include "sire/draft/vouchers.h"

#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/memory.h"

namespace qv::siredraft {

base::Result<std::vector<records::Comprobante>> DraftVouchers(Store& store, const base::Context& ctx, const Key& key,
                                                              const std::vector<std::string>& ids) {
  // The rows are read only as far as their vouchers, and each voucher is
  // made from its row where it lies: a long register's rows are never
  // moved into their order, nor into the order asked for.
  sirepreview::Preview vouchers;
  vouchers.Book = key.Book;
  vouchers.Period = key.Period;
  std::vector<records::Comprobante> out;
  QV_TRY(store.VisitLatest(
      ctx, key, sirerow::RowValues::kVoucher, [&](std::span<sirerow::ProposalItem* const> rows) -> base::Status {
        std::unordered_map<std::string_view, std::size_t> byID;
        byID.reserve(rows.size());
        for (std::size_t j = 0; j < rows.size(); ++j) byID.emplace(rows[j]->DraftRowID.view(), j);
        std::vector<char> taken(rows.size(), 0);
        base::ReserveLarge(out, ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
          const auto found = byID.find(ids[i]);
          if (found == byID.end() || taken[found->second]) {
            return base::Fail(base::ErrorKind::kInvalidInput, "identificadores de filas inválidos o repetidos");
          }
          taken[found->second] = 1;
          out.push_back(vouchers.VoucherOf(*rows[found->second], i));
          out.back().RowIndex = static_cast<std::int64_t>(i);
        }
        return base::Ok();
      }));
  return out;
}

}  // namespace qv::siredraft
