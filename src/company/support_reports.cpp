/*
 * Takes in users' support reports and reads them back per account. Input is trimmed, checked, cut
 * to size and given defaults before a single insert, and the report returned carries the stored
 * values plus the new row id. Account names go through NormalizeAccount on both the write and the
 * read, so the two sides agree on the spelling. Screenshot data is written to the table but never
 * read back: a SupportReport only knows whether there is one.
 */
#include "company/support_reports.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "company/account.h"
#include "company/store.h"

namespace qv::company {

using base::Fail;
using base::Json;
using base::Result;

namespace {

constexpr std::string_view kUnavailable = "base de datos local no disponible";

}  // namespace

const base::Error& ErrSupportReportEmpty() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kInvalidInput, "por favor escribe el detalle del reporte o comentario");
  return e;
}
const base::Error& ErrSupportReportInvalidType() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kInvalidInput, "tipo de reporte inválido (use 'bug' o 'feedback')");
  return e;
}
const base::Error& ErrSupportScreenshotTooBig() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kInvalidInput,
                                                     "la captura adjunta supera el tamaño máximo permitido (2 MB)");
  return e;
}

Json SupportReport::ToJSON() const {
  Json j = Json::object();
  j["id"] = ID;
  j["account_username"] = AccountUsername;
  j["report_type"] = ReportType;
  if (!CompanyRUC.empty()) j["company_ruc"] = CompanyRUC;
  if (!CompanyName.empty()) j["company_name"] = CompanyName;
  if (!ModuleID.empty()) j["module_id"] = ModuleID;
  if (!Category.empty()) j["category"] = Category;
  if (!Severity.empty()) j["severity"] = Severity;
  if (Rating != 0) j["rating"] = Rating;
  if (!Title.empty()) j["title"] = Title;
  j["description"] = Description;
  j["has_screenshot"] = HasScreenshot;
  if (!DiagnosticsJSON.empty()) {
    auto d = base::ParseJSON(DiagnosticsJSON);
    if (d && d->is_object() && !d->empty()) j["diagnostics"] = std::move(*d);
  }
  j["status"] = Status;
  j["created_at"] = CreatedAt;
  return j;
}

// Nothing is written until the type, the text and the screenshot size have passed, in that order,
// so the first failing check decides the error.
Result<SupportReport> CreateSupportReport(const base::Context& ctx, Store* store, CreateSupportReportInput in) {
  if (!store || !store->DB()) return Fail(base::ErrorKind::kInternal, std::string(kUnavailable));
  SupportReport r;
  r.ReportType = base::ToLowerASCII(base::TrimSpace(in.ReportType));
  if (r.ReportType != "bug" && r.ReportType != "feedback") return Fail(ErrSupportReportInvalidType());

  const std::string description = base::Trim(in.Description);
  const std::string title = base::Trim(in.Title);
  if (description.empty() && title.empty()) return Fail(ErrSupportReportEmpty());
  r.Title = base::CutUTF8(title, kSupportTitleMax);
  // A report with only a title uses it as its description too, taken before the title's cut: a
  // 300-byte title is stored as at most 240 bytes of title and all 300 of description.
  r.Description = base::CutUTF8(description.empty() ? title : description, kSupportDescriptionMax);

  std::string shot = base::Trim(in.ScreenshotData);
  // Size is judged before form, so oversized data is refused even when it is no image. Base64
  // turns 3 bytes into 4: a 2 MiB image takes 2,796,204 characters, which leaves 3,796 for the
  // URL's prefix.
  if (shot.size() > kSupportScreenshotMax) return Fail(ErrSupportScreenshotTooBig());
  // Anything that does not start with the 11-byte prefix is dropped without an error, and the
  // report is still saved.
  if (!shot.empty() && (shot.size() < 11 || !shot.starts_with("data:image/"))) shot.clear();
  r.HasScreenshot = !shot.empty();

  // An out-of-range rating such as 7 becomes 0, which ToJSON treats as no rating.
  r.Rating = (in.Rating >= 0 && in.Rating <= 5) ? in.Rating : 0;

  // The column gets "{}" when there is nothing usable, while the returned report keeps an empty
  // text, just as ListSupportReports gives it back.
  std::string diagnostics = "{}";
  {
    auto d = base::ParseJSON(in.DiagnosticsJSON);
    if (d && d->is_object() && !d->empty()) {
      diagnostics = base::EncodeJSON(*d);
      r.DiagnosticsJSON = diagnostics;
    }
  }
  r.AccountUsername = NormalizeAccount(in.AccountUsername);
  r.CreatedAt = base::FormatRFC3339(store->TimeSource()->Now(), base::Zone::kUTC);
  r.Category = base::Trim(in.Category);
  r.Severity = base::Trim(in.Severity);
  // Each default belongs to one type: a bug without severity gets "media", but its empty category
  // stays empty.
  if (r.ReportType == "bug" && r.Severity.empty()) r.Severity = "media";
  if (r.ReportType == "feedback" && r.Category.empty()) r.Category = "mejora";
  r.CompanyRUC = base::Trim(in.CompanyRUC);
  r.CompanyName = base::Trim(in.CompanyName);
  r.ModuleID = base::Trim(in.ModuleID);
  // The insert below writes this status as a literal, so both must change together.
  r.Status = "ENVIADO";

  auto lease = store->DB()->Acquire(ctx);
  if (!lease) return Fail(base::Wrap(lease.error(), "guardando reporte de soporte"));
  auto n = lease->Exec(
      "INSERT INTO support_reports (account_username, report_type, company_ruc, company_name, module_id, category, "
      "severity, rating, title, description, screenshot_data, diagnostics_json, status, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'ENVIADO', ?)",
      r.AccountUsername, r.ReportType, r.CompanyRUC, r.CompanyName, r.ModuleID, r.Category, r.Severity, r.Rating,
      r.Title, r.Description, shot, diagnostics, r.CreatedAt);
  if (!n) return Fail(base::Wrap(n.error(), "guardando reporte de soporte"));
  // Read on the lease that did the insert, since SQLite keeps the last row id per connection.
  r.ID = lease->LastInsertRowId();
  return r;
}

