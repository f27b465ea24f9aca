/*
 * Exercises the file manager against real folders on disk: where documents are filed, how they are
 * found again, which paths are refused, and how zips are streamed. Each test works in a temporary
 * folder of its own, so neither files nor an index carry over from one test to the next. Most
 * tests start from the same voucher and change only the fields they are about. The index tests put
 * files on disk behind the manager's back and then read its listing counter, which tells an answer
 * from memory apart from a fresh look at the disk. The zip tests collect the streamed bytes in a
 * string and open that string as an archive.
 */
#include "filemanager/file_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "archive/zip.h"
#include "base/fileutil.h"
#include "support/temp_dir.h"

namespace qv::filemanager {

// How many times the manager listed a folder from disk.
class FileManagerTestPeer {
 public:
  // The counter is read under the shared side of indexMu_, so it can be taken while other threads
  // use the index.
  static int64_t FolderListings(const FileManager& fm) {
    base::ReaderLock rl(fm.indexMu_);
    return fm.listings_;
  }
};

}  // namespace qv::filemanager

namespace qv::filemanager {
namespace {

namespace fs = std::filesystem;
using records::Comprobante;
using records::DownloadedFile;

struct TempDir : testutil::TempDir {
  TempDir() : testutil::TempDir("qv_fm_") {}
};

// Masks the mode down to the permission bits, dropping the file type. A path that cannot be read
// gives 0, which matches none of the modes the tests expect, so a missing file shows up as a
// failed comparison.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A file that cannot be read becomes "<absent>", a text no test writes, so it can't be confused
// with an empty file.
std::string readAll(const fs::path& p) { return base::ReadFile(p).value_or("<absent>"); }

// Writes straight to disk without telling the manager, so its index can learn of the file only by
// listing the folder. Parent folders are made first because a stream does not create them.
void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The baseline most cases edit. RUC is the number that goes into the file name, here
// 20100070970-01-F001-123, while EmpresaRUC and EmpresaRazon name the company folder. Libro "2"
// files under Compras and "1" under Ventas.
Comprobante voucher() {
  Comprobante c;
  c.RUC = "20100070970";
  c.Tipo = "01";
  c.Serie = "F001";
  c.Numero = "123";
  c.Libro = "2";
  c.Periodo = "202401";
  c.RazonSocial = "PROVEEDOR SAC";
  c.EmpresaRUC = "20512345678";
  c.EmpresaRazon = "MI EMPRESA S.A.C.";
  return c;
}

// An empty name makes the manager build one from the voucher, which is how most cases here use it.
DownloadedFile file(std::string name, std::string content) {
  DownloadedFile f;
  f.FileName = std::move(name);
  f.Content = std::move(content);
  return f;
}

TEST(FileManager, MakesMissingFoldersAndKeepsTheModeOfExistingOnes) {
  TempDir root;
  struct Case {
    const char* name;
    int existing_mode;  // -1: missing
    unsigned want;
  };
  // The missing path is two levels deep, so New has to make the parent as well.
  for (const Case& c : {Case{"nueva/descargas", -1, 0755}, Case{"cuenta", 0700, 0700}, Case{"grupo", 0750, 0750}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root.path() / c.name;
    if (c.existing_mode >= 0) {
      // The mode create_directories gives depends on the umask, so chmod sets the exact bits that
      // New must then leave alone.
      fs::create_directories(dir);
      ::chmod(dir.c_str(), static_cast<mode_t>(c.existing_mode));
    }
    auto fm = FileManager::New(dir);
    EXPECT_EQ(fm->BaseDir(), dir);
    EXPECT_EQ(modeOf(dir), c.want);
  }
}

TEST(FileManager, FilesDocumentsUnderTheirFolderAndName) {
  TempDir root;
  auto fm = FileManager::New(root.path());
  // Ends in a slash because the expected part is appended to it as plain text.
  const std::string cpe = (root.path() / "APP DESCARGAS" / "CPE").string() + "/";
  struct Case {
    const char* what;
    // Runs on a fresh voucher and a nameless file, so one case's changes never reach the next.
    std::function<void(Comprobante&, DownloadedFile&)> edit;
    // Without a file name the kind decides the extension: .xml, or .zip when IsZip is set, for
    // XML, .pdf for PDF, .bin for DESC, and .zip with an "R-" in front for CDR. A CDR that brings
    // its own name gets the "R-" too, unless the name already starts with it in either case or
    // ends in -CDR.XML.
    std::string kind;
    std::string want;  // below CPE
  } cases[] = {
      {"purchase xml", [](auto&, auto& f) { f.FileName = "20100070970-01-F001-123.xml"; }, "XML",
       "20512345678 MI EMPRESA S.A.C./Compras/202401/20100070970-01-F001-123.xml"},
      {"no owner, no names, no period",
       [](auto& c, auto&) { c.EmpresaRUC = c.RUC = c.EmpresaRazon = c.RazonSocial = c.Periodo = ""; }, "PDF",
       "SIN_RUC EMPRESA/Compras/VARIOS/-01-F001-123.pdf"},
      {"period with a slash", [](auto& c, auto&) { c.Periodo = "2024/01"; }, "PDF",
       "20512345678 MI EMPRESA S.A.C./Compras/202401/20100070970-01-F001-123.pdf"},
      {"period with a hyphen", [](auto& c, auto&) { c.Periodo = "2024-01"; }, "PDF",
       "20512345678 MI EMPRESA S.A.C./Compras/2024-01/20100070970-01-F001-123.pdf"},
      {"period '..' is VARIOS", [](auto& c, auto&) { c.Periodo = " .. "; }, "PDF",
       "20512345678 MI EMPRESA S.A.C./Compras/VARIOS/20100070970-01-F001-123.pdf"},
      {"period '.' is VARIOS", [](auto& c, auto&) { c.Periodo = "."; }, "PDF",
       "20512345678 MI EMPRESA S.A.C./Compras/VARIOS/20100070970-01-F001-123.pdf"},
      {"sheet RXH", [](auto& c, auto&) { c.SheetName = "RXH"; }, "PDF",
       "20512345678 MI EMPRESA S.A.C./RxH/202401/20100070970-01-F001-123.pdf"},
      {"type 2 is a fee receipt", [](auto& c, auto&) { c.Tipo = "2"; }, "PDF",
       "20512345678 MI EMPRESA S.A.C./RxH/202401/20100070970-2-F001-123.pdf"},
      {"sales", [](auto& c, auto&) { c.Libro = "1"; }, "XML",
       "20512345678 MI EMPRESA S.A.C./Ventas/202401/20100070970-01-F001-123.xml"},
      {"zipped xml", [](auto&, auto& f) { f.IsZip = true; }, "XML",
       "20512345678 MI EMPRESA S.A.C./Compras/202401/20100070970-01-F001-123.zip"},
      {"desc", [](auto&, auto&) {}, "DESC", "20512345678 MI EMPRESA S.A.C./Compras/202401/20100070970-01-F001-123.bin"},
      {"cdr without name", [](auto&, auto&) {}, "CDR",
       "20512345678 MI EMPRESA S.A.C./Compras/202401/R-20100070970-01-F001-123.zip"},
      {"cdr gets R-", [](auto&, auto& f) { f.FileName = "20100070970-01-F001-123.xml"; }, "CDR",
       "20512345678 MI EMPRESA S.A.C./Compras/202401/R-20100070970-01-F001-123.xml"},
      {"cdr r- kept", [](auto&, auto& f) { f.FileName = "r-x.zip"; }, "CDR",
       "20512345678 MI EMPRESA S.A.C./Compras/202401/r-x.zip"},
      {"cdr -CDR.XML kept", [](auto&, auto& f) { f.FileName = "x-CDR.XML"; }, "CDR",
       "20512345678 MI EMPRESA S.A.C./Compras/202401/x-CDR.XML"},
      {"folders in front, either separator", [](auto&, auto& f) { f.FileName = "a\\b/../c\\doc.pdf"; }, "PDF",
       "20512345678 MI EMPRESA S.A.C./Compras/202401/doc.pdf"},
      {"name '..' is the default", [](auto&, auto& f) { f.FileName = "x/.."; }, "PDF",
       "20512345678 MI EMPRESA S.A.C./Compras/202401/20100070970-01-F001-123.pdf"},
      {"control characters dropped", [](auto&, auto& f) { f.FileName = "fac\ttura\n.pdf"; }, "PDF",
       "20512345678 MI EMPRESA S.A.C./Compras/202401/factura.pdf"},
      {"forbidden characters dropped", [](auto& c, auto&) { c.EmpresaRazon = " A<B>|C*? "; }, "PDF",
       "20512345678 ABC/Compras/202401/20100070970-01-F001-123.pdf"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Comprobante c = voucher();
    DownloadedFile f = file("", "contenido");
    tc.edit(c, f);
    // Several cases resolve to the same path, so a save must also succeed where a file already
    // stands.
    auto path = fm->SaveDownloadedFile(c, f, tc.kind);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, cpe + tc.want);
    EXPECT_EQ(readAll(*path), "contenido");
    EXPECT_EQ(modeOf(*path), 0644u);
    // BuildDirectoryPath must name the very folder a save uses, since the index tests rely on it
    // to place their files.
    EXPECT_EQ(fs::path(*path).parent_path().string(), fm->BuildDirectoryPath(c));
  }
}

// The extra zip takes its name from the voucher and not from the PDF's own file name.
TEST(FileManager, KeepsTheOriginalZipBesideNonXMLDocuments) {
  TempDir root;
  auto fm = FileManager::New(root.path());
  DownloadedFile pdf = file("", "%PDF");
  pdf.OriginalZip = "PKzip";
  auto path = fm->SaveDownloadedFile(voucher(), pdf, "PDF");
  ASSERT_TRUE(path);
  const fs::path folder = fs::path(*path).parent_path();
  EXPECT_EQ(readAll(folder / "20100070970-01-F001-123.zip"), "PKzip");

  // An XML save writes no second file even though OriginalZip is set. The number 9 gives this
  // voucher its own names, so the zip left by the PDF above can't be taken for it.
  DownloadedFile xml = file("", "<x/>");
  xml.OriginalZip = "PKother";
  Comprobante other = voucher();
  other.Numero = "9";
  ASSERT_TRUE(fm->SaveDownloadedFile(other, xml, "XML"));
  EXPECT_FALSE(fs::exists(folder / "20100070970-01-F001-9.zip"));
}

TEST(FileManager, ConfinesEveryPathToTheTree) {
  TempDir root;
  const fs::path base = root.path() / "descargas";
  auto fm = FileManager::New(base);
  fs::create_directories(root.path() / "fuera");
  // One link leads out of the tree and the other stays inside, which shows that a link is judged
  // by where it ends and not for being a link.
  fs::create_directory_symlink(root.path() / "fuera", base / "enlace");
  fs::create_directories(base / "dentro");
  fs::create_directory_symlink(base / "dentro", base / "enlace-interno");
  const std::string upper = (root.path() / "DESCARGAS" / "a.pdf").string();
  struct Case {
    std::string path;
    // A path must lie strictly below the base, so the base itself is refused. "..b" passes because
    // it is an ordinary name and not a step up. "a/../b.pdf" passes although "a" was never
    // created, so the parts of a path need not exist.
    bool ok;
  } cases[] = {
      {base.string(), false},
      {(base / ".").string(), false},
      {root.path().string(), false},
      {(base / ".." / "fuera" / "x").string(), false},
      {(base / "a" / ".." / ".." / "x").string(), false},
      {"/etc/passwd", false},
      {(base / "enlace" / "x.pdf").string(), false},
      {upper, false},  // names compare case-sensitively
      {(base / "a" / "b.pdf").string(), true},
      {(base / "a" / ".." / "b.pdf").string(), true},
      {(base / "..b").string(), true},
      {(base / "enlace-interno" / "x.pdf").string(), true},
  };
  for (const auto& c : cases) {
    auto r = fm->EnsureWithinBase(c.path);
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    // The message is looked at only after a refusal, because error() may not be asked of a result
    // that holds a value.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message(), kOutsideBaseMessage) << c.path;
    }
  }

  // A company folder that is a link out of the tree receives nothing.
  Comprobante c = voucher();
  // Has to match the folder the voucher maps to exactly. Otherwise the save would create a fresh
  // folder beside the link and the test would prove nothing.
  const fs::path company = base / "APP DESCARGAS" / "CPE" / "20512345678 MI EMPRESA S.A.C.";
  fs::create_directories(company.parent_path());
  fs::create_directory_symlink(root.path() / "fuera", company);
  auto saved = fm->SaveDownloadedFile(c, file("x.pdf", "data"), "PDF");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), kOutsideBaseMessage);
  // An empty folder shows that the refusal came before the Compras and 202401 levels were made
  // behind the link, and before any temporary file.
  EXPECT_TRUE(fs::is_empty(root.path() / "fuera"));
}

