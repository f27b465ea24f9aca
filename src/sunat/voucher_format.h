#pragma once
// How vouchers are written for SUNAT's voucher query API: the query type of
// credit and debit notes, the checks before a query, and the reader of item
// descriptions and vehicle plates in a UBL voucher.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/records.h"

namespace qv::sunat {

// The type as the query API wants it: credit and debit notes become
// "F7"/"B7" and "F8"/"B8" by their series.
std::string QueryTipo(std::string_view tipo, std::string_view serie);

// Refuses a voucher whose fields cannot safely go into a query address:
// RUC of 11 digits, type, series and number of letters and digits, book
// "1" or "2" (empty is "1"). trimLibro: the description address trims it.
base::Status ValidateVoucherForQuery(const records::Comprobante& c, bool trimLibro = false);

// Adds the trimmed value unless it is empty or already present ignoring
// letter case (Unicode simple folding). First appearance wins.
void appendUnique(std::vector<std::string>& list, std::string_view value);

struct UBLDescription {
  std::string Description;  // joined by "; "
  std::string Plate;        // joined by "; "
};
// Item descriptions, allowance reasons and vehicle plates of a UBL invoice,
// credit note or debit note.
base::Result<UBLDescription> ExtractUBLDescription(std::string_view xml);

}  // namespace qv::sunat
