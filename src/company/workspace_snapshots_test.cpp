/*
 * Runs WorkspaceStore, the bundle functions and the sealing key against temporary databases, and
 * checks results through the public calls and by reading rows with SQL. Most tests follow one
 * path: records are written on one Workspace, exported as a bundle, turned into JSON and parsed
 * again, then merged into the same or another Workspace that stands for a second device. Which
 * side wins depends on stored times, so a test moves a device's clock before an edit that must
 * count as later; left alone, the clock reads 2026-03-05T14:07:09Z. The carry helper takes one
 * device's bundle to another and returns the import report. Keys are passed by hand, which lets a
 * test merge with the right key, a wrong one or none.
 */
#include "company/workspace_snapshots.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/strings.h"
#include "company/account.h"
#include "company/fields.h"
#include "company/store.h"
#include "support/company_test_util.h"
#include "support/workspace_test_fixture.h"

namespace qv::company {
namespace {

using base::Json;
using namespace std::chrono_literals;
using testing::Count;
using testing::TempDir;
using namespace workspace_test;

// ---------------------------------------------------------------------------
// Snapshots and views

TEST(WorkspaceSnapshots, CoordinatesAreNormalisedOnWriteAndRead) {
  TempDir dir;
  Workspace w(dir);
  // Inputs on the left, the stored row on the right. "2025-07-15" loses its dashes and is cut to
  // six bytes, giving 202507. An empty RUC is stored as eleven zeros, so a result that belongs to
  // no company still has a full set of coordinates. An empty period becomes the clock's month,
  // 202603.
  struct Case {
    const char* account;
    const char* ruc;
    const char* period;
    const char* key;
    const char* stored_account;
    const char* stored_ruc;
    const char* stored_period;
    const char* stored_key;
  } cases[] = {
      {" Ana@Estudio.PE ", "20100047218", "2025-07-15", " libro_diario ", kAcct, "20100047218", "202507",
       "LIBRO_DIARIO"},
      {"DeFault", "", "202508", "kardex", "admin", "00000000000", "202508", "KARDEX"},
      {"", " 20100047218 ", "", "x", "admin", "20100047218", "202603", "X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ASSERT_TRUE(w.ws->SaveModuleSnapshot(bg, c.account, c.ruc, c.period, c.key, "", Json{{"n", 1}}));
    // The query looks up the stored upper-case key alone. Every case uses a different key, so one
    // row is expected even though the three cases share a database.
    auto row = testing::Column(
        w.db(), std::string("SELECT account_username || '|' || ruc || '|' || period || '|' || source_device "
                            "FROM workspace_module_snapshots WHERE module_key = '") +
                    c.stored_key + "'");
    ASSERT_EQ(row.size(), 1u);
    // The save passed an empty source device, and the expected row ends in "desktop": that is the
    // default a writer gets when it does not name itself.
    EXPECT_EQ(row[0], std::string(c.stored_account) + "|" + c.stored_ruc + "|" + c.stored_period + "|desktop");
    // Found again through the other spellings of the same coordinates.
    auto got = w.ws->GetModuleSnapshot(bg, c.stored_account, c.stored_ruc, std::string(c.stored_period).insert(4, "-"),
                                       c.stored_key);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Payload, R"({"n":1})");
    EXPECT_EQ(got->UpdatedAt, "2026-03-05T14:07:09Z");
  }
  // A period never splits a character.
  EXPECT_EQ(NormalizeSnapshotPeriod("20250\xC3\xB1", w.clock->Now()), "20250");
}

// A snapshot is identified by account, RUC, period and module key together. Saving again on the
// same four replaces payload, device and time instead of adding a row, and asking for coordinates
// never saved gives ErrNotFound from the single read but an empty list from the listing.
TEST(WorkspaceSnapshots, UpsertListAndNotFound) {
  TempDir dir;
  Workspace w(dir);
  // A key of blanks is refused like an empty one, because the check runs on the trimmed text.
  // Without that, blank keys would be stored as rows no module could ask for.
  EXPECT_FALSE(w.ws->SaveModuleSnapshot(bg, kAcct, "20100047218", "202507", "  ", "web", Json{}));
  EXPECT_EQ(w.ws->SaveModuleSnapshot(bg, kAcct, "20100047218", "202507", "", "web", 1).error().message(),
            "module_key requerido");

  ASSERT_TRUE(w.ws->SaveModuleSnapshot(bg, kAcct, "20100047218", "202507", "KARDEX", "desktop", Json{{"v", 1}}));
  w.clock->Advance(5s);
  // A null payload is a result like any other: it is stored as the text "null" and overwrites the
  // earlier {"v":1}. The clock moved five seconds, so the row's time goes from 14:07:09 to
  // 14:07:14, which proves the second save touched it.
  ASSERT_TRUE(w.ws->SaveModuleSnapshot(bg, kAcct, "20100047218", "202507", "KARDEX", "web", nullptr));
  EXPECT_EQ(Count(w.db(), "SELECT COUNT(*) FROM workspace_module_snapshots"), 1);
  auto got = w.ws->GetModuleSnapshot(bg, kAcct, "20100047218", "202507", "KARDEX").value();
  EXPECT_EQ(got.Payload, "null");
  EXPECT_TRUE(got.ToJSON()["payload"].is_null());
  EXPECT_EQ(got.SourceDevice, "web");
  EXPECT_EQ(got.UpdatedAt, "2026-03-05T14:07:14Z");

  auto missing = w.ws->GetModuleSnapshot(bg, kAcct, "20100047218", "202507", "NUNCA");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound()));
  EXPECT_TRUE(w.ws->ListModuleSnapshots(bg, kAcct, "20100047218", "202508").value().empty());

  // A row written before names were lower-cased, newer than the current one:
  // it wins, and the module is listed once.
  testing::Exec(w.db(),
                "INSERT INTO workspace_module_snapshots (account_username, ruc, period, module_key, payload_json, "
                "source_device, updated_at) "
                "VALUES ('Ana@Estudio.pe', '20100047218', '202507', 'KARDEX', "
                "'{\"old\":true}', 'desktop', '2026-03-06T00:00:00Z')");
  // Three rows now match the account and period: KARDEX under two spellings of the name, and this
  // one. Two entries must come back, so rows are collapsed by module and a different module is
  // left alone.
  ASSERT_TRUE(w.ws->SaveModuleSnapshot(bg, kAcct, "20100047218", "202507", "LIBRO_DIARIO", "", Json::array()));
  auto list = w.ws->ListModuleSnapshots(bg, kAcct, "20100047218", "2025-07").value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ModuleKey, "KARDEX");
  EXPECT_EQ(list[0].Payload, R"({"old":true})");
  EXPECT_EQ(list[1].ModuleKey, "LIBRO_DIARIO");
  // The single read has to choose as the list does. Both KARDEX rows match through the lower-cased
  // name, and 2026-03-06T00:00:00Z is later than 2026-03-05T14:07:14Z, so the older spelling's
  // payload is returned.
  EXPECT_EQ(w.ws->GetModuleSnapshot(bg, kAcct, "20100047218", "202507", "kardex")->Payload, R"({"old":true})");
}

