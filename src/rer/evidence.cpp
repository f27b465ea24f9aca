/*
 * Stores evidence files for a company's tax month and later proves that a recorded path still
 * leads to the same bytes. On the way in, ArchiveTaxEvidence checks its arguments, cleans the name
 * and makes a stamped folder name, then WriteNewEvidenceFile walks the folders by descriptor and
 * publishes the content. On the way back, openEvidence splits the recorded path, walks the same
 * folders and checks the file, and hashAndCompare reads it through that one open descriptor. An
 * optional error kind travels down the reading side to decide how unusable evidence is reported.
 * The state shared between calls is the stamp counter.
 */
#include "rer/evidence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "base/calendar.h"
#include "base/encoding.h"
#include "base/fileutil.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "base/text.h"
#include "filemanager/file_manager.h"
#include "rer/store.h"

namespace qv::rer {

namespace fs = std::filesystem;

namespace {

// The category becomes a folder name in the stored path, so this closed list also limits which
// folders ArchiveTaxEvidence can create under the dossier.
constexpr std::string_view kEvidenceCategories[] = {
    "FUENTES_SIRE",           "DETRACCIONES", "PERCEPCIONES", "RETENCIONES", "BANCARIZACION", "PLANILLA",
    "OPERACIONES_ESPECIALES", "EXPEDIENTE",   "FUENTES_621",  "FV621",       "PAGOS",         "SIRE",
};

// The longest extension a cut name keeps (".xlsx", ".json", ...).
constexpr size_t kMaxKeptExtension = 10;
// Counted in bytes, not characters: a letter such as "ñ" takes two of the 30 in UTF-8.
constexpr size_t kMaxNameBytes = 30;

// Atomic because it is shared by the whole process: two threads stamping at the same instant still
// draw different numbers.
std::atomic<std::uint64_t> evidenceStampSeq{0};

// Callers pass errno straight after the failing call, before anything else can overwrite it.
base::Error systemError(int err) { return base::Error::New(base::KindOfWriteErrno(err), std::strerror(err)); }

// The kind a verification gives the evidence it refuses; none: each refusal
// keeps its usual kind (see VerifyEvidence).
using Refused = std::optional<base::ErrorKind>;

// A failed open of a dossier file or folder. When the caller names how
// refused evidence answers, a file or folder that is not there, or a link in
// its place, is such evidence; anything else is the machine's failure.
base::Error openError(int err, Refused refused) {
  // A link met with O_NOFOLLOW shows up as ELOOP, or as ENOTDIR when O_DIRECTORY is asked for too,
  // so both count as refused evidence. With no kind given, even ENOENT goes through systemError.
  if (refused && (err == ENOENT || err == ENOTDIR || err == ELOOP))
    return base::Error::New(*refused, std::strerror(err));
  return systemError(err);
}

// Owns one file descriptor and closes it on destruction; -1 means it holds none. Declaring the
// moves removes the copies, so two objects cannot close the same number.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is left at -1, so its destructor does not close the descriptor that has just
  // changed hands.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      // The descriptor held so far is closed before the new one is taken; openChain relies on this
      // to let go of each parent folder as it descends.
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Opens the folder chain below an already open folder one element at a
// time, never through a symbolic link; with create, missing folders are made
// with mode 0700. Fails with the system's error.
base::Result<Fd> openChain(Fd dir, const std::vector<std::string>& names, bool create, Refused refused = {}) {
  for (const auto& name : names) {
    // An existing entry is no error here: the openat below decides whether it is a real folder,
    // and fails if it is a file or a link.
    if (create && ::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Fail(systemError(errno));
    Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) return base::Fail(openError(errno, refused));
    // Each step is resolved against the open parent rather than a path string, so renaming or
    // swapping a folder already passed does not change where the walk continues.
    dir = std::move(next);
  }
  return dir;
}

// Opens the starting folder of a walk. There is no O_NOFOLLOW here, so the downloads folder may
// itself be a link; the ban on links begins with the first folder openChain opens. An empty path,
// which splitDossierPath yields for a relative path beginning at "APP DESCARGAS", means the
// current directory.
base::Result<Fd> openDir(const fs::path& path, Refused refused = {}) {
  Fd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return base::Fail(openError(errno, refused));
  return fd;
}

// Creates name in dir as a new file (0600) holding all of content, written
// under a temporary name and published complete: a full disk leaves no
// evidence file rather than a short one under its final name.
base::Status writeNewStep(int dir, const char* name, std::string_view content) {
  auto w = base::WriteFileAtomicAt(dir, name, content, 0600, false);
  if (w) return base::Ok();
  EvidenceWriteStep step = EvidenceWriteStep::kCreate;
  // The failed step travels as a payload of the error; when none is attached, the failure is
  // reported as kCreate.
  const base::AtomicWriteStep* stopped = w.error().Find<base::AtomicWriteStep>();
  switch (stopped ? *stopped : base::AtomicWriteStep::kCreate) {
    case base::AtomicWriteStep::kWrite:
      step = EvidenceWriteStep::kWrite;
      break;
    case base::AtomicWriteStep::kClose:
      step = EvidenceWriteStep::kClose;
      break;
    default:
      break;  // creating, its mode and a taken name
  }
  // The original error is kept and the step added to it, so a caller can still read the cause and
  // use Find to learn where the write stopped.
  return base::Fail(base::Error::WithPayload(w.error(), step));
}

base::Status writeNew(int dir, const char* name, std::string_view content) { return writeNewStep(dir, name, content); }

// An embedded NUL is refused because the name is later passed as a C string: the system would see
// a shorter name than the one checked.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Accepts either case; hashAndCompare lowers the expected value before comparing it.
bool validHash(std::string_view h) {
  if (h.size() != 64) return false;
  for (char c : h) {
    if (!base::IsHexDigit(c)) return false;
  }
  return true;
}

// The folders below the downloads folder up to the company period folder.
std::vector<std::string> periodChain(std::string_view ruc, std::string_view period) {
  return {"APP DESCARGAS", "CPE", std::string(ruc), std::string(period)};
}

// The same down to the period's dossier folder.
std::vector<std::string> dossierChain(std::string_view ruc, std::string_view period) {
  std::vector<std::string> chain = periodChain(ruc, period);
  chain.emplace_back(kDossierFolder);
  return chain;
}

// A recorded path cut where the link-free walk has to begin: base is opened as it is, folders go
// through openChain one at a time, and file is opened last.
struct DossierPath {
  fs::path base;                     // the downloads folder, as written
  std::vector<std::string> folders;  // from "APP DESCARGAS" to the file's folder
  std::string file;
};

// Splits a path that names a file below the period's dossier folder, written
// without "." or ".." elements from there on, so its folders can be walked
// one by one.
std::optional<DossierPath> splitDossierPath(std::string_view ruc, std::string_view period, std::string_view path) {
  const fs::path p{std::string(path)};
  std::vector<std::string> parts;
  for (const auto& part : p) parts.push_back(part.string());
  const std::vector<std::string> chain = dossierChain(ruc, period);
  // parts.size() stands for "not found"; a real match is always smaller.
  size_t at = parts.size();
  // The strict comparison leaves at least one element after the five of the chain, so the dossier
  // folder itself does not pass as a file. For "/d/APP DESCARGAS/CPE/<ruc>/<period>/EXPEDIENTE
  // RER/PAGOS/s/a.pdf" there are 10 parts and the match is at 2: base is "/d", folders are parts 2
  // to 8 and file is "a.pdf". The leftmost match wins.
  for (size_t i = 0; i + chain.size() < parts.size(); ++i) {
    if (std::equal(chain.begin(), chain.end(), parts.begin() + static_cast<std::ptrdiff_t>(i))) {
      at = i;
      break;
    }
  }
  if (at == parts.size()) return std::nullopt;
  for (size_t i = at; i < parts.size(); ++i) {
    // A trailing slash gives an empty last element, so a path written as a folder is refused here
    // too. Without the ".." check, a path could match the chain and then climb out of it.
    if (parts[i].empty() || parts[i] == "." || parts[i] == ".." || parts[i] == "/") return std::nullopt;
  }
  DossierPath out;
  for (size_t i = 0; i < at; ++i) out.base /= parts[i];
  out.folders.assign(parts.begin() + static_cast<std::ptrdiff_t>(at), parts.end() - 1);
  out.file = parts.back();
  return out;
}

// An opened evidence file with the size measured at that moment; the file may still grow, so
// readers must bound what they read themselves.
struct EvidenceFileOpen {
  Fd fd;
  std::uint64_t size = 0;
};

// Opens an evidence file for reading after the checks every reader makes.
base::Result<EvidenceFileOpen> openEvidence(std::string_view ruc, std::string_view period, std::string_view path,
                                            std::string_view sha256, Refused refused) {
  const base::ErrorKind unusable = refused.value_or(base::ErrorKind::kInvalidInput);
  // Hash and path are checked as text before the disk is touched, so a badly formed request costs
  // no file access.
  if (!validHash(sha256) || base::TrimSpace(path).empty()) {
    return base::Fail(unusable, "archivo y SHA-256 de evidencia requeridos");
  }
  auto split = splitDossierPath(ruc, period, path);
  if (!split) return base::Fail(unusable, "evidencia fuera del expediente del periodo");
  auto dir = openDir(split->base, refused);
  if (!dir) return base::Fail(base::Wrap(dir.error(), "evidencia inaccesible"));
  auto folder = openChain(std::move(*dir), split->folders, false, refused);
  if (!folder) return base::Fail(base::Wrap(folder.error(), "evidencia inaccesible"));

  static const char* const kNotRegular = "evidencia vacía, no regular o demasiado grande";
  // Non-blocking, so a pipe put in the file's place cannot hang the open.
  Fd fd(::openat(folder->get(), split->file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) {
    // Handled apart from openError so that a link in the file's place is refused as unusable
    // evidence even when the caller named no kind.
    if (errno == ELOOP) return base::Fail(unusable, kNotRegular);  // the file itself is a link
    return base::Fail(base::Wrap(openError(errno, refused), "evidencia inaccesible"));
  }
  struct stat st {};
  // Asked of the open descriptor, not the path, so the file measured is the very one that gets
  // hashed even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return base::Fail(systemError(errno));
  // Sizes below 1 are ruled out first, so the cast to unsigned cannot turn a negative size into a
  // huge one.
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > kMaxEvidenceBytes) {
    return base::Fail(unusable, kNotRegular);
  }
  return EvidenceFileOpen{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

// Hashes at most kMaxEvidenceBytes + 1 bytes of fd, keeping them in out when
// given, and compares the digest with sha256.
base::Status hashAndCompare(int fd, std::string_view sha256, std::string* out, Refused refused) {
  base::Sha256 h;
  std::vector<char> buf(256 * 1024);
  std::uint64_t total = 0;
  // Stops one byte past the limit. After 104857600 bytes the next request is for min(262144, 1) =
  // 1 byte; if it arrives, the loop ends and that extra byte is in the digest, so a file that grew
  // past the limit cannot match by its first 100 MiB.
  while (total <= kMaxEvidenceBytes) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), kMaxEvidenceBytes + 1 - total));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      // Interrupted before any byte was delivered, so the read is repeated with nothing lost or
      // hashed twice.
      if (errno == EINTR) continue;
      return base::Fail(systemError(errno));
    }
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
    // Bytes are handed over before the digest is known; on failure out holds unverified content,
    // which readVerifiedEvidence drops.
    if (out) out->append(buf.data(), static_cast<size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  if (h.HexDigest() != base::ToLowerASCII(sha256)) {
    return base::Fail(refused.value_or(base::ErrorKind::kConflict), "la evidencia fue modificada: SHA-256 no coincide");
  }
  return base::Ok();
}

}  // namespace

