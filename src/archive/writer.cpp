/*
 * Writes a ZIP archive from front to back into a sink, never returning to bytes already sent. Each
 * entry goes out as a local header, raw deflate data and a descriptor with its CRC and sizes, and
 * a record of it is kept for Close, which turns the records into the central directory. AddBytes
 * and AddFromSource differ in how they feed pieces to addEntry, which does the rest. The offset,
 * the records and the stored failure are shared by all calls, so adds run one after another and
 * Close comes last. No ZIP64 fields are written, hence the 32-bit and 16-bit limits.
 */
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>

#include "archive/zip.h"

namespace qv::archive {

namespace {

// put32 writes the low byte first, so this comes out as 50 4B 03 04; all four signatures begin
// with the letters "PK".
constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kDataDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndOfCentralDirSig = 0x06054b50;
constexpr uint16_t kVersion = 20;  // 2.0: deflate and folders
// Made by a Unix system: readers take the external attributes as a Unix
// mode and the names as given, not as an MS-DOS code page.
constexpr uint16_t kMadeByUnix = 3 << 8 | kVersion;
constexpr uint32_t kRegularFile = 0100000;  // S_IFREG
constexpr uint32_t kDefaultMode = 0644;
// Tells readers that the CRC and sizes in the local header are zero and follow the data, which is
// what allows writing to a sink that cannot seek.
constexpr uint16_t kFlagDataDescriptor = 0x0008;
constexpr uint16_t kFlagUTF8 = 0x0800;
constexpr uint16_t kMethodDeflate = 8;
constexpr int kDefaultLevel = 6;
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr size_t kChunk = 64 * 1024;

// ZIP numbers are little-endian. Shifting byte by byte gives the same output whatever the byte
// order of the machine.
void put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
}

// 1980-01-01 00:00, the first moment a DOS date holds. A date field of
// zero would read 1980-00-00, which is no date: readers show it as garbage
// or refuse the entry.
struct DosStamp {
  // Year 0, month 1 and day 1 packed together: 1 << 5 | 1 is 33.
  uint16_t time = 0, date = 1 << 5 | 1;
};

// DOS dates count from 1980; earlier instants (and none) give its first day.
DosStamp dosStamp(std::optional<base::SysTime> t) {
  if (!t) return {};
  std::time_t tt = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  // The year field has seven bits, 0 to 127, which covers 1980 to 2107; tm_year counts from 1900,
  // hence 80 and 207. The conversion uses local time, so one instant can give different bytes in
  // different time zones.
  if (!localtime_r(&tt, &tm) || tm.tm_year < 80 || tm.tm_year > 207) return {};
  DosStamp s;
  // Five bits for the hour, six for the minute and five for the seconds in steps of two, so odd
  // seconds round down: 13:45:30 gives 26624 + 1440 + 15 = 28079.
  s.time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  // 2024-03-15 gives 44 << 9 | 3 << 5 | 15 = 22528 + 96 + 15 = 22639. tm_mon starts at 0, hence
  // the + 1.
  s.date = static_cast<uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  return s;
}

bool hasNonASCII(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// What Close needs to repeat about an entry in the central directory. CRC, sizes and offset must
// match what was written with the data, so they are stored once and never recomputed.
struct CentralEntry {
  std::string name;
  uint16_t flags = 0;
  DosStamp stamp;
  uint32_t crc = 0;
  uint32_t compressed = 0, size = 0;
  uint32_t offset = 0;
  uint32_t mode = kDefaultMode;  // permission bits
};

}  // namespace

struct Writer::Impl {
  // The entry's bytes piece by piece; an empty piece ends them.
  using Feed = std::function<base::Result<std::string_view>()>;

  Sink sink;
  WriterOptions opts;
  uint64_t offset = 0;
  std::vector<CentralEntry> entries;
  std::set<std::string, std::less<>> names;
  base::Error failed;
  bool closed = false;

