/*
 * Runs a Manager against a real SQLite database in a temporary folder and checks the files it
 * leaves, the status it reports and the rows inside the copies. The fixture makes the database and
 * hands each test a fresh folder, while the tests build their own Manager, since some need a fake
 * clock or a planted file first. Time, free space and the process's file-size limit are set by the
 * tests, so limits are checked at their exact edge. Row counts start from the two rows of the
 * fixture.
 */
#include "backup/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

namespace qv::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds one open database per test; the "backups" folder is left unmade, so tests also cover a
// Manager whose folder does not exist yet.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs in parallel apart; what an earlier run left under
    // the same name is removed before the folder is made.
    dir_ = fs::temp_directory_path() / ("qv-backup-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = db::Database::Open((dir_ / "quorvane.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    auto lease = db_->Acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(lease->ExecScript("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL);"));
    // Later counts rest on these two rows: 2 in a plain copy, 3 after one more insert, 2 plus a
    // multiple of 10 under the concurrent writer.
    ASSERT_TRUE(lease->Exec("INSERT INTO t (v) VALUES (?), (?)", "uno", "dos"));
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at a failed assertion, so db_ may still be null here.
    if (db_) (void)db_->Close();
    fs::remove_all(dir_);
  }

  fs::path folder() const { return dir_ / "backups"; }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    // With an error code, a missing folder gives an empty list instead of an exception; tests that
    // expect no copy rely on this.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::int64_t countRows(const fs::path& p) {
    sqlite3* c = nullptr;
    EXPECT_EQ(sqlite3_open_v2(p.c_str(), &c, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // Stays -1 when the query fails, so an unreadable copy is not taken for an empty table.
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(c, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(c);
    return n;
  }

  fs::path dir_;
  std::shared_ptr<db::Database> db_;
};

// A file-size limit below the copy (ulimit -f, SIGXFSZ ignored as the
// program does) is no fault: the copy is skipped with its reason and
// nothing is left behind; once the limit is gone the copy goes ahead.
TEST_F(BackupTest, FileSizeLimitSkipsTheCopy) {
  {
    auto lease = db_->Acquire();
    ASSERT_TRUE(lease);
    // Two million random bytes make the copy much larger than the 524288-byte limit set below.
    ASSERT_TRUE(lease->ExecScript("CREATE TABLE pad (b BLOB); INSERT INTO pad VALUES (randomblob(2000000));"));
  }
  Manager m(db_, folder());
  ASSERT_TRUE(m.Create(base::Context::Background()));  // the folder exists; the limit is all that changes
  ASSERT_EQ(files().size(), 1u);

  // By default SIGXFSZ ends the process; when it is ignored, the write past the limit fails with
  // an error that the copy can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  // Only the soft limit is lowered. The hard limit stays, so an unprivileged process may raise the
  // soft one again.
  limited.rlim_cur = 512 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto skipped = m.Create(base::Context::Background());
  // The limit holds for the whole process, so it is restored before the result is checked: a
  // failed assertion returns at once and would leave it on for later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(skipped);
  EXPECT_TRUE(skipped.error().Is(ErrLowSpace()));
  EXPECT_EQ(skipped.error().message(), kFileSizeLimitMessage);
  EXPECT_EQ(files().size(), 1u) << files().back();  // no partial copy, no journal
  EXPECT_EQ(m.Status()->LastError, kFileSizeLimitMessage);

  ASSERT_TRUE(m.Create(base::Context::Background()));
  EXPECT_EQ(files().size(), 2u);
  EXPECT_EQ(m.Status()->LastError, "");
}

// Unfinished copies of a run that ended mid-copy go at start; finished
// copies and other files stay.
TEST_F(BackupTest, RemovesStalePartials) {
  Manager m(db_, folder());
  ASSERT_TRUE(m.Create(base::Context::Background()));
  const std::string done = files().at(0);
  const std::string stale = "Quorvane-20250101-000000.000000000.db";
  // The first two carry a backup's name before their suffix and must go; "notas.partial" shares
  // only the suffix and must stay, hence the count of 2.
  for (const std::string& name : {stale + ".partial", stale + ".partial-journal", std::string("notas.partial")})
    std::ofstream(folder() / name) << "x";
  EXPECT_EQ(m.RemoveStalePartials(), 2);
  EXPECT_EQ(files(), (std::vector<std::string>{done, "notas.partial"}));
  EXPECT_EQ(m.RemoveStalePartials(), 0);
}

TEST_F(BackupTest, NoBackupsYet) {
  Manager m(db_, folder());
  // The folder does not exist yet: that reads as "no backups", an empty status and not an error.
  auto s = m.Status();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Name, "");
  EXPECT_EQ(s->Size, 0);
  EXPECT_FALSE(s->CreatedAt);
  EXPECT_EQ(base::EncodeJSON(ToJSON(*s)), R"({"created_at":"0001-01-01T00:00:00Z","name":"","size":0})");

  auto f = m.LatestFile();
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(ErrNotExist()));

  ASSERT_TRUE(m.EnsureDaily(base::Context::Background()));
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(BackupTest, CreateMakesAPrivateVerifiedCopy) {
  // The instant is 1767225605 s and 42 ns after the epoch, which gives 20260101-000005 and the
  // fraction 000000042 in the name.
  auto clock = std::make_shared<base::FakeClock>(base::SysTime(std::chrono::nanoseconds(1767225605000000042LL)));
  Manager m(db_, folder(), clock);
  auto s = m.Create(base::Context::Background());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Name, "Quorvane-20260101-000005.000000042.db");
  EXPECT_EQ(files(), std::vector<std::string>{s->Name});  // no ".partial" left
  EXPECT_GT(s->Size, 0);
  EXPECT_EQ(s->LastError, "");

  struct stat st;
  ASSERT_EQ(::stat((folder() / s->Name).c_str(), &st), 0);
  // Group and others get no access to the copy, nor to the folder checked next.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(countRows(folder() / s->Name), 2);

  // The same instant again gets a name of its own; nothing is replaced.
  auto s2 = m.Create(base::Context::Background());
  // The fake clock has not moved, so the name ending in 042 is taken and the copy gets the next
  // nanosecond, 043.
  ASSERT_TRUE(s2) << s2.error().message();
  EXPECT_EQ(s2->Name, "Quorvane-20260101-000005.000000043.db");
  EXPECT_EQ(files().size(), 2u);

  auto latest = m.LatestFile();
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(latest->status.Name, s2->Name);
  std::string bytes((std::istreambuf_iterator<char>(latest->file)), {});
  EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), latest->status.Size);
  EXPECT_EQ(bytes.substr(0, 15), "SQLite format 3");

  auto j = ToJSON(latest->status);
  EXPECT_EQ(j["name"], s2->Name);
  EXPECT_FALSE(j.contains("last_error"));
}