// Exact match, case included: "pagos" is not accepted for "PAGOS".
bool ValidEvidenceCategory(std::string_view category) {
  for (auto c : kEvidenceCategories) {
    if (c == category) return true;
  }
  return false;
}

std::string UniqueEvidenceStamp() { return UniqueEvidenceStamp(std::chrono::system_clock::now()); }

std::string UniqueEvidenceStamp(base::SysTime now) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(now);
  // The cast rounds toward zero, which for times before 1970 lands after now. At -0.3 s it gives
  // 0, so one second is taken off and nanos becomes 700000000 instead of a negative number.
  if (secs > now) secs -= seconds(1);
  const long nanos = static_cast<long>(duration_cast<nanoseconds>(now - secs).count());
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // fetch_add returns the old value, so the first stamp of a process gets 0001; after 9999 comes
  // 0000.
  const std::uint64_t seq = (evidenceStampSeq.fetch_add(1) + 1) % 10000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%09ldZ-%04llu", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos, static_cast<unsigned long long>(seq));
  return buf;
}

std::string SanitizeFilename(std::string_view name) {
  std::string out;
  for (char c : base::TrimSpace(name)) {
    const auto u = static_cast<unsigned char>(c);
    // Tested as unsigned, so the bytes of accented letters (0x80 and up) are not mistaken for
    // control characters and survive. What is left may be empty, "." or "..", which
    // ArchiveTaxEvidence refuses.
    if (std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos || u < 0x20 || u == 0x7F) continue;
    out.push_back(c);
  }
  if (out.size() <= kMaxNameBytes) return out;
  // A long name keeps its extension, so the file still opens with its program.
  std::string ext;
  const size_t dot = out.rfind('.');
  // The length counts the dot, so at most nine characters may follow it. A dot in first place
  // starts a hidden name, not an extension, and a longer tail is cut like the rest.
  if (dot != std::string::npos && dot > 0 && out.size() - dot <= kMaxKeptExtension) ext = out.substr(dot);
  const std::string stem = out.substr(0, out.size() - ext.size());
  // The stem gets what the extension leaves: a 36-byte stem with ".pdf" is cut to 26 bytes, 30 in
  // total. It can come out slightly shorter when the cut would split a character.
  return base::CutUTF8(stem, kMaxNameBytes - ext.size()) + ext;
}

