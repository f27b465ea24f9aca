#pragma once
// What the writer, the decoder and the fast path of the row format share:
// how a table's keys map to an item's values, how a row's fields travel and
// are kept, and the errors that name what does not read. Internal to
// sire/rowformat.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "sire/row/proposal_item.h"
#include "sire/rowformat/row_format.h"

namespace qv::sirerow::format {

inline constexpr std::string_view kItemContext = "comprobante de propuesta";

// A value of the wrong type, worded as the member reader words its own.
base::Error BadField(std::string_view key, const char* type);
base::Error BadTable(std::string_view what);
// A changed row that cannot be taken, said to the person who sent it.
base::Error RefusedChangeError(size_t at, std::string_view what);

// What one position of a table's rows holds, by its key.
struct Slot {
  enum Kind { kIgnored, kText, kExcluded, kFields } kind = kIgnored;
  TextMember Member = nullptr;
};
Slot SlotOf(std::string_view key);
// The slots of ItemTableKeys(), in its order: how the keys of a changed
// row (SentChange) are read and applied.
const std::vector<Slot>& TableSlots();
inline constexpr size_t kNoKey = static_cast<size_t>(-1);
// The place of key in ItemTableKeys(); kNoKey when no row has it.
size_t TableKeyIndex(std::string_view key);
// The values a voucher is made from (RowValues::kVoucher), beside the
// row's identifier and origin.
bool VoucherMember(TextMember m);

// Rows decoded in numbers keep their fields in shared buffers of about
// 4 MiB, each row a view of its line there (fields joined by a unit
// separator), as a proposal's rows are views of its text: a field list of
// its own costs a row more than its fields. A row whose fields would not
// cut back as given (untrimmed, or holding the separator) keeps its own.
class FieldPacker {
 public:
  FieldList Pack(const std::vector<std::string_view>& fields) {
    if (fields.empty()) return {};
    size_t bytes = fields.size() - 1;
    for (std::string_view f : fields) {
      if (f.find(kSep) != std::string_view::npos || base::TrimSpace(f).size() != f.size()) {
        return FieldList::Of(fields);
      }
      bytes += f.size();
    }
    if (!buf_ || buf_->text.size() + bytes + 1 > buf_->text.capacity()) {
      if (buf_) shared_ = nullptr;
      buf_ = std::make_shared<FieldList::Buffer>();
      buf_->text.reserve(std::max(kChunk, bytes + 1));
    }
    const size_t off = buf_->text.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) buf_->text += kSep;
      buf_->text.append(fields[i]);
    }
    buf_->text += '\n';
    if (!shared_) shared_ = buf_;
    return FieldList::View(shared_, off, bytes, fields.size(), kSep);
  }

 private:
  static constexpr char kSep = '\x1f';
  static constexpr size_t kChunk = size_t{4} << 20;
  // The buffer being filled; rows share it once made (its text never
  // moves: appends stay within the capacity reserved).
  std::shared_ptr<FieldList::Buffer> buf_;
  std::shared_ptr<const FieldList::Buffer> shared_;
};

// In a table, a row's fields travel as one text, joined by '|' (SUNAT's
// own separator, which no field of its files holds): 42 short texts cost a
// reader, the page above all, several times what one does. A row with
// fewer than two fields, or with one holding the separator, keeps the
// list (so a text is never mistaken for an empty list).
inline constexpr char kFieldJoin = '|';
// The fields of a table's joined text, into out.
inline const std::vector<std::string_view>& JoinedFields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  for (size_t at = 0;;) {
    const size_t end = line.find(kFieldJoin, at);
    out.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}
inline std::vector<std::string_view> JoinedFields(std::string_view line) {
  std::vector<std::string_view> out;
  JoinedFields(line, out);
  return out;
}

// Where the JSON text that opens at i (a text) ends: past its closing
// quote; npos when it does not close.
inline size_t TextEnd(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\')
      ++i;
    else if (t[i] == '"')
      return i + 1;
  }
  return std::string_view::npos;
}

// Where the object or list that opens at i ends (past its closing bracket),
// telling texts from structure only; npos when it does not close.
inline size_t CompositeEnd(std::string_view t, size_t i) {
  size_t depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = TextEnd(t, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

// The fast path: a table laid out as AppendItemTable writes it, read a byte
// at a time; nothing when the text holds anything else. With sent, rows
// given by their identifier alone, or by it and their changed values, are
// taken and listed there; without, a changed row is refused.
std::optional<std::vector<ProposalItem>> ScanTable(std::string_view text, RowValues values, SentRows* sent = nullptr);

// The decoder of a table's document. Rows given by their identifier alone
// are taken when kept is given (their places listed there), rows given by
// their identifier and changed values when changed is.
base::Result<std::vector<ProposalItem>> TableFromJSON(const base::Json& j, std::vector<size_t>* kept,
                                                      std::vector<SentChange>* changed);

}  // namespace qv::sirerow::format
