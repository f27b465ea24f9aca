// The archive's listings and folders straight from a downloads folder, with
// no server or request in between.

#include "filemanager/http/archive_listing.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "filemanager/file_manager.h"

namespace qv::filemanager {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRUC = "20512345678";

// The stream is a temporary, so it is closed and its data flushed before the function returns and
// the next step reads the folder. Binary mode keeps the lengths exact, which the byte total in the
// tree test relies on.
void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Each test gets its own downloads folder with two company folders of kRUC, one named and one
// bare, and one folder of another RUC that must not show up in any result.
class ArchiveListing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests running at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("qv_archive_listing_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that died before TearDown may have left a folder under the same name, and its files
    // would upset the counts.
    fs::remove_all(dir_);
    fm_ = FileManager::New(dir_);
    cpe_ = dir_ / "APP DESCARGAS" / "CPE";
    const fs::path mine = cpe_ / "20512345678 MI EMPRESA";
    writeFile(mine / "Compras" / "202401" / "20100070970-01-F001-123.xml", "<x/>");
    // Shares its issuer, type, series and number with the XML above, so the two files count as one
    // voucher.
    writeFile(mine / "Compras" / "202401" / "R-20100070970-01-F001-123.zip", "PK");
    writeFile(mine / "Compras" / "202401" / "20100070970-01-F001-124.pdf", "%PDF");
    writeFile(mine / "Compras" / "202402" / "20100070970-03-B001-9.xml", "<b/>");
    writeFile(cpe_ / "20512345678" / "RxH" / "202402" / "10456789012-02-E001-1.pdf", "%PDF");
    writeFile(cpe_ / "20599999999 OTRA" / "Compras" / "202401" / "20100070970-01-F001-1.xml", "<o/>");
    root_ = OpenArchiveRoot(*fm_).value();
  }

  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::shared_ptr<FileManager> fm_;
  fs::path cpe_;
  ArchiveRoot root_;
};

TEST_F(ArchiveListing, TreeAndFilesOfTheRUCOnly) {
  const ArchiveTree tree = ReadArchiveTree(root_, kRUC);
  EXPECT_EQ(tree.totalFiles, 5);
  // Four files of four bytes and the two-byte CDR make 18; the other company's file would raise it
  // to 22.
  EXPECT_EQ(tree.totalBytes, 4 + 2 + 4 + 4 + 4);
  // Stops the test here on a wrong count, before the entries are read by index.
  ASSERT_EQ(tree.companies.size(), 2u);
  EXPECT_EQ(tree.companies[0]["name"], "20512345678");  // by name: the bare RUC folder first
  EXPECT_EQ(tree.companies[1]["name"], "MI EMPRESA");
  std::vector<std::string> periods;
  for (const auto& p : tree.periods)
    periods.push_back(p["book"].get<std::string>() + "/" + p["period_label"].get<std::string>());
  // Both February entries come before January, although they belong to different company folders.
  EXPECT_EQ(periods, (std::vector<std::string>{"RxH/Feb-2024", "Compras/Feb-2024", "Compras/Ene-2024"}));
  EXPECT_EQ(tree.periods[2]["cdr_count"], 1);
  EXPECT_EQ(tree.periods[2]["path"], "APP DESCARGAS/CPE/20512345678 MI EMPRESA/Compras/202401");

  struct Case {
    ArchiveFilesQuery q;
    std::int64_t total, vouchers, onPage;
  };
  // The counts are files matched, vouchers matched and vouchers on the page. Paging goes by
  // voucher: five files form four vouchers, so with three to a page the second page holds one and
  // the ninth none, while the totals stay the same.
  const std::vector<Case> cases = {
      {{}, 5, 4, 4},
      {{.company = "mi empresa", .book = "COMPRAS", .period = "202401"}, 3, 2, 2},  // XML and CDR are one voucher
      {{.format = "CDR"}, 1, 1, 1},
      {{.search = "b001"}, 1, 1, 1},
      {{.page = 2, .pageSize = 3}, 5, 4, 1},
      {{.page = 9, .pageSize = 3}, 5, 4, 0},
  };
  for (const auto& c : cases) {
    const ArchiveFilesPage pg = ListArchiveFiles(root_, kRUC, c.q);
    EXPECT_EQ(pg.total, c.total) << c.q.company << c.q.format << c.q.search << c.q.page;
    EXPECT_EQ(pg.totalVouchers, c.vouchers) << c.q.company << c.q.format << c.q.search << c.q.page;
    EXPECT_EQ(static_cast<std::int64_t>(pg.vouchers.size()), c.onPage) << c.q.company << c.q.format << c.q.page;
    EXPECT_EQ(pg.summary["total_files"], c.total);
  }
  // The routes pass this value on as it is, so a RUC without folders is answered with a JSON null
  // for files, not an empty array.
  EXPECT_TRUE(ListArchiveFiles(root_, "20100000001", {}).files.is_null());  // nothing of that RUC
}

