/*
 * Checks the packages' tables against real SQLite databases in temporary folders. The first tests
 * work on the registry and the raw schema: purge steps must match the tables created, history
 * triggers must refuse changes, and running the scripts again must be harmless. The fixture tests
 * then go through the company store, filling one row per history table and checking what deleting
 * a company, changing its RUC or reading its period declarations does with them. Much of the proof
 * lies in row counts and in the exact error texts.
 */
#include "app/tables.h"

#include <gtest/gtest.h>

#include <set>

#include "company/store.h"
#include "rer/schema.h"
#include "sire/draft/schema.h"
#include "support/company_test_util.h"
#include "taxes/schema.h"

namespace qv::app {
namespace {

using namespace qv::company;
using namespace qv::company::testing;

// Every table a module creates is one its purge steps empty: a table added
// without its step would keep a deleted company's rows (or, being
// append-only, refuse the delete).
TEST(PackageTablesTest, EveryModuleTablePurged) {
  const auto tables = PackageTables();
  for (const auto& m : tables->Modules()) {
    // A new database for each module, so that the tables which appear after create are that
    // module's own and not those of a module handled earlier.
    TempDir dir;
    auto store = Store::Open(base::Context::Background(), dir.File("quorvane.db"), TestProtector()).value();
    db::Database& d = *store->DB();
    // The store has already made its own tables by now. Taking their names first keeps them out of
    // the comparison below.
    const auto before = Names(d, "table");
    ASSERT_TRUE(m.create(&d)) << m.name;
    std::set<std::string> purged;
    for (const auto& step : m.purge) purged.insert(step.table);
    for (const auto& t : Names(d, "table")) {
      if (!before.contains(t)) {
        EXPECT_TRUE(purged.contains(t)) << m.name << ": " << t;
      }
    }
    // The check the other way round: a purge step naming a table that does not exist, through a
    // typing error or a rename, would fail when a company is deleted. Here it shows up as soon as
    // the module is added.
    for (const auto& t : purged) EXPECT_TRUE(Names(d, "table").contains(t)) << m.name << ": " << t;
  }
}

TEST(HistorySchemaTest, AppendOnlyTablesRefuseChangesOutsideAPurge) {
  TempDir dir;
  auto store = Store::Open(base::Context::Background(), dir.File("quorvane.db"), TestProtector()).value();
  db::Database* d = store->DB().get();
  const auto tables = PackageTables();
  for (int run = 0; run < 2; ++run) {  // every start runs the scripts again
    CreateTables(*tables, *d);
  }
  // A null database comes back as an error value, so the caller gets a message to report.
  EXPECT_EQ(taxes::EnsureSchema(nullptr).error().message(), "base de datos requerida");

  // Each table under test needs a row, because SQLite's row triggers fire once per affected row:
  // an UPDATE or DELETE on an empty table would succeed and prove nothing. Parents go in before
  // the rows that refer to them, the company first, then the closure before its event and the
  // draft source before its version.
  Exec(*d, R"sql(
INSERT INTO companies (id, ruc, business_name, sol_username, sol_password, client_id, client_secret, created_at, updated_at)
  VALUES (1, '20100000001', 'A', '', x'', '', x'', 't', 't');
INSERT INTO rer_closures (id, company_id, ruc, period, created_at, updated_at) VALUES (1, 1, '20100000001', '202601', 't', 't');
INSERT INTO rer_events (closure_id, kind, actor, payload, created_at) VALUES (1, 'k', 'a', '{}', 't');
INSERT INTO sire_draft_sources VALUES ('s1', 1, '20100000001', '140000', '202601', '{}');
INSERT INTO sire_draft_versions (company_id, ruc, book, period, version, source_id, items, saved_at, reason)
  VALUES (1, '20100000001', '140000', '202601', 1, 's1', '[]', 't', 'r');
INSERT INTO tax_sources VALUES (1, '202601', 'h', 'p');
INSERT INTO tax_versions (company_id, period, number, approved, reason, actor, source_hash, snapshot_hash, snapshot, amounts, created_at)
  VALUES (1, '202601', 1, 0, 'r', 'a', 'h', 'h', '{}', '{}', 't');
INSERT INTO tax_declarations (company_id, ruc, period, order_number, presented_at, payload, evidence_path, evidence_hash, created_at)
  VALUES (1, '20100000001', '202601', '1', 't', '{}', 'p', 'h', 't');
INSERT INTO tax_payments (company_id, period, order_number, tax_code, amount_cents, payload, evidence_hash, created_at)
  VALUES (1, '202601', '1', '1011', 100, '{}', 'h', 't');
INSERT INTO tax_payment_links (company_id, period, order_number, tax_code, declaration_order, reason, created_at)
  VALUES (1, '202601', '1', '1011', '1', 'r', 't');
)sql");

  // One entry per append-only table: the table, an assignment to one of its real columns, and the
  // text its triggers raise. The column must exist, or the statement would fail while being
  // prepared, with another message.
  struct Case {
    const char* table;
    const char* set;
    const char* message;
  } cases[] = {
      {"rer_events", "kind = 'x'", "historial inmutable"},
      {"sire_draft_sources", "payload = 'x'", "fuente SIRE inmutable"},
      {"sire_draft_versions", "items = 'x'", "version SIRE inmutable"},
      {"tax_sources", "path = 'x'", "fuente inmutable"},
      {"tax_versions", "reason = 'x'", "liquidación inmutable"},
      {"tax_declarations", "payload = 'x'", "declaración inmutable"},
      {"tax_payments", "payload = 'x'", "pago inmutable"},
      {"tax_payment_links", "reason = 'x'", "asignación inmutable"},
  };
  auto lease = d->Acquire().value();
  for (const auto& c : cases) {
    // There is no WHERE clause, so the statement reaches the single row inserted above and fires
    // the trigger.
    auto upd = lease.Exec(std::string("UPDATE ") + c.table + " SET " + c.set);
    ASSERT_FALSE(upd) << c.table;
    EXPECT_EQ(upd.error().message(), c.message) << c.table;
    // Deleting must be refused with the same text as updating, although the two are guarded by
    // separate triggers.
    auto del = lease.Exec(std::string("DELETE FROM ") + c.table);
    ASSERT_FALSE(del) << c.table;
    EXPECT_EQ(del.error().message(), c.message) << c.table;
  }
  // A listed company's rows may go, and only while it is listed.
  auto tx = lease.Begin().value();
  // Lists company 1, the owner of the rows above. The triggers look at this table, so the two
  // deletes that follow pass inside the transaction.
  ASSERT_TRUE(tx.Exec("INSERT INTO company_purge_authorizations VALUES (1)"));
  ASSERT_TRUE(tx.Exec("DELETE FROM rer_events"));
  ASSERT_TRUE(tx.Exec("DELETE FROM tax_payment_links"));
  // With the listing gone, the next delete is refused again even though it runs in the same
  // transaction.
  ASSERT_TRUE(tx.Exec("DELETE FROM company_purge_authorizations"));
  auto refused = tx.Exec("DELETE FROM tax_payments");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "pago inmutable");
  // The rollback brings back the event deleted above, which is why the count that follows is 1 and
  // not 0.
  ASSERT_TRUE(tx.Rollback());
  EXPECT_EQ(Count(*d, "SELECT count(*) FROM rer_events"), 1);
}

// Every start runs the scripts: once the tables are in place they write
// nothing (a start on a full disk must not need room), while a trigger of an
// older form is still replaced.
TEST(HistorySchemaTest, SchemaInPlaceWritesNothing) {
  TempDir dir;
  auto store = Store::Open(base::Context::Background(), dir.File("quorvane.db"), TestProtector()).value();
  db::Database* d = store->DB().get();
  const auto tables = PackageTables();
  CreateTables(*tables, *d);
  {
    auto lease = d->Acquire().value();
    // From here SQLite refuses writes on this connection, so a script that tried to write on it
    // would return an error and not pass unnoticed.
    ASSERT_TRUE(lease.ExecScript("PRAGMA query_only = ON"));
    for (const auto& m : tables->Modules()) {
      auto st = m.create(d);
      EXPECT_TRUE(st) << m.name << ": " << (st ? "" : st.error().message());
    }
    // Writing has to be allowed again before the trigger can be swapped. The replacement refuses
    // deletes without looking at the authorisation table, so a purge could not get past it.
    ASSERT_TRUE(lease.ExecScript("PRAGMA query_only = OFF"));
    ASSERT_TRUE(
        lease.ExecScript("DROP TRIGGER tax_sources_no_delete; CREATE TRIGGER tax_sources_no_delete "
                         "BEFORE DELETE ON tax_sources BEGIN SELECT RAISE(ABORT, 'fuente inmutable'); END"));
  }
  CreateTables(*tables, *d);
  // A count of 1 shows two things at once: the trigger exists, and its stored text mentions the
  // authorisation table, which the form put in above does not.
  EXPECT_EQ(Count(*d,
                  "SELECT count(*) FROM sqlite_master WHERE name = 'tax_sources_no_delete' AND "
                  "sql LIKE '%company_purge_authorizations%'"),
            1);
}

// A store over the packages' tables, as start-up builds it.
class PurgeTest : public StoreFixture {
 protected:
  void SetUp() override {
    // The registry is set before the base SetUp runs, so that it is there when the base prepares
    // the store.
    tables_ = PackageTables();
    StoreFixture::SetUp();
  }

