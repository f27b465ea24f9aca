#pragma once
// Helpers shared by the company tests: a temporary data folder, a protector
// over a fixed test key, and small SQL readers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "company/store.h"

namespace qv::company::testing {

namespace fs = std::filesystem;

inline std::shared_ptr<const secrets::Protector> TestProtector(
    std::uint8_t key = 0x42, std::string entropy = "Mfvtq/Lhwox-zrnpkjdsyg-bhume/test") {
  return std::make_shared<const secrets::Protector>(
      secrets::Protector::New(std::vector<std::uint8_t>(32, key), std::move(entropy)).value());
}

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("qv_company_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Runs a script on the store's connection.
inline void Exec(db::Database& d, const std::string& sql) {
  auto l = d.Acquire();
  ASSERT_TRUE(l);
  auto s = l->ExecScript(sql);
  ASSERT_TRUE(s) << s.error().message() << "\n" << sql;
}

// The first column of every row, as text.
inline std::vector<std::string> Column(db::Database& d, const std::string& sql) {
  std::vector<std::string> out;
  auto l = d.Acquire();
  if (!l) return out;
  auto st = l->Query(sql);
  if (!st) {
    ADD_FAILURE() << st.error().message();
    return out;
  }
  while (true) {
    auto r = st->Next();
    if (!r || !*r) break;
    out.push_back(st->Text(0));
  }
  return out;
}

inline std::int64_t Count(db::Database& d, const std::string& sql) {
  auto c = Column(d, sql);
  return c.empty() ? -1 : std::stoll(c[0]);
}

// A package's table of rows per company for the purge tests, append-only as
// the packages' history is: a row goes only while its company is listed in
// company_purge_authorizations. columns must include company_id.
inline TableModule HistoryModule(const std::string& table, int order, const std::string& columns) {
  const std::string script =
      "CREATE TABLE IF NOT EXISTS company_purge_authorizations (company_id INTEGER PRIMARY KEY);"
      "CREATE TABLE IF NOT EXISTS " +
      table + " (" + columns +
      ");"
      "CREATE TRIGGER IF NOT EXISTS " +
      table + "_no_delete BEFORE DELETE ON " + table +
      " WHEN NOT EXISTS (SELECT 1 FROM company_purge_authorizations WHERE company_id = OLD.company_id)"
      " BEGIN SELECT RAISE(ABORT, 'historial inmutable'); END;";
  TableModule m;
  m.name = table;
  m.order = order;
  m.create = [script](db::Database* d) { return ApplySchemaScript(d, script.c_str(), nullptr); };
  m.purge = {{table, "DELETE FROM " + table + " WHERE company_id = ?"}};
  return m;
}

// Creates every module's tables, as start-up does.
inline void CreateTables(const TableRegistry& tables, db::Database& d) {
  for (const auto& m : tables.Modules()) ASSERT_TRUE(m.create(&d)) << m.name;
}

// A store on a fresh database in a temporary folder, its clock fixed at
// now. Set tables_ before SetUp to give the store other packages' tables.
class StoreFixture : public ::testing::Test {
 protected:
  // FakeClock starts at 2026-01-01T00:00:00Z; the current year is 2026 in
  // any zone west of UTC only after local midnight, so pin it well inside
  // the year (2026-06-09).
  static constexpr base::SysTime kNow = base::SysTime(std::chrono::seconds(1781000000));

  void SetUp() override {
    clock_ = std::make_shared<base::FakeClock>(kNow);
    auto s = Store::Open(base::Context::Background(), dir_.File("quorvane.db"), TestProtector(), {clock_, tables_});
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    if (tables_) CreateTables(*tables_, db());
  }

  db::Database& db() { return *store_->DB(); }

  Company company(std::string ruc, std::string name) {
    Company c;
    c.RUC = std::move(ruc);
    c.BusinessName = std::move(name);
    return c;
  }

  std::int64_t save(const base::Context& ctx, Company c) {
    auto id = store_->Save(ctx, std::move(c));
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }

  TempDir dir_;
  std::shared_ptr<const TableRegistry> tables_;
  std::shared_ptr<base::FakeClock> clock_;
  std::unique_ptr<Store> store_;
  base::Context admin_ = base::Context::Background();
  base::Context ana_ = WithAccount(base::Context::Background(), "Ana");
};

inline std::set<std::string> Names(db::Database& d, const std::string& type) {
  auto v = Column(d, "SELECT name FROM sqlite_master WHERE type = '" + type + "' AND name NOT LIKE 'sqlite_%'");
  return {v.begin(), v.end()};
}

}  // namespace qv::company::testing
