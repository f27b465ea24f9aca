#include <deque>

#include "base/memory.h"
#include "base/text.h"
#include "sire/rowformat/format_parts.h"

namespace qv::sirerow::format {

namespace {

// Reads a table laid out as AppendItemTable writes it ({"keys":[...],
// "rows":[...]}, nothing else) a byte at a time, without a tokenizer's
// copy of every value: the store reads its drafts of 200,000 rows this way
// on every open and save. Anything it does not expect (another layout, a
// number in a slot that holds text, a malformed text) makes it give up,
// and the caller reads the text with the decoder, which says why.
class TableScanner {
 public:
  // With sent, rows given by their identifier alone, or by it and their
  // changed values, are taken and listed there; without, such a row is
  // refused.
  TableScanner(std::string_view text, RowValues values, SentRows* sent = nullptr)
      : t_(text), values_(values), sent_(sent) {}

  std::optional<std::vector<ProposalItem>> Read() {
    if (!lit('{') || !keyIs("keys") || !lit('[')) return std::nullopt;
    if (!lit(']')) {
      do {
        std::string_view k;
        if (!str(k)) return std::nullopt;
        Slot s = SlotOf(k);
        if (values_ == RowValues::kVoucher && s.kind == Slot::kText && !VoucherMember(s.Member)) s = Slot{};
        slots_.push_back(s);
      } while (lit(','));
      if (!lit(']')) return std::nullopt;
    }
    if (!lit(',') || !keyIs("rows") || !lit('[')) return std::nullopt;
    std::vector<ProposalItem> items;
    // The rows are counted first: a long table's items are made in place
    // once, not moved each time the list grows.
    if (const auto rows = countRows()) base::ReserveLarge(items, *rows);
    if (!lit(']')) {
      do {
        ProposalItem& row = items.emplace_back();
        if (!readRow(row, items.size() - 1)) return std::nullopt;
      } while (lit(','));
      if (!lit(']')) return std::nullopt;
    }
    if (!lit('}')) return std::nullopt;
    ws();
    if (i_ != t_.size()) return std::nullopt;
    return items;
  }

