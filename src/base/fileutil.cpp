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
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }
}  // namespace

Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::random_device rd;
  fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(rd()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errno("open " + tmp.string()));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = Errno("write " + tmp.string());
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(err);
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    auto err = Errno("sync " + tmp.string());
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = Errno("rename " + path.string());
    ::unlink(tmp.c_str());
    return Fail(err);
  }
  return Ok();
}

Result<std::string> ReadFile(const fs::path& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open " + path.string()));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = Errno("read " + path.string());
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return Fail("archivo demasiado grande: " + path.string());
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<fs::path> ConfinePath(const fs::path& root, std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return Fail("ruta inválida");
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  fs::path r(rel);
  if (r.is_absolute() || r.has_root_name()) return Fail("ruta inválida");
  for (const auto& part : r) {
    if (part == "..") return Fail("ruta inválida");
  }
  std::error_code ec;
  fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return Fail("ruta inválida");
  fs::path joined = real_root / r;
  fs::path real = fs::weakly_canonical(joined, ec);
  if (ec) return Fail("ruta inválida");
  // The resolved path must still be root itself or below it.
  auto rit = real_root.begin();
  auto pit = real.begin();
  for (; rit != real_root.end(); ++rit, ++pit) {
    if (pit == real.end() || *pit != *rit) return Fail("ruta fuera de la carpeta permitida");
  }
  return real;
}

}  // namespace qv::base
