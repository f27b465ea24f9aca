/*
 * Maps table keys to the item values they fill, and builds the Spanish errors for input that does
 * not read. SlotOf resolves one key; TableSlots holds its answers in ItemTableKeys() order, so an
 * index from TableKeyIndex also picks the slot. Of the errors, only a refused changed row carries
 * a RefusedChange payload.
 */
#include "sire/rowformat/format_parts.h"

#include <iterator>
#include <span>

namespace qv::sirerow::format {

base::Error BadField(std::string_view key, const char* type) {
  return base::Error::New(base::ErrorKind::kInvalidInput,
                          std::string(kItemContext) + ": \"" + std::string(key) + "\" debe ser " + type);
}

base::Error BadTable(std::string_view what) {
  return base::Error::New(base::ErrorKind::kInvalidInput, "tabla de comprobantes: " + std::string(what));
}

// The row is counted from 0 here and from 1 in the message: at = 1 reads "la fila 2".
base::Error RefusedChangeError(size_t at, std::string_view what) {
  return base::Error::WithPayload(base::ErrorKind::kInvalidInput,
                                  "la fila " + std::to_string(at + 1) + " " + std::string(what), RefusedChange{});
}

Slot SlotOf(std::string_view key) {
  if (key == "excluded") return {Slot::kExcluded, nullptr};
  if (key == "fields") return {Slot::kFields, nullptr};
  const std::span<const TextKey> lists[] = {kLeadingKeys, kExclusionKeys, kNamedKeys};
  for (const auto& list : lists) {
    for (const auto& [k, m] : list) {
      if (key == k) return Slot{Slot::kText, m};
    }
  }
  return {};
}

const std::vector<Slot>& TableSlots() {
  // Built on the first call, which the language makes thread-safe, then shared.
  static const std::vector<Slot> slots = [] {
    std::vector<Slot> out;
    for (const auto& k : ItemTableKeys()) out.push_back(SlotOf(k));
    return out;
  }();
  return slots;
}

size_t TableKeyIndex(std::string_view key) {
  const auto& keys = ItemTableKeys();
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return i;
  return kNoKey;
}
// SentChange::Keys has one bit per key; the 2 are "excluded" and "fields", which SlotOf matches
// outside the lists.
static_assert(std::size(kLeadingKeys) + std::size(kExclusionKeys) + std::size(kNamedKeys) + 2 <= 64,
              "a changed row's keys fit in one word");

bool VoucherMember(TextMember m) {
  static constexpr TextMember kVoucherMembers[] = {
      &ProposalItem::DraftRowID,   &ProposalItem::Origin, &ProposalItem::RUC,   &ProposalItem::RazonSocial,
      &ProposalItem::Fecha,        &ProposalItem::Tipo,   &ProposalItem::Serie, &ProposalItem::Numero,
      &ProposalItem::ImporteTotal, &ProposalItem::Moneda};
  // A voucher's exclusion and first field are not text members, so this test cannot cover them.
  for (TextMember v : kVoucherMembers)
    if (v == m) return true;
  return false;
}

}  // namespace qv::sirerow::format
