#include "buencontribuyente/register.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "archive/zip.h"
#include "base/context.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/ruc.h"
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
base::Mutex& fileWriterMu() {
  static base::Mutex mu;
  return mu;
}

std::string field(std::string_view raw) { return base::Trim(base::Windows1252ToUTF8(raw)); }

// The next line of text, without its "\n"; text moves past it.
std::string_view cutLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

std::string_view trimLine(std::string_view line) {
  // Most lines end in "\r": dropping it first keeps the trim on its fast path.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return base::TrimSpace(line);
}

// Splits a line into its first four "|" fields (the fourth ends at the next
// bar, if any); how many it found.
std::size_t splitLine(std::string_view line, std::string_view (&parts)[4]) {
  std::size_t n = 0, start = 0;
  while (n < 4) {
    const std::size_t bar = line.find('|', start);
    parts[n++] = line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return n;
}

bool ascii(std::string_view s) {
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

std::uint64_t bigEndian(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

base::Json DetalleJSON(const ContribuyenteRecord& r) {
  base::Json j = base::Json::object();
  j["razon_social"] = r.RazonSocial;
  j["resolucion"] = r.Resolucion;
  j["fecha_vigente"] = r.FechaVigente;
  return j;
}

void Registro::add(std::string text) {
  const auto base = static_cast<std::uint32_t>(total_);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::string_view raw = cutLine(rest);
    if (raw.size() > kMaxLine) break;
    const std::string_view line = trimLine(raw);
    if (line.empty()) continue;
    std::string_view parts[4];
    if (splitLine(line, parts) < 4) continue;
    // A RUC in plain ASCII is its own UTF-8 form: only others are decoded.
    std::string decoded;
    std::string_view ruc;
    if (ascii(parts[0])) {
      ruc = base::TrimSpace(parts[0]);
    } else {
      decoded = field(parts[0]);
      ruc = decoded;
    }
    if (!base::Ruc::Valid(ruc)) continue;
    index_.push_back(Entry{bigEndian(ruc.data(), 8), static_cast<std::uint32_t>(bigEndian(ruc.data() + 8, 3)),
                           base + static_cast<std::uint32_t>(line.data() - text.data())});
  }
  starts_.push_back(base);
  total_ += text.size();
  texts_.push_back(std::move(text));
}

std::string_view Registro::lineAt(std::uint32_t offset) const {
  const auto t =
      static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin()) - 1;
  std::string_view rest = std::string_view(texts_[t]).substr(offset - starts_[t]);
  // The offset is where the trimmed line starts: trimming it again gives it back.
  return trimLine(cutLine(rest));
}

std::optional<ContribuyenteRecord> Registro::Find(std::string_view ruc) const {
  if (!base::Ruc::Valid(ruc)) return std::nullopt;
  const std::uint64_t hi = bigEndian(ruc.data(), 8);
  const auto lo = static_cast<std::uint32_t>(bigEndian(ruc.data() + 8, 3));
  auto it = std::lower_bound(index_.begin(), index_.end(), std::pair(hi, lo), [](const Entry& e, const auto& key) {
    return e.hi != key.first ? e.hi < key.first : e.lo < key.second;
  });
  if (it == index_.end() || it->hi != hi || it->lo != lo) return std::nullopt;
  std::string_view parts[4];
  splitLine(lineAt(it->line), parts);
  return ContribuyenteRecord{std::string(ruc), field(parts[1]), field(parts[2]), field(parts[3])};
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
    // Offsets into the texts are 32-bit: more than that is refused too.
    if (out.total_ + text->size() > std::numeric_limits<std::uint32_t>::max())
      return base::Fail(base::ErrorKind::kTooLarge, "el padrón supera el límite permitido");
    out.add(std::move(*text));
  }
  // Sorted by RUC, then by where the line stands: of a repeated RUC the
  // last line is kept. SUNAT's file comes sorted already, which the check
  // finds in one pass.
  auto before = [](const Registro::Entry& a, const Registro::Entry& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    return a.line < b.line;
  };
  auto& index = out.index_;
  if (!std::is_sorted(index.begin(), index.end(), before)) std::sort(index.begin(), index.end(), before);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (i + 1 < index.size() && index[i + 1].hi == index[i].hi && index[i + 1].lo == index[i].lo) continue;
    index[kept++] = index[i];
  }
  index.resize(kept);
  return out;
}

std::string RegisterURLAt(std::string_view download_url) {
  return std::string(download_url) + std::string(kRegisterPath);
}

Service::Service(ServiceOptions opts)
    : opts_(std::move(opts)),
      cachePath_((fs::path(opts_.folder) / kCacheFileName).string()),
      records_(std::make_shared<Registro>()) {
  auto data = base::ReadFile(cachePath_, opts_.limits.maxDownload + 1);
  if (!data || data->empty() || data->size() > opts_.limits.maxDownload) return;
  if (auto parsed = ParseRegister(std::move(*data), opts_.limits)) {
    records_ = std::make_shared<Registro>(std::move(*parsed));
  }
}

base::Result<std::size_t> Service::ActualizarPadron() {
  {
    base::WriterLock lock(mu_);
    if (updating_) return base::Fail(base::ErrorKind::kConflict, "ya hay una actualización en curso");
    updating_ = true;
  }
  struct Clear {
    Service* s;
    ~Clear() {
      base::WriterLock lock(s->mu_);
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
    if (res.error().Is(net::ErrBodyTooLarge()))
      return base::Fail(base::ErrorKind::kTooLarge, "el padrón supera el límite permitido");
    return base::Fail(res.error());
  }
  if (res->status != 200)
    return base::Fail(base::ErrorKind::kUnavailable, "SUNAT retornó HTTP " + std::to_string(res->status));
  if (res->body.size() > opts_.limits.maxDownload)
    return base::Fail(base::ErrorKind::kTooLarge, "el padrón supera el límite permitido");

  QV_ASSIGN_OR_RETURN(auto parsed, ParseRegister(res->body, opts_.limits));
  if (parsed.empty()) return base::Fail(base::ErrorKind::kInvalidInput, std::string(kNoValidRows));

  {
    base::MutexLock writer(fileWriterMu());
    std::error_code ec;
    const fs::path folder = fs::path(cachePath_).parent_path();
    if (!folder.empty()) fs::create_directories(folder, ec);
    // A cache that cannot be written only costs the next start its copy.
    base::LogIfFailed(base::WriteFileAtomic(cachePath_, res->body, 0644), "Guardando copia del padrón");
  }
  auto fresh = std::make_shared<const Registro>(std::move(parsed));
  const std::size_t n = fresh->size();
  base::WriterLock lock(mu_);
  records_ = std::move(fresh);
  return n;
}

std::optional<ContribuyenteRecord> Service::EsBuenContribuyente(std::string_view ruc) const {
  const std::string_view key = base::TrimSpace(ruc);
  base::ReaderLock lock(mu_);
  return records_->Find(key);
}

std::size_t Service::TotalRegistros() const {
  base::ReaderLock lock(mu_);
  return records_->size();
}

std::shared_ptr<WorkspaceRegister> Registers::For(const void* workspace) {
  base::MutexLock lock(mu_);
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
