/*
 * Makes, verifies and reports copies of the SQLite database in one folder. A copy is written under
 * a .partial name, checked, synced and only then renamed, so a file that bears a final backup name
 * has passed verification. The public methods of Manager take mu_ and pass on to latest() and
 * create(), which rely on it being held. What exists is read from the folder on each call; the
 * outcome of the last attempt is held in memory in last_error_, which Status() adds to its answer.
 */
#include "backup/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "base/log.h"

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using base::Fail;

// BackupName spells out this prefix and suffix again in its format string. They have to change
// together, or new copies would no longer be recognised as backups.
constexpr std::string_view kPrefix = "Quorvane-";
constexpr std::string_view kSuffix = ".db";

// A failed system call: a missing folder is not found, a full disk stays
// storage full.
base::Error errnoError(int err) {
  return base::Error::New(err == ENOENT ? base::ErrorKind::kNotFound : base::KindOfWriteErrno(err), std::strerror(err));
}

// What lies between prefix and suffix is not checked. A copy in progress ends in ".partial" and so
// does not count, which keeps latest() from offering it.
bool isBackupName(std::string_view name) {
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

// Creates the folder and any missing parents with mode 0700.
base::Status makeFolder(const fs::path& dir) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return Fail(errnoError(errno));
  }
  // mkdir also reports EEXIST when a plain file has that name, so the type of the final path is
  // checked separately. A folder that already existed keeps the mode it had.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Fail(errnoError(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(errnoError(ENOTDIR));
  return base::Ok();
}

base::Status syncPath(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Fail(errnoError(errno));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(errnoError(err));
  return base::Ok();
}

// Stops a long SQLite step once the context has ended.
int progressCheck(void* arg) { return static_cast<const base::Context*>(arg)->Done() ? 1 : 0; }

// An interrupt raised by progressCheck is reported as the context's own error, so callers see a
// cancellation and not a database fault. The handle may be null after a failed open, and the text
// then comes from the code alone.
base::Error sqliteError(sqlite3* c, int rc, const base::Context& ctx) {
  if (rc == SQLITE_INTERRUPT && ctx.Done()) return ctx.Err();
  const base::ErrorKind kind = rc == SQLITE_FULL ? base::ErrorKind::kStorageFull : base::ErrorKind::kInternal;
  return base::Error::New(kind, c ? sqlite3_errmsg(c) : sqlite3_errstr(rc));
}

base::Result<std::uint64_t> statvfsFree(const fs::path& p) {
  struct statvfs v;
  if (::statvfs(p.c_str(), &v) != 0) return Fail(errnoError(errno));
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Both are widened
  // before multiplying so the product cannot overflow a 32-bit type.
  return static_cast<std::uint64_t>(v.f_bavail) * static_cast<std::uint64_t>(v.f_frsize);
}

