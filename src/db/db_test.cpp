#include "db/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace qv::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv_db_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<Database> open() {
    auto db = Database::Open((dir_ / "t.db").string());
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
    return db ? *db : nullptr;
  }

  fs::path dir_;
};

TEST_F(DbTest, PragmasAndTypedRoundTrip) {
  auto db = open();
  auto l = db->Acquire();
  ASSERT_TRUE(l);

  auto mode = l->Query("PRAGMA journal_mode");
  ASSERT_TRUE(mode && *mode->Next());
  EXPECT_EQ(mode->Text(0), "wal");
  mode->Close();
  for (auto [pragma, want] : {std::pair{"PRAGMA foreign_keys", 1},
                              {"PRAGMA busy_timeout", 5000},
                              {"PRAGMA synchronous", 1},
                              {"PRAGMA temp_store", 2},
                              {"PRAGMA cache_size", -20000}}) {
    auto st = l->Query(pragma);
    ASSERT_TRUE(st && *st->Next()) << pragma;
    EXPECT_EQ(st->Int(0), want) << pragma;
  }

  ASSERT_TRUE(l->ExecScript("CREATE TABLE t(i INTEGER, d REAL, s TEXT, b BLOB, n TEXT)"));
  Blob bytes{0, 1, 2, 255};
  auto n = l->Exec("INSERT INTO t VALUES(?,?,?,?,?)", std::int64_t{1} << 40, 2.5, "añ'o\"; DROP TABLE t", bytes, kNull);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(l->LastInsertRowId(), 1);
  // An empty byte string is an empty BLOB, not NULL; an unset optional is NULL.
  ASSERT_TRUE(l->Exec("INSERT INTO t(i, b, n) VALUES(2, ?, ?)", Blob{}, std::optional<std::string>{}));

  auto st = l->Query("SELECT i, d, s, b, n, typeof(b) FROM t ORDER BY rowid");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->Next());
  EXPECT_EQ(st->Int(0), std::int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(st->Double(1), 2.5);
  EXPECT_EQ(st->Text(2), "añ'o\"; DROP TABLE t");
  EXPECT_EQ(st->Bytes(3), bytes);
  EXPECT_TRUE(st->IsNull(4));
  ASSERT_TRUE(*st->Next());
  EXPECT_EQ(st->Text(5), "blob");
  EXPECT_TRUE(st->Bytes(3).empty());
  EXPECT_TRUE(st->IsNull(4));
  EXPECT_FALSE(*st->Next());
}

// A value written in pieces after its row reads back as one, whatever the
// pieces' sizes against the pages; a short or overlong write fails.
TEST_F(DbTest, BlobWrittenInPiecesReadsBackWhole) {
  auto db = open();
  auto l = db->Acquire();
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->ExecScript("CREATE TABLE t(k TEXT, n INTEGER, v TEXT)"));
  std::string text;
  for (int i = 0; text.size() < 300'000; ++i) text += "{\"fila\":" + std::to_string(i) + ",\"ñ\":\"año\"},";
  auto tx = l->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES(?, ?, ?)", "a", 7, ZeroBlob{static_cast<std::int64_t>(text.size())}));
  const std::int64_t row = l->LastInsertRowId();
  {
    auto w = l->OpenBlob("t", "v", row);
    ASSERT_TRUE(w) << w.error().message();
    for (size_t at = 0, piece = 1; at < text.size(); at += piece, piece = piece * 3 + 1)
      w->Write(std::string_view(text).substr(at, piece));
    ASSERT_TRUE(w->Close());
  }
  ASSERT_TRUE(tx->Commit());
  auto st = l->Query("SELECT k, n, v FROM t WHERE rowid = ?", row);
  ASSERT_TRUE(st && *st->Next());
  EXPECT_EQ(st->Text(0), "a");
  EXPECT_EQ(st->Int(1), 7);
  EXPECT_EQ(st->Text(2), text);
  st->Close();

  ASSERT_TRUE(l->Exec("INSERT INTO t VALUES('b', 1, ?)", ZeroBlob{10}));
  const std::int64_t second = l->LastInsertRowId();
  auto shortWrite = l->OpenBlob("t", "v", second);
  ASSERT_TRUE(shortWrite);
  shortWrite->Write("123456789");
  EXPECT_FALSE(shortWrite->Close());
  auto longWrite = l->OpenBlob("t", "v", second);
  ASSERT_TRUE(longWrite);
  longWrite->Write("123456");
  longWrite->Write("78901");
  EXPECT_FALSE(longWrite->Close());
  EXPECT_FALSE(l->OpenBlob("t", "v", second + 1));
}

