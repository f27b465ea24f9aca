#pragma once
// The local drafts of a SIRE register book: every downloaded proposal is kept
// as an immutable source, and the user's work on it as a chain of immutable
// versions 1, 2, 3 ... of the draft of (company, RUC, book, period). A change
// writes the next version; two writers that start from the same version
// cannot both succeed. Nothing is updated or deleted (the tables' triggers
// refuse it) until the company is purged.
//
// Every version reads back whole. A version that keeps most rows of the
// version before it stores only the rows it changed or added and where the
// others lie in that version (its base), so each save of a few edits in a
// register of 200,000 rows adds kilobytes, not the register, however many
// versions came before. Version 1 of a proposal, and a version restarted
// from a source, keep the rows where the source holds them. A chain of such
// versions starts from a whole text (a source, or a version stored whole);
// once its changes would outgrow that text, the next version is whole.
//
// The store holds the shared database and, beside it, the last sources read
// without their rows (a source never changes); it is safe from any number
// of threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "db/db.h"
#include "sire/preview/sirepreview.h"
#include "sire/rowformat/row_format.h"
#include "sunat/sire_records.h"

namespace qv::siredraft {

// Sentinels: "no hay borrador guardado" and "el borrador cambió; recárguelo
// antes de guardar".
const base::Error& ErrNotFound();
const base::Error& ErrConflict();
// Sentinel (kTooLarge): a version or source whose rows encode to more than
// the store keeps for one draft (kMaxDraftBytes); nothing is written.
const base::Error& ErrTooLarge();

// The bytes one version of a draft, or one stored source, may take: a
// proposal within the reader's bounds encodes to far less.
inline constexpr std::size_t kMaxDraftBytes = std::size_t{256} << 20;

// What a stored row's identifier ("<source>-<row number>") adds to its
// item's JSON, the row number's digits aside.
std::size_t RowIDJSONBytes();

// Where a version's rows lie among those of the version it is saved after
// (the store's own bookkeeping).
struct SharedRows;
// A version's rows as read, before they are put in order (the same).
struct StoredRows;

// One row changed in place: its place among the rows of the version it
// changes, and its identifier there and the values it changes (Values;
// Keys names them as sirerow::SentChange::Keys does).
struct RowChange {
  std::size_t At = 0;
  sirerow::ProposalItem Values;
  std::uint64_t Keys = 0;
};

// Which draft: company, RUC, book and period.
struct Key {
  std::int64_t CompanyID = 0;
  std::string RUC;
  sunat::ProposalBook Book;
  std::string Period;

  // Company above 0, RUC of 11 digits, book exactly "RCE" or "RVIE", period
  // YYYYMM with a month 01 to 12.
  bool Valid() const;
};

// A downloaded proposal, immutable once stored.
struct Source {
  std::string ID;
  std::string ItemsHash;
  std::string Ticket;
  std::string Path;              // the evidence copy of the ZIP
  std::string EvidenceHash;      // its SHA-256
  sirepreview::Preview Preview;  // items carry their row identifiers once stored

  // The stored form: the preview's as Preview::AppendJSON writes it.
  void AppendJSON(std::string& out, const sirerow::JSONDrain& drain = nullptr) const {
    AppendJSONWith(&Preview.Items, out, drain);
  }
  // With items in place of the preview's rows; none written when null.
  void AppendJSONWith(const std::vector<sirerow::ProposalItem>* items, std::string& out,
                      const sirerow::JSONDrain& drain = nullptr) const;
  static base::Result<Source> FromJSON(const base::Json& j);
};

// One version of a draft.
struct Draft {
  std::int64_t Version = 0;
  std::string SourceID;
  std::vector<sirerow::ProposalItem> Items;
  std::string SavedAt;
  std::string Reason;

