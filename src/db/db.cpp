#include "db/db.h"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv::db {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

const Error& ErrNoRows() {
  static const Error e = Error::Sentinel("sql: no rows in result set");
  return e;
}

const Error& ErrClosed() {
  static const Error e = Error::Sentinel("sql: database is closed");
  return e;
}

bool IsConstraint(const Error& err) {
  const SqliteCode* c = err.Find<SqliteCode>();
  return c != nullptr && c->primary == SQLITE_CONSTRAINT;
}

namespace {

Error sqliteError(sqlite3* conn, int rc) {
  std::string msg = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
  int ext = conn ? sqlite3_extended_errcode(conn) : rc;
  return Error::WithPayload(std::move(msg), SqliteCode{rc & 0xff, ext, false});
}

bool onlyBlanks(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Database

struct Database::Impl {
  sqlite3* conn = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::thread::id owner;  // default id: free
  int depth = 0;
  bool closed = false;
};

Database::Database(std::string path, sqlite3* conn) : path_(std::move(path)), impl_(std::make_unique<Impl>()) {
  impl_->conn = conn;
}

Database::~Database() {
  if (impl_ && impl_->conn) sqlite3_close_v2(impl_->conn);
}

Result<std::shared_ptr<Database>> Database::Open(const std::string& path, const OpenOptions& opts) {
  int flags = SQLITE_OPEN_FULLMUTEX;
  if (opts.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (opts.create) flags |= SQLITE_OPEN_CREATE;
  }
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &conn, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(conn, rc);
    sqlite3_close_v2(conn);
    return Fail(std::move(e));
  }
  sqlite3_extended_result_codes(conn, 1);
  sqlite3_busy_timeout(conn, opts.busy_timeout_ms);

  // The pragmas and a read of the catalogue: the first statements that touch
  // the file, so a damaged or foreign file fails here before anything is
  // written to it.
  std::string script;
  if (opts.wal && !opts.read_only) script += "PRAGMA journal_mode=WAL;";
  if (!opts.synchronous.empty()) script += "PRAGMA synchronous=" + opts.synchronous + ";";
  if (opts.temp_store_memory) script += "PRAGMA temp_store=MEMORY;";
  if (opts.cache_size != 0) script += "PRAGMA cache_size=" + std::to_string(opts.cache_size) + ";";
  script += opts.foreign_keys ? "PRAGMA foreign_keys=ON;" : "PRAGMA foreign_keys=OFF;";
  script += "SELECT count(*) FROM sqlite_master;";
  rc = sqlite3_exec(conn, script.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Error e = Error::WithPayload(sqlite3_errmsg(conn), SqliteCode{rc & 0xff, sqlite3_extended_errcode(conn), true});
    sqlite3_close_v2(conn);
    return Fail(std::move(e));
  }
  return std::shared_ptr<Database>(new Database(path, conn));
}

Result<Lease> Database::Acquire() { return Acquire(base::Context::Background()); }

Result<Lease> Database::Acquire(const base::Context& ctx) {
  const auto me = std::this_thread::get_id();
  std::unique_lock lk(impl_->mu);
  if (impl_->closed) return Fail(ErrClosed());
  if (impl_->owner == me) {
    ++impl_->depth;
  } else {
    while (impl_->owner != std::thread::id()) {
      if (impl_->closed) return Fail(ErrClosed());
      if (ctx.Done()) return Fail(ctx.Err());
      // Bounded slices so a cancelled context is noticed without a callback.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      if (auto d = ctx.Deadline(); d && *d < until) until = *d;
      impl_->cv.wait_until(lk, until);
    }
    if (impl_->closed) return Fail(ErrClosed());
    impl_->owner = me;
    impl_->depth = 1;
  }
  Lease l(this);
  l.keep_ = shared_from_this();
  return l;
}

Status Database::Close() {
  const auto me = std::this_thread::get_id();
  std::unique_lock lk(impl_->mu);
  if (impl_->closed) return base::Ok();
  if (impl_->owner == me) return Fail("sql: la conexión sigue en uso por este hilo");
  impl_->cv.wait(lk, [&] { return impl_->owner == std::thread::id(); });
  impl_->closed = true;
  int rc = sqlite3_close_v2(impl_->conn);
  Error e;
  if (rc != SQLITE_OK) e = sqliteError(impl_->conn, rc);
  impl_->conn = nullptr;
  impl_->cv.notify_all();
  if (e) return Fail(e);
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Lease

Lease::Lease(Lease&& o) noexcept : db_(std::exchange(o.db_, nullptr)), keep_(std::move(o.keep_)) {}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    db_ = std::exchange(o.db_, nullptr);
    keep_ = std::move(o.keep_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (!db_) return;
  Database::Impl& im = *db_->impl_;
  {
    std::lock_guard lk(im.mu);
    if (--im.depth <= 0) {
      im.depth = 0;
      im.owner = std::thread::id();
    }
  }
  im.cv.notify_all();
  db_ = nullptr;
  keep_.reset();
}

Lease Lease::Share() const {
  if (!db_) return Lease();
  Database::Impl& im = *db_->impl_;
  {
    std::lock_guard lk(im.mu);
    ++im.depth;
  }
  Lease l(db_);
  l.keep_ = keep_;
  return l;
}

sqlite3* Lease::Raw() const { return db_ ? db_->impl_->conn : nullptr; }

Status Lease::ExecScript(std::string_view sql) {
  sqlite3* c = Raw();
  if (!c) return Fail(ErrClosed());
  std::string s(sql);
  int rc = sqlite3_exec(c, s.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(sqliteError(c, rc));
  return base::Ok();
}

Result<Stmt> Lease::Prepare(std::string_view sql) {
  sqlite3* c = Raw();
  if (!c) return Fail(ErrClosed());
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(c, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(c, rc);
    sqlite3_finalize(st);
    return Fail(std::move(e));
  }
  if (st == nullptr) return Fail("sql: sentencia vacía");
  if (tail && !onlyBlanks(std::string_view(tail, sql.data() + sql.size() - tail))) {
    sqlite3_finalize(st);
    return Fail("sql: se esperaba una sola sentencia");
  }
  return Stmt(Share(), st);
}

Result<Tx> Lease::Begin(bool deferred) {
  if (!db_) return Fail(ErrClosed());
  Lease l = Share();
  if (auto s = l.ExecScript(deferred ? "BEGIN" : "BEGIN IMMEDIATE"); !s) return Fail(s.error());
  return Tx(std::move(l));
}

Result<bool> Lease::TableExists(std::string_view table) {
  auto st = Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", table);
  if (!st) return Fail(st.error());
  return st->Next();
}

std::int64_t Lease::LastInsertRowId() const {
  sqlite3* c = Raw();
  return c ? sqlite3_last_insert_rowid(c) : 0;
}

std::int64_t Lease::Changes() const {
  sqlite3* c = Raw();
  return c ? sqlite3_changes64(c) : 0;
}

// ---------------------------------------------------------------------------
// Stmt

Stmt::Stmt(Stmt&& o) noexcept
    : lease_(std::move(o.lease_)), stmt_(std::exchange(o.stmt_, nullptr)), bind_err_(std::move(o.bind_err_)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Close();
    lease_ = std::move(o.lease_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    bind_err_ = std::move(o.bind_err_);
  }
  return *this;
}

Stmt::~Stmt() { Close(); }

void Stmt::Close() {
  if (stmt_) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  lease_.Release();
}

namespace {
void keepBindError(Error& slot, sqlite3_stmt* st, int rc) {
  if (rc != SQLITE_OK && slot.ok()) slot = sqliteError(sqlite3_db_handle(st), rc);
}
}  // namespace

Stmt& Stmt::Bind(int index, std::int64_t v) {
  if (stmt_) keepBindError(bind_err_, stmt_, sqlite3_bind_int64(stmt_, index, v));
  return *this;
}

Stmt& Stmt::Bind(int index, double v) {
  if (stmt_) keepBindError(bind_err_, stmt_, sqlite3_bind_double(stmt_, index, v));
  return *this;
}

Stmt& Stmt::Bind(int index, std::string_view v) {
  if (stmt_) {
    keepBindError(bind_err_, stmt_,
                  sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  return *this;
}

Stmt& Stmt::Bind(int index, BlobArg v) {
  if (stmt_) {
    // A zero-length blob must stay a BLOB, not NULL: bind an explicit empty one.
    int rc = v.bytes.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                             : sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
    keepBindError(bind_err_, stmt_, rc);
  }
  return *this;
}

Stmt& Stmt::Bind(int index, Null) {
  if (stmt_) keepBindError(bind_err_, stmt_, sqlite3_bind_null(stmt_, index));
  return *this;
}

Result<bool> Stmt::Next() {
  if (!stmt_) return Fail(ErrClosed());
  if (bind_err_) return Fail(bind_err_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(sqliteError(sqlite3_db_handle(stmt_), rc));
}

Result<std::int64_t> Stmt::Run() {
  for (;;) {
    auto r = Next();
    if (!r) return Fail(r.error());
    if (!*r) break;
  }
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

void Stmt::Reset() {
  if (stmt_) sqlite3_reset(stmt_);
}

int Stmt::ColumnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }
bool Stmt::IsNull(int col) const { return !stmt_ || sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Stmt::Int(int col) const { return stmt_ ? sqlite3_column_int64(stmt_, col) : 0; }
double Stmt::Double(int col) const { return stmt_ ? sqlite3_column_double(stmt_, col) : 0; }

std::string Stmt::Text(int col) const {
  if (!stmt_) return {};
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

Blob Stmt::Bytes(int col) const {
  if (!stmt_) return {};
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p || n <= 0) return {};
  const auto* b = static_cast<const std::uint8_t*>(p);
  return Blob(b, b + n);
}

std::string Stmt::TextOr(int col, std::string_view fallback) const {
  return IsNull(col) ? std::string(fallback) : Text(col);
}

std::int64_t Stmt::IntOr(int col, std::int64_t fallback) const { return IsNull(col) ? fallback : Int(col); }

// ---------------------------------------------------------------------------
// Tx

Tx::Tx(Tx&& o) noexcept : lease_(std::move(o.lease_)), active_(std::exchange(o.active_, false)) {}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (active_) (void)Rollback();
    lease_ = std::move(o.lease_);
    active_ = std::exchange(o.active_, false);
  }
  return *this;
}

Tx::~Tx() {
  if (active_) (void)Rollback();
}

Status Tx::Commit() {
  if (!active_) return Fail("sql: la transacción ya terminó");
  auto s = lease_.ExecScript("COMMIT");
  if (!s) {
    // A failed COMMIT can leave the transaction open: end it so the
    // connection is clean for the next holder.
    if (lease_.Raw() && !sqlite3_get_autocommit(lease_.Raw())) (void)lease_.ExecScript("ROLLBACK");
  }
  active_ = false;
  lease_.Release();
  return s;
}

Status Tx::Rollback() {
  if (!active_) return base::Ok();
  Status s = base::Ok();
  if (lease_.Raw() && !sqlite3_get_autocommit(lease_.Raw())) s = lease_.ExecScript("ROLLBACK");
  active_ = false;
  lease_.Release();
  return s;
}

}  // namespace qv::db
