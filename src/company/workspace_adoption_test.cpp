/*
 * Exercises the hand-over of company workspaces between accounts and the clearing of idle guests,
 * against a real store opened on a file in a temporary directory. Each test builds its own
 * fixture, so rows and selections never leak from one test to the next. Companies go in through
 * the store, while snapshots, views, history rows and old timestamps are written with plain SQL.
 * The tests then call the adoption or purge function and read the tables directly, because what
 * matters is which account owns each row afterwards.
 */
#include "company/workspace_adoption.h"

#include <nlohmann/json.hpp>

#include "support/company_test_util.h"

namespace qv::company {
namespace {

using namespace qv::company::testing;
using namespace std::chrono_literals;

// Every age in the purge test is counted back from this fixed instant, so the results do not
// depend on the day the tests run.
const base::SysTime kNow = base::SysTime(std::chrono::seconds(1781000000));  // 2026-06-09

class AdoptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<base::FakeClock>(kNow);
    auto tables = std::make_shared<TableRegistry>();
    // Adds a table whose rows hang from a company and would vanish with it by cascade. The tests
    // use it to see whether a company with history is kept or purged.
    tables->Register(HistoryModule(
        "history_rows", 10, "company_id INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE, note TEXT"));
    auto s = Store::Open(bg_, dir_.File("quorvane.db"), TestProtector(), {clock_, tables});
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    CreateTables(*tables, db());
  }
  db::Database& db() { return *store_->DB(); }
  base::Context as(std::string_view account) { return WithAccount(bg_, account); }

  // Saves a company for the account and returns its id, or 0 after recording a failure; a helper
  // that returns a value cannot use ASSERT. User, client id and client secret are the same in
  // every company, so only the SOL password and WhatsApp can be blank and show what a merge fills.
  std::int64_t save(std::string_view account, std::string ruc, std::string name, std::string sol_password = "",
                    std::string whatsapp = "") {
    Company c;
    c.RUC = std::move(ruc);
    c.BusinessName = std::move(name);
    c.SOLUsername = "USU";
    c.SOLPassword = std::move(sol_password);
    c.ClientID = "cid";
    c.ClientSecret = "csecret";
    c.Whatsapp = std::move(whatsapp);
    c.Ejercicio = 2026;
    auto id = store_->Save(as(account), c);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // One "account:ruc:selected" text per company in id order, such as "guest:20100000001:0". A
  // company that changes owner but keeps its id keeps its place in the list.
  std::vector<std::string> owners() {
    return Column(db(), "SELECT account_username || ':' || ruc || ':' || is_selected FROM companies ORDER BY id");
  }

  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // the database must be closed before its directory goes.
  TempDir dir_;
  std::shared_ptr<base::FakeClock> clock_;
  std::unique_ptr<Store> store_;
  base::Context bg_ = base::Context::Background();
};

TEST_F(AdoptionTest, NothingHappensForReservedTargets) {
  save("guest", "20100000001", "G");
  // The " GUEST " row checks that names are trimmed and lower-cased before guest and target are
  // compared; the two last rows check that a blank guest counts as empty.
  struct Case {
    std::string guest, target;
  } cases[] = {{"guest", "admin"},   {"guest", "default"}, {"guest", "guest"}, {"guest", "guest:abc"},
               {"guest", " GUEST "}, {"", "ana@x.pe"},     {"  ", "ana@x.pe"}};
  for (const auto& c : cases) {
    auto n = AdoptGuestWorkspace(bg_, *store_, c.guest, c.target);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0) << c.guest << "->" << c.target;
  }
  EXPECT_EQ(owners(), std::vector<std::string>{"guest:20100000001:0"});
}