  base::Status emit(std::string_view bytes) {
    // The offset advances only after the sink has accepted the bytes. It is the source of each
    // entry's position and of the directory's start, so all output must pass through here.
    if (auto st = sink(bytes); !st) return fail(st.error());
    offset += bytes.size();
    return base::Ok();
  }
  // Stores the error so that usable() returns it from then on. Used once bytes may have gone out
  // or the archive cannot be completed; a refusal that writes nothing returns base::Fail directly
  // and leaves the writer usable.
  base::Status fail(base::Error e) {
    failed = std::move(e);
    return base::Fail(failed);
  }
  base::Status addEntry(std::string_view name, std::optional<base::SysTime> modified, const Feed& feed,
                        uint32_t mode = kDefaultMode);
  base::Status addSource(std::string_view name, const Source& source, std::optional<base::SysTime> modified,
                         uint32_t mode) {
    // The feed captures this buffer and the arguments by reference, which holds because addEntry
    // calls it only before returning. Each piece is consumed before the next call overwrites it.
    std::string in(kChunk, '\0');
    return addEntry(
        name, modified,
        [&]() -> base::Result<std::string_view> {
          auto got = source(in.data(), in.size());
          if (!got) return base::Fail(base::Wrap(got.error(), "leyendo contenido de " + std::string(name)));
          // A source claiming more than it was offered would make the view run past the buffer.
          if (*got > in.size())
            return base::Fail(
                base::Error::New(base::ErrorKind::kInternal, "fuente ZIP inválida para " + std::string(name)));
          return std::string_view(in.data(), *got);
        },
        mode);
  }
  base::Status usable() const {
    if (!failed.ok()) return base::Fail(failed);
    if (closed) return base::Fail(base::ErrorKind::kInternal, "el archivo ZIP ya está cerrado");
    return base::Ok();
  }
};

Writer::Writer(Sink sink, WriterOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  impl_->opts = opts;
  // Out of range includes -1, zlib's own code for its default level.
  if (opts.level < 0 || opts.level > 9) impl_->opts.level = kDefaultLevel;
}

Writer Writer::ToString(std::string& out, WriterOptions opts) {
  return Writer(
      [&out](std::string_view b) {
        out.append(b);
        return base::Status();
      },
      opts);
}

Writer::~Writer() = default;
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;

base::Status Writer::AddBytes(std::string_view name, std::string_view data, std::optional<base::SysTime> modified) {
  // Bytes already in memory go to zlib where they are, in pieces zlib's
  // counters can hold.
  return impl_->addEntry(name, modified, [&]() -> base::Result<std::string_view> {
    // Each call takes up to 1 GiB off the front of data, which is this function's own copy of the
    // view: 2.5 GiB comes as 1, 1 and 0.5 GiB, then an empty piece that ends the entry. Empty data
    // ends it at once.
    const std::string_view piece = data.substr(0, size_t{1} << 30);
    data.remove_prefix(piece.size());
    return piece;
  });
}

base::Status Writer::AddFromSource(std::string_view name, const Source& source, std::optional<base::SysTime> modified,
                                   uint32_t mode) {
  return impl_->addSource(name, source, modified, mode);
}

base::Status Writer::Impl::addEntry(std::string_view name, std::optional<base::SysTime> modified, const Feed& feed,
                                    uint32_t mode) {
  Impl& w = *this;
  QV_TRY(w.usable());
  if (!ValidEntryName(name))
    return base::Fail(base::ErrorKind::kInternal, "nombre de entrada ZIP inválido: " + std::string(name));
  if (w.names.contains(name))
    return base::Fail(base::ErrorKind::kInternal, "entrada ZIP repetida: " + std::string(name));
  // The local header's position is stored in 32 bits, so an entry may not start beyond that.
  if (w.offset > kMax32) return w.fail(base::Error::New(base::ErrorKind::kTooLarge, "el archivo ZIP excede 4 GiB"));

  CentralEntry e;
  e.name = std::string(name);
  e.flags = kFlagDataDescriptor | (hasNonASCII(name) ? kFlagUTF8 : 0);
  e.stamp = w.opts.deterministic ? DosStamp{} : dosStamp(modified);
  e.offset = static_cast<uint32_t>(w.offset);
  // Keeps the permission, setuid, setgid and sticky bits and drops any file type, which Close adds
  // itself.
  e.mode = w.opts.deterministic ? kDefaultMode : (mode & 07777);

  std::string head;
  put32(head, kLocalHeaderSig);
  put16(head, kVersion);
  put16(head, e.flags);
  put16(head, kMethodDeflate);
  put16(head, e.stamp.time);
  put16(head, e.stamp.date);
  put32(head, 0);  // CRC and sizes follow the data
  put32(head, 0);
  put32(head, 0);
  put16(head, static_cast<uint16_t>(name.size()));
  put16(head, 0);  // no extra field
  head.append(name);
  QV_TRY(w.emit(head));

  z_stream z{};
  // Negative window bits ask zlib for raw deflate without its header and checksum, as ZIP
  // requires.
  if (deflateInit2(&z, w.opts.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return w.fail(base::Error::New(base::ErrorKind::kInternal, "iniciando compresión ZIP"));
  }
  // Frees zlib's state on every way out below. It is declared after deflateInit2 has succeeded, so
  // it never ends a stream that was not started.
  struct End {
    z_stream* z;
    ~End() { deflateEnd(z); }
  } end{&z};

  uLong crc = crc32(0, nullptr, 0);
  uint64_t size = 0, compressed = 0;
  std::string out(kChunk, '\0');
  // Runs deflate until it leaves space in the output buffer, the sign that nothing more is
  // pending. If the output fills it exactly, one more round may produce nothing and return
  // Z_BUF_ERROR, which is no failure; that is why only Z_STREAM_ERROR is tested.
  auto pump = [&](int flush) -> base::Status {
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR)
        return w.fail(base::Error::New(base::ErrorKind::kInternal, "error comprimiendo entrada ZIP"));
      size_t n = out.size() - z.avail_out;
      compressed += n;
      if (n > 0) {
        QV_TRY(w.emit(std::string_view(out.data(), n)));
      }
    } while (z.avail_out == 0);
    return base::Ok();
  };
  for (;;) {
    auto piece = feed();
    // The local header has already gone out, so a failing source leaves half an entry in the
    // stream and the whole writer has to fail.
    if (!piece) return w.fail(piece.error());
    if (piece->empty()) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece->data()), static_cast<uInt>(piece->size()));
    size += piece->size();
    // The cast is there because zlib declares next_in without const by default; deflate only reads
    // the input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece->data()));
    z.avail_in = static_cast<uInt>(piece->size());
    QV_TRY(pump(Z_NO_FLUSH));
  }
  // Makes deflate write its final block. Without it the entry's data would have no end.
  QV_TRY(pump(Z_FINISH));
  // The totals are known only now, with the data already sent, so this ends the writer instead of
  // refusing one entry. The 64-bit counters keep the comparison valid beyond 4 GiB.
  if (size > kMax32 || compressed > kMax32)
    return w.fail(base::Error::New(base::ErrorKind::kTooLarge, "la entrada ZIP excede 4 GiB: " + e.name));

  e.crc = static_cast<uint32_t>(crc);
  e.size = static_cast<uint32_t>(size);
  e.compressed = static_cast<uint32_t>(compressed);
  std::string desc;
  put32(desc, kDataDescriptorSig);
  put32(desc, e.crc);
  put32(desc, e.compressed);
  put32(desc, e.size);
  QV_TRY(w.emit(desc));
  // The name must be copied into the set before e is moved from. Both records are made after the
  // descriptor went out, so the directory lists complete entries only.
  w.names.insert(e.name);
  w.entries.push_back(std::move(e));
  return base::Ok();
}

