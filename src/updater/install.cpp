// Installing a prepared update takes three processes: the running program
// writes a handoff and starts a helper copy of itself, then ends; the
// helper swaps the executables (keeping the previous one), starts the new
// version and waits for its health confirmation, putting the previous
// executable back when none comes. Only the executable is replaced: data
// changes the new version made stay.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/json.h"
#include "base/log.h"
#include "base/member_reader.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "platform/process.h"
#include "platform/temp_file.h"
#include "updater/platform_target.h"
#include "updater/updater.h"

namespace qv::updater {

namespace fs = std::filesystem;

namespace {

// The check in readHandoff lets exactly 262144 bytes (256 KiB) through and refuses one more, while
// healthConfirms already turns down a health file of 4096 bytes.
constexpr std::size_t kMaxHandoffBytes = 262144;
constexpr std::size_t kMaxHandoffArgs = 100;
constexpr std::size_t kMaxHealthBytes = 4096;
constexpr auto kParentWait = std::chrono::minutes(10);
constexpr auto kPollEvery = std::chrono::milliseconds(200);

// The calls here stay within the target's folder, so the file system does not change and an
// existing destination is replaced in one step. Whoever needs the old destination must move it
// away first.
base::Status renamePath(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    return base::Fail(base::KindOfWriteErrno(err),
                      "rename " + from.string() + " " + to.string() + ": " + std::strerror(err));
  }
  // The folder is flushed so the new names survive a crash.
  int dfd = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename is already done here, so a folder that cannot be opened is passed over; callers
  // would read an error as names left unchanged.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return base::Ok();
}

// Adds a second outcome to the message of a first failure, so one text tells both what failed and
// how the restoring went.
std::string errText(const base::Status& st) { return st ? "<nil>" : st.error().message(); }

long long nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

fs::path failedName(const fs::path& target, std::int64_t seq) {
  return target.string() + ".failed-" + std::to_string(seq) + "-" + std::to_string(nowNanos());
}

// Moves the new executable aside after a start that failed, keeping only
// this failed copy: each is as large as the program, and the earlier ones
// tell nothing this one does not.
base::Status setFailedAside(const fs::path& target, std::int64_t seq) {
  const std::string prefix = target.filename().string() + ".failed-";
  std::error_code ec;
  // Old copies of whatever sequence go first: after the rename below, this loop would delete the
  // new copy too. A listing error ends the loop without an exception, and the rename is still
  // tried.
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) ::unlink(it->path().c_str());
  }
  return renamePath(target, failedName(target, seq));
}

// Remembers the release whose start failed and drops it as the prepared
// update, so no later start installs it again.
void rejectRelease(const fs::path& updates, const Release& rel) {
  // The sequence is stored as a number here, but as text in the health file. pending.json is
  // removed even when the record could not be written.
  base::Json v = base::Json::object();
  v["sequence"] = rel.Sequence;
  v["version"] = rel.Version;
  // Without the record a later start would try the same release again: say so.
  if (auto st = writeAtomic(updates / kFailedReleaseFile, base::EncodeJSON(v)); !st)
    base::Log("Actualización rechazada sin registrar: " + st.error().message());
  ::unlink((updates / "pending.json").c_str());
}

bool isNoAutoUpdate(const std::string& a) { return a == "--no-auto-update" || a == "-no-auto-update"; }
bool isUpdateHealth(const std::string& a) { return a == "--update-health" || a == "-update-health"; }

struct Handoff {
  std::string manifest;  // envelope bytes
  std::string target;
  long long parentPID = 0;
  std::vector<std::string> args;
};

// Checks the form of the handoff before Apply acts on it. A read error passes through with its own
// text; malformed content gets the one message of bad().
base::Result<Handoff> readHandoff(const fs::path& path) {
  QV_ASSIGN_OR_RETURN(std::string raw, readCapped(path, kMaxHandoffBytes));
  const auto bad = [] { return base::Fail(base::ErrorKind::kInvalidInput, "protocolo de instalación inválido"); };
  if (raw.size() > kMaxHandoffBytes) return bad();
  auto v = base::ParseJSON(raw);
  if (!v || !v->is_object()) return bad();
  Handoff h;
  std::string manifest_b64;
  std::int64_t pid = 0;
  if (!base::ReadMember(*v, "manifest", manifest_b64) || !base::ReadMember(*v, "target", h.target) ||
      !base::ReadMember(*v, "parent_pid", pid))
    return bad();
  auto m = base::Base64Decode(manifest_b64);
  if (!m) return bad();
  h.manifest = std::move(*m);
  h.parentPID = pid;
  // A missing or null list means no arguments; another type, or an element that is not a string,
  // refuses the whole handoff.
  if (auto it = v->find("args"); it != v->end() && !it->is_null()) {
    if (!it->is_array()) return bad();
    for (const auto& a : *it) {
      if (!a.is_string()) return bad();
      h.args.push_back(a.get<std::string>());
    }
  }
  fs::path t(h.target);
  // Process numbers below 1 would mean process groups to calls such as kill, so they are refused.
  // 100 arguments pass, 101 do not.
  if (!t.is_absolute() || t.filename() != kInstalledName || h.parentPID < 1 || h.args.size() > kMaxHandoffArgs)
    return bad();
  return h;
}