TEST(WorkspaceViews, DefaultsReplaceListAndDelete) {
  TempDir dir;
  Workspace w(dir);
  EXPECT_EQ(w.ws->SaveWorkspaceView(bg, kAcct, "rce", " ", "x", "", nullptr).error().message(),
            "Indique el módulo y el identificador de la vista que desea guardar");

  // Every default at once: the blank name falls back to the trimmed view id "v1", the type is
  // lower-cased to "kanban", and a null config pointer is stored as "{}" so that readers find a
  // JSON object.
  ASSERT_TRUE(w.ws->SaveWorkspaceView(bg, kAcct, " rce ", " v1 ", "", "KANBAN", nullptr));
  w.clock->Advance(1s);
  const Json cfg = {{"cols", {"a", "b"}}};
  ASSERT_TRUE(w.ws->SaveWorkspaceView(bg, kAcct, "rvie", "v2", "Mi vista", "", &cfg));
  w.clock->Advance(1s);
  // Saved last, with an id that sorts before v1. In the list it must still follow v1, which shows
  // that age and not id orders the views of a module, while RVIE/v2, saved between the two, comes
  // after both because the module is compared first.
  ASSERT_TRUE(w.ws->SaveWorkspaceView(bg, kAcct, "RCE", "v0", "Otra", "table", &cfg));

  auto all = w.ws->ListWorkspaceViews(bg, kAcct, "").value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ModuleKey + "/" + all[0].ViewID, "RCE/v1");  // by module, then oldest first
  EXPECT_EQ(all[1].ModuleKey + "/" + all[1].ViewID, "RCE/v0");
  EXPECT_EQ(all[2].ModuleKey + "/" + all[2].ViewID, "RVIE/v2");
  EXPECT_EQ(all[0].ViewName, "v1");
  EXPECT_EQ(all[0].ViewType, "kanban");
  EXPECT_EQ(all[0].Config, "{}");
  EXPECT_EQ(all[2].ViewType, "table");
  EXPECT_EQ(all[2].ToJSON()["config"], cfg);

  // Saving again replaces name, type and config.
  const Json nullcfg = nullptr;
  // Here the pointer is set but the value behind it is JSON null. It is stored as "{}", the same
  // as with no pointer, and the previous columns are gone: a save replaces the config whole and
  // does not merge it.
  ASSERT_TRUE(w.ws->SaveWorkspaceView(bg, kAcct, "RVIE", "v2", "Renombrada", "board", &nullcfg));
  auto rvie = w.ws->ListWorkspaceViews(bg, kAcct, "rvie").value();
  ASSERT_EQ(rvie.size(), 1u);
  EXPECT_EQ(rvie[0].ViewName, "Renombrada");
  EXPECT_EQ(rvie[0].Config, "{}");

  EXPECT_TRUE(w.ws->ListWorkspaceViews(bg, kAcct, "NADA").value().empty());
  // Deleting a view that does not exist succeeds, so a repeated delete does no harm. The next
  // delete uses another casing of the account and module and blanks around the id, and still finds
  // RCE/v1; RCE/v0 and RVIE/v2 are the two left.
  EXPECT_TRUE(w.ws->DeleteWorkspaceView(bg, kAcct, "rce", "no-existe"));
  EXPECT_TRUE(w.ws->DeleteWorkspaceView(bg, "ANA@estudio.pe", "rce", " v1 "));
  EXPECT_EQ(w.ws->ListWorkspaceViews(bg, kAcct, "").value().size(), 2u);
}

// ---------------------------------------------------------------------------
// Bundle export

TEST(WorkspaceBundle, EmptyAccountExport) {
  TempDir dir;
  Workspace w(dir);
  auto b = w.ws->ExportAccountWorkspace(bg, " Ana@Estudio.PE ", nullptr).value();
  // The exact text is compared because absence has meaning in this format. Companies and snapshots
  // are written as empty lists, while saved views, the seal and the deleted companies are left out
  // when there are none. The account name is the normalised one, whatever the caller typed.
  EXPECT_EQ(b.ToJSON().dump(), R"({"account_username":"ana@estudio.pe","authoritative":true,"companies":[],)"
                               R"("snapshots":[],"synced_at":"2026-03-05T14:07:09Z"})");
}

// The same company is exported four ways: with no key, with the account's key, with another
// account's key, and with one stored secret damaged. In each case the company itself travels; what
// changes is which secrets go with it.
TEST(WorkspaceBundle, ExportSealsSecretsOnlyWithTheAccountsKey) {
  TempDir dir;
  Workspace w(dir);
  const auto id = w.addCompany("20100047218", "ALFA SAC");
  w.addCompany("20999999991", "DE OTRO", "otro@estudio.pe");
  ASSERT_TRUE(w.store->SetPeriodDeclaration(bg, id, "2025-07", "presentado", "", "ok"));
  // The company's year row is missing: the export writes it.
  testing::Exec(w.db(), "DELETE FROM company_exercises");

  auto plain = w.ws->ExportAccountWorkspace(bg, kAcct, nullptr).value();
  ASSERT_EQ(plain.Companies.size(), 1u);
  const Json c = plain.ToJSON()["companies"][0];
  EXPECT_FALSE(c.contains("clave_sol"));
  EXPECT_FALSE(c.contains("client_secret"));
  EXPECT_FALSE(c.contains("cpe_client_secret"));
  // An empty identifier is still written, as "", because it is no secret. The three secrets are
  // missing altogether, which lets a reader tell "not sent" from "sent empty".
  EXPECT_EQ(c["cpe_client_id"], "");
  EXPECT_EQ(c["usuario_sol"], "USUARIO1");
  EXPECT_EQ(c["ejercicio"], 2025);
  EXPECT_EQ(c["exercises"][0]["ejercicio"], 2025);
  EXPECT_EQ(c["declarations"][0]["period"], "202507");
  EXPECT_EQ(c["declarations"][0]["status"], "PRESENTADO");
  EXPECT_FALSE(plain.ToJSON().contains("secrets_seal"));
  EXPECT_EQ(Count(w.db(), "SELECT COUNT(*) FROM company_exercises WHERE ejercicio = 2025"), 1);

  auto key = keyFor(kAcct);
  auto sealed = w.ws->ExportAccountWorkspace(bg, kAcct, key.get()).value();
  const std::string text = sealed.ToJSON().dump();
  EXPECT_EQ(text.find("sol-20100047218"), std::string::npos) << "a secret travels in clear text";
  EXPECT_EQ(text.find("secret-20100047218"), std::string::npos);
  // With a key, the record's secret fields hold sealed text in place of the value. Opening one
  // needs the same RUC and the same bundle key name it was sealed with, for instance "clave_sol"
  // for SOLPassword.
  const auto& sc = sealed.Companies[0];
  EXPECT_EQ(key->OpenSecret("20100047218", "clave_sol", sc.SOLPassword).value(), "sol-20100047218");
  EXPECT_EQ(key->OpenSecret("20100047218", "cpe_client_secret", sc.CpeClientSecret).value(), "cpe-20100047218");
  // Bound to its slot: not another field's, not another company's.
  EXPECT_FALSE(key->OpenSecret("20100047218", "client_secret", sc.SOLPassword));
  EXPECT_FALSE(key->OpenSecret("20100047219", "clave_sol", sc.SOLPassword));
  ASSERT_TRUE(sealed.Seal);
  EXPECT_EQ(*sealed.Seal, key->Seal());

  // Another account's key seals nothing here.
  auto other = w.ws->ExportAccountWorkspace(bg, kAcct, keyFor("otro@estudio.pe").get()).value();
  // A key that belongs to another account is treated as no key: nothing is sealed and no seal is
  // declared. Sealing with it would produce text that this account's other devices could not open.
  EXPECT_TRUE(other.Companies[0].SOLPassword.empty());
  EXPECT_FALSE(other.Seal);

  // A secret this machine cannot open stays out; the company still goes.
  testing::Exec(w.db(), "UPDATE companies SET sol_password = x'0102030405' WHERE id = " + std::to_string(id));
  auto broken = w.ws->ExportAccountWorkspace(bg, kAcct, key.get()).value();
  // One secret was damaged and the client secret beside it is still sealed, so a failure to open
  // is handled secret by secret and does not strip the company of its other credentials.
  EXPECT_TRUE(broken.Companies[0].SOLPassword.empty());
  EXPECT_FALSE(broken.Companies[0].ClientSecret.empty());
}

