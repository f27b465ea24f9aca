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
  // copied into the order asked for.
  QV_ASSIGN_OR_RETURN(Draft latest, store.Get(ctx, key, sirerow::RowValues::kVoucher));
  sirepreview::Preview rows;
  rows.Book = key.Book;
  rows.Period = key.Period;
  rows.Items = std::move(latest.Items);
  std::unordered_map<std::string_view, std::size_t> byID;
  byID.reserve(rows.Items.size());
  for (std::size_t j = 0; j < rows.Items.size(); ++j) byID.emplace(rows.Items[j].DraftRowID.view(), j);
  std::vector<char> taken(rows.Items.size(), 0);
  std::vector<records::Comprobante> out;
  base::ReserveLarge(out, ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto found = byID.find(ids[i]);
    if (found == byID.end() || taken[found->second]) {
      return base::Fail(base::ErrorKind::kInvalidInput, "identificadores de filas inválidos o repetidos");
    }
    taken[found->second] = 1;
    out.push_back(rows.VoucherOf(rows.Items[found->second], i));
    out.back().RowIndex = static_cast<std::int64_t>(i);
  }
  return out;
}

}  // namespace qv::siredraft