TEST_F(AdoptionTest, MovesMergesAndKeepsOneSelectedCompany) {
  // Target: a selected company, and one of the guest's RUCs lacking password and WhatsApp.
  const auto t_sel = save("ana@x.pe", "20100000009", "Propia");
  ASSERT_TRUE(store_->Select(as("ana@x.pe"), t_sel));
  const auto t_same = save("ana@x.pe", "20100000002", "Compartida", "", "");
  const auto t_full = save("ana@x.pe", "20100000003", "Completa", "clave", "999");
  // January exists on both sides with different details, so the result tells which one survived;
  // March below exists only for the guest and has to move.
  ASSERT_TRUE(store_->SetPeriodDeclaration(bg_, t_same, "202601", "PRESENTADO", "MANUAL", "target"));

  const auto g_new = save("guest", "20100000001", "Nueva");
  // Guest and target each have a selected company now. Moving this one with its flag intact would
  // leave the target with two.
  ASSERT_TRUE(store_->Select(as("guest"), g_new));
  ASSERT_TRUE(store_->SetPeriodDeclaration(bg_, g_new, "202602", "PRESENTADO", "MANUAL", "g-new"));
  const auto g_same = save("guest", "20100000002", "Compartida G", "clave-guest", "988");
  ASSERT_TRUE(store_->SetPeriodDeclaration(bg_, g_same, "202601", "PENDIENTE", "MANUAL", "guest-jan"));
  ASSERT_TRUE(store_->SetPeriodDeclaration(bg_, g_same, "202603", "PRESENTADO", "MANUAL", "guest-mar"));
  save("guest", "20100000003", "Completa G", "otra", "111");

  // The first two snapshots share RUC, period and module, and both accounts have a view v1, so
  // these collide and the target's must win. The rvie snapshot and view v2 have no rival and must
  // move.
  Exec(db(),
       "INSERT INTO workspace_module_snapshots (account_username, ruc, period, module_key, payload_json, "
       "source_device, updated_at) VALUES "
       "('ana@x.pe', '20100000002', '202601', 'rce', '{\"who\":\"target\"}', 'desktop', 't'),"
       "('guest', '20100000002', '202601', 'rce', '{\"who\":\"guest\"}', 'desktop', 't'),"
       "('guest', '20100000001', '202602', 'rvie', '{\"who\":\"guest\"}', 'desktop', 't');"
       "INSERT INTO workspace_saved_views VALUES "
       "('ana@x.pe', 'rce', 'v1', 'Mia', 'table', '{}', 't'),"
       "('guest', 'rce', 'v1', 'Invitado', 'table', '{}', 't'),"
       "('guest', 'rce', 'v2', 'Otra', 'table', '{}', 't');");

  auto n = AdoptGuestWorkspace(bg_, *store_, " Guest ", " ANA@x.pe ");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);  // the moved one and the merge that filled fields; the full merge does not count

  // The new company moved with its id and declaration; only the target's own stays selected.
  auto moved = store_->Get(as("ana@x.pe"), g_new);
  ASSERT_TRUE(moved);
  // Declarations hang from the company id, so finding this one under g_new shows that the company
  // changed owner without being recreated.
  EXPECT_EQ(Count(db(), "SELECT COUNT(*) FROM company_period_declarations WHERE company_id = " + std::to_string(g_new)),
            1);
  EXPECT_EQ(Column(db(), "SELECT id FROM companies WHERE account_username = 'ana@x.pe' AND is_selected = 1"),
            std::vector<std::string>{std::to_string(t_sel)});

  // The merge filled the blanks from the guest, sealed blocks copied.
  auto merged = store_->Get(as("ana@x.pe"), t_same);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->SOLPassword, "clave-guest");
  EXPECT_EQ(merged->Whatsapp, "988");
  EXPECT_EQ(merged->BusinessName, "Compartida");
  auto full = store_->Get(as("ana@x.pe"), t_full);
  EXPECT_EQ(full->SOLPassword, "clave");
  EXPECT_EQ(full->Whatsapp, "999");
  EXPECT_EQ(Column(db(), "SELECT period || ':' || detail FROM company_period_declarations WHERE company_id = " +
                             std::to_string(t_same) + " ORDER BY period"),
            (std::vector<std::string>{"202601:target", "202603:guest-mar"}));

  EXPECT_EQ(Count(db(), "SELECT COUNT(*) FROM companies WHERE account_username = 'guest'"), 0);
  EXPECT_EQ(Column(db(),
                   "SELECT account_username || ':' || ruc || ':' || payload_json FROM "
                   "workspace_module_snapshots ORDER BY ruc"),
            (std::vector<std::string>{R"(ana@x.pe:20100000001:{"who":"guest"})",
                                      R"(ana@x.pe:20100000002:{"who":"target"})"}));
  EXPECT_EQ(Column(db(),
                   "SELECT account_username || ':' || view_id || ':' || view_name FROM workspace_saved_views "
                   "ORDER BY view_id"),
            (std::vector<std::string>{"ana@x.pe:v1:Mia", "ana@x.pe:v2:Otra"}));

  // Running it again is harmless.
  EXPECT_EQ(AdoptGuestWorkspace(bg_, *store_, "guest", "ana@x.pe").value_or(-1), 0);
}

// The target owns a company but has selected none, so the guest's choice is the one that must
// survive the move.
TEST_F(AdoptionTest, GuestSelectionCarriesOverWhenTargetHadNone) {
  save("ana@x.pe", "20100000009", "Propia");
  const auto g1 = save("guest", "20100000001", "Uno");
  save("guest", "20100000002", "Dos");
  ASSERT_TRUE(store_->Select(as("guest"), g1));
  EXPECT_EQ(AdoptGuestWorkspace(bg_, *store_, "guest", "ana@x.pe").value_or(-1), 2);
  EXPECT_EQ(Column(db(), "SELECT id FROM companies WHERE account_username = 'ana@x.pe' AND is_selected = 1"),
            std::vector<std::string>{std::to_string(g1)});
}

