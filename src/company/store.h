#pragma once
// The company store: opens the one database of the process (creating and
// migrating the shared layout on every start) and keeps the companies of
// each account, their accounting years, their monthly declaration states and
// their sealed SUNAT credentials.
//
// Every scoped operation works on the account carried by the context
// (AccountFromContext); companies of other accounts are invisible to it.
// A Company holds clear secrets and stays inside the process: answers and
// logs use Summary.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "company/account.h"
#include "company/profile.h"
#include "company/tables.h"
#include "db/db.h"
#include "records/records.h"
#include "secrets/protector.h"

namespace qv::company {

// "empresa no encontrada"
const base::Error& ErrNotFound();

// One company with its secrets in clear text, as loaded or as given to Save.
struct Company : CompanyProfile {
  std::int64_t ID = 0;
  std::string AccountUsername;

  // Reads the record from a request body (keys "id", "ruc", "razon_social",
  // "usuario_sol", "clave_sol", ...). There is deliberately no ToJSON.
  static base::Result<Company> FromJSON(const base::Json& j);
};

struct CompanyExercise {
  std::int64_t CompanyID = 0;
  int Ejercicio = 0;
  std::string PlanContable;
  std::string CreatedAt;

  // Appends the record's JSON object.
  void AppendJSON(std::string& out) const;
  bool operator==(const CompanyExercise&) const = default;
};

// Accounting years of many companies, by company id and latest year first:
// one flat list, each company's years side by side.
using ExercisesByCompany = std::vector<CompanyExercise>;

// The list form of a company, without secrets.
struct Summary {
  std::int64_t ID = 0;
  std::string RUC;
  std::string BusinessName;
  std::string SOLUsername;
  std::string ClientID;
  std::string Regimen;
  std::string RegimenBeneficios;
  std::string PlanContable;
  int Ejercicio = 0;
  std::string Whatsapp;
  std::string UltDigito;
  bool Selected = false;
  bool HasCredentials = false;
  int EstadoToken = 0;
  std::string TokenTexto;
  std::string VenceSire;
  std::string VencePdt;
  std::string Estado;
  bool Declarado = false;
  std::string FuenteDeclaracion;
  std::string DetalleDeclaracion;
  std::vector<CompanyExercise> Ejercicios;
  // Set by the listing, not stored: SUNAT refused the company's credentials
  // at its last token request ("sol_rechazada", present only when true).
  bool SOLRechazada = false;

  // Appends the record's JSON object.
  void AppendJSON(std::string& out) const;
};

// An accounting year as the listing holds it: its texts view the
// CompanyListing that read it, or texts that outlive the listing.
struct ListedExercise {
  std::int64_t CompanyID = 0;
  int Ejercicio = 0;
  std::string_view PlanContable;
  std::string_view CreatedAt;

  // Writes the same object as CompanyExercise::AppendJSON.
  void AppendJSON(std::string& out) const;
};

// A company of the listing, the fields of Summary as views: the texts read
// view the CompanyListing that holds it; the ones the listing's reader sets
// (due dates, declaration) must outlive the writing of the answer.
struct ListedCompany {
  std::int64_t ID = 0;
  std::string_view RUC;
  std::string_view BusinessName;
  std::string_view SOLUsername;
  std::string_view ClientID;
  std::string_view Regimen;
  std::string_view RegimenBeneficios;
  std::string_view PlanContable;
  int Ejercicio = 0;
  std::string_view Whatsapp;
  std::string_view UltDigito;
  bool Selected = false;
  bool HasCredentials = false;
  int EstadoToken = 0;
  std::string_view TokenTexto;
  std::string_view VenceSire;
  std::string_view VencePdt;
  std::string_view Estado;
  bool Declarado = false;
  std::string_view FuenteDeclaracion;
  std::string_view DetalleDeclaracion;
  std::span<const ListedExercise> Ejercicios;
  bool SOLRechazada = false;

  // Writes the same object as Summary::AppendJSON.
  void AppendJSON(std::string& out) const;
};

// The account's companies in listing order with their accounting years, as
// Store::List reads them, without a string per field: the texts are kept in
// a few buffers of the listing, which the rows view. Moving it keeps the
// views valid.
class CompanyListing {
 public:
  std::vector<ListedCompany> Companies;

 private:
  friend class Store;
  // A copy of text that lives as long as the listing.
  std::string_view keep(std::string_view text);

  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t chunk_used_ = 0;
  size_t chunk_size_ = 0;
  std::vector<ListedExercise> exercises_;
};

struct PeriodDeclaration {
  std::int64_t CompanyID = 0;
  std::string Period;
  std::string Status;
  std::string Source;
  std::string Detail;
  std::string UpdatedAt;

  base::Json ToJSON() const;
  bool operator==(const PeriodDeclaration&) const = default;
};

struct CompanyCredentials {
  records::SunatCredentials Credentials;
  Summary Info;
};

struct ActiveExercise {
  int Ejercicio = 0;
  std::string PlanContable;
};

struct StoreOptions {
  std::shared_ptr<base::Clock> clock;  // SystemClock when empty
  // The other packages' tables, whose rows a company purge removes too.
  std::shared_ptr<const TableRegistry> tables;
};

class Store {
 public:
  // Opens (creating when missing) the database at path and brings it to the
  // current layout. Texts: "protector de credenciales requerido",
  // "abriendo SQLite: %w", "conectando SQLite: %w", "aplicando estructura
  // SQLite: %w", "migrando empresas multi-cuenta: %w", "creando índices de
  // empresas: %w", "limpiando tablas heredadas sin uso: %w".
  static base::Result<std::unique_ptr<Store>> Open(const base::Context& ctx, const std::string& path,
                                                   std::shared_ptr<const secrets::Protector> protector,
                                                   StoreOptions opts = {});

