/*
 * Checks what Store::Open does with a new, an old, a damaged and an unreachable database file, and
 * how account names are normalised on their way through a context. The layout tests open a store
 * and then read SQLite's catalogue and rows directly through DB(), so they see what is on disk and
 * not what the Store methods make of it. The migration tests first write an old layout with a bare
 * db::Database, close it, let Store::Open upgrade it, and open it once more to show that the
 * result is stable. Table and column lists are written out literally, so a schema change has to be
 * made here too.
 */
#include <fstream>

#include "support/company_test_util.h"

namespace qv::company {
namespace {

using namespace qv::company::testing;

// Joins the names in cid order, so a comparison pins the order of the columns as well as their
// presence. A table that does not exist gives no rows and therefore "", which fails the comparison
// instead of raising an SQL error. The table name goes into the SQL unescaped, so pass plain
// literals.
std::string columnsOf(db::Database& d, const std::string& table) {
  auto cols = Column(d, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
  std::string out;
  for (const auto& c : cols) out += (out.empty() ? "" : ",") + c;
  return out;
}

TEST(SchemaTest, FreshDatabaseHasTheWholeLayout) {
  // Declared before the stores, so it is destroyed after them.
  TempDir dir;
  auto store = Store::Open(base::Context::Background(), dir.File("quorvane.db"), TestProtector());
  ASSERT_TRUE(store) << store.error().message();
  db::Database& d = *(*store)->DB();

  // The sets are compared whole: an extra table fails this just as a missing one does.
  EXPECT_EQ(Names(d, "table"),
            (std::set<std::string>{"companies", "company_purge_authorizations", "company_period_declarations",
                                   "company_exercises", "company_field_changes", "company_deletions",
                                   "company_sync_replacements", "workspace_module_snapshots", "workspace_saved_views",
                                   "workspace_record_changes", "workspace_device", "workspace_push_owed",
                                   "mvp_accounts", "mvp_telemetry_events", "support_reports"}));
  EXPECT_EQ(Names(d, "index"),
            (std::set<std::string>{"idx_companies_business_name", "idx_companies_selected", "idx_companies_account",
                                   "idx_companies_listing", "idx_support_reports_account"}));
  // A fresh table ends with the two cpe_ columns, while the table migrated in OldLayoutMigrates
  // has them right after client_secret. Both orders are valid on disk, so SQL on companies has to
  // name its columns and not count on their position.
  EXPECT_EQ(columnsOf(d, "companies"),
            "id,account_username,ruc,business_name,sol_username,sol_password,client_id,client_secret,is_selected,"
            "created_at,updated_at,regimen,regimen_beneficios,plan_contable,ejercicio,whatsapp,cpe_client_id,"
            "cpe_client_secret");
  EXPECT_EQ(columnsOf(d, "company_period_declarations"), "company_id,period,status,source,detail,updated_at");
  EXPECT_EQ(columnsOf(d, "company_exercises"), "company_id,ejercicio,plan_contable,created_at");
  // payload_json comes last because SQLite reads a row from left to right: the short columns
  // before it can be read without walking through a large payload.
  EXPECT_EQ(columnsOf(d, "workspace_module_snapshots"),
            "account_username,ruc,period,module_key,source_device,updated_at,payload_json");
  EXPECT_EQ(columnsOf(d, "support_reports"),
            "id,account_username,report_type,company_ruc,company_name,module_id,category,severity,rating,title,"
            "description,screenshot_data,diagnostics_json,status,created_at");

  // Reopening an up-to-date database changes nothing.
  Exec(d,
       "INSERT INTO companies (ruc, business_name, sol_username, sol_password, client_id, client_secret, "
       "created_at, updated_at) VALUES ('20100000001', 'A', '', x'', '', x'', 't', 't')");
  // The insert leaves out id, account_username and regimen, so this records the values the schema
  // itself supplied. quote() keeps NULL and '' apart; without it one NULL would turn the whole
  // concatenation into NULL.
  const auto before = Column(d, "SELECT quote(id) || quote(account_username) || quote(regimen) FROM companies");
  // d refers into this store, so what is needed from it has been copied to before, and d is not
  // used past this point.
  ASSERT_TRUE((*store)->Close());
  auto again = Store::Open(base::Context::Background(), dir.File("quorvane.db"), TestProtector());
  ASSERT_TRUE(again) << again.error().message();
  db::Database& d2 = *(*again)->DB();
  EXPECT_EQ(Column(d2, "SELECT quote(id) || quote(account_username) || quote(regimen) FROM companies"), before);
  // WAL lets readers work beside a writer, which ReadListing counts on when it takes a reader
  // connection.
  EXPECT_EQ(Column(d2, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST(SchemaTest, OpenRefusals) {
  TempDir dir;
  // Without a protector nothing is touched.
  auto none = Store::Open(base::Context::Background(), dir.File("quorvane.db"), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "protector de credenciales requerido");
  // Opening would normally create the file, so its absence shows that the protector is checked
  // first.
  EXPECT_FALSE(fs::exists(dir.File("quorvane.db")));

  // A damaged file fails the start and is left byte for byte as it was.
  const std::string junk = "SQLite format 2\n" + std::string(4096, '\x7f');
  { std::ofstream(dir.File("bad.db"), std::ios::binary) << junk; }
  // The inner braces above destroyed the stream, so all 4112 bytes (16 of header, 4096 of filler)
  // are written before Open reads them.
  auto bad = Store::Open(base::Context::Background(), dir.File("bad.db"), TestProtector());
  ASSERT_FALSE(bad);
  // The prefix differs from the missing-folder case below: SQLite opens a file without reading its
  // header, so a bad one shows up only when the connection is first used.
  EXPECT_EQ(bad.error().message(), "conectando SQLite: file is not a database");
  // Binary mode keeps line ends untranslated, as the byte-for-byte comparison needs.
  std::ifstream in(dir.File("bad.db"), std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), junk);

  // A folder that does not exist cannot be opened.
  auto missing = Store::Open(base::Context::Background(), dir.File("no/such/dir/q.db"), TestProtector());
  ASSERT_FALSE(missing);
  // rfind with position 0 tests only whether the message starts with the prefix; the rest is left
  // open.
  EXPECT_EQ(missing.error().message().rfind("abriendo SQLite: ", 0), 0u) << missing.error().message();
}

// A database as an earlier release left it: companies unique on the RUC alone,
// accounts of every shape, legacy tables, unowned workspace snapshots.
TEST(SchemaTest, OldLayoutMigrates) {
  TempDir dir;
  const std::string path = dir.File("quorvane.db");
  {
    // A bare Database runs none of the store's migrations, so the old tables stay exactly as
    // written until Store::Open meets them.
    auto d = db::Database::Open(path).value();
    // The ids have gaps, so renumbering would show. Once accounts are normalised, two pairs of
    // snapshots meet on one primary key: 'ADMIN' and '' on m1, '' and 'Default' on m3. The checks
    // below expect the first pair to lose its unowned row, and the second to keep both, with only
    // the '' row renamed to admin.
    Exec(*d, R"sql(
CREATE TABLE companies (
  id INTEGER PRIMARY KEY,
  ruc TEXT NOT NULL UNIQUE,
  business_name TEXT NOT NULL,
  sol_username TEXT NOT NULL,
  sol_password BLOB NOT NULL,
  client_id TEXT NOT NULL,
  client_secret BLOB NOT NULL,
  is_selected INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  regimen TEXT,
  account_username TEXT
);
INSERT INTO companies VALUES (3, '20100000003', 'Nulo', 'u3', x'0103', 'c3', x'', 1, 't', 't', NULL, NULL);
INSERT INTO companies VALUES (5, '20100000005', 'Vacio', 'u5', x'0105', 'c5', x'09', 0, 't', 't', 'RER', '   ');
INSERT INTO companies VALUES (7, '20100000007', 'Default', 'u7', x'', '', x'', 0, 't', 't', NULL, ' DeFault ');
INSERT INTO companies VALUES (9, '20100000009', 'Bob', 'u9', x'', '', x'', 0, 't', 't', NULL, '  Bob ');
CREATE TABLE mype_loans (id INTEGER);
CREATE TABLE mype_treasury_movements (id INTEGER);
CREATE TABLE workspace_module_snapshots (
  account_username TEXT NOT NULL DEFAULT 'admin', ruc TEXT NOT NULL, period TEXT NOT NULL, module_key TEXT NOT NULL,
  payload_json TEXT NOT NULL DEFAULT '{}', source_device TEXT NOT NULL DEFAULT 'desktop', updated_at TEXT NOT NULL,
  PRIMARY KEY (account_username, ruc, period, module_key));
INSERT INTO workspace_module_snapshots VALUES ('ADMIN', 'r', '202601', 'm1', '{"keep":1}', 'desktop', 't');
INSERT INTO workspace_module_snapshots VALUES ('', 'r', '202601', 'm1', '{"dup":1}', 'desktop', 't');
INSERT INTO workspace_module_snapshots VALUES (' default', 'r', '202601', 'm2', '{"moved":1}', 'desktop', 't');
INSERT INTO workspace_module_snapshots VALUES ('', 'r', '202601', 'm3', '{"a":1}', 'desktop', 't');
INSERT INTO workspace_module_snapshots VALUES ('Default', 'r', '202601', 'm3', '{"b":1}', 'desktop', 't');
)sql");
    ASSERT_TRUE(d->Close());
  }

  auto store = Store::Open(base::Context::Background(), path, TestProtector());
  ASSERT_TRUE(store) << store.error().message();
  db::Database& d = *(*store)->DB();

  // One NULL would make a whole row NULL, so this also proves that every column listed was filled.
  // Row 3 had a NULL account and regimen and comes out as admin and ''. hex() shows that the
  // sealed secrets were copied as bytes: x'0103' stays 0103.
  EXPECT_EQ(Column(d,
                   "SELECT id || ':' || account_username || ':' || hex(sol_password) || ':' || hex(client_secret) "
                   "|| ':' || regimen || ':' || regimen_beneficios || ':' || plan_contable || ':' || ejercicio || "
                   "':' || is_selected FROM companies ORDER BY id"),
            (std::vector<std::string>{
                "3:admin:0103:::MICROEMPRESA:PCGE_2026:2026:1", "5:admin:0105:09:RER:MICROEMPRESA:PCGE_2026:2026:0",
                "7:admin::::MICROEMPRESA:PCGE_2026:2026:0", "9:bob::::MICROEMPRESA:PCGE_2026:2026:0"}));
  EXPECT_EQ(columnsOf(d, "companies"),
            "id,account_username,ruc,business_name,sol_username,sol_password,client_id,client_secret,cpe_client_id,"
            "cpe_client_secret,regimen,regimen_beneficios,plan_contable,ejercicio,whatsapp,is_selected,created_at,"
            "updated_at");
  EXPECT_EQ(Names(d, "table").count("mype_loans") + Names(d, "table").count("mype_treasury_movements"), 0u);
  EXPECT_EQ(Names(d, "table").count("companies_mt_new"), 0u);
  // The old file had no such index, and dropping a table drops its indexes, so this one has to be
  // created after companies is rebuilt.
  EXPECT_TRUE(Names(d, "index").count("idx_companies_business_name"));

  // The same RUC can now exist once per account.
  Exec(d,
       "INSERT INTO companies (account_username, ruc, business_name, sol_username, sol_password, client_id, "
       "client_secret, created_at, updated_at) VALUES ('bob', '20100000003', 'B', '', x'', '', x'', 't', 't')");

  // Unowned snapshots: a duplicate of an admin row goes, the rest become admin.
  EXPECT_EQ(Column(d,
                   "SELECT account_username || '|' || module_key || '|' || payload_json FROM "
                   "workspace_module_snapshots ORDER BY module_key, payload_json"),
            (std::vector<std::string>{"ADMIN|m1|{\"keep\":1}", "admin|m2|{\"moved\":1}", "admin|m3|{\"a\":1}",
                                      "Default|m3|{\"b\":1}"}));
  // The workspace tables after the repair were still created.
  EXPECT_TRUE(Names(d, "table").count("support_reports"));
  // The snapshots' results moved to their last column, every value kept.
  EXPECT_EQ(columnsOf(d, "workspace_module_snapshots"),
            "account_username,ruc,period,module_key,source_device,updated_at,payload_json");
  // The old table had payload_json ahead of these two columns, so a copy by position would have
  // shifted the values. DISTINCT leaves a single line only if all four rows kept theirs.
  EXPECT_EQ(Column(d, "SELECT DISTINCT source_device || '|' || updated_at FROM workspace_module_snapshots"),
            (std::vector<std::string>{"desktop|t"}));

  // Loading through the store sees the migrated rows in their accounts.
  auto bob = (*store)->GetByRUC(WithAccount(base::Context::Background(), "BOB"), "20100000009");
  ASSERT_TRUE(bob) << bob.error().message();
  // WithAccount turns "BOB" into "bob", but the store's SQL only lowercases the stored account and
  // does not trim it. The row written as '  Bob ' is found only because the migration stored it as
  // bob.
  EXPECT_EQ(bob->ID, 9);

  // The next start finds nothing left to migrate.
  ASSERT_TRUE((*store)->Close());
  auto again = Store::Open(base::Context::Background(), path, TestProtector());
  ASSERT_TRUE(again);
  // Four migrated companies plus the one inserted for bob above.
  EXPECT_EQ(Count(*(*again)->DB(), "SELECT count(*) FROM companies"), 5);
}

TEST(SchemaTest, CompanyIdsAreNeverReused) {
  TempDir dir;
  const std::string path = dir.File("quorvane.db");
  {
    // The layout of earlier releases: ids without AUTOINCREMENT, so the
    // highest id came back after its company was deleted.
    auto d = db::Database::Open(path).value();
    // This table already has the per-account key and the later columns; ALTER TABLE cannot add
    // AUTOINCREMENT, so the table has to be rebuilt while company_exercises refers to it.
    Exec(*d, R"sql(
CREATE TABLE companies (
  id INTEGER PRIMARY KEY,
  account_username TEXT NOT NULL DEFAULT 'admin',
  ruc TEXT NOT NULL,
  business_name TEXT NOT NULL,
  sol_username TEXT NOT NULL,
  sol_password BLOB NOT NULL,
  client_id TEXT NOT NULL,
  client_secret BLOB NOT NULL,
  is_selected INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(account_username, ruc)
);
ALTER TABLE companies ADD COLUMN regimen TEXT DEFAULT '';
ALTER TABLE companies ADD COLUMN regimen_beneficios TEXT DEFAULT 'MICROEMPRESA';
ALTER TABLE companies ADD COLUMN plan_contable TEXT DEFAULT 'PCGE_2026';
ALTER TABLE companies ADD COLUMN ejercicio INTEGER DEFAULT 2026;
ALTER TABLE companies ADD COLUMN whatsapp TEXT DEFAULT '';
ALTER TABLE companies ADD COLUMN cpe_client_id TEXT DEFAULT '';
ALTER TABLE companies ADD COLUMN cpe_client_secret BLOB;
CREATE TABLE company_exercises (
  company_id INTEGER NOT NULL REFERENCES companies(id) ON DELETE CASCADE,
  ejercicio INTEGER NOT NULL,
  plan_contable TEXT NOT NULL DEFAULT 'PCGE_2026',
  created_at TEXT NOT NULL,
  PRIMARY KEY (company_id, ejercicio)
);
INSERT INTO companies (id, account_username, ruc, business_name, sol_username, sol_password, client_id,
  client_secret, created_at, updated_at, regimen, whatsapp)
VALUES (2, 'admin', '20100000002', 'Dos', 'u2', x'0102', 'c2', x'02', 't', 't', 'RER', '999'),
       (4, 'admin', '20100000004', 'Cuatro', 'u4', x'0104', 'c4', x'04', 't', 't', '', ''),
       (9, 'ana', '20100000009', 'Nueve', 'u9', x'0109', 'c9', x'09', 't', 't', '', '');
INSERT INTO company_exercises VALUES (2, 2025, 'PCGE_2019', 't'), (4, 2026, 'PCGE_2026', 't'),
  (9, 2026, 'PCGE_2026', 't');
)sql");
    ASSERT_TRUE(d->Close());
  }

  auto store = Store::Open(base::Context::Background(), path, TestProtector());
  ASSERT_TRUE(store) << store.error().message();
  db::Database& d = *(*store)->DB();
  // Every id and every row that refers to one is kept.
  EXPECT_EQ(Column(d,
                   "SELECT id || ':' || account_username || ':' || ruc || ':' || hex(sol_password) || ':' || "
                   "regimen || ':' || whatsapp FROM companies ORDER BY id"),
            (std::vector<std::string>{"2:admin:20100000002:0102:RER:999",
                                      "4:admin:20100000004:0104::", "9:ana:20100000009:0109::"}));
  // With foreign keys on, SQLite's DROP TABLE first deletes the rows, and ON DELETE CASCADE would
  // then empty this table. All three rows must outlast the rebuild.
  EXPECT_EQ(Column(d, "SELECT company_id || ':' || ejercicio FROM company_exercises ORDER BY company_id"),
            (std::vector<std::string>{"2:2025", "4:2026", "9:2026"}));
  // Lists each row whose parent is missing, whether or not foreign keys were enforced when it was
  // written.
  EXPECT_EQ(Count(d, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
  EXPECT_TRUE(Names(d, "index").count("idx_companies_account"));

  // The highest company goes; the next one gets a new id, not 9 again.
  const auto ana = WithAccount(base::Context::Background(), "ana");
  // The id must belong to the account in the context; under another account Delete answers
  // ErrNotFound.
  ASSERT_TRUE((*store)->Delete(ana, 9));
  Company c;
  c.RUC = "20100000010";
  c.BusinessName = "Diez";
  c.SOLUsername = "u10";
  auto id = (*store)->Save(ana, c);
  ASSERT_TRUE(id) << id.error().message();
  // With 9 gone the highest id left is 4, so a plain INTEGER PRIMARY KEY would hand out 5.
  // AUTOINCREMENT remembers the highest id ever used, 9, and gives 10; the migration must carry
  // that mark over.
  EXPECT_EQ(*id, 10);

  // Fresh databases behave the same, and a second start migrates nothing.
  ASSERT_TRUE((*store)->Close());
  auto again = Store::Open(base::Context::Background(), path, TestProtector());
  ASSERT_TRUE(again);
  EXPECT_EQ(Column(*(*again)->DB(), "SELECT group_concat(id) FROM (SELECT id FROM companies ORDER BY id)"),
            std::vector<std::string>{"2,4,10"});
  TempDir fresh_dir;
  auto fresh = Store::Open(base::Context::Background(), fresh_dir.File("quorvane.db"), TestProtector());
  ASSERT_TRUE(fresh);
  const auto admin = WithAccount(base::Context::Background(), "admin");
  // Save takes the company by value, so c.ID is still 0 here and the same object can be saved as a
  // new company again.
  c.RUC = "20100000011";
  auto first = (*fresh)->Save(admin, c);
  // The && keeps *first from being read when the save failed.
  ASSERT_TRUE(first && (*fresh)->Delete(admin, *first));
  c.RUC = "20100000012";
  auto second = (*fresh)->Save(admin, c);
  ASSERT_TRUE(second);
  // The table was empty again before this save, so a plain key would have repeated the first id.
  EXPECT_GT(*second, *first);
}

TEST(AccountTest, ContextCarriesTheNormalisedAccount) {
  const auto bg = base::Context::Background();
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  DEFAULT ", "admin"}, {"   ", "admin"}, {"", "admin"}, {" MaRiA.Perez ", "maria.perez"}, {"admin", "admin"}};
  for (const auto& c : cases) {
    EXPECT_EQ(AccountFromContext(WithAccount(bg, c.in)), c.want) << c.in;
    // The store takes the account from the context in most calls but normalises a passed name
    // itself when purging, so both ways must agree.
    EXPECT_EQ(NormalizeAccount(c.in), c.want) << c.in;
  }
  // A context without an account acts on admin's companies; it is not an error.
  EXPECT_EQ(AccountFromContext(bg), "admin");
  // Children keep the account; another key of the same text is not it.
  auto [child, cancel] = WithAccount(bg, "ana").WithCancel();
  EXPECT_EQ(AccountFromContext(child), "ana");
  EXPECT_EQ(AccountFromContext(bg.WithValue("account", std::string("ana"))), "admin");
}

}  // namespace
}  // namespace qv::company