 private:
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
  }
  bool lit(char c) {
    ws();
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool keyIs(std::string_view k) {
    std::string_view got;
    return str(got) && got == k && lit(':');
  }
  // A text: a view of the input when it holds no escapes, else decoded
  // into storage that lasts until the next row.
  bool str(std::string_view& out) {
    if (!lit('"')) return false;
    const size_t start = i_;
    bool wide = false;  // bytes past ASCII: checked as UTF-8, as the parser does
    for (; i_ < t_.size(); ++i_) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        out = t_.substr(start, i_ - start);
        ++i_;
        return !wide || base::ValidUTF8(out);
      }
      if (c == '\\') break;
      if (c < 0x20) return false;
      wide |= c >= 0x80;
    }
    if (i_ >= t_.size()) return false;
    std::string& buf = decoded_.emplace_back(t_.substr(start, i_ - start));
    while (i_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[i_++]);
      if (c == '"') {
        out = buf;
        return base::ValidUTF8(out);
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        buf += static_cast<char>(c);
        continue;
      }
      if (i_ >= t_.size()) return false;
      switch (t_[i_++]) {
        case '"':
          buf += '"';
          break;
        case '\\':
          buf += '\\';
          break;
        case '/':
          buf += '/';
          break;
        case 'b':
          buf += '\b';
          break;
        case 'f':
          buf += '\f';
          break;
        case 'n':
          buf += '\n';
          break;
        case 'r':
          buf += '\r';
          break;
        case 't':
          buf += '\t';
          break;
        case 'u':
          // What the writer escapes besides ('<', '>', '&', controls,
          // U+2028/9 and what was not UTF-8) and what other writers do.
          if (!codePoint(buf)) return false;
          break;
        default:
          return false;  // the general parser says why
      }
    }
    return false;
  }
  // The four hex digits of a \u escape (past the 'u'), and the low half
  // that must follow a high surrogate, appended as UTF-8. A lone surrogate
  // fails, as it does in the general parser.
  bool hex4(uint32_t& v) {
    if (t_.size() - i_ < 4) return false;
    v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char h = t_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        v |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        v |= static_cast<uint32_t>(h - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  bool codePoint(std::string& buf) {
    uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = 0;
      if (t_.substr(i_, 2) != "\\u") return false;
      i_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    base::AppendUTF8(buf, static_cast<char32_t>(cp));
    return true;
  }
  bool readRow(ProposalItem& row, size_t at) {
    decoded_.clear();
    ws();
    if (i_ < t_.size() && t_[i_] == '"') {
      // A kept row: its identifier alone.
      std::string_view id;
      if (!str(id)) return false;
      row.DraftRowID = id;
      if (sent_) sent_->Kept.push_back(at);
      return true;
    }
    if (i_ < t_.size() && t_[i_] == '{') return sent_ && readChange(row, at);
    if (!lit('[')) return false;
    if (lit(']')) return true;
    size_t pos = 0;
    do {
      const Slot s = pos < slots_.size() ? slots_[pos] : Slot{};
      ++pos;
      if (!value(row, s)) return false;
    } while (lit(','));
    return lit(']');
  }
  // A changed row: its identifier and the values that changed, each key
  // once. A key no row has is left to the decoder, which names it.
  bool readChange(ProposalItem& row, size_t at) {
    ++i_;
    std::uint64_t keys = 0;
    if (!lit('}')) {
      do {
        std::string_view k;
        if (!str(k) || !lit(':')) return false;
        const size_t key = TableKeyIndex(k);
        if (key == kNoKey || (keys >> key & 1) != 0) return false;
        keys |= std::uint64_t{1} << key;
        // A change to null is no value a row can take: the decoder says so.
        ws();
        if (i_ < t_.size() && t_[i_] == 'n') return false;
        if (!value(row, TableSlots()[key])) return false;
      } while (lit(','));
      if (!lit('}')) return false;
    }
    if ((keys & 1) == 0 || row.DraftRowID.empty()) return false;
    sent_->Changed.push_back({at, keys});
    return true;
  }
  // One value of a row, put where its slot says.
  bool value(ProposalItem& row, const Slot& s) {
    ws();
    if (i_ >= t_.size()) return false;
    const char c = t_[i_];
    if (c == '"') {
      std::string_view v;
      if (!str(v)) return false;
      if (s.kind == Slot::kText) {
        row.*s.Member = v;
      } else if (s.kind == Slot::kFields) {
        JoinedFields(v, fields_);
        // A voucher reads the first field alone (a sale's RUC).
        if (values_ == RowValues::kVoucher) fields_.resize(1);
        row.Fields = packer_.Pack(fields_);
      } else if (s.kind != Slot::kIgnored) {
        return false;
      }
    } else if (c == 't' || c == 'f') {
      const bool b = c == 't';
      if (!word(b ? "true" : "false")) return false;
      if (s.kind == Slot::kExcluded)
        row.Excluded = b;
      else if (s.kind != Slot::kIgnored)
        return false;
    } else if (c == 'n') {
      if (!word("null")) return false;
    } else if (c == '[' && s.kind == Slot::kFields) {
      ++i_;
      fields_.clear();
      if (!lit(']')) {
        do {
          std::string_view f;
          if (!str(f)) return false;
          // A voucher reads the first field alone (a sale's RUC).
          if (values_ == RowValues::kAll || fields_.empty()) fields_.push_back(f);
        } while (lit(','));
        if (!lit(']')) return false;
      }
      row.Fields = packer_.Pack(fields_);
    } else {
      return false;
    }
    return true;
  }

  // The rows of the list that opens here, counted by its structure alone;
  // nothing when it does not close.
  std::optional<size_t> countRows() const {
    size_t i = i_;
    while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\n' || t_[i] == '\r' || t_[i] == '\t')) ++i;
    if (i >= t_.size() || t_[i] == ']') return 0;
    size_t rows = 0;
    while (i < t_.size()) {
      const char c = t_[i];
      const size_t end = c == '"'               ? TextEnd(t_, i)
                         : c == '[' || c == '{' ? CompositeEnd(t_, i)
                                                : std::string_view::npos;
      if (end == std::string_view::npos) return std::nullopt;
      ++rows;
      i = end;
      while (i < t_.size() && t_[i] != ',' && t_[i] != ']') ++i;
      if (i >= t_.size() || t_[i] == ']') return rows;
      ++i;
      while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\n' || t_[i] == '\r' || t_[i] == '\t')) ++i;
    }
    return std::nullopt;
  }

  std::string_view t_;
  RowValues values_;
  SentRows* sent_;
  size_t i_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::string_view> fields_;
  std::deque<std::string> decoded_;  // the row's texts that held escapes
  FieldPacker packer_;
};

}  // namespace

std::optional<std::vector<ProposalItem>> ScanTable(std::string_view text, RowValues values, SentRows* sent) {
  return TableScanner(text, values, sent).Read();
}

}  // namespace qv::sirerow::format
