#pragma once
// An account's workspace beyond its companies: module snapshots (the last
// JSON result of a module for one company and period) and saved views
// (named table/board configurations per module), and the workspace bundle
// that carries companies, years, declarations, snapshots and views to the
// central server and back.
//
// Rows are keyed by the account name (normalised: trimmed, lower-cased,
// empty or "default" is "admin"); reads compare lower(account_username) so
// rows written under a differently cased name still match.
//
// SUNAT secrets never travel in clear text: in a bundle they are sealed
// with a key derived from the account's password (BundleKey), which lives
// only in memory while the account is signed in. Without the key they are
// left out, and a merge keeps what is stored.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/text_pieces.h"
#include "company/profile.h"

namespace qv::company {

class Store;

// ---------------------------------------------------------------------------
// Records

struct WorkspaceSnapshot {
  std::string AccountUsername;
  std::string RUC;
  std::string Period;
  std::string ModuleKey;
  std::string Payload;  // the stored JSON text, embedded as a JSON value
  std::string SourceDevice;
  std::string UpdatedAt;
  // In a bundle only ("changed_at", "seen_at", "device"): when the result
  // last changed, the newest change its writer had received, and the
  // writing device.
  std::string ChangedAt;
  std::string SeenAt;
  std::string Device;

  // The record as the snapshot endpoints answer it (without the bundle's
  // change keys).
  base::Json ToJSON() const;
};

struct SavedViewRecord {
  std::string AccountUsername;
  std::string ModuleKey;
  std::string ViewID;
  std::string ViewName;
  std::string ViewType;
  std::string Config;  // JSON text, embedded as a JSON value
  std::string UpdatedAt;

  base::Json ToJSON() const;
};

// Records of a company carry when they last changed and which device wrote
// them ("changed_at", "device"; marks also "seen_at"); a record written
// before they did counts as changed at its own stored time.
struct CloudExerciseRecord {
  std::string RUC;
  int Ejercicio = 0;
  std::string PlanContable;
  std::string CreatedAt;
  std::string ChangedAt;
  std::string Device;
};

struct CloudDeclarationRecord {
  std::string RUC;
  std::string Period;
  std::string Status;
  std::string Source;
  std::string Detail;
  std::string UpdatedAt;
  std::string ChangedAt;
  std::string SeenAt;
  std::string Device;
};

// When one field of a company record was written, and the newest change of
// that field its writer had received ("field_changes" in a bundle).
struct CloudFieldChange {
  std::string ChangedAt;
  std::string SeenAt;
};

// In a bundle the three secrets hold sealed text (SealBundleSecret), or
// nothing.
struct CloudCompanyRecord : CompanyProfile {
  std::string UpdatedAt;
  std::vector<CloudExerciseRecord> Exercises;
  std::vector<CloudDeclarationRecord> Declarations;
  // By field key ("razon_social", ...); a field left out counts as changed
  // at UpdatedAt, as in bundles written before fields had times.
  std::map<std::string, CloudFieldChange, std::less<>> FieldChanges;
};

// A company deleted on one of the account's devices ("deleted_companies").
struct CloudDeletionRecord {
  std::string RUC;
  std::string DeletedAt;
};

// How the bundle's secrets were sealed: the key derivation and its salt
// (base64), so a reader knows whether its key opens them.
struct BundleSeal {
  std::string Kdf;  // "argon2id13"
  std::string Salt;
  std::uint64_t OpsLimit = 0;
  std::uint64_t MemLimit = 0;
  bool operator==(const BundleSeal&) const = default;
};

struct AccountWorkspaceBundle {
  std::string AccountUsername;
  bool Authoritative = false;
  std::vector<CloudCompanyRecord> Companies;
  std::vector<WorkspaceSnapshot> Snapshots;
  std::vector<SavedViewRecord> SavedViews;
  std::string SyncedAt;
  std::optional<BundleSeal> Seal;                     // "secrets_seal"; absent when nothing is sealed
  std::vector<CloudDeletionRecord> DeletedCompanies;  // left out when empty

