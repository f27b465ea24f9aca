// The annual limits of the RER regime: one row of figures per company and
// month, the January-to-month summary with its level and reasons, and the
// LIMITES_RER verdict written into that month's closure and every later one.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/period.h"
#include "base/strings.h"
#include "rer/internal.h"
#include "rer/store.h"

namespace qv::rer {

namespace {

// The two bounds leave a band between them: sales of exactly 52'500'000 are still only an alert,
// and 52'500'001 are outside.
struct Limit {
  std::int64_t outside_above;  // outside the regime when greater
  std::int64_t alert_from;     // preventive alert when at least this
  // Shown to the user as it stands, in the summary's reasons and in the obligation's notes.
  const char* reason;
};

// Amounts are in cents, so 52'500'000 is S/ 525,000.00 and the alert starts at S/ 450,000.00. The
// text repeats the upper figure, so the two must change together.
constexpr Limit kSales{52'500'000, 45'000'000, "ingresos netos anuales superiores a S/ 525,000"};
constexpr Limit kPurchases{52'500'000, 45'000'000, "adquisiciones anuales superiores a S/ 525,000"};
// Compared with the largest month of the range, not with a sum as sales and purchases are.
constexpr Limit kFixedAssets{12'600'000, 10'800'000, "activos fijos computables superiores a S/ 126,000"};
// A head count, not cents: 9 and 10 raise the alert, 11 is outside.
constexpr Limit kWorkers{10, 9, "más de 10 trabajadores por turno"};
constexpr const char* kExcludedReason = "actividad excluida del RER";

// Year 2026 and month 3 give "202603", the form in which closures store their period.
std::string periodOf(int year, int month) {
  return base::Period(std::chrono::year(year) / std::chrono::month(static_cast<unsigned>(month))).str();
}

// Writes the summary's verdict into LIMITES_RER of the company's closure of
// period, when there is one and it is not closed; the closure then needs its
// dossier again, gets the event LIMITES_RECALCULADOS and a new version.
base::Status syncLimitObligation(const base::Context& ctx, db::Lease& tx, std::int64_t company_id,
                                 const std::string& period, const std::string& now, const AnnualLimits& s) {
  // Starts from the good verdict and lets the checks below lower it. The check for completeness
  // comes last, so its note replaces the one for being outside. No reason is lost, because Reasons
  // then holds both the crossed limits and the missing months.
  std::string_view status = kCompletado;
  std::string notes =
      s.Level == kLevelAlerta ? "Permanencia RER verificada con alerta preventiva" : "Permanencia RER verificada";
  if (s.Level == kLevelFuera) {
    status = kPendiente;
    notes = "No cumple condiciones del RER: " + base::Join(s.Reasons, "; ");
  }
  if (!s.Complete) {
    status = kPendiente;
    notes = "Control anual incompleto: " + base::Join(s.Reasons, "; ");
  }
  // The reference has a dash, as in "2026-03", unlike the period "202603".
  const std::string reference = fmt::format("{:04d}-{:02d}", s.Year, s.ThroughMonth);
  // The UPDATE writes this field in either case, so a verdict that falls back to pending does not
  // keep its former completion time.
  std::optional<std::string> completed;
  if (status == kCompletado) completed = now;
  auto n = tx.Exec(
      "UPDATE rer_obligations SET status = ?, source = 'CONTROL_LIMITES_RER', reference = ?, notes = ?, "
      "completed_at = ?, updated_at = ? WHERE code = 'LIMITES_RER' AND closure_id = "
      "(SELECT id FROM rer_closures WHERE company_id = ? AND period = ? AND status <> 'CERRADO')",
      status, reference, notes, completed, now, company_id, period);
  if (!n) return base::Fail(base::Wrap(n.error(), "sincronizando obligación LIMITES_RER"));
  // No row changed means the month has no open closure to update. That is normal, since
  // UpsertMonthlyLimits walks on to December whether or not the later months have closures.
  if (*n == 0) return base::Ok();

  // The UPDATE gives only a count, so the id is read separately. A missing row is an error here,
  // because the same transaction has just matched this closure.
  std::int64_t closure_id = 0;
  {
    auto st = tx.Query("SELECT id FROM rer_closures WHERE company_id = ? AND period = ?", company_id, period);
    if (!st) return base::Fail(st.error());
    auto row = st->Next();
    if (!row) return base::Fail(row.error());
    if (!*row) return base::Fail(db::ErrNoRows());
    closure_id = st->Int(0);
  }
  // Must come before the count below, which has to see EXPEDIENTE as pending again.
  if (auto st = internal::ResetExpediente(tx, closure_id, "Límites actualizados: regenere el expediente", now); !st) {
    return base::Fail(st.error());
  }
  if (auto st = AppendEvent(ctx, tx, closure_id, "LIMITES_RECALCULADOS", s.ToJSON(), now); !st) {
    return base::Fail(st.error());
  }
  std::int64_t unresolved = 0;
  {
    // Counts what still keeps the closure from being ready. A conditional obligation counts while
    // its applicability is undecided, while it applies and is not completed, or while it does not
    // apply but is not yet marked NO_APLICA. NULL needs its own test because a comparison with it
    // is never true in SQL.
    auto st = tx.Query(
        "SELECT COUNT(*) FROM rer_obligations WHERE closure_id = ? AND ("
        "(required = 1 AND status <> 'COMPLETADO') OR (conditional = 1 AND ("
        "applicable IS NULL OR (applicable = 1 AND status <> 'COMPLETADO') OR "
        "(applicable = 0 AND status <> 'NO_APLICA'))))",
        closure_id);
    if (!st) return base::Fail(base::Wrap(st.error(), "verificando obligaciones tras límites RER"));
    auto row = st->Next();
    if (!row) return base::Fail(base::Wrap(row.error(), "verificando obligaciones tras límites RER"));
    unresolved = *row ? st->Int(0) : 0;
  }
  // The version rises on every sync, even when the verdict stays the same, so a caller holding the
  // former version has to read the closure again.
  auto c = tx.Exec(
      "UPDATE rer_closures SET status = ?, version = version + 1, updated_at = ? WHERE id = ? AND status <> 'CERRADO'",
      unresolved > 0 ? kEnProceso : kListoParaCerrar, now, closure_id);
  if (!c) return base::Fail(base::Wrap(c.error(), "actualizando versión del expediente"));
  return base::Ok();
}

}  // namespace

base::Json MonthlyLimits::ToJSON() const {
  base::Json j = base::Json::object();
  j["company_id"] = CompanyID;
  j["period"] = Period;
  j["sales_cents"] = SalesCents;
  j["purchases_cents"] = PurchasesCents;
  j["fixed_assets_cents"] = FixedAssetsCents;
  j["workers_per_shift"] = WorkersPerShift;
  j["excluded_activity"] = ExcludedActivity;
  // Empty texts are left out of the object, so a reader must allow for a missing key.
  if (!Source.empty()) j["source"] = Source;
  if (!Reference.empty()) j["reference"] = Reference;
  return j;
}

base::Json AnnualLimits::ToJSON() const {
  base::Json j = base::Json::object();
  // Present only when the last month of the range has its own row.
  if (CurrentMonth) j["current_month"] = CurrentMonth->ToJSON();
  // Written even when empty, as [], unlike reasons, which is left out when there are none.
  j["missing_months"] = MissingMonths;
  j["complete"] = Complete;
  j["months_recorded"] = MonthsRecorded;
  j["company_id"] = CompanyID;
  j["year"] = Year;
  j["through_month"] = ThroughMonth;
  j["sales_cents"] = SalesCents;
  j["purchases_cents"] = PurchasesCents;
  j["fixed_assets_cents"] = FixedAssetsCents;
  j["max_workers_per_shift"] = MaxWorkersPerShift;
  j["has_excluded_activity"] = HasExcludedActivity;
  j["level"] = Level;
  if (!Reasons.empty()) j["reasons"] = Reasons;
  return j;
}

namespace internal {

// Expects month in 1 to 12. Running on the caller's lease lets UpsertMonthlyLimits see the row it
// has just written but not yet committed.
base::Result<AnnualLimits> AnnualLimitsQuery(db::Lease& lease, std::int64_t company_id, int year, int month) {
  AnnualLimits s;
  {
    // Sales and purchases add up over the months, while assets, workers and the excluded flag take
    // their highest value. COALESCE turns the NULL that SUM and MAX give over no rows into zero.
    auto st = lease.Query(
        "SELECT COALESCE(SUM(sales_cents), 0), COALESCE(SUM(purchases_cents), 0), "
        "COALESCE(MAX(fixed_assets_cents), 0), COALESCE(MAX(workers_per_shift), 0), "
        "COALESCE(MAX(excluded_activity), 0), COUNT(*) FROM rer_annual_accumulators "
        "WHERE company_id = ? AND year = ? AND month BETWEEN 1 AND ?",
        company_id, year, month);
    if (!st) return base::Fail(base::Wrap(st.error(), "calculando acumulados RER"));
    auto row = st->Next();
    if (!row) return base::Fail(base::Wrap(row.error(), "calculando acumulados RER"));
    if (*row) {
      s.SalesCents = st->Int(0);
      s.PurchasesCents = st->Int(1);
      s.FixedAssetsCents = st->Int(2);
      s.MaxWorkersPerShift = static_cast<int>(st->Int(3));
      // One excluded month marks each range that includes it, up to December.
      s.HasExcludedActivity = st->Int(4) != 0;
      s.MonthsRecorded = static_cast<int>(st->Int(5));
    }
  }
  s.CompanyID = company_id;
  s.Year = year;
  s.ThroughMonth = month;
  // Comparing counts is enough because a month has at most one row, the key of the upsert being
  // company, year and month.
  s.Complete = s.MonthsRecorded == month;

  s.Level = std::string(kLevelNormal);
  // Gathers each crossed limit instead of stopping at the first, so the user sees them together.
  const auto outside = [&](std::int64_t v, const Limit& l) {
    if (v > l.outside_above) s.Reasons.emplace_back(l.reason);
  };
  outside(s.SalesCents, kSales);
  outside(s.PurchasesCents, kPurchases);
  outside(s.FixedAssetsCents, kFixedAssets);
  outside(s.MaxWorkersPerShift, kWorkers);
  if (s.HasExcludedActivity) s.Reasons.emplace_back(kExcludedReason);
  // At this point Reasons holds crossed limits only. The reason for missing months must therefore
  // be added after this test, or an incomplete year would count as outside.
  if (!s.Reasons.empty()) {
    s.Level = std::string(kLevelFuera);
  } else if (s.SalesCents >= kSales.alert_from || s.PurchasesCents >= kPurchases.alert_from ||
             s.FixedAssetsCents >= kFixedAssets.alert_from || s.MaxWorkersPerShift >= kWorkers.alert_from) {
    s.Level = std::string(kLevelAlerta);
  }
  // Missing months hide a normal or alert level but not an outside one: figures are never
  // negative, so recording more months cannot bring a total back under its limit. With only
  // January recorded through March, the text says 3 - 1 = 2 months.
  if (!s.Complete) {
    s.Reasons.push_back(
        fmt::format("faltan {} meses del acumulado enero-periodo; registre incluso los meses sin actividad",
                    month - s.MonthsRecorded));
    if (s.Level != kLevelFuera) s.Level = std::string(kLevelIncompleto);
  }

  {
    auto st = lease.Query(
        "SELECT month FROM rer_annual_accumulators WHERE company_id = ? AND year = ? AND month BETWEEN 1 AND ? "
        "ORDER BY month",
        company_id, year, month);
    if (!st) return base::Fail(st.error());
    // The next month that should appear. With rows for 1 and 4 through month 5, reading 4 adds 2
    // and 3, and the loop after the last row adds 5.
    int expected = 1;
    while (true) {
      auto row = st->Next();
      if (!row) return base::Fail(row.error());
      if (!*row) break;
      const int present = static_cast<int>(st->Int(0));
      for (; expected < present; ++expected) s.MissingMonths.push_back(expected);
      expected = present + 1;
    }
    // Also covers a year with no rows at all, where it lists each month from 1.
    for (; expected <= month; ++expected) s.MissingMonths.push_back(expected);
  }

  auto st = lease.Query(
      "SELECT sales_cents, purchases_cents, fixed_assets_cents, workers_per_shift, excluded_activity, source, "
      "reference FROM rer_annual_accumulators WHERE company_id = ? AND year = ? AND month = ?",
      company_id, year, month);
  if (!st) return base::Fail(st.error());
  auto row = st->Next();
  if (!row) return base::Fail(row.error());
  // Without a row CurrentMonth stays empty, which sets an unrecorded month apart from one recorded
  // with zeros.
  if (*row) {
    MonthlyLimits m;
    m.CompanyID = company_id;
    m.Period = periodOf(year, month);
    m.SalesCents = st->Int(0);
    m.PurchasesCents = st->Int(1);
    m.FixedAssetsCents = st->Int(2);
    m.WorkersPerShift = static_cast<int>(st->Int(3));
    m.ExcludedActivity = st->Int(4) != 0;
    m.Source = st->Text(5);
    m.Reference = st->Text(6);
    s.CurrentMonth = std::move(m);
  }
  return s;
}

}  // namespace internal

base::Result<AnnualLimits> Store::GetAnnualLimits(const base::Context& ctx, std::int64_t company_id,
                                                  std::string_view period) {
  // A malformed period fails here, before a connection is taken.
  QV_ASSIGN_OR_RETURN(const base::Period p,
                      base::Period::Read(base::TrimSpace(period), true, base::ErrorKind::kInvalidInput));
  auto lease = db_->Acquire(ctx);
  if (!lease) return base::Fail(lease.error());
  return internal::AnnualLimitsQuery(*lease, company_id, p.Year(), static_cast<int>(p.Month()));
}

// Stores one month's figures and brings the later verdicts into line in a single transaction; a
// failure returns before Commit. The result is the summary through the written month, not through
// December.
base::Result<AnnualLimits> Store::UpsertMonthlyLimits(const base::Context& ctx, const MonthlyLimits& f) {
  QV_ASSIGN_OR_RETURN(const base::Period p,
                      base::Period::Read(base::TrimSpace(f.Period), true, base::ErrorKind::kInvalidInput));
  const int year = p.Year(), month = static_cast<int>(p.Month());
  const std::string period = p.str();
  // Zeros pass, since a month without activity must be recorded too.
  if (f.CompanyID < 1 || f.SalesCents < 0 || f.PurchasesCents < 0 || f.FixedAssetsCents < 0 || f.WorkersPerShift < 0) {
    return base::Fail(base::ErrorKind::kInvalidInput, "datos de límites RER inválidos");
  }
  // One time stamp serves the row, the obligations, the closures and their events.
  const std::string t = now();
  auto lease = db_->Acquire(ctx);
  if (!lease) return base::Fail(base::Wrap(lease.error(), "iniciando actualización de límites RER"));
  auto tx = lease->Begin();
  if (!tx) return base::Fail(base::Wrap(tx.error(), "iniciando actualización de límites RER"));

  // A closed month freezes its own figures and every earlier month's of the year.
  {
    // Periods have a fixed width, so comparing them as text follows the calendar. For March 2026
    // the range is 202603 to 202612; closures of other years do not matter.
    auto st = tx->Query(
        "SELECT COUNT(*) FROM rer_closures WHERE company_id = ? AND status = 'CERRADO' AND period BETWEEN ? AND ?",
        f.CompanyID, period, fmt::format("{:04d}12", year));
    if (!st) return base::Fail(st.error());
    auto row = st->Next();
    if (!row) return base::Fail(row.error());
    // Refused like a change of the closed dossier itself.
    if (*row && st->Int(0) > 0) {
      return base::Fail(base::ErrorKind::kInvalidInput,
                        "el acumulado afecta un expediente cerrado; requiere rectificación controlada");
    }
  }
  // A second write replaces the whole row instead of merging: a source left empty this time erases
  // the one stored before.
  auto n = tx->Exec(
      "INSERT INTO rer_annual_accumulators (company_id, year, month, sales_cents, purchases_cents, "
      "fixed_assets_cents, workers_per_shift, excluded_activity, source, reference, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(company_id, year, month) DO UPDATE SET "
      "sales_cents = excluded.sales_cents, purchases_cents = excluded.purchases_cents, "
      "fixed_assets_cents = excluded.fixed_assets_cents, workers_per_shift = excluded.workers_per_shift, "
      "excluded_activity = excluded.excluded_activity, source = excluded.source, reference = excluded.reference, "
      "updated_at = excluded.updated_at",
      f.CompanyID, year, month, f.SalesCents, f.PurchasesCents, f.FixedAssetsCents, f.WorkersPerShift,
      f.ExcludedActivity, base::Trim(f.Source), base::Trim(f.Reference), t);
  if (!n) return base::Fail(base::Wrap(n.error(), "guardando límites RER"));

  AnnualLimits result;
  // Each later summary of the year includes this month, so each must be computed again. Totals
  // start afresh in January, so the walk ends at December.
  for (int m = month; m <= 12; ++m) {
    auto s = internal::AnnualLimitsQuery(tx->lease(), f.CompanyID, year, m);
    if (!s) return base::Fail(s.error());
    if (auto st = syncLimitObligation(ctx, tx->lease(), f.CompanyID, periodOf(year, m), t, *s); !st) {
      return base::Fail(st.error());
    }
    // Moved only after the sync has used it.
    if (m == month) result = std::move(*s);
  }
  if (auto st = tx->Commit(); !st) return base::Fail(base::Wrap(st.error(), "confirmando límites RER"));
  return result;
}

}  // namespace qv::rer
