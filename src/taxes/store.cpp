/*
 * Keeps the monthly tax liquidation of each company in a database: numbered versions with a hashed
 * snapshot, presented declarations, payments, links between the two, and source files. A write
 * checks its input first, then opens one transaction, refuses a closed month, inserts its row and
 * commits last. Apart from storing a source, each insert also sets obligations of the month's
 * dossier back to pending, reopens the dossier and adds a history event in that same transaction.
 * Reading a period rebuilds the objects from their stored JSON and hashes every snapshot again
 * before it is parsed.
 */
#include "taxes/store.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/calendar.h"
#include "base/strings.h"
#include "records/records.h"
#include "rer/evidence.h"
#include "rer/store.h"
#include "taxes/reconcile.h"
#include "taxes/schema.h"

namespace qv::taxes {

namespace {

// The two helpers differ in the kind a caller sees: invalid input for a malformed declaration or
// period, conflict for data a write refuses to store.
base::Error invalid(std::string m) { return base::Error::New(base::ErrorKind::kInvalidInput, std::move(m)); }
base::Error conflict(std::string m) { return base::Error::New(base::ErrorKind::kConflict, std::move(m)); }

// Inside a writing transaction, before anything else: a closed dossier
// refuses every write of its month.
base::Status ensureWritable(db::Tx& tx, std::int64_t company_id, std::string_view period) {
  // A month that has no dossier counts as open, so versions and declarations can be stored before
  // the dossier exists.
  QV_ASSIGN_OR_RETURN(bool closed, rer::IsClosed(tx, company_id, period));
  if (closed) return base::Fail(ErrClosedPeriod());
  return base::Ok();
}

// New data the reconciliation has not seen: PAGO and EXPEDIENTE pending
// again and the dossier back in process.
base::Status invalidatePayment(db::Tx& tx, std::int64_t company_id, std::string_view period, std::string_view now) {
  // Runs after the insert and before the commit, so the new row and the pending state become
  // visible together. The same timestamp goes to all three calls.
  QV_TRY(rer::ReopenObligation(tx, company_id, period, "PAGO", "Nuevos datos: conciliación pendiente", now));
  QV_TRY(
      rer::ReopenObligation(tx, company_id, period, "EXPEDIENTE", "Datos actualizados: regenere el expediente", now));
  return rer::ReopenClosure(tx, company_id, period, now);
}

// One history row of the month's dossier, its payload's keys sorted; none
// without a dossier.
base::Status taxEvent(const base::Context& ctx, db::Tx& tx, std::int64_t company_id, std::string_view period,
                      std::string_view kind, const base::Json& payload, std::string_view now) {
  return rer::AppendPeriodEvent(ctx, tx, company_id, period, kind, base::SortedKeys(payload), now);
}

// Tests the length only: a SHA-256 written in hex takes 64 characters, so a hash cut to 63 is
// refused before the database is touched.
bool hash64(std::string_view h) { return h.size() == 64; }

// A record stored before under the same number: true when it holds the same
// evidence (the call is a repeat and nothing is written), the conflict when
// it holds another file, false when there is none.
base::Result<bool> storedWithEvidence(base::Result<db::Stmt> query, std::string_view hash, const char* conflict) {
  // The query arrives as an unopened result, so a failed query returns its own error from here and
  // each caller needs a single check.
  QV_ASSIGN_OR_RETURN(auto st, std::move(query));
  QV_ASSIGN_OR_RETURN(bool row, st.Next());
  if (!row) return false;
  // Column 0 must be the evidence hash, so the SELECT passed in has to name it first. The path
  // plays no part: the same file under another path still counts as a repeat.
  if (st.Text(0) != hash) return base::Fail(base::ErrorKind::kConflict, conflict);
  return true;
}

}  // namespace

// The three sentinels are function statics, built on first use and returned by reference, so that
// callers can recognise them with Is instead of comparing texts.
const base::Error& ErrTampered() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kInvalidInput, "instantánea tributaria alterada");
  return e;
}

