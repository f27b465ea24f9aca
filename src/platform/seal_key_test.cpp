/*
 * Exercises the key file on the real file system: creation, agreement between concurrent creators,
 * refusal of unfit files, and the default path. The fixture names a folder after the PID and the
 * running test and removes it before and after, so tests do not see each other's files. It does
 * not create the folder, which leaves that to the code under test or to the test itself. The
 * default path test changes the process environment and restores XDG_CONFIG_HOME at its end.
 */
#include "platform/seal_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

class SealKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv_seal_key_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SealKeyTest, CreatedPrivatelyOnceAndReadBack) {
  // Two missing levels under a missing dir_ make the creation build a whole chain of folders.
  const auto path = (dir_ / "cfg" / "quorvane" / "seal.key").string();
  auto first = LoadOrCreateSealKey(path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), kSealKeySize);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = LoadOrCreateSealKey(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // No temporary files are left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SealKeyTest, ConcurrentCreatorsAgreeOnOneKey) {
  const auto path = (dir_ / "seal.key").string();
  std::vector<std::vector<std::uint8_t>> keys(8);
  std::vector<std::thread> ts;
  // Each thread writes only its own slot, so no lock is needed; a failed call leaves an empty
  // vector, which the size check below catches.
  for (auto& k : keys) ts.emplace_back([&] { k = LoadOrCreateSealKey(path).value_or(std::vector<std::uint8_t>{}); });
  for (auto& t : ts) t.join();
  for (auto& k : keys) {
    EXPECT_EQ(k.size(), kSealKeySize);
    EXPECT_EQ(k, keys[0]);
  }
}

TEST_F(SealKeyTest, UnsafeOrDamagedFilesAreRefusedAndKept) {
  fs::create_directories(dir_);
  struct Case {
    const char* name;
    std::string content;
    fs::perms mode;
    const char* want;
  } cases[] = {
      {"short", std::string(31, 'k'), fs::perms::owner_read | fs::perms::owner_write, "dañada"},
      {"long", std::string(33, 'k'), fs::perms::owner_read | fs::perms::owner_write, "dañada"},
      {"readable", std::string(32, 'k'), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
       "permisos inseguros"},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / c.name;
    { std::ofstream(path, std::ios::binary) << c.content; }
    // Set explicitly because a file made by ofstream takes its bits from the umask, and a stray
    // group bit would fail the damaged cases on permissions before their size is looked at.
    fs::permissions(path, c.mode);
    auto k = LoadOrCreateSealKey(path.string());
    ASSERT_FALSE(k) << c.name;
    EXPECT_NE(k.error().message().find(c.want), std::string::npos) << k.error().message();
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), c.content) << c.name;
  }
  // A symbolic link in place of the key is not followed.
  const auto target = dir_ / "target";
  { std::ofstream(target, std::ios::binary) << std::string(32, 'k'); }
  // With 32 bytes and mode 0600 the target would be accepted by itself, so the refusal can only
  // come from the link.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(target, dir_ / "link");
  EXPECT_FALSE(LoadOrCreateSealKey((dir_ / "link").string()));
}

TEST_F(SealKeyTest, DefaultPathFollowsXdgConfigHome) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  // Copied because the setenv calls below may invalidate the pointer from getenv.
  std::string saved = old_xdg ? old_xdg : "";
  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  EXPECT_EQ(DefaultSealKeyPath().value_or(""), "/x/cfg/quorvane/seal.key");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  const char* home = std::getenv("HOME");
  // Without HOME there is no fallback path to compare with.
  if (home && *home) {
    EXPECT_EQ(DefaultSealKeyPath().value_or(""), (fs::path(home) / ".config/quorvane/seal.key").string());
  }
  if (old_xdg)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace qv::platform
