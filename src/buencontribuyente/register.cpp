#include "buencontribuyente/register.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "archive/zip.h"
#include "base/context.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "base/text.h"
#include "net/http_client.h"

namespace qv::buencontribuyente {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";
// A longer line ends the reading of its entry.
constexpr std::size_t kMaxLine = 65536;

// Every workspace writes the same cached file: one writer at a time.
std::mutex& fileWriterMu() {
  static std::mutex mu;
  return mu;
}

std::string field(std::string_view raw) { return base::Trim(base::Windows1252ToUTF8(raw)); }

void readEntry(std::string_view text, Registro& out) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() > kMaxLine) return;
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    std::string_view parts[4];
    std::size_t n = 0, start = 0;
    while (n < 4) {
      std::size_t bar = line.find('|', start);
      parts[n++] = line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    if (n < 4) continue;
    std::string ruc = field(parts[0]);
    if (ruc.size() != 11) continue;
    ContribuyenteRecord rec{ruc, field(parts[1]), field(parts[2]), field(parts[3])};
    out.insert_or_assign(std::move(ruc), std::move(rec));
  }
}

}  // namespace

base::Json DetalleJSON(const ContribuyenteRecord& r) {
  base::Json j = base::Json::object();
  j["razon_social"] = r.RazonSocial;
  j["resolucion"] = r.Resolucion;
  j["fecha_vigente"] = r.FechaVigente;
  return j;
}

base::Result<Registro> ParseRegister(std::string archive, const Limits& limits) {
  archive::ReaderLimits rl;
  rl.maxEntries = limits.maxEntries;
  rl.maxEntrySize = limits.maxInflated;
  rl.maxTotalSize = limits.maxInflated;
  QV_ASSIGN_OR_RETURN(auto zip, archive::Reader::Open(std::move(archive), rl));
  Registro out;
  for (std::size_t i = 0; i < zip.Entries().size(); ++i) {
    if (zip.Entries()[i].isDir) continue;
    auto text = zip.Read(i);
    if (!text) {
      // Past the inflated cap the whole archive is refused; an entry that
      // only cannot be read is passed over.
      if (text.error().Is(archive::ErrTotalTooLarge()) || text.error().Is(archive::ErrEntryTooLarge()))
        return base::Fail(text.error());
      continue;
    }
    readEntry(*text, out);
  }
  return out;
}

std::string DefaultRegisterURL() {
  return net::HostSetting("SUNAT_DOWNLOAD", "https://www.sunat.gob.pe") + std::string(kRegisterPath);
}

Service::Service(ServiceOptions opts)
    : opts_(std::move(opts)),
      cachePath_((fs::path(opts_.folder) / kCacheFileName).string()),
      records_(std::make_shared<Registro>()) {
  if (opts_.url.empty()) opts_.url = DefaultRegisterURL();
  auto data = base::ReadFile(cachePath_, opts_.limits.maxDownload + 1);
  if (!data || data->empty() || data->size() > opts_.limits.maxDownload) return;
  if (auto parsed = ParseRegister(std::move(*data), opts_.limits)) {
    records_ = std::make_shared<Registro>(std::move(*parsed));
  }
}

base::Result<std::size_t> Service::ActualizarPadron() {
  {
    std::unique_lock lock(mu_);
    if (updating_) return base::Fail(base::ErrorKind::kConflict, "ya hay una actualización en curso");
    updating_ = true;
  }
  struct Clear {
    Service* s;
    ~Clear() {
      std::unique_lock lock(s->mu_);
      s->updating_ = false;
    }
  } clear{this};

  net::ClientOptions co;
  co.timeout = opts_.timeout;
  net::HttpClient client(co);
  net::Request req;
  req.method = "GET";
  req.url = opts_.url;
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  req.max_body = opts_.limits.maxDownload;
  // The page's request ending does not stop a download under way.
  auto res = client.Do(base::Context::Background(), req);
  if (!res) {
    if (res.error().Is(net::ErrBodyTooLarge())) return base::Fail(base::ErrorKind::kTooLarge, "el padrón supera el límite permitido");
    return base::Fail(res.error());
  }
  if (res->status != 200) return base::Fail(base::ErrorKind::kUnavailable, "SUNAT retornó HTTP " + std::to_string(res->status));
  if (res->body.size() > opts_.limits.maxDownload) return base::Fail(base::ErrorKind::kTooLarge, "el padrón supera el límite permitido");

  QV_ASSIGN_OR_RETURN(auto parsed, ParseRegister(res->body, opts_.limits));
  if (parsed.empty()) return base::Fail(base::ErrorKind::kInvalidInput, std::string(kNoValidRows));

  {
    std::lock_guard writer(fileWriterMu());
    std::error_code ec;
    const fs::path folder = fs::path(cachePath_).parent_path();
    if (!folder.empty()) fs::create_directories(folder, ec);
    // A cache that cannot be written only costs the next start its copy.
    (void)base::WriteFileAtomic(cachePath_, res->body, 0644);
  }
  auto fresh = std::make_shared<const Registro>(std::move(parsed));
  const std::size_t n = fresh->size();
  std::unique_lock lock(mu_);
  records_ = std::move(fresh);
  return n;
}

std::optional<ContribuyenteRecord> Service::EsBuenContribuyente(std::string_view ruc) const {
  const std::string key(base::TrimSpace(ruc));
  std::shared_lock lock(mu_);
  auto it = records_->find(key);
  if (it == records_->end()) return std::nullopt;
  return it->second;
}

std::size_t Service::TotalRegistros() const {
  std::shared_lock lock(mu_);
  return records_->size();
}

std::shared_ptr<WorkspaceRegister> Registers::For(const void* workspace) {
  std::lock_guard lock(mu_);
  for (auto it = byWorkspace_.begin(); it != byWorkspace_.end();) {
    it = it->second.expired() ? byWorkspace_.erase(it) : std::next(it);
  }
  if (auto it = byWorkspace_.find(workspace); it != byWorkspace_.end()) {
    if (auto alive = it->second.lock()) return alive;
  }
  auto reg = std::make_shared<WorkspaceRegister>(opts_);
  byWorkspace_[workspace] = reg;
  return reg;
}

}  // namespace qv::buencontribuyente