const base::Error& ErrVersionConflict() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kConflict, "la liquidación cambió; vuelva a cargar el periodo");
  return e;
}

const base::Error& ErrClosedPeriod() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kConflict, "el expediente está cerrado; no se puede modificar");
  return e;
}

base::Status VerifyStoredEvidence(std::string_view ruc, std::string_view period, std::string_view path,
                                  std::string_view hash) {
  // The dossier refuses the path or the file as given; here they are what
  // the records kept, so the refusal is the records' conflict.
  return rer::VerifyEvidence(ruc, period, path, hash, base::ErrorKind::kConflict);
}

// The snapshot is not repeated as text; its parsed form goes out under "preliminar", next to the
// hash of the stored text. Amounts stay in whole cents.
base::Json Version::ToJSON() const {
  return {{"id", ID},
          {"number", Number},
          {"approved", Approved},
          {"reason", Reason},
          {"actor", Actor},
          {"source_hash", SourceHash},
          {"snapshot_hash", SnapshotHash},
          {"created_at", CreatedAt},
          {"preliminar", Preliminar.ToJSON()},
          {"amounts_cents", AmountsJSON(AmountsCents)}};
}

// Keys are added in the order they should appear in the output, which is why the optional current
// declaration is inserted between the declarations and the payments.
base::Json PeriodRecords::ToJSON() const {
  base::Json versions = base::Json::array(), decls = base::Json::array(), payments = base::Json::array();
  for (const auto& v : Versions) versions.push_back(v.ToJSON());
  for (const auto& d : Declarations) decls.push_back(d.ToJSON());
  for (const auto& p : Payments) payments.push_back(p.ToJSON());
  base::Json j = {{"versions", versions}, {"declarations", decls}};
  // With no current declaration the key is left out altogether, not written as null.
  if (CurrentDeclaration) j["current_declaration"] = CurrentDeclaration->ToJSON();
  j["payments"] = payments;
  // No sources gives null, while the other lists give an empty array. Readers of this JSON must
  // handle both forms.
  if (Sources.empty()) {
    j["sources"] = nullptr;
  } else {
    base::Json s = base::Json::array();
    for (const auto& e : Sources) s.push_back({{"path", e.Path}, {"sha256", e.Hash}});
    j["sources"] = s;
  }
  return j;
}

base::Status ValidateDeclaration(const Pdt0621Resumen* d) {
  // Compiled once, on the first call. FullMatch with the anchors means the whole text must be 6 to
  // 20 digits, so "12345" fails and "123456" passes.
  static const re2::RE2 kOrder(R"(^\d{6,20}$)");
  // The null test has to stay first, since the other conditions dereference d and the chain stops
  // at the first one that is true.
  if (!d || !re2::RE2::FullMatch(d->RUC, rx::ruc()) || !base::ValidPeriod(d->PeriodoRaw, true) ||
      !re2::RE2::FullMatch(d->NumOrden, kOrder))
    return base::Fail(invalid("declaración 621 sin identidad válida"));
  // The parsed date is thrown away here; only its failure matters. It comes before the box check,
  // so a declaration with both problems reports the date.
  QV_TRY(parsePresentationDate(d->FechaPresentacion));
  return CheckDeclaredBoxes(*d);
}

base::Result<std::unique_ptr<Store>> Store::New(const base::Context&, std::shared_ptr<db::Database> database,
                                                StoreOptions opts) {
  if (!database) return base::Fail(base::ErrorKind::kInternal, "base de datos requerida");
  // The schema is set up before the object exists, so a caller never receives a Store whose tables
  // could not be created.
  QV_TRY(EnsureSchema(database.get()));
  if (!opts.clock) opts.clock = base::SystemClock();
  // The constructor is private, which std::make_unique cannot reach, hence the plain new inside
  // this member.
  return std::unique_ptr<Store>(new Store(std::move(database), std::move(opts.clock)));
}

