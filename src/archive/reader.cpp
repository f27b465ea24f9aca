/*
 * Opens a ZIP archive, from bytes in memory or from a path, through libzip and gives its entries
 * whole, as a prefix or piece by piece. Both ways of opening end in the same listing pass, which
 * checks the entry count and names before a Reader exists; later calls use indexes into that fixed
 * list. Whole reads and streams check the declared size, inflate at most one byte past the cap and
 * compare the real size with the declared one, while prefix reads just stop early. All of them add
 * to one inflated-bytes counter per reader. Nothing here locks, so a reader and its streams belong
 * to one thread at a time.
 */
#include <zip.h>

#include <set>

#include "archive/zip.h"
#include "base/memory.h"

namespace qv::archive {

namespace {

// Shifting by 20 divides by 1048576 and rounds down: the default entry cap of 64 << 20 gives "64
// MB", a total of 1 << 30 gives "1024 MB", and a limit under 1 MiB would show "0 MB".
std::string megabytes(uint64_t limit) { return std::to_string(limit >> 20) + " MB"; }

// libzip's reason in the user's language: its own texts are English and
// reach the page through the readers' errors.
std::string zipReason(int code) {
  switch (code) {
    case ZIP_ER_NOZIP:
      return "no es un archivo ZIP";
    case ZIP_ER_INCONS:
      return "archivo ZIP inconsistente";
    case ZIP_ER_CRC:
      return "error de CRC en el ZIP";
    case ZIP_ER_COMPNOTSUPP:
      return "método de compresión no admitido";
    case ZIP_ER_ENCRNOTSUPP:
      return "cifrado no admitido";
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return "el ZIP está protegido con contraseña";
    case ZIP_ER_ZLIB:
      return "error de descompresión en el ZIP";
    case ZIP_ER_EOF:
      return "el ZIP termina antes de tiempo";
    case ZIP_ER_MEMORY:
      return "memoria insuficiente para leer el ZIP";
    case ZIP_ER_NOENT:
      return "entrada inexistente en el ZIP";
    case ZIP_ER_MULTIDISK:
      return "los ZIP de varios discos no se admiten";
    default:
      return "archivo ZIP ilegible";
  }
}

// A damaged or unsupported archive is the data given; memory or a file
// that cannot be opened is not.
base::ErrorKind zipKind(int code) {
  switch (code) {
    case ZIP_ER_MEMORY:
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_INTERNAL:
      return base::ErrorKind::kInternal;
    default:
      return base::ErrorKind::kInvalidInput;
  }
}

// Takes over the error: the code is copied out before zip_error_fini releases what e holds, so a
// caller must not use e, or finish it again, afterwards.
base::Error libzipError(zip_error_t* e) {
  const int code = zip_error_code_zip(e);
  base::Error err = base::Error::New(zipKind(code), zipReason(code));
  zip_error_fini(e);
  return err;
}

// Reads the last error kept in the archive handle, so it has to be called before another libzip
// call on that handle replaces it.
std::string zipReason(zip_t* z) { return zipReason(zip_error_code_zip(zip_get_error(z))); }

// zip_discard releases the handle without trying to write anything back, which suits an archive
// opened read-only; zip_close can fail and leave the handle open.
struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

bool ValidEntryName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // Refuses whatever has a colon as its second byte, so "a:b" is turned down as well as "C:/x".
  if (name.size() >= 2 && name[1] == ':') return false;  // "C:..."
  for (char c : name) {
    // Without the cast, a platform with signed char would see the bytes of UTF-8 letters as
    // negative, below 0x20, and refuse accented names.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  std::string_view rest = name;
  // Only one trailing slash is dropped: "dir/" becomes "dir" and passes, while "dir//" becomes
  // "dir/", whose last part is empty, and is refused.
  if (rest.back() == '/') rest.remove_suffix(1);  // a folder
  // Checks one part per turn. For "a/../b" the first turn takes "a" and leaves "../b", the second
  // finds ".." and refuses. When no slash is left, find gives npos, substr takes the whole
  // remainder, and that last part decides.
  while (true) {
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// A static inside the function is built on the first call, even with several threads, and the same
// object is returned from then on, so it does not depend on the order in which globals are
// initialised.
const base::Error& ErrEntryTooLarge() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kTooLarge, "entrada ZIP demasiado grande");
  return e;
}

const base::Error& ErrTotalTooLarge() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kTooLarge, "contenido ZIP demasiado grande");
  return e;
}