TEST_F(DbTest, ErrorsCarrySqliteText) {
  auto db = open();
  auto l = db->Acquire();
  ASSERT_TRUE(l);
  auto bad = l->Prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos) << bad.error().message();
  EXPECT_FALSE(l->Prepare("SELECT 1; SELECT 2"));

  ASSERT_TRUE(l->ExecScript(
      "CREATE TABLE h(x INTEGER UNIQUE);"
      "CREATE TRIGGER h_no_update BEFORE UPDATE ON h BEGIN SELECT RAISE(ABORT, 'historial inmutable'); END;"));
  ASSERT_TRUE(l->Exec("INSERT INTO h VALUES(1)"));
  auto dup = l->Exec("INSERT INTO h VALUES(1)");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(IsConstraint(dup.error()));
  auto upd = l->Exec("UPDATE h SET x = 2");
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().message(), "historial inmutable");
}

TEST_F(DbTest, TransactionCommitAndRollback) {
  auto db = open();
  auto l = db->Acquire();
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->ExecScript("CREATE TABLE t(x INTEGER)"));
  {
    auto tx = l->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES(1)"));
    // dropped without Commit: rolled back
  }
  {
    auto tx = l->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx->Commit());
    EXPECT_FALSE(tx->Commit());
  }
  auto st = l->Query("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(st && *st->Next());
  EXPECT_EQ(st->Text(0), "2");
}

// A write far larger than the log is kept at gives its space back when it
// ends, whether it committed or failed, with a reader open beside it.
TEST_F(DbTest, LogGivesItsSpaceBackAfterALargeWrite) {
  constexpr std::int64_t kKept = std::int64_t{64} << 20;
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    const fs::path file = dir_ / (commit ? "c.db" : "r.db");
    auto opened = Database::Open(file.string(), {.readers = 1});
    ASSERT_TRUE(opened);
    auto db = *opened;
    {
      auto l = db->Acquire();
      // A small cache: the uncommitted rows spill into the log as they come.
      ASSERT_TRUE(l && l->ExecScript("CREATE TABLE t(b BLOB); PRAGMA cache_size=-1000"));
    }
    {
      auto r = db->AcquireRead(base::Context::Background());
      ASSERT_TRUE(r);
      auto st = r->Query("SELECT count(*) FROM t");
      ASSERT_TRUE(st && *st->Next());
    }
    std::int64_t largest = 0;
    {
      auto l = db->Acquire();
      ASSERT_TRUE(l);
      auto tx = l->Begin();
      ASSERT_TRUE(tx);
      for (int i = 0; i < 70; ++i) {
        ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES(zeroblob(1048576))"));
        largest = std::max<std::int64_t>(largest, static_cast<std::int64_t>(fs::file_size(file.string() + "-wal")));
      }
      ASSERT_TRUE(commit ? tx->Commit() : tx->Rollback());
    }
    // The uncommitted rows alone pass the size kept.
    EXPECT_GT(largest, kKept);
    EXPECT_LE(static_cast<std::int64_t>(fs::file_size(file.string() + "-wal")), kKept);
    auto l = db->Acquire();
    ASSERT_TRUE(l);
    auto st = l->Query("SELECT count(*) FROM t");
    ASSERT_TRUE(st && *st->Next());
    EXPECT_EQ(st->Int(0), commit ? 70 : 0);
  }
}

TEST_F(DbTest, SameThreadReentersItsOwnLease) {
  auto db = open();
  auto outer = db->Acquire();
  ASSERT_TRUE(outer);
  ASSERT_TRUE(outer->ExecScript("CREATE TABLE t(x INTEGER)"));
  auto tx = outer->Begin();
  ASSERT_TRUE(tx);
  // A helper that acquires on its own while the caller holds the transaction
  // must neither deadlock nor escape the transaction.
  {
    auto inner = db->Acquire(base::Context::Background().WithTimeout(2s).first);
    ASSERT_TRUE(inner) << inner.error().message();
    ASSERT_TRUE(inner->Exec("INSERT INTO t VALUES(7)"));
  }
  ASSERT_TRUE(tx->Rollback());
  auto st = outer->Query("SELECT count(*) FROM t");
  ASSERT_TRUE(st && *st->Next());
  EXPECT_EQ(st->Int(0), 0);
}