TEST(FileManager, RewriteReplacesTheFileInOneStep) {
  TempDir root;
  const fs::path target = root.path() / "doc.xml";
  // Both versions have the same length, 256 KiB, and each consists of one letter, so a mixture or
  // a short read equals neither.
  const std::string a(256 << 10, 'a');
  const std::string b(256 << 10, 'b');
  // The first version is in place before the reader starts, so a failed open later can only mean
  // that a rewrite left a gap.
  ASSERT_TRUE(base::WriteFileAtomic(target, a, 0644));
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0}, partial{0}, reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // Opens the name anew on each pass, so the reads fall at different moments of the rewrites.
      std::ifstream in(target, std::ios::binary);
      if (!in) {
        ++missing;
        continue;
      }
      std::string got((std::istreambuf_iterator<char>(in)), {});
      if (got != a && got != b) ++partial;
      ++reads;
    }
  });
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(base::WriteFileAtomic(target, i % 2 ? a : b, 0644));
  while (reads.load() < 20) std::this_thread::yield();
  // Set only after at least 20 completed reads, so the zero counts below can't come from a reader
  // thread that started too late.
  stop = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(partial.load(), 0);
  EXPECT_EQ(modeOf(target), 0644u);
  // No temporary file is left behind.
  int files = 0;
  // The one file left is the target, so 41 writes left nothing beside it.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(FileManagerIndex, FindsFiledDocumentsByTheirNames) {
  TempDir root;
  auto fm = FileManager::New(root.path());
  Comprobante c = voucher();
  const fs::path folder = fm->BuildDirectoryPath(c);
  // The padded number 00000123 and the plain 123 below belong to the same voucher, so a query for
  // 123 has two candidates to choose from.
  writeFile(folder / "20100070970-01-F001-00000123.zip", "PKzip");
  writeFile(folder / "20100070970-01-F001-123.xml", "<xml/>");
  writeFile(folder / "R-20100070970-01-F001-123.zip", "PKcdr");
  // The "R-" in front keeps this from counting as the voucher's PDF, and the extension keeps it
  // from counting as its CDR. The PDF query for number 123 below therefore finds nothing.
  writeFile(folder / "R-20100070970-01-F001-123.pdf", "not a cdr");
  writeFile(folder / "x-20100070970-07-F001-5.pdf", "%PDF");  // identity found in the second part
  writeFile(folder / "20100070970-01-F001-7.zip", "PKonly");
  writeFile(folder / "20100070970-01-F001-8.pdf", "");
  // Notes filed by older versions under SUNAT's query type.
  writeFile(folder / "R-20100070970-F7-F001-6.zip", "PKcdr");
  writeFile(folder / "20100070970-b8-B001-2.pdf", "%PDF");

  struct Case {
    // The query is matched by meaning and not by text: type "1" finds 01, "f001" finds F001 and
    // "000123" finds 123. F7 and 07 stand for each other, as do b8 and 8, whichever side uses
    // which.
    std::string tipo, serie, numero, kind;
    std::optional<std::string> want;
  } cases[] = {
      {"1", "f001", "000123", "XML", "20100070970-01-F001-123.xml"},  // .xml wins over .zip
      {"01", "F001", "123", "CDR", "R-20100070970-01-F001-123.zip"},
      {"01", "F001", "123", "PDF", std::nullopt},
      {"F7", "F001", "5", "PDF", "x-20100070970-07-F001-5.pdf"},
      {"01", "F001", "7", "XML", "20100070970-01-F001-7.zip"},
      {"01", "F001", "8", "PDF", std::nullopt},  // empty file
      {"07", "F001", "6", "CDR", "R-20100070970-F7-F001-6.zip"},
      {"8", "B001", "2", "PDF", "20100070970-b8-B001-2.pdf"},
      {"01", "F001", "123", "DESC", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tipo + "-" + tc.serie + "-" + tc.numero + " " + tc.kind);
    // Company and period stay those of c, so all the cases look in the same folder.
    Comprobante q = c;
    q.Tipo = tc.tipo;
    q.Serie = tc.serie;
    q.Numero = tc.numero;
    auto found = fm->FindExistingFile(q, tc.kind);
    if (!tc.want) {
      EXPECT_FALSE(found);
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, (folder / *tc.want).string());
    }
  }
  // Nine lookups, three of them misses, cost one listing. A miss must be answered from the index
  // too, without going back to the disk.
  EXPECT_EQ(FileManagerTestPeer::FolderListings(*fm), 1);

  // Another program's copy is not seen until a new manager lists the folder.
  writeFile(folder / "20100070970-01-F001-9.xml", "<xml/>");
  c.Numero = "9";
  // The folder is already indexed, so the file just written stays unknown to this manager, while a
  // new one starts without an index and finds it.
  EXPECT_FALSE(fm->FindExistingFile(c, "XML"));
  EXPECT_TRUE(FileManager::New(root.path())->FindExistingFile(c, "XML"));
}

