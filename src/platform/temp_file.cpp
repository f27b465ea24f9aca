/*
 * Creates a uniquely named file by drawing random digits and letting the exclusive open decide
 * whether the name is free, for up to 100 names.
 */
#include "platform/temp_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::platform {

base::Result<TempFile> CreateTempFile(const std::filesystem::path& dir, std::string_view pattern) {
  // Without a "*" the whole pattern is the prefix and the digits go at the end; "update-*.partial"
  // splits into "update-" and ".partial".
  std::string prefix(pattern), suffix;
  if (auto star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = std::string(pattern.substr(0, star));
    suffix = std::string(pattern.substr(star + 1));
  }
  static constexpr char kDigits[] = "0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char raw[10];
    if (RAND_bytes(raw, sizeof raw) != 1)
      return base::Fail(base::ErrorKind::kInternal, "creando archivo temporal: sin bytes aleatorios");
    std::string random;
    // Each byte gives one digit, so 137 becomes "7" and the random part has ten digits.
    for (unsigned char b : raw) random.push_back(kDigits[b % 10]);
    auto path = dir / (prefix + random + suffix);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, path, random};
    // Only a name already taken is worth another draw; other errors end the attempt.
    if (errno != EEXIST)
      return base::Fail(errno == ENOENT ? base::ErrorKind::kNotFound : base::KindOfWriteErrno(errno),
                        "open " + path.string() + ": " + std::strerror(errno));
  }
  return base::Fail(base::ErrorKind::kInternal,
                    "creando archivo temporal en " + dir.string() + ": demasiados intentos");
}

}  // namespace qv::platform