// The merge still counts as 1 because it filled the target's blank password, yet the guest company
// stays: deleting it would take its history row along by cascade.
TEST_F(AdoptionTest, MergedGuestCompanyWithHistoryStaysWithTheGuest) {
  save("ana@x.pe", "20100000002", "Compartida");
  const auto g = save("guest", "20100000002", "Compartida G", "clave-guest");
  Exec(db(), "INSERT INTO history_rows VALUES (" + std::to_string(g) + ", 'borrador')");
  auto n = AdoptGuestWorkspace(bg_, *store_, "guest", "ana@x.pe");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Count(db(), "SELECT COUNT(*) FROM companies WHERE account_username = 'guest'"), 1);
  EXPECT_EQ(Count(db(), "SELECT COUNT(*) FROM history_rows"), 1);
}

TEST_F(AdoptionTest, LegacyAdminCompaniesGoToTheFirstAccountOnly) {
  save("admin", "20100000001", "Vieja 1");
  save("admin", "20100000002", "Vieja 2");
  save("ana@x.pe", "20100000002", "Ya la tengo");
  ASSERT_TRUE(AdoptLegacyAdminCompanies(bg_, *store_, "Ana@x.pe"));
  EXPECT_EQ(owners(),
            (std::vector<std::string>{"ana@x.pe:20100000001:0", "admin:20100000002:0", "ana@x.pe:20100000002:0"}));
  // Beto lacks 20100000002, which admin still holds, so only the rule about third accounts keeps
  // it from moving.
  ASSERT_TRUE(AdoptLegacyAdminCompanies(bg_, *store_, "beto@x.pe"));  // ana owns companies now
  EXPECT_EQ(Count(db(), "SELECT COUNT(*) FROM companies WHERE account_username = 'beto@x.pe'"), 0);
  ASSERT_TRUE(AdoptLegacyAdminCompanies(bg_, *store_, "guest"));
  EXPECT_EQ(Count(db(), "SELECT COUNT(*) FROM companies WHERE account_username = 'admin'"), 1);
}

TEST_F(AdoptionTest, StaleGuestsJudgedByNewestActivity) {
  auto saveAt = [&](std::string_view account, std::string ruc, base::SysTime when) {
    const auto id = save(account, ruc, "E");
    Exec(db(),
         "UPDATE companies SET updated_at = '" + base::FormatRFC3339Nano(when) + "' WHERE id = " + std::to_string(id));
    return id;
  };
  const auto old = kNow - std::chrono::hours(24 * 8);
  const auto fresh = kNow - std::chrono::hours(1);
  const auto stale_id = saveAt("guest:aaaa", "20100000001", old);
  // History does not shield an abandoned guest, unlike in adoption: this row must go together with
  // its company.
  Exec(db(), "INSERT INTO history_rows VALUES (" + std::to_string(stale_id) + ", 'borrador')");
  saveAt("guest:bbbb", "20100000001", old);    // one old company...
  saveAt("guest:bbbb", "20100000002", fresh);  // ...and one recent: still active
  saveAt("guest:cccc", "20100000001", old);    // stale but its tenant is loaded
  saveAt("guest:dddd", "20100000001", old);    // old company, recent view
  Exec(db(), "INSERT INTO workspace_saved_views VALUES ('guest:dddd', 'rce', 'v1', 'V', 'table', '{}', '" +
                 base::FormatRFC3339(fresh, base::Zone::kUTC) + "')");
  // Both are as old as the purged guest, but neither name starts with "guest:", so they must be
  // left alone.
  saveAt("guest", "20100000001", old);
  saveAt("ana@x.pe", "20100000001", old);

  // The cutoff is seven days back: the eight-day-old rows fall before it and the one-hour-old rows
  // after it. Only guest:aaaa has nothing recent and is not reported as in use.
  auto purged = PurgeStaleWebGuests(bg_, *store_, kNow - std::chrono::hours(24 * 7),
                                    [](const std::string& g) { return g == "guest:cccc"; });
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(*purged, std::vector<std::string>{"guest:aaaa"});
  EXPECT_EQ(Count(db(), "SELECT COUNT(*) FROM companies WHERE account_username = 'guest:aaaa'"), 0);
  EXPECT_EQ(Count(db(), "SELECT COUNT(*) FROM history_rows"), 0);
  // No authorization row may outlive the purge.
  EXPECT_EQ(Count(db(), "SELECT COUNT(*) FROM company_purge_authorizations"), 0);
  EXPECT_EQ(Column(db(), "SELECT DISTINCT account_username FROM companies ORDER BY account_username"),
            (std::vector<std::string>{"ana@x.pe", "guest", "guest:bbbb", "guest:cccc", "guest:dddd"}));
}

}  // namespace
}  // namespace qv::company
