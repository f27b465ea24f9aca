/*
 * Keeps the user's sealing key in a file that is made once and afterwards only read.
 * LoadOrCreateSealKey goes straight to readKey when the path exists; otherwise it makes the
 * folders, lets createKey publish a new key, and reads the file back, so the key it returns is the
 * one on disk even when another process got there first. No state is held in memory between calls:
 * the file system settles races between creators.
 */
#include "platform/seal_key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/encoding.h"
#include "base/fileutil.h"

namespace qv::platform {

namespace fs = std::filesystem;
using base::Fail;
using base::Result;

namespace {

// Creates every missing folder of dir with mode 0700.
base::Status makeDirs(const fs::path& dir) {
  // Grows one component at a time, so /a/b/c tries /a, /a/b and /a/b/c in turn. A folder that
  // exists answers EEXIST and keeps its mode.
  fs::path acc;
  for (const auto& part : dir) {
    acc /= part;
    if (acc.empty() || acc == acc.root_path()) continue;
    if (::mkdir(acc.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(base::KindOfWriteErrno(errno),
                  "creando carpeta de la clave de sellado " + acc.string() + ": " + base::ErrnoText(errno));
    }
  }
  return base::Ok();
}

Result<std::vector<std::uint8_t>> readKey(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return Fail(base::ErrorKind::kInternal, "leyendo clave de sellado " + path + ": " + base::ErrnoText(errno));
  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // below.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(base::ErrorKind::kInternal, "leyendo clave de sellado " + path + ": " + base::ErrnoText(e));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Fail(base::ErrorKind::kInternal, "clave de sellado " + path + ": no es un archivo propio del usuario");
  }
  // Any permission bit for group or others refuses the file: 0640 & 077 leaves 040.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return Fail(base::ErrorKind::kInternal, "clave de sellado " + path + ": permisos inseguros (debe ser 0600)");
  }
  // Room for one byte more than the key, so a file of 33 bytes or more gives got = 33 and is
  // refused instead of passing as its first 32.
  std::vector<std::uint8_t> key(kSealKeySize + 1);
  std::size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      OPENSSL_cleanse(key.data(), key.size());
      return Fail(base::ErrorKind::kInternal, "leyendo clave de sellado " + path + ": " + base::ErrnoText(e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != kSealKeySize) {
    // Wiped before the buffer is freed, since a rejected file may still hold key material.
    OPENSSL_cleanse(key.data(), key.size());
    return Fail(base::ErrorKind::kInternal, "clave de sellado " + path + " dañada: se esperaban 32 bytes");
  }
  key.resize(kSealKeySize);
  return key;
}

// Writes a new key to a private temporary file and links it into place; the
// link fails when the key exists, so a key is never replaced and never seen
// half-written.
base::Status createKey(const std::string& path) {
  std::vector<std::uint8_t> key(kSealKeySize);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Fail(base::ErrorKind::kInternal, "generando clave de sellado: generador aleatorio no disponible");
  }
  std::uint8_t suffix[8];
  RAND_bytes(suffix, sizeof suffix);
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  tmp += base::HexEncode(suffix);

  // The temporary name lies in the key's own folder because link works only within one file
  // system.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    OPENSSL_cleanse(key.data(), key.size());
    return Fail(base::KindOfWriteErrno(errno), "creando clave de sellado " + path + ": " + base::ErrnoText(errno));
  }
  std::size_t put = 0;
  int err = 0;
  while (put < key.size()) {
    ssize_t n = ::write(fd, key.data() + put, key.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    put += static_cast<std::size_t>(n);
  }
  OPENSSL_cleanse(key.data(), key.size());
  // The data is flushed before the link, so the final name does not appear ahead of its contents
  // if the system stops in between.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  // EEXIST counts as success: another creator published first, and the caller reads that key.
  if (err == 0 && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) err = errno;
  ::unlink(tmp.c_str());
  if (err != 0)
    return Fail(base::KindOfWriteErrno(err), "creando clave de sellado " + path + ": " + base::ErrnoText(err));
  // Flushing the folder makes the new name durable; a failure here is not reported, as the key is
  // already in place.
  if (int dfd = ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return base::Ok();
}

}  // namespace

Result<std::string> DefaultSealKeyPath() {
  fs::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = fs::path(h) / ".config";
  } else {
    return Fail(base::ErrorKind::kInternal,
                "no se encontró la carpeta de configuración del usuario (XDG_CONFIG_HOME o HOME)");
  }
  return (base / "quorvane" / "seal.key").string();
}

Result<std::vector<std::uint8_t>> LoadOrCreateSealKey(const std::string& path) {
  struct stat st {};
  // lstat also sees a dangling link as existing, so it goes to readKey and is refused there
  // instead of starting a creation.
  if (::lstat(path.c_str(), &st) == 0) return readKey(path);
  if (errno != ENOENT)
    return Fail(base::ErrorKind::kInternal, "leyendo clave de sellado " + path + ": " + base::ErrnoText(errno));
  QV_TRY(makeDirs(fs::path(path).parent_path()));
  QV_TRY(createKey(path));
  return readKey(path);
}

}  // namespace qv::platform
