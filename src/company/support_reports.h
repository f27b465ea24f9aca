#pragma once
// Support reports ("bug" and "feedback") sent from the page, kept per
// account. Reports are only ever inserted.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace qv::company {

class Store;

const base::Error& ErrSupportReportEmpty();        // "por favor escribe el detalle del reporte o comentario"
const base::Error& ErrSupportReportInvalidType();  // "tipo de reporte inválido (use 'bug' o 'feedback')"
const base::Error& ErrSupportScreenshotTooBig();   // "la captura adjunta supera el tamaño máximo permitido (2 MB)"

inline constexpr size_t kSupportTitleMax = 240;             // bytes, cut on a character boundary
inline constexpr size_t kSupportDescriptionMax = 8000;      // bytes, cut on a character boundary
inline constexpr size_t kSupportScreenshotMax = 2'800'000;  // bytes of the data URL

struct CreateSupportReportInput {
  std::string AccountUsername;
  std::string ReportType;
  std::string CompanyRUC;
  std::string CompanyName;
  std::string ModuleID;
  std::string Category;
  std::string Severity;
  int Rating = 0;
  std::string Title;
  std::string Description;
  std::string ScreenshotData;
  // The technical context as a JSON object text; empty or "{}" for none.
  std::string DiagnosticsJSON;
};

struct SupportReport {
  std::int64_t ID = 0;
  std::string AccountUsername;
  std::string ReportType;
  std::string CompanyRUC;
  std::string CompanyName;
  std::string ModuleID;
  std::string Category;
  std::string Severity;
  int Rating = 0;
  std::string Title;
  std::string Description;
  bool HasScreenshot = false;
  std::string DiagnosticsJSON;  // object text; empty when absent
  std::string Status;
  std::string CreatedAt;

  // Empty texts, a zero rating and absent diagnostics are left out.
  base::Json ToJSON() const;
};

base::Result<SupportReport> CreateSupportReport(const base::Context& ctx, Store* store, CreateSupportReportInput in);
// The account's reports, newest first; limit outside 1..100 means 20.
base::Result<std::vector<SupportReport>> ListSupportReports(const base::Context& ctx, Store* store,
                                                            std::string_view account, int limit);

}  // namespace qv::company