// One text format in UTC for every stored time. A write that records a time calls this once and
// reuses the value, so its row, the obligations and the event carry the same instant.
std::string Store::now() const { return base::FormatRFC3339Nano(clock_->Now(), base::Zone::kUTC); }

namespace {

// What an approval rests on, read in the transaction that stores it: the
// liquidation's archived sources still verify, and the period's dossier has
// both registers complete, and the pro-rata review too when box 111 carries
// an amount.
base::Status checkApprovalGrounds(db::Tx& tx, const PreliminarImpuestos& p) {
  std::vector<std::pair<std::string, std::string>> sources;
  {
    // The inner block ends the statement once the rows are copied out, before the files themselves
    // are checked.
    QV_ASSIGN_OR_RETURN(auto st, tx.Query("SELECT path, hash FROM tax_sources WHERE company_id = ? AND period = ?",
                                          p.CompanyID, p.PeriodoRaw));
    for (;;) {
      QV_ASSIGN_OR_RETURN(bool row, st.Next());
      if (!row) break;
      sources.emplace_back(st.Text(0), st.Text(1));
    }
  }
  // Without this test the loop below would have nothing to check and an approval with no evidence
  // at all would pass it.
  if (sources.empty()) return base::Fail(base::ErrorKind::kConflict, "No hay fuentes archivadas de la liquidación");
  // One source that fails is enough to refuse the approval, with the error that names its cause.
  for (const auto& [path, hash] : sources) QV_TRY(VerifyStoredEvidence(p.RUC, p.PeriodoRaw, path, hash));
  auto closure = rer::ClosureIn(tx, p.CompanyID, p.PeriodoRaw);
  if (!closure) {
    // A month without its dossier is not ready to approve.
    if (closure.error().Is(rer::ErrNotFound()))
      return base::Fail(base::WrapKeep(closure.error(), base::ErrorKind::kConflict, closure.error().message()));
    return base::Fail(closure.error());
  }
  // Codes other than these three do not hold up an approval, so a pending PAGO or EXPEDIENTE is no
  // obstacle.
  for (const auto& o : closure->Obligations) {
    if ((o.Code == records::kBookRCE || o.Code == records::kBookRVIE) && o.Status != "COMPLETADO")
      return base::Fail(base::ErrorKind::kConflict,
                        "Verifique la presentación definitiva de RCE y RVIE antes de aprobar");
    // The special review is asked for only when the amount is not zero; a month with 0 in that box
    // can be approved while this obligation is still pending.
    if (o.Code == "OPERACIONES_ESPECIALES" && p.IgvDGNG111 != 0 && o.Status != "COMPLETADO")
      return base::Fail(base::ErrorKind::kConflict,
                        "Archive y complete la revisión del historial de prorrata en Operaciones especiales");
  }
  return base::Ok();
}

}  // namespace

