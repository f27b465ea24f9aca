// A verified backup of a 50 MB database: the copy, the permission change,
// the read-only integrity check and the rename.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "backup/backup.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

// Fills a fresh database, then times Create alone. The nested blocks end the lease before the
// first backup, and release the manager and the database before the folder is removed.
void BM_Backup50MB(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("qv-bench-backup-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    auto db = db::Database::Open((dir / "quorvane.db").string());
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      return;
    }
    {
      auto lease = (*db)->Acquire();
      (void)lease->ExecScript(
          "CREATE TABLE docs (id INTEGER PRIMARY KEY, ruc TEXT NOT NULL, body BLOB NOT NULL);"
          "CREATE INDEX idx_docs_ruc ON docs (ruc);");
      auto tx = lease->Begin();
      // The fixed seed gives the same contents on every run, so results can be compared.
      std::mt19937_64 rng(42);
      db::Blob body(1024);
      // 51,200 rows of 1,024 bytes make 52,428,800 bytes of bodies, before the index and other
      // overhead.
      for (int i = 0; i < 50 * 1024; ++i) {
        for (auto& b : body) b = static_cast<std::uint8_t>(rng());
        (void)tx->Exec("INSERT INTO docs (ruc, body) VALUES (?, ?)", std::to_string(20100000000LL + i % 2000), body);
      }
      (void)tx->Commit();
    }
    backup::Manager m(*db, dir / "backups");
    std::int64_t size = 0;
    for (auto _ : state) {
      auto s = m.Create(base::Context::Background());
      if (!s) {
        state.SkipWithError(s.error().message().c_str());
        break;
      }
      size = s->Size;
      // Deleting the copy is not part of a backup, so it stays off the clock; each iteration then
      // starts with no earlier copy left in the folder.
      state.PauseTiming();
      fs::remove(dir / "backups" / s->Name);
      state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * size);
    (void)(*db)->Close();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Backup50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