// The health file confirms the start when it names the release exactly.
bool healthConfirms(const fs::path& path, const Release& rel) {
  auto raw = readCapped(path, kMaxHealthBytes);
  // A missing or unparsable file just means "not yet": Apply asks again at its next poll.
  if (!raw || raw->size() >= kMaxHealthBytes) return false;
  auto v = base::ParseJSON(*raw);
  if (!v || !v->is_object()) return false;
  auto seq = v->find("sequence");
  auto ver = v->find("version");
  // Both members must be text and match in full: for release 45, version 2.0.45, "45" with
  // "2.0.45" confirms, while the number 45 does not.
  if (seq == v->end() || ver == v->end() || !seq->is_string() || !ver->is_string()) return false;
  return ver->get<std::string>() == rel.Version && seq->get<std::string>() == std::to_string(rel.Sequence);
}

}  // namespace

// Copies a regular file to a name that must not exist yet and flushes it before returning. A
// caller reusing a name has to unlink it first, as Apply does with the staged file.
base::Status copyExclusive(const fs::path& source, const fs::path& destination) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return FailErrno("open", source, errno);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } inCloser{in}, outCloser{-1};
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks concern the same file that is read
  // below.
  if (::fstat(in, &st) != 0) return FailErrno("stat", source, errno);
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxArtifactBytes)
    return base::Fail(base::ErrorKind::kInvalidInput, "archivo de instalación excesivo o no regular");
  // O_EXCL refuses an existing name, a link included. The mode is set again afterwards because the
  // umask may remove bits from the one given here.
  int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) return FailErrno("open", destination, errno);
  outCloser.fd = out;
  ::fchmod(out, 0700);
  std::vector<char> buf(1 << 20);
  // Bounds the loop even if the source grows after the size check: at most one byte above
  // kMaxArtifactBytes is copied.
  std::int64_t left = kMaxArtifactBytes + 1;
  while (left > 0) {
    ssize_t n = ::read(in, buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("read", source, errno);
    }
    if (n == 0) break;
    const char* p = buf.data();
    std::size_t rest = static_cast<std::size_t>(n);
    // write may take less than asked: if 400000 of 1048576 bytes go out, p moves on by 400000 and
    // 648576 remain for the next turn.
    while (rest > 0) {
      ssize_t w = ::write(out, p, rest);
      if (w < 0) {
        if (errno == EINTR) continue;
        return FailErrno("write", destination, errno);
      }
      p += w;
      rest -= static_cast<std::size_t>(w);
    }
    left -= n;
  }
  if (::fsync(out) != 0) return FailErrno("sync", destination, errno);
  // Takes the descriptor from outCloser so it is not closed twice, and so an error of the final
  // close can be returned.
  outCloser.fd = -1;
  if (::close(out) != 0) return FailErrno("close", destination, errno);
  return base::Ok();
}

// Applying is set under the lock and keeps a second call out while the slow work runs unlocked.
// The inner lambda lets each early return reach the common reset below. On success Applying stays
// set, as the helper now waits for this process to end.
base::Status Manager::BeginApply(const std::vector<std::string>& restart_args) {
  {
    base::MutexLock lk(mu_);
    if (status_.Checking || status_.Applying) return base::Fail(base::ErrorKind::kConflict, "actualizador ocupado");
    status_.Applying = true;
    notifyLocked();
  }
  auto outcome = [&]() -> base::Status {
    // Comes before the folder is touched, so a refusal leaves no handoff or helper behind.
    // readHandoff demands the same name.
    if (target_.filename() != kInstalledName)
      return base::Fail(base::ErrorKind::kConflict, std::string(kInstallAsInstalledName));
    Release rel;
    QV_ASSIGN_OR_RETURN(std::string manifest, Prepared(rel));
    // Leftover helpers of earlier installations.
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with(kHelperPrefix) || (name.starts_with("apply-") && name.ends_with(".json.exe")))
        ::unlink(it->path().c_str());
    }
    // Reserves a unique name in the updates folder; its random part also names the helper, which
    // ties the two files together.
    QV_ASSIGN_OR_RETURN(auto handoff, platform::CreateTempFile(dir_, "apply-*.json"));
    ::close(handoff.fd);
    base::Json h = base::Json::object();
    h["manifest"] = base::Base64Encode(manifest);
    h["target"] = target_.string();
    h["parent_pid"] = static_cast<long long>(::getpid());
    h["args"] = restart_args;
    const std::string text = base::EncodeJSON(h);
    {
      int fd = ::open(handoff.path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) return FailErrno("open", handoff.path, errno);
      // A short write counts as failure, and the flush must succeed before the helper is started
      // on this file.
      bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
      int err = errno;
      ::close(fd);
      if (!ok) return FailErrno("write", handoff.path, err);
    }
    const fs::path helper = dir_ / (std::string(kHelperPrefix) + handoff.random);
    // The helper runs from its own copy, so the later swap of target_ does not move the file it is
    // running from.
    QV_TRY(copyExclusive(target_, helper));
    if (auto st = verifyWindowsTrust(helper, false, settings_); !st) {
      ::unlink(helper.c_str());
      return st;
    }
    auto pid = platform::StartProcess(helper.string(), {"--apply-update", handoff.path.string()},
                                      target_.parent_path().string());
    if (!pid) return base::Fail(base::Wrap(pid.error(), "iniciando ayudante de actualización"));
    return base::Ok();
  }();
  if (!outcome) {
    base::MutexLock lk(mu_);
    status_.Applying = false;
    notifyLocked();
  }
  return outcome;
}