const base::Error& ErrTooManyEntries() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kTooLarge, "demasiadas entradas ZIP");
  return e;
}

const base::Error& ErrUnsafeEntryName() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kInvalidInput, "nombre de entrada ZIP no permitido");
  return e;
}

const base::Error& ErrRepeatedEntry() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kInvalidInput, "entrada ZIP repetida");
  return e;
}

struct Reader::Impl {
  // Declared before zip so that it is destroyed after it: libzip may use these bytes until the
  // handle is discarded.
  std::string data;  // the archive when opened from bytes; libzip reads it in place
  std::unique_ptr<zip_t, ArchiveCloser> zip;
  ReaderLimits limits;
  std::vector<EntryInfo> entries;
  // Grows with every inflated byte for the life of the reader and is never reset, so reading the
  // same entry twice counts twice. Once it is over maxTotalSize, further reads that bring data
  // fail too.
  uint64_t inflated = 0;

  // Runs once while opening. Entries are stored in libzip's own index order without gaps, which
  // lets read() and Stream() use one index for both the list and zip_fopen_index.
  base::Status list() {
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0) return base::Fail(base::ErrorKind::kInvalidInput, zipReason(zip.get()));
    // Checked before the reserve below, so the count an archive claims cannot make the list larger
    // than the limit.
    if (static_cast<uint64_t>(count) > limits.maxEntries) {
      return base::Fail(base::WrapKeep(ErrTooManyEntries(),
                                       "el ZIP tiene más de " + std::to_string(limits.maxEntries) + " entradas"));
    }
    std::set<std::string, std::less<>> seen;
    entries.reserve(static_cast<size_t>(count));
    for (zip_int64_t i = 0; i < count; ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
        return base::Fail(base::ErrorKind::kInvalidInput, zipReason(zip.get()));
      }
      EntryInfo e;
      e.name = st.name;
      if (!ValidEntryName(e.name)) {
        return base::Fail(base::WrapKeep(ErrUnsafeEntryName(), "nombre de entrada ZIP no permitido: " + e.name));
      }
      // Names are compared byte by byte: "A.txt" and "a.txt" are two entries, and so are "dir" and
      // "dir/". Refusing repeats means Find has at most one answer.
      if (!seen.insert(e.name).second) {
        return base::Fail(base::WrapKeep(ErrRepeatedEntry(), "entrada ZIP repetida: " + e.name));
      }
      // A size libzip does not know is kept as 0, so a whole read of such an entry fails the final
      // size comparison if it yields any byte.
      e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
      e.compressedSize = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
      e.isDir = e.name.back() == '/';
      zip_uint8_t opsys = 0;
      zip_uint32_t attributes = 0;
      // The upper half of the attributes is a Unix mode only when the entry says it was made on
      // Unix; for other systems the trailing slash alone marks a folder.
      if (zip_file_get_external_attributes(zip.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
          opsys == ZIP_OPSYS_UNIX) {
        // Example: attributes 0xA1FF0000 shift to 0120777, and the mask leaves 0120000, a symbolic
        // link; 0x41ED0000 shifts to 040755 and leaves 0040000, a folder.
        const zip_uint32_t type = (attributes >> 16) & 0170000;
        e.isSymlink = type == 0120000;
        e.isDir = e.isDir || type == 0040000;
      }
      entries.push_back(std::move(e));
    }
    return base::Ok();
  }

  // Reads up to max bytes; with strict, an entry larger than the per-entry
  // cap is an error instead of being cut.
  base::Result<std::string> read(size_t index, uint64_t max, bool strict) {
    if (index >= entries.size()) return base::Fail(base::ErrorKind::kInternal, "entrada ZIP inexistente");
    const EntryInfo& e = entries[index];
    const uint64_t cap = limits.maxEntrySize;
    // The declared size is enough to refuse the entry before anything is inflated. A prefix read
    // skips this, since it takes only the start of a large entry.
    if (strict && e.size > cap) {
      return base::Fail(base::WrapKeep(
          ErrEntryTooLarge(), "archivo " + e.name + " excede el tamaño máximo permitido (" + megabytes(cap) + ")"));
    }
    std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(zip.get(), index, 0));
    if (!f) {
      return base::Fail(base::ErrorKind::kInvalidInput,
                        "error abriendo archivo " + e.name + " dentro del zip: " + zipReason(zip.get()));
    }
    // A strict read ignores max and asks for one byte beyond the cap, because stopping exactly at
    // the cap could not tell an entry that fits from a longer one. A prefix read is cut silently
    // to the smaller of max and the cap.
    const uint64_t want = strict ? cap + 1 : std::min(max, cap);
    // Inflated straight into the answer, sized from the header (one byte
    // more, so an entry longer than it says is still seen) and on huge
    // pages when large: a sheet of a hundred thousand rows would otherwise
    // pay a page fault every 4 KiB of its text.
    std::string out;
    // With a declared size of 1000, a strict read starts with room for 1001 bytes; a prefix read
    // of 100 bytes needs only 100.
    const uint64_t hint = std::min<uint64_t>(want, e.size + 1);
    // A header may lie: what it claims is reserved only up to a bound, and
    // the rest grows as it really comes.
    base::ReserveLarge(out, static_cast<size_t>(std::min<uint64_t>(hint, uint64_t(64) << 20)));
    size_t used = 0;
    while (used < want) {
      // Reached when the data outgrows the first reservation. The capacity doubles, from 64 MiB to
      // 128 MiB for example, so a long entry needs few copies.
      if (out.capacity() == used) base::ReserveLarge(out, std::max<size_t>(out.capacity() * 2, 64 * 1024));
      const size_t room = static_cast<size_t>(std::min<uint64_t>(out.capacity() - used, want - used));
      zip_int64_t got = 0;
      // Lets libzip write into the string without zero-filling it first. The callback must return
      // the final length, so a negative result is clamped to 0, which keeps the bytes read so far,
      // and the error is handled after the call through got.
      out.resize_and_overwrite(used + room, [&](char* p, size_t) {
        got = zip_fread(f.get(), p + used, room);
        return used + static_cast<size_t>(std::max<zip_int64_t>(got, 0));
      });
      if (got < 0) {
        return base::Fail(base::ErrorKind::kInvalidInput,
                          "error leyendo contenido de " + e.name + ": " + zip_file_strerror(f.get()));
      }
      // A strict read leaves the loop here when the entry ends within the cap. libzip compares the
      // CRC on reaching the end, so a prefix read that stops earlier has not had its data checked.
      if (got == 0) break;
      used += static_cast<size_t>(got);
      inflated += static_cast<uint64_t>(got);
      // Tested after each piece rather than at the end, so an archive that expands enormously is
      // stopped soon after it crosses the limit.
      if (inflated > limits.maxTotalSize) {
        return base::Fail(base::WrapKeep(ErrTotalTooLarge(),
                                         "el contenido descomprimido del ZIP excede el límite de "
                                         "seguridad (" +
                                             megabytes(limits.maxTotalSize) + ")"));
      }
    }
    if (strict && out.size() > cap) {
      return base::Fail(base::WrapKeep(
          ErrEntryTooLarge(),
          "contenido descomprimido de " + e.name + " excede el límite de seguridad (" + megabytes(cap) + ")"));
    }
    // An entry whose real size differs from its header is broken or hostile.
    if (strict && out.size() != e.size) {
      return base::Fail(base::ErrorKind::kInvalidInput, "error leyendo contenido de " + e.name +
                                                            ": el tamaño descomprimido (" + std::to_string(out.size()) +
                                                            " bytes) no coincide con el declarado (" +
                                                            std::to_string(e.size) + " bytes)");
    }
    return out;
  }
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The destructor and the moves are defaulted here because unique_ptr needs the full Impl type,
// which the header only declares. A moved-from reader holds no Impl and can only be destroyed or
// assigned to.
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