TEST_F(BackupTest, OtherFilesAreIgnored) {
  fs::create_directories(folder());
  // The year 9999 sorts after real backups, so if a partial copy or a wrong extension were
  // accepted it would show up as the newest.
  std::ofstream(folder() / "Quorvane-99991231-235959.999999999.db.partial") << "half";
  std::ofstream(folder() / "notes.txt") << "x";
  std::ofstream(folder() / "Quorvane-99991231-235959.999999999.txt") << "x";
  Manager m(db_, folder());
  auto s = m.Status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "");
  EXPECT_FALSE(m.LatestFile());
  ASSERT_TRUE(m.EnsureDaily(base::Context::Background()));
  s = m.Status();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Name.starts_with("Quorvane-2")) << s->Name;
  // Neither Status nor EnsureDaily clears partial copies; that is left to the separate call
  // RemoveStalePartials.
  EXPECT_TRUE(fs::exists(folder() / "Quorvane-99991231-235959.999999999.db.partial"));  // never cleaned
}

TEST_F(BackupTest, EnsureDailyFollowsTheNewestAge) {
  // The fake clock starts at the real time because the file system stamps new copies with real
  // time, and ages compare the two.
  auto clock = std::make_shared<base::FakeClock>(
      std::chrono::time_point_cast<base::SysTime::duration>(std::chrono::system_clock::now()));
  Manager m(db_, folder(), clock);
  auto first = m.Create(base::Context::Background());
  ASSERT_TRUE(first);
  const fs::path p = folder() / first->Name;
  // Sets the copy's modification time to the fake now less the age; a negative age lies in the
  // future. utimensat takes access time first and modification time second, and both get the same
  // value.
  auto set_age = [&](std::chrono::nanoseconds age) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>((clock->Now() - age).time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  clock->Advance(1s);  // new backups get later names than the first

  set_age(23h + 59min);
  ASSERT_TRUE(m.EnsureDaily(base::Context::Background()));
  EXPECT_EQ(files().size(), 1u);

  set_age(-1h);  // modified "in the future": recent
  ASSERT_TRUE(m.EnsureDaily(base::Context::Background()));
  EXPECT_EQ(files().size(), 1u);

  // Exactly 24 hours already counts as old: 23 h 59 min made no copy, 24 h makes one.
  set_age(24h);
  ASSERT_TRUE(m.EnsureDaily(base::Context::Background()));
  EXPECT_EQ(files().size(), 2u);
}

TEST_F(BackupTest, FailureSetsAndSuccessClearsTheLastError) {
  // A plain file in the folder's place makes creating the folder fail, whatever rights the test
  // runs with.
  std::ofstream(folder()) << "a file where the folder should be";
  Manager m(db_, folder());
  auto bad = m.Create(base::Context::Background());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("crear carpeta de respaldos: ")) << bad.error().message();
  EXPECT_FALSE(m.EnsureDaily(base::Context::Background()));

  fs::remove(folder());
  auto s = m.Status();
  ASSERT_TRUE(s);
  // The status carries the fixed text for people, while the returned error names the step that
  // failed. It outlives the failed call because the Manager keeps it until a copy succeeds.
  EXPECT_EQ(s->LastError, kFailedMessage);
  EXPECT_EQ(ToJSON(*s)["last_error"], kFailedMessage);

  ASSERT_TRUE(m.Create(base::Context::Background()));
  s = m.Status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->LastError, "");
}