TEST(WorkspaceBundle, ExportKeepsTheNewest300ReadableSnapshots) {
  TempDir dir;
  Workspace w(dir);
  for (int i = 0; i < 301; ++i) {
    // One second passes after each save, so the 301 results have distinct times and "newest" has
    // one answer: M300 is the latest and M0 the one to drop.
    ASSERT_TRUE(w.ws->SaveModuleSnapshot(bg, kAcct, "20100047218", "202507", "M" + std::to_string(i), "", i));
    w.clock->Advance(1s);
  }
  // Hand-typed coordinates and legacy rows that a reader would refuse stay
  // home instead of making the whole bundle unreadable.
  ASSERT_TRUE(w.ws->SaveModuleSnapshot(bg, kAcct, "abc", "202507", "RARO", "", 1));
  const auto id = w.addCompany("20100047218", "ALFA SAC");
  // Three kinds of row a strict reader could stumble on: a company whose RUC is "ABC", an update
  // time that is the word "ayer" on a good company, and a declaration with the status "RARO". The
  // first and the last stay out of the bundle; the good company goes in spite of its unreadable
  // time.
  testing::Exec(w.db(),
                "INSERT INTO companies (account_username, ruc, business_name, sol_username, sol_password, client_id, "
                "client_secret, created_at, updated_at) VALUES ('ana@estudio.pe', 'ABC', 'VIEJA', 'u', x'', 'c', "
                "x'', 'ayer', 'ayer'); UPDATE companies SET updated_at = 'ayer' WHERE id = " +
                    std::to_string(id) + "; INSERT INTO company_period_declarations VALUES (" + std::to_string(id) +
                    ", '202507', 'RARO', 'MANUAL', '', 'ayer')");
  auto b = w.ws->ExportAccountWorkspace(bg, kAcct, nullptr).value();
  // The snapshot saved under RUC "abc" is the newest row of the account. Getting M300 down to M1
  // shows it is dropped before the limit is applied: cutting to 300 first and filtering afterwards
  // would leave 299 and lose M1.
  ASSERT_EQ(b.Snapshots.size(), 300u);
  EXPECT_EQ(b.Snapshots.front().ModuleKey, "M300");
  EXPECT_EQ(b.Snapshots.back().ModuleKey, "M1");
  ASSERT_EQ(b.Companies.size(), 1u);
  EXPECT_TRUE(b.Companies[0].Declarations.empty());
  EXPECT_TRUE(ValidateWorkspaceBundle(b, kAcct));
  // Parsing repeats the checks on the text form. The export's cut at 300 equals the snapshot limit
  // in BundleLimits, so the two numbers have to move together or a large account would export a
  // bundle its other devices refuse.
  EXPECT_TRUE(ParseWorkspaceBundle(Json::parse(b.ToJSON().dump()), kAcct));
}

// ---------------------------------------------------------------------------
// Round trip and merge

// Two machines of one account: different databases and credential
// protectors, the same password.
TEST(WorkspaceBundle, RoundTripCarriesSecretsOnlyWithTheKey) {
  TempDir dir;
  Workspace a(dir, "a.db", 0x11);
  Workspace b(dir, "b.db", 0x22);
  const auto id = a.addCompany("20100047218", "ALFA SAC");
  // A second year beside the company's own 2025, with a different chart of accounts, so the check
  // after the merge sees both years arrive with their own plan.
  ASSERT_TRUE(a.store->AddExercise(bg, id, 2024, "PCGE_2019"));
  ASSERT_TRUE(a.ws->SaveModuleSnapshot(bg, kAcct, "20100047218", "202507", "KARDEX", "desktop", Json{{"k", 1}}));
  const Json cfg = {{"x", 1}};
  ASSERT_TRUE(a.ws->SaveWorkspaceView(bg, kAcct, "RCE", "v1", "Vista", "", &cfg));

  auto keyA = keyFor(kAcct);
  // The bundle goes through JSON text before it is parsed, so the importing machines get nothing
  // from the first one's memory, just what the wire format carries.
  const Json wire = a.ws->ExportAccountWorkspace(bg, kAcct, keyA.get()).value().ToJSON();
  auto parsed = ParseWorkspaceBundle(Json::parse(wire.dump()), kAcct);
  ASSERT_TRUE(parsed) << parsed.error().message();

  // Without the key: the company arrives without its secrets.
  {
    // A third machine with an empty database. Having no key is no error: the merge succeeds, the
    // company is inserted, and its secret reads back as an empty string.
    TempDir d2;
    Workspace c(d2, "c.db", 0x33);
    auto rep = c.ws->ImportAccountWorkspace(bg, kAcct, *parsed, nullptr).value();
    EXPECT_EQ(rep.companiesInserted, 1);
    EXPECT_EQ(rep.secretsApplied, 0);
    auto got = c.store->GetByRUC(c.ctx(), "20100047218").value();
    EXPECT_EQ(got.SOLPassword, "");
    EXPECT_EQ(got.BusinessName, "ALFA SAC");
  }

  // With the same password on the other machine: everything arrives, the
  // secrets sealed with that machine's protector.
  auto keyB = keyFor(kAcct);
  auto rep = b.ws->ImportAccountWorkspace(bg, kAcct, *parsed, keyB.get()).value();
  EXPECT_EQ(rep.companiesInserted, 1);
  // Three is the number of secrets a company has: the SOL password, the client secret and the CPE
  // client secret. The other fields that arrived are not counted here.
  EXPECT_EQ(rep.secretsApplied, 3);
  auto got = b.store->GetByRUC(b.ctx(), "20100047218").value();
  EXPECT_EQ(got.SOLPassword, "sol-20100047218");
  EXPECT_EQ(got.ClientSecret, "secret-20100047218");
  EXPECT_EQ(got.CpeClientSecret, "cpe-20100047218");
  EXPECT_TRUE(got.Selected == false);
  EXPECT_EQ(b.scalar("SELECT group_concat(ejercicio || ':' || plan_contable, ',') FROM (SELECT * FROM "
                     "company_exercises ORDER BY ejercicio)"),
            "2024:PCGE_2019,2025:PCGE_2026");
  auto snap = b.ws->GetModuleSnapshot(bg, kAcct, "20100047218", "202507", "KARDEX").value();
  EXPECT_EQ(snap.Payload, R"({"k":1})");
  EXPECT_EQ(snap.UpdatedAt, "2026-03-05T14:07:09Z") << "the origin's time travels, not the merge's";
  EXPECT_EQ(b.ws->ListWorkspaceViews(bg, kAcct, "RCE").value().at(0).Config, R"({"x":1})");

  // A wrong password opens nothing: stored secrets stay.
  auto wrong = keyFor(kAcct, "otra-clave");
  // The same bundle again with a key from another password. The salt comes from the account name,
  // so it matches the bundle's, and it is the failed opening that gives the key away. The merge
  // still succeeds with nothing applied; taking the failure for an empty value would wipe
  // credentials that work.
  auto again = b.ws->ImportAccountWorkspace(bg, kAcct, *parsed, wrong.get()).value();
  EXPECT_EQ(again.secretsApplied, 0);
  EXPECT_EQ(b.store->GetByRUC(b.ctx(), "20100047218")->SOLPassword, "sol-20100047218");
}

// Every field of the company's description, each with a value of its own,
// arrives whole through a request body, the store and another device's
// merge of the bundle: a field the description gains travels with no more
// code.
TEST(WorkspaceBundle, EveryDescribedFieldTravels) {
  Company want;
  Json body = Json::object();
  // The loop works from the field description, so no field name but the RUC is written down here.
  // Each text value contains its own key, "v-" plus the name, so two fields swapped anywhere on
  // the way would show up as a mismatch.
  for (const auto& f : CompanyFields()) {
    const std::string key(f.Key);
    switch (f.Kind) {
      case FieldKind::kText:
      case FieldKind::kSecret:
        // The RUC needs a real eleven-digit value, because the merge skips a company whose RUC has
        // any other form and nothing would arrive to compare.
        body[key] = key == "ruc" ? "20100047218" : "v-" + key;
        want.*f.Text = body[key].get<std::string>();
        break;
      case FieldKind::kYear:
        body[key] = 2031;
        want.*f.Year = 2031;
        break;
      case FieldKind::kFlag:
        body[key] = false;  // the selection is selecting's, never saving's
        break;
    }
  }
  auto read = Company::FromJSON(body);
  ASSERT_TRUE(read) << read.error().message();
  // One comparison for every stage: FieldText turns a field of any kind into text, and the label
  // in the failure message tells whether the request body, the store or the other device lost it.
  auto expectFields = [&](const CompanyProfile& got, const char* where) {
    for (const auto& f : CompanyFields()) EXPECT_EQ(FieldText(got, f), FieldText(want, f)) << where << " " << f.Key;
  };
  expectFields(*read, "cuerpo");

  TempDir dir;
  Workspace a(dir, "a.db", 0x11);
  Workspace b(dir, "b.db", 0x22);
  ASSERT_TRUE(a.store->Save(a.ctx(), *read));
  expectFields(a.store->GetByRUC(a.ctx(), "20100047218").value(), "almacén");

  auto key = keyFor(kAcct);
  const Json wire = a.ws->ExportAccountWorkspace(bg, kAcct, key.get()).value().ToJSON();
  auto parsed = ParseWorkspaceBundle(Json::parse(wire.dump()), kAcct);
  ASSERT_TRUE(parsed) << parsed.error().message();
  ASSERT_TRUE(b.ws->ImportAccountWorkspace(bg, kAcct, *parsed, key.get()));
  expectFields(b.store->GetByRUC(b.ctx(), "20100047218").value(), "otro equipo");

  // A later edit of each field on one device reaches the other's copy.
  Company edited = a.store->GetByRUC(a.ctx(), "20100047218").value();
  for (const auto& f : CompanyFields()) {
    // The RUC is left out of the edit because it identifies the company: with another RUC the
    // merge would see a different company, not a changed one. The chained assignment sets the
    // expected and the edited value together so they cannot drift apart.
    if (f.Kind == FieldKind::kText && f.Key != "ruc") want.*f.Text = edited.*f.Text = "w-" + std::string(f.Key);
    if (f.Kind == FieldKind::kSecret) want.*f.Text = edited.*f.Text = "w-" + std::string(f.Key);
    if (f.Kind == FieldKind::kYear) want.*f.Year = edited.*f.Year = 2032;
  }
  // Field times decide the merge. Without this minute the edit would carry the same time as the
  // copy the other device already holds, and would not count as newer.
  a.clock->Advance(1min);
  ASSERT_TRUE(a.store->Save(a.ctx(), edited));
  const Json wire2 = a.ws->ExportAccountWorkspace(bg, kAcct, key.get()).value().ToJSON();
  ASSERT_TRUE(b.ws->ImportAccountWorkspace(bg, kAcct, ParseWorkspaceBundle(wire2, kAcct).value(), key.get()));
  expectFields(b.store->GetByRUC(b.ctx(), "20100047218").value(), "edición");
}