TEST_F(DbTest, ReaderWaitsForAnotherThreadsTransaction) {
  auto db = open();
  {
    auto l = db->Acquire();
    ASSERT_TRUE(l && l->ExecScript("CREATE TABLE t(x INTEGER)"));
  }
  std::latch in_tx(1);
  std::promise<void> finish;
  std::thread writer([&] {
    auto l = db->Acquire();
    auto tx = l->Begin();
    (void)tx->Exec("INSERT INTO t VALUES(1)");
    in_tx.count_down();
    finish.get_future().wait();
    (void)tx->Exec("INSERT INTO t VALUES(2)");
    (void)tx->Commit();
  });
  in_tx.wait();

  // While the transaction is open another thread cannot get in: a bounded
  // acquire times out instead of reading half a transaction.
  auto [short_ctx, cancel] = base::Context::Background().WithTimeout(100ms);
  auto blocked = db->Acquire(short_ctx);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(base::ErrDeadlineExceeded()));

  // A reader that waits sees the whole committed transaction.
  auto reader = std::async(std::launch::async, [&] {
    auto l = db->Acquire(base::Context::Background().WithTimeout(10s).first);
    if (!l) return std::int64_t{-1};
    auto st = l->Query("SELECT count(*) FROM t");
    return (st && *st->Next()) ? st->Int(0) : std::int64_t{-2};
  });
  finish.set_value();
  EXPECT_EQ(reader.get(), 2);
  writer.join();
}

TEST_F(DbTest, ReadersReadTheCommittedStateBesideTheWriter) {
  OpenOptions o;
  o.readers = 2;
  auto opened = Database::Open((dir_ / "t.db").string(), o);
  ASSERT_TRUE(opened) << opened.error().message();
  auto db = *opened;
  {
    auto l = db->Acquire();
    ASSERT_TRUE(l && l->ExecScript("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES(1)"));
  }
  auto count = [](Lease& l) {
    auto st = l.Query("SELECT count(*) FROM t");
    return (st && *st->Next()) ? st->Int(0) : std::int64_t{-1};
  };
  std::latch in_tx(1);
  std::promise<void> finish;
  std::int64_t seen_by_writer = 0;
  std::thread writer([&] {
    auto l = db->Acquire();
    auto tx = l->Begin();
    (void)tx->Exec("INSERT INTO t VALUES(2)");
    // The writer's own reads go through its connection and see its change.
    if (auto r = db->AcquireRead(base::Context::Background())) seen_by_writer = count(*r);
    in_tx.count_down();
    finish.get_future().wait();
    (void)tx->Commit();
  });
  in_tx.wait();
  EXPECT_EQ(seen_by_writer, 2);

  // With the transaction open, two readers at once read the last commit
  // without waiting, and a reader refuses to write.
  auto [ctx, cancel] = base::Context::Background().WithTimeout(2s);
  auto first = db->AcquireRead(ctx);
  ASSERT_TRUE(first) << first.error().message();
  auto second = std::async(std::launch::async, [&] {
    auto r = db->AcquireRead(ctx);
    return r ? count(*r) : std::int64_t{-1};
  });
  EXPECT_EQ(second.get(), 1);
  EXPECT_EQ(count(*first), 1);
  EXPECT_FALSE(first->Exec("INSERT INTO t VALUES(3)"));
  first->Release();

  finish.set_value();
  writer.join();
  auto after = db->AcquireRead(ctx);
  ASSERT_TRUE(after);
  EXPECT_EQ(count(*after), 2);
  after->Release();
  EXPECT_TRUE(db->Close());
  EXPECT_FALSE(db->AcquireRead(ctx));
}

// Connections open on the database file, by the process's descriptors.
int openOn(const fs::path& file) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (fs::read_symlink(fd.path(), lec) == file) ++n;
  }
  return n;
}

// A start opens the writer alone; a reader is opened when a read finds
// every open one busy, up to the number asked for.
TEST_F(DbTest, ReadersOpenOnlyAsReadsNeedThem) {
  const fs::path file = dir_ / "t.db";
  OpenOptions o;
  o.readers = 3;
  auto opened = Database::Open(file.string(), o);
  ASSERT_TRUE(opened) << opened.error().message();
  auto db = *opened;
  EXPECT_EQ(openOn(file), 1);
  const auto ctx = base::Context::Background();
  {
    auto r = db->AcquireRead(ctx);
    ASSERT_TRUE(r);
    EXPECT_EQ(openOn(file), 2);
  }
  // Reads held side by side on threads of their own.
  std::latch release(1);
  std::deque<std::latch> held;  // outlive their threads' count_down
  std::vector<std::thread> holders;
  for (int want : {2, 3, 4}) {
    std::latch& mine = held.emplace_back(1);
    holders.emplace_back([&] {
      auto r = db->AcquireRead(ctx);
      EXPECT_TRUE(r);
      mine.count_down();
      release.wait();
    });
    mine.wait();
    EXPECT_EQ(openOn(file), want);  // the free one first, then one more each
  }
  release.count_down();
  for (auto& t : holders) t.join();
  EXPECT_TRUE(db->AcquireRead(ctx));
  EXPECT_EQ(openOn(file), 4);
  EXPECT_TRUE(db->Close());
  EXPECT_EQ(openOn(file), 0);
}

