#include "updater/updater.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/json.h"
#include "base/timeutil.h"

namespace qv::updater {

namespace fs = std::filesystem;

struct Updater::State {
  mutable std::mutex mu;
  Status status;
  std::uint64_t next_id = 0;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<StatusQueue>>> subscribers;
};

base::Json ToJSON(const Status& s) {
  base::Json v = base::Json::object();
  v["available"] = s.Available;
  v["last_error"] = s.LastError;
  v["enabled"] = s.Enabled;
  v["checking"] = s.Checking;
  v["ready"] = s.Ready;
  v["applying"] = s.Applying;
  if (s.Progress != 0) v["progress"] = s.Progress;
  v["version"] = s.Version;
  v["sequence"] = s.Sequence;
  v["message"] = s.Message;
  return v;
}

void StatusQueue::Put(const Status& s) {
  {
    std::lock_guard lk(mu_);
    slot_ = s;
  }
  cv_.notify_all();
}

std::optional<Status> StatusQueue::Take(const base::Context& ctx, std::chrono::milliseconds d) {
  // Waits in short steps so that a cancelled context is noticed promptly.
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lk(mu_);
  while (!slot_ && !ctx.Done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    cv_.wait_for(lk, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(100)));
  }
  auto out = std::move(slot_);
  slot_.reset();
  return out;
}

Status Updater::CurrentStatus() const {
  std::lock_guard lk(state_->mu);
  return state_->status;
}

void Updater::SetMessage(std::string m) {
  {
    std::lock_guard lk(state_->mu);
    state_->status.Message = std::move(m);
  }
  publish();
}

void Updater::publish() {
  std::lock_guard lk(state_->mu);
  for (auto& [id, q] : state_->subscribers) q->Put(state_->status);
}

base::Status Updater::Check(const base::Context&) { return base::Fail("actualizador no configurado"); }

base::Status Updater::BeginApply(const std::vector<std::string>&) {
  return base::Fail("no hay una actualización preparada");
}

Updater::Subscription Updater::Subscribe() {
  auto q = std::make_shared<StatusQueue>();
  std::uint64_t id = 0;
  {
    std::lock_guard lk(state_->mu);
    id = ++state_->next_id;
    state_->subscribers.emplace_back(id, q);
    q->Put(state_->status);
  }
  std::weak_ptr<State> weak = state_;
  return {q, [weak, id] {
            if (auto st = weak.lock()) {
              std::lock_guard lk(st->mu);
              std::erase_if(st->subscribers, [id](const auto& e) { return e.first == id; });
            }
          }};
}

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
  u.state_ = std::make_shared<State>();
  u.state_->status.Message = "Actualizador no configurado";
  u.state_->status.Sequence = std::strtoll(u.sequence_.c_str(), nullptr, 10);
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