Result<std::vector<SupportReport>> ListSupportReports(const base::Context& ctx, Store* store, std::string_view account,
                                                      int limit) {
  std::vector<SupportReport> out;
  if (!store || !store->DB()) return out;
  const std::string acct = NormalizeAccount(account);
  if (limit < 1 || limit > 100) limit = 20;
  auto lease = store->DB()->Acquire(ctx);
  if (!lease) {
    if (lease.error().Is(db::ErrClosed())) return out;
    return Fail(base::Wrap(lease.error(), "listando reportes de soporte"));
  }
  // The screenshot is reduced to 0 or 1 in SQL, so listing does not load image data. The column
  // order must match the indexes 0 to 14 read below.
  auto st = lease->Query(
      "SELECT id, account_username, report_type, company_ruc, company_name, module_id, category, severity, rating, "
      "title, description, CASE WHEN screenshot_data <> '' THEN 1 ELSE 0 END, diagnostics_json, status, created_at "
      "FROM support_reports WHERE account_username = ? ORDER BY id DESC LIMIT ?",
      acct, limit);
  if (!st) return Fail(base::Wrap(st.error(), "listando reportes de soporte"));
  while (true) {
    auto row = st->Next();
    if (!row) return Fail(base::Wrap(row.error(), "iterando reportes"));
    if (!*row) break;
    SupportReport r;
    r.ID = st->Int(0);
    r.AccountUsername = st->Text(1);
    r.ReportType = st->Text(2);
    r.CompanyRUC = st->Text(3);
    r.CompanyName = st->Text(4);
    r.ModuleID = st->Text(5);
    r.Category = st->Text(6);
    r.Severity = st->Text(7);
    r.Rating = static_cast<int>(st->Int(8));
    r.Title = st->Text(9);
    r.Description = st->Text(10);
    r.HasScreenshot = st->Int(11) == 1;
    const std::string diag = st->Text(12);
    if (!diag.empty() && diag != "{}") {
      auto d = base::ParseJSON(diag);
      if (d && d->is_object()) r.DiagnosticsJSON = base::EncodeJSON(*d);
    }
    r.Status = st->Text(13);
    r.CreatedAt = st->Text(14);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace qv::company