TEST_F(DbTest, TwoWritersSerialiseTheirTransactions) {
  auto db = open();
  {
    auto l = db->Acquire();
    ASSERT_TRUE(l && l->ExecScript("CREATE TABLE c(id INTEGER PRIMARY KEY, n INTEGER); INSERT INTO c VALUES(1, 0)"));
  }
  constexpr int kPerThread = 200;
  std::atomic<int> failures{0};
  auto work = [&] {
    for (int i = 0; i < kPerThread; ++i) {
      auto l = db->Acquire();
      auto tx = l ? l->Begin() : base::Result<Tx>(base::Fail(base::ErrorKind::kInternal, "no lease"));
      if (!tx) {
        ++failures;
        continue;
      }
      // Read-modify-write: lost updates would show if another thread's
      // statement could run between these two.
      auto st = tx->Query("SELECT n FROM c WHERE id = 1");
      if (!st || !*st->Next()) {
        ++failures;
        continue;
      }
      std::int64_t n = st->Int(0);
      st->Close();
      if (!tx->Exec("UPDATE c SET n = ? WHERE id = 1", n + 1) || !tx->Commit()) ++failures;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  auto l = db->Acquire();
  auto st = l->Query("SELECT n FROM c");
  ASSERT_TRUE(st && *st->Next());
  EXPECT_EQ(st->Int(0), 2 * kPerThread);
}

TEST_F(DbTest, OpenRowsHoldTheConnection) {
  auto db = open();
  auto l = db->Acquire();
  ASSERT_TRUE(l && l->ExecScript("CREATE TABLE t(x); INSERT INTO t VALUES(1),(2)"));
  auto st = l->Query("SELECT x FROM t");
  ASSERT_TRUE(st && *st->Next());
  l->Release();  // the statement still holds its own lease
  auto other = std::async(std::launch::async, [&] {
    return db->Acquire(base::Context::Background().WithTimeout(100ms).first).has_value();
  });
  EXPECT_FALSE(other.get());
  st->Close();
  auto after = std::async(std::launch::async,
                          [&] { return db->Acquire(base::Context::Background().WithTimeout(5s).first).has_value(); });
  EXPECT_TRUE(after.get());
}

TEST_F(DbTest, CancelledContextStopsTheWait) {
  auto db = open();
  auto l = db->Acquire();
  ASSERT_TRUE(l);
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  auto waiter = std::async(std::launch::async, [&, c = ctx] { return db->Acquire(c); });
  cancel();
  auto r = waiter.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled()));
}

TEST_F(DbTest, DamagedFileFailsAndIsLeftAlone) {
  const auto path = dir_ / "broken.db";
  const std::string junk(8192, 'x');
  { std::ofstream(path, std::ios::binary) << junk; }
  auto db = Database::Open(path.string());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "file is not a database");
  ASSERT_NE(db.error().Find<SqliteCode>(), nullptr);
  EXPECT_TRUE(db.error().Find<SqliteCode>()->on_connect);
  std::ifstream in(path, std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(back, junk);
  EXPECT_FALSE(fs::exists(path.string() + "-wal"));
}

// Polls a condition with a bound: for states another thread reaches without
// telling us (a waiter entering the line).
template <class F>
bool eventually(F cond, std::chrono::milliseconds bound = 5s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(DbTest, CloseWaitsForLeasesAndRefusesAfter) {
  auto db = open();
  auto held = db->Acquire();
  ASSERT_TRUE(held && held->ExecScript("CREATE TABLE t(i INTEGER)"));
  auto closing = std::async(std::launch::async, [&] { return db->Close().has_value(); });
  // Close stands in line behind the lease...
  ASSERT_TRUE(eventually([&] { return db->Waiting() == 1; }));
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);
  // ...and the holder keeps a working connection until it lets go.
  ASSERT_TRUE(held->Exec("INSERT INTO t VALUES(?)", 1));
  auto st = held->Query("SELECT count(*) FROM t");
  ASSERT_TRUE(st && *st->Next());
  st->Close();
  EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout);
  held->Release();
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(closing.get());
  auto l = db->Acquire();
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Is(ErrClosed()));
  EXPECT_EQ(l.error().kind(), base::ErrorKind::kUnavailable);
  EXPECT_TRUE(db->Close());
}

