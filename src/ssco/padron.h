#pragma once
// SUNAT's list of taxpayers without operating capacity (SSCO): downloaded
// as one workbook, kept as a copy in the data folder for when SUNAT cannot
// be reached, read into lookups by RUC and by normalised business name,
// and held in memory for the life of the process. Purchases from a listed
// taxpayer give no tax credit; the audit marks them.
//
// One Service per process, safe from any number of threads: audits read
// the published list; one load runs at a time, and callers that find no
// list yet wait for it and then share its list.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "sire/row/proposal_item.h"

namespace qv::net {
class HttpClient;
}

namespace qv::ssco {

struct SujetoSinCapacidad {
  std::string RUC;  // digits only
  std::string RazonSocial;
  std::string Resolucion;
  std::string FechaFirme;
  std::string FechaPublicacion;
};

struct Padron {
  std::unordered_map<std::string, SujetoSinCapacidad> PorRUC;
  std::unordered_map<std::string, SujetoSinCapacidad> PorNombre;  // by NormalizarNombre
  int64_t Total = 0;
  std::string FechaActualizacion;  // DD/MM/YYYY
  bool DesdeCache = false;
  base::SysTime UltimaDescarga{};
};

struct SSCOValidatedItem {
  int64_t index = 0;
  std::string comp_pago, tipo, serie, numero, fecha;
  std::string ruc;
  std::string razon_social;
  double importe_total = 0;
  double igv = 0;
  std::string estado;        // "SIN CAPACIDAD OPERATIVA", "REVISAR (coincide nombre)", "NO REGISTRADO"
  std::string coincide_por;  // "RUC", "NOMBRE", "-"
  std::string resolucion, fecha_firme, fecha_publicacion;
  std::string detalle;
  std::string riesgo;  // "CRITICAL", "WARNING", "OK"
};

struct SSCOReport {
  std::string book;
  int64_t total_items = 0;
  int64_t count_ssco = 0;
  int64_t count_warning = 0;
  int64_t count_ok = 0;
  double total_igv_riesgo = 0;
  int64_t padron_total = 0;
  std::string padron_fecha;
  bool desde_cache = false;
  std::optional<std::vector<SSCOValidatedItem>> items;  // absent: written null

  base::Json ToJSON() const;
};

// The list's workbook on SUNAT's public web site (net::Host::kSunatWeb).
std::string ListURLAt(std::string_view web_url);

struct ServiceOptions {
  // The workbook's address (ListURLAt).
  std::string url;
  std::chrono::milliseconds timeout{45000};
  // A download larger than this counts as failed (the kept copy serves).
  size_t max_download = size_t(64) << 20;
  std::shared_ptr<base::Clock> clock;  // empty: the system clock
};

class Service {
 public:
  // cacheDir empty: "quorvane/ssco" under the system's temporary folder.
  // The folder is created when missing (private to the owner); a failure
  // to create it is ignored.
  static std::shared_ptr<Service> New(std::filesystem::path cacheDir, ServiceOptions opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The loaded list; the first call (and every forced one) downloads it,
  // falling back to the kept copy when the download fails.
  base::Result<std::shared_ptr<const Padron>> GetPadron(const base::Context& ctx, bool force);

 private:
  Service(std::filesystem::path cacheDir, ServiceOptions opts);
  base::Result<std::string> download(const base::Context& ctx);

  std::string url_;
  std::filesystem::path cacheFile_;
  size_t maxDownload_;
  std::shared_ptr<base::Clock> clock_;
  std::unique_ptr<net::HttpClient> http_;
  // One load at a time, held across its download and the kept copy's write.
  base::Mutex loadMu_ QV_ACQUIRED_BEFORE(mu_);
  base::SharedMutex mu_;
  std::shared_ptr<const Padron> padron_ QV_GUARDED_BY(mu_);  // never changed once published
};

// Reads the list out of a workbook's bytes (its first sheet, as displayed);
// today is the date written when no publication date reads.
base::Result<Padron> ParsePadron(std::string bytes, base::SysTime today);

// The audit of register rows against a loaded list; book "RCE".
SSCOReport ValidateItems(const std::vector<sirerow::ProposalItem>& items, const Padron& padron);

// The matching key of a business name: upper-cased, trimmed, decomposed
// (NFD), with combining marks and everything but letters and decimal
// digits dropped ("Ñandú S.A.C." and "NANDU SAC" give the same key).
std::string NormalizarNombre(std::string_view name);

}  // namespace qv::ssco
