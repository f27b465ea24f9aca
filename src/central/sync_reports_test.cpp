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

}  // namespace
}  // namespace qv::central