base::Status Writer::Close() {
  Impl& w = *impl_;
  QV_TRY(w.usable());
  // The end record counts entries in 16 bits: 65535 still fit, one more does not.
  if (w.entries.size() > 0xFFFF)
    return w.fail(base::Error::New(base::ErrorKind::kTooLarge, "el archivo ZIP tiene demasiadas entradas"));
  const uint64_t start = w.offset;
  std::string cd;
  for (const auto& e : w.entries) {
    put32(cd, kCentralHeaderSig);
    put16(cd, kMadeByUnix);
    put16(cd, kVersion);
    put16(cd, e.flags);
    put16(cd, kMethodDeflate);
    put16(cd, e.stamp.time);
    put16(cd, e.stamp.date);
    put32(cd, e.crc);
    put32(cd, e.compressed);
    put32(cd, e.size);
    put16(cd, static_cast<uint16_t>(e.name.size()));
    put16(cd, 0);                              // extra
    put16(cd, 0);                              // comment
    put16(cd, 0);                              // disk
    put16(cd, 0);                              // internal attributes
    // A file with mode 0644 gives 0100644, which is 0x81A4, and so 0x81A40000 here.
    put32(cd, (kRegularFile | e.mode) << 16);  // external attributes: the Unix mode
    put32(cd, e.offset);
    cd.append(e.name);
  }
  // Taken before the end record is appended to the same string, since the size stored there covers
  // the directory alone.
  const uint64_t dirSize = cd.size();
  if (start + dirSize > kMax32)
    return w.fail(base::Error::New(base::ErrorKind::kTooLarge, "el archivo ZIP excede 4 GiB"));
  put32(cd, kEndOfCentralDirSig);
  put16(cd, 0);
  put16(cd, 0);
  // The count is written twice, for this disk and for the whole archive, which are the same in a
  // single-file ZIP.
  put16(cd, static_cast<uint16_t>(w.entries.size()));
  put16(cd, static_cast<uint16_t>(w.entries.size()));
  put32(cd, static_cast<uint32_t>(dirSize));
  put32(cd, static_cast<uint32_t>(start));
  put16(cd, 0);  // comment
  QV_TRY(w.emit(cd));
  // Set only after the sink took the directory. A second Close or a later add then gets the
  // already-closed error.
  w.closed = true;
  return base::Ok();
}

base::Result<std::string> ZipEntries(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  // The writer appends to out by reference, so out is declared first and outlives it. An invalid
  // or repeated name fails the whole call and no partial archive is returned.
  Writer w = Writer::ToString(out, {.deterministic = true});
  for (const auto& [name, data] : entries) {
    QV_TRY(w.AddBytes(name, data));
  }
  QV_TRY(w.Close());
  return out;
}

}  // namespace qv::archive
