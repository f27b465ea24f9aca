/*
 * Elects one holder per data folder with flock and lets other starts wake it through a FIFO. Open
 * prepares both files, then TryLock decides the role: the holder polls ConsumeActivation, while a
 * start that failed to get the lock calls Signal.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/encoding.h"
#include "base/fileutil.h"

namespace qv::platform {

namespace fs = std::filesystem;

namespace {}  // namespace

// Works on the text alone: "/a/b/../c/" becomes "/a/c", but symbolic links are not followed, so a
// link to the folder yields a different key.
std::string CleanAbsolutePath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string InstanceKey(const std::string& data_dir) {
  const std::string clean = CleanAbsolutePath(data_dir);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(clean.data(), clean.size(), digest, &len, EVP_sha256(), nullptr);
  return "Quorvane-" + base::HexEncode(std::span<const std::uint8_t>(digest, len));
}

base::Result<std::unique_ptr<InstanceLock>> InstanceLock::Open(const std::string& data_dir) {
  const std::string clean = CleanAbsolutePath(data_dir);
  const fs::path parent = fs::path(clean).parent_path();
  const std::string key = InstanceKey(clean);
  // Owned from the start, so each failure return below closes the lock descriptor through the
  // destructor.
  std::unique_ptr<InstanceLock> l(new InstanceLock());
  l->lock_path_ = (parent / ("." + key + ".lock")).string();
  l->fifo_path_ = (parent / ("." + key + "-activate")).string();
  // O_CLOEXEC matters for the lock itself: a flock lives as long as any copy of its descriptor, so
  // a started program that inherited it would keep the lock after this process ends.
  l->lock_fd_ = ::open(l->lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (l->lock_fd_ < 0)
    return base::Fail(base::KindOfWriteErrno(errno), "abriendo " + l->lock_path_ + ": " + base::ErrnoText(errno));
  if (::mkfifo(l->fifo_path_.c_str(), 0600) != 0 && errno != EEXIST)
    return base::Fail(base::KindOfWriteErrno(errno), "creando " + l->fifo_path_ + ": " + base::ErrnoText(errno));
  struct stat st {};
  // An existing FIFO was accepted above, so its kind and owner are checked here; lstat keeps a
  // symbolic link from passing as its target.
  if (::lstat(l->fifo_path_.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid())
    return base::Fail(base::ErrorKind::kConflict, l->fifo_path_ + ": no es una cola de activación propia");
  return l;
}

InstanceLock::~InstanceLock() {
  if (fifo_fd_ >= 0) ::close(fifo_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

bool InstanceLock::TryLock() {
  // Repeated calls by the holder must not open the FIFO again or drop activations that are
  // waiting.
  if (held_) return true;
  int rc;
  do {
    rc = ::flock(lock_fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  held_ = true;
  // Read-write, so the FIFO always has a reader while the holder lives and
  // a writer never blocks; stale signals from before are dropped.
  fifo_fd_ = ::open(fifo_path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  (void)ConsumeActivation();  // only drops stale signals; whether there were any does not matter
  return true;
}

base::Status InstanceLock::Signal() {
  // The holder may be between taking the lock and opening its end of the
  // FIFO: give it a moment.
  for (int attempt = 0;; ++attempt) {
    // Without a reader, a non-blocking open for writing fails at once with ENXIO, which is how an
    // absent holder shows.
    int fd = ::open(fifo_path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      char one = 1;
      ssize_t n = ::write(fd, &one, 1);
      int err = errno;
      ::close(fd);
      // A full FIFO already holds a pending activation.
      if (n == 1 || (n < 0 && err == EAGAIN)) return base::Ok();
      return base::Fail(base::ErrorKind::kUnavailable, "avisando a la instancia activa: " + base::ErrnoText(err));
    }
    // Just ENXIO is worth retrying. Twenty pauses of 50 ms give the holder about a second before
    // this fails.
    if (errno != ENXIO || attempt >= 20)
      return base::Fail(base::ErrorKind::kUnavailable, "avisando a la instancia activa: " + base::ErrnoText(errno));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Drains the FIFO, so several waiting bytes count as one activation. The loop ends when the
// non-blocking read finds nothing left; before the lock is held there is no descriptor and the
// answer is false.
bool InstanceLock::ConsumeActivation() {
  if (fifo_fd_ < 0) return false;
  bool any = false;
  char buf[256];
  while (true) {
    ssize_t n = ::read(fifo_fd_, buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return any;
}

}  // namespace qv::platform