base::Status WriteExclusive(const fs::path& path, std::string_view content) {
  // With AT_FDCWD a relative path is taken from the current directory, and the write goes through
  // the same steps as evidence files.
  return writeNew(AT_FDCWD, path.c_str(), content);
}

base::Result<ArchivedEvidence> ArchiveTaxEvidence(const filemanager::FileManager* files, std::string_view ruc,
                                                  std::string_view period, std::string_view category,
                                                  std::string_view file_name, std::string_view content) {
  return ArchiveTaxEvidence(files, ruc, period, category, file_name, content, std::chrono::system_clock::now());
}

// Every argument is checked before WriteNewEvidenceFile runs, so a refused request leaves no empty
// folders behind. Taking the time as a parameter lets a caller fix the date part of the stamp; the
// counter still moves on.
base::Result<ArchivedEvidence> ArchiveTaxEvidence(const filemanager::FileManager* files, std::string_view ruc,
                                                  std::string_view period, std::string_view category,
                                                  std::string_view file_name, std::string_view content,
                                                  base::SysTime now) {
  if (files == nullptr) return base::Fail(base::ErrorKind::kInternal, "archivo de evidencias no disponible");
  if (!base::Ruc::Valid(ruc)) return base::Fail(base::ErrorKind::kInvalidInput, "RUC de evidencia inválido");
  if (!base::ValidPeriod(period, true))
    return base::Fail(base::ErrorKind::kInvalidInput, "periodo de evidencia inválido");
  if (!ValidEvidenceCategory(category))
    return base::Fail(base::ErrorKind::kInvalidInput, "categoría de evidencia inválida");
  // The cleaned name is the one checked and stored, so the file may be filed under a different
  // name than the caller gave.
  const std::string name = SanitizeFilename(file_name);
  if (name.empty() || name == "." || name == "..")
    return base::Fail(base::ErrorKind::kInvalidInput, "nombre de evidencia inválido");

  // The stamp makes a new folder for each call, so the same file name can be filed again in one
  // period without meeting the earlier copy.
  auto path = WriteNewEvidenceFile(*files, ruc, period,
                                   {std::string(kDossierFolder), std::string(category), UniqueEvidenceStamp(now)}, name,
                                   content);
  if (!path) return base::Fail(path.error());
  // The hash is taken from the content in memory, not read back from disk, so a later
  // VerifyEvidence compares the file with what was meant to be stored.
  return ArchivedEvidence{std::move(*path), Sha256Hex(content)};
}