// Bytes of the database: the main file and its write-ahead log.
std::uint64_t databaseBytes(const std::string& path) {
  std::uint64_t total = 0;
  for (const std::string& p : {path, path + "-wal"}) {
    struct stat st;
    // A file that cannot be read adds nothing; the write-ahead log is often simply absent.
    if (::stat(p.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace

const base::Error& ErrLowSpace() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kStorageFull, "poco espacio libre para un respaldo");
  return e;
}

// Opens the copy on a connection of its own, read-only, and lets the context stop the check.
// Errors are reported in order: a failure to run the check, then a bad verdict, then a failed
// close.
base::Status VerifyCopy(const fs::path& p, const base::Context& ctx) {
  sqlite3* c = nullptr;
  int rc = sqlite3_open_v2(p.c_str(), &c, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error e = sqliteError(c, rc, ctx);
    // SQLite can hand back a handle even when opening fails, and it must still be closed. The
    // error text is taken first because it belongs to that handle.
    sqlite3_close(c);
    return Fail(base::Wrap(e, "abrir respaldo para verificar"));
  }
  sqlite3_progress_handler(c, 1000, progressCheck, const_cast<base::Context*>(&ctx));

  base::Error read_err;
  std::string result;
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(c, "PRAGMA quick_check", -1, &st, nullptr);
  // One step is enough: a healthy database gives the single row "ok", while a damaged one has a
  // description of a problem in its first row.
  if (rc == SQLITE_OK) rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    result = t ? reinterpret_cast<const char*>(t) : "";
  } else if (rc == SQLITE_DONE) {
    read_err = db::ErrNoRows();
  } else {
    read_err = sqliteError(c, rc, ctx);
  }
  sqlite3_finalize(st);
  int close_rc = sqlite3_close(c);

  if (!read_err.ok()) return Fail(base::Wrap(read_err, "verificar respaldo"));
  if (result != "ok") return Fail(base::ErrorKind::kInternal, "respaldo inválido: " + result);
  if (close_rc != SQLITE_OK)
    return Fail(base::Wrap(base::Error::New(base::ErrorKind::kInternal, sqlite3_errstr(close_rc)), "cerrar respaldo"));
  return base::Ok();
}

const base::Error& ErrNotExist() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kNotFound, "file does not exist");
  return e;
}

// Without any backup the date is written as the year-1 zero time, so the member is always present;
// last_error is left out when empty.
base::Json ToJSON(const Status& s) {
  base::Json j = base::Json::object();
  j["created_at"] = s.CreatedAt ? base::FormatRFC3339Nano(*s.CreatedAt, base::Zone::kLocal) : "0001-01-01T00:00:00Z";
  j["name"] = s.Name;
  j["size"] = s.Size;
  if (!s.LastError.empty()) j["last_error"] = s.LastError;
  return j;
}

// The time is written in UTC with fixed widths, so sorting the names sorts them by time. For
// example, 1767225600 s plus 5 ns gives Quorvane-20260101-000000.000000005.db.
std::string BackupName(base::SysTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  // Integer division rounds towards zero, so a time before 1970 leaves a negative remainder. For
  // -1 ns, secs 0 and frac -1 become -1 and 999999999, one nanosecond before midnight.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  sys_seconds s{seconds(secs)};
  auto day = floor<days>(s);
  year_month_day ymd{day};
  hh_mm_ss hms{s - day};
  char buf[64];
  std::snprintf(buf, sizeof(buf), "Quorvane-%04d%02u%02u-%02ld%02ld%02ld.%09lld.db", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()),
                static_cast<long>(hms.seconds().count()), static_cast<long long>(frac));
  return buf;
}

Manager::Manager(std::shared_ptr<db::Database> db, std::filesystem::path folder, std::shared_ptr<base::Clock> clock)
    : db_(std::move(db)),
      folder_(std::move(folder)),
      clock_(clock ? std::move(clock) : base::SystemClock()),
      free_space_(statvfsFree) {}

// An empty probe brings back the statvfs one, so free_space_ can always be called.
void Manager::SetFreeSpaceProbe(FreeSpaceProbe probe) {
  base::MutexLock lock(mu_);
  free_space_ = probe ? std::move(probe) : FreeSpaceProbe(statvfsFree);
}

// Every copy is kept, so each one costs disk for good; once a copy would
// leave less than twice the database plus a spare GiB, it is skipped. The
// folder of the database is measured: the backups live below it.
base::Status Manager::checkFreeSpace() {
  const std::uint64_t size = databaseBytes(db_->Path());
  fs::path where = fs::path(db_->Path()).parent_path();
  // A bare file name has no parent path; the database then lies in the working directory.
  if (where.empty()) where = ".";
  auto free = free_space_(where);
  if (!free) return base::Ok();  // unknown: the copy itself will tell
  // The first comparison keeps the unsigned subtraction from wrapping round. In total the free
  // space must reach three times the database plus kSpareBytes: a 500 MiB database needs 1500 MiB
  // and the spare.
  if (*free >= size && *free - size >= 2 * size + kSpareBytes) return base::Ok();
  base::Log("Respaldo local omitido: quedan " + std::to_string(*free >> 20) + " MiB libres y la base ocupa " +
            std::to_string(size >> 20) + " MiB");
  return Fail(ErrLowSpace());
}

