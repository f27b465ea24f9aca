#pragma once
// The one ZIP package: a streaming writer over zlib raw deflate (with a
// deterministic mode for archives whose bytes must not depend on when or
// where they were made) and a reader over libzip that never inflates past
// its caps and refuses entry names that could leave a folder.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace qv::archive {

// A name an archive may hold: not empty, relative (no leading "/", no drive
// like "C:"), "/" as the only separator (no backslash), no "." or ".."
// element, no empty element (a trailing "/" marks a folder) and no control
// character.
bool ValidEntryName(std::string_view name);

// ---- writing ----

// Receives the archive's bytes in order; a failure ends the writing.
using Sink = std::function<base::Status(std::string_view bytes)>;
// Fills buf with up to its size and returns how many bytes it wrote; 0 is
// the end of the entry.
using Source = std::function<base::Result<size_t>(char* buf, size_t size)>;

struct WriterOptions {
  // Every entry dated 1980-01-01 00:00 (the first DOS date), no extra
  // fields and mode 0644 whatever the file's: with the same level, the same
  // entries always give the same bytes.
  bool deterministic = false;
  // zlib level 0-9 (6 when out of range). Archives whose hash is shown to a
  // user keep one level for good: another level gives other bytes.
  int level = 6;
};

// Entries are written as a Unix tool writes them: made by Unix, a regular
// file's mode in the external attributes (0644 for bytes and sources), and
// names with non-ASCII letters flagged as UTF-8.
class Writer {
 public:
  explicit Writer(Sink sink, WriterOptions opts = {});
  // Collects the archive in out (which must outlive the writer).
  static Writer ToString(std::string& out, WriterOptions opts = {});
  ~Writer();
  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;

  // Adds one deflated entry. modified is ignored in deterministic mode; when
  // absent the entry is dated 1980-01-01 too. A failing source or sink
  // leaves the writer failed: every later call returns that failure and the
  // archive is never finished, so a reader of the stream sees it broken
  // instead of short.
  base::Status AddBytes(std::string_view name, std::string_view data,
                        std::optional<base::SysTime> modified = std::nullopt);
  // mode: the entry's permission bits (0644 in deterministic mode).
  base::Status AddFromSource(std::string_view name, const Source& source,
                             std::optional<base::SysTime> modified = std::nullopt, uint32_t mode = 0644);

  // Writes the central directory; the archive is complete after it.
  base::Status Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An archive of the given entries, in order, built deterministically.
base::Result<std::string> ZipEntries(const std::vector<std::pair<std::string, std::string>>& entries);

// ---- reading ----

inline constexpr uint64_t kDefaultMaxEntrySize = uint64_t(64) << 20;  // 64 MiB

struct ReaderLimits {
  size_t maxEntries = 65535;
  uint64_t maxEntrySize = kDefaultMaxEntrySize;  // inflated bytes of one entry
  uint64_t maxTotalSize = uint64_t(1) << 30;     // inflated bytes read from the archive
};

struct EntryInfo {
  std::string name;   // as stored
  uint64_t size = 0;  // declared inflated size
  uint64_t compressedSize = 0;
  bool isDir = false;
  bool isSymlink = false;  // by its Unix attributes
};

// Sentinels, reachable through the wrapped errors of Read.
const base::Error& ErrEntryTooLarge();  // declared or inflated size beyond the cap
const base::Error& ErrTotalTooLarge();  // the archive's inflated total beyond its cap
// Sentinels, reachable through the wrapped errors of Open.
const base::Error& ErrTooManyEntries();   // more entries than allowed
const base::Error& ErrUnsafeEntryName();  // a name that is not ValidEntryName
const base::Error& ErrRepeatedEntry();    // a name met twice

class Reader {
 public:
  // Fails when the bytes are not a ZIP archive, when it holds more entries
  // than allowed, or when an entry name is not ValidEntryName or appears
  // twice. The messages name no context: callers wrap them with theirs.
  static base::Result<Reader> Open(std::string data, ReaderLimits limits = {});
  static base::Result<Reader> OpenFile(const std::string& path, ReaderLimits limits = {});
  ~Reader();
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;

  // In the order of the central directory.
  const std::vector<EntryInfo>& Entries() const;
  std::optional<size_t> Find(std::string_view name) const;

  // The whole entry. An entry declaring more than the cap fails before it is
  // opened ("archivo %s excede el tamaño máximo permitido (%d MB)"); one
  // that inflates beyond it fails when it gets there ("contenido
  // descomprimido de %s excede el límite de seguridad (%d MB)"); a CRC
  // mismatch or a broken stream fails ("error leyendo contenido de %s").
  base::Result<std::string> Read(size_t index);
  base::Result<std::string> Read(std::string_view name);
  // At most the first max bytes of the entry; the rest is left unread.
  base::Result<std::string> ReadPrefix(size_t index, size_t max);
  // The entry as a stream, inflated as it is read, under the same caps and
  // with the same messages as Read: each call fills buf with up to n bytes
  // and gives how many, 0 at the end. The stream reads through this reader,
  // which must outlive it.
  using ChunkFn = std::function<base::Result<size_t>(char* buf, size_t n)>;
  base::Result<ChunkFn> Stream(size_t index);

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::archive
