#pragma once
// The reader's steps, for its own files and tests.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "sire/preview/sirepreview.h"

namespace qv::sirepreview {

// UTF-8 (a BOM dropped), UTF-16 by its BOM, else UTF-8 when valid and
// Windows-1252 otherwise.
base::Result<std::string> decodeText(std::string bytes);
// '|', ';', ',' or '\t': the most frequent outside quotes in the first five
// lines, earlier in that order on a tie, '|' when none appears.
char detectSeparator(std::string_view text);
// Lenient delimited records, one at a time: trimmed fields, empty lines and
// all-empty records dropped. A field that starts with a quote is quoted: ""
// is a quote, a quote before a separator or line end closes it, any other
// quote is literal, and it may span lines.
class recordReader {
 public:
  // Reads text from its byte from on (the start of a line).
  recordReader(std::string_view text, char sep, size_t from = 0) : text_(text), sep_(sep), i_(from) {}
  // For a text without quotes: of a record that fills one of its first n
  // fields, only those are cut; the rest are counted.
  void CutOnly(size_t n) { cutOnly_ = n; }
  // Moves to the next record; false at the end of the text.
  bool Next();
  // The record's trimmed fields (the first CutOnly ones at most), valid
  // until the next call to Next.
  const std::vector<std::string_view>& Cells() const { return cells_; }
  // How many fields the record has.
  size_t FieldCount() const { return count_; }
  // Where the record's text starts and ends (its line feed left out).
  size_t Begin() const { return begin_; }
  size_t End() const { return end_; }
  // The record as a row: a view of its text in shared (which holds the
  // text read) when plain, else a copy of its fields.
  sirerow::FieldList Row(const std::shared_ptr<const sirerow::FieldList::Buffer>& shared) const {
    if (!plain_) return sirerow::FieldList::Of(cells_);
    return sirerow::FieldList::View(shared, begin_, end_ - begin_, count_, sep_);
  }

 private:
  bool readRecord();
  struct quotedSpan {
    size_t cell, off, len;  // the text of cells_[cell] in quoted_
  };
  std::string_view text_;
  char sep_;
  size_t i_ = 0;
  size_t begin_ = 0, end_ = 0;
  bool plain_ = true;  // no quoted field: the text cut at the separator gives cells_
  size_t cutOnly_ = SIZE_MAX;
  size_t count_ = 0;
  std::vector<quotedSpan> quotedSpans_;
  std::string quoted_;
  std::vector<std::string_view> cells_;
};
// Every record of text (recordReader), each owning its fields.
std::vector<sirerow::FieldList> parseDelimited(std::string_view text, char sep);
// True unless the first field is made only of digits (a RUC starts data).
bool looksLikeHeader(std::span<const std::string_view> record);
bool looksLikeHeader(const sirerow::FieldList& record);
// A report's marks in the first twelve lines.
bool contentLooksLikeReport(std::string_view text);
// Fields per line of the first twenty non-empty lines, minus 1000 for a
// report; -2000 when nothing can be counted.
double scoreText(std::string_view baseName, std::string_view text);
// Zero once signs, zeros, points, commas and blanks are stripped from the ends.
bool isZeroAmount(std::string_view value);

inline constexpr double kUnreadableScore = -2000;

}  // namespace qv::sirepreview