base::Result<Reader> Reader::Open(std::string data, ReaderLimits limits) {
  auto impl = std::make_unique<Impl>();
  // The bytes must be in their final place before libzip gets a pointer to them. Impl stays at one
  // heap address, so the pointer holds even for a short string stored inside the object, and when
  // the Reader is moved.
  impl->data = std::move(data);
  impl->limits = limits;
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(impl->data.data(), impl->data.size(), 0, &ze);
  if (!src) return base::Fail(libzipError(&ze));
  impl->zip.reset(zip_open_from_source(src, ZIP_RDONLY, &ze));
  if (!impl->zip) {
    // On success the archive owns the source, but after a failed open it still belongs to the
    // caller and would leak without this.
    zip_source_free(src);
    return base::Fail(libzipError(&ze));
  }
  zip_error_fini(&ze);
  QV_TRY(impl->list());
  return Reader(std::move(impl));
}

base::Result<Reader> Reader::OpenFile(const std::string& path, ReaderLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  int code = 0;
  impl->zip.reset(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!impl->zip) {
    zip_error_t ze;
    // zip_open reports a bare code, so it is put in a zip_error_t to go through the same mapping
    // to kind and message as Open.
    zip_error_init_with_code(&ze, code);
    return base::Fail(libzipError(&ze));
  }
  QV_TRY(impl->list());
  return Reader(std::move(impl));
}