// Copies are kept for good, so one that would leave the disk nearly full is
// skipped: no file, the status says why, and a copy goes ahead once the
// room is back.
TEST_F(BackupTest, SkipsACopyThatWouldLeaveTooLittleFreeSpace) {
  Manager m(db_, folder());
  // Pages not yet moved into the main file sit in the write-ahead log, so its size counts as part
  // of the database.
  const std::uint64_t size = fs::file_size(dir_ / "quorvane.db") +
                             (fs::exists(dir_ / "quorvane.db-wal") ? fs::file_size(dir_ / "quorvane.db-wal") : 0);
  // The need is one size for the copy, two more to stay free, and kSpareBytes. With a size of
  // 20000 that is 60000 + 1073741824 = 1073801824 bytes, and this is one less.
  std::uint64_t free = 3 * size + kSpareBytes - 1;  // one byte short
  fs::path probed;
  // The probe captures free by reference, so changing the variable later changes what the same
  // Manager sees.
  m.SetFreeSpaceProbe([&](const fs::path& p) -> base::Result<std::uint64_t> {
    probed = p;
    return free;
  });
  EXPECT_FALSE(m.EnsureDaily(base::Context::Background()));
  EXPECT_FALSE(m.Create(base::Context::Background()));
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(probed, dir_);
  auto s = m.Status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Name, "");
  EXPECT_EQ(ToJSON(*s)["last_error"], kLowSpaceMessage);

  // Now the free space equals the need exactly, which is enough.
  free += 1;
  ASSERT_TRUE(m.EnsureDaily(base::Context::Background()));
  EXPECT_EQ(files().size(), 1u);
  s = m.Status();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->LastError, "");
}

