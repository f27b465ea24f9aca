#pragma once
// SUNAT's register of good taxpayers, kept in memory as a sorted index from
// RUC to its row. It is loaded from the cached copy of SUNAT's ZIP in the data
// folder and replaced on demand by a fresh download. Each workspace owns
// one service (created on first use); all of them read and write the same
// cached file, which is replaced atomically by one writer at a time.
//
// The due-date calendar keeps a copy of its own in the database; the two
// share nothing but the archive and character-set readers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"

namespace qv::buencontribuyente {

inline constexpr std::string_view kCacheFileName = "BueCont_TXT.zip";
inline constexpr std::string_view kRegisterPath = "/descarga/BueCont/BueCont_TXT.zip";
inline constexpr std::string_view kNoValidRows = "el padrón descargado no contiene registros válidos";

struct ContribuyenteRecord {
  std::string RUC;
  std::string RazonSocial;
  std::string FechaVigente;
  std::string Resolucion;
};
// The row as the check answers it: {razon_social, resolucion, fecha_vigente}.
base::Json DetalleJSON(const ContribuyenteRecord& r);

// What a register archive may hold; past any of them the archive is refused.
struct Limits {
  std::size_t maxDownload = 32u << 20;                   // the ZIP itself
  std::size_t maxEntries = 64;                           // entries of the archive
  std::uint64_t maxInflated = std::uint64_t(256) << 20;  // inflated bytes of all entries
};

class Registro;
// Reads every entry of the archive as Windows-1252 lines "RUC|name|date|
// resolution[|...]"; a later line of a RUC replaces the earlier one. Fails
// only when the bytes are not a readable ZIP archive within the limits.
base::Result<Registro> ParseRegister(std::string archive, const Limits& limits = {});

// The register as read: the inflated entries kept as they came, and one
// index of the valid lines sorted by RUC, built in one pass. A row's fields
// are decoded from Windows-1252 only when it is looked up, so reading the
// register costs a scan of its lines and one sort, not an allocation per
// row. Read-only once built: lookups from any number of threads.
class Registro {
 public:
  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  // The row of an 11-character RUC (as given: callers trim it).
  std::optional<ContribuyenteRecord> Find(std::string_view ruc) const;

 private:
  friend base::Result<Registro> ParseRegister(std::string archive, const Limits& limits);
  // The RUC's 11 bytes as two big-endian integers, so that comparing
  // them orders as the text does, and where its line starts among the
  // texts taken as one (later lines sort after earlier ones).
  struct Entry {
    std::uint64_t hi;
    std::uint32_t lo;
    std::uint32_t line;
  };
  std::string_view lineAt(std::uint32_t offset) const;
  void add(std::string text);

  std::vector<std::string> texts_;
  std::vector<std::uint32_t> starts_;  // offset of each text among them all
  std::uint64_t total_ = 0;
  std::vector<Entry> index_;
};

struct ServiceOptions {
  std::string folder;                        // where the cached ZIP lives ("" = the working folder)
  std::string url;                           // the download (RegisterURLAt)
  std::chrono::milliseconds timeout{60000};  // the whole download
  Limits limits;
};

// The register's download on SUNAT's downloads host (net::Host::kSunatDownload).
std::string RegisterURLAt(std::string_view download_url);

class Service {
 public:
  // Loads the cached file when there is one; any failure leaves the
  // register empty, silently.
  explicit Service(ServiceOptions opts);

  // Downloads and loads the register; the number of RUCs loaded. On any
  // failure, an archive without one valid line included, the register and
  // the cached file stay as they were.
  base::Result<std::size_t> ActualizarPadron();
  std::optional<ContribuyenteRecord> EsBuenContribuyente(std::string_view ruc) const;
  std::size_t TotalRegistros() const;

 private:
  ServiceOptions opts_;
  std::string cachePath_;
  mutable base::SharedMutex mu_;
  bool updating_ QV_GUARDED_BY(mu_) = false;
  std::shared_ptr<const Registro> records_ QV_GUARDED_BY(mu_);
};

// One workspace's register: its own lock (taken before the service's own)
// and its service, created on first use.
class WorkspaceRegister {
 public:
  explicit WorkspaceRegister(ServiceOptions opts) : opts_(std::move(opts)) {}

  // Runs fn on the service while the workspace lock is held.
  template <class Fn>
  auto With(Fn&& fn) {
    base::MutexLock lock(mu_);
    if (!svc_) svc_ = std::make_shared<Service>(opts_);
    return fn(*svc_);
  }

 private:
  ServiceOptions opts_;
  base::Mutex mu_;
  std::shared_ptr<Service> svc_ QV_GUARDED_BY(mu_);
};

// The registers of the workspaces of a process, one per workspace object
// (keyed by its address while it has routes alive).
class Registers {
 public:
  explicit Registers(ServiceOptions opts) : opts_(std::move(opts)) {}
  std::shared_ptr<WorkspaceRegister> For(const void* workspace);

 private:
  ServiceOptions opts_;
  base::Mutex mu_;
  std::map<const void*, std::weak_ptr<WorkspaceRegister>> byWorkspace_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::buencontribuyente
