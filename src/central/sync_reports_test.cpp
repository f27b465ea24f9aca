// The reports kept for the page: joined while unshown, each entry told
// once, taken once, and never shown to another workspace or account.

#include "central/sync_reports.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace qv::central {
namespace {

TEST(SyncReports, UnshownReportsJoinAndAreTakenOnce) {
  SyncReports reports;
  auto one = std::make_shared<int>(1), two = std::make_shared<int>(2);
  const std::string removed = R"({"ruc":"20100047218","razon_social":"ALFA SAC","reason":"r"})";
  reports.Keep(one, "ana@estudio.pe", R"({"sign_in":true,"companies_removed":[)" + removed + "]}");
  reports.Keep(one, "ana@estudio.pe",
               R"({"companies_removed":[)" + removed + R"(,{"ruc":"20555123451"}],"records_replaced":[]})");
  reports.Keep(one, "ana@estudio.pe", "no es JSON");

  EXPECT_FALSE(reports.Take(two, "ana@estudio.pe"));
  EXPECT_FALSE(reports.Take(one, "bea@estudio.pe"));
  auto got = reports.Take(one, "ana@estudio.pe");
  ASSERT_TRUE(got);
  auto j = base::ParseJSON(*got).value();
  EXPECT_EQ(j["sign_in"], true);
  ASSERT_EQ(j["companies_removed"].size(), 2u) << *got;
  EXPECT_EQ(j["companies_removed"][1]["ruc"], "20555123451");
  EXPECT_TRUE(j["records_replaced"].empty());
  EXPECT_FALSE(reports.Take(one, "ana@estudio.pe"));

  // A workspace that is gone leaves nothing behind for a new one.
  reports.Keep(two, "ana@estudio.pe", R"({"companies_removed":[{"ruc":"1"}]})");
  two.reset();
  auto three = std::make_shared<int>(3);
  reports.Keep(three, "ana@estudio.pe", R"({"companies_removed":[]})");
  EXPECT_EQ(base::ParseJSON(*reports.Take(three, "ana@estudio.pe")).value()["companies_removed"].size(), 0u);
}

// A deletion that waited for a batch and then applied is told as what
// became of it, never also as still waiting.
TEST(SyncReports, AWaitingDeletionThatAppliedIsToldOnceAsApplied) {
  SyncReports reports;
  auto ws = std::make_shared<int>(1);
  const std::string andina = R"({"ruc":"20555123451","razon_social":"Andina SAC","reason":"r"})";
  const std::string alfa = R"({"ruc":"20100047218","razon_social":"Alfa SAC","reason":"r"})";
  reports.Keep(ws, "ana@estudio.pe", R"({"deletions_deferred":[)" + andina + "," + alfa + "]}");
  reports.Keep(ws, "ana@estudio.pe", R"({"companies_removed":[)" + andina + "]}");
  auto j = base::ParseJSON(*reports.Take(ws, "ana@estudio.pe")).value();
  ASSERT_EQ(j["companies_removed"].size(), 1u);
  ASSERT_EQ(j["deletions_deferred"].size(), 1u) << j.dump();
  EXPECT_EQ(j["deletions_deferred"][0]["ruc"], "20100047218");
}

}  // namespace
}  // namespace qv::central