// A transaction held by another thread keeps the copy waiting; the caller's
// time limit ends the wait, leaves no file, and the next attempt copies
// what that transaction committed.
TEST_F(BackupTest, BusyDatabaseWaitsWithinTheTimeLimit) {
  Manager m(db_, folder());
  std::latch in_tx(1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::thread writer([&] {
    auto lease = db_->Acquire();
    ASSERT_TRUE(lease);
    auto tx = lease->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t (v) VALUES (?)", "tres"));
    in_tx.count_down();
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    ASSERT_TRUE(tx->Commit());
  });
  // Create must not start before the insert is done inside the open transaction, or it could
  // finish without meeting it.
  in_tx.wait();

  auto [ctx, cancel] = base::Context::Background().WithTimeout(150ms);
  auto bad = m.Create(ctx);
  cancel();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "crear instantánea SQLite: context deadline exceeded");
  EXPECT_TRUE(files().empty()) << files().front();
  EXPECT_EQ(m.Status()->LastError, kFailedMessage);

  {
    // The flag changes under the mutex, so the writer cannot miss the wake-up between testing it
    // and going to sleep.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // Joining first makes sure "tres" is committed before the next copy, which must then hold 3
  // rows.
  writer.join();

  auto [ctx2, cancel2] = base::Context::Background().WithTimeout(30s);
  auto ok = m.Create(ctx2);
  cancel2();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(countRows(folder() / ok->Name), 3);
}

// Backups taken while other threads write see whole transactions only.
TEST_F(BackupTest, CopiesAreConsistentUnderConcurrentWrites) {
  Manager m(db_, folder());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) {
      auto lease = db_->Acquire();
      ASSERT_TRUE(lease);
      auto tx = lease->Begin();
      ASSERT_TRUE(tx);
      // Ten rows per transaction make a torn copy visible in its row count.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx->Exec("INSERT INTO t (v) VALUES (?)", "x"));
      ASSERT_TRUE(tx->Commit());
    }
  });
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    auto s = m.Create(base::Context::Background());
    ASSERT_TRUE(s) << s.error().message();
    names.push_back(s->Name);
  }
  stop = true;
  writer.join();
  std::int64_t prev = 0;
  for (const auto& n : names) {
    std::int64_t rows = countRows(folder() / n);
    // A copy with 32 rows passes, as 30 is a multiple of 10; one with 37 would have caught half a
    // transaction. Rows are only added, so a later copy never has fewer.
    EXPECT_EQ((rows - 2) % 10, 0) << n;
    EXPECT_GE(rows, prev);
    prev = rows;
  }
}

TEST_F(BackupTest, VerifyRefusesADamagedCopy) {
  const fs::path p = dir_ / "copy.db";
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(p.c_str(), &c), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(c, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('a');", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(c);
  // The intact file passes first, so the refusal below can come only from the edited bytes.
  ASSERT_TRUE(VerifyCopy(p, base::Context::Background()));

  // The header's count of free pages disagrees with the file.
  {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(36);
    // The field is big-endian, so these bytes read as 5 while the real list is empty.
    const char five[4] = {0, 0, 0, 5};
    f.write(five, 4);
  }
  auto st = VerifyCopy(p, base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "respaldo inválido: *** in database main ***\nMain freelist: size is 0 but should be 5");

  // A read-only open does not create a missing file, so this fails at opening, under another
  // prefix than a failed check.
  st = VerifyCopy(dir_ / "missing.db", base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("abrir respaldo para verificar: ")) << st.error().message();
}

TEST(BackupName, FixedWidthUTC) {
  EXPECT_EQ(BackupName(base::SysTime(std::chrono::seconds(1767225600))), "Quorvane-20260101-000000.000000000.db");
  // 1767311999 is 86399 seconds after the case above, the last second of that day. The fraction
  // always takes nine digits, so sorting names sorts them by time.
  EXPECT_EQ(BackupName(base::SysTime(std::chrono::nanoseconds(1767311999123456789LL))),
            "Quorvane-20260101-235959.123456789.db");
}

}  // namespace
}  // namespace qv::backup
