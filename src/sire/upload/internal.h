#pragma once
// The line layouts of the two books and the steps of a build, for the
// module's own files and tests.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sire/upload/sireupload.h"

namespace qv::sireupload {

enum fieldClass {
  classGeneral = 0,  // text, pipes and line breaks cleaned
  classDate = 1,     // dd/mm/yyyy
  classAmount = 2,   // two decimals
  classRate = 3,     // the definition's decimals
  classEmpty = 4,    // CAR: written empty
  classText = 5,     // CLU: written empty, except in manual rows
};

struct fieldDefinition {
  int number = 0;  // 1-based position
  std::string name;
  fieldClass cls = classGeneral;
  bool required = false;
  int decimals = 0;
};

// The positions of a book in order ("RVIE": 50, "RCE": 80); any other text:
// "libro inválido; use RCE o RVIE".
base::Result<std::vector<fieldDefinition>> definitionsFor(std::string_view book);

// The item's line before formatting, count positions long: the raw row,
// then the company's RUC, name and period, then the item's named values at
// the book's positions. Views into the arguments, which must outlive it.
std::vector<std::string_view> overlayItem(std::string_view book, std::string_view ruc, std::string_view business_name,
                                          std::string_view period, const ProposalItem& item, size_t count);
// overlayItem into row, whose room is reused from line to line.
void overlayInto(std::vector<std::string_view>& row, std::string_view book, std::string_view ruc,
                 std::string_view business_name, std::string_view period, const ProposalItem& item, size_t count);

// The text written at a position, given its trimmed overlaid text and the
// whole overlaid row (for the currency of the exchange rate).
std::string formatField(const fieldDefinition& def, std::string_view text, const std::vector<std::string_view>& row,
                        std::string_view book);
// formatField appended to out.
void appendFormatted(std::string& out, const fieldDefinition& def, std::string_view text,
                     const std::vector<std::string_view>& row, std::string_view book);
// Every "|", carriage return and line feed as one blank, then trimmed.
std::string sanitizePipeField(std::string_view text);

// The issues of one overlaid row, in the order of the checks.
std::vector<ValidationIssue> validateRow(std::string_view book, const std::vector<std::string_view>& row,
                                         const std::vector<fieldDefinition>& defs, int row_number, std::string_view ruc,
                                         std::string_view period);

// Series of a utility receipt (type "14").
bool validUtilitySeries(std::string_view text);

struct parsedNumber {
  double value = 0;  // 0 when unreadable, an infinity when out of range
  bool ok = false;
};

// The common builder of both files.
base::Result<Artifact> buildArtifact(std::string_view book, std::string_view ruc, std::string_view business_name,
                                     std::string_view period, const std::vector<ProposalItem>& items,
                                     std::string_view base_name, bool keep_car);

}  // namespace qv::sireupload
