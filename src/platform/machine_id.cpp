/*
 * Collects the facts that identify this computer, each read afresh on every call. The machine id
 * is validated and reports errors, while the host and user names fall back to an empty string.
 */
#include "platform/machine_id.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/strings.h"

namespace qv::platform {

base::Result<std::string> ReadSystemMachineID(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::ErrorKind::kUnavailable, "identificador de máquina no disponible");
  std::string text;
  // Bounds the read whatever the file's size. A normal file is shorter, so the read stops early
  // and gcount gives the real length.
  text.resize(128);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  std::string id = base::ToLowerASCII(base::TrimSpace(text));
  if (id.size() != 32) return base::Fail(base::ErrorKind::kInternal, "identificador de máquina inválido");
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return base::Fail(base::ErrorKind::kInternal, "identificador de máquina inválido");
  }
  return id;
}

std::string HostName() {
  char buf[256] = {};
  // The last byte stays zero, so even a cut-off name is terminated.
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return std::string(buf);
}

std::string UserName() {
  // USERNAME first, as the identifier was first defined on systems that set
  // it; Linux sessions usually only have USER.
  if (const char* v = std::getenv("USERNAME"); v && *v) return v;
  if (const char* v = std::getenv("USER"); v && *v) return v;
  return "";
}

// Settled when compiling: a 32-bit x86 build reports "386" even on a 64-bit system.
std::string_view ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace qv::platform
