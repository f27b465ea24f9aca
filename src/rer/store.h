#pragma once
// The monthly RER dossier of a company: a closure with its checklist of
// twelve obligations, a version every change raises and every writer quotes,
// an append-only history, the month-by-month limit figures with their
// January-to-month summary, and the closing that makes a month final.
//
// The store holds no lock: every write is one transaction on the shared
// connection, and concurrent writers of one closure are told apart by its
// version (a stale writer gets ErrConflict and reloads).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/db.h"

namespace qv::rer {

// "expediente RER no encontrado" (invalid input)
const base::Error& ErrNotFound();
// "el expediente fue actualizado por otra operación" (conflict)
const base::Error& ErrConflict();
// "el expediente tiene obligaciones pendientes" (invalid input)
const base::Error& ErrIncomplete();
// "el expediente está cerrado": a closed dossier takes no more changes
// (invalid input)
const base::Error& ErrClosed();

// Closure statuses.
inline constexpr std::string_view kAbierto = "ABIERTO";
inline constexpr std::string_view kEnProceso = "EN_PROCESO";
inline constexpr std::string_view kListoParaCerrar = "LISTO_PARA_CERRAR";
inline constexpr std::string_view kCerrado = "CERRADO";
// Obligation statuses (EN_PROCESO is shared with the closure's).
inline constexpr std::string_view kPendiente = "PENDIENTE";
inline constexpr std::string_view kCompletado = "COMPLETADO";
inline constexpr std::string_view kNoAplica = "NO_APLICA";

// Obligation codes the store itself treats apart.
inline constexpr std::string_view kLimitesRer = "LIMITES_RER";
inline constexpr std::string_view kExpediente = "EXPEDIENTE";

// One of the four obligation statuses, exactly as written.
bool ValidStatus(std::string_view status);

struct ObligationTemplate {
  std::string_view Code;
  std::string_view Name;
  bool Required = false;
  bool Conditional = false;
};

// The twelve entries of every checklist, in their row order.
const std::vector<ObligationTemplate>& DefaultObligations();

struct Obligation {
  std::int64_t ID = 0;
  std::int64_t ClosureID = 0;
  std::string Code;
  std::string Name;
  bool Required = false;
  bool Conditional = false;
  std::optional<bool> Applicable;  // absent: not decided
  std::string Status;
  std::string Source;
  std::string EvidencePath;
  std::string EvidenceHash;
  std::string Reference;
  std::string Notes;
  std::optional<std::string> CompletedAt;
  std::string UpdatedAt;

  base::Json ToJSON() const;
};

struct Closure {
  std::int64_t ID = 0;
  std::int64_t CompanyID = 0;
  std::string RUC;
  std::string Period;
  std::string Status;
  std::string Notes;
  std::int64_t Version = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::optional<std::string> ClosedAt;
  std::vector<Obligation> Obligations;
  int RequiredDone = 0;
  int RequiredTotal = 0;

  base::Json ToJSON() const;
};

// The change of one obligation, quoting the closure version the caller saw.
struct ObligationUpdate {
  std::string Code;
  std::string Status;
  std::optional<bool> Applicable;
  std::string Source;
  std::string EvidencePath;
  std::string EvidenceHash;
  std::string Reference;
  std::string Notes;
  std::int64_t Version = 0;

  base::Json ToJSON() const;
};

struct Event {
  std::int64_t ID = 0;
  std::int64_t ClosureID = 0;
  std::string Kind;
  std::string Actor;
  std::string Payload;  // JSON text, embedded as JSON
  std::string CreatedAt;

  base::Json ToJSON() const;
};

// True when every obligation is resolved: required ones COMPLETADO,
// conditional ones decided and COMPLETADO (applicable) or NO_APLICA (not
// applicable). pending, when given, is applied over its obligation first.
bool AllBlockingObligationsResolved(const std::vector<Obligation>& obligations,
                                    const ObligationUpdate* pending = nullptr);

// ---- annual limits ----

// One month's figures (money in cents).
struct MonthlyLimits {
  std::int64_t CompanyID = 0;
  std::string Period;
  std::int64_t SalesCents = 0;
  std::int64_t PurchasesCents = 0;
  std::int64_t FixedAssetsCents = 0;
  int WorkersPerShift = 0;
  bool ExcludedActivity = false;
  std::string Source;
  std::string Reference;