  // Fills every history table for company id.
  void fill(std::int64_t id, const std::string& ruc) {
    // The company id doubles as the closure id and as part of the draft source id ("s1" for
    // company 1), so two companies can be filled without their keys colliding. The workspace
    // snapshot has no company id: it is tied to the company through the RUC alone, under the
    // account "admin".
    const std::string i = std::to_string(id);
    Exec(db(), "INSERT INTO rer_closures (id, company_id, ruc, period, created_at, updated_at) VALUES (" + i + ", " +
                   i + ", '" + ruc +
                   "', '202601', 't', 't');"
                   "INSERT INTO rer_obligations (closure_id, code, name, updated_at) VALUES (" +
                   i +
                   ", 'FV621', 'n', 't');"
                   "INSERT INTO rer_events (closure_id, kind, actor, payload, created_at) VALUES (" +
                   i +
                   ", 'k', 'a', '{}', 't');"
                   "INSERT INTO rer_annual_accumulators (company_id, year, month, updated_at) VALUES (" +
                   i +
                   ", 2026, 1, 't');"
                   "INSERT INTO sire_draft_sources VALUES ('s" +
                   i + "', " + i + ", '" + ruc +
                   "', '140000', '202601', '{}');"
                   "INSERT INTO sire_draft_versions (company_id, ruc, book, period, version, source_id, items, "
                   "saved_at, reason) VALUES (" +
                   i + ", '" + ruc + "', '140000', '202601', 1, 's" + i +
                   "', '[]', 't', 'r');"
                   "INSERT INTO tax_sources VALUES (" +
                   i +
                   ", '202601', 'h', 'p');"
                   "INSERT INTO tax_versions (company_id, period, number, approved, reason, actor, source_hash, "
                   "snapshot_hash, snapshot, amounts, created_at) VALUES (" +
                   i +
                   ", '202601', 1, 0, 'r', 'a', 'h', 'h', '{}', '{}', 't');"
                   "INSERT INTO tax_declarations (company_id, ruc, period, order_number, presented_at, payload, "
                   "evidence_path, evidence_hash, created_at) VALUES (" +
                   i + ", '" + ruc +
                   "', '202601', '77', '2026-02-10T00:00:00Z', '{}', 'p', 'h', 't');"
                   "INSERT INTO tax_payments (company_id, period, order_number, tax_code, amount_cents, payload, "
                   "evidence_hash, created_at) VALUES (" +
                   i +
                   ", '202601', '1', '1011', 100, '{}', 'h', 't');"
                   "INSERT INTO tax_payment_links (company_id, period, order_number, tax_code, declaration_order, "
                   "reason, created_at) VALUES (" +
                   i +
                   ", '202601', '1', '1011', '77', 'r', 't');"
                   "INSERT INTO workspace_module_snapshots (account_username, ruc, period, module_key, updated_at) "
                   "VALUES ('admin', '" +
                   ruc +
                   "', '202601', 'm', 't');"
                   "INSERT INTO company_period_declarations (company_id, period, updated_at) VALUES (" +
                   i + ", '202601', 't');");
  }