base::Result<Version> Store::SaveVersion(const base::Context& ctx, PreliminarImpuestos& p, std::int64_t expected,
                                         bool approved, std::string_view reason, std::string_view actor,
                                         std::string_view source_hash) {
  // Cleared before the snapshot is encoded, so the stored JSON says read_only false even when the
  // caller passed a read-only object.
  p.ReadOnly = false;
  QV_TRY(ValidatePreliminar(&p, base::ErrorKind::kConflict));
  // These rules need only p, so they run before a connection is taken. The grounds that live in
  // the database are checked later, inside the transaction.
  if (approved) QV_TRY(ValidateApproval(p));
  // Trimming serves the test only; the reason and actor are stored exactly as given, outer spaces
  // included.
  if (base::TrimSpace(reason).empty() || base::TrimSpace(actor).empty())
    return base::Fail(conflict("motivo y responsable requeridos"));
  // Must come before the snapshot and the amounts are taken, or both would hold the caller's
  // totals instead of the recalculated ones.
  p.Recalculate(*clock_);
  // This exact text is both hashed and inserted. Encoding p a second time for either use would tie
  // the hash to a text that is not the one stored.
  QV_ASSIGN_OR_RETURN(std::string snapshot, base::TryEncodeJSON(p.ToJSON()));
  auto amounts = MonetaryAmounts(p);
  QV_ASSIGN_OR_RETURN(std::string amountsText, base::TryEncodeJSON(AmountsJSON(amounts)));
  Version v;
  // Provisional until the check against the stored maximum passes. With expected 1 the new version
  // is 2.
  v.Number = expected + 1;
  v.Approved = approved;
  v.Reason = reason;
  v.Actor = actor;
  v.SourceHash = source_hash;
  v.SnapshotHash = rer::Sha256Hex(snapshot);
  v.CreatedAt = now();
  v.Preliminar = p;
  v.AmountsCents = std::move(amounts);

  QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
  QV_ASSIGN_OR_RETURN(auto tx, lease.Begin());
  // Read in the transaction that inserts the version, so the approval and the state it rests on
  // belong to one unit of work.
  if (approved) QV_TRY(checkApprovalGrounds(tx, p));
  QV_TRY(ensureWritable(tx, p.CompanyID, p.PeriodoRaw));
  {
    // COALESCE turns "no versions yet" into 0, so the first save must pass expected 0. With
    // versions 1 and 2 stored, only expected 2 is accepted and becomes 3; a caller that loaded the
    // period earlier and passes 1 is told to reload.
    QV_ASSIGN_OR_RETURN(
        auto st, tx.Query("SELECT COALESCE(MAX(number), 0) FROM tax_versions WHERE company_id = ? AND period = ?",
                          p.CompanyID, p.PeriodoRaw));
    QV_ASSIGN_OR_RETURN(bool row, st.Next());
    if (!row || st.Int(0) != expected) return base::Fail(ErrVersionConflict());
  }
  auto ins = tx.Exec(
      "INSERT INTO tax_versions (company_id, period, number, approved, reason, actor, source_hash, snapshot_hash, "
      "snapshot, amounts, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      p.CompanyID, p.PeriodoRaw, v.Number, approved, reason, actor, source_hash, v.SnapshotHash, snapshot, amountsText,
      v.CreatedAt);
  if (!ins) return base::Fail(base::Wrap(ins.error(), "guardando liquidación"));
  // Has to be read right after the insert: the calls below may insert rows of their own, such as
  // the event, and would replace the connection's last row id.
  v.ID = tx.lease().LastInsertRowId();
  // Only EXPEDIENTE is reset here. A new liquidation leaves PAGO as it was, unlike a declaration,
  // a payment or a link, which go through invalidatePayment.
  QV_TRY(rer::ReopenObligation(tx, p.CompanyID, p.PeriodoRaw, "EXPEDIENTE", "Nueva liquidación: regenere el expediente",
                               v.CreatedAt));
  QV_TRY(rer::ReopenClosure(tx, p.CompanyID, p.PeriodoRaw, v.CreatedAt));
  QV_TRY(taxEvent(ctx, tx, p.CompanyID, p.PeriodoRaw, "LIQUIDACION_VERSION",
                  {{"number", v.Number}, {"approved", approved}, {"reason", reason}, {"hash", v.SnapshotHash}},
                  v.CreatedAt));
  QV_TRY(tx.Commit());
  return v;
}