  base::Json ToJSON() const;
};

inline constexpr std::string_view kLevelNormal = "NORMAL";
inline constexpr std::string_view kLevelAlerta = "ALERTA_PREVENTIVA";
inline constexpr std::string_view kLevelFuera = "FUERA_DEL_RER";
inline constexpr std::string_view kLevelIncompleto = "INCOMPLETO";

// January to one month of a year.
struct AnnualLimits {
  std::optional<MonthlyLimits> CurrentMonth;
  std::vector<int> MissingMonths;
  bool Complete = false;
  int MonthsRecorded = 0;
  std::int64_t CompanyID = 0;
  int Year = 0;
  int ThroughMonth = 0;
  std::int64_t SalesCents = 0;
  std::int64_t PurchasesCents = 0;
  std::int64_t FixedAssetsCents = 0;  // the largest month, not a sum
  int MaxWorkersPerShift = 0;
  bool HasExcludedActivity = false;
  std::string Level;
  std::vector<std::string> Reasons;

  base::Json ToJSON() const;
};

struct StoreOptions {
  std::shared_ptr<base::Clock> clock;  // SystemClock when empty
};

class Store {
 public:
  // Creates the tables when missing. Texts: "base de datos requerida",
  // "creando estructura de expedientes RER: %w".
  static base::Result<std::unique_ptr<Store>> New(std::shared_ptr<db::Database> database, StoreOptions opts = {});

  // The company's closure of the period, created with its checklist (and the
  // event EXPEDIENTE_CREADO) when absent; entries missing from an older
  // closure are added, existing ones never touched.
  base::Result<Closure> Ensure(const base::Context& ctx, std::int64_t company_id, std::string_view ruc,
                               std::string_view period);
  // ErrNotFound when the company has no closure for the period.
  base::Result<Closure> Get(const base::Context& ctx, std::int64_t company_id, std::string_view period);
  // As Ensure and Get, for work that must not start on a closed month: a
  // closed closure fails with ErrClosed, the error UpdateObligation gives.
  base::Result<Closure> EnsureOpen(const base::Context& ctx, std::int64_t company_id, std::string_view ruc,
                                   std::string_view period);
  base::Result<Closure> GetOpen(const base::Context& ctx, std::int64_t company_id, std::string_view period);
  // Changes one obligation (see the checks in store.cpp) and returns the
  // closure as stored after it.
  base::Result<Closure> UpdateObligation(const base::Context& ctx, std::int64_t company_id, std::string_view period,
                                         const ObligationUpdate& update);
  // The period's history in insertion order; empty without a closure.
  base::Result<std::vector<Event>> Events(const base::Context& ctx, std::int64_t company_id, std::string_view period);

  // Replaces one month's figures and rewrites the LIMITES_RER verdict of that
  // month and of every later open month of the year; refused while that
  // month or a later one of the year is closed. Returns the month's summary.
  base::Result<AnnualLimits> UpsertMonthlyLimits(const base::Context& ctx, const MonthlyLimits& figures);
  // January to the period's month. Read-only.
  base::Result<AnnualLimits> GetAnnualLimits(const base::Context& ctx, std::int64_t company_id,
                                             std::string_view period);

  // LISTO_PARA_CERRAR -> CERRADO after re-checking the version, the
  // checklist, every completed obligation's evidence and the annual limits.
  base::Result<Closure> Close(const base::Context& ctx, std::int64_t company_id, std::string_view period,
                              std::int64_t expected_version);

 private:
  Store(std::shared_ptr<db::Database> d, std::shared_ptr<base::Clock> c) : db_(std::move(d)), clock_(std::move(c)) {}
  std::string now() const;

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<base::Clock> clock_;
};

// Appends one history row inside the caller's transaction, signed with the
// context's acting user ("SESION_EMPRESA" when none).
base::Status AppendEvent(const base::Context& ctx, db::Lease& tx, std::int64_t closure_id, std::string_view kind,
                         const base::Json& payload, std::string_view now);

// ---- a month's dossier as other packages' writes change it ----
// Each runs inside the caller's transaction, so the dossier changes with the
// caller's own rows or not at all; a company without a closure for the
// period is left as it is.

// The company's closure of the period with its obligations, as the
// transaction sees it.
base::Result<Closure> ClosureIn(db::Tx& tx, std::int64_t company_id, std::string_view period);
// True when the company's closure of the period is CERRADO.
base::Result<bool> IsClosed(db::Tx& tx, std::int64_t company_id, std::string_view period);
// One obligation of the period back to PENDIENTE, with the note.
base::Status ReopenObligation(db::Tx& tx, std::int64_t company_id, std::string_view period, std::string_view code,
                              std::string_view notes, std::string_view now);
// The closure back to EN_PROCESO, its version raised.
base::Status ReopenClosure(db::Tx& tx, std::int64_t company_id, std::string_view period, std::string_view now);
// One history row of the period's closure (see AppendEvent).
base::Status AppendPeriodEvent(const base::Context& ctx, db::Tx& tx, std::int64_t company_id, std::string_view period,
                               std::string_view kind, const base::Json& payload, std::string_view now);

}  // namespace qv::rer
