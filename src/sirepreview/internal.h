#pragma once
// The reader's steps, for its own files and tests.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sirepreview/sirepreview.h"

namespace qv::sirepreview {

// The trimmed field at pos, empty outside the row.
std::string_view field(const FieldList& row, size_t pos);
// The row builder, into a new item; the row becomes the item's Fields.
void buildProposalItem(ProposalItem& item, std::string_view book, FieldList row);

// UTF-8 (a BOM dropped), UTF-16 by its BOM, else UTF-8 when valid and
// Windows-1252 otherwise.
base::Result<std::string> decodeText(std::string bytes);
// '|', ';', ',' or '\t': the most frequent outside quotes in the first five
// lines, earlier in that order on a tie, '|' when none appears.
char detectSeparator(std::string_view text);
// Lenient delimited records: trimmed fields, empty lines and all-empty
// records dropped.
std::vector<FieldList> parseDelimited(std::string_view text, char sep);
// True unless the first field is made only of digits (a RUC starts data).
bool looksLikeHeader(const FieldList& record);
// A report's marks in the first twelve lines.
bool contentLooksLikeReport(std::string_view text);
// Fields per line of the first twenty non-empty lines, minus 1000 for a
// report; -2000 when nothing can be counted.
double scoreText(std::string_view baseName, std::string_view text);
// Zero once signs, zeros, points, commas and blanks are stripped from the ends.
bool isZeroAmount(std::string_view value);

inline constexpr double kUnreadableScore = -2000;

}  // namespace qv::sirepreview