// A bundle holding every record kind with every key it may carry (a
// device's own records beside another device's, secrets carried sealed
// under a key this device lacks, a deletion marker) is written as the
// recorded bytes, and reading those bytes back writes them again unchanged.
TEST(WorkspaceBundle, EveryRecordKindKeepsItsBytes) {
  // The record set pulled from another device, "laptop-b". It mixes values that are easy to alter
  // when encoding: angle brackets and an ampersand in a text, a decimal number, a non-ASCII
  // letter, a null inside a payload, and a field change that has no "seen_at".
  const Json pulled = Json::parse(R"({
      "account_username": "ana@estudio.pe",
      "companies": [{"ruc": "20100047218", "razon_social": "ALFA SAC", "usuario_sol": "ALFAUSER",
                     "clave_sol": "qvs1.c29sLXNlbGxhZGE=", "client_id": "cid-alfa",
                     "client_secret": "qvs1.c2VjcmV0by1zZWxsYWRv", "cpe_client_id": "cpe-alfa",
                     "cpe_client_secret": "qvs1.Y3BlLXNlbGxhZG8=", "regimen": "RER",
                     "regimen_beneficios": "NINGUNO", "plan_contable": "PCGE_2019", "ejercicio": 2024,
                     "whatsapp": "999888777", "seleccionada": false, "updated_at": "2026-03-01T10:00:00Z",
                     "field_changes": {"razon_social": {"changed_at": "2026-03-01T10:00:00Z",
                                                        "seen_at": "2026-02-28T09:00:00Z"},
                                       "clave_sol": {"changed_at": "2026-03-01T09:30:00Z"}},
                     "exercises": [{"ruc": "20100047218", "ejercicio": 2023, "plan_contable": "PCGE_2019",
                                    "created_at": "2026-01-02T08:00:00Z", "changed_at": "2026-01-02T08:00:00Z",
                                    "device": "laptop-b"}],
                     "declarations": [{"ruc": "20100047218", "period": "202507", "status": "PRESENTADO",
                                       "source": "SUNAT", "detail": "pagado \u003c&\u003e", "updated_at":
                                       "2026-02-10T12:00:00Z", "changed_at": "2026-02-10T12:00:00Z",
                                       "seen_at": "2026-02-09T12:00:00Z", "device": "laptop-b"}]}],
      "snapshots": [{"account_username": "ana@estudio.pe", "ruc": "20100047218", "period": "202507",
                     "module_key": "KARDEX", "payload": {"filas": [1, 2.5, "ñ"], "vacío": null},
                     "source_device": "web", "updated_at": "2026-02-11T12:00:00Z",
                     "changed_at": "2026-02-11T12:00:00Z", "seen_at": "2026-02-10T12:00:00Z",
                     "device": "laptop-b"}],
      "saved_views": [{"account_username": "ana@estudio.pe", "module_key": "RCE", "view_id": "v1",
                       "view_name": "Mis compras", "view_type": "tabla", "config": {"cols": ["a", "b"]},
                       "updated_at": "2026-02-12T12:00:00Z"}],
      "synced_at": "2026-03-01T10:00:00Z",
      "secrets_seal": {"kdf": "argon2id13", "salt": "AAECAwQFBgcICQoLDA0ODw==", "opslimit": 2,
                       "memlimit": 67108864},
      "deleted_companies": [{"ruc": "20666666661", "deleted_at": "2026-02-01T00:00:00Z"}]})");
  TempDir dir;
  Workspace w(dir);
  // The device's identifier is random per database; fixed here.
  testing::Exec(w.db(), "INSERT OR REPLACE INTO workspace_device (id, device) VALUES (1, 'este-equipo')");
  w.addCompany("20555555551", "BETA SAC");
  const auto gone = w.addCompany("20777777771", "GAMMA SAC");
  ASSERT_TRUE(w.store->SetPeriodDeclaration(bg, w.store->GetByRUC(w.ctx(), "20555555551")->ID, "202508", "PENDIENTE",
                                            "MANUAL", "por pagar"));
  ASSERT_TRUE(w.ws->SaveModuleSnapshot(bg, kAcct, "20555555551", "202508", "DIARIO", "", Json{{"local", true}}));
  const Json config = {{"orden", "fecha"}};
  ASSERT_TRUE(w.ws->SaveWorkspaceView(bg, kAcct, "RVIE", "v2", "Ventas", "tablero", &config));
  w.clock->Advance(1min);
  // The deletion is made a minute after the company was created, so its marker is later than the
  // record it removes. It leaves a marker of this device's own to export beside the one the pulled
  // bundle brings for another RUC.
  ASSERT_TRUE(w.store->Delete(w.ctx(), gone));
  auto parsed = ParseWorkspaceBundle(pulled, kAcct);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // No key is passed, so the pulled secrets cannot be opened here. They are kept sealed together
  // with their seal and must leave in the next export exactly as they came.
  ASSERT_TRUE(w.ws->ImportAccountWorkspace(bg, kAcct, *parsed, nullptr));

  // Opened in binary mode so that line endings are compared as they are on every platform.
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/src/company/testdata/workspace_bundle.json", std::ios::binary);
  ASSERT_TRUE(in) << "testdata/workspace_bundle.json";
  const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A changed key name, key order, indentation or default shows up here as a difference in bytes.
  // Devices of one account exchange this format, so replace the recorded file only for a format
  // change that is meant.
  const std::string exported =
      base::EncodeJSONIndent(w.ws->ExportAccountWorkspace(bg, kAcct, nullptr).value().ToJSON()) + "\n";
  EXPECT_EQ(exported, recorded);
  auto again = ParseWorkspaceBundle(Json::parse(recorded), kAcct);
  ASSERT_TRUE(again) << again.error().message();
  // The store takes no part in this check: the recorded text is parsed and written again, so any
  // key that ParseWorkspaceBundle ignores or ToJSON forgets would be missing from the result.
  EXPECT_EQ(base::EncodeJSONIndent(again->ToJSON()) + "\n", recorded);
}

