/*
 * Exercises account registration, sign-in, profile refresh, password hashing and usage events
 * against a real store in a temporary directory. Each test starts with an empty database and a
 * fake clock that the store also holds, so moving the clock changes the times the store writes.
 * Calls go through the public functions, and the results are then checked twice: in the returned
 * value and in the table rows read back with SQL. The password key prefix is the one piece of
 * state outside the fixture, so the test that changes it has to set it back.
 */
#include "company/mvp_accounts.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/company_test_util.h"

namespace qv::company {
namespace {

using namespace qv::company::testing;
using base::Json;

// A fixed start makes the expected timestamps exact. Mid-morning UTC lets a test move two hours
// within the same day or fourteen hours into the next one.
const base::SysTime kNow = base::SysTime(std::chrono::seconds(1781000000));  // 2026-06-09T10:13:20Z

// Members are destroyed in reverse order, so store_ goes before dir_, the directory that holds its
// database file. Keep dir_ declared first.
class AccountsTest : public ::testing::Test {
 protected:
  // The clock must exist before the store is opened, because the store receives a shared pointer
  // to it. A failed open is a fatal assertion, and the test body does not run with a null store_.
  void SetUp() override {
    clock_ = std::make_shared<base::FakeClock>(kNow);
    auto s = Store::Open(ctx_, dir_.File("quorvane.db"), TestProtector(), {clock_});
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  // Direct SQL access, for what MVPAccount does not carry, such as the hash, and for planting rows
  // that the public functions would not write.
  db::Database& db() { return *store_->DB(); }
  std::string hashOf(const std::string& email) {
    auto v = Column(db(), "SELECT password_hash FROM mvp_accounts WHERE email = '" + email + "'");
    return v.empty() ? "<none>" : v[0];
  }

  TempDir dir_;
  std::shared_ptr<base::FakeClock> clock_;
  std::unique_ptr<Store> store_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(AccountsTest, RegistrationRefusesBadInputInOrder) {
  struct Case {
    std::string email, password;
    const base::Error* want;
  } cases[] = {
      {"", "secreto1", &ErrEmailRequired()},
      {"   ", "secreto1", &ErrEmailRequired()},
      {"", "x", &ErrEmailRequired()},  // the e-mail is checked before the password
      {"ana", "secreto1", &ErrInvalidEmail()},
      {"ana@estudio", "secreto1", &ErrInvalidEmail()},  // domain without a dot
      {"Ana <ana@estudio.pe>", "secreto1", &ErrInvalidEmail()},
      {"ana@estudio.pe (casa)", "secreto1", &ErrInvalidEmail()},
      {"amigos: ana@estudio.pe;", "secreto1", &ErrInvalidEmail()},
      {"ana@estudio.pe, beto@estudio.pe", "secreto1", &ErrInvalidEmail()},
      {"ana beto@estudio.pe", "secreto1", &ErrInvalidEmail()},
      {"ana..beto@estudio.pe", "secreto1", &ErrInvalidEmail()},
      {".ana@estudio.pe", "secreto1", &ErrInvalidEmail()},
      {"ana@estudio..pe", "secreto1", &ErrInvalidEmail()},
      {"\"ana\"@estudio.pe", "secreto1", &ErrInvalidEmail()},  // a parser writes it without quotes
      {"guest:ana@estudio.pe", "secreto1", &ErrInvalidEmail()},
      {"admin", "secreto1", &ErrInvalidEmail()},
      {"guest", "secreto1", &ErrInvalidEmail()},
      {"default", "secreto1", &ErrInvalidEmail()},
      {"ana@estudio.pe", "12345", &ErrWeakPassword()},
      {"ana@estudio.pe", "", &ErrWeakPassword()},
  };
  // The display name is left empty throughout, so it is never the reason for a refusal. Rows with
  // two faults, such as an empty e-mail with the password "x", fix which check comes first.
  for (const auto& c : cases) {
    auto r = RegisterMVPAccount(ctx_, *store_, "", c.email, c.password, "m1", "desktop");
    ASSERT_FALSE(r) << c.email;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.email << ": " << r.error().message();
  }
  // A refused registration leaves neither an account nor an event behind.
  EXPECT_EQ(Count(db(), "SELECT COUNT(*) FROM mvp_accounts"), 0);
  EXPECT_EQ(Count(db(), "SELECT COUNT(*) FROM mvp_telemetry_events"), 0);
}

// Quotes are accepted only where the address needs them: "ana beto" contains a blank and keeps its
// quotes, while the quoted "ana" in the refusal table does not need them and is turned down.
TEST_F(AccountsTest, AcceptedAddresses) {
  for (std::string e :
       {"a.b+tag@sub.estudio.pe", "o'neil@x.io", "\"ana beto\"@estudio.pe", "josé@correo.pe", "ANA@ESTUDIO.PE"}) {
    EXPECT_TRUE(IsBareEmailAddress(NormalizeEmail(e))) << e;
  }
  // É becomes é, so lower-casing must go beyond ASCII; otherwise the same address in two letter
  // cases could make two accounts.
  EXPECT_EQ(NormalizeEmail("  JOSÉ@Correo.PE "), "josé@correo.pe");
}

TEST_F(AccountsTest, RegisterNormalisesAndRecordsTheEvent) {
  auto r = RegisterMVPAccount(ctx_, *store_, "", "  Juan.Perez@Estudio.PE ", "ñññ", "machine-7", "");
  ASSERT_TRUE(r) << r.error().message();  // three two-byte letters are six bytes
  EXPECT_GT(r->ID, 0);
  EXPECT_EQ(r->Email, "juan.perez@estudio.pe");
  // Derived from the normalised address: "juan.perez" before the "@", with the dot turned into a
  // blank.
  EXPECT_EQ(r->FullName, "juan perez");
  // An empty mode is stored as "desktop".
  EXPECT_EQ(r->AppMode, "desktop");
  EXPECT_EQ(r->MachineID, "machine-7");
  // Registration counts as the first sign-in, so the next successful one yields 2.
  EXPECT_EQ(r->LoginCount, 1);
  EXPECT_TRUE(r->Active);
  EXPECT_EQ(r->CreatedAt, "2026-06-09T10:13:20Z");
  EXPECT_EQ(r->LastSeenAt, r->CreatedAt);
  EXPECT_TRUE(hashOf("juan.perez@estudio.pe").starts_with("$argon2id$v=19$")) << hashOf("juan.perez@estudio.pe");

  // Exactly one row is expected, so registering does not also log a "session_login". The metadata
  // holds the values after defaults and derivation, not the empty arguments passed in.
  EXPECT_EQ(Column(db(),
                   "SELECT account_email || '|' || event_type || '|' || module_id || '|' || metadata_json "
                   "FROM mvp_telemetry_events"),
            std::vector<std::string>{
                R"(juan.perez@estudio.pe|account_register|auth|{"app_mode":"desktop","full_name":"juan perez"})"});

  // Another letter case is the same account.
  auto dup = RegisterMVPAccount(ctx_, *store_, "Otro", "JUAN.PEREZ@estudio.pe", "secreto1", "", "web");
  // The password here is long enough, so the call gets past the earlier checks and reaches the
  // duplicate check.
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(ErrAccountExists()));
  EXPECT_EQ(dup.error().message(), "este correo electrónico ya está registrado; inicie sesión con su cuenta");
}

// The one-byte limit applies to the derived name as well: "..a.." becomes blanks around "a", is
// trimmed to one byte and gives way to the fixed name. Text without an "@" is used whole, so
// "sin-arroba" gives "sin arroba".
TEST_F(AccountsTest, DisplayNameRule) {
  struct Case {
    std::string email, given, want;
  } cases[] = {
      {"juan.perez@x.pe", "", "juan perez"},
      {"juan.perez@x.pe", "J", "juan perez"},  // one byte: derived
      {"juan.perez@x.pe", " Jo ", "Jo"},
      {"a@x.pe", "", "Usuario Quorvane"},
      {"ana_maria-luz+x@x.pe", "", "ana maria luz x"},
      {"..a..@x.pe", "", "Usuario Quorvane"},
      {"sin-arroba", "", "sin arroba"},
  };
  for (const auto& c : cases) EXPECT_EQ(deriveNameFromEmail(c.email, c.given), c.want) << c.email;
}

TEST_F(AccountsTest, SignInCountsAndNeverSaysWhichPartWasWrong) {
  // The blanks around the password are part of it. Unlike the e-mail, a password is never trimmed,
  // which is why "secreto" fails below.
  ASSERT_TRUE(RegisterMVPAccount(ctx_, *store_, "Ana", "ana@estudio.pe", " secreto ", "m1", "desktop"));
  clock_->Advance(std::chrono::hours(2));

  struct Case {
    std::string email, password;
  } wrong[] = {{"ana@estudio.pe", "secreto"},
               {"ana@estudio.pe", " SECRETO "},
               {"beto@estudio.pe", " secreto "},
               {"", " secreto "},
               {"ana@estudio.pe", ""}};
  // A wrong password, an unknown address and empty input must give the same error and text, so the
  // answer does not reveal whether an account exists.
  for (const auto& c : wrong) {
    auto r = AuthenticateMVPAccount(ctx_, *store_, c.email, c.password, "m2", "desktop");
    ASSERT_FALSE(r) << c.email << "/" << c.password;
    EXPECT_TRUE(r.error().Is(ErrInvalidLogin()));
    EXPECT_EQ(r.error().message(), "correo o contraseña incorrectos");
  }

  auto r = AuthenticateMVPAccount(ctx_, *store_, " ANA@Estudio.pe", " secreto ", "m2", "web");
  ASSERT_TRUE(r) << r.error().message();
  // One from registration plus this sign-in; the five failures above added nothing.
  EXPECT_EQ(r->LoginCount, 2);
  EXPECT_EQ(r->LastSeenAt, "2026-06-09T12:13:20Z");
  // The returned record mixes old and new: count and time are already updated, while the machine
  // is still the earlier one. Read the account again to get the stored machine.
  EXPECT_EQ(r->MachineID, "m1");  // as read before the update
  auto stored = GetMVPAccountByEmail(ctx_, *store_, "ana@ESTUDIO.pe");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->LoginCount, 2);
  EXPECT_EQ(stored->MachineID, "m2");
  EXPECT_EQ(stored->LastSeenAt, "2026-06-09T12:13:20Z");