  // The shared handle every other store receives.
  std::shared_ptr<db::Database> DB() const { return db_; }
  // The credential protector and the clock, for the workspace store that
  // works on the same tables (workspace_snapshots.h).
  const std::shared_ptr<const secrets::Protector>& CredentialProtector() const { return protector_; }
  const std::shared_ptr<base::Clock>& TimeSource() const { return clock_; }
  base::Status Close();

  // Scoped by the context's account.
  base::Result<std::vector<Summary>> List(const base::Context& ctx);
  // The same rows as List, read for an answer that is written at once.
  base::Result<CompanyListing> ReadListing(const base::Context& ctx);
  base::Result<Company> Get(const base::Context& ctx, std::int64_t id);
  base::Result<Company> GetByRUC(const base::Context& ctx, std::string_view ruc);
  base::Result<Company> GetSelected(const base::Context& ctx);
  // Inserts, or updates the company c.ID names. What the caller gave wrong
  // (the RUC, the name, an id the account does not hold: ErrNotFound) is
  // invalid input; a full disk is kStorageFull.
  base::Result<std::int64_t> Save(const base::Context& ctx, Company c);
  base::Result<CompanyCredentials> Credentials(const base::Context& ctx, std::int64_t id);
  base::Status Select(const base::Context& ctx, std::int64_t id);
  base::Status Delete(const base::Context& ctx, std::int64_t id);
  // The context account's companies among ids, deleted as Delete deletes
  // one, all in one transaction: none when one fails. Ids the account does
  // not hold are passed over. Returns how many were deleted.
  base::Result<std::int64_t> DeleteCompanies(const base::Context& ctx, const std::vector<std::int64_t>& ids);
  base::Result<ActiveExercise> ActivateExercise(const base::Context& ctx, std::int64_t id, int year);

  // By company id, without an account check: the caller has made sure the
  // company is the account's.
  base::Status AddExercise(const base::Context& ctx, std::int64_t company_id, int year, std::string_view plan);
  // The company's exercises, newest first, the default year added when it
  // is missing. Never fails: when the query does, the list holds the default
  // year only and the failure goes to the log.
  std::vector<CompanyExercise> ListExercises(const base::Context& ctx, std::int64_t company_id, int default_year,
                                             std::string_view default_plan);
  base::Status SetPeriodDeclaration(const base::Context& ctx, std::int64_t company_id, std::string_view period,
                                    std::string_view status, std::string_view source, std::string_view detail);
  // Every account's companies; never fails.
  std::map<std::int64_t, PeriodDeclaration> GetPeriodDeclarations(const base::Context& ctx, std::string_view period);
  // The same declarations set on the listing's companies (declared, source
  // and detail); none when they cannot be read.
  void AttachDeclarations(const base::Context& ctx, std::string_view period, CompanyListing& listing);

  // The company purge, inside a transaction the caller holds: deletes the
  // account's company and its rows in every registered module's tables
  // (whose history allows it only while the company is listed in
  // company_purge_authorizations), then its own. Returns whether the company
  // was deleted.
  // Also used by the workspace clearing and the stale-guest purge.
  base::Result<bool> PurgeCompanyTx(const base::Context& ctx, db::Tx& tx, std::string_view account,
                                    std::int64_t company_id);

  // SyncFromAccess (import from an Access database) is not provided on this
  // platform: it needs PowerShell and the Access database engine.

 private:
  Store(std::shared_ptr<db::Database> d, std::shared_ptr<const secrets::Protector> p, std::shared_ptr<base::Clock> c,
        std::shared_ptr<const TableRegistry> t)
      : db_(std::move(d)), protector_(std::move(p)), clock_(std::move(c)), tables_(std::move(t)) {}

  // A deletion the person asked for: the purge, plus a marker that carries
  // the deletion to the account's other devices through workspace sync.
  base::Result<bool> deleteCompanyTx(const base::Context& ctx, db::Tx& tx, std::string_view account,
                                     std::int64_t company_id);
  base::Status validateForSave(const base::Context& ctx, db::Lease& lease, Company& c);
  base::Result<Company> loadOne(const base::Context& ctx, const char* where_context, std::string_view sql,
                                std::int64_t id, std::string_view ruc);
  int currentYear() const;
  // The listing's accounting years (ReadListing).
  void attachExercises(const base::Context& ctx, db::Lease& lease, const std::string& account, CompanyListing& listing,
                       std::vector<std::pair<size_t, size_t>> ranges);
  std::string nowNano() const;
  std::string nowSeconds() const;

  std::shared_ptr<db::Database> db_;
  std::shared_ptr<const secrets::Protector> protector_;
  std::shared_ptr<base::Clock> clock_;
  std::shared_ptr<const TableRegistry> tables_;
  // The size of the last listing: the next one reserves it at once.
  std::atomic<size_t> list_hint_{0};
  std::atomic<size_t> list_text_hint_{0};
};

}  // namespace qv::company