// Called in the new version with the path Apply passed after --update-health. An empty path means
// there is nobody to answer, which is a success.
base::Status Manager::Acknowledge(const std::string& health_path, const std::string& version) {
  if (health_path.empty()) return base::Ok();
  fs::path p(health_path);
  // The folders are compared as text, so "updates/sub/../apply-1.json.health.json" is accepted;
  // the file is then written under dir_ with the bare name, not through the path received.
  const std::string name = p.filename().string();
  // Both folders compared cleaned, each with one trailing separator.
  bool ok = (p.parent_path() / "").lexically_normal() == (dir_ / "").lexically_normal() && name.starts_with("apply-") &&
            health_path.ends_with(".health.json");
  if (!ok) return base::Fail(base::ErrorKind::kInvalidInput, "ruta de confirmación de actualización inválida");
  base::Json v = base::Json::object();
  v["sequence"] = settings_.BuildSequence;
  v["version"] = version;
  return writeAtomic(dir_ / name, base::EncodeJSON(v));
}

// Runs in the helper. Until the first rename of T, a refusal leaves the installed program as it
// was; after that, failures try to bring the backup back. Ok is returned only for a confirmed
// start, so a completed rollback is still an error.
base::Status Apply(const std::string& handoff_path, const BuildSettings& settings,
                   std::chrono::milliseconds confirm_timeout) {
  QV_ASSIGN_OR_RETURN(Handoff h, readHandoff(handoff_path));
  Release rel;
  QV_TRY(VerifyManifest(h.manifest, settings.PublicKey, rel));
  {
    char* end = nullptr;
    // strtoll reports overflow only through errno, so it is cleared first. With release 45, an own
    // sequence of "44" goes on; "45", "" and "44x" are refused.
    errno = 0;
    long long own = std::strtoll(settings.BuildSequence.c_str(), &end, 10);
    if (settings.BuildSequence.empty() || errno != 0 || *end != '\0' || own >= rel.Sequence)
      return base::Fail(base::ErrorKind::kConflict, "actualización inferior o ya instalada");
  }
  const fs::path updates = fs::path(handoff_path).parent_path();
  const fs::path artifact = updates / rel.Artifact;
  // Checked before the wait, so a bad artifact is refused at once instead of after up to ten
  // minutes.
  QV_TRY(VerifyArtifact(artifact, rel, settings));

  auto waited = platform::WaitForProcessEnd(static_cast<pid_t>(h.parentPID), kParentWait);
  if (!waited) return base::Fail(base::Wrap(waited.error(), "comprobando proceso anterior"));
  if (*waited == platform::ProcessWait::kStillRunning)
    return base::Fail(base::ErrorKind::kDeadline, "la aplicación no terminó; no se reemplaza");

  // Checked again because the file may have changed during the wait. The staged copy gets a third
  // check, as that is the file that becomes the program.
  QV_TRY(VerifyArtifact(artifact, rel, settings));
  const fs::path T(h.target);
  const std::string S = std::to_string(rel.Sequence);
  // For sequence 45 the names end in .new-45 and .previous-45, beside the target so that plain
  // renames can swap them.
  const fs::path staged = T.string() + ".new-" + S;
  const fs::path backup = T.string() + ".previous-" + S;
  ::unlink(staged.c_str());
  QV_TRY(copyExclusive(artifact, staged));
  if (auto st = VerifyArtifact(staged, rel, settings); !st) {
    ::unlink(staged.c_str());
    return st;
  }
  struct stat bst {};
  // lstat also finds a dangling link. An earlier backup gets a time suffix, since the rename below
  // would silently overwrite it. Errors other than ENOENT stop here, with T still in place.
  if (::lstat(backup.c_str(), &bst) == 0) {
    fs::path aside = backup.string() + "." + std::to_string(nowNanos());
    if (auto st = renamePath(backup, aside); !st)
      return base::Fail(base::Wrap(st.error(), "conservando respaldo previo"));
  } else if (errno != ENOENT) {
    return FailErrno("lstat", backup, errno);
  }
  // From here until the next rename nothing is at T, which is why a failure there moves the backup
  // back at once.
  if (auto st = renamePath(T, backup); !st) return base::Fail(base::Wrap(st.error(), "respaldando versión anterior"));
  if (auto st = renamePath(staged, T); !st) {
    auto restore = renamePath(backup, T);
    return base::Fail(base::WrapKeep(
        st.error(), "instalación falló: " + st.error().message() + "; restauración: " + errText(restore)));
  }

  // The handoff apply-777.json gives apply-777.json.health.json, the form Acknowledge demands.
  const std::string health = handoff_path + ".health.json";
  std::vector<std::string> args;
  // Drops an older health flag together with its value, which belongs to another installation, and
  // the update switch: --port 8085 --update-health /old --no-auto-update becomes --port 8085, and
  // the new health path follows.
  for (std::size_t i = 0; i < h.args.size(); ++i) {
    if (isUpdateHealth(h.args[i])) {
      ++i;
      continue;
    }
    if (isNoAutoUpdate(h.args[i])) continue;
    args.push_back(h.args[i]);
  }
  args.push_back("--update-health");
  args.push_back(health);
  const std::string workdir = T.parent_path().string();
  auto child = platform::StartProcess(T.string(), args, workdir);
  if (!child) {
    rejectRelease(updates, rel);
    auto failed = setFailedAside(T, rel.Sequence);
    auto restore = renamePath(backup, T);
    return base::Fail(base::WrapKeep(child.error(), "nuevo proceso no inició: " + child.error().message() +
                                                        "; archivo fallido: " + errText(failed) +
                                                        "; restauración: " + errText(restore)));
  }

  // The steady clock keeps the deadline right when the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + confirm_timeout;
  bool confirmed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (healthConfirms(health, rel)) {
      confirmed = true;
      break;
    }
    // A child that has ended stops the polling, so the rollback need not wait out confirm_timeout.
    if (!platform::ChildRunning(*child)) break;
    std::this_thread::sleep_for(kPollEvery);
  }
  if (confirmed) return base::Ok();

  // The new version must end first, or it could run beside the previous one restarted below. The
  // release is recorded before the renames, so it stays rejected even if one of them fails.
  platform::KillChild(*child);
  rejectRelease(updates, rel);
  if (auto st = setFailedAside(T, rel.Sequence); !st)
    return base::Fail(base::Wrap(st.error(), "sin confirmación de arranque; preservando respaldo"));
  if (auto st = renamePath(backup, T); !st)
    return base::Fail(base::Wrap(st.error(), "restaurando ejecutable anterior"));
  std::vector<std::string> previous;
  // Here the previous version's own --update-health stays; the update switch is removed and
  // appended again, so it appears exactly once.
  for (const auto& a : h.args)
    if (!isNoAutoUpdate(a)) previous.push_back(a);
  previous.push_back("--no-auto-update");
  auto restarted = platform::StartProcess(T.string(), previous, workdir);
  if (!restarted) return base::Fail(base::Wrap(restarted.error(), "ejecutable restaurado, pero no inició"));
  return base::Fail(base::ErrorKind::kUnavailable,
                    "sin confirmación de arranque; se restauró el ejecutable anterior (no revierte datos/migraciones)");
}

void WriteApplyResult(const std::string& handoff_path, const base::Status& outcome) {
  base::Json v = base::Json::object();
  v["at"] = base::FormatRFC3339Nano(std::chrono::system_clock::now(), base::Zone::kUTC);
  // "error" is present only after a failure; "success" is written in both cases.
  if (!outcome) v["error"] = outcome.error().message();
  v["success"] = outcome.has_value();
  const std::string text = base::EncodeJSON(v);
  const std::string path = handoff_path + ".result.json";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // The waiting program reads a missing or short file as a failed install.
  if (fd < 0) return base::Log("Resultado de la actualización: " + path + ": " + std::strerror(errno));
  // A failed write (-1) and a short one are both just logged, as there is no caller to hand an
  // error to.
  const ssize_t n = ::write(fd, text.data(), text.size());
  if (n != static_cast<ssize_t>(text.size()))
    base::Log("Resultado de la actualización: escritura incompleta en " + path);
  ::close(fd);
}

}  // namespace qv::updater
