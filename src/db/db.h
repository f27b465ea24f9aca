#pragma once
// The one SQLite connection of the process, shared by every store.
//
// The connection behaves as a pool of one: whoever holds a Lease owns it and
// every other thread waits in Acquire until the lease ends. A transaction
// (Tx) and a statement whose rows are still being read (Stmt) each keep a
// lease for as long as they live, so no other thread's statement can slip
// into a transaction or interleave with a half-read result. Leases are
// re-entrant for the thread that holds one: a thread inside its own
// transaction acquires again without deadlocking, and its statements run
// inside that transaction.
//
// Waiting threads are served in arrival order, and a release wakes only the
// next one, so a crowd of readers neither starves a writer nor stampedes on
// every hand-over. Prepared statements are kept for reuse once finished: the
// same text prepared again skips the compilation.
//
// Typical use:
//   auto lease = db.Acquire(ctx);                      // waits; ctx bounds the wait
//   if (!lease) return Fail(lease.error());
//   auto tx = lease->Begin();                          // BEGIN ... ROLLBACK unless Commit()
//   auto n = lease->Exec("UPDATE t SET a = ? WHERE id = ?", "x", id);
//   auto st = lease->Query("SELECT a, b FROM t WHERE id = ?", id);
//   while (auto more = st->Next()) { if (!*more) break; st->Text(0); ... }
//   tx->Commit();

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text_pieces.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

namespace qv::db {

using Blob = std::vector<std::uint8_t>;

// Binding helpers: a NULL value, and a view of bytes bound as a BLOB.
struct Null {};
inline constexpr Null kNull{};
struct BlobArg {
  std::span<const std::uint8_t> bytes;
};
// A text bound without a copy: for Exec only, whose arguments outlive the
// statement (a long text is otherwise held twice while it is written).
struct KeptText {
  std::string_view text;
};
inline KeptText Kept(std::string_view text) { return KeptText{text}; }
// A BLOB of that many zero bytes, filled afterwards through a BlobWriter: a
// long value is then never whole in memory, neither the caller's text nor
// SQLite's record of the row. SQLite leaves the zeros unwritten only when no
// stored bytes follow them in the row: bind it to the table's last column.
struct ZeroBlob {
  std::int64_t size = 0;
};

// The SQLite result codes of a failure, reachable with Error::Find<SqliteCode>().
struct SqliteCode {
  int primary = 0;   // e.g. SQLITE_CONSTRAINT (19)
  int extended = 0;  // e.g. SQLITE_CONSTRAINT_UNIQUE (2067)
  // True when Open failed on the first statements that read the file (the
  // pragmas and the catalogue), rather than when creating the handle.
  bool on_connect = false;
};

// Sentinels.
const base::Error& ErrNoRows();  // "sql: no rows in result set"
const base::Error& ErrClosed();  // "sql: database is closed"

// True when err carries a constraint violation (unique, trigger RAISE(ABORT), ...).
bool IsConstraint(const base::Error& err);

// Statement activity since the database was opened, for tests and
// diagnostics: compilations by SQLite (a reused statement is not compiled
// again) and executions (each run of a statement, however many rows it
// reads).
struct StatementCounts {
  std::uint64_t compiled = 0;
  std::uint64_t executed = 0;
};

struct OpenOptions {
  int busy_timeout_ms = 5000;
  bool wal = true;  // journal_mode=WAL
  std::string synchronous = "NORMAL";
  bool temp_store_memory = true;
  int cache_size = -20000;  // negative: KiB
  bool foreign_keys = true;
  bool create = true;  // create a missing file
  bool read_only = false;
  // Query-only connections beside the writer for AcquireRead (a WAL
  // database file only; none for memory databases).
  int readers = 0;
};

class BlobWriter;
class Lease;
class Stmt;
class Tx;
struct Conn;

class Database : public std::enable_shared_from_this<Database> {
 public:
  // Opens the file and applies the pragmas of opts; then checks that the file
  // is a readable SQLite database (a damaged or foreign file fails here and
  // is left untouched).
  static base::Result<std::shared_ptr<Database>> Open(const std::string& path, const OpenOptions& opts = {});

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Waits until the connection is free (or already held by this thread) and
  // takes it. Fails with ctx.Err() when ctx ends first, ErrClosed after Close.
  base::Result<Lease> Acquire(const base::Context& ctx);
  base::Result<Lease> Acquire();  // waits without a limit
  // A lease for statements that only read: one of the query-only
  // connections, which read the last committed state side by side with each
  // other and with the writer. The writer's lease when this thread holds it
  // (its own uncommitted changes are seen) or when there are no readers.
  base::Result<Lease> AcquireRead(const base::Context& ctx);

