#include "db/db.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"

#include "base/log.h"

namespace qv::db {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

const Error& ErrNoRows() {
  static const Error e = Error::Sentinel(base::ErrorKind::kNotFound, "sql: no rows in result set");
  return e;
}

const Error& ErrClosed() {
  static const Error e = Error::Sentinel(base::ErrorKind::kUnavailable, "sql: database is closed");
  return e;
}

bool IsConstraint(const Error& err) {
  const SqliteCode* c = err.Find<SqliteCode>();
  return c != nullptr && c->primary == SQLITE_CONSTRAINT;
}

namespace {

base::ErrorKind sqliteKind(int primary) {
  switch (primary) {
    case SQLITE_CONSTRAINT:
      return base::ErrorKind::kConflict;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return base::ErrorKind::kUnavailable;
    case SQLITE_TOOBIG:
      return base::ErrorKind::kTooLarge;
    // A full disk, a file at its size limit (a failed write) or a quota:
    // nothing of the statement was kept.
    case SQLITE_FULL:
    case SQLITE_IOERR:
      return base::ErrorKind::kStorageFull;
    default:
      return base::ErrorKind::kInternal;
  }
}

Error sqliteError(sqlite3* conn, int rc) {
  std::string msg = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
  int ext = conn ? sqlite3_extended_errcode(conn) : rc;
  return Error::WithPayload(sqliteKind(rc & 0xff), std::move(msg), SqliteCode{rc & 0xff, ext, false});
}

bool onlyBlanks(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

// The write-ahead log is given back down to this once a write that grew it
// beyond ends, committed or not: a register's first store or a save of every
// row would otherwise leave a log as large as the write for as long as the
// program runs.
constexpr std::int64_t kLogKeepBytes = std::int64_t{64} << 20;
// What a write that did not commit may leave in the log before it is given
// back: one that met a full disk leaves the disk as it found it.
constexpr std::int64_t kLogSpillBytes = std::int64_t{1} << 20;
// Frames after which a commit copies the log into the database without
// waiting for anyone (SQLite's own automatic checkpoint, which a log hook
// replaces).
constexpr int kPassiveCheckpointFrames = 1000;
// How long giving the log back waits for readers still on an older state.
constexpr int kLogGiveBackWaitMs = 200;

// Copies the log into the database and empties its file, waiting a little
// for readers; one still reading leaves the log as it is, for the next
// write that ends to try again. busyMs: the connection's usual wait.
void giveBackLog(sqlite3* conn, int busyMs) {
  sqlite3_busy_timeout(conn, std::min(busyMs, kLogGiveBackWaitMs));
  const int rc = sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(conn, busyMs);
  if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) {
    base::Log(std::string("sql: no se pudo devolver el espacio del registro de escritura: ") + sqlite3_errmsg(conn));
  }
}

// Size of the connection's log file; 0 when it has none.
std::int64_t logBytes(sqlite3* conn) {
  const char* file = sqlite3_db_filename(conn, "main");
  if (!file || !*file) return 0;
  struct stat st {};
  if (::stat((std::string(file) + "-wal").c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

// ---------------------------------------------------------------------------
// Database

// A thread waiting for the connection. It lives on the waiter's stack and is
// only touched under Conn::mu; the releasing thread hands the connection
// over by setting granted and waking this waiter alone.
struct Waiter {
  std::thread::id tid;
  base::CondVar cv;
  bool granted = false;
};

// Finished statements kept for reuse, bounded, least recently used first
// out. Only the lease holder touches it.
class StatementCache {
 public:
  static constexpr std::size_t kCapacity = 128;

  sqlite3_stmt* Take(std::string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    sqlite3_stmt* st = it->second->stmt;
    lru_.erase(it->second);
    index_.erase(it);
    return st;
  }

  void Put(std::string sql, sqlite3_stmt* st) {
    lru_.push_front(Idle{st, {}});
    lru_.front().pos = index_.emplace(std::move(sql), lru_.begin());
    if (lru_.size() > kCapacity) {
      Idle& old = lru_.back();
      sqlite3_finalize(old.stmt);
      index_.erase(old.pos);
      lru_.pop_back();
    }
  }

  void Clear() {
    for (Idle& i : lru_) sqlite3_finalize(i.stmt);
    lru_.clear();
    index_.clear();
  }

 private:
  struct Idle;
  using Index = std::multimap<std::string, std::list<Idle>::iterator, std::less<>>;
  struct Idle {
    sqlite3_stmt* stmt;
    Index::iterator pos;
  };
  std::list<Idle> lru_;
  Index index_;
};

// One SQLite connection with its line of waiting threads.
struct Conn {
  sqlite3* conn = nullptr;
  base::Mutex mu;
  std::thread::id owner QV_GUARDED_BY(mu);  // default id: free
  int depth QV_GUARDED_BY(mu) = 0;
  bool closed QV_GUARDED_BY(mu) = false;
  std::list<Waiter*> queue QV_GUARDED_BY(mu);  // arrival order
  StatementCache cache;

  // With mu held and the lease fully released: the connection goes to the
  // first waiter, or becomes free. Notified under the lock, because the
  // waiter may leave (and destroy its condition variable) as soon as it
  // can see granted.
  void HandOverLocked() QV_REQUIRES(mu) {
    depth = 0;
    if (queue.empty()) {
      owner = std::thread::id();
      return;
    }
    Waiter* next = queue.front();
    queue.pop_front();
    owner = next->tid;
    depth = 1;
    next->granted = true;
    next->cv.NotifyOne();
  }

  // Waits in line with mu held until the connection is handed over.
  // Fails when ctx ends or the database closes first.
  Status WaitTurnLocked(const base::Context& ctx) QV_REQUIRES(mu) {
    Waiter me{std::this_thread::get_id()};
    auto pos = queue.insert(queue.end(), &me);
    while (!me.granted) {
      Error why;
      if (closed) {
        why = ErrClosed();
      } else if (ctx.Done()) {
        why = ctx.Err();
      }
      if (!why.ok()) {
        queue.erase(pos);
        return Fail(std::move(why));
      }
      // Bounded slices so a cancelled context is noticed without a callback.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      if (auto d = ctx.Deadline(); d && *d < until) until = *d;
      me.cv.WaitUntil(mu, until);
    }
    return base::Ok();
  }

  // Takes the connection for this thread (again, when it holds it), waiting
  // in line when another thread does.
  Status Take(const base::Context& ctx) QV_EXCLUDES(mu) {
    const auto me = std::this_thread::get_id();
    base::MutexLock lk(mu);
    if (closed) return Fail(ErrClosed());
    if (owner == me) {
      ++depth;
    } else if (owner == std::thread::id() && queue.empty()) {
      owner = me;
      depth = 1;
    } else if (auto st = WaitTurnLocked(ctx); !st) {
      return Fail(st.error());
    }
    return base::Ok();
  }

  bool HeldBy(std::thread::id tid) {
    base::MutexLock lk(mu);
    return owner == tid;
  }

  // Threads holding or waiting for the connection.
  std::size_t Load() {
    base::MutexLock lk(mu);
    return queue.size() + (owner == std::thread::id() ? 0 : 1);
  }

  // Closes once those in line are done (the calling thread must not hold it).
  Status CloseWhenFree() {
    const auto me = std::this_thread::get_id();
    base::MutexLock lk(mu);
    if (closed) return base::Ok();
    if (owner == me) return Fail(base::ErrorKind::kInternal, "sql: la conexión sigue en uso por este hilo");
    // Close takes its turn like any holder: those already in line finish first.
    if (owner != std::thread::id() || !queue.empty()) {
      if (auto st = WaitTurnLocked(base::Context::Background()); !st) return base::Ok();  // closed meanwhile
    }
    closed = true;
    cache.Clear();
    int rc = sqlite3_close_v2(conn);
    Error e;
    if (rc != SQLITE_OK) e = sqliteError(conn, rc);
    conn = nullptr;
    owner = std::thread::id();
    depth = 0;
    // Whoever is still in line learns that the database is closed.
    for (Waiter* w : queue) w->cv.NotifyOne();
    if (!e.ok()) return Fail(e);
    return base::Ok();
  }

  ~Conn() {
    if (conn) {
      cache.Clear();
      sqlite3_close_v2(conn);
    }
  }
};

struct Database::Impl {
  Conn writer;
  // Read-only connections for the statements that only read (WAL readers
  // do not wait for each other nor for the writer). The slots are made at
  // opening; a connection is opened when reads first need one more (a
  // start opens none: each costs a file open and its pragmas). The first
  // `opened` slots hold open connections.
  std::vector<std::unique_ptr<Conn>> readers;
  std::atomic<std::size_t> opened{0};
  base::Mutex openMu;
  bool closing QV_GUARDED_BY(openMu) = false;
  OpenOptions opts;
  std::atomic<std::uint64_t> compiled{0};
  std::atomic<std::uint64_t> executed{0};
  std::int64_t PageSize = 4096;  // of the writer's file, for the log hook

  // After every commit of the writer: the log given back once it passed
  // kLogKeepBytes, else copied into the database without waiting.
  static int OnCommit(void* self, sqlite3* conn, const char*, int frames);

  // One more reader when no other thread opened one since `seen` were
  // open; nullptr when all are open, the database is closing or the open
  // failed (the caller reads through what there is).
  Conn* openReader(const std::string& path, std::size_t seen);
};

Database::Database(std::string path, sqlite3* conn) : path_(std::move(path)), impl_(std::make_unique<Impl>()) {
  impl_->writer.conn = conn;
}

Database::~Database() = default;

int Database::Impl::OnCommit(void* self, sqlite3* conn, const char*, int frames) {
  const Impl* impl = static_cast<const Impl*>(self);
  if (static_cast<std::int64_t>(frames) * impl->PageSize > kLogKeepBytes) {
    giveBackLog(conn, impl->opts.busy_timeout_ms);
  } else if (frames >= kPassiveCheckpointFrames) {
    sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

StatementCounts Database::Counts() const { return StatementCounts{impl_->compiled.load(), impl_->executed.load()}; }

std::size_t Database::Waiting() const {
  base::MutexLock lk(impl_->writer.mu);
  return impl_->writer.queue.size();
}

namespace {

// A database in a file of its own (not in memory, not a URI).
bool isFilePath(const std::string& path) {
  return !path.empty() && !path.starts_with(":") && !path.starts_with("file:");
}

// The database and its journals hold every client's data and sealed
// secrets: owner-only whatever the folder's mode or the umask. SQLite gives
// the -wal, -shm and -journal files the mode of the database file, so
// creating the file 0600 first covers them as they appear; existing ones
// (from an older start) are tightened here.
void makePrivate(const std::string& path, bool create) {
  if (!isFilePath(path)) return;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string side = path + suffix;
    struct stat st {};
    if (::lstat(side.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600) {
      ::chmod(side.c_str(), 0600);
    }
  }
}

}  // namespace

namespace {

// Opens one connection and applies the pragmas; the last statement reads the
// catalogue, so a damaged or foreign file fails here before anything is
// written to it. A reader is a query-only connection to an existing file.
Result<sqlite3*> openConnection(const std::string& path, const OpenOptions& opts, bool reader) {
  // A connection is only ever used by the thread holding its lease, so
  // SQLite's own per-call locking would only add cost.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (opts.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (opts.create && !reader) flags |= SQLITE_OPEN_CREATE;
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

  std::string script;
  if (reader) {
    script += "PRAGMA query_only=1;";
  } else if (opts.wal && !opts.read_only) {
    // A log that restarts is cut back to this size besides.
    script += "PRAGMA journal_mode=WAL;PRAGMA journal_size_limit=" + std::to_string(kLogKeepBytes) + ";";
  }
  if (!opts.synchronous.empty()) script += "PRAGMA synchronous=" + opts.synchronous + ";";
  if (opts.temp_store_memory) script += "PRAGMA temp_store=MEMORY;";
  if (opts.cache_size != 0) script += "PRAGMA cache_size=" + std::to_string(opts.cache_size) + ";";
  script += opts.foreign_keys ? "PRAGMA foreign_keys=ON;" : "PRAGMA foreign_keys=OFF;";
  script += "SELECT count(*) FROM sqlite_master;";
  rc = sqlite3_exec(conn, script.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Error e = Error::WithPayload(sqliteKind(rc & 0xff), sqlite3_errmsg(conn),
                                 SqliteCode{rc & 0xff, sqlite3_extended_errcode(conn), true});
    sqlite3_close_v2(conn);
    return Fail(std::move(e));
  }
  return conn;
}

}  // namespace

Result<std::shared_ptr<Database>> Database::Open(const std::string& path, const OpenOptions& opts) {
  // SQLite's memory statistics take one process-wide lock on every
  // allocation, which puts connections reading side by side in one line.
  // Set before SQLite starts; later calls are refused harmlessly.
  static std::once_flag no_memstatus;
  std::call_once(no_memstatus, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  if (!opts.read_only) makePrivate(path, opts.create);
  auto conn = openConnection(path, opts, false);
  if (!conn) return Fail(conn.error());
  std::shared_ptr<Database> db(new Database(path, *conn));
  db->impl_->opts = opts;
  if (opts.wal && !opts.read_only && isFilePath(path)) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(*conn, "PRAGMA page_size", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      db->impl_->PageSize = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_wal_hook(*conn, &Impl::OnCommit, db->impl_.get());
  }
  // Readers only where they see what the writer commits: a WAL file.
  if (opts.readers > 0 && opts.wal && !opts.read_only && isFilePath(path)) {
    for (int i = 0; i < opts.readers; ++i) db->impl_->readers.push_back(std::make_unique<Conn>());
  }
  return db;
}

Conn* Database::Impl::openReader(const std::string& path, std::size_t seen) {
  base::MutexLock lk(openMu);
  const std::size_t n = opened.load(std::memory_order_acquire);
  if (closing) return nullptr;
  if (n > seen) return readers[n - 1].get();
  if (n == readers.size()) return nullptr;
  auto r = openConnection(path, opts, true);
  if (!r) return nullptr;
  readers[n]->conn = *r;
  opened.store(n + 1, std::memory_order_release);
  return readers[n].get();
}

Result<Lease> Database::Acquire() { return Acquire(base::Context::Background()); }

Result<Lease> Database::Acquire(const base::Context& ctx) {
  if (auto st = impl_->writer.Take(ctx); !st) return Fail(st.error());
  Lease l(this, &impl_->writer);
  l.keep_ = shared_from_this();
  return l;
}

Result<Lease> Database::AcquireRead(const base::Context& ctx) {
  const auto me = std::this_thread::get_id();
  // A thread holding the writer reads through it: it sees its own
  // uncommitted changes, and never waits for a reader while holding it.
  if (impl_->readers.empty() || impl_->writer.HeldBy(me)) return Acquire(ctx);
  Conn* pick = nullptr;
  std::size_t least = SIZE_MAX;
  bool mine = false;
  const std::size_t n = impl_->opened.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    Conn* r = impl_->readers[i].get();
    if (r->HeldBy(me)) {
      pick = r;
      mine = true;
      break;
    }
    if (const std::size_t load = r->Load(); load < least) {
      least = load;
      pick = r;
    }
  }
  // Every open reader busy: one more, up to the number asked for.
  if (!mine && (pick == nullptr || least > 0) && n < impl_->readers.size()) {
    if (Conn* fresh = impl_->openReader(path_, n)) pick = fresh;
  }
  if (pick == nullptr) return Acquire(ctx);
  if (auto st = pick->Take(ctx); !st) return Fail(st.error());
  Lease l(this, pick);
  l.keep_ = shared_from_this();
  return l;
}

Status Database::Close() {
  {
    base::MutexLock lk(impl_->openMu);
    impl_->closing = true;
  }
  // The writer last: a reader's statement may still be finishing.
  const std::size_t n = impl_->opened.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    if (auto st = impl_->readers[i]->CloseWhenFree(); !st) return st;
  }
  return impl_->writer.CloseWhenFree();
}

// ---------------------------------------------------------------------------
// Lease

Lease::Lease(Lease&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), conn_(std::exchange(o.conn_, nullptr)), keep_(std::move(o.keep_)) {}

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    db_ = std::exchange(o.db_, nullptr);
    conn_ = std::exchange(o.conn_, nullptr);
    keep_ = std::move(o.keep_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (!db_) return;
  Conn& c = *conn_;
  {
    base::MutexLock lk(c.mu);
    if (--c.depth <= 0 && !c.closed) c.HandOverLocked();
  }
  db_ = nullptr;
  conn_ = nullptr;
  keep_.reset();
}

Lease Lease::Share() const {
  if (!db_) return Lease();
  {
    base::MutexLock lk(conn_->mu);
    ++conn_->depth;
  }
  Lease l(db_, conn_);
  l.keep_ = keep_;
  return l;
}

sqlite3* Lease::Raw() const { return db_ ? conn_->conn : nullptr; }

void Lease::EmptyLog() {
  sqlite3* c = Raw();
  if (!c || db_->impl_->opts.read_only || !sqlite3_get_autocommit(c) || logBytes(c) == 0) return;
  giveBackLog(c, db_->impl_->opts.busy_timeout_ms);
}

void Lease::giveBackLogAfter(std::int64_t before) {
  sqlite3* c = Raw();
  if (!c || db_->impl_->opts.read_only) return;
  const std::int64_t now = logBytes(c);
  if (now <= kLogKeepBytes && now <= before + kLogSpillBytes) return;
  giveBackLog(c, db_->impl_->opts.busy_timeout_ms);
}

Status Lease::ExecScript(std::string_view sql) {
  sqlite3* c = Raw();
  if (!c) return Fail(ErrClosed());
  db_->impl_->compiled.fetch_add(1, std::memory_order_relaxed);
  db_->impl_->executed.fetch_add(1, std::memory_order_relaxed);
  std::string s(sql);
  int rc = sqlite3_exec(c, s.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(sqliteError(c, rc));
  return base::Ok();
}

namespace {

// The statements of a script as SQLite reads them, each trimmed and
// without its closing ';' and leading comment lines.
std::vector<std::string> splitStatements(std::string_view script) {
  std::vector<std::string> out;
  auto add = [&](std::string_view t) {
    for (t = base::TrimSpace(t); t.starts_with("--"); t = base::TrimSpace(t)) {
      const size_t nl = t.find('\n');
      t = nl == std::string_view::npos ? std::string_view() : t.substr(nl + 1);
    }
    if (!t.empty()) out.emplace_back(t);
  };
  std::string cur;
  for (char c : script) {
    cur += c;
    if (c == ';' && sqlite3_complete(cur.c_str())) {
      cur.pop_back();
      add(cur);
      cur.clear();
    }
  }
  add(cur);
  return out;
}

// Runs of white space made one blank, for comparing statements as written.
std::string squashSpace(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace

Status Lease::ApplySchema(std::string_view script) {
  static constexpr std::string_view kDrop = "DROP TRIGGER IF EXISTS ";
  const std::vector<std::string> stmts = splitStatements(script);
  for (size_t i = 0; i < stmts.size(); ++i) {
    const std::string drop = squashSpace(stmts[i]);
    if (i + 1 < stmts.size() && drop.size() > kDrop.size() &&
        base::ToUpperASCII(drop.substr(0, kDrop.size())) == kDrop) {
      const std::string name = drop.substr(kDrop.size());
      const std::string create = squashSpace(stmts[i + 1]);
      const std::string head = "CREATE TRIGGER " + name + " ";
      if (create.size() > head.size() && base::ToUpperASCII(create.substr(0, 15)) == "CREATE TRIGGER " &&
          create.compare(15, name.size() + 1, name + " ") == 0) {
        QV_ASSIGN_OR_RETURN(auto st, Query("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?", name));
        QV_ASSIGN_OR_RETURN(bool found, st.Next());
        const bool same = found && squashSpace(st.Text(0)) == create;
        st.Close();
        if (same) {
          ++i;  // both statements: the trigger is as the script writes it
          continue;
        }
      }
    }
    QV_TRY(ExecScript(stmts[i]));
  }
  return base::Ok();
}

Result<Stmt> Lease::Prepare(std::string_view sql) {
  sqlite3* c = Raw();
  if (!c) return Fail(ErrClosed());
  Database::Impl& im = *db_->impl_;
  if (sqlite3_stmt* cached = conn_->cache.Take(sql)) return Stmt(Share(), cached, std::string(sql));
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  im.compiled.fetch_add(1, std::memory_order_relaxed);
  int rc = sqlite3_prepare_v3(c, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, &tail);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(c, rc);
    sqlite3_finalize(st);
    return Fail(std::move(e));
  }
  if (st == nullptr) return Fail(base::ErrorKind::kInternal, "sql: sentencia vacía");
  if (tail && !onlyBlanks(std::string_view(tail, sql.data() + sql.size() - tail))) {
    sqlite3_finalize(st);
    return Fail(base::ErrorKind::kInternal, "sql: se esperaba una sola sentencia");
  }
  return Stmt(Share(), st, std::string(sql));
}

Result<Tx> Lease::Begin(bool deferred) {
  if (!db_) return Fail(ErrClosed());
  Lease l = Share();
  QV_TRY(l.ExecScript(deferred ? "BEGIN" : "BEGIN IMMEDIATE"));
  const std::int64_t log = db_->impl_->opts.read_only ? 0 : logBytes(l.Raw());
  Tx tx(std::move(l));
  tx.logAtBegin_ = log;
  return tx;
}

Result<std::optional<Tx>> Lease::BeginUnlessInside() {
  sqlite3* c = Raw();
  if (!c) return Fail(ErrClosed());
  if (!sqlite3_get_autocommit(c)) return std::optional<Tx>();
  QV_ASSIGN_OR_RETURN(Tx tx, Begin());
  return std::optional<Tx>(std::move(tx));
}

Result<bool> Lease::TableExists(std::string_view table) {
  QV_ASSIGN_OR_RETURN(auto st, Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", table));
  return st.Next();
}

Result<BlobWriter> Lease::OpenBlob(std::string_view table, std::string_view column, std::int64_t rowid) {
  sqlite3* c = Raw();
  if (!c) return Fail(ErrClosed());
  sqlite3_blob* blob = nullptr;
  const int rc = sqlite3_blob_open(c, "main", std::string(table).c_str(), std::string(column).c_str(), rowid, 1, &blob);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(c, rc);
    sqlite3_blob_close(blob);
    return Fail(std::move(e));
  }
  return BlobWriter(Share(), blob);
}

Status Lease::WriteInPlace(std::string_view table, std::string_view column, std::int64_t rowid,
                           const base::TextPieces& text) {
  QV_ASSIGN_OR_RETURN(auto blob, OpenBlob(table, column, rowid));
  text.Write([&blob](std::string_view piece) { blob.Write(piece); });
  return blob.Close();
}

std::int64_t Lease::LastInsertRowId() const {
  sqlite3* c = Raw();
  return c ? sqlite3_last_insert_rowid(c) : 0;
}

// ---------------------------------------------------------------------------
// BlobWriter

BlobWriter::BlobWriter(BlobWriter&& o) noexcept
    : lease_(std::move(o.lease_)),
      blob_(std::exchange(o.blob_, nullptr)),
      written_(std::exchange(o.written_, 0)),
      err_(std::move(o.err_)) {}

BlobWriter& BlobWriter::operator=(BlobWriter&& o) noexcept {
  if (this != &o) {
    (void)Close();
    lease_ = std::move(o.lease_);
    blob_ = std::exchange(o.blob_, nullptr);
    written_ = std::exchange(o.written_, 0);
    err_ = std::move(o.err_);
  }
  return *this;
}

BlobWriter::~BlobWriter() { (void)Close(); }

void BlobWriter::Write(std::string_view bytes) {
  if (!err_.ok() || bytes.empty()) return;
  if (!blob_) {
    err_ = ErrClosed();
    return;
  }
  // SQLite writes a piece of any length page by page, with no copy of it.
  if (written_ + static_cast<std::int64_t>(bytes.size()) > sqlite3_blob_bytes(blob_)) {
    err_ = Error::New(base::ErrorKind::kInternal, "sql: escritura más allá del valor");
    return;
  }
  const int rc = sqlite3_blob_write(blob_, bytes.data(), static_cast<int>(bytes.size()), static_cast<int>(written_));
  if (rc != SQLITE_OK) {
    err_ = sqliteError(lease_.Raw(), rc);
    return;
  }
  written_ += static_cast<std::int64_t>(bytes.size());
}

Status BlobWriter::Close() {
  if (!blob_) {
    lease_.Release();
    return err_.ok() ? base::Ok() : Fail(err_);
  }
  const bool whole = written_ == sqlite3_blob_bytes(blob_);
  const int rc = sqlite3_blob_close(std::exchange(blob_, nullptr));
  if (rc != SQLITE_OK && err_.ok()) err_ = sqliteError(lease_.Raw(), rc);
  if (!whole && err_.ok()) err_ = Error::New(base::ErrorKind::kInternal, "sql: valor escrito a medias");
  lease_.Release();
  return err_.ok() ? base::Ok() : Fail(err_);
}

// ---------------------------------------------------------------------------
// Stmt

Stmt::Stmt(Stmt&& o) noexcept
    : lease_(std::move(o.lease_)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      sql_(std::move(o.sql_)),
      started_(std::exchange(o.started_, false)),
      bind_err_(std::move(o.bind_err_)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Close();
    lease_ = std::move(o.lease_);
    stmt_ = std::exchange(o.stmt_, nullptr);
    sql_ = std::move(o.sql_);
    started_ = std::exchange(o.started_, false);
    bind_err_ = std::move(o.bind_err_);
  }
  return *this;
}

Stmt::~Stmt() { Close(); }

void Stmt::Close() {
  if (stmt_) {
    // Reset and unbound, the statement holds no lock and no caller's data:
    // it waits in the cache for the next use of the same text.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    if (lease_.db_ && lease_.Raw()) {
      lease_.conn_->cache.Put(std::move(sql_), stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  stmt_ = nullptr;
  started_ = false;
  bind_err_ = base::Error();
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

Stmt& Stmt::Bind(int index, KeptText v) {
  if (stmt_) {
    keepBindError(bind_err_, stmt_,
                  sqlite3_bind_text64(stmt_, index, v.text.data(), v.text.size(), SQLITE_STATIC, SQLITE_UTF8));
  }
  return *this;
}

Stmt& Stmt::Bind(int index, ZeroBlob v) {
  if (stmt_)
    keepBindError(bind_err_, stmt_, sqlite3_bind_zeroblob64(stmt_, index, static_cast<sqlite3_uint64>(v.size)));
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
  if (!bind_err_.ok()) return Fail(bind_err_);
  if (!started_) {
    started_ = true;
    lease_.db_->impl_->executed.fetch_add(1, std::memory_order_relaxed);
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(sqliteError(sqlite3_db_handle(stmt_), rc));
}

Result<std::int64_t> Stmt::Run() {
  for (;;) {
    QV_ASSIGN_OR_RETURN(auto r, Next());
    if (!r) break;
  }
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

void Stmt::Reset() {
  if (stmt_) sqlite3_reset(stmt_);
  started_ = false;
}

bool Stmt::IsNull(int col) const { return !stmt_ || sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::int64_t Stmt::Int(int col) const { return stmt_ ? sqlite3_column_int64(stmt_, col) : 0; }
double Stmt::Double(int col) const { return stmt_ ? sqlite3_column_double(stmt_, col) : 0; }

std::string Stmt::Text(int col) const { return std::string(TextView(col)); }

std::string_view Stmt::TextView(int col) const {
  if (!stmt_) return {};
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}

Blob Stmt::Bytes(int col) const {
  if (!stmt_) return {};
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p || n <= 0) return {};
  const auto* b = static_cast<const std::uint8_t*>(p);
  return Blob(b, b + n);
}

// ---------------------------------------------------------------------------
// Tx

Tx::Tx(Tx&& o) noexcept
    : lease_(std::move(o.lease_)), active_(std::exchange(o.active_, false)), logAtBegin_(o.logAtBegin_) {}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (active_) base::LogIfFailed(Rollback(), "sql: deshaciendo transacción");
    lease_ = std::move(o.lease_);
    active_ = std::exchange(o.active_, false);
    logAtBegin_ = o.logAtBegin_;
  }
  return *this;
}

// A rollback that fails leaves the connection inside the transaction, which
// the next holder's statements report; the cause is logged here.
Tx::~Tx() {
  if (active_) base::LogIfFailed(Rollback(), "sql: deshaciendo transacción");
}

Status Tx::Commit() {
  if (!active_) return Fail(base::ErrorKind::kInternal, "sql: la transacción ya terminó");
  auto s = lease_.ExecScript("COMMIT");
  if (!s) {
    // A failed COMMIT can leave the transaction open: end it so the
    // connection is clean for the next holder.
    if (lease_.Raw() && !sqlite3_get_autocommit(lease_.Raw()))
      base::LogIfFailed(lease_.ExecScript("ROLLBACK"), "sql: deshaciendo transacción");
    lease_.giveBackLogAfter(logAtBegin_);
  }
  active_ = false;
  lease_.Release();
  return s;
}

Status Tx::Rollback() {
  if (!active_) return base::Ok();
  Status s = base::Ok();
  // SQLite may have rolled back already (a full disk): what the write
  // spilled into the log before it failed stays in its file either way,
  // until it is emptied.
  if (lease_.Raw() && !sqlite3_get_autocommit(lease_.Raw())) s = lease_.ExecScript("ROLLBACK");
  lease_.giveBackLogAfter(logAtBegin_);
  active_ = false;
  lease_.Release();
  return s;
}

}  // namespace qv::db
