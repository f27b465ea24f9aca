#pragma once
// The history of each company's monthly liquidation in the shared
// database: every saved version with a hashed snapshot, the presented
// declarations, the imported payments, their assignments to declarations
// and the source files the liquidation was computed from. All five tables
// are append-only (schema.h). Every write first checks that the month's RER
// dossier is not closed; the writes that change what the dossier must hold
// reset its obligations, raise its version and add a history event, all in
// the store's own transaction.
//
// The store holds no lock: each operation is one transaction on the shared
// connection, and the version numbers and unique keys keep concurrent
// writers apart.

#include <cstdint>
#include <map>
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
#include "taxes/model.h"
#include "taxes/pdt.h"

namespace qv::taxes {

// "la liquidación cambió; vuelva a cargar el periodo"
const base::Error& ErrVersionConflict();
// "el expediente está cerrado; no se puede modificar"
const base::Error& ErrClosedPeriod();
// A stored snapshot whose hash no longer matches: the period cannot be read.
// Kind invalid input: a read of that period is refused with this text.
const base::Error& ErrTampered();

// rer::VerifyEvidence of a file the period's records name (a declaration, a
// payment, a liquidation's source). A file that no longer is what was
// recorded (changed, emptied, replaced by a link, outside the dossier, or no
// path or hash kept, gone) is a conflict with those records; a file that
// cannot be read keeps the kind of its failure.
base::Status VerifyStoredEvidence(std::string_view ruc, std::string_view period, std::string_view path,
                                  std::string_view hash);

struct Version {
  std::int64_t ID = 0;
  std::int64_t Number = 0;
  bool Approved = false;
  std::string Reason;
  std::string Actor;
  std::string SourceHash;
  std::string SnapshotHash;
  std::string CreatedAt;
  PreliminarImpuestos Preliminar;
  std::map<std::string, std::int64_t> AmountsCents;  // by JSON key

  base::Json ToJSON() const;
};

struct SourceEvidence {
  std::string Path;
  std::string Hash;
};

struct PeriodRecords {
  std::vector<Version> Versions;  // newest first
  std::vector<Pdt0621Resumen> Declarations;
  std::optional<Pdt0621Resumen> CurrentDeclaration;
  std::vector<Payment> Payments;
  std::vector<SourceEvidence> Sources;

  base::Json ToJSON() const;
};

// Errors: "declaración 621 sin identidad válida", the presentation date's,
// "casilla %s ausente o inválida; no se puede asumir deuda cero".
base::Status ValidateDeclaration(const Pdt0621Resumen* d);

struct StoreOptions {
  std::shared_ptr<base::Clock> clock;  // SystemClock when empty
};

// A write the period's records or dossier do not allow (a closed dossier,
// a stale version, another file under a stored number, data the write
// cannot store) is refused as a conflict; a failure of the database keeps
// its own kind.
class Store {
 public:
  // Creates or migrates the tables (schema.h). Errors: "base de datos
  // requerida", "creando persistencia tributaria: %w".
  static base::Result<std::unique_ptr<Store>> New(const base::Context& ctx, std::shared_ptr<db::Database> database,
                                                  StoreOptions opts = {});

  // Saves p (recalculated, never read-only) as version expected + 1 of its
  // company and period. p is changed in place. An approval also needs, in
  // the same transaction, archived sources that still verify and the
  // period's registers complete in its RER dossier (conflict otherwise).
  base::Result<Version> SaveVersion(const base::Context& ctx, PreliminarImpuestos& p, std::int64_t expected,
                                    bool approved, std::string_view reason, std::string_view actor,
                                    std::string_view source_hash);
  // Idempotent for the same order number and evidence hash. d is checked
  // by ValidateDeclaration first, whose refusals keep their kind.
  base::Status SaveDeclaration(const base::Context& ctx, std::int64_t company_id, Pdt0621Resumen d,
                               std::string_view evidence_path, std::string_view evidence_hash);
  // Idempotent for the same order number, tax code and evidence hash.
  base::Status SavePayment(const base::Context& ctx, std::int64_t company_id, const Payment& p,
                           std::string_view evidence_hash);
  // The first path of a hash stays.
  base::Status SaveSource(const base::Context& ctx, std::int64_t company_id, std::string_view period,
                          std::string_view path, std::string_view hash);
  base::Status LinkPayment(const base::Context& ctx, std::int64_t company_id, std::string_view period,
                           std::string_view order_number, std::string_view tax_code, std::string_view declaration_order,
                           std::string_view reason);
  // Everything stored for the period; every snapshot is hashed again and a
  // mismatch fails the whole read ("instantánea tributaria alterada").
  base::Result<PeriodRecords> Records(const base::Context& ctx, std::int64_t company_id, std::string_view ruc,
                                      std::string_view period);

 private:
  Store(std::shared_ptr<db::Database> d, std::shared_ptr<base::Clock> c) : db_(std::move(d)), clock_(std::move(c)) {}
  std::string now() const;

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<base::Clock> clock_;
};

}  // namespace qv::taxes