  // Closes the connection once no lease is held. Later acquisitions fail
  // with ErrClosed. Closing twice is harmless.
  base::Status Close();

  const std::string& Path() const { return path_; }
  StatementCounts Counts() const;
  // Threads waiting in line for the connection.
  std::size_t Waiting() const;

 private:
  struct Impl;
  Database(std::string path, sqlite3* conn);
  friend class Lease;
  friend class Stmt;

  std::string path_;
  std::unique_ptr<Impl> impl_;
};

// Ownership of the connection for as long as it lives. Movable, not copyable;
// must be released on the thread that acquired it.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept;
  Lease& operator=(Lease&& o) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  bool valid() const { return db_ != nullptr; }
  void Release();

  // Runs a script of one or more statements without parameters (counted as
  // one compilation and one execution).
  base::Status ExecScript(std::string_view sql);

  // Runs an idempotent schema script statement by statement. A trigger the
  // script drops and creates again ("DROP TRIGGER IF EXISTS t;" followed by
  // "CREATE TRIGGER t ...") is left alone when the catalogue already holds it
  // as written, so applying a schema that is in place writes nothing (a
  // start on a full disk must not need room).
  base::Status ApplySchema(std::string_view script);

  // Prepares one statement (a finished statement of the same text is
  // reused).
  base::Result<Stmt> Prepare(std::string_view sql);

  // Prepares, binds args in order (1-based) and runs one statement to the
  // end; returns the number of changed rows.
  template <class... Args>
  base::Result<std::int64_t> Exec(std::string_view sql, const Args&... args);

  // Prepares and binds a query; read it with Stmt::Next. The statement keeps
  // its own lease, so the rows stay consistent while they are read.
  template <class... Args>
  base::Result<Stmt> Query(std::string_view sql, const Args&... args);

  // Begins a transaction (BEGIN IMMEDIATE unless deferred is true). The Tx
  // rolls back when destroyed without Commit.
  base::Result<Tx> Begin(bool deferred = false);
  // Begins one unless a transaction is open on the connection (this thread's:
  // the statements then run in it and it commits them): nullopt then.
  base::Result<std::optional<Tx>> BeginUnlessInside();

  // True when the schema catalogue lists a table of that name.
  base::Result<bool> TableExists(std::string_view table);

  // Opens the BLOB or text value of a column of the row rowid for writing in
  // place (table and column are the program's own names, never input).
  base::Result<BlobWriter> OpenBlob(std::string_view table, std::string_view column, std::int64_t rowid);
  // Writes text, piece by piece, as that value: bound before as a ZeroBlob
  // of text's size. Fails when the sizes differ.
  base::Status WriteInPlace(std::string_view table, std::string_view column, std::int64_t rowid,
                            const base::TextPieces& text);

  std::int64_t LastInsertRowId() const;
  // Copies the write-ahead log into the database and empties its file,
  // waiting a little for readers (one still reading leaves it as it is).
  // Before a large write: what it spills into the log, should it fail on a
  // full disk, is then all the log holds, and is given back whole.
  void EmptyLog();
  // The raw connection, for the few callers that need an SQLite facility
  // this API lacks (backups). Valid while the lease is held.
  sqlite3* Raw() const;
  Database* db() const { return db_; }

  // A second lease of the same connection for the holding thread (nested).
  Lease Share() const;

 private:
  friend class Database;
  friend class Stmt;
  friend class Tx;
  Lease(Database* db, Conn* conn) : db_(db), conn_(conn) {}
  // After a write that did not commit: the log's file emptied when the
  // write spilled into it (it grew from `before`, its size when the write
  // began) or left it beyond the size the database keeps.
  void giveBackLogAfter(std::int64_t before);
  Database* db_ = nullptr;
  Conn* conn_ = nullptr;
  std::shared_ptr<Database> keep_;  // keeps the database alive while leased
};

