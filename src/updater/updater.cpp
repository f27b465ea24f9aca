/*
 * Asks a server for its latest signed release, downloads and verifies the executable, and leaves
 * it in the updates folder with its manifest as a prepared update; putting it in place of the
 * program is not done here. Check claims the single running slot, runCheck does the work, and
 * Prepared later verifies everything again from disk. The status, the entity tag, the identity
 * getter and the subscriber list are shared under mu_, which is not held during requests, because
 * progress ticks and header building lock it themselves. Status changes reach subscribers through
 * one-slot queues.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/log.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "net/url.h"
#include "platform/temp_file.h"

namespace qv::updater {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

namespace {

// Room for the largest envelope in Base64: 65,536 bytes become 87,384 characters, and the rest is
// left for the artifact name and the JSON around them.
constexpr std::size_t kMaxPendingBytes = 131072;
constexpr std::string_view kNoUpdate = "No hay actualización disponible";

// Removes a file when the scope ends, unless released.
struct RemoveOnExit {
  // Clearing the path is the release; it is done after a rename, when the temporary name no longer
  // belongs to this scope.
  fs::path path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// Takes the errno as a value, because calls made in between may overwrite the global one. ENOENT
// gets its own kind, which Prepared relies on to tell "nothing prepared" from a real read failure.
std::unexpected<base::Error> FailErrno(std::string_view op, const fs::path& path, int err) {
  const base::ErrorKind kind = err == ENOENT ? base::ErrorKind::kNotFound : base::KindOfWriteErrno(err);
  return base::Fail(kind, base::ErrnoText(op, path, err));
}

// Gives at most max + 1 bytes and still succeeds when the file is longer, so callers must compare
// the size with max. With max 4096, a file of 10,000 bytes comes back as 4097 bytes.
base::Result<std::string> readCapped(const fs::path& path, std::size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return FailErrno("open", path, errno);
  }
  std::string out;
  char buf[16384];
  while (out.size() <= max) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may change errno.
      int err = errno;
      ::close(fd);
      return FailErrno("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.size() > max + 1) out.resize(max + 1);
  return out;
}

namespace {

base::Result<fs::path> executablePath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::ErrorKind::kInternal, "readlink /proc/self/exe: " + ec.message());
  return p;
}

// Writes all of data to fd.
bool writeAll(int fd, const char* data, std::size_t n) {
  // A write may take only part of the data, so the loop goes on from where it stopped. On false,
  // errno still holds the write's error and the caller must read it before any other call.
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Counts the bytes of a download and ticks the percentage at most every
// 250 ms (the first piece and the last always tick).
struct progressReader {
  std::int64_t total = 0;
  std::int64_t count = 0;
  std::function<void(int)> tick;
  std::optional<Clock::time_point> last;

  // Does nothing without a known total or a callback. Between ticks the count still grows, so the
  // next percentage includes the pieces that were passed over.
  void Read(std::size_t n) {
    count += static_cast<std::int64_t>(n);
    if (count <= 0 || total <= 0 || !tick) return;
    auto now = Clock::now();
    if (last && now - *last < std::chrono::milliseconds(250) && count < total) return;
    last = now;
    // Capped because a download may run one byte past the total before it is stopped.
    tick(static_cast<int>(std::min<std::int64_t>(count * 100 / total, 100)));
  }
};

}  // namespace

// One shared object, built on first use, so that runCheck can recognise the refusal by identity
// with Is and pass it on without wrapping it.
const base::Error& ErrRedirect() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kUnavailable, "redirección de actualización no permitida");
  return e;
}

// Given by Check both while another check runs and while an update is being applied.
const base::Error& ErrCheckRunning() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kConflict, "comprobación en curso");
  return e;
}

base::Json ToJSON(const Status& s) {
  base::Json v = base::Json::object();
  v["available"] = s.Available;
  v["last_error"] = s.LastError;
  v["enabled"] = s.Enabled;
  v["checking"] = s.Checking;
  v["ready"] = s.Ready;
  v["applying"] = s.Applying;
  // Left out at zero, so a reader must take a missing progress as 0.
  if (s.Progress != 0) v["progress"] = s.Progress;
  v["version"] = s.Version;
  v["sequence"] = s.Sequence;
  v["message"] = s.Message;
  return v;
}

// A newer status replaces one not yet taken: a slow reader skips the states in between and sees
// the latest, and the writer does not wait for it.
void StatusQueue::Put(const Status& s) {
  {
    base::MutexLock lk(mu_);
    slot_ = s;
  }
  cv_.NotifyAll();
}

std::optional<Status> StatusQueue::Take(const base::Context& ctx, std::chrono::milliseconds d) {
  // Waits in short steps so that a cancelled context is noticed promptly.
  auto until = Clock::now() + d;
  base::MutexLock lk(mu_);
  while (!slot_ && !ctx.Done()) {
    auto now = Clock::now();
    if (now >= until) break;
    // The loop tests the slot again after waking, so a spurious wake-up does no harm. With 250 ms
    // left the steps are 100, 100 and 50 ms, which keeps the wait within d.
    cv_.WaitFor(mu_, std::min<Clock::duration>(until - now, std::chrono::milliseconds(100)));
  }
  auto out = std::move(slot_);
  // A moved-from optional still counts as filled; without the reset the next Take would return at
  // once with an emptied status.
  slot_.reset();
  return out;
}

// Writes beside the target and renames over it, so a reader finds either the old content or the
// whole new one. The temporary file must share the folder, as a rename does not cross file
// systems.
base::Status writeAtomic(const fs::path& path, std::string_view bytes) {
  QV_ASSIGN_OR_RETURN(auto tmp, platform::CreateTempFile(path.parent_path(), "state-*.tmp"));
  RemoveOnExit cleanup{tmp.path};
  bool wrote = writeAll(tmp.fd, bytes.data(), bytes.size());
  int werr = errno;
  // The data is flushed before the rename, so that the final name does not come to stand for
  // content not yet on disk. Each errno is kept apart because the close that follows happens in
  // all cases.
  bool synced = wrote && ::fsync(tmp.fd) == 0;
  int serr = errno;
  bool closed = ::close(tmp.fd) == 0;
  int cerr = errno;
  if (!wrote) return FailErrno("write", tmp.path, werr);
  if (!synced) return FailErrno("sync", tmp.path, serr);
  if (!closed) return FailErrno("close", tmp.path, cerr);
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return FailErrno("rename", tmp.path, errno);
  cleanup.path.clear();
  return base::Ok();
}

// Gives the sequence recorded for a release that did not start, or 0 when the record is missing,
// too long or unreadable. Genuine releases do not carry sequence 0, so 0 holds nothing back.
std::int64_t failedReleaseSequence(const fs::path& updates) {
  auto raw = readCapped(updates / kFailedReleaseFile, 4096);
  if (!raw || raw->size() > 4096) return 0;
  auto v = base::ParseJSON(*raw);
  std::int64_t seq = 0;
  if (!v || !v->is_object() || !base::ReadMember(*v, "sequence", seq)) return 0;
  return seq;
}

// Refuses a bad build sequence before creating anything. The result has to be owned by a
// shared_ptr, because Subscribe takes a weak reference to the object.
base::Result<std::shared_ptr<Manager>> Manager::New(const fs::path& data_dir, URLGetter server_url,
                                                    BuildSettings settings, ManagerOptions opts) {
  fs::path target = opts.target;
  if (target.empty()) {
    QV_ASSIGN_OR_RETURN(target, executablePath());
  }
  const std::string& seq = settings.BuildSequence;
  char* end = nullptr;
  errno = 0;
  // strtoll reports overflow only through errno, hence the reset above. "44" gives 44, "44x" fails
  // on the leftover character and "-1" on its sign; an empty text would read as 0, so it is tested
  // separately.
  long long parsed = std::strtoll(seq.c_str(), &end, 10);
  if (seq.empty() || errno != 0 || *end != '\0' || parsed < 0)
    return base::Fail(base::ErrorKind::kInvalidInput, "secuencia de compilación inválida");

  std::shared_ptr<Manager> m(new Manager());
  net::ClientOptions co;
  co.timeout = opts.request_timeout;
  // With following off, a redirect comes back as an ordinary answer, which fetchWithHeaders turns
  // into ErrRedirect.
  co.follow_redirects = false;
  m->client_ = std::make_unique<net::HttpClient>(co);
  net::ClientOptions so;
  so.response_header_timeout = opts.stream_header_timeout;
  so.follow_redirects = false;
  m->streamClient_ = std::make_unique<net::HttpClient>(so);
  m->dir_ = data_dir / "updates";
  m->target_ = target;
  m->sequence_ = parsed;
  m->serverURL_ = std::move(server_url);
  // seq refers into settings, so it must not be used after this move.
  m->settings_ = std::move(settings);
  m->opts_ = opts;
  {
    base::MutexLock lk(m->mu_);
    // Only the presence of a key text is looked at; one that does not parse shows up as the error
    // of a check, from VerifyManifest.
    m->status_.Enabled = !m->settings_.PublicKey.empty();
    m->status_.Message = m->status_.Enabled ? "Sin comprobar" : "Actualizador no configurado";
  }
  std::error_code ec;
  fs::create_directories(m->dir_, ec);
  if (ec) return FailErrno("mkdir", m->dir_, ec.value());
  ::chmod(m->dir_.c_str(), 0700);
  return m;
}

Manager::~Manager() = default;

void Manager::SetIdentity(IdentityGetter identity) {
  base::MutexLock lk(mu_);
  identity_ = std::move(identity);
}

void Manager::SetInstalledVersion(std::string version) {
  base::MutexLock lk(mu_);
  installedVersion_ = std::move(version);
}

Status Manager::CurrentStatus() const {
  base::MutexLock lk(mu_);
  return status_;
}

// An empty message keeps the text already shown.
void Manager::SetEnabled(bool enabled, const std::string& message) {
  base::MutexLock lk(mu_);
  status_.Enabled = enabled;
  if (!message.empty()) status_.Message = message;
  notifyLocked();
}

// The caller holds mu_, and Put then takes the queue's own lock. Take holds only the queue's lock,
// so the two are not taken in the opposite order.
void Manager::notifyLocked() {
  for (auto& [id, q] : subs_) q->Put(status_);
}

Manager::Subscription Manager::Subscribe() {
  auto q = std::make_shared<StatusQueue>();
  std::uint64_t id = 0;
  {
    base::MutexLock lk(mu_);
    id = ++nextSub_;
    subs_.emplace_back(id, q);
    // Done under the same lock as the registration, so the subscriber starts from the current
    // state and no change falls in between.
    q->Put(status_);
  }
  // The cancelling function holds a weak reference: it does not keep the manager alive and may be
  // called after it is gone. Calling it twice is harmless, as the id is then no longer in the
  // list.
  return {q, [weak = weak_from_this(), id] {
            if (auto self = weak.lock()) {
              base::MutexLock lk(self->mu_);
              std::erase_if(self->subs_, [id](const auto& e) { return e.first == id; });
            }
          }};
}

bool Manager::putTrigger() {
  // Called with mu_ held.
  if (triggerPending_) return false;
  // Further triggers fold into this one while it is pending. wake_ runs with mu_ held, so it must
  // not call back into a method that locks it.
  triggerPending_ = true;
  if (wake_) wake_();
  return true;
}

// Only asks for a check and does not run one. The spacing counts from the start of the last check,
// whether it succeeded or not.
void Manager::TriggerCheck() {
  base::MutexLock lk(mu_);
  bool recent = lastCheckAt_ && Clock::now() - *lastCheckAt_ < opts_.trigger_spacing;
  if (!status_.Enabled || status_.Checking || status_.Applying || recent) return;
  putTrigger();
}

base::Result<std::string> Manager::validateURL() const {
  std::string raw = serverURL_ ? serverURL_() : "";
  while (!raw.empty() && raw.back() == '/') raw.pop_back();
  auto u = net::ParseURL(raw);
  if (!u || !u->hasAuthority || u->Hostname().empty() || u->hasUserinfo || !u->path.empty() || u->hasQuery ||
      u->hasFragment)
    return base::Fail(base::ErrorKind::kInvalidInput, "servidor de actualización inválido");
  const std::string host = u->Hostname();
  // Plain HTTP is let through only for these two names of the local machine, compared exactly.
  if (u->scheme != "https" && !(u->scheme == "http" && (host == "127.0.0.1" || host == "localhost")))
    return base::Fail(base::ErrorKind::kInvalidInput, "las actualizaciones requieren HTTPS");
  return raw;
}

// Calls the getter outside the lock, so it may take its time or use the manager. Without a getter
// or a token the headers stay untouched, which report reads as anonymous.
void Manager::authorize(HeaderList& headers) const {
  IdentityGetter id;
  {
    base::MutexLock lk(mu_);
    id = identity_;
  }
  if (!id) return;
  auto [token, machine] = id();
  if (token.empty()) return;
  headers.emplace_back("Authorization", "Bearer " + token);
  headers.emplace_back("X-Machine-ID", machine);
}

base::Result<net::Response> Manager::fetchWithHeaders(
    const base::Context& ctx, net::HttpClient& client, const std::string& address, HeaderList headers,
    const std::function<bool(const net::Response&, std::string_view)>& sink) {
  // Sends the request with the identity first and, if the server answers 401, once more without
  // it. Headers with an empty value are dropped.
  HeaderList given;
  for (auto& h : headers)
    if (!h.second.empty()) given.push_back(h);
  auto send = [&](bool with_auth) -> base::Result<net::Response> {
    net::Request req;
    req.url = address;
    // A fresh copy for each sending, so the second one does not inherit the identity added to the
    // first.
    req.headers = given;
    if (with_auth) authorize(req.headers);
    // The body goes to the sink only for the answer that is used.
    if (sink) {
      req.on_body = [&](const net::Response& head, std::string_view chunk) {
        if (with_auth && head.status == 401) return true;  // dropped: the request is sent again
        return sink(head, chunk);
      };
    }
    auto resp = client.Do(ctx, req);
    if (!resp) return resp;
    // 304 is not in this list: it is the answer to If-None-Match and runCheck handles it.
    switch (resp->status) {
      case 301:
      case 302:
      case 303:
      case 307:
      case 308:
        return base::Fail(ErrRedirect());
      default:
        return resp;
    }
  };
  QV_ASSIGN_OR_RETURN(auto first, send(true));
  bool carried_auth = false;
  {
    HeaderList probe;
    authorize(probe);
    carried_auth = !probe.empty();
  }
  // A 401 to a request that carried no identity is final, since the repeat would be the same
  // request.
  if (first.status == 401 && carried_auth) return send(false);
  return first;
}

// Does nothing without a valid server address or an identity. It locks mu_ itself, so it must be
// called without it.
void Manager::report(const base::Context& ctx, const std::string& version, const std::string& state) {
  auto base = validateURL();
  if (!base) return;
  {
    base::MutexLock lk(mu_);
    if (!identity_) return;
  }
  net::Request req;
  req.method = "POST";
  req.url = *base + "/api/v1/license/report";
  authorize(req.headers);
  if (req.headers.empty()) return;  // anonymous: nothing to report as
  req.headers.emplace_back("Content-Type", "application/json");
  base::Json body = base::Json::object();
  body["state"] = state;
  body["version"] = version;
  req.body = base::EncodeJSON(body);
  req.max_body = 64 << 10;
  auto [rctx, cancel] = ctx.WithTimeout(opts_.report_timeout);
  base::CancelOnExit done(cancel);
  // A report the server misses changes nothing here; it is noted.
  base::LogIfFailed(client_->Do(rctx, req), "Informe de actualización");
}

// Setting Checking under the lock is what keeps a second check out; it is cleared after runCheck
// on success and failure alike. On failure the error's text becomes the status message.
base::Status Manager::Check(const base::Context& ctx) {
  bool use_etag = false;
  {
    base::MutexLock lk(mu_);
    if (!status_.Enabled) return base::Fail(base::ErrorKind::kUnavailable, "actualizador no configurado");
    if (status_.Checking || status_.Applying) return base::Fail(ErrCheckRunning());
    status_.Checking = true;
    status_.LastError = false;
    lastCheckAt_ = Clock::now();
    // The tag is sent only if a 304 would leave nothing to do: no update is known, or it is
    // already downloaded. After a failed download, Available is set without Ready, and the
    // manifest is needed again.
    use_etag = !lastETag_.empty() && (!status_.Available || status_.Ready);
    notifyLocked();
  }
  auto outcome = runCheck(ctx, use_etag);
  base::MutexLock lk(mu_);
  status_.Checking = false;
  if (!outcome) {
    status_.LastError = true;
    status_.Progress = 0;
    status_.Message = outcome.error().message();
  }
  notifyLocked();
  return outcome;
}

base::Status Manager::runCheck(const base::Context& ctx, bool use_etag) {
  QV_ASSIGN_OR_RETURN(std::string base, validateURL());
  HeaderList headers;
  if (use_etag) {
    base::MutexLock lk(mu_);
    headers.emplace_back("If-None-Match", lastETag_);
  }
  // The manifest is read through a limit one byte past the largest
  // envelope, so an over-long one fails its verification.
  std::string body;
  bool overflow = false;
  auto sink = [&](const net::Response&, std::string_view chunk) {
    // body does not grow past the limit plus one, so this cannot wrap around. With 65,000 bytes
    // held, room is 537; a chunk of 1000 adds 537, and the 65,537 bytes are then refused by
    // VerifyManifest.
    std::size_t room = kMaxEnvelopeBytes + 1 - body.size();
    body.append(chunk.substr(0, room));
    if (chunk.size() > room) {
      overflow = true;
      return false;
    }
    return true;
  };
  auto resp = fetchWithHeaders(ctx, *client_, base + "/api/v1/releases/latest", headers, sink);
  // The sink's own stop may come back as a failed request. overflow tells it from a network error,
  // and the body then goes on to be refused as a manifest.
  if (!resp && !overflow) {
    if (resp.error().Is(ErrRedirect())) return base::Fail(resp.error());
    return base::Fail(base::Wrap(resp.error(), "consultando versión"));
  }
  int code = resp ? resp->status : 200;
  if (code == 304) return base::Ok();
  // Nothing newer: the tag of this answer is kept (none after a 404).
  auto nothingNewer = [this](std::string tag) {
    base::MutexLock lk(mu_);
    lastETag_ = std::move(tag);
    status_.Available = false;
    status_.Ready = false;
    status_.Progress = 0;
    status_.Message = std::string(kNoUpdate);
    notifyLocked();
    return base::Ok();
  };
  if (code == 404) return nothingNewer("");
  if (code != 200) return base::Fail(base::ErrorKind::kUnavailable, "servidor de versiones no disponible");
  std::string etag = resp ? std::string(base::TrimSpace(resp->Header("ETag"))) : "";

  Release rel;
  QV_TRY(VerifyManifest(body, settings_.PublicKey, rel));
  Release prepared;
  // Refuses to go back: with 46 prepared, an offered 45 is an error, while 46 again passes and its
  // file is reused. prepared may be partly filled after a failure, so the result is tested first.
  if (Prepared(prepared) && prepared.Sequence > rel.Sequence)
    return base::Fail(base::ErrorKind::kConflict, "se rechazó una versión anterior a la ya descargada");
  if (sequence_ >= rel.Sequence) return nothingNewer(etag);
  // A release that failed its start here waits for a later one.
  if (rel.Sequence <= failedReleaseSequence(dir_)) {
    base::MutexLock lk(mu_);
    lastETag_ = etag;
    status_.Available = false;
    status_.Ready = false;
    status_.Progress = 0;
    status_.Message = "La versión " + rel.Version +
                      " no confirmó su arranque y se restauró la anterior; se instalará la siguiente versión publicada";
    notifyLocked();
    return base::Ok();
  }
  {
    base::MutexLock lk(mu_);
    status_.Available = true;
    status_.Ready = false;
    status_.Progress = 0;
    status_.Version = rel.Version;
    status_.Sequence = rel.Sequence;
    status_.Message = "Descargando nueva versión " + rel.Version + "…";
    notifyLocked();
  }
  const fs::path artifact = dir_ / rel.Artifact;
  // An executable left by an earlier check is used again if it passes the full verification;
  // otherwise it is downloaded and replaced.
  if (!VerifyArtifact(artifact, rel, settings_)) QV_TRY(download(ctx, base, rel));

  base::Json pending = base::Json::object();
  // The envelope is stored as received, not as parsed fields, because Prepared has to check the
  // signature over the original bytes.
  pending["manifest"] = base::Base64Encode(body);
  pending["artifact"] = rel.Artifact;
  // Written only once the executable is in place, so that the record does not name a file still to
  // come.
  QV_TRY(writeAtomic(dir_ / "pending.json", base::EncodeJSON(pending)));
  std::string installed;
  {
    base::MutexLock lk(mu_);
    // Kept only now: a failure on the way leaves the old tag, so the server is not told that this
    // manifest was dealt with.
    lastETag_ = etag;
    status_.Ready = true;
    status_.Progress = 100;
    status_.Version = rel.Version;
    status_.Sequence = rel.Sequence;
    status_.Message = "Descargada y verificada; se instalará al reiniciar o con el botón de actualización";
    notifyLocked();
  }
  report(ctx, rel.Version, "ready");
  return base::Ok();
}

// Streams the release's executable into a unique "update-*.partial",
// decompressing a gzip answer on the way, then verifies it and gives it
// its artifact name. The partial file never outlives the call.
base::Status Manager::download(const base::Context& ctx, const std::string& base, const Release& rel) {
  QV_ASSIGN_OR_RETURN(auto tmp, platform::CreateTempFile(dir_, "update-*.partial"));
  RemoveOnExit cleanup{tmp.path};
  // Holds a reference to the descriptor, so setting that to -1 after the explicit close disarms
  // it.
  struct FdCloser {
    int& fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{tmp.fd};

  progressReader progress;
  progress.total = rel.Size;
  progress.tick = [this, version = rel.Version](int pct) {
    base::MutexLock lk(mu_);
    if (status_.Ready) return;
    status_.Progress = pct;
    status_.Message = "Descargando nueva versión " + version + " (" + std::to_string(pct) + "%)…";
    notifyLocked();
  };

  // One byte more than promised is enough to prove an answer too long. For a size of 1000 the
  // limit is 1001, and the copy stops there.
  const std::int64_t limit = rel.Size + 1;
  std::int64_t copied = 0;
  // The sink can only answer false, so its reason is kept here.
  base::Error failure;  // first failure of the copy or the decompressor
  bool decided = false, gzip = false, zinit = false;
  z_stream zs{};
  struct ZEnd {
    z_stream& zs;
    bool& on;
    ~ZEnd() {
      if (on) inflateEnd(&zs);
    }
  } zend{zs, zinit};
  bool zdone = false;
  int status = 0;
  std::vector<unsigned char> out(1 << 18);

  // Clips to what the limit leaves: with size 1000 and 900 bytes copied, a piece of 300 writes 101
  // and returns false.
  auto put = [&](const char* data, std::size_t n) -> bool {
    std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), limit - copied));
    if (take > 0 && !writeAll(tmp.fd, data, take)) {
      const int err = errno;
      failure = base::Error::New(base::KindOfWriteErrno(err), base::ErrnoText("write", tmp.path, err));
      return false;
    }
    copied += static_cast<std::int64_t>(take);
    progress.Read(take);
    return copied < limit;  // one byte past the size is enough to know
  };

  auto sink = [&](const net::Response& head, std::string_view chunk) -> bool {
    // Noted here because there may be no response to ask once the sink has stopped the transfer.
    status = head.status;
    if (head.status != 200) return true;  // the body of a refusal is not kept
    // The encoding is settled on the first piece of a 200 answer and holds for the rest, as the
    // decompressor keeps its state between pieces.
    if (!decided) {
      decided = true;
      gzip = base::EqualFoldASCII(base::TrimSpace(head.Header("X-Quorvane-Encoding")), "gzip");
      if (gzip) {
        // Adding 16 makes zlib expect a gzip header and trailer; MAX_WBITS accepts the largest
        // window.
        if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
          failure = base::Error::New(base::ErrorKind::kInternal, "descomprimiendo actualización: zlib no disponible");
          return false;
        }
        zinit = true;
      }
    }
    if (!gzip) return put(chunk.data(), chunk.size());
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    zs.avail_in = static_cast<uInt>(chunk.size());
    // One piece may inflate to many buffers, so the output is emptied on each round. Bytes after
    // the end of the gzip stream are ignored.
    while (zs.avail_in > 0 && !zdone) {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&zs, Z_NO_FLUSH);
      // Z_BUF_ERROR only means that no progress was possible for now; the next piece continues.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        failure = base::Error::New(base::ErrorKind::kUnavailable, std::string("descomprimiendo actualización: ") +
                                                                      (zs.msg ? zs.msg : "gzip inválido"));
        return false;
      }
      std::size_t produced = out.size() - zs.avail_out;
      if (produced > 0 && !put(reinterpret_cast<const char*>(out.data()), produced)) return false;
      if (rc == Z_STREAM_END) zdone = true;
      if (rc == Z_BUF_ERROR) break;
    }
    return true;
  };
  auto resp = fetchWithHeaders(ctx, *client_, base + "/api/v1/releases/download/" + rel.Artifact,
                               {{"X-Quorvane-Compress", "gzip"}}, sink);
  // The sink's reason comes first, since the client's error would only tell of the stop. A stop at
  // the limit is not returned here but falls through to the size check.
  if (!failure.ok()) return base::Fail(failure);
  const bool overLimit = copied >= limit;
  if (!resp && !overLimit) return base::Fail(resp.error());
  if (resp) status = resp->status;
  // What the server sent cannot be used; a later download may be whole.
  constexpr auto kPeer = base::ErrorKind::kUnavailable;
  if (status != 200) return base::Fail(kPeer, "ejecutable de actualización no disponible");
  // The answer ended before the gzip stream did. The first message is for the case where the
  // decompressor consumed nothing at all.
  if (gzip && !zdone && !overLimit) {
    if (zs.total_in == 0 && copied == 0)
      return base::Fail(kPeer, "descomprimiendo actualización: cabecera gzip ilegible");
    return base::Fail(kPeer, "descomprimiendo actualización: unexpected EOF");
  }
  if (::fsync(tmp.fd) != 0) return FailErrno("sync", tmp.path, errno);
  int fd = tmp.fd;
  // Given up before the close is judged: even after a failed close the number must not be closed
  // again, as it may already belong to another file.
  tmp.fd = -1;
  if (::close(fd) != 0) return FailErrno("close", tmp.path, errno);
  if (copied != rel.Size) return base::Fail(kPeer, "descarga incompleta o excesiva");
  // Verified under the partial name, so the artifact name is given only to a file that has passed.
  QV_TRY(VerifyArtifact(tmp.path, rel, settings_));
  const fs::path final_path = dir_ / rel.Artifact;
  if (::rename(tmp.path.c_str(), final_path.c_str()) != 0) return FailErrno("rename", tmp.path, errno);
  cleanup.path.clear();
  return base::Ok();
}

// Trusts nothing from the earlier download: signature, sequence and executable are all checked
// again. Gives the raw manifest; out may already be filled when a later check fails, so use it
// only on success.
base::Result<std::string> Manager::Prepared(Release& out) {
  out = Release{};
  const fs::path file = dir_ / "pending.json";
  // The page shows this error: it names no path and no system text.
  auto read = readCapped(file, kMaxPendingBytes);
  if (!read) {
    if (read.error().kind() == base::ErrorKind::kNotFound)
      return base::Fail(base::ErrorKind::kNotFound, "no hay ninguna actualización preparada");
    base::LogError("Leyendo la actualización preparada", read.error());
    return base::Fail(base::WrapKeep(read.error(), "no se pudo leer la actualización preparada"));
  }
  // The file is ours: one that does not read as written is a fault.
  constexpr auto kOurs = base::ErrorKind::kInternal;
  const std::string raw = std::move(*read);
  // readCapped gives one byte more than the limit for a longer file, which is what this test sees.
  if (raw.size() > kMaxPendingBytes) return base::Fail(kOurs, "estado de actualización inválido");
  auto v = base::ParseJSON(raw);
  std::string manifest_b64, artifact;
  if (!v || !v->is_object() || !base::ReadMember(*v, "manifest", manifest_b64) ||
      !base::ReadMember(*v, "artifact", artifact))
    return base::Fail(kOurs, "estado de actualización inválido");
  auto manifest = base::Base64Decode(manifest_b64);
  if (!manifest) return base::Fail(kOurs, "estado de actualización inválido");
  QV_TRY(VerifyManifest(*manifest, settings_.PublicKey, out));
  // The record is deleted along with the refusal, so a later call finds nothing prepared.
  if (out.Sequence <= failedReleaseSequence(dir_)) {
    ::unlink(file.c_str());
    return base::Fail(base::ErrorKind::kConflict,
                      "la versión " + out.Version + " no confirmó su arranque; no se instala de nuevo");
  }
  // The name in the record is not signed, so it has to agree with the one in the manifest.
  if (!(out.Sequence > sequence_ && artifact == out.Artifact)) {
    // Deleted only when this build has reached that release, such as build 46 with 46 prepared; a
    // name that disagrees leaves the record in place.
    if (sequence_ > 0 && sequence_ >= out.Sequence) ::unlink(file.c_str());
    return base::Fail(base::ErrorKind::kConflict, "versión ya instalada o inferior");
  }
  // Comes last, since it is the check that examines the whole executable.
  QV_TRY(VerifyArtifact(dir_ / out.Artifact, out, settings_));
  return *manifest;
}

}  // namespace qv::updater