// Picks the newest copy by name, then takes date and size from the file itself. A folder that is
// missing or holds no backups gives an empty Status, not an error; callers tell by the empty Name.
base::Result<Status> Manager::latest() {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (isBackupName(name)) names.push_back(std::move(name));
  }
  if (names.empty()) return backup::Status{};
  std::sort(names.begin(), names.end());
  const fs::path p = folder_ / names.back();
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return Fail(base::Wrap(errnoError(errno), "stat " + p.string()));
  // Qualified because inside Manager the plain name Status means the method.
  backup::Status s;
  s.CreatedAt = base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  s.Name = names.back();
  s.Size = static_cast<std::int64_t>(st.st_size);
  return s;
}

// The files SQLite writes beside a copy in progress.
constexpr std::string_view kPartialSuffixes[] = {".partial", ".partial-journal", ".partial-wal", ".partial-shm"};

// Holds mu_, so it cannot delete the partial file of a copy this Manager is still writing.
int Manager::RemoveStalePartials() {
  base::MutexLock lock(mu_);
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (std::string_view suffix : kPartialSuffixes) {
      // The name must be a backup name once the suffix is cut off: "Quorvane-x.db.partial-wal" is
      // removed, while "notes.partial" is left alone.
      if (!name.ends_with(suffix) || !isBackupName(name.substr(0, name.size() - suffix.size()))) continue;
      if (::unlink(it->path().c_str()) == 0) {
        ++removed;
      } else {
        base::Log("Respaldo incompleto no eliminado: " + name + ": " + std::strerror(errno));
      }
      break;
    }
  }
  if (removed > 0) base::Log("Respaldos incompletos eliminados: " + std::to_string(removed));
  return removed;
}