TEST(WorkspaceBundle, NewerSideWins) {
  TempDir dir;
  Workspace w(dir);
  const auto id = w.addCompany("20100047218", "LOCAL SAC");
  // A company saved before fields had change times of their own: each
  // field counts as changed with the row.
  testing::Exec(w.db(), "UPDATE companies SET updated_at = '2026-03-05T09:00:00-05:00', is_selected = 1");
  testing::Exec(w.db(), "DELETE FROM company_field_changes");
  ASSERT_TRUE(w.ws->SaveModuleSnapshot(bg, kAcct, "20100047218", "202507", "KARDEX", "", Json{{"local", 1}}));
  ASSERT_TRUE(w.ws->SaveModuleSnapshot(bg, kAcct, "20100047218", "202507", "DIARIO", "", Json{{"local", 1}}));

  // Builds a remote copy with chosen times. It holds the known company with an empty WhatsApp and
  // year 0, which mean "no value", and a second company with no time at all. Both claim to be
  // selected. The snapshots name account "x", yet they must land under the account given to the
  // import.
  auto bundleAt = [&](const std::string& companyTime, const std::string& snapTime) {
    AccountWorkspaceBundle b;
    b.AccountUsername = kAcct;
    CloudCompanyRecord c;
    c.RUC = "20100047218";
    c.BusinessName = "REMOTA SAC";
    c.Whatsapp = "";
    c.Ejercicio = 0;
    c.Selected = true;
    c.UpdatedAt = companyTime;
    b.Companies.push_back(c);
    CloudCompanyRecord n = c;
    n.RUC = "20555555551";
    n.BusinessName = "NUEVA SAC";
    n.UpdatedAt = "";
    b.Companies.push_back(n);
    b.Snapshots.push_back({"x", "20100047218", "202507", "KARDEX", R"({"remote":1})", "web", snapTime});
    // A snapshot with no payload is never written, however new it is. Its module has a local
    // result, so the test can see that an empty remote one does not replace it.
    b.Snapshots.push_back({"x", "20100047218", "202507", "DIARIO", "", "web", snapTime});  // no payload
    return b;
  };

  // Older remote data: local company fields and the local snapshot stay.
  // (14:00Z is 09:00-05:00; 13:59Z is older.)
  auto rep = w.ws->ImportAccountWorkspace(bg, kAcct, bundleAt("2026-03-05T13:59:00Z", "2026-03-05T14:00:00Z"), nullptr)
                 .value();
  EXPECT_EQ(rep.companiesKeptLocal, 1);
  // The count is one although two snapshots were offered. KARDEX from 14:00:00Z loses to the local
  // 14:07:09Z and counts as kept; the one without payload is not counted as a comparison the local
  // side won.
  EXPECT_EQ(rep.snapshotsKeptLocal, 1);
  EXPECT_EQ(w.store->Get(w.ctx(), id)->BusinessName, "LOCAL SAC");
  EXPECT_EQ(w.ws->GetModuleSnapshot(bg, kAcct, "20100047218", "202507", "KARDEX")->Payload, R"({"local":1})");
  // The new company came in, without taking the selection.
  EXPECT_EQ(Count(w.db(), "SELECT COUNT(*) FROM companies WHERE is_selected = 1"), 1);
  EXPECT_EQ(w.scalar("SELECT business_name FROM companies WHERE is_selected = 1"), "LOCAL SAC");
  EXPECT_EQ(w.scalar("SELECT created_at FROM companies WHERE ruc = '20555555551'"), "2026-03-05T14:07:09Z");

  // Newer remote data wins; empty values never erase.
  rep = w.ws->ImportAccountWorkspace(bg, kAcct, bundleAt("2026-03-05T14:01:00Z", "2026-03-05T15:00:00Z"), nullptr)
            .value();
  EXPECT_EQ(rep.companiesUpdated, 1);
  // Now 15:00:00Z is later than the local 14:07:09Z, so the remote KARDEX is written. The snapshot
  // is judged by its own time, apart from the company's 14:01Z.
  EXPECT_EQ(rep.snapshotsWritten, 1);
  auto c = w.store->Get(w.ctx(), id).value();
  EXPECT_EQ(c.BusinessName, "REMOTA SAC");
  EXPECT_EQ(c.SOLPassword, "sol-20100047218");
  EXPECT_EQ(c.Ejercicio, 2025);
  // The row takes the remote edit's time, 14:01Z, and not the time of the merge. Stamping the
  // merge's time would make a copied value look like a fresh edit, and it could then beat a real
  // edit made elsewhere in between.
  EXPECT_EQ(w.scalar("SELECT updated_at FROM companies WHERE id = " + std::to_string(id)), "2026-03-05T14:01:00Z");
  EXPECT_EQ(w.ws->GetModuleSnapshot(bg, kAcct, "20100047218", "202507", "KARDEX")->Payload, R"({"remote":1})");
  EXPECT_EQ(w.ws->GetModuleSnapshot(bg, kAcct, "20100047218", "202507", "DIARIO")->Payload, R"({"local":1})");
}

TEST(WorkspaceBundle, DeclarationsAndYearsMerge) {
  TempDir dir;
  Workspace w(dir);
  const auto id = w.addCompany("20100047218", "ALFA SAC");
  AccountWorkspaceBundle b;
  CloudCompanyRecord c;
  // Blanks around the RUC are trimmed before the lookup, so this record updates the company added
  // above instead of being skipped or inserted twice. The years and declarations below leave their
  // own RUC empty: they belong to the company record that contains them.
  c.RUC = " 20100047218 ";
  c.UpdatedAt = "2030-01-01T00:00:00Z";
  // 2023 is new here and is added. 2025 already exists, so its plan is replaced by PLAN_X and no
  // second row appears for the year.
  c.Exercises = {{"", 2023, "PCGE_2019", ""}, {"", 2025, "PLAN_X", ""}};
  // The first mark is normalised on the way in: period 2025-07 becomes 202507, the status is
  // upper-cased, the empty source becomes MANUAL and the detail is trimmed. The second has no time
  // of its own and is still stored, since nothing here stands against it.
  c.Declarations = {{"", "2025-07", "presentado", "", " pagado ", "2030-01-01T00:00:00Z"},
                    {"", "202508", "PENDIENTE", "SUNAT", "", ""}};
  b.Companies.push_back(c);
  ASSERT_TRUE(w.ws->ImportAccountWorkspace(bg, kAcct, b, nullptr));
  EXPECT_EQ(w.scalar("SELECT group_concat(ejercicio || ':' || plan_contable, ',') FROM (SELECT * FROM "
                     "company_exercises WHERE company_id = " +
                     std::to_string(id) + " ORDER BY ejercicio)"),
            "2023:PCGE_2019,2025:PLAN_X");
  EXPECT_EQ(w.scalar("SELECT group_concat(period || ':' || status || ':' || source || ':' || detail, ',') FROM "
                     "(SELECT * FROM company_period_declarations ORDER BY period)"),
            "202507:PRESENTADO:MANUAL:pagado,202508:PENDIENTE:SUNAT:");

  // A local mark made after the bundle's stays.
  ASSERT_TRUE(w.store->SetPeriodDeclaration(bg, id, "202508", "PRESENTADO", "MANUAL", "local"));
  b.Companies[0].Declarations = {{"", "202508", "PENDIENTE", "SUNAT", "", "2026-01-01T00:00:00Z"}};
  ASSERT_TRUE(w.ws->ImportAccountWorkspace(bg, kAcct, b, nullptr));
  EXPECT_EQ(w.scalar("SELECT status FROM company_period_declarations WHERE period = '202508'"), "PRESENTADO");
}

// ---------------------------------------------------------------------------
// Validation

const Json kGoodBundle = Json::parse(R"({
    "account_username": "ana@estudio.pe", "authoritative": true,
    "companies": [{"ruc": "20100047218", "razon_social": "ALFA", "ejercicio": 2025,
                   "updated_at": "2026-03-05T14:07:09Z",
                   "exercises": [{"ruc": "20100047218", "ejercicio": 2025, "plan_contable": "PCGE_2026"}],
                   "declarations": [{"ruc": "20100047218", "period": "202507", "status": "PRESENTADO"}]}],
    "snapshots": [{"ruc": "20100047218", "period": "202507", "module_key": "KARDEX", "payload": {"a": 1},
                   "updated_at": "2026-03-05T14:07:09Z"}],
    "saved_views": [{"module_key": "RCE", "view_id": "v1", "config": {}}],
    "synced_at": "2026-03-05T14:07:09Z"})");

