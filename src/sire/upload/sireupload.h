#pragma once
// The register files SUNAT's SIRE takes: one pipe-separated line per active
// voucher of a book (50 positions for sales, RVIE; 80 for purchases, RCE),
// checked line by line, zipped as a one-entry archive and identified by the
// archive's SHA-256. The replacement of SUNAT's proposal and the
// post-adjustment of a presented period are built here, in memory, from the
// rows of a register; nothing here writes a file or calls SUNAT.
//
// Pure: the same rows for the same company, book and period always give the
// same bytes, so a file shown to the user can be rebuilt and compared by
// hash before it is sent.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "sire/row/proposal_item.h"

namespace qv::sireupload {

using sirerow::ProposalItem;

// One problem of one line of a register file.
struct ValidationIssue {
  int Row = 0;    // 1-based line of the file (excluded rows are not lines)
  int Field = 0;  // 1-based position
  std::string Name;
  std::string Message;

  base::Json ToJSON() const;  // row, field, name, message
  bool operator==(const ValidationIssue&) const = default;
};

// A register file ready for SUNAT.
struct Artifact {
  std::string Book;    // "RVIE" or "RCE", as given
  std::string Period;  // "YYYYMM", as given
  std::string TXTName;
  std::string ZIPName;
  std::string TXT;                      // never serialised
  std::string ZIP;                      // never serialised
  std::string SHA256;                   // of ZIP, lower-case hexadecimal
  int Rows = 0;                         // lines written
  std::vector<ValidationIssue> Issues;  // every line's, in file order
  base::SysTime Generated{};

  // book, period, txt_name, zip_name, sha256, rows, issues (left out when
  // none), generated_at.
  base::Json ToJSON() const;
};

// The replacement of SUNAT's proposal: CAR codes emptied. Row problems are
// never errors: they come back in Issues and the caller decides. Errors:
// "libro inválido; use RCE o RVIE", "el RUC debe tener 11 dígitos",
// base::kPeriodFormatMessage, "no hay comprobantes activos para
// generar el reemplazo", and the archive's ("creando TXT dentro del ZIP:
// %w", "escribiendo TXT dentro del ZIP: %w", "cerrando ZIP: %w").
base::Result<Artifact> BuildReplacement(std::string_view book, std::string_view ruc, std::string_view business_name,
                                        std::string_view period, const std::vector<ProposalItem>& items);

// The post-adjustment: CAR codes kept; operation, content and currency are
// one digit each ("1" otherwise) and the correlative two digits. Also:
// "RUC o periodo inválido para ajuste posterior", "correlativo inválido".
base::Result<Artifact> BuildAdjustment(std::string_view book, std::string_view ruc, std::string_view business_name,
                                       std::string_view period, const std::vector<ProposalItem>& items,
                                       std::string_view operation, std::string_view content, std::string_view currency,
                                       std::string_view correlation);

// A deterministic archive with one deflated entry: no date, no extra field,
// sizes and CRC in a data descriptor.
base::Result<std::string> zipSingleFile(std::string_view entry_name, std::string_view bytes);

// SUNAT's file base names: "LE" RUC period "00" book code "02" "1112" for a
// replacement; "03", the three indicators, "2" and the correlative for a
// post-adjustment.
std::string replacementBaseName(std::string_view book, std::string_view ruc, std::string_view period);
base::Result<std::string> adjustmentBaseName(std::string_view book, std::string_view ruc, std::string_view period,
                                             std::string_view operation, std::string_view content,
                                             std::string_view currency, std::string_view correlation);

}  // namespace qv::sireupload