TEST(FileManagerIndex, OwnWritesAreIndexedWithTheirLatestSize) {
  TempDir root;
  auto fm = FileManager::New(root.path());
  Comprobante c = voucher();
  // The folder does not exist yet: indexed and empty.
  EXPECT_FALSE(fm->FindExistingFile(c, "XML"));
  // The lookup above has already indexed the folder as empty. From here on the manager can know of
  // these files only because its own saves update the index.
  ASSERT_TRUE(fm->SaveDownloadedFile(c, file("", ""), "XML"));
  EXPECT_FALSE(fm->FindExistingFile(c, "XML"));  // empty files are never present
  // Goes to the same path as the empty file before it, so the index must replace the old size of 0
  // with 10, the length of "<Invoice/>".
  ASSERT_TRUE(fm->SaveDownloadedFile(c, file("", "<Invoice/>"), "XML"));
  auto found = fm->FindExistingFile(c, "XML");
  ASSERT_TRUE(found);

  // Both kinds are asked for but no CDR was saved. A kind without a file adds no result.
  auto results = fm->FindExistingResults("20512345678", {c}, {"XML", "CDR"});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].RutaLocal, *found);
  EXPECT_EQ(results[0].TamanoBytes, 10);
  EXPECT_EQ(results[0].Origen, "archivo existente");
  EXPECT_EQ(results[0].Categoria, "ya_existente");
  // Still the single listing made by the first lookup, so FindExistingResults was served from the
  // same index.
  EXPECT_EQ(FileManagerTestPeer::FolderListings(*fm), 1);
}