TEST_F(ArchiveListing, FoldersToOpenAndToPackStayInTheRUC) {
  const fs::path mine = cpe_ / "20512345678 MI EMPRESA";
  auto whole = ArchiveFolderToOpen(*fm_, kRUC, "");
  ASSERT_TRUE(whole);
  // With no path asked for, the named folder wins over the bare RUC folder that also exists.
  EXPECT_EQ(*whole, mine);
  auto ofFile = ArchiveFolderToOpen(*fm_, kRUC,
                                    "APP DESCARGAS/CPE/20512345678 MI EMPRESA/Compras/202401/"
                                    "20100070970-01-F001-123.xml");
  ASSERT_TRUE(ofFile);
  // The expected path is resolved too, since the temporary folder may itself be reached through a
  // link.
  EXPECT_EQ(*ofFile, fs::weakly_canonical(mine / "Compras" / "202401"));
  // Another company's folder, the parent of all company folders and an absolute path outside the
  // downloads are refused alike.
  for (const std::string bad : {"APP DESCARGAS/CPE/20599999999 OTRA", "APP DESCARGAS/CPE", "/etc"}) {
    auto got = ArchiveFolderToOpen(*fm_, kRUC, bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind(), base::ErrorKind::kForbidden) << bad;
  }

  auto zip = FindArchiveZipFolder(*fm_, kRUC, "", "RxH", "202402");
  ASSERT_TRUE(zip) << zip.error().message();
  // No company is given, and only the bare RUC folder holds this book and period, so the search
  // must go past the named one.
  EXPECT_EQ(zip->folder, cpe_ / "20512345678" / "RxH" / "202402");
  EXPECT_EQ(zip->name, "Archivador_20512345678_RxH_202402.zip");
  struct Refused {
    std::string company, book, period;
    base::ErrorKind kind;
  };
  // A company outside the RUC, or reached through a parent step, is forbidden; a book or period
  // that is not a plain folder name is invalid input; a well-formed pair that no folder holds is
  // not found.
  for (const auto& c : std::vector<Refused>{{"20599999999 OTRA", "", "", base::ErrorKind::kForbidden},
                                            {"../20512345678 MI EMPRESA", "", "", base::ErrorKind::kForbidden},
                                            {"", "..", "", base::ErrorKind::kInvalidInput},
                                            {"", "Compras", "a/b", base::ErrorKind::kInvalidInput},
                                            {"", "Ventas", "202401", base::ErrorKind::kNotFound}}) {
    auto got = FindArchiveZipFolder(*fm_, kRUC, c.company, c.book, c.period);
    ASSERT_FALSE(got) << c.company << c.book << c.period;
    EXPECT_EQ(got.error().kind(), c.kind) << c.company << c.book << c.period << got.error().message();
  }
}

}  // namespace
}  // namespace qv::filemanager