TEST_F(DbTest, WaitersAreServedInArrivalOrder) {
  auto db = open();
  auto held = db->Acquire();
  ASSERT_TRUE(held && held->ExecScript("CREATE TABLE seen(i INTEGER)"));

  constexpr int kWaiters = 6;
  constexpr int kGivesUp = 3;  // leaves the line before its turn
  auto [quitter_ctx, quit] = base::Context::Background().WithCancel();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i, c = quitter_ctx] {
      auto l = i == kGivesUp ? db->Acquire(c) : db->Acquire(base::Context::Background().WithTimeout(10s).first);
      if (i == kGivesUp) {
        if (l || !l.error().Is(base::ErrCanceled())) ++failures;
        return;
      }
      if (!l || !l->Exec("INSERT INTO seen VALUES(?)", i)) ++failures;
    });
    // The next thread starts only once this one stands in line.
    ASSERT_TRUE(eventually([&] { return db->Waiting() == static_cast<std::size_t>(i + 1); })) << i;
  }
  quit();
  ASSERT_TRUE(eventually([&] { return db->Waiting() == kWaiters - 1; }));

  // The holder re-enters its own lease even with a line behind it.
  {
    auto again = db->Acquire(base::Context::Background().WithTimeout(1s).first);
    ASSERT_TRUE(again) << again.error().message();
  }
  held->Release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  auto l = db->Acquire();
  auto st = l->Query("SELECT group_concat(i, ',') FROM (SELECT i FROM seen ORDER BY rowid)");
  ASSERT_TRUE(st && *st->Next());
  EXPECT_EQ(st->Text(0), "0,1,2,4,5");
}

TEST_F(DbTest, FinishedStatementsAreReused) {
  auto db = open();
  auto l = db->Acquire();
  ASSERT_TRUE(l && l->ExecScript("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES(1),(2),(3)"));
  const std::string sql = "SELECT x FROM t WHERE x >= ? ORDER BY x";
  const auto before = db->Counts();
  for (int from : {1, 2, 3, 1}) {
    auto st = l->Query(sql, from);
    ASSERT_TRUE(st);
    // Left with unread rows: the next use must still start from the top
    // with its own binding.
    ASSERT_TRUE(*st->Next());
    EXPECT_EQ(st->Int(0), from);
  }
  // Two of the same text open at once each get their own statement.
  {
    auto a = l->Query(sql, 1);
    auto b = l->Query(sql, 2);
    ASSERT_TRUE(a && b && *a->Next() && *b->Next());
    EXPECT_EQ(a->Int(0), 1);
    EXPECT_EQ(b->Int(0), 2);
  }
  const auto after = db->Counts();
  EXPECT_EQ(after.compiled - before.compiled, 2u);
  EXPECT_EQ(after.executed - before.executed, 6u);

  // A reused statement whose binding was not repeated reads NULL, never the
  // previous caller's value.
  auto st = l->Prepare(sql);
  ASSERT_TRUE(st);
  EXPECT_FALSE(*st->Next());
  // The reuse survives a change of layout.
  st->Close();
  ASSERT_TRUE(l->ExecScript("ALTER TABLE t ADD COLUMN y TEXT"));
  auto again = l->Query(sql, 3);
  ASSERT_TRUE(again && *again->Next());
  EXPECT_EQ(again->Int(0), 3);
}

TEST_F(DbTest, DatabaseFilesArePrivateWhateverTheFolderMode) {
  const fs::path open_dir = dir_ / "shared";
  fs::create_directories(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  const fs::path old_db = dir_ / "old.db";
  { std::ofstream(old_db, std::ios::binary); }
  ::chmod(old_db.c_str(), 0644);

  const mode_t saved = ::umask(0);
  for (const fs::path& path : {open_dir / "new.db", old_db}) {
    SCOPED_TRACE(path.string());
    auto db = Database::Open(path.string());
    ASSERT_TRUE(db) << db.error().message();
    {
      auto l = (*db)->Acquire();
      ASSERT_TRUE(l && l->ExecScript("CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
    }
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat((path.string() + suffix).c_str(), &st), 0) << suffix;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
    ASSERT_TRUE((*db)->Close());
  }
  ::umask(saved);
}

}  // namespace
}  // namespace qv::db