// What is refused whole: a bundle that is not one (types, counts, seal) or
// is another account's.
TEST(WorkspaceBundle, MalformedBundlesAreRejectedWhole) {
  // The unchanged bundle has to parse first; otherwise every case below could pass for a fault
  // that has nothing to do with the one it introduces.
  ASSERT_TRUE(ParseWorkspaceBundle(kGoodBundle, kAcct)) << ParseWorkspaceBundle(kGoodBundle, kAcct).error().message();

  struct Case {
    const char* name;
    const char* pointer;
    Json value;
    const char* message_part;
  };
  // Each case puts one wrong value at a JSON pointer in a copy of the good bundle. The seal case
  // adds a member the good bundle lacks, since assigning through the pointer creates it. The
  // message must name the place, so the expected parts include paths such as companies[0].ruc.
  const std::vector<Case> cases = {
      {"RUC as number", "/companies/0/ruc", 20100047218LL, "\"companies[0].ruc\" debe ser texto"},
      {"year as text", "/companies/0/exercises/0/ejercicio", "2025",
       "exercises[0].ejercicio\" debe ser un número entero"},
      {"companies not a list", "/companies", "x", "companies"},
      {"declaration not an object", "/companies/0/declarations/0", 1, "declarations[0]"},
      {"another account", "/account_username", "otro@estudio.pe", "otra cuenta"},
      {"seal with bad salt", "/secrets_seal",
       Json{{"kdf", "argon2id13"}, {"salt", "AAAA"}, {"opslimit", 2}, {"memlimit", 67108864}}, "salt"},
      {"too many snapshots", "/snapshots", Json::array(), "demasiados"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = kGoodBundle;
    if (std::string_view(c.name) == "too many snapshots") {
      // The copy already has one snapshot, so 301 more make 302, over the limit of 300. They are
      // identical on purpose: the count is checked before anyone asks whether the records are
      // distinct or usable.
      for (int i = 0; i < 301; ++i) j["snapshots"].push_back(kGoodBundle["snapshots"][0]);
    } else {
      j[Json::json_pointer(c.pointer)] = c.value;
    }
    auto r = ParseWorkspaceBundle(j, kAcct);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.message_part), std::string::npos) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("paquete de trabajo inválido: "));
  }
  EXPECT_FALSE(ParseWorkspaceBundle(Json::array(), kAcct));

  // Refused whole: nothing merges, not even its valid parts.
  TempDir dir;
  Workspace w(dir);
  Json other = kGoodBundle;
  other["account_username"] = "otro@estudio.pe";
  // Three ways for a pull answer to fail: another account's bundle, an answer that is not an
  // object, and "success" false. In the last one the bundle itself is good, so the flag alone has
  // to stop the merge.
  EXPECT_FALSE(w.ws->MergePulledWorkspace(bg, kAcct, Json{{"success", true}, {"workspace", other}}));
  EXPECT_FALSE(w.ws->MergePulledWorkspace(bg, kAcct, Json::array()));
  EXPECT_FALSE(w.ws->MergePulledWorkspace(bg, kAcct, Json{{"success", false}, {"workspace", kGoodBundle}}));
  EXPECT_EQ(Count(w.db(), "SELECT COUNT(*) FROM companies"), 0);
  EXPECT_EQ(Count(w.db(), "SELECT COUNT(*) FROM workspace_module_snapshots"), 0);
  // A null workspace means the server has nothing for this account yet. The call succeeds and its
  // value is false, so callers must look at both: the outer result for an error, the inner one for
  // whether anything was merged.
  auto none = w.ws->MergePulledWorkspace(bg, kAcct, Json{{"success", true}, {"workspace", nullptr}});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
}

// Bad records are skipped or normalised one at a time; the rest merges.
TEST(WorkspaceBundle, BadRecordsAreSkippedAndTheRestMerges) {
  Json j = kGoodBundle;
  Json bad = j["companies"][0];
  bad["ruc"] = "2010004721";  // ten digits: skipped with its years and declarations
  bad["razon_social"] = "DIEZ";
  // The year 2019 and the period 201901 appear nowhere else in the bundle, so they would stand out
  // in the queries below if the skipped company's children were attached to the next company.
  bad["exercises"][0]["ejercicio"] = 2019;
  bad["declarations"][0]["period"] = "201901";
  // The bad company goes first, which shows that skipping a record does not end the loop over the
  // rest.
  j["companies"].insert(j["companies"].begin(), bad);
  // The reference is taken after the insertion above, because inserting may move the array's
  // elements and would leave an earlier reference dangling.
  Json& good = j["companies"][1];
  good["ejercicio"] = 2101;
  good["updated_at"] = "ayer";
  good["exercises"] = Json::parse(R"([{"ejercicio": 1999}, {"ejercicio": 2101}, {"ejercicio": 2024,
                                      "plan_contable": "PCGE_2019"}])");
  // An unknown status is not a reason to skip: "OTRO" is stored as PENDIENTE. A bad period is,
  // because it is part of the mark's identity, so 202513 is dropped while 2025-08 is normalised to
  // 202508.
  good["declarations"] = Json::parse(R"([{"period": "202507", "status": "OTRO"},
                                         {"period": "2025-08", "status": "presentado"},
                                         {"period": "202513", "status": "PRESENTADO"}])");
  j["snapshots"].push_back(Json{{"ruc", "abc"}, {"period", "202507"}, {"module_key", "K"}, {"payload", 1}});
  j["snapshots"].push_back(Json{{"ruc", "20100047218"}, {"period", "2025"}, {"module_key", "K"}, {"payload", 1}});
  j["saved_views"].push_back(Json{{"module_key", "RCE"}, {"view_id", ""}});
  j["synced_at"] = "ayer";

  TempDir dir;
  Workspace w(dir);
  auto bundle = ParseWorkspaceBundle(j, kAcct);
  ASSERT_TRUE(bundle) << bundle.error().message();
  auto rep = w.ws->ImportAccountWorkspace(bg, kAcct, *bundle, nullptr);
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->companiesInserted, 1);
  EXPECT_EQ(rep->snapshotsWritten, 1);
  EXPECT_EQ(rep->viewsWritten, 1);
  // RUC, company year 2101, years 1999 and 2101, month 13, two snapshots, one view.
  EXPECT_EQ(rep->skipped, 8);
  // The company survives with two bad values: year 2101 is left as NULL, shown as "-" by COALESCE,
  // and the unreadable time counts as none, so the creation time is the merge's clock.
  EXPECT_EQ(w.scalar("SELECT group_concat(ruc || ':' || business_name || ':' || COALESCE(ejercicio, '-') || ':' || "
                     "created_at) FROM companies"),
            "20100047218:ALFA:-:2026-03-05T14:07:09Z");
  EXPECT_EQ(w.scalar("SELECT group_concat(ejercicio || ':' || plan_contable, ',') FROM (SELECT * FROM "
                     "company_exercises ORDER BY ejercicio)"),
            "2024:PCGE_2019");
  EXPECT_EQ(w.scalar("SELECT group_concat(period || ':' || status, ',') FROM (SELECT * FROM "
                     "company_period_declarations ORDER BY period)"),
            "202507:PENDIENTE,202508:PRESENTADO");
  EXPECT_EQ(Count(w.db(), "SELECT COUNT(*) FROM workspace_module_snapshots"), 1);
  EXPECT_EQ(Count(w.db(), "SELECT COUNT(*) FROM workspace_saved_views"), 1);

  // Through the pull answer as well.
  TempDir dir2;
  Workspace w2(dir2);
  auto merged = w2.ws->MergePulledWorkspace(bg, kAcct, Json{{"success", true}, {"workspace", j}});
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_TRUE(*merged);
  EXPECT_EQ(w2.scalar("SELECT group_concat(ruc) FROM companies"), "20100047218");
}

// ---------------------------------------------------------------------------
// Two devices of one account