  // An empty machine identifier leaves the stored one.
  ASSERT_TRUE(AuthenticateMVPAccount(ctx_, *store_, "ana@estudio.pe", " secreto ", "", "web"));
  EXPECT_EQ(GetMVPAccountByEmail(ctx_, *store_, "ana@estudio.pe")->MachineID, "m2");

  // Two rows for two successful sign-ins; failed attempts are not logged. Each row carries the
  // count after its own increment and the mode passed to that sign-in.
  EXPECT_EQ(
      Column(db(),
             "SELECT metadata_json FROM mvp_telemetry_events WHERE event_type = 'session_login' "
             "ORDER BY id"),
      (std::vector<std::string>{R"({"app_mode":"web","login_count":2})", R"({"app_mode":"web","login_count":3})"}));

  auto missing = GetMVPAccountByEmail(ctx_, *store_, "nadie@estudio.pe");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound()));
}

TEST_F(AccountsTest, LegacyHashVerifiesAndIsReplacedAtSignIn) {
  auto legacy = hashMVPPasswordLegacy("clave-antigua");
  ASSERT_TRUE(legacy);
  // 32 salt digits, the "$" and 64 check digits: 32 + 1 + 64 = 97.
  ASSERT_EQ(legacy->size(), 97u);
  EXPECT_TRUE(verifyMVPPassword(*legacy, "clave-antigua"));
  EXPECT_FALSE(verifyMVPPassword(*legacy, "clave-antiguA"));
  // A check part in upper-case digits never matches.
  std::string upper = legacy->substr(0, 33) + base::ToUpperASCII(legacy->substr(33));
  EXPECT_FALSE(verifyMVPPassword(upper, "clave-antigua"));
  EXPECT_FALSE(verifyMVPPassword("", "clave-antigua"));
  EXPECT_FALSE(verifyMVPPassword("sin-separador", "clave-antigua"));
  // Cutting at 90 leaves 57 of the 64 check digits; a matching beginning is not enough.
  EXPECT_FALSE(verifyMVPPassword(legacy->substr(0, 90), "clave-antigua"));

  // A hash verifies only under the key prefix it was made with.
  SetPasswordKeyPrefix("OTRO-PREFIJO-16!");
  EXPECT_FALSE(verifyMVPPassword(*legacy, "clave-antigua"));
  // The prefix belongs to the process, not the fixture. Without this line the checks below would
  // fail, and so could later tests that use old-form hashes.
  SetPasswordKeyPrefix("KELPRANO-DXQ-J7-");
  EXPECT_TRUE(verifyMVPPassword(*legacy, "clave-antigua"));

  // A known answer, computed outside the code: salt in hex, "$", then
  //   printf 'clave-antigua' | openssl dgst -sha256 -hmac 'KELPRANO-DXQ-J7-<salt>'
  const std::string known =
      "00112233445566778899aabbccddeeff$05f765aaec768156ad11a31fb462aafa1a90c1aaaa7e4a513d5c04fe7f42d44c";
  // Hashing and verifying with the same code would still agree if both changed together. This
  // fixed value catches a change that would lock out accounts with stored old-form hashes.
  EXPECT_TRUE(verifyMVPPassword(known, "clave-antigua"));
  EXPECT_FALSE(verifyMVPPassword(known, "clave-antigu"));

  // Inserted by SQL because registration writes only Argon2id hashes.
  Exec(db(),
       "INSERT INTO mvp_accounts (email, full_name, password_hash, created_at, last_seen_at) VALUES "
       "('vieja@estudio.pe', 'Vieja', '" +
           *legacy + "', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
  EXPECT_FALSE(AuthenticateMVPAccount(ctx_, *store_, "vieja@estudio.pe", "otra", "", ""));
  EXPECT_EQ(hashOf("vieja@estudio.pe"), *legacy);  // a failed sign-in changes nothing

  ASSERT_TRUE(AuthenticateMVPAccount(ctx_, *store_, "vieja@estudio.pe", "clave-antigua", "", ""));
  const std::string fresh = hashOf("vieja@estudio.pe");
  EXPECT_TRUE(fresh.starts_with("$argon2id$")) << fresh;
  // This second sign-in is checked against the replacement hash, which shows that it was made from
  // the same password.
  ASSERT_TRUE(AuthenticateMVPAccount(ctx_, *store_, "vieja@estudio.pe", "clave-antigua", "", ""));
  EXPECT_FALSE(AuthenticateMVPAccount(ctx_, *store_, "vieja@estudio.pe", "clave-antigu", "", ""));
}

TEST_F(AccountsTest, HashesAreSaltedAndVersioned) {
  auto a = hashMVPPassword("misma-clave");
  auto b = hashMVPPassword("misma-clave");
  ASSERT_TRUE(a && b);
  // Each call draws its own salt, so hashes cannot be compared as text; use verifyMVPPassword.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(verifyMVPPassword(*a, "misma-clave"));
  EXPECT_TRUE(verifyMVPPassword(*b, "misma-clave"));
  EXPECT_FALSE(verifyMVPPassword(*a, "misma-clave "));
  EXPECT_FALSE(isLegacyPasswordHash(*a));
}

TEST_F(AccountsTest, ProfileUpsert) {
  // Without a password the account is created with an empty hash, and without a name the whole
  // address is used, not a derived name as at registration.
  UpsertMVPAccountProfile(ctx_, *store_, "", "Nuevo@Estudio.pe", "", "m1", "");
  auto a = GetMVPAccountByEmail(ctx_, *store_, "nuevo@estudio.pe");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->FullName, "nuevo@estudio.pe");
  EXPECT_EQ(a->AppMode, "desktop");
  EXPECT_EQ(hashOf("nuevo@estudio.pe"), "");
  // An empty stored hash matches no password, so such an account cannot sign in locally until a
  // profile brings one.
  EXPECT_FALSE(AuthenticateMVPAccount(ctx_, *store_, "nuevo@estudio.pe", "cualquiera", "", ""));

  // On an existing account a name and password replace the stored ones, a blank machine keeps
  // "m1", and the mode stays "desktop" although "web" is passed. The refresh also raises the login
  // count from 1 to 2.
  UpsertMVPAccountProfile(ctx_, *store_, " Nuevo Nombre ", "nuevo@estudio.pe", "clave-nueva", "", "web");
  a = GetMVPAccountByEmail(ctx_, *store_, "nuevo@estudio.pe");
  EXPECT_EQ(a->FullName, "Nuevo Nombre");
  EXPECT_EQ(a->MachineID, "m1");
  EXPECT_EQ(a->AppMode, "desktop");
  EXPECT_EQ(a->LoginCount, 2);
  const std::string h = hashOf("nuevo@estudio.pe");
  EXPECT_TRUE(h.starts_with("$argon2id$"));

  // Blank name and password mean "unchanged": a refresh without them must not wipe a working hash.
  UpsertMVPAccountProfile(ctx_, *store_, "", "nuevo@estudio.pe", "", "", "");
  EXPECT_EQ(hashOf("nuevo@estudio.pe"), h);
  EXPECT_EQ(GetMVPAccountByEmail(ctx_, *store_, "nuevo@estudio.pe")->FullName, "Nuevo Nombre");
  EXPECT_TRUE(AuthenticateMVPAccount(ctx_, *store_, "nuevo@estudio.pe", "clave-nueva", "", ""));

  for (std::string reserved : {"guest", "admin", "guest:abcd", ""}) {
    UpsertMVPAccountProfile(ctx_, *store_, "x", reserved, "clave-nueva", "", "");
  }
  EXPECT_EQ(Count(db(), "SELECT COUNT(*) FROM mvp_accounts"), 1);
  // Profile refreshes log no events. The successful sign-in above logged one, hence the exclusion.
  EXPECT_EQ(Count(db(), "SELECT COUNT(*) FROM mvp_telemetry_events WHERE event_type <> 'session_login'"), 0);
}