// Threads that arrive while the folder is being listed must wait for that listing. Starting
// another would raise the count, and answering too early would report a miss for a file that is
// there.
TEST(FileManagerIndex, ConcurrentLookupsListAFolderOnce) {
  TempDir root;
  auto fm = FileManager::New(root.path());
  Comprobante c = voucher();
  const fs::path folder = fm->BuildDirectoryPath(c);
  for (int i = 0; i < 300; ++i) writeFile(folder / ("20100070970-01-F001-" + std::to_string(i) + ".xml"), "<x/>");
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Takes t by value because the loop goes on changing it while the threads run, and each thread
    // edits its own copy of the voucher.
    threads.emplace_back([&, t] {
      Comprobante q = c;
      // The numbers run from 0 to 70 in tens, all below 300, so each thread has a file to find.
      q.Numero = std::to_string(t * 10);
      if (fm->FindExistingFile(q, "XML")) ++found;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(found.load(), 8);
  EXPECT_EQ(FileManagerTestPeer::FolderListings(*fm), 1);
}

// The vouchers name their company MI EMPRESA S.A.C., which matches no folder here, so files can be
// found only by the RUC at the start of the folder name.
TEST(FileManagerIndex, ExistingResultsAcrossCompanyFolders) {
  TempDir root;
  auto fm = FileManager::New(root.path());
  const fs::path cpe = root.path() / "APP DESCARGAS" / "CPE";
  writeFile(cpe / "20512345678 ANTIGUO" / "Compras" / "202401" / "20100070970-01-F001-1.xml", "<a/>");
  writeFile(cpe / "20512345678 NUEVO" / "Compras" / "202401" / "20100070970-01-F001-1.xml", "<b/>");
  // There is a CDR on disk for the E series, so its absence from the results comes from a rule and
  // not from a missing file.
  writeFile(cpe / "20512345678 NUEVO" / "Compras" / "202401" / "R-20100070970-01-E001-2.zip", "PK");
  writeFile(cpe / "20512345678 NUEVO" / "Compras" / "202401" / "20100070970-01-E001-2.pdf", "%PDF");
  // Filed under another RUC, so the third voucher must give no result.
  writeFile(cpe / "20599999999 OTRA" / "Compras" / "202401" / "20100070970-01-F001-3.xml", "<c/>");
  Comprobante one = voucher(), two = voucher(), three = voucher();
  two.Serie = "E001";
  two.Numero = "2";
  one.Numero = "1";
  three.Numero = "3";
  auto results = fm->FindExistingResults("20512345678", {one, two, three}, {"XML", "CDR", "PDF"});
  // One XML for the first voucher, although two folders hold a copy, and one PDF for the second.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].RutaLocal,
            (cpe / "20512345678 ANTIGUO" / "Compras" / "202401" / "20100070970-01-F001-1.xml").string());
  EXPECT_EQ(results[1].Tipo, "PDF");  // no CDR for an E series
  // Without a RUC the answer is empty, not the files of every company.
  EXPECT_TRUE(fm->FindExistingResults("", {one}, {"XML"}).empty());
}

// No lines and a single empty line both give an empty file, not a lone line end.
TEST(FileManagerBatch, TrafficLogLinesEndInCRLF) {
  TempDir root;
  auto fm = FileManager::New(root.path());
  struct Case {
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {{{"uno", "dos"}, "uno\r\ndos\r\n"}, {{}, ""}, {{""}, ""}};
  for (const auto& c : cases) {
    // Each case uses the same batch name, so the save must replace the log: after "uno" and "dos"
    // the next case has to read back as empty.
    auto path = fm->SaveBatchTrafficLog("batch-7", c.lines);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, (root.path() / "APP DESCARGAS" / "LOTES" / "batch-7.traffic.log").string());
    EXPECT_EQ(readAll(*path), c.want);
  }
}

// A folder that cannot be made keeps what the system said: a full disk or
// quota answers as storage full, anything else stays a fault of ours.
TEST(FileManagerBatch, AFolderThatCannotBeMadeKeepsItsKind) {
  struct Case {
    int err;
    base::ErrorKind want;
  } cases[] = {{ENOSPC, base::ErrorKind::kStorageFull},
               {EDQUOT, base::ErrorKind::kStorageFull},
               {EACCES, base::ErrorKind::kInternal},
               {ENOTDIR, base::ErrorKind::kInternal}};
  for (const auto& c : cases) {
    // The values are errno numbers, which the generic category reads as such.
    const std::error_code ec(c.err, std::generic_category());
    const base::Error e = FolderFailure("creando carpeta", ec);
    EXPECT_EQ(e.kind(), c.want) << c.err;
    EXPECT_EQ(e.message(), "creando carpeta: " + ec.message());
  }

  // The batch folder's place taken by a file: the save fails, and says where.
  TempDir root;
  std::filesystem::create_directories(root.path() / "APP DESCARGAS");
  // An ordinary file called LOTES makes creating the folder of that name fail without needing
  // special permissions or a full disk.
  std::ofstream(root.path() / "APP DESCARGAS" / "LOTES") << "x";
  auto fm = FileManager::New(root.path());
  auto path = fm->SaveBatchTrafficLog("batch-7", {"uno"});
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().kind(), base::ErrorKind::kInternal);
  EXPECT_TRUE(path.error().message().starts_with("creando carpeta de trazas: ")) << path.error().message();
}

