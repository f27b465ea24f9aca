#pragma once
// Local, verified copies of the shared database in the "backups" folder of
// the data folder: one when the newest is a day old, and one on demand.
// Copies are never pruned or rewritten; a copy that would leave the disk
// nearly full is skipped instead, so the database itself keeps room to write.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/timeutil.h"
#include "db/db.h"

namespace qv::backup {

// The last error text after a failed backup.
inline constexpr std::string_view kFailedMessage =
    "No se pudo crear el respaldo de la base local. Vuelva a intentarlo.";
inline constexpr std::chrono::hours kDailyAge{24};
// The last error text after a backup skipped for want of free space.
inline constexpr std::string_view kLowSpaceMessage =
    "Respaldo omitido: el disco de la carpeta de datos tiene poco espacio libre.";
// The last error text after a backup skipped because the process may not
// write a file as large as the copy (a file-size limit, as set by ulimit).
inline constexpr std::string_view kFileSizeLimitMessage =
    "Respaldo omitido: el límite de tamaño de archivo del sistema es menor que la copia de la base local.";
// Free space a copy must leave behind: twice the database plus this.
inline constexpr std::uint64_t kSpareBytes = 1ull << 30;

// Sentinel of Create when the copy was skipped for want of room: too little
// free space (before or while writing) or a file-size limit. The error's
// message is the reason, the same text the status then carries.
const base::Error& ErrLowSpace();
// Sentinel of LatestFile when there is no backup.
const base::Error& ErrNotExist();

// One backup as the web interface sees it.
struct Status {
  std::optional<base::SysTime> CreatedAt;  // modification time; none = the zero time
  std::string Name;                        // file name without folder; "" when none
  std::int64_t Size = 0;
  std::string LastError;  // omitted from JSON when empty
};
// {created_at, name, size, last_error?}
base::Json ToJSON(const Status& s);

// The file name of a backup started at t: "Quorvane-YYYYMMDD-HHMMSS.nnnnnnnnn.db" (UTC).
std::string BackupName(base::SysTime t);

// Opens a copy read-only and runs "PRAGMA quick_check" on it; anything but
// "ok" fails with "respaldo inválido: " and the check's first row.
base::Status VerifyCopy(const std::filesystem::path& path, const base::Context& ctx);

class Manager {
 public:
  // folder is "backups" under the data folder. clock may be null (real clock).
  Manager(std::shared_ptr<db::Database> db, std::filesystem::path folder, std::shared_ptr<base::Clock> clock = nullptr);

  // Removes the unfinished copies (".partial" and its journal) a process
  // that ended mid-copy left behind. Called once at start, before any copy
  // of this process begins. Returns how many files went.
  int RemoveStalePartials();

  // The newest backup with the last error text.
  base::Result<backup::Status> Status();
  // Makes a backup unless the newest is less than 24 hours old.
  base::Status EnsureDaily(const base::Context& ctx);
  // Makes a backup now.
  base::Result<backup::Status> Create(const base::Context& ctx);

  struct Latest {
    std::ifstream file;  // open for reading; the caller reads and closes it
    backup::Status status;
  };
  // The newest backup opened for reading; ErrNotExist when there is none.
  base::Result<Latest> LatestFile();

  // Free bytes of the file system holding a path (statvfs by default).
  using FreeSpaceProbe = std::function<base::Result<std::uint64_t>(const std::filesystem::path&)>;
  void SetFreeSpaceProbe(FreeSpaceProbe probe);

 private:
  // The folder's listing and the copy are made one at a time: mu_ also
  // serialises the writes to folder_.
  base::Result<backup::Status> latest() QV_REQUIRES(mu_);
  base::Result<backup::Status> create(const base::Context& ctx) QV_REQUIRES(mu_);
  base::Status checkFreeSpace() QV_REQUIRES(mu_);

  std::shared_ptr<db::Database> db_;
  std::filesystem::path folder_;
  std::shared_ptr<base::Clock> clock_;
  base::Mutex mu_;
  std::string last_error_ QV_GUARDED_BY(mu_);
  FreeSpaceProbe free_space_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::backup