// With the database closed each function keeps its own contract: registration names the cause,
// sign-in and look-up give their usual errors, the profile refresh simply returns, and recording
// an event reports success.
TEST_F(AccountsTest, ClosedDatabase) {
  ASSERT_TRUE(store_->Close());
  auto r = RegisterMVPAccount(ctx_, *store_, "", "ana@estudio.pe", "secreto1", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "base de datos no disponible");
  EXPECT_TRUE(
      AuthenticateMVPAccount(ctx_, *store_, "ana@estudio.pe", "secreto1", "", "").error().Is(ErrInvalidLogin()));
  EXPECT_TRUE(GetMVPAccountByEmail(ctx_, *store_, "ana@estudio.pe").error().Is(ErrNotFound()));
  UpsertMVPAccountProfile(ctx_, *store_, "", "ana@estudio.pe", "x", "", "");
  EXPECT_TRUE(RecordTelemetryEvent(ctx_, *store_, "a", "", "e", "", "", Json()));
  auto s = GetMVPAnalytics(ctx_, *store_);
  EXPECT_EQ(s.TotalUsers, 0);
  EXPECT_TRUE(s.RecentUsers.empty());
}

TEST_F(AccountsTest, TelemetryRows) {
  // Text fields are trimmed, but only the account is lower-cased; "viewRce" keeps its case.
  // "guest" is a valid account here, although registration refuses it.
  ASSERT_TRUE(RecordTelemetryEvent(ctx_, *store_, " Guest ", " m1 ", " module_opened ", " viewRce ", " switch_view ",
                                   Json{{"ruc", "<20100000001&>"}, {"b", 1}, {"a", Json{{"z", 1}, {"y", 2}}}}));
  ASSERT_TRUE(RecordTelemetryEvent(ctx_, *store_, "guest", "", "module_opened", "viewRvie", "", Json()));
  ASSERT_TRUE(RecordTelemetryEvent(ctx_, *store_, "guest", "", "   ", "viewRvie", "", Json()));  // not stored
  EXPECT_EQ(
      Column(db(),
             "SELECT account_email || '|' || machine_id || '|' || event_type || '|' || module_id || '|' || "
             "action_name || '|' || metadata_json || '|' || created_at FROM mvp_telemetry_events ORDER BY id"),
      (std::vector<std::string>{
          R"(guest|m1|module_opened|viewRce|switch_view|{"a":{"y":2,"z":1},"b":1,"ruc":"\u003c20100000001\u0026\u003e"}|2026-06-09T10:13:20Z)",
          "guest||module_opened|viewRvie||{}|2026-06-09T10:13:20Z"}));
}