  // Its rows as a table of items; drain, when given, after each row.
  void AppendJSON(std::string& out, const sirerow::JSONDrain& drain = nullptr) const;
  // AppendJSON with items in place of Items.
  void AppendJSONWith(const std::vector<sirerow::ProposalItem>& items, std::string& out,
                      const sirerow::JSONDrain& drain = nullptr) const;
  // AppendJSON with the rows' identifiers alone.
  void AppendIDsJSON(std::string& out) const;
};

// The latest rows of one book and period.
struct PeriodDraft {
  sunat::ProposalBook Book;
  std::string Period;
  std::vector<sirerow::ProposalItem> Items;
};

// What a registration stored and the draft it left.
struct Registration {
  Source Stored;  // the stored source: the first registration's when the content was known
  Draft Latest;   // version 1 when this registration started the draft
  // Version 1 started here with its rows left in Stored (LatestRows::kShared):
  // Latest.Items is empty and Stored.Preview.Items are its rows.
  bool LatestIsStored = false;
};

// Whether a draft started by a registration gets its own copy of the rows.
enum class LatestRows { kCopied, kShared };

// The write of a registration answered before it is stored (see
// Store::RegisterSource): it holds the proposal's rows, which the
// registration then leaves out, until the write and its readers are done.
// Any thread may read Rows and wait.
class PendingSource {
 public:
  // Whether a write was started (the registration was not stored yet).
  bool Started() const { return state_ != nullptr; }
  // The rows the write stores, with their identifiers.
  const std::vector<sirerow::ProposalItem>& Rows() const;
  // Waits for the write and answers its outcome (Ok when none started).
  base::Status Wait() const;
  // Runs undo once the write has failed, before Wait answers so (at once
  // when it already has).
  void IfFailed(std::function<void()> undo) const;

 private:
  friend class Store;
  struct State;
  std::shared_ptr<State> state_;
};

// The hash that names a proposal's content: lower-case hex SHA-256 of the
// items' compact JSON without their row identifiers, IVAP bases and RCE
// classifications.
std::string ItemsHash(const std::vector<sirerow::ProposalItem>& items);
// Hex SHA-256 of "<company>|<RUC>|<book>|<period>|<items hash>".
std::string SourceID(const Key& key, std::string_view items_hash);

class Store {
 public:
  // Creates the tables and triggers (idempotent) and returns the store; the
  // database's error otherwise.
  static base::Result<std::shared_ptr<Store>> New(std::shared_ptr<db::Database> database);
  // Lowers the bound of kMaxDraftBytes (tests reach it with small drafts).
  void LimitDraftBytes(std::size_t max) { max_bytes_ = max; }
  // The most a stored proposal or draft version may encode to.
  std::size_t MaxDraftBytes() const { return max_bytes_; }