// Asks less of the RUC and period than ArchiveTaxEvidence: digits, not a valid number or month.
// Putting kDossierFolder first in folders is what places the file where VerifyEvidence will accept
// it.
base::Result<std::string> WriteNewEvidenceFile(const filemanager::FileManager& files, std::string_view ruc,
                                               std::string_view period, const std::vector<std::string>& folders,
                                               std::string_view name, std::string_view content) {
  // Marks every failure before the file itself as kFolder, keeping the underlying error.
  auto folderFailure = [](const base::Error& e) {
    return base::Fail(base::Error::WithPayload(e, EvidenceWriteStep::kFolder));
  };
  if (!base::IsDigits(ruc) || !base::IsDigits(period)) {
    return folderFailure(base::Error::New(base::ErrorKind::kInvalidInput, "empresa o periodo inválido"));
  }
  std::vector<std::string> chain = periodChain(ruc, period);
  for (const auto& f : folders) {
    // All names are checked before anything is created; one with a slash would let a single openat
    // cross several folders, and the link check covers just the last of them.
    if (!plainName(f)) return folderFailure(base::Error::New(base::ErrorKind::kInvalidInput, "carpeta inválida"));
    chain.push_back(f);
  }
  if (!plainName(name)) {
    return base::Fail(
        base::Error::WithPayload(base::ErrorKind::kInvalidInput, "nombre inválido", EvidenceWriteStep::kCreate));
  }

  const fs::path& base = files.BaseDir();
  std::error_code ec;
  fs::create_directories(base, ec);  // the downloads folder; a failure shows when it is opened
  auto root = openDir(base);
  if (!root) return folderFailure(root.error());
  // May leave newly made folders behind if a later step fails; a retry finds them and goes on.
  auto dir = openChain(std::move(*root), chain, true);
  if (!dir) return folderFailure(dir.error());
  const std::string file(name);
  QV_TRY(writeNewStep(dir->get(), file.c_str(), content));

  // Built from the same chain that was walked, so the returned text names the file just written.
  // Normalizing removes "." and ".." elements that came from the downloads folder's own spelling.
  fs::path path = base;
  for (const auto& f : chain) path /= f;
  path /= file;
  return path.lexically_normal().string();
}

