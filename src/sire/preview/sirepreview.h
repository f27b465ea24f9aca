#pragma once
// SUNAT's proposal of a register book (RVIE sales, RCE purchases) read out of
// its ZIP: a preview for the page, the vouchers download batches work on and
// the register rows (ProposalItem, sire/row) the whole tax month is built
// from.
//
// Stateless and pure: safe from any number of threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "records/records.h"
#include "sire/row/proposal_item.h"
#include "sunat/sire_records.h"

namespace qv::sirepreview {

// What the page is shown of a proposal, with every voucher and row.
struct Preview {
  std::string FileName;  // base name of the entry read
  std::vector<std::string> Headers;
  std::vector<std::vector<std::string>> Rows;  // at most kMaxPreviewRows
  std::vector<sirerow::ProposalItem> Items;    // every data row
  int64_t TotalRows = 0;
  bool Truncated = false;
  // The book ("RCE", "RVIE") and period read, which every voucher carries.
  // Not written as such: JSON gives them back through the vouchers.
  std::string Book;
  std::string Period;

  // The voucher of data row i (i < Items.size()), made from its item, which
  // holds every value of it: a proposal's rows are many and their vouchers
  // are wanted only by batches and JSON, never while reading.
  records::Comprobante VoucherAt(size_t i) const;
  // The voucher of row it as if it stood at place i.
  records::Comprobante VoucherOf(const sirerow::ProposalItem& it, size_t i) const;
  // The voucher of every data row; none when the book is not known.
  std::vector<records::Comprobante> Comprobantes() const;

  // Appends the compact JSON kept and sent of a preview: its name, headers,
  // shown rows, book, period and counts, and, when items is given, those
  // rows as a table of items ("items"); the vouchers are not written (they
  // are made from the rows). drain, when given, after each row.
  void AppendJSON(std::string& out, const sirerow::JSONDrain& drain = nullptr) const {
    AppendJSONWith(&Items, out, drain);
  }
  void AppendJSONWith(const std::vector<sirerow::ProposalItem>* items, std::string& out,
                      const sirerow::JSONDrain& drain = nullptr) const;
  // The preview of a document; "items" may be a list of item objects or a
  // table, and book and period, when not given, are those of the first
  // voucher.
  static base::Result<Preview> FromJSON(const base::Json& j);
  bool operator==(const Preview&) const = default;
};

inline constexpr size_t kMaxPreviewRows = 1000;
// What a proposal may hold, far beyond SUNAT's registers (36 to 80 fields a
// row; a company's month of vouchers in the thousands): a text beyond it is
// refused before its rows cost memory, storage and answers many times the
// size of the ZIP they came in.
inline constexpr size_t kMaxProposalFields = 200;
inline constexpr size_t kMaxProposalRows = 200000;
// What one row of the widest register (80 positions, the purchases book)
// takes at most with long names in letters of several bytes, its line feed
// included; and the text of the most rows at that width. A text is held to
// both as it inflates: to the whole, and to this width a line on average,
// so an entry that inflates far beyond its lines is refused early.
inline constexpr size_t kMaxProposalLineBytes = 1024;
inline constexpr size_t kMaxProposalTextBytes = kMaxProposalRows * kMaxProposalLineBytes;

struct ReadLimits {
  // The most the preview's stored form (its AppendJSON) may take; 0: no
  // bound. A proposal whose form surely takes more, by what its text alone
  // gives, fails with ErrStoredTooLarge as its text inflates, before any row
  // is built.
  size_t maxStoredBytes = 0;
  // What each row's identifier adds to it once stored, besides the digits
  // of the row's number.
  size_t rowIDBytes = 0;
};

// The sentinel of a preview refused for the size of its stored form.
const base::Error& ErrStoredTooLarge();

// Reads the proposal ZIP of book ("RCE" or "RVIE", exactly) for period,
// which is copied into every voucher. On failure the preview is empty; a
// row of more than kMaxProposalFields fields or more than kMaxProposalRows
// rows fail with kTooLarge, and so does a text of more than
// kMaxProposalTextBytes or of more than kMaxProposalLineBytes a line.
base::Result<Preview> FromZIP(std::string_view content, std::string_view book, std::string_view period,
                              const ReadLimits& limits = {});

}  // namespace qv::sirepreview
