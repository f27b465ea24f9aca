#pragma once
// The fee-receipt workbooks handed to the user: the report of a list of
// receipts with its totals by currency, and the empty import template of a
// mode. Both are built whole in memory and returned as bytes.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "rxh/record.h"

namespace qv::rxh {

struct ReportInfo {
  std::string RUC;
  std::string RazonSocial;
  std::string Modo;
  std::string PeriodoLabel;
  base::SysTime GeneratedAt{};  // shown in Lima's time
};

// The period the receipts themselves carry, for the report's label: the one
// they share, or the first and last of those they span ("202509-202510");
// "" when none carries one.
std::string RecordsPeriod(const std::vector<ReciboRecord>& records);

// The report; a text longer than a cell holds is refused (kInvalidInput)
// naming its member in the request: "items[3].descripcion", or "periodo"
// for the label.
base::Result<std::string> BuildReportXLSX(const ReportInfo& info, const std::vector<ReciboRecord>& records);
base::Result<std::string> BuildTemplateXLSX(std::string_view modo);

}  // namespace qv::rxh