// Judges the text alone: the file need not exist, and links are not looked for until openEvidence
// walks the path.
bool EvidencePathInDossier(std::string_view ruc, std::string_view period, std::string_view path) {
  return splitDossierPath(ruc, period, path).has_value();
}

namespace {

base::Status verifyEvidence(std::string_view ruc, std::string_view period, std::string_view path,
                            std::string_view sha256, Refused refused) {
  auto f = openEvidence(ruc, period, path, sha256, refused);
  if (!f) return base::Fail(f.error());
  return hashAndCompare(f->fd.get(), sha256, nullptr, refused);
}

base::Result<std::string> readVerifiedEvidence(std::string_view ruc, std::string_view period, std::string_view path,
                                               std::string_view sha256, std::uint64_t budget,
                                               const base::Error& over_budget, Refused refused) {
  auto f = openEvidence(ruc, period, path, sha256, refused);
  if (!f) return base::Fail(f.error());
  // Compared before the memory is reserved, so an oversized file costs neither the allocation nor
  // the read.
  if (f->size > budget) return base::Fail(over_budget);
  std::string bytes;
  bytes.reserve(static_cast<size_t>(f->size));
  // The returned bytes are the ones that were hashed, in a single pass; verifying first and
  // reading again would leave a gap in which the file could change.
  if (auto st = hashAndCompare(f->fd.get(), sha256, &bytes, refused); !st) return base::Fail(st.error());
  if (bytes.size() > budget) return base::Fail(over_budget);  // grew after it was measured
  return bytes;
}

}  // namespace

base::Status VerifyEvidence(std::string_view ruc, std::string_view period, std::string_view path,
                            std::string_view sha256) {
  // With no kind named, a missing file keeps the system's kind and a changed one answers as a
  // conflict.
  return verifyEvidence(ruc, period, path, sha256, std::nullopt);
}

base::Status VerifyEvidence(std::string_view ruc, std::string_view period, std::string_view path,
                            std::string_view sha256, base::ErrorKind refused) {
  // The kind given replaces the usual one for every refusal, the changed file included, so a
  // caller such as Store::Close gets one answer for all unusable evidence.
  return verifyEvidence(ruc, period, path, sha256, refused);
}

base::Result<std::string> ReadVerifiedEvidence(std::string_view ruc, std::string_view period, std::string_view path,
                                               std::string_view sha256, std::uint64_t budget,
                                               const base::Error& over_budget, base::ErrorKind refused) {
  return readVerifiedEvidence(ruc, period, path, sha256, budget, over_budget, refused);
}

}  // namespace qv::rer