TEST(FileManagerZip, PacksCheckedFilesOnce) {
  TempDir root;
  // The base is one level below the temporary folder, which leaves room for secret.txt outside it.
  auto fm = FileManager::New(root.path() / "d");
  const fs::path base = fm->BaseDir();
  const fs::path doc = base / "APP DESCARGAS" / "CPE" / "X" / "a.xml";
  const fs::path manifest = base / "APP DESCARGAS" / "LOTES" / "b.json";
  writeFile(doc, "<a/>");
  writeFile(manifest, "{}");
  writeFile(root.path() / "secret.txt", "secret");
  fs::create_symlink(root.path() / "secret.txt", base / "link.txt");

  std::string out;
  auto sink = [&](std::string_view b) {
    out.append(b);
    return base::Ok();
  };
  // Checked first, then written, as the batch download does.
  auto zipFiles = [&](const std::vector<std::string>& paths) -> base::Status {
    auto files = fm->PrepareZipFiles(paths);
    if (!files) return base::Fail(files.error());
    return WriteZipFiles(*files, sink);
  };
  // The same document comes twice, once with blanks around its path. Paths are trimmed and repeats
  // dropped, which leaves two entries in the order given.
  ASSERT_TRUE(zipFiles({doc.string(), " " + doc.string() + " ", manifest.string()}));
  auto zip = archive::Reader::Open(out);
  ASSERT_TRUE(zip) << zip.error().message();
  ASSERT_EQ(zip->Entries().size(), 2u);
  // Entries are named by their path from the base folder, not by the full path on disk.
  EXPECT_EQ(zip->Entries()[0].name, "APP DESCARGAS/CPE/X/a.xml");
  EXPECT_EQ(zip->Read(1).value(), "{}");

  struct Refusal {
    std::vector<std::string> paths;
    // Only the start of the message is compared. In the first refusal a good file comes before the
    // bad one, so the batch must be refused as a whole and not packed as far as it goes.
    std::string want;
  } refusals[] = {
      {{doc.string(), (root.path() / "secret.txt").string()}, "el archivo no pertenece a la carpeta de descargas: "},
      {{(base / "link.txt").string()}, "el archivo no pertenece a la carpeta de descargas: "},
      {{doc.parent_path().string()}, "la ruta del lote no es un archivo regular: "},
      {{(base / "nada.xml").string()}, "abriendo archivo del lote "},
      {{}, "el lote no contiene archivos descargados"},
  };
  for (const auto& r : refusals) {
    // Removes the previous output, so the check for emptiness below speaks of this case alone.
    out.clear();
    auto st = zipFiles(r.paths);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(r.want)) << st.error().message();
    EXPECT_TRUE(out.empty());
  }
}

