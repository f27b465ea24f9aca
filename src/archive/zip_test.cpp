/*
 * Checks the ZIP writer and reader against each other, against fixed byte offsets of the ZIP
 * format and against archives that libzip builds. Writer tests push strings or a pull callback
 * through a Writer, close it and open the collected bytes with Reader. Reader tests patch chosen
 * bytes or set tight limits to reach one refusal at a time. Opening judges names, repeats and the
 * entry count, while size limits and damaged content show up on reading an entry.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "archive/zip.h"
#include "support/libzip_archive.h"

namespace qv::archive {
namespace {

namespace fs = std::filesystem;

// Little-endian: bytes 0x14, 0x03 give 0x0314. The unsigned char casts stop a byte of 0x80 or more
// from being sign-extended. The caller ensures that at + 1 lies inside b.
uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// Every byte value in a pattern that deflate cannot shrink to nothing.
std::string sample(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    // The fixed seed makes equal lengths give equal bytes. The low bits of such a generator repeat
    // quickly, so the byte is taken from bits 16 to 23.
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

class TempDir {
 public:
  // The process id keeps test processes running side by side apart. Instances within one process
  // share the directory, so only one may live at a time.
  TempDir() : path_(fs::temp_directory_path() / ("qv-archive-" + std::to_string(getpid()))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name, std::string_view content) const {
    auto p = path_ / name;
    // The stream is a temporary, closed at the end of this statement, so the bytes are written
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

 private:
  fs::path path_;
};

TEST(ZipWriter, DeterministicArchivesKeepTheirLevel) {
  const std::string text = std::string(200 * 1024, 'a') + sample(64 * 1024);
  auto build = [&](int level) {
    std::string out;
    Writer w = Writer::ToString(out, {.deterministic = true, .level = level});
    EXPECT_TRUE(w.AddBytes("LE.txt", text));
    EXPECT_TRUE(w.Close());
    return out;
  };
  const std::string fast = build(1), fast2 = build(1), standard = build(6), stored = build(0);
  EXPECT_EQ(fast, fast2);
  EXPECT_NE(fast, standard);
  EXPECT_EQ(standard, *ZipEntries({{"LE.txt", text}}));  // 6 stays the default
  EXPECT_GT(stored.size(), text.size());                 // level 0 stores
  for (const std::string* z : {&fast, &standard, &stored}) {
    auto r = Reader::Open(*z);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r->Read(0), text);
  }
}

TEST(ZipWriter, DeterministicArchivesAreByteStableAndReadable) {
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"LE2010006660320240100140400021112.txt", "1|2|3\r\n"},
      {"carpeta/ñandú.xml", "<a/>"},
      {"vacío.bin", ""},
      {"grande.bin", sample(300 * 1024)},
  };
  auto a = ZipEntries(entries);
  ASSERT_TRUE(a) << a.error().message();
  auto b = ZipEntries(entries);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);

  // The format's fixed points: data descriptor flag, deflate, dated
  // 1980-01-01 00:00 (a valid DOS date), no extra field; UTF-8 flag only
  // where the name needs it.
  EXPECT_EQ(a->substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(le16(*a, 6), 0x0008);  // flags
  EXPECT_EQ(le16(*a, 8), 8);       // deflate
  EXPECT_EQ(le16(*a, 10), 0);      // time
  // A DOS date holds the day in bits 0 to 4, the month in bits 5 to 8 and the years since 1980
  // above: 1 * 32 + 1 = 0x21.
  EXPECT_EQ(le16(*a, 12), 0x21);   // date: day 1, month 1, year 1980 + 0
  EXPECT_EQ(le16(*a, 28), 0);      // extra length
  // Made by Unix with a regular file's 0644 mode, whatever the machine.
  const size_t central = a->find(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  EXPECT_EQ(le16(*a, central + 4), 0x0314);                                  // made by: Unix, 2.0
  EXPECT_EQ(le16(*a, central + 40), 0100644);                                // external attributes, high half
  // Starting four bytes on skips the signature just found, which the search would otherwise return
  // again. The 0x0808 below joins the UTF-8 bit 0x0800 and the descriptor bit 0x0008.
  const size_t second = a->find(std::string("PK\x01\x02", 4), central + 4);  // carpeta/ñandú.xml
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(le16(*a, second + 8), 0x0808);  // its UTF-8 name flagged

  // The same archive whatever the modification times handed in.
  std::string c;
  Writer w = Writer::ToString(c, {.deterministic = true});
  for (const auto& [name, data] : entries)
    ASSERT_TRUE(w.AddBytes(name, data, base::SysTime(std::chrono::hours(500000))));
  ASSERT_TRUE(w.Close());
  EXPECT_EQ(c, *a);

  auto r = Reader::Open(*a);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Entries().size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(r->Entries()[i].name, entries[i].first);
    EXPECT_EQ(r->Entries()[i].size, entries[i].second.size());
    auto got = r->Read(entries[i].first);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, entries[i].second);
  }
}

TEST(ZipWriter, StreamsFromSourcesAndDatesEntries) {
  const std::string big = sample(200 * 1024);
  std::string out;
  size_t pieces = 0;
  Writer w(
      [&](std::string_view bytes) {
        ++pieces;
        out.append(bytes);
        return base::Status();
      },
      {});
  size_t pos = 0;
  ASSERT_TRUE(w.AddFromSource("trozos.bin", [&](char* buf, size_t size) -> base::Result<size_t> {
    // Given a large enough buffer, the 204800 bytes go out as 204 pieces of 1000 and one of 800.
    // After that n is 0, the only sign of the end this source gives.
    const size_t n = std::min<size_t>({size, 1000, big.size() - pos});
    std::memcpy(buf, big.data() + pos, n);
    pos += n;
    return n;
  }));
  const base::SysTime when = base::SysTime(std::chrono::seconds(1718000000));
  ASSERT_TRUE(w.AddBytes("fechado.txt", "x", when));
  ASSERT_TRUE(w.Close());
  EXPECT_GT(pieces, 3u);  // written as it went, not at the end

  auto r = Reader::Open(out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Read("trozos.bin").value_or(""), big);
  zip_error_t ze;
  zip_error_init(&ze);
  // libzip reads the date back as a second implementation. The 0 leaves the buffer owned by out,
  // which must outlive z.
  zip_source_t* src = zip_source_buffer_create(out.data(), out.size(), 0, &ze);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &ze);
  ASSERT_NE(z, nullptr);
  zip_stat_t st;
  ASSERT_EQ(zip_stat(z, "fechado.txt", 0, &st), 0);
  // DOS times count in steps of two seconds, so the stored time may differ by that much.
  EXPECT_LE(std::abs(st.mtime - std::chrono::system_clock::to_time_t(when)), 2);
  zip_discard(z);
  zip_error_fini(&ze);
}

TEST(ZipWriter, AFailingSourceAbortsTheStream) {
  std::string out;
  Writer w = Writer::ToString(out);
  ASSERT_TRUE(w.AddBytes("primero.txt", "uno"));
  int calls = 0;
  auto st = w.AddFromSource("segundo.txt", [&](char* buf, size_t) -> base::Result<size_t> {
    // The first call yields one byte and the second fails, so the error strikes after the entry
    // has begun.
    if (calls++ == 0) {
      buf[0] = 'x';
      return size_t{1};
    }
    return base::Fail(base::ErrorKind::kInternal, "disco desconectado");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "leyendo contenido de segundo.txt: disco desconectado");
  // Nothing more is written and the archive never gets its directory.
  const size_t written = out.size();
  EXPECT_FALSE(w.AddBytes("tercero.txt", "tres"));
  // The first failure sticks: the later add and Close fail too, and Close repeats its message.
  auto closed = w.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), st.error().message());
  EXPECT_EQ(out.size(), written);
  EXPECT_FALSE(Reader::Open(out));

  // A failing sink stops it the same way.
  int sinkCalls = 0;
  Writer broken([&](std::string_view) -> base::Status {
    // The first write passes and the second is refused. The sample hardly shrinks, so AddBytes
    // itself must reach that second write.
    if (++sinkCalls > 1) return base::Fail(base::ErrorKind::kInternal, "conexión cerrada");
    return {};
  });
  EXPECT_FALSE(broken.AddBytes("a.txt", sample(100000)));
  EXPECT_FALSE(broken.Close());
}

TEST(ZipWriter, RefusesNamesAReaderWouldRefuse) {
  std::string out;
  Writer w = Writer::ToString(out, {.deterministic = true});
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../b", "a\\b", "C:x", "a//b", "./a", "a\nb"}) {
    EXPECT_FALSE(w.AddBytes(bad, "x")) << bad;
  }
  ASSERT_TRUE(w.AddBytes("a/b.txt", "x"));
  EXPECT_FALSE(w.AddBytes("a/b.txt", "y"));  // twice
  // A refused name is the caller's mistake; the archive stays usable.
  ASSERT_TRUE(w.AddBytes("c.txt", "z"));
  ASSERT_TRUE(w.Close());
  auto r = Reader::Open(out);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Entries().size(), 2u);
}

// Archives built by libzip itself, so the reader is shown other writers'
// archives (and names ours refuses to write).
using qv::testing::LibzipArchive;
std::string libzipArchive(const std::vector<std::pair<std::string, std::string>>& entries) {
  return LibzipArchive(entries);
}

TEST(ZipReader, RefusesDangerousNamesAndTooManyEntries) {
  for (const char* bad : {"../fuera.txt", "/abs.txt", "a\\b.txt", "x/../../y"}) {
    // The harmless entry comes first: one bad name further on refuses the whole archive instead of
    // being skipped.
    auto r = Reader::Open(libzipArchive({{"ok.txt", "1"}, {bad, "2"}}));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), std::string("nombre de entrada ZIP no permitido: ") + bad);
    EXPECT_TRUE(r.error().Is(ErrUnsafeEntryName())) << bad;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kInvalidInput);
  }
  // Two entries with one name: rename the second in both headers.
  std::string twice = libzipArchive({{"a.txt", "1"}, {"b.txt", "2"}});
  // libzip by default adds no second entry under an existing name, so the bytes are changed
  // afterwards. The new name has the same length, which keeps the offsets valid. The loop reaches
  // both the local header and the central directory.
  for (size_t p = twice.find("b.txt"); p != std::string::npos; p = twice.find("b.txt", p + 1)) twice[p] = 'a';
  auto d = Reader::Open(twice);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "entrada ZIP repetida: a.txt");
  EXPECT_TRUE(d.error().Is(ErrRepeatedEntry()));
  EXPECT_EQ(d.error().kind(), base::ErrorKind::kInvalidInput);

  auto many = Reader::Open(libzipArchive({{"1", ""}, {"2", ""}, {"3", ""}}), {.maxEntries = 2});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "el ZIP tiene más de 2 entradas");
  EXPECT_TRUE(many.error().Is(ErrTooManyEntries()));
  EXPECT_EQ(many.error().kind(), base::ErrorKind::kTooLarge);
  EXPECT_TRUE(Reader::Open(libzipArchive({{"1", ""}, {"2", ""}}), {.maxEntries = 2}));

  EXPECT_FALSE(Reader::Open("no es un zip"));
}

TEST(ZipReader, TellsLinksAndFoldersByTheirAttributes) {
  // The first entry a Unix symbolic link, the second a folder.
  const std::string bytes =
      LibzipArchive({{"enlace", "/etc/passwd"}, {"carpeta", ""}, {"dato.txt", "x"}}, [](zip_t* z) {
        // The Unix mode sits in the upper 16 bits: type 0120000 is a link, 040000 a folder. The u
        // suffix is needed because the shifted link mode exceeds a signed int. The folder's name
        // has no trailing slash to give it away.
        zip_file_set_external_attributes(z, 0, 0, ZIP_OPSYS_UNIX, 0120777u << 16);
        zip_file_set_external_attributes(z, 1, 0, ZIP_OPSYS_UNIX, 040755u << 16);
      });
  auto r = Reader::Open(bytes);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Entries().size(), 3u);
  EXPECT_TRUE(r->Entries()[0].isSymlink);
  EXPECT_TRUE(r->Entries()[1].isDir);
  EXPECT_FALSE(r->Entries()[2].isSymlink || r->Entries()[2].isDir);
}

TEST(ZipReader, CapsEachEntryAndTheWholeArchive) {
  const std::string mib(1 << 20, 'a');
  auto zip = ZipEntries({{"uno.txt", mib}, {"dos.txt", mib}, {"tres.txt", mib}});
  ASSERT_TRUE(zip);

  // Declared size: refused before inflating.
  auto small = Reader::Open(*zip, {.maxEntrySize = (1 << 20) - 1});
  ASSERT_TRUE(small);
  auto declared = small->Read("uno.txt");
  ASSERT_FALSE(declared);
  EXPECT_TRUE(declared.error().Is(ErrEntryTooLarge()));
  EXPECT_EQ(declared.error().kind(), base::ErrorKind::kTooLarge);
  EXPECT_EQ(declared.error().message(), "archivo uno.txt excede el tamaño máximo permitido (0 MB)");

  // An entry that declares less than it holds: stopped while inflating.
  std::string lying = *zip;
  // Patch the declared size (central directory) of the first entry to 10 bytes.
  const size_t cd = lying.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(cd, std::string::npos);
  // The uncompressed size is a four-byte little-endian field at offset 24 of the central record.
  // Declaring 10 passes the limit of 1000 below, so only the count kept while inflating can catch
  // the real 1048576.
  lying[cd + 24] = 10;
  lying[cd + 25] = lying[cd + 26] = lying[cd + 27] = 0;
  auto lr = Reader::Open(lying, {.maxEntrySize = 1000});
  ASSERT_TRUE(lr);
  auto inflated = lr->Read("uno.txt");
  ASSERT_FALSE(inflated);
  EXPECT_TRUE(inflated.error().Is(ErrEntryTooLarge()));
  EXPECT_EQ(inflated.error().message(), "contenido descomprimido de uno.txt excede el límite de seguridad (0 MB)");

  // The whole archive's inflated bytes.
  auto total = Reader::Open(*zip, {.maxTotalSize = (2 << 20) + 10});
  ASSERT_TRUE(total);
  EXPECT_TRUE(total->Read("uno.txt"));
  EXPECT_TRUE(total->Read("dos.txt"));
  auto third = total->Read("tres.txt");
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(ErrTotalTooLarge()));
  EXPECT_EQ(third.error().kind(), base::ErrorKind::kTooLarge);

  // A prefix reads only what is asked.
  auto prefix = Reader::Open(*zip);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->ReadPrefix(0, 5).value_or(""), "aaaaa");
  EXPECT_FALSE(prefix->Read("no-existe.txt"));
}

TEST(ZipReader, ReportsCorruptContent) {
  auto zip = ZipEntries({{"dato.txt", sample(5000)}});
  ASSERT_TRUE(zip);
  std::string bad = *zip;
  // The local header takes 30 bytes and the name 8, with no extra field, so the data starts at 38
  // and this is its byte 100. XOR with a nonzero value is certain to change it.
  bad[30 + 8 + 100] ^= 0x55;  // inside the deflated data
  auto r = Reader::Open(bad);
  ASSERT_TRUE(r);
  auto got = r->Read("dato.txt");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("error leyendo contenido de dato.txt: ")) << got.error().message();
}

TEST(ZipReader, OpensFiles) {
  // Declared first and so destroyed last, after the reader, which may still have the file open.
  TempDir dir;
  auto zip = ZipEntries({{"a.txt", "hola"}});
  ASSERT_TRUE(zip);
  const std::string path = dir.file("a.zip", *zip);
  auto r = Reader::OpenFile(path);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Read("a.txt").value_or(""), "hola");
  EXPECT_FALSE(Reader::OpenFile(path + ".falta"));
}

}  // namespace
}  // namespace qv::archive
