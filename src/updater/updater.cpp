#include "updater/updater.h"

#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace qv::updater {

namespace fs = std::filesystem;

base::Result<Updater> Updater::New(const fs::path& data_dir, std::string build_sequence) {
  for (char c : build_sequence) {
    if (c < '0' || c > '9') return base::Fail("secuencia de compilación inválida");
  }
  if (build_sequence.empty()) return base::Fail("secuencia de compilación inválida");
  Updater u;
  u.dir_ = data_dir / "updates";
  std::error_code ec;
  fs::create_directories(u.dir_, ec);
  if (ec) return base::Fail("creando carpeta de actualizaciones: " + ec.message());
  ::chmod(u.dir_.c_str(), 0700);
  u.sequence_ = std::move(build_sequence);
  return u;
}

base::Status Updater::Acknowledge(const std::string& health_path, const std::string& version) const {
  if (health_path.empty()) return base::Ok();
  fs::path p(health_path);
  std::string name = p.filename().string();
  std::error_code ec;
  fs::path parent = fs::weakly_canonical(fs::absolute(p, ec).parent_path(), ec);
  fs::path dir = fs::weakly_canonical(dir_, ec);
  bool ok = !ec && parent == dir && name.starts_with("apply-") && name.ends_with(".health.json") &&
            name.size() > 18;
  if (!ok) return base::Fail("ruta de confirmación de actualización inválida");
  base::Json v = base::Json::object();
  v["version"] = version;
  v["sequence"] = sequence_;
  return base::WriteFileAtomic(dir / name, base::EncodeJSON(v), 0600);
}

base::Status Apply(const std::string& handoff_path) {
  (void)handoff_path;
  return base::Fail("el instalador de actualizaciones no está disponible en esta plataforma");
}

void WriteApplyResult(const std::string& handoff_path, const base::Status& outcome) {
  base::Json v = base::Json::object();
  v["at"] = base::FormatRFC3339Nano(std::chrono::system_clock::now());
  v["success"] = outcome.has_value();
  if (!outcome) v["error"] = outcome.error().message();
  (void)base::WriteFileAtomic(handoff_path + ".result.json", base::EncodeJSON(v), 0600);
}

}  // namespace qv::updater
