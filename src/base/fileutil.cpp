/*
 * Writes files so that readers see either the old content or the complete new one, reads whole
 * files up to a limit, and confines relative paths to a root. WriteFileAtomic calls
 * WriteFileAtomicAt on the working folder and turns the step carried in its error into a Spanish
 * message. Within the write the order matters: create, set the mode, write, flush, close, then
 * publish under the final name. Failures keep the errno of the call that stopped the work.
 */
#include "base/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace qv::base {

namespace fs = std::filesystem;

namespace {
// A failed read as an error of its own kind: a missing file is not found.
Error readFailure(const std::string& what, int err) {
  // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist there
  // either.
  const ErrorKind kind = err == ENOENT || err == ENOTDIR ? ErrorKind::kNotFound : ErrorKind::kInternal;
  return Error::New(kind, what + ": " + ErrnoText(err));
}
}  // namespace

std::string ErrnoText(int err) { return std::strerror(err); }

std::string ErrnoText(std::string_view op, const fs::path& path, int err) {
  return std::string(op) + " " + path.string() + ": " + ErrnoText(err);
}

namespace {
std::unexpected<Error> writeStopped(AtomicWriteStep step, int err) {
  return Fail(Error::WithPayload(KindOfWriteErrno(err), ErrnoText(err), step));
}
}  // namespace

Status WriteFileAtomicAt(int dir, const fs::path& path, std::string_view data, unsigned mode, bool replace) {
  // The temporary file lives beside the target, so the rename stays within
  // one folder and one volume and replaces the target in one step: the old
  // file is never removed first.
  const fs::path folder = path.parent_path();
  std::random_device rd;
  fs::path tmp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    tmp = folder / ("." + path.filename().string() + "-" + std::to_string(rd()) + ".tmp");
    // O_EXCL makes a taken name fail with EEXIST, which draws another random number; other errors
    // end the loop. Mode 0600 keeps the data private until fchmod sets the requested mode.
    fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return writeStopped(AtomicWriteStep::kCreate, errno);
  auto fail = [&](AtomicWriteStep step) {
    // Saved first, because close and unlinkat may overwrite errno.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    return writeStopped(step, err);
  };
  // Unlike the mode given to openat, fchmod is not reduced by the process's umask.
  if (::fchmod(fd, mode) != 0) return fail(AtomicWriteStep::kMode);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AtomicWriteStep::kWrite);
    }
    // write may take only part of the data, so the next turn continues from off.
    off += static_cast<size_t>(n);
  }
  // Flushed before the rename, so that after a crash the final name does not point to content that
  // never reached the disk.
  if (::fsync(fd) != 0) return fail(AtomicWriteStep::kWrite);
  int rc = ::close(fd);
  // Cleared even when close failed: fail must not close the number again, as it may by then belong
  // to another file.
  fd = -1;
  if (rc != 0) return fail(AtomicWriteStep::kClose);
  if (replace) {
    rc = ::renameat(dir, tmp.c_str(), dir, path.c_str());
  } else {
    rc = ::renameat2(dir, tmp.c_str(), dir, path.c_str(), RENAME_NOREPLACE);
    // File systems without the flag: a hard link is refused on a taken name too.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      rc = ::linkat(dir, tmp.c_str(), dir, path.c_str(), 0);
      if (rc == 0) ::unlinkat(dir, tmp.c_str(), 0);
    }
  }
  if (rc != 0) return fail(AtomicWriteStep::kPublish);
  return {};
}

Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  auto w = WriteFileAtomicAt(AT_FDCWD, path, data, mode, true);
  if (w) return Ok();
  // Indexed by AtomicWriteStep, so the texts must stay in the order of the enum.
  static constexpr const char* kWhat[] = {"creando archivo temporal", "asignando permisos al archivo temporal",
                                          "escribiendo archivo temporal", "cerrando archivo temporal",
                                          "publicando archivo"};
  const AtomicWriteStep* step = w.error().Find<AtomicWriteStep>();
  return Fail(Wrap(w.error(), kWhat[static_cast<int>(step ? *step : AtomicWriteStep::kCreate)]));
}

Result<std::string> ReadFile(const fs::path& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(readFailure("open " + path.string(), errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = readFailure("read " + path.string(), errno);
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    // Checked before appending, so out never exceeds max_bytes; a file of exactly that size is
    // accepted.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return Fail(ErrorKind::kTooLarge, "archivo demasiado grande: " + path.string());
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<fs::path> ConfinePath(const fs::path& root, std::string_view rel) {
  // System calls take C strings and would stop at the NUL, opening a shorter path than the one
  // checked.
  if (rel.find('\0') != std::string_view::npos) return Fail(ErrorKind::kInvalidInput, "ruta inválida");
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  fs::path r(rel);
  if (r.is_absolute() || r.has_root_name()) return Fail(ErrorKind::kInvalidInput, "ruta inválida");
  for (const auto& part : r) {
    // Compares whole components, so a name such as "a..b" is allowed.
    if (part == "..") return Fail(ErrorKind::kInvalidInput, "ruta inválida");
  }
  std::error_code ec;
  // The root is resolved too, or a root reached through a symlink would never match the resolved
  // path below.
  fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return Fail(ErrorKind::kInternal, "ruta inválida");
  fs::path joined = real_root / r;
  fs::path real = fs::weakly_canonical(joined, ec);
  if (ec) return Fail(ErrorKind::kInvalidInput, "ruta inválida");
  // The resolved path must still be root itself or below it.
  auto rit = real_root.begin();
  auto pit = real.begin();
  // Compared by component, not as text: for root /srv/www, the path /srv/www2/x differs at the
  // second name, though its text starts the same.
  for (; rit != real_root.end(); ++rit, ++pit) {
    if (pit == real.end() || *pit != *rit) return Fail(ErrorKind::kInvalidInput, "ruta fuera de la carpeta permitida");
  }
  return real;
}

}  // namespace qv::base
