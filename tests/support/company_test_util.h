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

inline std::shared_ptr<const secrets::Protector> TestProtector(std::uint8_t key = 0x42,
                                                              std::string entropy = "Mfvtq/Lhwox-zrnpkjdsyg-bhume/test") {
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

inline std::set<std::string> Names(db::Database& d, const std::string& type) {
  auto v = Column(d, "SELECT name FROM sqlite_master WHERE type = '" + type + "' AND name NOT LIKE 'sqlite_%'");
  return {v.begin(), v.end()};
}

}  // namespace qv::company::testing