base::Status Store::SaveDeclaration(const base::Context& ctx, std::int64_t company_id, Pdt0621Resumen d,
                                    std::string_view path, std::string_view hash) {
  QV_TRY(ValidateDeclaration(&d));
  if (path.empty() || !hash64(hash)) return base::Fail(conflict("evidencia de declaración requerida"));
  // d is a copy, so the evidence can be written into it before encoding. Records restores
  // declarations from this payload alone, and that is how path and hash come back.
  d.Archivo = path;
  d.EvidenceHash = hash;
  QV_ASSIGN_OR_RETURN(std::string payload, base::TryEncodeJSON(d.ToJSON()));
  // ValidateDeclaration has already parsed this same text, so the result holds a value when it is
  // dereferenced for the insert.
  const auto presented = parsePresentationDate(d.FechaPresentacion);
  const std::string t = now();

  QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
  QV_ASSIGN_OR_RETURN(auto tx, lease.Begin());
  QV_TRY(ensureWritable(tx, company_id, d.PeriodoRaw));
  // A declaration is looked up by company, period and order number, so the same order number in
  // another month is a different key for this query.
  QV_ASSIGN_OR_RETURN(bool repeat, storedWithEvidence(tx.Query("SELECT evidence_hash FROM tax_declarations WHERE "
                                                               "company_id = ? AND period = ? AND order_number = ?",
                                                               company_id, d.PeriodoRaw, d.NumOrden),
                                                      hash, "mismo número de declaración con evidencia diferente"));
  // Leaves without commit, event or reset: importing the same file again does not send a
  // reconciled month back to pending.
  if (repeat) return base::Ok();
  // The presentation date also gets its own column, in UTC, because Records sorts by it in SQL
  // without opening the payload.
  QV_TRY(
      tx.Exec("INSERT INTO tax_declarations (company_id, ruc, period, order_number, presented_at, payload, "
              "evidence_path, evidence_hash, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
              company_id, d.RUC, d.PeriodoRaw, d.NumOrden, base::FormatRFC3339Nano(*presented, base::Zone::kUTC),
              payload, path, hash, t));
  QV_TRY(invalidatePayment(tx, company_id, d.PeriodoRaw, t));
  QV_TRY(taxEvent(ctx, tx, company_id, d.PeriodoRaw, "DECLARACION_IMPORTADA",
                  {{"order", d.NumOrden}, {"evidence_hash", std::string(hash)}}, t));
  return tx.Commit();
}

base::Status Store::SavePayment(const base::Context& ctx, std::int64_t company_id, const Payment& p,
                                std::string_view hash) {
  // Everything is tested in one condition with one message, before the database is involved.
  // PaidAt must be present and the amount above zero, so a payment of 0 cents is refused.
  if (!re2::RE2::FullMatch(p.RUC, rx::ruc()) || !base::ValidPeriod(p.Period, true) || p.OrderNumber.empty() ||
      !p.PaidAt || p.AmountCents <= 0 || !IsSupportedPaymentTaxCode(p.TaxCode) || p.Source.empty() || !hash64(hash))
    return base::Fail(conflict("pago o evidencia inválidos"));
  // p is const, so the hash goes into a copy, and from there into the payload that Records reads
  // back.
  Payment stored = p;
  stored.EvidenceHash = hash;
  QV_ASSIGN_OR_RETURN(std::string payload, base::TryEncodeJSON(stored.ToJSON()));
  const std::string t = now();

  QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
  QV_ASSIGN_OR_RETURN(auto tx, lease.Begin());
  QV_TRY(ensureWritable(tx, company_id, p.Period));
  // The period is not part of this lookup. An order and tax code stored for 202501 and sent again
  // for 202502 with the same file is a repeat, and with another file a conflict.
  QV_ASSIGN_OR_RETURN(bool repeat, storedWithEvidence(tx.Query("SELECT evidence_hash FROM tax_payments WHERE "
                                                               "company_id = ? AND order_number = ? AND tax_code = ?",
                                                               company_id, p.OrderNumber, p.TaxCode),
                                                      hash, "mismo número de pago con evidencia diferente"));
  if (repeat) return base::Ok();
  QV_TRY(
      tx.Exec("INSERT INTO tax_payments (company_id, period, order_number, tax_code, amount_cents, payload, "
              "evidence_hash, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
              company_id, p.Period, p.OrderNumber, p.TaxCode, p.AmountCents, payload, hash, t));
  QV_TRY(invalidatePayment(tx, company_id, p.Period, t));
  QV_TRY(taxEvent(ctx, tx, company_id, p.Period, "PAGO_IMPORTADO",
                  {{"order", p.OrderNumber},
                   {"tax_code", p.TaxCode},
                   {"amount_cents", p.AmountCents},
                   {"evidence_hash", std::string(hash)}},
                  t));
  return tx.Commit();
}