  base::Json ToJSON() const;
};

// ---------------------------------------------------------------------------
// Validation of a bundle that came from outside (the central server).

struct BundleLimits {
  std::size_t companies = 2000;
  std::size_t exercisesPerCompany = 101;  // 2000..2100
  std::size_t declarationsPerCompany = 1212;
  std::size_t snapshots = 300;
  std::size_t views = 1000;
  std::size_t deletions = 5000;
};

// Reads and validates a bundle as a whole: JSON types, the record counts,
// the seal's form and, when expected_account is not empty, the bundle's
// own account name. Any fault rejects the whole bundle with a message
// saying where: "paquete de trabajo inválido: companies[3].ruc: debe ser
// texto". The records' values (RUCs, years, periods, statuses, times, keys)
// are the merge's to skip or normalise, one record at a time.
base::Result<AccountWorkspaceBundle> ParseWorkspaceBundle(const base::Json& j, std::string_view expected_account,
                                                          const BundleLimits& limits = {});
// The same checks on a bundle already in memory.
base::Status ValidateWorkspaceBundle(const AccountWorkspaceBundle& b, std::string_view expected_account,
                                     const BundleLimits& limits = {});

// ---------------------------------------------------------------------------
// Bundle sealing key

struct BundleKeyParams {
  std::uint64_t opsLimit;
  std::uint64_t memLimit;
};
// Argon2id at libsodium's interactive cost (64 MiB, 2 passes).
BundleKeyParams DefaultBundleKeyParams();

// A key derived from an account's password. Its memory is wiped when the
// last reference goes.
class BundleKey {
 public:
  // Argon2id over the password with a salt derived from the account name,
  // so every machine where the account signs in derives the same key
  // without keeping the password.
  static base::Result<std::shared_ptr<const BundleKey>> Derive(std::string_view account, std::string_view password,
                                                               BundleKeyParams params = DefaultBundleKeyParams());
  ~BundleKey();
  BundleKey(const BundleKey&) = delete;
  BundleKey& operator=(const BundleKey&) = delete;

  const BundleSeal& Seal() const { return seal_; }
  const std::string& Account() const { return account_; }

  // "qvs1." + base64(nonce | ciphertext): XChaCha20-Poly1305, the slot
  // (account, RUC, field) bound as associated data.
  base::Result<std::string> SealSecret(std::string_view ruc, std::string_view field, std::string_view plain) const;
  base::Result<std::string> OpenSecret(std::string_view ruc, std::string_view field, std::string_view sealed) const;

 private:
  BundleKey() = default;
  std::array<std::uint8_t, 32> key_{};
  BundleSeal seal_;
  std::string account_;
};

// The keys of the signed-in accounts, in memory only. Sign-in puts the
// account's key here (SetBundleKey), sign-out removes it.
class BundleKeyring {
 public:
  explicit BundleKeyring(BundleKeyParams params = DefaultBundleKeyParams()) : params_(params) {}
  base::Status Set(std::string_view account, std::string_view password);
  void Put(std::shared_ptr<const BundleKey> key);
  void Forget(std::string_view account);
  std::shared_ptr<const BundleKey> Get(std::string_view account) const;

