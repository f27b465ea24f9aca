/*
 * Stores the monthly dossiers and guards their changes with a version number. Ensure creates a
 * dossier with its checklist, UpdateObligation changes one entry, and both write an event in the
 * same transaction before they reload the closure through LoadClosure. An update carries the
 * version its caller read, and the write succeeds only if the row still has it. The functions that
 * take a Tx are pieces for a transaction owned by the caller, who also commits it.
 */
#include "rer/store.h"

#include <nlohmann/json.hpp>

#include "audit/actor.h"
#include "base/period.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "records/records.h"
#include "rer/evidence.h"
#include "rer/internal.h"
#include "rer/schema.h"

namespace qv::rer {

// A period without a dossier is refused as the request's own input.
const base::Error& ErrNotFound() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kInvalidInput, "expediente RER no encontrado");
  return e;
}
// Returned when an update is based on an old version of the dossier; the caller has to read it
// again before retrying.
const base::Error& ErrConflict() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kConflict, "el expediente fue actualizado por otra operación");
  return e;
}
// So is a change to a closed one.
const base::Error& ErrClosed() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kInvalidInput, "el expediente está cerrado");
  return e;
}
const base::Error& ErrIncomplete() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kInvalidInput, "el expediente tiene obligaciones pendientes");
  return e;
}

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// A stored time as JSON writes it; one that does not parse reads as the zero time.
std::string readTime(const std::string& text) {
  // Times are rewritten in UTC with the same formatter that now() uses, so readers see one form
  // whatever offset the stored text had.
  auto t = base::ParseRFC3339(text);
  return t ? base::FormatRFC3339Nano(*t, base::Zone::kUTC) : std::string(kZeroTime);
}

// closed_at and completed_at: absent when NULL or unreadable.
std::optional<std::string> readOptionalTime(const db::Stmt& st, int col) {
  if (st.IsNull(col)) return std::nullopt;
  auto t = base::ParseRFC3339(st.Text(col));
  if (!t) return std::nullopt;
  return base::FormatRFC3339Nano(*t, base::Zone::kUTC);
}

