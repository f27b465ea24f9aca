#pragma once
// The outputs of a liquidation: the accountant's one-sheet workbook of the
// PDT 0621 boxes, the same rows as an A4 PDF, and a short summary for the
// client with a link that opens WhatsApp on it. The workbook and the PDF
// share one list of row definitions, so both always show the same rows.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "taxes/model.h"

namespace qv::taxes {

struct excelRowDef {
  std::string label;
  std::string section;  // empty, or the heading's colour RRGGBB
  bool isBold = false;
  bool isBig = false;
  bool hasBase = false;
  double baseVal = 0;
  bool isPct = false;
  bool hasTrib = false;
  double tribVal = 0;
};

// The 45 rows of the reports with their values.
std::vector<excelRowDef> buildExcelRowDefinitions(const PreliminarImpuestos& p);

// Whole soles with "," every three digits: 1234567.5 -> "1,234,568".
std::string formatMiles(double v);

base::Result<std::string> ExportToExcel(const PreliminarImpuestos& p);
base::Result<std::string> ExportToPDF(const PreliminarImpuestos& p);

struct WhatsAppSummary {
  std::string Telefono;
  std::string Mensaje;
  std::string URL;

  base::Json ToJSON() const;
};

// host: the send endpoint's host name (net::Host::kWhatsApp).
WhatsAppSummary BuildWhatsAppMessage(const PreliminarImpuestos& p, std::string_view phone, std::string_view host);

}  // namespace qv::taxes