 private:
  BundleKeyParams params_;
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<const BundleKey>, std::less<>> keys_ QV_GUARDED_BY(mu_);
};

// The process's keyring.
BundleKeyring& DefaultBundleKeyring();
// Derives the account's key from its password (slow: Argon2id) and keeps it
// in the process's keyring until ForgetBundleKey.
base::Status SetBundleKey(std::string_view account, std::string_view password);
void ForgetBundleKey(std::string_view account);

// ---------------------------------------------------------------------------
// Store operations

// A value edited on this device that a later edit from another device,
// made without seeing it, replaced. Secrets are named, never shown.
struct FieldReplacement {
  std::string RUC;
  std::string BusinessName;
  std::string Field;  // bundle key
  std::string Label;  // how the page names the field
  std::string ReplacedValue;
  std::string Value;
  std::string ReplacedAt;
};

// A company whose pulled credentials this device could not open, and why.
struct UnreadableCredentials {
  std::string RUC;
  std::string BusinessName;
  std::string Reason;
};

// A company a merge removed, kept against a deletion made elsewhere, or
// whose deletion waits; Reason is the Spanish sentence the page shows.
struct CompanyOutcome {
  std::string RUC;
  std::string BusinessName;
  std::string Reason;
};

// A note or declaration mark of this device that a later one made on another
// device without seeing it replaced.
struct RecordReplacement {
  std::string RUC;
  std::string BusinessName;
  std::string Record;  // "nota" or "declaracion"
  std::string Period;  // YYYYMM
  std::string ReplacedValue;
  std::string Value;
  std::string ReplacedAt;
};

// What a merge did; it never fails once the bundle is valid as a whole.
struct ImportReport {
  int companiesInserted = 0;
  int companiesUpdated = 0;
  int companiesKeptLocal = 0;  // the local row was newer
  int snapshotsWritten = 0;
  int snapshotsKeptLocal = 0;
  int viewsWritten = 0;
  int viewsKeptLocal = 0;
  int secretsApplied = 0;
  int skipped = 0;               // records refused or writes that failed
  int companiesDeleted = 0;      // deleted on another device
  int companiesKeptDeleted = 0;  // deleted here after the bundle's copy
  std::vector<FieldReplacement> replaced;
  std::vector<UnreadableCredentials> unreadable;
  std::vector<CompanyOutcome> removed;            // deleted on another device, removed here
  std::vector<CompanyOutcome> restored;           // deleted elsewhere, kept for later work here
  std::vector<CompanyOutcome> deletionsDeferred;  // the active company's deletion waits for its batch
  std::vector<RecordReplacement> recordsReplaced;
};

// Whether the account owes the central server a push: a change made here
// that the central copy has not been seen to hold. Stored, so a restart
// keeps owing it.
struct OwedPush {
  bool Owed = false;
  std::int64_t Seq = 0;  // grows with every change marked
  std::string Since;     // when the oldest change still owed was marked (RFC 3339 UTC)
};

// What of mine the central copy lacks, named for a log: a company, field,
// year, declaration, result, view or deletion that the central copy does
// not hold at least as recent as mine. Empty: central holds all of mine.
// Sealed secrets are not compared (each export seals them anew); they
// travel with their company's field times.
std::vector<std::string> MissingFromCentral(const AccountWorkspaceBundle& central, const AccountWorkspaceBundle& mine);

class WorkspaceStore {
 public:
  explicit WorkspaceStore(std::shared_ptr<Store> store);

  // Snapshots. Errors: "module_key requerido", ErrNotFound for a missing
  // snapshot, database errors unchanged.
  base::Status SaveModuleSnapshot(const base::Context& ctx, std::string_view account, std::string_view ruc,
                                  std::string_view period, std::string_view module_key, std::string_view source_device,
                                  const base::Json& payload);
  // The same with the payload already encoded as JSON (a long one is
  // written without building its document, a piece at a time as given).
  base::Status SaveModuleSnapshotEncoded(const base::Context& ctx, std::string_view account, std::string_view ruc,
                                         std::string_view period, std::string_view module_key,
                                         std::string_view source_device, const base::TextPieces& encoded);
  base::Result<WorkspaceSnapshot> GetModuleSnapshot(const base::Context& ctx, std::string_view account,
                                                    std::string_view ruc, std::string_view period,
                                                    std::string_view module_key);
  // The newest snapshot of each module; empty when there is none.
  base::Result<std::vector<WorkspaceSnapshot>> ListModuleSnapshots(const base::Context& ctx, std::string_view account,
                                                                   std::string_view ruc, std::string_view period);