  // Adds up the company's rows over the tables that carry a company_id, then its events, which
  // reach the company only through their closure. Obligations and workspace snapshots are not
  // included, so tests that care about them count them separately.
  std::int64_t rowsOf(std::int64_t id) {
    const std::string i = std::to_string(id);
    std::int64_t n = 0;
    for (const char* t : {"rer_closures", "rer_annual_accumulators", "sire_draft_sources", "sire_draft_versions",
                          "tax_sources", "tax_versions", "tax_declarations", "tax_payments", "tax_payment_links",
                          "company_exercises", "company_period_declarations"}) {
      n += Count(db(), std::string("SELECT count(*) FROM ") + t + " WHERE company_id = " + i);
    }
    n += Count(
        db(), "SELECT count(*) FROM rer_events e JOIN rer_closures c ON c.id = e.closure_id WHERE c.company_id = " + i);
    return n;
  }
};

TEST_F(PurgeTest, DeleteRemovesEveryDependentRow) {
  const auto a = save(admin_, company("20100000001", "A"));
  const auto b = save(admin_, company("20100000002", "B"));
  fill(a, "20100000001");
  fill(b, "20100000002");
  // The fill gives ten rows in tables with a company_id plus one event, 11 in all, so more than 10
  // means that nothing is missing.
  EXPECT_GT(rowsOf(a), 10);

  // The triggers still refuse a plain delete.
  EXPECT_FALSE(db().Acquire()->Exec("DELETE FROM companies WHERE id = ?", a));

  ASSERT_TRUE(store_->Delete(admin_, a));
  EXPECT_EQ(rowsOf(a), 0);
  // Counted directly, because rowsOf joins events to closures and would miss an event whose
  // closure is gone. Each company had one row, so the 1 left here and in the next two tables is
  // that of B.
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM rer_events"), 1);
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM rer_obligations"), 1);
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM workspace_module_snapshots"), 1);
  // The listing that lets the triggers give way must not outlast the delete, or the company's
  // history would stay open to deletion.
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM company_purge_authorizations"), 0);
  EXPECT_GT(rowsOf(b), 10);

  // A company already deleted and a company of another account give the same error, so the caller
  // cannot tell from it whether the id exists.
  EXPECT_TRUE(store_->Delete(admin_, a).error().Is(ErrNotFound()));
  EXPECT_TRUE(store_->Delete(ana_, b).error().Is(ErrNotFound()));
  EXPECT_GT(rowsOf(b), 10);
  // Another account's list deletes only what it owns.
  auto deleted = store_->DeleteCompanies(admin_, {b, 12345});
  ASSERT_TRUE(deleted);
  // The unknown id 12345 is passed over without failing the call, and the result counts just the
  // company really removed.
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM companies"), 0);
  // An empty list is a success with 0 deleted; the -1 would appear only if the call returned an
  // error.
  EXPECT_EQ(store_->DeleteCompanies(admin_, {}).value_or(-1), 0);
}

TEST_F(PurgeTest, FailingPurgeRollsBackEverything) {
  const auto a = save(admin_, company("20100000001", "A"));
  fill(a, "20100000001");
  // Taken before the attempt, to be compared with the count after it.
  const auto rows = rowsOf(a);
  // A history table that refuses the delete whatever the authorisation says;
  // the SIRE drafts and the other tax tables are purged before it.
  Exec(db(), "CREATE TRIGGER block_sources BEFORE DELETE ON tax_sources BEGIN SELECT RAISE(ABORT, 'bloqueado'); END;");
  auto r = store_->Delete(admin_, a);
  ASSERT_FALSE(r);
  // The store puts its own prefix before the trigger's text, so the cause stays readable in the
  // message.
  EXPECT_EQ(r.error().message(), "eliminando empresa: bloqueado");
  EXPECT_EQ(rowsOf(a), rows);
  // The draft version is purged before the blocked table, so finding it here means that the
  // finished steps were undone as well.
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM sire_draft_versions"), 1);
  // The authorisation was written in the same transaction and goes with it.
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM company_purge_authorizations"), 0);
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM companies"), 1);
}

TEST_F(PurgeTest, RucChangeRefusedOnlyWithDossiers) {
  const auto a = save(admin_, company("20100000001", "A"));
  const auto b = save(admin_, company("20100000002", "B"));
  // Only A gets history rows; B stays without any, and that is the one difference the two halves
  // of the test rely on.
  fill(a, "20100000001");
  Company ca = store_->Get(admin_, a).value();
  ca.RUC = "20100000009";
  auto r = store_->Save(admin_, ca);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no se puede cambiar el RUC de una empresa con expedientes; cree otra empresa para preservar el historial");
  // Read back from the store, because ca already holds the new RUC in memory whether or not the
  // save went through.
  EXPECT_EQ(store_->Get(admin_, a)->RUC, "20100000001");

  Company cb = store_->Get(admin_, b).value();
  cb.RUC = "20100000008";
  // Getting the same id back shows that the company was updated and not stored as a second one.
  EXPECT_EQ(save(admin_, cb), b);
  EXPECT_EQ(store_->Get(admin_, b)->RUC, "20100000008");
}

TEST_F(PurgeTest, PeriodDeclarationsMergeThreeSources) {
  const auto a = save(admin_, company("20100000001", "A"));  // PDT + closure + manual
  const auto b = save(admin_, company("20100000002", "B"));  // PDT + closure
  const auto c = save(admin_, company("20100000003", "C"));  // PDT only
  fill(a, "20100000001");
  fill(b, "20100000002");
  // C gets a declaration but no closure, so the status update closes just the months of A and B.
  // Its order number is 88, against 77 from the fill.
  Exec(db(),
       "INSERT INTO tax_declarations (company_id, ruc, period, order_number, presented_at, payload, "
       "evidence_path, evidence_hash, created_at) VALUES (" +
           std::to_string(c) +
           ", '20100000003', '202601', '88', '2026-02-11T00:00:00Z', '{}', 'p', 'h', 't');"
           "UPDATE rer_closures SET status = 'CERRADO';");
  // The fill also wrote a manual row for A and B. Clearing them leaves B without one and makes the
  // entry set next the only manual one.
  Exec(db(), "DELETE FROM company_period_declarations");
  // The spaces, the dash and the lower case are deliberate: the checks below expect "202601",
  // "PRESENTADO" and "hecho".
  ASSERT_TRUE(store_->SetPeriodDeclaration(admin_, a, " 2026-01 ", " presentado ", "", "  hecho  "));

  auto got = store_->GetPeriodDeclarations(admin_, "2026-01");
  // The size is asserted first because indexing below would quietly add an empty entry for a
  // missing company if this is a standard map.
  ASSERT_EQ(got.size(), 3u);
  // A has all three sources and the manual entry wins. B shows that a closed month comes before
  // the PDT declaration, and C that the declaration serves when it stands alone.
  EXPECT_EQ(got[a].Source, "MANUAL");
  EXPECT_EQ(got[a].Status, "PRESENTADO");
  EXPECT_EQ(got[a].Period, "202601");
  EXPECT_EQ(got[a].Detail, "hecho");
  EXPECT_EQ(got[b].Source, "CIERRE_MENSUAL");
  EXPECT_EQ(got[b].Detail, "Expediente mensual cerrado");
  // The closure row does hold an update time, but an entry taken from a closure leaves the field
  // empty.
  EXPECT_EQ(got[b].UpdatedAt, "");
  EXPECT_EQ(got[c].Source, "PDT_621");
  EXPECT_EQ(got[c].Detail, "PDT 621 N° Orden 88 (2026-02-11T00:00:00Z)");
  // For a PDT entry the time of presentation serves as the update time, and it also appears in the
  // detail text.
  EXPECT_EQ(got[c].UpdatedAt, "2026-02-11T00:00:00Z");
  // "20261" has five digits where a period needs six, and the answer is an empty result.
  EXPECT_TRUE(store_->GetPeriodDeclarations(admin_, "20261").empty());
}

}  // namespace
}  // namespace qv::app