base::Status Store::SaveSource(const base::Context& ctx, std::int64_t company_id, std::string_view period,
                               std::string_view path, std::string_view hash) {
  // No event and no reset of obligations follows a source; besides the insert, this write only
  // checks that the month is open.
  if (!base::ValidPeriod(period, true) || path.empty() || !hash64(hash)) return base::Fail(conflict("fuente inválida"));
  QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
  QV_ASSIGN_OR_RETURN(auto tx, lease.Begin());
  QV_TRY(ensureWritable(tx, company_id, period));
  // The key is the content, not the path: the same hash again leaves the first row untouched,
  // while another hash under the same path adds a row.
  QV_TRY(
      tx.Exec("INSERT INTO tax_sources (company_id, period, hash, path) VALUES (?, ?, ?, ?) "
              "ON CONFLICT(company_id, period, hash) DO NOTHING",
              company_id, period, hash, path));
  return tx.Commit();
}

base::Status Store::LinkPayment(const base::Context& ctx, std::int64_t company_id, std::string_view period,
                                std::string_view order, std::string_view tax_code, std::string_view decl_order,
                                std::string_view reason) {
  if (!base::ValidPeriod(period, true) || base::TrimSpace(reason).empty())
    return base::Fail(conflict("periodo y motivo requeridos"));
  const std::string t = now();
  QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
  QV_ASSIGN_OR_RETURN(auto tx, lease.Begin());
  QV_TRY(ensureWritable(tx, company_id, period));
  {
    // The join ties both rows to the same company and period, so a count of 1 proves that payment
    // and declaration exist together there. A wrong tax code, or a declaration from another month,
    // gives 0.
    QV_ASSIGN_OR_RETURN(
        auto st, tx.Query("SELECT COUNT(*) FROM tax_payments p JOIN tax_declarations d ON d.company_id = p.company_id "
                          "AND d.period = p.period WHERE p.company_id = ? AND p.period = ? AND p.order_number = ? AND "
                          "p.tax_code = ? AND d.order_number = ?",
                          company_id, period, order, tax_code, decl_order));
    QV_ASSIGN_OR_RETURN(bool row, st.Next());
    if (!row || st.Int(0) != 1)
      return base::Fail(base::ErrorKind::kConflict, "pago y declaración deben existir en la misma empresa y periodo");
  }
  // Links are added, not replaced. Assigning a payment again inserts a second row, and Records
  // takes the one with the highest id.
  QV_TRY(
      tx.Exec("INSERT INTO tax_payment_links (company_id, period, order_number, tax_code, declaration_order, reason, "
              "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
              company_id, period, order, tax_code, decl_order, reason, t));
  QV_TRY(invalidatePayment(tx, company_id, period, t));
  QV_TRY(taxEvent(ctx, tx, company_id, period, "PAGO_ASIGNADO",
                  {{"order", std::string(order)},
                   {"tax_code", std::string(tax_code)},
                   {"declaration_order", std::string(decl_order)},
                   {"reason", std::string(reason)}},
                  t));
  return tx.Commit();
}