  // Stores source (ticket, path and evidence hash required) and makes sure
  // the key has a draft. The same content registered again returns the
  // first stored source and the existing latest version, writing nothing.
  // With kShared, a draft started here keeps no copy of the rows (see
  // Registration::LatestIsStored): a long proposal's rows are held once.
  //
  // With later (and kShared), a first registration of the key, whose
  // content was never stored, is answered before anything is written: the
  // registration is what will be stored, its rows are in later's Rows (not
  // in Stored), and the source and version 1 are written in one transaction
  // on the store's own thread. Until that ends every call of the store for
  // the key waits, so none sees the draft half written or missing; a write
  // that fails leaves nothing stored and says why through later's Wait.
  base::Result<Registration> RegisterSource(const base::Context& ctx, const Key& key, Source source,
                                            LatestRows rows = LatestRows::kCopied, PendingSource* later = nullptr);
  // The stored source with that id whose key is key; ErrNotFound otherwise.
  // Without rows, its preview's rows are not read (a stored list of item
  // objects, as earlier releases wrote, still is).
  base::Result<Source> GetSource(const base::Context& ctx, const Key& key, std::string_view source_id,
                                 bool rows = true);
  // The latest version, its rows with the values asked for; ErrNotFound
  // when there is none.
  base::Result<Draft> Get(const base::Context& ctx, const Key& key,
                          sirerow::RowValues values = sirerow::RowValues::kAll);
  // The latest version's rows with the values asked for, handed to use in
  // their order as places in the rows as read (valid during the call): a
  // long register's rows are not moved into order first. ErrNotFound when
  // there is none; otherwise what use answers.
  base::Status VisitLatest(const base::Context& ctx, const Key& key, sirerow::RowValues values,
                           const std::function<base::Status(std::span<sirerow::ProposalItem* const>)>& use);
  // Any version, its rows whole; ErrNotFound when the draft never had it.
  base::Result<Draft> GetVersion(const base::Context& ctx, const Key& key, std::int64_t version);
  // Replaces the whole row list ("Cambios del borrador"). The items at the
  // positions of kept hold only an identifier: each is the row of that
  // identifier in the expected version, unchanged (none such: invalid).
  // The draft returned holds the rows saved; with returned kVoucher, the
  // kept ones may hold only what RowValues::kVoucher reads (what is stored
  // is whole either way), which spares a long register's save from
  // reading every row whole.
  base::Result<Draft> Save(const base::Context& ctx, const Key& key, std::int64_t expected,
                           std::vector<sirerow::ProposalItem> items, const std::vector<std::size_t>& kept = {},
                           sirerow::RowValues returned = sirerow::RowValues::kAll);
  // The version after the latest (expected, of count rows) with the rows
  // at the places of changes given their values, every other row as it
  // is, in its place. What is read and stored follows the changes, not
  // the register, while the version can keep the other rows where they
  // lie; otherwise it is stored whole, as Save stores it. A place past the
  // rows or given twice, or whose row has another identifier, is invalid;
  // another number of rows is a conflict. The draft returned has no rows.
  base::Result<Draft> SaveChanges(const base::Context& ctx, const Key& key, std::int64_t expected, std::size_t count,
                                  std::vector<RowChange> changes);
  // Makes the items at the positions of kept, identifiers alone, the rows
  // of those identifiers in the latest version, holding the values asked
  // for. ErrNotFound without a draft; invalid for an identifier it does not
  // hold or one given twice.
  base::Status ResolveKept(const base::Context& ctx, const Key& key, std::vector<sirerow::ProposalItem>& items,
                           const std::vector<std::size_t>& kept, sirerow::RowValues values = sirerow::RowValues::kAll);
  base::Result<Draft> AddItem(const base::Context& ctx, const Key& key, std::int64_t expected,
                              sirerow::ProposalItem item);
  // Appends rows (blank origin: "manual"); none: the latest version unchanged.
  base::Result<Draft> AddItems(const base::Context& ctx, const Key& key, std::int64_t expected,
                               std::vector<sirerow::ProposalItem> items, std::string_view reason);
  // Replaces one row, keeping its identifier, origin ("manual" when blank)
  // and exclusion.
  base::Result<Draft> UpdateItem(const base::Context& ctx, const Key& key, std::int64_t expected,
                                 std::string_view row_id, sirerow::ProposalItem item);
  // Removes one row added locally ("manual" or "xml").
  base::Result<Draft> DeleteItem(const base::Context& ctx, const Key& key, std::int64_t expected,
                                 std::string_view row_id);
  // A new version with a stored source's rows (expected 0 starts a draft).
  base::Result<Draft> UseSource(const base::Context& ctx, const Key& key, std::int64_t expected,
                                std::string_view source_id);
  // The latest rows of every book and period of the company, newest period
  // first; rows that cannot be read are skipped.
  base::Result<std::vector<PeriodDraft>> ListLatestByCompany(const base::Context& ctx, std::int64_t company_id,
                                                             std::string_view ruc);