TEST(WorkspaceBundle, FieldsMergeOneByOneAndAnEditMadeApartIsReportedOnce) {
  TempDir dir;
  Workspace a(dir, "a.db", 0x11);
  Workspace b(dir, "b.db", 0x22);
  a.addCompany("20100047218", "ALFA SAC");
  carry(a, b);

  // Apart: a edits the name and WhatsApp, b later the name and regime.
  a.clock->Advance(1min);
  // From a common start, a edits at minute 1 and b at minute 2. Both change the name, so b's is
  // the later one; WhatsApp and the regime are each changed on one side and must both survive.
  b.clock->Advance(2min);
  Company ca = edited(a, "20100047218");
  ca.BusinessName = "ALFA UNO SAC";
  ca.Whatsapp = "111";
  ASSERT_TRUE(a.store->Save(a.ctx(), ca));
  Company cb = edited(b, "20100047218");
  cb.BusinessName = "ALFA DOS SAC";
  cb.Regimen = "RMT";
  cb.RegimenBeneficios = "GENERAL";
  ASSERT_TRUE(b.store->Save(b.ctx(), cb));

  // b keeps its own later name and takes a's WhatsApp: nothing of b's lost.
  auto atB = carry(a, b);
  EXPECT_TRUE(atB.replaced.empty());
  // a takes b's name over its own edit, which b never saw: reported.
  auto atA = carry(b, a);
  // The report needs both conditions: the incoming name is later, and its writer had not received
  // the local one. The first carry brought a's name to b too late to matter, since b's edit was
  // already made.
  ASSERT_EQ(atA.replaced.size(), 1u);
  EXPECT_EQ(atA.replaced[0].Field, "razon_social");
  EXPECT_EQ(atA.replaced[0].ReplacedValue, "ALFA UNO SAC");
  EXPECT_EQ(atA.replaced[0].Value, "ALFA DOS SAC");
  for (Workspace* w : {&a, &b}) {
    Company c = edited(*w, "20100047218");
    EXPECT_EQ(c.BusinessName, "ALFA DOS SAC");
    EXPECT_EQ(c.Whatsapp, "111");
    EXPECT_EQ(c.Regimen, "RMT");
    EXPECT_EQ(c.RegimenBeneficios, "GENERAL");
  }
  // The replacement was also stored, so it can be shown after the merge that found it. Taking the
  // list marks its entries as shown, which is why the second call below returns nothing.
  auto shown = a.ws->TakeNewReplacements(bg, kAcct).value();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].BusinessName, "ALFA DOS SAC");
  EXPECT_EQ(shown[0].Label, "razón social");
  EXPECT_TRUE(a.ws->TakeNewReplacements(bg, kAcct).value().empty());

  // An edit made after receiving the other's is no conflict: a renames
  // again, b takes it without a word, and so does a with b's next edit.
  a.clock->Advance(5min);
  ca = edited(a, "20100047218");
  ca.BusinessName = "ALFA TRES SAC";
  ASSERT_TRUE(a.store->Save(a.ctx(), ca));
  // a now stands at minute 6, later than b's edit at minute 2. When a made this edit it had
  // already received b's name, and the change says so through its seen time; b therefore takes it
  // as a follow-up and not as a lost edit.
  EXPECT_TRUE(carry(a, b).replaced.empty());
  b.clock->Advance(10min);
  cb = edited(b, "20100047218");
  cb.BusinessName = "ALFA CUATRO SAC";
  ASSERT_TRUE(b.store->Save(b.ctx(), cb));
  EXPECT_TRUE(carry(b, a).replaced.empty());
  EXPECT_EQ(edited(a, "20100047218").BusinessName, "ALFA CUATRO SAC");
}

TEST(WorkspaceBundle, ADeletionTravelsAndAnOlderCopyDoesNotBringItBack) {
  TempDir dir;
  Workspace a(dir, "a.db", 0x11);
  Workspace b(dir, "b.db", 0x22);
  const auto id = a.addCompany("20100047218", "ALFA SAC");
  a.addCompany("20555555551", "BETA SAC");
  ASSERT_TRUE(a.ws->SaveModuleSnapshot(bg, kAcct, "20100047218", "202507", "KARDEX", "", Json{{"k", 1}}));
  carry(a, b);
  a.clock->Advance(1min);
  ASSERT_TRUE(a.store->Delete(a.ctx(), id));

  // b's copy, older than the deletion, does not come back to a.
  auto back = carry(b, a);
  // b's record dates from before the deletion, so the marker holds and the copy is counted as kept
  // deleted. Without the marker, a company missing here and present there would look like a new
  // one and come back.
  EXPECT_EQ(back.companiesKeptDeleted, 1);
  EXPECT_EQ(a.scalar("SELECT group_concat(ruc) FROM companies"), "20555555551");
  EXPECT_EQ(Count(a.db(), "SELECT COUNT(*) FROM workspace_module_snapshots"), 0);
  // a's marker deletes b's copy.
  auto there = carry(a, b);
  EXPECT_EQ(there.companiesDeleted, 1);
  EXPECT_EQ(b.scalar("SELECT group_concat(ruc) FROM companies"), "20555555551");

  // Created again later on b: the new company wins on both.
  b.clock->Advance(1h);
  b.addCompany("20100047218", "ALFA NUEVA SAC");
  // b created the company an hour on, after the deletion at minute 1, so it beats the marker. The
  // marker must then disappear from a, or a would go on announcing the deletion of a company it
  // holds.
  carry(b, a);
  EXPECT_EQ(a.scalar("SELECT group_concat(business_name) FROM (SELECT * FROM companies ORDER BY ruc)"),
            "ALFA NUEVA SAC,BETA SAC");
  EXPECT_EQ(Count(a.db(), "SELECT COUNT(*) FROM company_deletions"), 0);

  // However old, a marker still travels and still stands against a copy
  // that did not see it: b, away for 200 days, neither brings the company
  // back nor keeps it.
  a.clock->Advance(1min);
  ASSERT_TRUE(a.store->Delete(a.ctx(), a.store->GetByRUC(a.ctx(), "20555555551")->ID));
  a.clock->Advance(181 * 24h);
  b.clock->Advance(200 * 24h);
  // One marker, for BETA: the earlier one went away when ALFA was created again. Markers have no
  // expiry, so 181 days make no difference to the export.
  EXPECT_EQ(a.ws->ExportAccountWorkspace(bg, kAcct, nullptr).value().DeletedCompanies.size(), 1u);
  // b's clock is 200 days ahead, but its BETA record was never edited. The record's own change
  // time is compared with the marker, not the time of the export, so the old copy still loses.
  EXPECT_EQ(carry(b, a).companiesKeptDeleted, 1);
  EXPECT_EQ(a.scalar("SELECT group_concat(ruc) FROM companies"), "20100047218");
  EXPECT_EQ(carry(a, b).companiesDeleted, 1);
  EXPECT_EQ(b.scalar("SELECT group_concat(ruc) FROM companies"), "20100047218");
}

// A central copy read back holds this device's work only when it has every
// record at least as recent: what another device's push dropped is named.
TEST(WorkspaceBundle, MissingFromCentralNamesWhatAnotherPushDropped) {
  TempDir dir;
  Workspace a(dir, "a.db", 0x11);
  Workspace b(dir, "b.db", 0x22);
  a.addCompany("20100047218", "ALFA SAC");
  carry(a, b);
  auto exported = [](Workspace& w) { return w.ws->ExportAccountWorkspace(bg, kAcct, nullptr).value(); };
  EXPECT_TRUE(MissingFromCentral(exported(b), exported(a)).empty());

  // a renames, keeps a result and deletes nothing; b's copy (what the
  // central server kept) lacks all of it.
  a.clock->Advance(1min);
  Company c = edited(a, "20100047218");
  c.BusinessName = "ALFA DOS SAC";
  ASSERT_TRUE(a.store->Save(a.ctx(), c));
  ASSERT_TRUE(a.ws->SaveModuleSnapshot(bg, kAcct, "20100047218", "202507", "KARDEX", "", Json{{"k", 1}}));
  a.addCompany("20555555551", "BETA SAC");
  // b's export stands in for the central copy. A company both sides hold is compared field by
  // field and the field is named; a company the central copy lacks is named as a whole. The lines
  // are joined and searched, so neither their order nor further entries matter.
  const auto missing = MissingFromCentral(exported(b), exported(a));
  const std::string said = base::Join(missing, " | ");
  EXPECT_NE(said.find("empresa 20100047218 campo razon_social"), std::string::npos) << said;
  EXPECT_NE(said.find("resultado KARDEX 202507 de 20100047218"), std::string::npos) << said;
  EXPECT_NE(said.find("empresa 20555555551"), std::string::npos) << said;
  // Once b has merged a's work, its copy holds it, and b's own is no loss.
  carry(a, b);
  // The comparison runs one way: it asks what the central copy lacks of mine. Anything more that
  // the other side holds is not reported.
  EXPECT_TRUE(MissingFromCentral(exported(b), exported(a)).empty());

  // A deletion made here is missing until the central copy has its marker.
  a.clock->Advance(1min);
  ASSERT_TRUE(a.store->Delete(a.ctx(), a.store->GetByRUC(a.ctx(), "20555555551")->ID));
  // The whole list is compared here. BETA is still in b's copy, but the sole complaint is the
  // missing deletion marker; without it the central copy would hand the company back to other
  // devices.
  EXPECT_EQ(MissingFromCentral(exported(b), exported(a)), std::vector<std::string>{"eliminación 20555555551"});
  carry(a, b);
  EXPECT_TRUE(MissingFromCentral(exported(b), exported(a)).empty());
}