const std::vector<EntryInfo>& Reader::Entries() const { return impl_->entries; }

// A linear search over the list, so a caller looking up many names in a big archive pays for a
// scan each time.
std::optional<size_t> Reader::Find(std::string_view name) const {
  for (size_t i = 0; i < impl_->entries.size(); ++i) {
    if (impl_->entries[i].name == name) return i;
  }
  return std::nullopt;
}

base::Result<std::string> Reader::Read(size_t index) { return impl_->read(index, 0, true); }

base::Result<std::string> Reader::Read(std::string_view name) {
  auto i = Find(name);
  if (!i) return base::Fail(base::ErrorKind::kNotFound, "el ZIP no contiene " + std::string(name));
  return impl_->read(*i, 0, true);
}

base::Result<std::string> Reader::ReadPrefix(size_t index, size_t max) { return impl_->read(index, max, false); }

base::Result<Reader::ChunkFn> Reader::Stream(size_t index) {
  Impl* im = impl_.get();
  if (index >= im->entries.size()) return base::Fail(base::ErrorKind::kInternal, "entrada ZIP inexistente");
  const EntryInfo& e = im->entries[index];
  const uint64_t cap = im->limits.maxEntrySize;
  if (e.size > cap) {
    return base::Fail(base::WrapKeep(
        ErrEntryTooLarge(), "archivo " + e.name + " excede el tamaño máximo permitido (" + megabytes(cap) + ")"));
  }
  std::shared_ptr<zip_file_t> f(zip_fopen_index(im->zip.get(), index, 0), FileCloser{});
  if (!f)
    return base::Fail(base::ErrorKind::kInvalidInput,
                      "error abriendo archivo " + e.name + " dentro del zip: " + zipReason(im->zip.get()));
  auto read = std::make_shared<uint64_t>(0);
  // std::function may be copied, so the copies share the open entry and the counter and continue
  // from the same position. im points to the Impl and not to the Reader, so it stays valid if the
  // Reader is moved, but not once the Impl is destroyed.
  return ChunkFn([im, f, read, index](char* buf, size_t n) -> base::Result<size_t> {
    const EntryInfo& e = im->entries[index];
    const uint64_t cap = im->limits.maxEntrySize;
    // One byte past the cap is asked for, so an entry longer than it says is seen.
    const uint64_t room = std::min<uint64_t>(n, cap + 1 - std::min(*read, cap + 1));
    // Example with a cap of 100 and n of 64: the first call may read 64 bytes, the next at most
    // 37, and a sum of 101 fails below. After that room is 0 and each further call fails the same
    // way.
    zip_int64_t got = room == 0 ? 0 : zip_fread(f.get(), buf, room);
    if (got < 0)
      return base::Fail(base::ErrorKind::kInvalidInput,
                        "error leyendo contenido de " + e.name + ": " + zip_file_strerror(f.get()));
    *read += static_cast<uint64_t>(got);
    im->inflated += static_cast<uint64_t>(got);
    if (*read > cap) {
      return base::Fail(base::WrapKeep(
          ErrEntryTooLarge(),
          "contenido descomprimido de " + e.name + " excede el límite de seguridad (" + megabytes(cap) + ")"));
    }
    if (im->inflated > im->limits.maxTotalSize) {
      return base::Fail(base::WrapKeep(ErrTotalTooLarge(),
                                       "el contenido descomprimido del ZIP excede el límite de "
                                       "seguridad (" +
                                           megabytes(im->limits.maxTotalSize) + ")"));
    }
    // The size is compared only at the end, so a caller must read until it gets 0 before relying
    // on the data. An n of 0 also lands here, so buf needs room while data remains.
    if (got == 0 && *read != e.size) {
      return base::Fail(base::ErrorKind::kInvalidInput,
                        "error leyendo contenido de " + e.name + ": el tamaño descomprimido (" + std::to_string(*read) +
                            " bytes) no coincide con el declarado (" + std::to_string(e.size) + " bytes)");
    }
    return static_cast<size_t>(got);
  });
}

}  // namespace qv::archive