 private:
  explicit Store(std::shared_ptr<db::Database> database) : db_(std::move(database)) {}
  base::Result<Draft> save(const base::Context& ctx, const Key& key, std::int64_t expected,
                           const std::string& source_id, std::vector<sirerow::ProposalItem> items, std::string reason,
                           const SharedRows* shared = nullptr);
  // Writes the version after expected with items, whose identifiers are
  // assigned first when assign_ids (else they are left as they are); the
  // draft returned has no items. With shared (where items lie in the
  // version before, or the source), a version that keeps most of those rows
  // stores only its own.
  // saved_at, when given, is the version's time.
  base::Result<Draft> insertVersion(const base::Context& ctx, const Key& key, std::int64_t expected,
                                    const std::string& source_id, std::vector<sirerow::ProposalItem>& items,
                                    bool assign_ids, std::string reason, const SharedRows* shared,
                                    std::string saved_at = {});
  // The transaction that checks and writes the version after expected:
  // make gives its text (none: the draft's rows as they are) and the bytes
  // reading it costs beside its own, or fails; called inside it.
  base::Result<Draft> writeVersion(const base::Context& ctx, const Key& key, std::int64_t expected,
                                   const std::string& source_id, std::string reason, std::string saved_at,
                                   const std::function<base::Result<std::pair<base::TextPieces, std::size_t>>()>& make);
  // SaveChanges storing only the changed rows and where the others lie;
  // none (nothing written) when the version must be whole.
  base::Result<std::optional<Draft>> saveChangesShared(const base::Context& ctx, const Key& key, std::int64_t expected,
                                                       std::size_t count, std::vector<RowChange>& changes);
  // Waits while a registration of key (or, without a key, of the company)
  // is being written.
  base::Status awaitKey(const base::Context& ctx, const Key& key);
  base::Status awaitCompany(const base::Context& ctx, std::int64_t company_id, std::string_view ruc);
  // Claims key for a write when it has no draft and no source source_id:
  // false (nothing claimed) otherwise.
  base::Result<bool> claimIfNew(const base::Context& ctx, const Key& key, const std::string& source_id);
  void release(const Key& key);
  // The write of a registration answered early: source and version 1.
  base::Status writeSource(std::stop_token stop, const Key& key, PendingSource::State& state);
  // Logs a write that failed after its answer, with the disk's free space
  // when the disk was full.
  void logWriteFailed(const base::Error& err) const;
  // Get, then the expected version must be the latest.
  base::Result<Draft> latestAt(const base::Context& ctx, const Key& key, std::int64_t expected,
                               SharedRows* shared = nullptr, sirerow::RowValues values = sirerow::RowValues::kAll);
  // Version (0: the latest) with its rows whole; shared, when given, is
  // set for a version saved after it. With parts, the rows are left there
  // as read, not put in order (the draft has none).
  base::Result<Draft> readVersion(const base::Context& ctx, const Key& key, std::int64_t version, SharedRows* shared,
                                  sirerow::RowValues values = sirerow::RowValues::kAll, StoredRows* parts = nullptr);
  // The rows of the stored text of version, reading the chain of versions
  // it is stored on (the whole text it starts from with the values asked
  // for, the chain's own rows whole).
  base::Status readRows(const base::Context& ctx, const Key& key, std::int64_t version, const std::string& source_id,
                        std::string_view text, StoredRows& out, sirerow::RowValues values);
  // The rows of a stored source, as the whole text a chain starts from.
  base::Status readSourceRows(const base::Context& ctx, const Key& key, const std::string& source_id, StoredRows& out,
                              sirerow::RowValues values);

  std::shared_ptr<db::Database> db_;
  std::size_t max_bytes_ = kMaxDraftBytes;
  // Sources read without their rows, newest last: reading one again would
  // read its rows' text, a long register's whole proposal.
  base::Mutex mu_;
  std::vector<std::shared_ptr<const Source>> rowless_ QV_GUARDED_BY(mu_);
  // The keys whose registration is being written (PendingSource); the
  // waiters on them wake on pendingCv_.
  base::Mutex pendingMu_;
  base::CondVar pendingCv_;
  std::set<std::string> pending_ QV_GUARDED_BY(pendingMu_);
  // Declared last: its writes are joined before anything they use goes.
  base::TaskGroup writes_;
};

// The place in rows of the row carrying each of ids, in the order given;
// invalid for an identifier no row carries, or one given twice.
base::Result<std::vector<std::size_t>> MatchRowIDs(std::span<sirerow::ProposalItem* const> rows,
                                                   std::span<const std::string_view> ids);

// The rows of a stored source, read from the store when wanted: what a
// workspace keeps of its last proposal (its rows live in the database).
std::shared_ptr<const sirerow::ProposalRows> StoredSourceRows(std::shared_ptr<Store> store, Key key,
                                                              std::string source_id);

}  // namespace qv::siredraft
