/*
 * Exercises the archiving of evidence against a real temporary tree: where a file lands, how its
 * name is cleaned, what is refused before anything is written, and what remains after a failed
 * write. The fixture gives each test a root of its own with a file manager over its "descargas"
 * folder, and removes that root afterwards. The tests then look at the disk itself, not just at
 * the returned result. Failing writes are provoked by lowering the process's file size limit for
 * the length of a scope.
 */
#include "rer/evidence.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "filemanager/file_manager.h"
#include "rer/rer_test_util.h"

namespace qv::rer {
namespace {

namespace fs = std::filesystem;
using testing::kPeriod;
using testing::kRuc;

class EvidenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep test processes running side by side out of
    // each other's tree.
    root_ = fs::temp_directory_path() / ("qv_rer_evidence_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left this same path behind. Removing a path that
    // does not exist is no error.
    fs::remove_all(root_);
    files_ = filemanager::FileManager::New(root_ / "descargas");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path dossier() const { return root_ / "descargas" / "APP DESCARGAS" / "CPE" / kRuc / kPeriod / "EXPEDIENTE RER"; }

  // Permission bits of p itself, since lstat does not follow a link. A missing path gives 0, which
  // fails the comparisons with 0600 and 0700.
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  fs::path root_;
  std::shared_ptr<filemanager::FileManager> files_;
};

TEST_F(EvidenceTest, ArchivesOnceInAFolderOfItsOwnAndReturnsTheDigest) {
  const base::SysTime instant{std::chrono::seconds(1772719629)};  // 2026-03-05T14:07:09Z
  auto a = ArchiveTaxEvidence(files_.get(), kRuc, kPeriod, "FV621", "  DET_0621.pdf ", "%PDF-1.4 declaración", instant);
  // Same name and instant as the first call but other content, so only the folder can keep the two
  // files apart.
  auto b = ArchiveTaxEvidence(files_.get(), kRuc, kPeriod, "FV621", "DET_0621.pdf", "%PDF-1.4 otra", instant);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();

  const fs::path pa(a->Path), pb(b->Path);
  // The file's folder is the one made for this call; the category folder is one level above it.
  EXPECT_EQ(pa.parent_path().parent_path(), dossier() / "FV621");
  EXPECT_EQ(pa.filename(), "DET_0621.pdf");
  // Same instant, two folders: the counters differ by one.
  const std::string sa = pa.parent_path().filename(), sb = pb.parent_path().filename();
  // 26 characters of timestamp, one separator and four counter digits: 26 + 1 + 4 = 31.
  ASSERT_EQ(sa.size(), 31u);
  EXPECT_EQ(sa.substr(0, 26), "20260305T140709.000000000Z");
  // The counter wraps after four digits, so 9999 is followed by 0: (9999 + 1) % 10000 = 0. Without
  // the modulo the test would fail whenever the pair falls on the wrap.
  EXPECT_EQ((std::stoi(sa.substr(27)) + 1) % 10000, std::stoi(sb.substr(27)));

  std::stringstream written;
  written << std::ifstream(pa).rdbuf();
  EXPECT_EQ(written.str(), "%PDF-1.4 declaración");
  EXPECT_EQ(a->Sha256, Sha256Hex("%PDF-1.4 declaración"));
  // A SHA-256 digest has 32 bytes, written as two hex digits each.
  EXPECT_EQ(a->Sha256.size(), 64u);
  EXPECT_TRUE(VerifyEvidence(kRuc, kPeriod, a->Path, a->Sha256));
  EXPECT_EQ(mode(pa), 0600u);
  EXPECT_EQ(mode(pa.parent_path()), 0700u);
  EXPECT_EQ(mode(dossier()), 0700u);
}

// The cut is at 30 bytes, extension included: "un nombre de constancia m" is 25 bytes and ".xlsx"
// adds 5. With "ñ" the room before ".pdf" is 26 bytes, which would end inside the character, so 25
// remain. The last case has a 20-byte ending after its dot, which is not kept as an extension; the
// name is simply cut at 30.
TEST_F(EvidenceTest, FileNamesAreCleanedAndCutKeepingTheirExtension) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  informe:final?.pdf ", "informefinal.pdf"},
      {"a<b>c\"d/e\\f|g*h.txt", "abcdefgh.txt"},
      {"línea\ncon control\t.pdf", "líneacon control.pdf"},
      {"0123456789012345678901234567890123456789", "012345678901234567890123456789"},
      {"un nombre de constancia muy largo.xlsx", "un nombre de constancia m.xlsx"},
      // Cut inside "ñ" (two bytes): the whole character goes.
      {std::string(25, 'a') + "ñññ.pdf", std::string(25, 'a') + ".pdf"},
      {"sin-extension-pero-con-un-punto.muy-larga-extension", "sin-extension-pero-con-un-punt"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFilename(c.in), c.want) << c.in;
}

// Each row spoils one argument and keeps the others valid, so the message shows which check
// refused. The rows cover a RUC of ten digits, a month 13, a category in lower case or with a path
// in it, and names of which cleaning leaves nothing usable.
TEST_F(EvidenceTest, RefusesWhatCouldLeaveTheDossierAndWritesNothing) {
  struct Case {
    const char* ruc;
    const char* period;
    const char* category;
    const char* name;
    const char* want;
  } cases[] = {
      {"2012345678", kPeriod, "PAGOS", "a.pdf", "RUC de evidencia inválido"},
      {"../../../etc", kPeriod, "PAGOS", "a.pdf", "RUC de evidencia inválido"},
      {kRuc, "202613", "PAGOS", "a.pdf", "periodo de evidencia inválido"},
      {kRuc, "..", "PAGOS", "a.pdf", "periodo de evidencia inválido"},
      {kRuc, kPeriod, "../PAGOS", "a.pdf", "categoría de evidencia inválida"},
      {kRuc, kPeriod, "pagos", "a.pdf", "categoría de evidencia inválida"},
      {kRuc, kPeriod, "PAGOS", "<>:\"/\\|?*", "nombre de evidencia inválido"},
      {kRuc, kPeriod, "PAGOS", " .. ", "nombre de evidencia inválido"},
  };
  for (const auto& c : cases) {
    auto r = ArchiveTaxEvidence(files_.get(), c.ruc, c.period, c.category, c.name, "x");
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto none = ArchiveTaxEvidence(nullptr, kRuc, kPeriod, "PAGOS", "a.pdf", "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "archivo de evidencias no disponible");
  // No refusal above may have created even a folder. This has to be checked before the next step,
  // which creates that folder itself.
  EXPECT_FALSE(fs::exists(root_ / "descargas" / "APP DESCARGAS"));

  // A link planted in the tree does not carry the write elsewhere.
  const fs::path elsewhere = root_ / "otra";
  fs::create_directories(elsewhere);
  fs::create_directories(root_ / "descargas" / "APP DESCARGAS" / "CPE");
  // The link stands where the RUC's folder would be, so a write that followed it would land in
  // elsewhere.
  fs::create_directory_symlink(elsewhere, root_ / "descargas" / "APP DESCARGAS" / "CPE" / kRuc);
  auto linked = ArchiveTaxEvidence(files_.get(), kRuc, kPeriod, "PAGOS", "a.pdf", "x");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(EvidenceTest, ExclusiveWritesNeverReplaceAFile) {
  const fs::path folder = root_ / "SIRE" / "R1";
  fs::create_directories(folder);
  ASSERT_TRUE(WriteExclusive(folder / "a.txt", "uno"));
  auto again = WriteExclusive(folder / "a.txt", "dos");
  ASSERT_FALSE(again);
  // The system's own text for EEXIST: the second write fails on creating the file, and the first
  // content must survive it.
  EXPECT_EQ(again.error().message(), "File exists");
  std::stringstream kept;
  kept << std::ifstream(folder / "a.txt").rdbuf();
  EXPECT_EQ(kept.str(), "uno");
}

// While alive, files cannot grow past limit bytes: writes fail with EFBIG,
// as they would on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, the write
    // returns EFBIG and the code under test can react.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Only the soft limit is lowered. The hard limit stays as it was, which lets the destructor
    // raise the soft one again without privileges.
    rlimit l = old_;
    l.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_{};
};

// Every regular file below root.
std::vector<fs::path> filesBelow(const fs::path& root) {
  // Errors go into ec instead of being thrown, so a root that does not exist yet gives an empty
  // list.
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path());
  return out;
}

TEST_F(EvidenceTest, AFailedWriteLeavesNoFileBehind) {
  // Well over the 1024 bytes allowed below, so a write can store a first part before it fails.
  // That partial file is what must not remain.
  const std::string content(8192, 'x');
  const fs::path folder = root_ / "SIRE" / "R1";
  struct Case {
    const char* name;
    std::function<bool()> write;
  };
  const std::vector<Case> cases = {
      {"tax evidence",
       [&] { return ArchiveTaxEvidence(files_.get(), kRuc, kPeriod, "FUENTES_621", "a.zip", content).has_value(); }},
      {"evidence file",
       [&] {
         return WriteNewEvidenceFile(*files_, kRuc, kPeriod, {"EXPEDIENTE RER", "SIRE"}, "e.json", content).has_value();
       }},
      {"exclusive file",
       [&] {
         // Made inside the callback because it runs twice per case and the tree is removed after
         // each case.
         fs::create_directories(folder);
         return WriteExclusive(folder / "r.json", content).has_value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool written = true;
    {
      // The limit holds for the whole process, so it is confined to this block and lifted before
      // the checks and before the second write.
      FileSizeLimit full(1024);
      written = c.write();
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(filesBelow(root_), std::vector<fs::path>{});
    // With room the same write succeeds, complete.
    ASSERT_TRUE(c.write());
    auto files = filesBelow(root_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fs::file_size(files[0]), content.size());
    // The next case counts files from an empty tree again.
    fs::remove_all(root_);
  }
}

}  // namespace
}  // namespace qv::rer
