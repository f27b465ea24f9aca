/*
 * Runs support reports against a real store in a temporary directory, under a fake clock fixed at
 * one instant. One test checks that refused input leaves no row, one follows two reports from
 * input through storage to list and JSON, and one checks the limit. As the clock is never
 * advanced, the reports of a test share one creation time, and their order can only come from the
 * row ids.
 */
#include "company/support_reports.h"

#include <nlohmann/json.hpp>

#include "support/company_test_util.h"

namespace qv::company {
namespace {

using namespace qv::company::testing;
using base::Json;

class SupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<base::FakeClock>(base::SysTime(std::chrono::seconds(1781000000)));
    auto s = Store::Open(ctx_, dir_.File("quorvane.db"), TestProtector(), {clock_});
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  // The padded, mixed-case account name makes the reports depend on normalisation: the lists below
  // ask for it in other spellings.
  CreateSupportReportInput input(std::string type, std::string title, std::string description) {
    CreateSupportReportInput in;
    in.AccountUsername = " Ana@Estudio.pe ";
    in.ReportType = std::move(type);
    in.Title = std::move(title);
    in.Description = std::move(description);
    return in;
  }

  TempDir dir_;
  std::shared_ptr<base::FakeClock> clock_;
  std::unique_ptr<Store> store_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(SupportTest, Refusals) {
  struct Case {
    std::string type, title, description, shot;
    const base::Error* want;
  } cases[] = {
      {"idea", "t", "d", "", &ErrSupportReportInvalidType()},
      {"", "t", "d", "", &ErrSupportReportInvalidType()},
      {"bug", "  ", " \n ", "", &ErrSupportReportEmpty()},
      {"feedback", "", "", "", &ErrSupportReportEmpty()},
      {"bug", "t", "", "data:image/png;base64," + std::string(2'800'000, 'A'), &ErrSupportScreenshotTooBig()},
  };
  // The last case carries 22 bytes of prefix and 2,800,000 of data, 22 over the limit; its title
  // alone is enough text, so the size is what refuses it.
  for (const auto& c : cases) {
    auto in = input(c.type, c.title, c.description);
    in.ScreenshotData = c.shot;
    auto r = CreateSupportReport(ctx_, store_.get(), in);
    ASSERT_FALSE(r) << c.type;
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().message();
  }
  EXPECT_EQ(Count(*store_->DB(), "SELECT COUNT(*) FROM support_reports"), 0);
  auto none = CreateSupportReport(ctx_, nullptr, input("bug", "t", "d"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "base de datos local no disponible");
}

TEST_F(SupportTest, StoredValues) {
  // 299 bytes of "ñ" then one more: the 240-byte cut falls on a whole letter.
  std::string title;
  while (title.size() < 299) title += "ñ";
  // Each ñ takes two bytes, so the loop ends at 300 and the x makes 301. Byte 240 closes the 120th
  // letter, and the description keeps all 301 bytes.
  title += "x";
  auto in = input(" BUG ", "  " + title + "  ", "");
  in.Rating = 7;
  // Not an image data URL: the report is accepted and this text dropped.
  in.ScreenshotData = "abc";
  in.CompanyRUC = " 20100000001 ";
  in.DiagnosticsJSON = R"({"ua":"x","app_version":"2.0.0"})";
  auto r = CreateSupportReport(ctx_, store_.get(), in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ReportType, "bug");
  EXPECT_EQ(r->AccountUsername, "ana@estudio.pe");
  EXPECT_EQ(r->Title.size(), 240u);
  EXPECT_EQ(r->Description, title);  // the whole title
  EXPECT_EQ(r->Rating, 0);
  EXPECT_FALSE(r->HasScreenshot);
  EXPECT_EQ(r->Severity, "media");
  EXPECT_EQ(r->Category, "");
  EXPECT_EQ(r->CompanyRUC, "20100000001");
  EXPECT_EQ(r->Status, "ENVIADO");
  // 1781000000 seconds are 20613 days and 36800 seconds, and those 36800 seconds are 10:13:20 in
  // UTC.
  EXPECT_EQ(r->CreatedAt, "2026-06-09T10:13:20Z");

  std::string desc;
  while (desc.size() < 9000) desc += "€";
  auto fb = input("feedback", "", desc);
  fb.Rating = 3;
  fb.Severity = "alta";
  fb.ScreenshotData = "data:image/png;base64,AAAA";
  auto f = CreateSupportReport(ctx_, store_.get(), fb);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Category, "mejora");
  EXPECT_EQ(f->Severity, "alta");
  EXPECT_EQ(f->Rating, 3);
  EXPECT_EQ(f->Description.size(), 7998u);  // 2666 whole three-byte letters
  EXPECT_TRUE(f->HasScreenshot);
  EXPECT_EQ(f->Title, "");

  // A limit of 0 falls back to 20, enough for both reports.
  auto list = ListSupportReports(ctx_, store_.get(), "ANA@estudio.pe", 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, f->ID);  // newest first
  EXPECT_TRUE((*list)[0].HasScreenshot);
  const Json first = (*list)[1].ToJSON();
  EXPECT_EQ(first["diagnostics"], (Json{{"ua", "x"}, {"app_version", "2.0.0"}}));
  EXPECT_FALSE(first.contains("rating"));
  EXPECT_FALSE(first.contains("category"));
  // This report was sent without diagnostics, stored as "{}" and read back as empty.
  EXPECT_FALSE((*list)[0].ToJSON().contains("diagnostics"));
  EXPECT_FALSE(first.dump().contains("data:image"));

  EXPECT_TRUE(ListSupportReports(ctx_, store_.get(), "beto@estudio.pe", 20)->empty());
  EXPECT_TRUE(ListSupportReports(ctx_, nullptr, "ana@estudio.pe", 20)->empty());
}

TEST_F(SupportTest, ListLimit) {
  for (int i = 0; i < 25; ++i)
    ASSERT_TRUE(CreateSupportReport(ctx_, store_.get(), input("bug", "t" + std::to_string(i), "")));
  // With 25 reports stored, a result of 20 shows that 101 takes the default: cut to 100 instead,
  // it would return all 25.
  for (int limit : {0, 101, -1})
    EXPECT_EQ(ListSupportReports(ctx_, store_.get(), "ana@estudio.pe", limit)->size(), 20u);
  auto three = ListSupportReports(ctx_, store_.get(), "ana@estudio.pe", 3);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].Title, "t24");
}

}  // namespace
}  // namespace qv::company