  // Views. Errors: the caller's input without module or view id, database errors.
  // config may be null (stored as "{}").
  base::Status SaveWorkspaceView(const base::Context& ctx, std::string_view account, std::string_view module_key,
                                 std::string_view view_id, std::string_view view_name, std::string_view view_type,
                                 const base::Json* config);
  base::Result<std::vector<SavedViewRecord>> ListWorkspaceViews(const base::Context& ctx, std::string_view account,
                                                                std::string_view module_key);
  base::Status DeleteWorkspaceView(const base::Context& ctx, std::string_view account, std::string_view module_key,
                                   std::string_view view_id);

  // The account's bundle; the secrets sealed with key, left out without one
  // (or when they cannot be opened on this machine). Fails only when the
  // company list cannot be read ("almacenamiento no disponible" without a
  // database).
  base::Result<AccountWorkspaceBundle> ExportAccountWorkspace(const base::Context& ctx, std::string_view account,
                                                              const BundleKey* key);
  // Validates the bundle as a whole (a fault merges nothing and is
  // returned), then merges it by the rules of workspace_merge.h, in one
  // transaction that reads this device's rows, deletion markers included,
  // as it writes. Secrets only from a seal this key opens (one that does
  // not open is reported, and kept sealed for the next push when this
  // device has none). Records it cannot use are skipped and counted: a
  // company whose RUC is not 11 digits (with its years and declarations), a
  // year outside 2000..2100, a period that is not YYYYMM, a snapshot outside
  // the company/period form, a view without key or id. A declaration status
  // other than PRESENTADO is stored PENDIENTE; an unreadable time counts as
  // none. A company whose deletion applies while deletionMustWait holds
  // for its RUC is kept, reported in deletionsDeferred, and its marker
  // stays for ApplyWaitingDeletions or the next merge.
  base::Result<ImportReport> ImportAccountWorkspace(const base::Context& ctx, std::string_view account,
                                                    const AccountWorkspaceBundle& bundle, const BundleKey* key,
                                                    std::function<bool(std::string_view ruc)> deletionMustWait = {});
  // Merges a central server's pull answer: its "workspace" member, read
  // and merged with the account's key from the process's keyring. True when
  // a workspace came and was merged, false when the answer carries none.
  // Errors: an answer that is not an object or whose "success" is false, a
  // bundle refused whole.
  // report, when given, receives what the merge did.
  base::Result<bool> MergePulledWorkspace(const base::Context& ctx, std::string_view account, const base::Json& answer,
                                          ImportReport* report = nullptr,
                                          std::function<bool(std::string_view ruc)> deletionMustWait = {});
  // Applies the deletions that waited (the markers of companies still
  // here), by the same rules and in one transaction, unless
  // deletionMustWait still holds for them.
  base::Result<ImportReport> ApplyWaitingDeletions(const base::Context& ctx, std::string_view account,
                                                   std::function<bool(std::string_view)> deletionMustWait);
  // The company field replacements recorded by merges and not yet shown,
  // oldest first; they are marked shown. Kept for the newest 200 per
  // account, together with the record replacements.
  base::Result<std::vector<FieldReplacement>> TakeNewReplacements(const base::Context& ctx, std::string_view account);
  // The same for notes and declaration marks.
  base::Result<std::vector<RecordReplacement>> TakeNewRecordReplacements(const base::Context& ctx,
                                                                         std::string_view account);
  // The owed push of the account: marked at every change, settled when a
  // read-back showed the central copy holding everything as of seq (a
  // change marked since keeps it owed).
  base::Status MarkPushOwed(const base::Context& ctx, std::string_view account);
  base::Result<OwedPush> PushOwed(const base::Context& ctx, std::string_view account);
  base::Status SettlePush(const base::Context& ctx, std::string_view account, std::int64_t seq);
  // Erases the account's companies (with their dependent rows), snapshots
  // and views in one transaction; on error nothing is erased.
  base::Status ClearAccountWorkspace(const base::Context& ctx, std::string_view account);

 private:
  std::shared_ptr<Store> store_;
};

// The stored form of a snapshot period: blanks and "-" removed, at most six
// bytes cut on a character boundary; empty is the current local YYYYMM.
std::string NormalizeSnapshotPeriod(std::string_view period, std::chrono::system_clock::time_point now);

}  // namespace qv::company