// A change owed to the central server is stored; a read-back settles it
// only when no change was marked after the copy it compared.
TEST(WorkspaceBundle, OwedPushIsSettledOnlyForWhatWasReadBack) {
  TempDir dir;
  Workspace a(dir, "a.db", 0x11);
  EXPECT_FALSE(a.ws->PushOwed(bg, kAcct).value().Owed);
  ASSERT_TRUE(a.ws->MarkPushOwed(bg, kAcct));
  const OwedPush first = a.ws->PushOwed(bg, " ANA@Estudio.pe ").value();
  ASSERT_TRUE(first.Owed);
  EXPECT_FALSE(first.Since.empty());
  a.clock->Advance(1min);
  // This mark raises the sequence past first.Seq. Settling with the older number succeeds as a
  // call but clears nothing, because the copy that was read back cannot vouch for the change
  // marked after it.
  ASSERT_TRUE(a.ws->MarkPushOwed(bg, kAcct));  // a second change before the read-back
  ASSERT_TRUE(a.ws->SettlePush(bg, kAcct, first.Seq));
  const OwedPush second = a.ws->PushOwed(bg, kAcct).value();
  EXPECT_TRUE(second.Owed);
  // The start of the debt stays at the first mark, although the change that keeps it owed came a
  // minute later. The settlement that follows uses the newest sequence and clears it.
  EXPECT_EQ(second.Since, first.Since);  // owed since the older change
  ASSERT_TRUE(a.ws->SettlePush(bg, kAcct, second.Seq));
  EXPECT_FALSE(a.ws->PushOwed(bg, kAcct).value().Owed);
}

TEST(WorkspaceBundle, CredentialsThatDoNotOpenAreReportedAndCarriedOn) {
  TempDir dir;
  Workspace a(dir, "a.db", 0x11);
  Workspace b(dir, "b.db", 0x22);
  a.addCompany("20100047218", "ALFA SAC");
  auto keyA = keyFor(kAcct);
  auto keyB = keyFor(kAcct, "otra-clave");

  // b was registered with another password: its key is another.
  const Json wire = a.ws->ExportAccountWorkspace(bg, kAcct, keyA.get()).value().ToJSON();
  // A key that does not open the secrets fails neither the merge nor the company. The company
  // arrives without a password and is listed with a reason, so the page can explain why the
  // credentials are missing.
  auto rep = b.ws->ImportAccountWorkspace(bg, kAcct, ParseWorkspaceBundle(wire, kAcct).value(), keyB.get()).value();
  ASSERT_EQ(rep.unreadable.size(), 1u);
  EXPECT_EQ(rep.unreadable[0].RUC, "20100047218");
  EXPECT_NE(rep.unreadable[0].Reason.find("otra contraseña"), std::string::npos);
  EXPECT_EQ(edited(b, "20100047218").SOLPassword, "");
  // Without any key the reason says so.
  auto none = b.ws->ImportAccountWorkspace(bg, kAcct, ParseWorkspaceBundle(wire, kAcct).value(), nullptr).value();
  ASSERT_EQ(none.unreadable.size(), 1u);
  EXPECT_NE(none.unreadable[0].Reason.find("no tiene la llave"), std::string::npos);

  // b's export carries a's sealed secrets on; a still opens them.
  auto fromB = b.ws->ExportAccountWorkspace(bg, kAcct, keyB.get()).value();
  ASSERT_EQ(fromB.Companies.size(), 1u);
  // Equality with the original text shows that the sealed secret was passed on untouched. Sealing
  // uses a nonce, so a secret opened and sealed again would not be expected to match.
  EXPECT_EQ(fromB.Companies[0].SOLPassword, wire["companies"][0]["clave_sol"]);
  TempDir d3;
  Workspace c(d3, "c.db", 0x33);
  // A third device with the first password opens what came through b. This works because b's
  // export keeps the seal that belongs to the carried secrets and does not put its own key's in
  // its place.
  auto third =
      c.ws->ImportAccountWorkspace(bg, kAcct, ParseWorkspaceBundle(fromB.ToJSON(), kAcct).value(), keyA.get()).value();
  EXPECT_TRUE(third.unreadable.empty());
  EXPECT_EQ(edited(c, "20100047218").SOLPassword, "sol-20100047218");
}

// ---------------------------------------------------------------------------
// Clearing

TEST(WorkspaceBundle, ClearErasesOnlyThatAccount) {
  TempDir dir;
  Workspace w(dir);
  const auto id = w.addCompany("20100047218", "ALFA SAC");
  ASSERT_TRUE(w.store->SetPeriodDeclaration(bg, id, "202507", "PRESENTADO", "", ""));
  // The same RUC under another account. Rows are told apart by account and not by RUC alone, so a
  // deletion that matched on the RUC would take this company too.
  w.addCompany("20100047218", "DE OTRO", "otro@estudio.pe");
  for (const char* acct : {kAcct, "otro@estudio.pe"}) {
    ASSERT_TRUE(w.ws->SaveModuleSnapshot(bg, acct, "20100047218", "202507", "K", "", 1));
    ASSERT_TRUE(w.ws->SaveWorkspaceView(bg, acct, "RCE", "v", "", "", nullptr));
  }
  ASSERT_TRUE(w.ws->ClearAccountWorkspace(bg, " ANA@estudio.pe"));
  EXPECT_EQ(w.scalar("SELECT group_concat(account_username) FROM companies"), "otro@estudio.pe");
  EXPECT_EQ(w.scalar("SELECT group_concat(account_username) FROM workspace_module_snapshots"), "otro@estudio.pe");
  EXPECT_EQ(w.scalar("SELECT group_concat(account_username) FROM workspace_saved_views"), "otro@estudio.pe");
  // The one declaration belonged to the erased company, so the table must be empty. Years are
  // counted by company id instead, because the other account's company may keep its own.
  EXPECT_EQ(Count(w.db(), "SELECT COUNT(*) FROM company_period_declarations"), 0);
  EXPECT_EQ(Count(w.db(), "SELECT COUNT(*) FROM company_exercises WHERE company_id = " + std::to_string(id)), 0);
  // An account with nothing stored clears without error, so callers need not check first.
  EXPECT_TRUE(w.ws->ClearAccountWorkspace(bg, "nadie@estudio.pe"));
}

TEST(BundleKey, DerivationDependsOnAccountAndPassword) {
  // The production cost once, to make sure the parameters are accepted.
  auto slow = BundleKey::Derive(kAcct, "clave-cuenta");
  ASSERT_TRUE(slow) << slow.error().message();
  auto sealed = (*slow)->SealSecret("20100047218", "clave_sol", "x").value();
  EXPECT_TRUE(sealed.starts_with("qvs1."));
  // A key derived anew, from another spelling of the account name, opens the text sealed by the
  // first. This is what lets two machines agree on a key without exchanging it.
  EXPECT_EQ(
      BundleKey::Derive(" ANA@estudio.pe", "clave-cuenta").value()->OpenSecret("20100047218", "clave_sol", sealed),
      std::string("x"));
  // Unlike the account name, the password is used exactly as typed: one letter in another case
  // gives a key that cannot open the text.
  EXPECT_FALSE(BundleKey::Derive(kAcct, "clave-Cuenta").value()->OpenSecret("20100047218", "clave_sol", sealed));
  EXPECT_NE(keyFor(kAcct)->Seal().Salt, keyFor("otro@estudio.pe")->Seal().Salt);

  // The keyring takes its derivation cost from the constructor, so this one does not pay the
  // default cost. Set, Get and Forget each get another spelling of the account and must meet at
  // the same entry; after Forget, Get answers with a null pointer, not an error.
  BundleKeyring ring(fastParams());
  ASSERT_TRUE(ring.Set(" Ana@Estudio.pe ", "p"));
  EXPECT_NE(ring.Get(kAcct), nullptr);
  ring.Forget("ANA@ESTUDIO.PE");
  EXPECT_EQ(ring.Get(kAcct), nullptr);
}

}  // namespace
}  // namespace qv::company