base::Result<PeriodRecords> Store::Records(const base::Context& ctx, std::int64_t company_id, std::string_view ruc,
                                           std::string_view period) {
  if (!base::ValidPeriod(period, true)) return base::Fail(invalid("periodo inválido"));
  PeriodRecords r;
  // A read lease is enough, and the closed check is absent on purpose of the contract: a closed
  // month can still be read.
  QV_ASSIGN_OR_RETURN(auto lease, db_->AcquireRead(ctx));
  {
    QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT id, number, approved, reason, actor, source_hash, snapshot_hash, "
                                             "snapshot, amounts, created_at FROM tax_versions WHERE company_id = ? AND "
                                             "period = ? ORDER BY number DESC",
                                             company_id, period));
    for (;;) {
      QV_ASSIGN_OR_RETURN(bool row, st.Next());
      if (!row) break;
      Version v;
      v.ID = st.Int(0);
      v.Number = st.Int(1);
      v.Approved = st.Int(2) != 0;
      v.Reason = st.Text(3);
      v.Actor = st.Text(4);
      v.SourceHash = st.Text(5);
      v.SnapshotHash = st.Text(6);
      const std::string snapshot = st.Text(7);
      v.CreatedAt = st.Text(9);
      // Compared before the text is parsed, so altered JSON is never turned into an object. One
      // bad version stops the read of the whole period.
      if (rer::Sha256Hex(snapshot) != v.SnapshotHash) return base::Fail(ErrTampered());
      QV_ASSIGN_OR_RETURN(auto sj, base::ParseJSON(snapshot));
      QV_ASSIGN_OR_RETURN(v.Preliminar, PreliminarImpuestos::FromJSON(sj));
      QV_ASSIGN_OR_RETURN(auto aj, base::ParseJSON(st.Text(8)));
      if (!aj.is_object()) return base::Fail(base::ErrorKind::kInternal, "montos de liquidación ilegibles");
      // The amounts come from a column of their own, so their shape is checked here. A value such
      // as 180.5 or a string fails the read instead of being rounded or skipped.
      for (auto it = aj.begin(); it != aj.end(); ++it) {
        if (!it->is_number_integer()) return base::Fail(base::ErrorKind::kInternal, "montos de liquidación ilegibles");
        v.AmountsCents[it.key()] = it->get<std::int64_t>();
      }
      r.Versions.push_back(std::move(v));
    }
  }
  {
    // Latest presentation first; of two declarations presented at the same time, the one stored
    // later comes first.
    QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT payload FROM tax_declarations WHERE company_id = ? AND period = ? "
                                             "ORDER BY presented_at DESC, id DESC",
                                             company_id, period));
    for (;;) {
      QV_ASSIGN_OR_RETURN(bool row, st.Next());
      if (!row) break;
      QV_ASSIGN_OR_RETURN(auto j, base::ParseJSON(st.Text(0)));
      QV_ASSIGN_OR_RETURN(auto d, Pdt0621Resumen::FromJSON(j));
      r.Declarations.push_back(std::move(d));
    }
  }
  // A month without declarations is a normal state and leaves the current one unset. Once there
  // are some, a failed selection fails the read.
  if (!r.Declarations.empty()) {
    QV_ASSIGN_OR_RETURN(auto current, SelectCurrentPdt0621(r.Declarations, ruc, period));
    r.CurrentDeclaration = std::move(current);
  }
  {
    // Each payment with the declaration order of its newest link, if any.
    QV_ASSIGN_OR_RETURN(
        auto st, lease.Query("SELECT p.payload, (SELECT l.declaration_order FROM tax_payment_links l WHERE "
                             "l.company_id = p.company_id AND l.period = p.period AND l.order_number = p.order_number "
                             "AND l.tax_code = p.tax_code ORDER BY l.id DESC LIMIT 1) FROM tax_payments p "
                             "WHERE p.company_id = ? AND p.period = ? ORDER BY p.id",
                             company_id, period));
    for (;;) {
      QV_ASSIGN_OR_RETURN(bool row, st.Next());
      if (!row) break;
      QV_ASSIGN_OR_RETURN(auto j, base::ParseJSON(st.Text(0)));
      QV_ASSIGN_OR_RETURN(auto p, Payment::FromJSON(j));
      // NULL means the payment was never linked; the field then keeps whatever the payload held.
      if (!st.IsNull(1)) p.DeclarationOrder = st.Text(1);
      r.Payments.push_back(std::move(p));
    }
  }
  {
    // The query sets no order, so callers should not rely on the position of a source in the list.
    QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT path, hash FROM tax_sources WHERE company_id = ? AND period = ?",
                                             company_id, period));
    for (;;) {
      QV_ASSIGN_OR_RETURN(bool row, st.Next());
      if (!row) break;
      r.Sources.push_back({st.Text(0), st.Text(1)});
    }
  }
  return r;
}

}  // namespace qv::taxes