TEST_F(AccountsTest, Analytics) {
  // Accounts written directly: hashing 55 passwords would only slow the test.
  for (int i = 1; i <= 55; ++i) {
    // Only u54 and u55 fall on the clock's day. u55 is later than the current time of 10:13:20 and
    // still counts, since the calendar day decides.
    const std::string seen =
        i == 55 ? "2026-06-09T23:59:00Z" : (i == 54 ? "2026-06-09T00:00:01Z" : "2026-06-08T23:59:59Z");
    Exec(db(),
         "INSERT INTO mvp_accounts (email, full_name, password_hash, machine_id, created_at, last_seen_at) "
         "VALUES ('u" +
             std::to_string(i) + "@x.pe', 'U', 'h', 'secret-machine', '2026-06-01T00:00:00Z', '" + seen + "')");
  }
  // Module m gets m + 1 events, so no two modules tie: 1 + 2 + ... + 20 = 210.
  for (int m = 0; m < 20; ++m) {
    for (int k = 0; k <= m; ++k) {
      ASSERT_TRUE(RecordTelemetryEvent(ctx_, *store_, "a", "", "module_opened", "mod" + std::to_string(m),
                                       "act" + std::to_string(m % 3), Json()));
    }
  }
  // Brings the total to 211. Its blank action must not appear as a fourth entry in TopActions.
  ASSERT_TRUE(RecordTelemetryEvent(ctx_, *store_, "a", "", "session_login", "", "", Json()));
  Exec(db(),
       "INSERT INTO companies (ruc, business_name, sol_username, sol_password, client_id, client_secret, "
       "created_at, updated_at) VALUES ('20100000001', 'E', '', x'', '', x'', 'now', 'now')");

  auto s = GetMVPAnalytics(ctx_, *store_);
  EXPECT_EQ(s.TotalUsers, 55);
  EXPECT_EQ(s.ActiveUsersToday, 2);
  EXPECT_EQ(s.TotalCompanies, 1);
  EXPECT_EQ(s.TotalEvents, 211);
  ASSERT_EQ(s.TopModules.size(), 15u);
  EXPECT_EQ(s.TopModules[0].ModuleID, "mod19");
  EXPECT_EQ(s.TopModules[0].Count, 20);
  // Fifteen of the twenty modules are kept, in falling order of count: mod19 with 20 down to mod5
  // with 6.
  EXPECT_EQ(s.TopModules[14].ModuleID, "mod5");
  ASSERT_EQ(s.TopActions.size(), 3u);
  ASSERT_EQ(s.RecentUsers.size(), 50u);
  EXPECT_EQ(s.RecentUsers[0].Email, "u55@x.pe");
  // Index 49 is u6 because 55 - 49 = 6: accounts with equal last_seen_at come back latest inserted
  // first, and u1 to u5 are cut off.
  EXPECT_EQ(s.RecentUsers[49].Email, "u6@x.pe");
  for (const auto& u : s.RecentUsers) EXPECT_EQ(u.MachineID, "");

  const std::string js = base::EncodeJSON(s.ToJSON());
  EXPECT_EQ(js.find("secret-machine"), std::string::npos);
  EXPECT_EQ(js.find("password"), std::string::npos);
  // Members keep a fixed order here, unlike event metadata: sorted by name, "active_users_today"
  // would come first.
  EXPECT_TRUE(js.starts_with(R"({"total_users":55,"active_users_today":2,"total_companies":1,"total_events":211,)"));

  // The day changes in UTC: nobody is active "today" any more.
  clock_->Advance(std::chrono::hours(14));
  // 10:13:20 plus fourteen hours is 00:13:20 on 10 June, so even u55, seen at 23:59:00 on the 9th,
  // drops out.
  EXPECT_EQ(GetMVPAnalytics(ctx_, *store_).ActiveUsersToday, 0);
}

}  // namespace
}  // namespace qv::company
