#include "filemanager/file_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace qv::filemanager {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(FileManager, MakesMissingFoldersAndKeepsTheModeOfExistingOnes) {
  const fs::path root = fs::temp_directory_path() / ("qv_fm_test_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  struct Case {
    const char* name;
    int existing_mode;  // -1: missing
    unsigned want;
  };
  for (const Case& c : {Case{"nueva/descargas", -1, 0755}, Case{"cuenta", 0700, 0700}, Case{"grupo", 0750, 0750}}) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / c.name;
    if (c.existing_mode >= 0) {
      fs::create_directories(dir);
      ::chmod(dir.c_str(), static_cast<mode_t>(c.existing_mode));
    }
    auto fm = FileManager::New(dir);
    EXPECT_EQ(fm->BaseDir(), dir);
    EXPECT_EQ(modeOf(dir), c.want);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace qv::filemanager