// A prepared statement. Holds a lease of its own until destroyed, so a
// statement whose rows are still being read keeps other threads out.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binding (index is 1-based). Binding errors are kept and returned by the
  // next Next/Run.
  Stmt& Bind(int index, std::int64_t v);
  Stmt& Bind(int index, int v) { return Bind(index, static_cast<std::int64_t>(v)); }
  Stmt& Bind(int index, bool v) { return Bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  Stmt& Bind(int index, double v);
  Stmt& Bind(int index, std::string_view v);
  Stmt& Bind(int index, const std::string& v) { return Bind(index, std::string_view(v)); }
  Stmt& Bind(int index, const char* v) { return Bind(index, std::string_view(v)); }
  Stmt& Bind(int index, BlobArg v);
  Stmt& Bind(int index, KeptText v);
  Stmt& Bind(int index, ZeroBlob v);
  Stmt& Bind(int index, const Blob& v) { return Bind(index, BlobArg{v}); }
  Stmt& Bind(int index, Null);
  template <class T>
  Stmt& Bind(int index, const std::optional<T>& v) {
    return v ? Bind(index, *v) : Bind(index, kNull);
  }
  template <class... Args>
  Stmt& BindAll(const Args&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    return *this;
  }

  // Steps once: true with a row to read, false at the end.
  base::Result<bool> Next();
  // Runs to the end (for statements without rows); returns the changed rows.
  base::Result<std::int64_t> Run();
  // Rewinds the statement to run it again (bindings kept).
  void Reset();
  // Ends the statement (keeping it for reuse) and releases its lease early.
  void Close();

  bool IsNull(int col) const;
  std::int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;  // NULL reads as ""
  // The text without a copy: valid until the statement steps, rewinds or ends.
  std::string_view TextView(int col) const;
  Blob Bytes(int col) const;  // NULL reads as empty

  bool valid() const { return stmt_ != nullptr; }

 private:
  friend class Lease;
  Stmt(Lease lease, sqlite3_stmt* s, std::string sql) : lease_(std::move(lease)), stmt_(s), sql_(std::move(sql)) {}
  Lease lease_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;  // the cache key
  bool started_ = false;
  base::Error bind_err_;
};

// Writes a stored value in place, a piece at a time from its first byte; its
// size is the value's (ZeroBlob). Holds the connection while open: close it
// before the transaction it writes in commits.
class BlobWriter {
 public:
  BlobWriter() = default;
  BlobWriter(BlobWriter&& o) noexcept;
  BlobWriter& operator=(BlobWriter&& o) noexcept;
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;
  ~BlobWriter();

  // Writes bytes after those written so far. The first failure (past the
  // value's end, say) is kept: later writes do nothing and Close returns it.
  void Write(std::string_view bytes);
  // Closes the handle; fails on a kept failure or when fewer bytes were
  // written than the value holds.
  base::Status Close();

 private:
  friend class Lease;
  BlobWriter(Lease lease, sqlite3_blob* blob) : lease_(std::move(lease)), blob_(blob) {}
  Lease lease_;
  sqlite3_blob* blob_ = nullptr;
  std::int64_t written_ = 0;
  base::Error err_;
};

// A transaction on a lease. Commit ends it; destruction without Commit rolls
// it back. Statements of the holding thread run inside it.
class Tx {
 public:
  Tx() = default;
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&& o) noexcept;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();

  base::Status Commit();
  base::Status Rollback();
  bool active() const { return active_; }
  Lease& lease() { return lease_; }

  // Statements through the transaction's lease.
  template <class... Args>
  base::Result<std::int64_t> Exec(std::string_view sql, const Args&... args) {
    return lease_.Exec(sql, args...);
  }
  template <class... Args>
  base::Result<Stmt> Query(std::string_view sql, const Args&... args) {
    return lease_.Query(sql, args...);
  }
  base::Status ExecScript(std::string_view sql) { return lease_.ExecScript(sql); }
  base::Result<bool> TableExists(std::string_view t) { return lease_.TableExists(t); }

 private:
  friend class Lease;
  explicit Tx(Lease lease) : lease_(std::move(lease)), active_(true) {}
  Lease lease_;
  bool active_ = false;
  std::int64_t logAtBegin_ = 0;  // the log file's size when the transaction began
};

template <class... Args>
base::Result<std::int64_t> Lease::Exec(std::string_view sql, const Args&... args) {
  QV_ASSIGN_OR_RETURN(auto st, Prepare(sql));
  st.BindAll(args...);
  return st.Run();
}

template <class... Args>
base::Result<Stmt> Lease::Query(std::string_view sql, const Args&... args) {
  auto st = Prepare(sql);
  if (!st) return base::Fail(st.error());
  st->BindAll(args...);
  return st;
}

}  // namespace qv::db