// Leaves the key out altogether for empty text, so a reader of the JSON must treat a missing key
// as empty.
void putIfNotEmpty(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

// Covers obligation statuses only; closure statuses such as kCerrado are not accepted here.
bool ValidStatus(std::string_view s) {
  return s == kPendiente || s == kEnProceso || s == kCompletado || s == kNoAplica;
}

// The two flags are required and conditional. Ensure inserts the rows in this order and
// LoadClosure sorts by id, so a new dossier shows its checklist in the order of this list. The
// codes are stored in the database and compared in code and SQL, so renaming one would leave
// existing rows behind.
const std::vector<ObligationTemplate>& DefaultObligations() {
  static const std::vector<ObligationTemplate> list = {
      {records::kBookRCE, "Registro de Compras cerrado en SIRE", true, false},
      {records::kBookRVIE, "Registro de Ventas cerrado en SIRE", true, false},
      {"FV621", "Formulario Virtual 621 presentado", true, false},
      {"PAGO", "Declaración, deuda y pago conciliados", true, false},
      {"LIMITES_RER", "Permanencia en el RER verificada", true, false},
      {"EXPEDIENTE", "Expediente mensual archivado", true, false},
      {"DETRACCIONES", "Detracciones revisadas", false, true},
      {"PERCEPCIONES", "Percepciones revisadas", false, true},
      {"RETENCIONES", "Retenciones revisadas", false, true},
      {"BANCARIZACION", "Medios de pago y bancarización revisados", false, true},
      {"PLANILLA", "PLAME y obligaciones laborales revisadas", false, true},
      {"OPERACIONES_ESPECIALES", "Operaciones especiales revisadas", false, true},
  };
  return list;
}

base::Json Obligation::ToJSON() const {
  base::Json j = base::Json::object();
  j["id"] = ID;
  j["closure_id"] = ClosureID;
  j["code"] = Code;
  j["name"] = Name;
  j["required"] = Required;
  j["conditional"] = Conditional;
  // The key is missing while the question is undecided; false is written out, so the two can be
  // told apart.
  if (Applicable) j["applicable"] = *Applicable;
  j["status"] = Status;
  putIfNotEmpty(j, "source", Source);
  putIfNotEmpty(j, "evidence_path", EvidencePath);
  putIfNotEmpty(j, "evidence_hash", EvidenceHash);
  putIfNotEmpty(j, "reference", Reference);
  putIfNotEmpty(j, "notes", Notes);
  if (CompletedAt) j["completed_at"] = *CompletedAt;
  j["updated_at"] = UpdatedAt;
  return j;
}

base::Json Closure::ToJSON() const {
  base::Json j = base::Json::object();
  j["id"] = ID;
  j["company_id"] = CompanyID;
  j["ruc"] = RUC;
  j["period"] = Period;
  j["status"] = Status;
  putIfNotEmpty(j, "notes", Notes);
  j["version"] = Version;
  j["created_at"] = CreatedAt;
  j["updated_at"] = UpdatedAt;
  if (ClosedAt) j["closed_at"] = *ClosedAt;
  base::Json obligations = base::Json::array();
  for (const auto& o : Obligations) obligations.push_back(o.ToJSON());
  j["obligations"] = std::move(obligations);
  // Both counters are filled by LoadClosure and are not columns; a closure built any other way
  // carries whatever its builder set.
  j["required_done"] = RequiredDone;
  j["required_total"] = RequiredTotal;
  return j;
}

base::Json ObligationUpdate::ToJSON() const {
  base::Json j = base::Json::object();
  j["code"] = Code;
  j["status"] = Status;
  if (Applicable) j["applicable"] = *Applicable;
  putIfNotEmpty(j, "source", Source);
  putIfNotEmpty(j, "evidence_path", EvidencePath);
  putIfNotEmpty(j, "evidence_hash", EvidenceHash);
  putIfNotEmpty(j, "reference", Reference);
  putIfNotEmpty(j, "notes", Notes);
  // This is the version the caller read, not the one the update produces.
  j["version"] = Version;
  return j;
}

base::Json Event::ToJSON() const {
  base::Json j = base::Json::object();
  j["id"] = ID;
  j["closure_id"] = ClosureID;
  j["kind"] = Kind;
  j["actor"] = Actor;
  // The payload is already encoded JSON, so it is embedded as it stands instead of being quoted as
  // a string.
  j["payload"] = base::RawJSON(Payload);
  j["created_at"] = CreatedAt;
  return j;
}

// A required entry must be completed. A conditional one needs a decision and the status that
// matches it: applicable with COMPLETADO, or not applicable with NO_APLICA. So PLANILLA marked not
// applicable but left at PENDIENTE still blocks. An entry that is neither required nor conditional
// never blocks, and an empty list counts as resolved.
bool AllBlockingObligationsResolved(const std::vector<Obligation>& obligations, const ObligationUpdate* pending) {
  for (const auto& o : obligations) {
    std::string_view status = o.Status;
    std::optional<bool> applicable = o.Applicable;
    // The pending change is judged as if it were already stored, which lets callers test the
    // outcome before or without writing it.
    if (pending && pending->Code == o.Code) {
      status = pending->Status;
      // A pending update that says nothing about applicability keeps the stored decision.
      if (pending->Applicable) applicable = pending->Applicable;
    }
    if (o.Required) {
      if (status != kCompletado) return false;
    } else if (o.Conditional) {
      if (!applicable) return false;
      if (*applicable ? status != kCompletado : status != kNoAplica) return false;
    }
  }
  return true;
}

// The caller passes its own time so the event carries the same timestamp as the rows it describes.
// Running on the lease of an open transaction ties the event to that change: neither is kept
// without the other.
base::Status AppendEvent(const base::Context& ctx, db::Lease& tx, std::int64_t closure_id, std::string_view kind,
                         const base::Json& payload, std::string_view now) {
  // Encoding comes first, so a payload that cannot be encoded returns its error before anything is
  // inserted.
  auto text = base::TryEncodeJSON(payload);
  if (!text) return base::Fail(text.error());
  auto n = tx.Exec("INSERT INTO rer_events (closure_id, kind, actor, payload, created_at) VALUES (?, ?, ?, ?, ?)",
                   closure_id, kind, audit::Actor(ctx), *text, now);
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

namespace {

// Carries two placeholders, company and then period. A statement that ends with it must bind those
// two last, in that order.
constexpr const char* kClosureOf = "(SELECT id FROM rer_closures WHERE company_id = ? AND period = ?)";

}  // namespace

base::Result<Closure> ClosureIn(db::Tx& tx, std::int64_t company_id, std::string_view period) {
  return internal::LoadClosure(tx.lease(), company_id, period);
}

// A period without a dossier counts as not closed, unlike ClosureIn, which returns ErrNotFound for
// it.
base::Result<bool> IsClosed(db::Tx& tx, std::int64_t company_id, std::string_view period) {
  QV_ASSIGN_OR_RETURN(
      auto st, tx.Query("SELECT status FROM rer_closures WHERE company_id = ? AND period = ?", company_id, period));
  QV_ASSIGN_OR_RETURN(bool row, st.Next());
  return row && st.Text(0) == kCerrado;
}

// Clears the completion but leaves evidence, reference and the applicability decision on the row.
// The closure's version is not raised here; ReopenClosure does that. If no row matches, the result
// is still Ok.
base::Status ReopenObligation(db::Tx& tx, std::int64_t company_id, std::string_view period, std::string_view code,
                              std::string_view notes, std::string_view now) {
  QV_TRY(tx.Exec(std::string("UPDATE rer_obligations SET status = 'PENDIENTE', completed_at = NULL, notes = ?, "
                             "updated_at = ? WHERE code = ? AND closure_id = ") +
                     kClosureOf,
                 notes, now, code, company_id, period));
  return base::Ok();
}

// Sets EN_PROCESO whatever the status was. Raising the version makes an update based on the
// earlier state fail with ErrConflict: a caller still holding version 5 is refused once this has
// written 6.
base::Status ReopenClosure(db::Tx& tx, std::int64_t company_id, std::string_view period, std::string_view now) {
  QV_TRY(
      tx.Exec("UPDATE rer_closures SET status = 'EN_PROCESO', version = version + 1, updated_at = ? "
              "WHERE company_id = ? AND period = ?",
              now, company_id, period));
  return base::Ok();
}

base::Status AppendPeriodEvent(const base::Context& ctx, db::Tx& tx, std::int64_t company_id, std::string_view period,
                               std::string_view kind, const base::Json& payload, std::string_view now) {
  QV_ASSIGN_OR_RETURN(std::string text, base::TryEncodeJSON(payload));
  // The SELECT supplies the closure id, so the caller needs only company and period. With no
  // dossier it yields no row, and nothing is inserted.
  QV_TRY(
      tx.Exec("INSERT INTO rer_events (closure_id, kind, actor, payload, created_at) "
              "SELECT id, ?, ?, ?, ? FROM rer_closures WHERE company_id = ? AND period = ?",
              kind, audit::Actor(ctx), text, now, company_id, period));
  return base::Ok();
}

namespace internal {

// Reads the closure row first and its obligations second, using the id just found. A missing
// closure gives ErrNotFound without the wrapping text, while database failures are wrapped with
// the step that failed.
base::Result<Closure> LoadClosure(db::Lease& lease, std::int64_t company_id, std::string_view period) {
  Closure c;
  {
    // The inner block ends this statement's life before the second query starts on the same lease.
    auto st = lease.Query(
        "SELECT id, company_id, ruc, period, status, notes, version, created_at, updated_at, closed_at "
        "FROM rer_closures WHERE company_id = ? AND period = ?",
        company_id, period);
    if (!st) return base::Fail(base::Wrap(st.error(), "consultando expediente RER"));
    auto row = st->Next();
    if (!row) return base::Fail(base::Wrap(row.error(), "consultando expediente RER"));
    if (!*row) return base::Fail(ErrNotFound());
    c.ID = st->Int(0);
    c.CompanyID = st->Int(1);
    c.RUC = st->Text(2);
    c.Period = st->Text(3);
    c.Status = st->Text(4);
    c.Notes = st->Text(5);
    c.Version = st->Int(6);
    c.CreatedAt = readTime(st->Text(7));
    c.UpdatedAt = readTime(st->Text(8));
    c.ClosedAt = readOptionalTime(*st, 9);
  }
  auto st = lease.Query(
      "SELECT id, closure_id, code, name, required, conditional, applicable, status, source, evidence_path, "
      "evidence_hash, reference, notes, completed_at, updated_at FROM rer_obligations WHERE closure_id = ? "
      "ORDER BY id",
      c.ID);
  if (!st) return base::Fail(base::Wrap(st.error(), "consultando obligaciones RER"));
  while (true) {
    auto row = st->Next();
    if (!row) return base::Fail(base::Wrap(row.error(), "recorriendo obligaciones RER"));
    if (!*row) break;
    Obligation o;
    o.ID = st->Int(0);
    o.ClosureID = st->Int(1);
    o.Code = st->Text(2);
    o.Name = st->Text(3);
    o.Required = st->Int(4) != 0;
    o.Conditional = st->Int(5) != 0;
    // NULL stays an empty optional, meaning undecided; any stored number becomes true or false.
    if (!st->IsNull(6)) o.Applicable = st->Int(6) != 0;
    o.Status = st->Text(7);
    o.Source = st->Text(8);
    o.EvidencePath = st->Text(9);
    o.EvidenceHash = st->Text(10);
    o.Reference = st->Text(11);
    o.Notes = st->Text(12);
    o.CompletedAt = readOptionalTime(*st, 13);
    o.UpdatedAt = readTime(st->Text(14));
    // Progress is counted over required entries only. With the six required defaults and the two
    // books completed, the result is 2 of 6, however many conditional entries are resolved.
    if (o.Required) {
      ++c.RequiredTotal;
      if (o.Status == kCompletado) ++c.RequiredDone;
    }
    c.Obligations.push_back(std::move(o));
  }
  return c;
}

// Puts the dossier's own entry back to pending and stores the reason as its note. The evidence
// path and hash stay on the row, and version and closure status are left to the caller.
base::Status ResetExpediente(db::Lease& lease, std::int64_t closure_id, std::string_view note, std::string_view now) {
  auto n = lease.Exec(
      "UPDATE rer_obligations SET status = 'PENDIENTE', completed_at = NULL, notes = ?, updated_at = ? "
      "WHERE closure_id = ? AND code = 'EXPEDIENTE'",
      note, now, closure_id);
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

}  // namespace internal

// The database is checked before the schema step uses it, and no Store is handed out unless the
// tables are in place. Without a clock in the options the system clock is used; tests can pass
// their own.
base::Result<std::unique_ptr<Store>> Store::New(std::shared_ptr<db::Database> database, StoreOptions opts) {
  if (!database) return base::Fail(base::ErrorKind::kInternal, "base de datos requerida");
  if (auto st = EnsureSchema(database.get()); !st) return base::Fail(st.error());
  if (!opts.clock) opts.clock = base::SystemClock();
  return std::unique_ptr<Store>(new Store(std::move(database), std::move(opts.clock)));
}

std::string Store::now() const { return base::FormatRFC3339Nano(clock_->Now(), base::Zone::kUTC); }

// Safe to call repeatedly for the same month: an existing dossier keeps its RUC, status and
// version, and the closure returned is the stored one. Company, RUC and period are checked before
// a lease is taken.
base::Result<Closure> Store::Ensure(const base::Context& ctx, std::int64_t company_id, std::string_view ruc_in,
                                    std::string_view period_in) {
  const std::string ruc = base::Trim(ruc_in);
  if (company_id <= 0 || ruc.empty()) return base::Fail(base::ErrorKind::kInvalidInput, "empresa requerida");
  const std::string period = base::Trim(period_in);
  QV_TRY(base::Period::Read(period, true, base::ErrorKind::kInvalidInput));
  // One time is taken for the whole operation, so closure, obligations and creation event agree.
  const std::string t = now();

  auto lease = db_->Acquire(ctx);
  if (!lease) return base::Fail(base::Wrap(lease.error(), "iniciando expediente RER"));
  {
    auto tx = lease->Begin();
    if (!tx) return base::Fail(base::Wrap(tx.error(), "iniciando expediente RER"));
    auto added = tx->Exec(
        "INSERT INTO rer_closures (company_id, ruc, period, created_at, updated_at) VALUES (?, ?, ?, ?, ?) "
        "ON CONFLICT(company_id, period) DO NOTHING",
        company_id, ruc, period, t, t);
    if (!added) return base::Fail(base::Wrap(added.error(), "creando expediente RER"));
    std::int64_t id = 0;
    {
      // The id has to be looked up because the insert does nothing when the dossier already
      // exists.
      auto st = tx->Query("SELECT id FROM rer_closures WHERE company_id = ? AND period = ?", company_id, period);
      if (!st) return base::Fail(base::Wrap(st.error(), "localizando expediente RER"));
      auto row = st->Next();
      if (!row) return base::Fail(base::Wrap(row.error(), "localizando expediente RER"));
      if (!*row) return base::Fail(base::Wrap(db::ErrNoRows(), "localizando expediente RER"));
      id = st->Int(0);
    }
    // Exactly one added row means this call created the dossier, so the creation event is written
    // once and not on later calls.
    if (*added == 1) {
      base::Json payload = {{"period", period}, {"ruc", ruc}};
      if (auto st = AppendEvent(ctx, tx->lease(), id, "EXPEDIENTE_CREADO", payload, t); !st) {
        return base::Fail(st.error());
      }
    }
    // Runs for existing dossiers too: a template added to the list later is inserted into them on
    // the next call, while entries already present keep their state.
    for (const auto& o : DefaultObligations()) {
      std::optional<std::int64_t> applicable;
      // Required entries apply from the start. Conditional ones are stored as NULL and block
      // closing until someone decides.
      if (!o.Conditional) applicable = 1;
      auto n = tx->Exec(
          "INSERT INTO rer_obligations (closure_id, code, name, required, conditional, applicable, status, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, 'PENDIENTE', ?) ON CONFLICT(closure_id, code) DO NOTHING",
          id, o.Code, o.Name, o.Required, o.Conditional, applicable, t);
      if (!n) return base::Fail(base::Wrap(n.error(), "creando obligación " + std::string(o.Code)));
    }
    if (auto st = tx->Commit(); !st) return base::Fail(base::Wrap(st.error(), "confirmando expediente RER"));
  }
  return internal::LoadClosure(*lease, company_id, period);
}

base::Result<Closure> Store::Get(const base::Context& ctx, std::int64_t company_id, std::string_view period) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return base::Fail(base::Wrap(lease.error(), "consultando expediente RER"));
  return internal::LoadClosure(*lease, company_id, period);
}

namespace {

// Lets errors from the lookup pass through unchanged and turns a closed dossier into ErrClosed.
// The status may be read only after the result is known to hold a closure.
base::Result<Closure> open(base::Result<Closure> closure) {
  if (closure && closure->Status == kCerrado) return base::Fail(ErrClosed());
  return closure;
}

}  // namespace

base::Result<Closure> Store::EnsureOpen(const base::Context& ctx, std::int64_t company_id, std::string_view ruc,
                                        std::string_view period) {
  return open(Ensure(ctx, company_id, ruc, period));
}

base::Result<Closure> Store::GetOpen(const base::Context& ctx, std::int64_t company_id, std::string_view period) {
  return open(Get(ctx, company_id, period));
}

// Works in two phases. The request is first checked against a closure read on its own lease, then
// the write runs in a transaction that confirms the version again. Obligation, dossier reset,
// closure version and event are committed together.
base::Result<Closure> Store::UpdateObligation(const base::Context& ctx, std::int64_t company_id,
                                              std::string_view period, const ObligationUpdate& in) {
  if (!ValidStatus(in.Status)) return base::Fail(base::ErrorKind::kInvalidInput, "estado de obligación inválido");
  if (base::TrimSpace(in.Code).empty())
    return base::Fail(base::ErrorKind::kInvalidInput, "código de obligación requerido");
  auto closure = GetOpen(ctx, company_id, period);
  if (!closure) return base::Fail(closure.error());
  // Turns away an outdated request before any evidence is verified. The conditional UPDATE further
  // down repeats the test, since the dossier can change between this read and the transaction.
  if (in.Version != closure->Version) return base::Fail(ErrConflict());
  // Points into closure->Obligations and is used again for the event, so that vector must not
  // change until then.
  const Obligation* before = nullptr;
  for (const auto& o : closure->Obligations) {
    if (o.Code == in.Code) before = &o;
  }
  if (before == nullptr) return base::Fail(base::ErrorKind::kInvalidInput, "obligación desconocida");

  ObligationUpdate update = in;
  // The caller has no say for entries that are not conditional; a false sent for PAGO is
  // overwritten, and NO_APLICA is then refused below.
  if (!before->Conditional) update.Applicable = true;
  // LIMITES_RER can be completed without evidence. If it names a path anyway, the branch below
  // still requires that path to lie in the period's dossier.
  if (update.Status == kCompletado && update.Code != kLimitesRer) {
    // The update's evidence is the caller's: evidence that does not verify is refused as such.
    if (auto st = VerifyEvidence(closure->RUC, closure->Period, update.EvidencePath, update.EvidenceHash,
                                 base::ErrorKind::kInvalidInput);
        !st) {
      return base::Fail(st.error());
    }
  } else if (!base::TrimSpace(update.EvidencePath).empty() &&
             !EvidencePathInDossier(closure->RUC, closure->Period, base::TrimSpace(update.EvidencePath))) {
    // Only the period's own dossier files may be referred to, whatever the status.
    return base::Fail(base::ErrorKind::kInvalidInput, "evidencia fuera del expediente del periodo");
  }
  // The decision must come with each update of a conditional entry; the stored one is not used as
  // a fallback.
  if (before->Conditional && !update.Applicable)
    return base::Fail(base::ErrorKind::kInvalidInput, "debe indicar si la obligación condicional aplica");
  // An empty optional does not compare equal to false, so only an explicit "does not apply" is
  // caught here.
  if (update.Status == kCompletado && update.Applicable == false) {
    return base::Fail(base::ErrorKind::kInvalidInput, "una obligación no aplicable debe usar estado NO_APLICA");
  }
  if (update.Status == kNoAplica && !(before->Conditional && update.Applicable == false)) {
    return base::Fail(base::ErrorKind::kInvalidInput,
                      "solo una obligación condicional marcada como no aplicable puede usar NO_APLICA");
  }

  const std::string t = now();
  auto lease = db_->Acquire(ctx);
  if (!lease) return base::Fail(base::Wrap(lease.error(), "actualizando expediente RER"));
  {
    auto tx = lease->Begin();
    if (!tx) return base::Fail(base::Wrap(tx.error(), "actualizando expediente RER"));
    std::optional<std::int64_t> applicable;
    // Undecided stays NULL, and true or false become 1 or 0.
    if (update.Applicable) applicable = *update.Applicable ? 1 : 0;
    std::optional<std::string> completed;
    if (update.Status == kCompletado) completed = t;
    // Every editable field is overwritten: text left empty in the update clears what was stored,
    // and completed_at becomes NULL unless the new status is completed. A caller that wants to
    // keep the evidence must send it again, as PrepareManualReview arranges.
    auto n = tx->Exec(
        "UPDATE rer_obligations SET status = ?, applicable = ?, source = ?, evidence_path = ?, evidence_hash = ?, "
        "reference = ?, notes = ?, completed_at = ?, updated_at = ? WHERE closure_id = ? AND code = ?",
        update.Status, applicable, base::Trim(update.Source), base::Trim(update.EvidencePath),
        base::Trim(update.EvidenceHash), base::Trim(update.Reference), base::Trim(update.Notes), completed, t,
        closure->ID, update.Code);
    if (!n) return base::Fail(base::Wrap(n.error(), "guardando obligación RER"));
    // The code was found earlier, but outside this transaction, so the row count confirms it still
    // exists.
    if (*n != 1) return base::Fail(base::ErrorKind::kInvalidInput, "obligación desconocida");
    if (update.Code != kExpediente) {
      // Any other change means the archived dossier no longer shows the month.
      if (auto st =
              internal::ResetExpediente(tx->lease(), closure->ID, "Datos actualizados: regenere el expediente", t);
          !st) {
        return base::Fail(st.error());
      }
    }
    // closure->Obligations was read before the write, so the update is passed as pending to be
    // counted. Only completing EXPEDIENTE last can make the month ready. If PAGO is edited
    // afterwards, EXPEDIENTE goes back to pending and the month to in process.
    const bool ready = update.Code == kExpediente && AllBlockingObligationsResolved(closure->Obligations, &update);
    const std::string_view status = ready ? kListoParaCerrar : kEnProceso;
    // The version in the WHERE clause decides between concurrent updates. Two callers that both
    // read version 3 cannot both succeed: the first writes 4, and the second matches no row.
    auto c = tx->Exec(
        "UPDATE rer_closures SET status = ?, version = version + 1, updated_at = ? WHERE id = ? AND version = ?",
        status, t, closure->ID, closure->Version);
    if (!c) return base::Fail(base::Wrap(c.error(), "actualizando versión del expediente RER"));
    // Returns before Commit, as do the other failures in this block, so the obligation change
    // above is not confirmed on its own.
    if (*c == 0) return base::Fail(ErrConflict());
    // The event keeps both sides of the change. For a dossier at version 3, after.version is 3,
    // the version the request was based on, and the outer version is 4, the one it produced.
    base::Json payload = {{"after", update.ToJSON()}, {"before", before->ToJSON()}, {"version", closure->Version + 1}};
    if (auto st = AppendEvent(ctx, tx->lease(), closure->ID, "OBLIGACION_ACTUALIZADA", payload, t); !st) {
      return base::Fail(st.error());
    }
    if (auto st = tx->Commit(); !st) return base::Fail(base::Wrap(st.error(), "confirmando obligación RER"));
  }
  // Reloaded because the closure in hand predates the write; the caller needs the new version for
  // its next update and sees the reset of EXPEDIENTE.
  return internal::LoadClosure(*lease, company_id, period);
}

// Lists the events by ascending id. A period without a dossier gives an empty list, not
// ErrNotFound, because the join finds no rows. Payload and time are returned as stored, without
// the rewriting that LoadClosure applies to its times.
base::Result<std::vector<Event>> Store::Events(const base::Context& ctx, std::int64_t company_id,
                                               std::string_view period) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return base::Fail(lease.error());
  auto st = lease->Query(
      "SELECT e.id, e.closure_id, e.kind, e.actor, e.payload, e.created_at FROM rer_events e "
      "JOIN rer_closures c ON c.id = e.closure_id WHERE c.company_id = ? AND c.period = ? ORDER BY e.id",
      company_id, period);
  if (!st) return base::Fail(st.error());
  std::vector<Event> out;
  while (true) {
    auto row = st->Next();
    if (!row) return base::Fail(row.error());
    if (!*row) break;
    out.push_back(Event{st->Int(0), st->Int(1), st->Text(2), st->Text(3), st->Text(4), st->Text(5)});
  }
  return out;
}

}  // namespace qv::rer