TEST(FileManagerZip, AFileLostMidStreamLeavesNoCompleteArchive) {
  TempDir root;
  auto fm = FileManager::New(root.path());
  const fs::path a = root.path() / "APP DESCARGAS" / "a.xml";
  const fs::path b = root.path() / "APP DESCARGAS" / "b.xml";
  // Large enough, at 100000 bytes, to give the first entry content to send before the second file
  // is opened.
  writeFile(a, std::string(100000, 'a'));
  writeFile(b, "<b/>");
  auto files = fm->PrepareZipFiles({a.string(), b.string()});
  ASSERT_TRUE(files);
  // Removed after the check and before the writing, the gap in which a file can still disappear.
  fs::remove(b);
  std::string out;
  auto st = WriteZipFiles(*files, [&](std::string_view bytes) {
    out.append(bytes);
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(out.empty());                 // the first entry was sent
  EXPECT_FALSE(archive::Reader::Open(out));  // but never a finished archive
}

// The link c.txt is left out without failing the package. Names are relative to the packed folder,
// so a/z.txt comes before b.txt although b.txt was written first, and the folder "a" has no entry
// of its own.
TEST(FileManagerZip, FolderPackageWalksInNameOrderWithoutLinks) {
  TempDir root;
  const fs::path dir = root.path() / "p";
  writeFile(dir / "b.txt", "b");
  writeFile(dir / "a" / "z.txt", "z");
  writeFile(root.path() / "outside.txt", "x");
  fs::create_symlink(root.path() / "outside.txt", dir / "c.txt");
  std::string out;
  ASSERT_TRUE(WriteFolderZip(dir, [&](std::string_view bytes) {
    out.append(bytes);
    return base::Ok();
  }));
  auto zip = archive::Reader::Open(out);
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->Entries().size(), 2u);
  EXPECT_EQ(zip->Entries()[0].name, "a/z.txt");
  EXPECT_EQ(zip->Entries()[1].name, "b.txt");
}

TEST(FileManager, SireProposalsAndTheFolderOpener) {
  TempDir root;
  std::vector<std::string> opened;
  // The opener is passed in, so the test records the path and no window opens. It refers to the
  // list above, which therefore has to be declared before the manager.
  auto fm = FileManager::New(root.path(), [&](const std::string& p) {
    opened.push_back(p);
    return base::Ok();
  });
  // The slash in the period is dropped, and the missing file name is built from the book and
  // period as Propuesta_RCE_202401.zip.
  auto p = fm->SaveSireProposal("20512345678", "2024/01", "RCE", "", "PK");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (root.path() / "APP DESCARGAS" / "SIRE" / "20512345678" / "RCE" / "202401" / "Propuesta_RCE_202401.zip")
                    .string());
  // A blank RUC becomes SIN_RUC, but a blank period adds no folder level here, unlike the VARIOS
  // of vouchers. Of "../../x.zip" only the last part is kept.
  p = fm->SaveSireProposal("", "", "RVIE", "../../x.zip", "PK");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (root.path() / "APP DESCARGAS" / "SIRE" / "SIN_RUC" / "RVIE" / "x.zip").string());
  // An empty path means the base folder.
  ASSERT_TRUE(fm->OpenInExplorer(""));
  EXPECT_EQ(opened, std::vector<std::string>{root.path().string()});
}

}  // namespace
}  // namespace qv::filemanager