// Needs mu_ held. Every outcome leaves last_error_ up to date: a specific reason when room is
// lacking, a general message for other failures, and empty after a success.
base::Result<Status> Manager::create(const base::Context& ctx) {
  if (auto room = checkFreeSpace(); !room) {
    last_error_ = std::string(kLowSpaceMessage);
    return Fail(base::WrapKeep(room.error(), last_error_));
  }
  // Set when the copy could not be written for want of room: the copy is
  // skipped with that reason instead of failing.
  std::string skipped;
  // Wrapped in a lambda so that every early return passes through the code below that records the
  // outcome, with the partial files already cleaned up by then.
  auto result = [&]() QV_REQUIRES(mu_) -> base::Result<backup::Status> {
    if (auto st = makeFolder(folder_); !st) return Fail(base::Wrap(st.error(), "crear carpeta de respaldos"));

    // The name carries the start time to the nanosecond; should it be taken
    // already, the next free nanosecond is used, so no backup is ever replaced.
    base::SysTime t = clock_->Now();
    fs::path final_path, partial;
    for (;;) {
      final_path = folder_ / BackupName(t);
      partial = final_path;
      partial += ".partial";
      std::error_code ec;
      if (!fs::exists(final_path, ec) && !fs::exists(partial, ec)) break;
      t += std::chrono::nanoseconds(1);
    }

    // Clears the partial file and SQLite's side files on every way out. After a successful rename
    // the partial name no longer exists, and the failed unlink does no harm.
    struct RemovePartial {
      fs::path p;
      ~RemovePartial() {
        for (std::string_view suffix : kPartialSuffixes) {
          fs::path f = p;
          // Drops the trailing ".partial" to get back to the ".db" name before a suffix is added.
          // Each suffix starts with ".partial", so the published file is never the one removed.
          f.replace_extension();
          f += suffix;
          ::unlink(f.c_str());
        }
      }
    } cleanup{partial};

    // The copy is created empty and private before any data goes in.
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // VACUUM INTO accepts an existing file as long as it is empty, which is what allows the mode
    // to be set before SQLite writes to it.
    if (fd < 0) return Fail(base::Wrap(errnoError(errno), "crear instantánea SQLite"));
    ::close(fd);

    {
      auto lease = db_->Acquire(ctx);
      if (!lease) return Fail(base::Wrap(lease.error(), "crear instantánea SQLite"));
      sqlite3* conn = lease->Raw();
      sqlite3_progress_handler(conn, 1000, progressCheck, const_cast<base::Context*>(&ctx));
      auto n = lease->Exec("VACUUM INTO ?", partial.string());
      // The connection outlives this call while the handler points at the caller's context, so it
      // must be taken off on success and failure alike before the lease ends.
      sqlite3_progress_handler(conn, 0, nullptr, nullptr);
      if (!n) {
        // No room for the copy: a file-size limit (EFBIG, with SIGXFSZ
        // ignored) or a full disk. Not a fault of the database.
        const int sys = sqlite3_system_errno(conn);
        if (sys == EFBIG) skipped = std::string(kFileSizeLimitMessage);
        if (sys == ENOSPC || sys == EDQUOT) skipped = std::string(kLowSpaceMessage);
        base::Error e = ctx.Done() ? ctx.Err() : n.error();
        return Fail(base::Wrap(e, "crear instantánea SQLite"));
      }
    }

    if (::chmod(partial.c_str(), 0600) != 0) return Fail(base::Wrap(errnoError(errno), "proteger respaldo"));
    QV_TRY(VerifyCopy(partial, ctx));
    // Synced before the rename, so that after a power cut the final name cannot stand for data
    // that never reached the disk.
    if (auto st = syncPath(partial, O_RDONLY); !st) return Fail(base::Wrap(st.error(), "publicar respaldo verificado"));
    if (::rename(partial.c_str(), final_path.c_str()) != 0) {
      return Fail(base::Wrap(errnoError(errno), "publicar respaldo verificado"));
    }
    // The copy is whole and published; only the rename's survival of a
    // power cut is left in doubt.
    base::LogIfFailed(syncPath(folder_, O_RDONLY | O_DIRECTORY), "Respaldo local");
    return latest();
  }();
  // skipped is set only just before a failure is returned, so result holds an error here.
  if (!skipped.empty()) {
    base::Log("Respaldo local omitido: " + result.error().message());
    last_error_ = skipped;
    return Fail(base::WrapKeep(ErrLowSpace(), skipped));
  }
  last_error_ = result ? std::string() : std::string(kFailedMessage);
  return result;
}

base::Result<Status> Manager::Status() {
  base::MutexLock lock(mu_);
  auto s = latest();
  if (!s) return s;
  s->LastError = last_error_;
  return s;
}

// The age comes from the newest file's modification time. When the folder cannot be judged or
// holds no backup, a copy is made; its failure, lack of room included, is passed to the caller.
base::Status Manager::EnsureDaily(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  auto s = latest();
  if (s && s->CreatedAt && clock_->Now() - *s->CreatedAt < kDailyAge) return base::Ok();
  QV_TRY(create(ctx));
  return base::Ok();
}

base::Result<Status> Manager::Create(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  return create(ctx);
}

// The file is opened while mu_ is held, and the stream is handed over together with the status
// that describes it. An empty name means there is no backup yet.
base::Result<Manager::Latest> Manager::LatestFile() {
  base::MutexLock lock(mu_);
  QV_ASSIGN_OR_RETURN(auto s, latest());
  if (s.Name.empty()) return Fail(ErrNotExist());
  Latest out;
  out.file.open(folder_ / s.Name, std::ios::binary);
  if (!out.file) return Fail(base::Wrap(errnoError(errno), "abrir " + (folder_ / s.Name).string()));
  out.status = std::move(s);
  return out;
}

}  // namespace qv::backup
