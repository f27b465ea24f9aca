/*
 * Exercises the company store end to end on a real database file: records are saved for one
 * account, then read back both through the store and by raw SQL, so that what is stored and what
 * is answered are checked apart. The plain fixture gives each test a store, two accounts (admin_
 * and ana_) and a clock that tests can advance. Two derived fixtures put package modules into
 * tables_ before they run the base SetUp, to test purging and the hooks by which packages answer
 * for their own records. Several tests close the store and open the same file with another
 * protector, or add triggers that abort a write, to show what survives a lost key or a failed
 * step. The remaining tests need no database and cover the JSON read from requests and written to
 * answers.
 */
#include <atomic>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "support/company_test_util.h"

namespace qv::company {
namespace {

using namespace qv::company::testing;

using StoreTest = StoreFixture;

// The RUC goes in with a space on each side and must come back as the bare eleven digits, so
// trimming happens before the row is written.
TEST_F(StoreTest, SaveSealsSecretsAndLoadsThemBack) {
  Company c = company(" 20100000001 ", "Empresa Uno");
  c.SOLUsername = "USUARIO1";
  c.SOLPassword = "clave-sol";
  c.ClientID = "cid";
  c.ClientSecret = "csecret";
  c.CpeClientID = "cpe";
  c.CpeClientSecret = "cpe-secret";
  c.Whatsapp = "999";
  c.AccountUsername = "someone-else";  // ignored: the context decides
  const std::int64_t id = save(ana_, c);

  // Nothing secret is stored in the clear.
  for (const char* col : {"sol_password", "client_secret", "cpe_client_secret"}) {
    // The cast lets a sealed blob be searched as text. Two probe words cover the three values:
    // "clave" occurs in clave-sol, "secret" in both csecret and cpe-secret.
    auto v = Column(db(), std::string("SELECT CAST(") + col + " AS TEXT) FROM companies");
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].find("secret"), std::string::npos) << col;
    EXPECT_EQ(v[0].find("clave"), std::string::npos) << col;
  }
  EXPECT_EQ(Column(db(), "SELECT account_username FROM companies"), std::vector<std::string>{"ana"});

  auto got = store_->Get(ana_, id);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->RUC, "20100000001");
  EXPECT_EQ(got->AccountUsername, "ana");
  EXPECT_EQ(got->SOLPassword, "clave-sol");
  EXPECT_EQ(got->ClientSecret, "csecret");
  EXPECT_EQ(got->CpeClientSecret, "cpe-secret");
  // This test sets no regime, benefits regime, chart or year on the record, so these four lines
  // check what a new company ends up with.
  EXPECT_EQ(got->Regimen, "RMT");
  EXPECT_EQ(got->RegimenBeneficios, "MICROEMPRESA");
  EXPECT_EQ(got->PlanContable, "PCGE_2026");
  EXPECT_EQ(got->Ejercicio, 2026);
  EXPECT_FALSE(got->Selected);

  // Other accounts do not see it.
  EXPECT_TRUE(store_->Get(admin_, id).error().Is(ErrNotFound()));
  // Reading by RUC is held to the same account rule as reading by id. A RUC that exists elsewhere
  // gives the same not-found error as one that does not exist.
  EXPECT_TRUE(store_->GetByRUC(admin_, "20100000001").error().Is(ErrNotFound()));
  // The trailing space shows that the lookup trims its argument as the save does.
  EXPECT_EQ(store_->GetByRUC(ana_, "20100000001 ")->ID, id);

  // Times: local RFC 3339 with the zone.
  auto created = Column(db(), "SELECT created_at FROM companies");
  // The stored text is compared whole, so a change of precision or zone format in created_at fails
  // here.
  EXPECT_EQ(created[0], base::FormatRFC3339Nano(kNow));
  // The company's year is recorded.
  EXPECT_EQ(Column(db(), "SELECT ejercicio || ':' || plan_contable FROM company_exercises"),
            std::vector<std::string>{"2026:PCGE_2026"});
}

// Each row breaks one rule only. The wrong lengths (10, 12 and 0) hold nothing but digits, while
// the two RUCs with a letter or a hyphen are exactly 11 characters long, so they pass the length
// check and reach the digit check. The rows for the name carry a valid RUC.
TEST_F(StoreTest, SaveRefusesBadInputBeforeTouchingAnything) {
  struct Case {
    const char* ruc;
    const char* name;
    const char* want;
  } cases[] = {
      {"2010000000", "X", "el RUC debe tener 11 dígitos"},
      {"201000000012", "X", "el RUC debe tener 11 dígitos"},
      {"", "X", "el RUC debe tener 11 dígitos"},
      {"2010000000A", "X", "el RUC debe contener solo números"},
      {"2010000-001", "X", "el RUC debe contener solo números"},
      {"20100000001", "   ", "la razón social es obligatoria"},
      {"20100000001", "", "la razón social es obligatoria"},
  };
  for (const auto& c : cases) {
    Company co = company(c.ruc, c.name);
    co.SOLPassword = "s";
    auto r = store_->Save(admin_, co);
    ASSERT_FALSE(r) << c.ruc;
    EXPECT_EQ(r.error().message(), c.want) << c.ruc << " / " << c.name;
  }
  // Counted over the whole table after all seven refusals: none of them may leave a row behind.
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM companies"), 0);
  // An update of an id that is not the account's is not found.
  Company other = company("20100000001", "X");
  // RUC and name are valid here, so the id alone causes the refusal. The table is still empty, and
  // a save with an unknown id must not fall back to inserting a new company.
  other.ID = 99;
  EXPECT_TRUE(store_->Save(admin_, other).error().Is(ErrNotFound()));
}

// The second save carries no id and finds its row by account and RUC. Fields left blank mean "keep
// what is stored", which is why the first save fills nearly everything and the second gives little
// more than a name.
TEST_F(StoreTest, SaveByExistingRucUpdatesAndBlanksKeepStoredValues) {
  Company c = company("20100000001", "Uno");
  c.SOLUsername = "U";
  c.SOLPassword = "p1";
  c.ClientID = "cid";
  c.ClientSecret = "s1";
  c.CpeClientID = "cpe";
  c.CpeClientSecret = "cs1";
  c.Whatsapp = "999";
  c.Regimen = "RER";
  c.Ejercicio = 2025;
  c.PlanContable = "PCGE_2019";
  const std::int64_t id = save(admin_, c);
  // Selected before the second save, which does not ask for it, so that the check further down
  // shows an update leaves the selection alone.
  ASSERT_TRUE(store_->Select(admin_, id));

  Company again = company("20100000001", "Uno Renombrada");  // no id, same RUC
  // Spaces alone count as blank: were they taken as a new password, p1 would be lost.
  again.SOLPassword = "   ";
  const std::int64_t id2 = save(admin_, again);
  EXPECT_EQ(id2, id);
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM companies"), 1);

  auto got = store_->Get(admin_, id).value();
  EXPECT_EQ(got.BusinessName, "Uno Renombrada");
  EXPECT_EQ(got.SOLUsername, "U");
  EXPECT_EQ(got.SOLPassword, "p1");
  EXPECT_EQ(got.ClientID, "cid");
  EXPECT_EQ(got.ClientSecret, "s1");
  EXPECT_EQ(got.CpeClientID, "cpe");
  EXPECT_EQ(got.CpeClientSecret, "cs1");
  EXPECT_EQ(got.Whatsapp, "999");
  EXPECT_TRUE(got.Selected);
  // The regime is kept (it decides rates and tables); the chart's default
  // applies to updates too.
  EXPECT_EQ(got.Regimen, "RER");
  // The first save stored PCGE_2019 and 2025. Unlike the regime, neither outlives a save that does
  // not name them.
  EXPECT_EQ(got.PlanContable, "PCGE_2026");
  EXPECT_EQ(got.Ejercicio, 2026);

  // The same RUC in another account is another company.
  EXPECT_NE(save(ana_, company("20100000001", "De Ana")), id);
}

// A save of the whole form stamps a change time only on what it changed: a
// secret left blank or typed again as stored is no change, so another
// device's edit of the other fields is not overwritten by these values.
TEST_F(StoreTest, FormSaveStampsOnlyTheFieldsItChanged) {
  Company c = company("20100000001", "Uno");
  c.SOLUsername = "U";
  c.SOLPassword = "p1";
  c.ClientID = "cid";
  c.ClientSecret = "s1";
  c.Whatsapp = "999";
  const std::int64_t id = save(ana_, c);
  // One "field=time" string per recorded field. The order by field keeps the two readings aligned,
  // so they can be compared index by index.
  const auto times = [&] {
    return Column(db(), "SELECT field || '=' || changed_at FROM company_field_changes WHERE company_id = " +
                            std::to_string(id) + " ORDER BY field");
  };
  const auto first = times();
  ASSERT_FALSE(first.empty());

  // Without this step a field stamped again would get the same time as before, and the comparison
  // could not tell it from one left alone.
  clock_->Advance(std::chrono::seconds(5));
  // Starting from the loaded record gives the form its id and every stored value, as a client that
  // posts the whole form back would send them.
  Company form = store_->Get(ana_, id).value();
  form.SOLPassword = "p1";  // typed again, unchanged
  form.ClientSecret.clear();
  form.CpeClientSecret.clear();
  form.Whatsapp = "988";
  save(ana_, form);
  const auto after = times();
  // Equal sizes mean that no field gained or lost a record, and keep the loop below within both
  // vectors.
  ASSERT_EQ(after.size(), first.size());
  std::vector<std::string> changed;
  for (std::size_t i = 0; i < after.size(); ++i) {
    // Cuts the entry at the equals sign, so "whatsapp=<time>" is kept as "whatsapp".
    if (after[i] != first[i]) changed.push_back(after[i].substr(0, after[i].find('=')));
  }
  EXPECT_EQ(changed, std::vector<std::string>{"whatsapp"});
}

// Only a new company defaults to the RMT; an edit keeps the stored regime
// unless it names another.
TEST_F(StoreTest, RegimeOfNewAndEditedCompanies) {
  // Regime given at creation, regime given in the edit, regime expected afterwards. For example
  // RER followed by two spaces stays RER, while NRUS followed by RG becomes RG.
  struct Case {
    std::string ruc, first, edit, want;
  } cases[] = {
      {"20100000011", "", "", "RMT"},      {"20100000012", "RER", "", "RER"}, {"20100000013", "RER", "  ", "RER"},
      {"20100000014", "NRUS", "RG", "RG"}, {"20100000015", "", "RER", "RER"},
  };
  for (const auto& c : cases) {
    Company first = company(c.ruc, "Primera");
    first.Regimen = c.first;
    const std::int64_t id = save(admin_, first);
    Company edit = company(c.ruc, "Editada");
    // The edit goes by id here, whereas the test of an existing RUC above relies on the RUC alone.
    // The returned id must be the same one.
    edit.ID = id;
    edit.Regimen = c.edit;
    ASSERT_EQ(save(admin_, edit), id);
    EXPECT_EQ(store_->Get(admin_, id).value().Regimen, c.want) << c.ruc << " " << c.first << " → " << c.edit;
  }
}

TEST_F(StoreTest, EmptyCpeSecretIsNullAndUndecryptableSecretsLoadEmpty) {
  Company c = company("20100000001", "Uno");
  c.SOLPassword = "p1";
  c.ClientID = "cid";
  c.ClientSecret = "s1";
  const std::int64_t id = save(admin_, c);
  // The two type names are joined into one string: "null" for the CPE secret that was never given,
  // then "blob" for the sealed password. A missing secret is thus stored as NULL and not as a
  // sealed empty text.
  EXPECT_EQ(Column(db(), "SELECT typeof(cpe_client_secret) || typeof(sol_password) FROM companies"),
            std::vector<std::string>{"nullblob"});
  EXPECT_EQ(store_->Get(admin_, id)->CpeClientSecret, "");

  // The same file opened with another entropy (another machine, another key).
  ASSERT_TRUE(store_->Close());
  // The first store is closed before the same file is opened again, and the same order is kept on
  // the way back. Only the protector differs between the two openings.
  auto other =
      Store::Open(base::Context::Background(), dir_.File("quorvane.db"), TestProtector(0x42, "otra"), {clock_});
  ASSERT_TRUE(other);
  // Get and Credentials treat an unreadable secret differently. Get still returns the record, with
  // the secret blank, so the company can be shown and edited; Credentials fails, since a blank
  // password would be useless for signing in.
  auto loaded = (*other)->Get(admin_, id);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->SOLPassword, "");
  EXPECT_EQ(loaded->ClientSecret, "");
  auto creds = (*other)->Credentials(admin_, id);
  ASSERT_FALSE(creds);
  // Searching with rfind from position 0 is a starts-with test. Only the prefix is fixed; the
  // cause that follows it is left open.
  EXPECT_EQ(creds.error().message().rfind("abriendo credencial con sellado local AES-GCM: ", 0), 0u)
      << creds.error().message();
  // Nothing stored was lost: the right protector still opens it.
  ASSERT_TRUE((*other)->Close());
  auto back = Store::Open(base::Context::Background(), dir_.File("quorvane.db"), TestProtector(), {clock_});
  EXPECT_EQ((*back)->Credentials(admin_, id)->Credentials.ClaveSOL, "p1");
  // The fixture's own store was closed above, so the reopened one takes its place and the fixture
  // ends with a store that is open.
  store_ = std::move(*back);
}

// A record loaded while its secrets cannot be opened (the sealing key lost
// or replaced) has them blank; saving it back keeps every sealed block as
// stored, so the secrets return with the key.
TEST_F(StoreTest, SavingWhileSecretsCannotBeOpenedLosesNothing) {
  Company c = company("20100000001", "Uno");
  c.SOLUsername = "USUARIO1";
  c.SOLPassword = "p1";
  c.ClientID = "cid";
  c.ClientSecret = "s1";
  c.CpeClientID = "cpe-id";
  c.CpeClientSecret = "cpe-s1";
  const std::int64_t id = save(admin_, c);
  // The sealed bytes are compared as hex, not as decrypted values: a block that was sealed again,
  // even from the same text, could differ here, and one overwritten by a blank certainly would.
  const std::string sealedSQL =
      "SELECT hex(sol_password) || '|' || hex(client_secret) || '|' || hex(cpe_client_secret) FROM companies";
  const auto sealed = Column(db(), sealedSQL);

  ASSERT_TRUE(store_->Close());
  auto other =
      Store::Open(base::Context::Background(), dir_.File("quorvane.db"), TestProtector(0x42, "otra"), {clock_});
  ASSERT_TRUE(other);
  auto loaded = (*other)->Get(admin_, id);
  ASSERT_TRUE(loaded);
  // Precondition of the test: the record about to be saved must really carry a blank password, or
  // the save would prove nothing about keeping the stored block.
  ASSERT_EQ(loaded->SOLPassword, "");
  loaded->BusinessName = "Uno Renombrada";
  ASSERT_TRUE((*other)->Save(admin_, *loaded));
  // Read through the second store's own database, because the fixture's store is closed at this
  // point.
  EXPECT_EQ(Column(*(*other)->DB(), sealedSQL), sealed);
  ASSERT_TRUE((*other)->Close());

  auto back = Store::Open(base::Context::Background(), dir_.File("quorvane.db"), TestProtector(), {clock_});
  ASSERT_TRUE(back);
  // From here on the checks run with the original protector again, through the fixture's store.
  store_ = std::move(*back);
  auto creds = store_->Credentials(admin_, id);
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ(creds->Credentials.ClaveSOL, "p1");
  EXPECT_EQ(creds->Credentials.ClientSecret, "s1");
  auto again = store_->Get(admin_, id);
  EXPECT_EQ(again->BusinessName, "Uno Renombrada");
  EXPECT_EQ(again->CpeClientSecret, "cpe-s1");
  auto list = store_->List(admin_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // The listing too must count the secrets as present once they can be opened again.
  EXPECT_TRUE((*list)[0].HasCredentials);

  // A secret given anew replaces its block; the others stay.
  Company upd = *again;
  // One new value and two kinds of blank, a space and an empty text. Each secret is decided by
  // itself, so replacing the password must not touch the other two.
  upd.SOLPassword = "p2";
  upd.ClientSecret = " ";
  upd.CpeClientSecret = "";
  ASSERT_TRUE(store_->Save(admin_, upd));
  auto after = store_->Get(admin_, id);
  EXPECT_EQ(after->SOLPassword, "p2");
  EXPECT_EQ(after->ClientSecret, "s1");
  EXPECT_EQ(after->CpeClientSecret, "cpe-s1");
}

// Credentials returns two parts in one call: the full sign-in data, secrets included, and a
// summary of the company that can be passed on without them.
TEST_F(StoreTest, CredentialsGiveSunatIdentityAndSummary) {
  Company c = company("20100000001", "Uno");
  c.SOLUsername = "USR";
  c.SOLPassword = "p1";
  c.ClientID = "cid";
  c.ClientSecret = "s1";
  const std::int64_t id = save(ana_, c);
  auto r = store_->Credentials(ana_, id);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Credentials, (records::SunatCredentials{"20100000001", "USR", "p1", "cid", "s1"}));
  EXPECT_TRUE(r->Info.HasCredentials);
  EXPECT_EQ(r->Info.BusinessName, "Uno");
  // The last digit is left empty in this summary, while List fills it in from the RUC.
  EXPECT_EQ(r->Info.UltDigito, "");
  // The summary's JSON carries no secret.
  std::string json;
  // AppendJSON adds to the string it is given and does not clear it, so the caller supplies an
  // empty one to get a document on its own.
  r->Info.AppendJSON(json);
  EXPECT_EQ(json.find("p1"), std::string::npos);
  EXPECT_EQ(json.find("s1"), std::string::npos);
  EXPECT_TRUE(store_->Credentials(admin_, id).error().Is(ErrNotFound()));
}

// The listing writes each record straight into the answer text: the members
// in their order, escaped as every answer escapes, optional ones only when set.
TEST(SummaryJSON, WritesTheRecordAsTheAnswerCarriesIt) {
  Summary s;
  s.ID = 7;
  s.RUC = "20100000001";
  s.BusinessName = "Ñandú \"A\" <b>";
  s.Ejercicio = 2026;
  s.Selected = true;
  s.EstadoToken = 2;
  s.TokenTexto = "✔ Sí";
  s.Declarado = true;
  s.FuenteDeclaracion = "MANUAL";
  s.Ejercicios = {CompanyExercise{7, 2026, "PCGE_2026", ""}};
  std::string out;
  s.AppendJSON(out);
  EXPECT_EQ(
      out,
      R"({"id":7,"ruc":"20100000001","razon_social":"Ñandú \"A\" \u003cb\u003e","usuario_sol":"",)"
      R"("client_id":"","regimen":"","regimen_beneficios":"","plan_contable":"","ejercicio":2026,)"
      R"("whatsapp":"","ult_digito":"","seleccionada":true,"tiene_credenciales":false,"estado_token":2,)"
      R"("token_texto":"✔ Sí","vence_sire":"","vence_pdt":"","estado":"","declarado":true,)"
      R"("fuente_declaracion":"MANUAL","ejercicios":[{"company_id":7,"ejercicio":2026,"plan_contable":"PCGE_2026"}]})");
}

// State 2 needs all four values: user, password, client id and client secret. Zeta has a user and
// a password but neither client value, which gives 0; Alfa has no secret at all, yet its client id
// is enough for 1. A single space in the client id counts as nothing.
TEST_F(StoreTest, ListOrdersAndComputesTokenState) {
  struct Row {
    const char* ruc;
    const char* name;
    const char* user;
    const char* client_id;
    const char* sol;
    const char* secret;
    int want_state;
    const char* want_text;
  } rows[] = {
      {"20100000001", "beta", "U", "cid", "p", "s", 2, "✔ Sí"},
      {"20100000002", "Alfa", "U", "cid", "", "", 1, "◑ A medias"},
      {"20100000003", "gamma", "U", "", "p", "s", 1, "◑ A medias"},
      {"20100000004", "Zeta", "U", " ", "p", "", 0, "✖ No"},
      // Without a SOL user nothing can sign in; a blank secret is none.
      {"20100000005", "delta", "", "cid", "p", "s", 1, "◑ A medias"},
      {"20100000006", "epsilon", "U", "cid", "p", "  ", 1, "◑ A medias"},
  };
  std::map<std::string, std::int64_t> ids;
  for (const auto& r : rows) {
    Company c = company(r.ruc, r.name);
    c.SOLUsername = r.user;
    c.ClientID = r.client_id;
    c.SOLPassword = r.sol;
    c.ClientSecret = r.secret;
    ids[r.name] = save(admin_, c);
  }
  // Zeta would come last by name. Its first place in the expected order is due to the selection,
  // and the rest follow alphabetically.
  ASSERT_TRUE(store_->Select(admin_, ids["Zeta"]));
  auto list = store_->List(admin_);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& s : *list) names.push_back(s.BusinessName);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "Alfa", "beta", "delta", "epsilon", "gamma"}));
  // The list comes back in its own order, so each summary is matched to its row by name before the
  // states are compared.
  for (const auto& s : *list) {
    for (const auto& r : rows) {
      if (s.BusinessName != r.name) continue;
      EXPECT_EQ(s.EstadoToken, r.want_state) << r.name;
      EXPECT_EQ(s.TokenTexto, r.want_text) << r.name;
      EXPECT_EQ(s.HasCredentials, r.want_state == 2) << r.name;
    }
    // The last digit is the eleventh character of the RUC, at index 10: 20100000003 gives "3".
    EXPECT_EQ(s.UltDigito, s.RUC.substr(10));
    // With no due date known, the list shows a dash and a "no date" state where an error or an
    // empty text might be expected.
    EXPECT_EQ(s.VenceSire, "—");
    EXPECT_EQ(s.Estado, "Sin fecha");
    ASSERT_EQ(s.Ejercicios.size(), 1u);
    EXPECT_EQ(s.Ejercicios[0].Ejercicio, 2026);
  }
  std::string first;
  (*list)[0].AppendJSON(first);
  const auto j = base::ParseJSON(first).value();
  // The id is still the first member after parsing and encoding again. Sorting the keys
  // alphabetically would put client_id ahead of it.
  EXPECT_EQ(base::EncodeJSON(j).rfind(R"({"id":)", 0), 0u);
  EXPECT_FALSE(j.contains("fuente_declaracion"));
  EXPECT_TRUE(j.contains("ejercicios"));
  // An account without companies gets an empty list, not a not-found error.
  EXPECT_TRUE(store_->List(ana_)->empty());
}

// Years read with the companies: each company once, in the list's order,
// with its own years only, latest first.
TEST_F(StoreTest, ListCarriesEveryYearOfEachCompany) {
  // Beta is saved first and so is not placed by id, and the years are added in turns between the
  // two companies. A listing that followed insertion order, or mixed up the owners of the years,
  // would fail. The 2026 entries come from the saves themselves.
  const auto b = save(admin_, company("20100000002", "Beta"));
  const auto a = save(admin_, company("20100000001", "Alfa"));
  ASSERT_TRUE(store_->AddExercise(admin_, a, 2024, "PCGE_2019"));
  ASSERT_TRUE(store_->AddExercise(admin_, b, 2025, ""));
  ASSERT_TRUE(store_->AddExercise(admin_, a, 2025, ""));
  auto list = store_->List(admin_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  auto years = [](const Summary& s) {
    // Keeping the company id beside each year exposes a year attached to the wrong company, which
    // the years alone would not show.
    std::vector<std::pair<std::int64_t, int>> out;
    for (const auto& e : s.Ejercicios) out.emplace_back(e.CompanyID, e.Ejercicio);
    return out;
  };
  EXPECT_EQ((*list)[0].ID, a);
  EXPECT_EQ(years((*list)[0]), (std::vector<std::pair<std::int64_t, int>>{{a, 2026}, {a, 2025}, {a, 2024}}));
  EXPECT_EQ((*list)[0].Ejercicios[2].PlanContable, "PCGE_2019");
  EXPECT_EQ((*list)[1].ID, b);
  EXPECT_EQ(years((*list)[1]), (std::vector<std::pair<std::int64_t, int>>{{b, 2026}, {b, 2025}}));
}

TEST_F(StoreTest, SelectionAndGetSelected) {
  EXPECT_TRUE(store_->GetSelected(admin_).error().Is(ErrNotFound()));
  const auto a = save(admin_, company("20100000001", "A"));
  const auto b = save(admin_, company("20100000002", "B"));
  const auto theirs = save(ana_, company("20100000003", "C"));
  EXPECT_EQ(store_->GetSelected(admin_)->ID, a);  // lowest id without a selection
  ASSERT_TRUE(store_->Select(admin_, b));
  EXPECT_EQ(store_->GetSelected(admin_)->ID, b);
  // Another account's company: not found, and the selection stays.
  EXPECT_TRUE(store_->Select(admin_, theirs).error().Is(ErrNotFound()));
  EXPECT_EQ(store_->GetSelected(admin_)->ID, b);
  ASSERT_TRUE(store_->Select(admin_, a));
  // Selecting one company clears the one selected before it: b was marked, then a, and a single
  // marked row remains.
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM companies WHERE is_selected = 1"), 1);
}

// Other packages' tables as the store meets them: registered out of order,
// the children (which refer to their parents without a cascade) purged first.
class RegisteredPurgeTest : public StoreTest {
 protected:
  // The numbers set the purge order, highest first: children (20), parents (10), locked (5).
  // Children refer to parents without a cascade, so deleting the parents first would break the
  // foreign key. Registering them in a different order shows that the numbers decide, not the
  // calls.
  void SetUp() override {
    auto tables = std::make_shared<TableRegistry>();
    tables->Register(HistoryModule("history_children", 20,
                                   "company_id INTEGER NOT NULL REFERENCES companies(id), "
                                   "parent_id INTEGER NOT NULL REFERENCES history_parents(id)"));
    tables->Register(HistoryModule("history_locked", 5, "company_id INTEGER NOT NULL"));
    tables->Register(HistoryModule("history_parents", 10,
                                   "id INTEGER PRIMARY KEY, company_id INTEGER NOT NULL REFERENCES companies(id)"));
    tables_ = tables;
    // Has to run after tables_ is filled and before the trigger is created, since the trigger
    // needs history_locked to exist. The trigger fires per deleted row, so purging goes through as
    // long as that table holds nothing for the company.
    StoreTest::SetUp();
    // A row no purge may remove.
    Exec(db(),
         "CREATE TRIGGER history_locked_always BEFORE DELETE ON history_locked "
         "BEGIN SELECT RAISE(ABORT, 'fila retenida'); END;");
  }

  // Adds one row to each of three tables. The parent's id equals the company's id, so the child
  // can refer to it by the same number; parents are inserted first to satisfy the foreign key.
  void fill(std::int64_t id) {
    const std::string i = std::to_string(id);
    Exec(db(), "INSERT INTO history_parents VALUES (" + i + ", " + i +
                   ");"
                   "INSERT INTO history_children VALUES (" +
                   i + ", " + i +
                   ");"
                   "INSERT INTO company_period_declarations (company_id, period, updated_at) VALUES (" +
                   i + ", '202601', 't');");
  }

  // Sums a company's rows over five tables. After fill the total is 5: the company itself, the
  // exercise row written by the save, and the three rows added by fill. The companies table is
  // matched by id, the others by company_id.
  std::int64_t rowsOf(std::int64_t id) {
    std::int64_t n = 0;
    for (const char* t :
         {"companies", "history_parents", "history_children", "company_exercises", "company_period_declarations"}) {
      n += Count(db(), std::string("SELECT count(*) FROM ") + t + " WHERE " +
                           (std::string(t) == "companies" ? "id" : "company_id") + " = " + std::to_string(id));
    }
    return n;
  }
};

TEST_F(RegisteredPurgeTest, DeleteEmptiesEveryRegisteredTable) {
  const auto a = save(admin_, company("20100000001", "A"));
  const auto b = save(admin_, company("20100000002", "B"));
  fill(a);
  fill(b);
  EXPECT_EQ(rowsOf(a), 5);
  ASSERT_TRUE(store_->Delete(admin_, a));
  EXPECT_EQ(rowsOf(a), 0);
  EXPECT_EQ(rowsOf(b), 5);
  // The purge must not leave any of its authorization rows behind, whether it succeeds, as here,
  // or is rolled back, as in the next test.
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM company_purge_authorizations"), 0);
}

TEST_F(RegisteredPurgeTest, FailingStepRollsBackTheWholeDelete) {
  const auto a = save(admin_, company("20100000001", "A"));
  const auto b = save(admin_, company("20100000002", "B"));
  fill(a);
  fill(b);
  // b's last step fails after a is gone and b's children and parents are.
  Exec(db(), "INSERT INTO history_locked VALUES (" + std::to_string(b) + ")");
  // Both companies go in one transaction. All of a's deletes succeed, but the failure on b must
  // bring a's rows back as well, hence 5 and 5 below.
  auto r = store_->DeleteCompanies(admin_, {a, b});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fila retenida");
  EXPECT_EQ(rowsOf(a), 5);
  EXPECT_EQ(rowsOf(b), 5);
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM company_purge_authorizations"), 0);

  auto one = store_->Delete(admin_, b);
  ASSERT_FALSE(one);
  // Deleting a single company puts its own prefix before the database's message; the call for
  // several returned that message bare.
  EXPECT_EQ(one.error().message(), "eliminando empresa: fila retenida");
  EXPECT_EQ(rowsOf(b), 5);
  ASSERT_TRUE(store_->Delete(admin_, a));  // nothing of a is held
  EXPECT_EQ(rowsOf(a), 0);
}

// Packages answer for their own records: declarations by rank whatever the
// modules' order, a source that fails adds nothing, and a RUC held by any
// package's records stays (a package that cannot tell stops the save).
class RecordHooksTest : public StoreTest {
 protected:
  using Found = base::Result<std::vector<RecordedDeclaration>>;

  // The hooks read these members through the captured fixture each time they are called, so a test
  // can change the answers after SetUp, even between two saves.
  std::vector<std::int64_t> presented_, closed_;
  std::set<std::int64_t> pinned_;
  bool unreadable_ = false;

  static Found declared(const std::vector<std::int64_t>& ids, const char* source) {
    std::vector<RecordedDeclaration> out;
    for (auto id : ids) out.push_back({.company_id = id, .status = "PRESENTADO", .source = source});
    return out;
  }

  // Orders (30, 10, 20) and ranks (1, 2, 3) disagree on purpose, so a merge that went by module
  // order would give another winner. The module that fails holds the highest rank, so its failure
  // must not hide the answers of the two below it.
  void SetUp() override {
    TableModule low{.name = "bajo", .order = 30, .declaration_rank = 1};
    // The test asks for "2026-01", and the hook must receive it already reduced to six digits.
    low.declarations = [this](db::Lease&, const std::string& period) {
      EXPECT_EQ(period, "202601");
      return declared(presented_, "BAJO");
    };
    TableModule high{.name = "alto", .order = 10, .declaration_rank = 2};
    high.declarations = [this](db::Lease&, const std::string&) { return declared(closed_, "ALTO"); };
    // Three outcomes: held, free, or an error when the records cannot be read. The error must stop
    // the save, because treating it as "free" could change a RUC that has records under it.
    high.pins_ruc = [this](db::Lease&, std::int64_t id) -> base::Result<bool> {
      if (unreadable_) return base::Fail(base::ErrorKind::kInternal, "registros ilegibles");
      return pinned_.contains(id);
    };
    TableModule broken{.name = "roto", .order = 20, .declaration_rank = 3};
    broken.declarations = [](db::Lease&, const std::string&) -> Found {
      return base::Fail(base::ErrorKind::kInternal, "tabla dañada");
    };
    auto tables = std::make_shared<TableRegistry>();
    for (auto* m : {&low, &high, &broken}) {
      m->create = [](db::Database*) { return base::Ok(); };  // no tables of their own
      tables->Register(*m);
    }
    tables_ = tables;
    StoreTest::SetUp();
  }
};

TEST_F(RecordHooksTest, PackagesAnswerForTheirRecords) {
  const auto a = save(admin_, company("20100000001", "A"));
  const auto b = save(admin_, company("20100000002", "B"));
  presented_ = {a, b};
  closed_ = {b};
  auto got = store_->GetPeriodDeclarations(admin_, "2026-01");
  // Checked before indexing, because looking up a missing key with [] would add an entry and
  // change the size.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[a].Source, "BAJO");
  // Both sources declare b, and rank 2 beats rank 1. Only the lower one declares a, so a keeps
  // BAJO.
  EXPECT_EQ(got[b].Source, "ALTO");
  EXPECT_EQ(got[b].Period, "202601");
  // A declaration stored by hand overrides what the packages report: b goes from PRESENTADO to
  // PENDIENTE although the ALTO module still lists it.
  ASSERT_TRUE(store_->SetPeriodDeclaration(admin_, b, "202601", "PENDIENTE", "MANUAL", ""));
  EXPECT_EQ(store_->GetPeriodDeclarations(admin_, "202601")[b].Status, "PENDIENTE");

  struct Case {
    const char* what;
    bool pinned, unreadable;
    const char* err;
  } cases[] = {
      {"free", false, false, nullptr},
      {"held", true, false,
       "no se puede cambiar el RUC de una empresa con expedientes; cree otra empresa para preservar el historial"},
      {"unreadable", false, true, "registros ilegibles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pinned_ = c.pinned ? std::set<std::int64_t>{a} : std::set<std::int64_t>{};
    unreadable_ = c.unreadable;
    Company ca = store_->Get(admin_, a).value();
    const std::string before = ca.RUC;
    // Switches between two numbers so that every case tries a real change. The first case moves a
    // to 20100000009; the next two try to move it back and are refused, so a keeps 20100000009.
    ca.RUC = before == "20100000001" ? "20100000009" : "20100000001";
    auto r = store_->Save(admin_, ca);
    if (!c.err) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(store_->Get(admin_, a)->RUC, ca.RUC);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_EQ(store_->Get(admin_, a)->RUC, before);
  }
}

// This test registers no package tables itself. The delete must still succeed and take the
// declaration row along with the company.
TEST_F(StoreTest, DeleteSkipsHistoryTablesThatDoNotExist) {
  const auto a = save(admin_, company("20100000001", "A"));
  ASSERT_TRUE(store_->SetPeriodDeclaration(admin_, a, "202601", "PRESENTADO", "", ""));
  ASSERT_TRUE(store_->Delete(admin_, a));
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM company_period_declarations"), 0);
}

// Two arguments are refused with the same message: a company id of 0 and a period with a one-digit
// month. The unknown status "enviado" is no error; it is stored as PENDIENTE.
TEST_F(StoreTest, PeriodDeclarationValidationAndStatus) {
  const auto a = save(admin_, company("20100000001", "A"));
  EXPECT_EQ(store_->SetPeriodDeclaration(admin_, 0, "202601", "", "", "").error().message(),
            "empresa y periodo AAAAMM válidos son requeridos");
  EXPECT_EQ(store_->SetPeriodDeclaration(admin_, a, "2026-1", "", "", "").error().message(),
            "empresa y periodo AAAAMM válidos son requeridos");
  ASSERT_TRUE(store_->SetPeriodDeclaration(admin_, a, "202602", "enviado", "SUNAT", ""));
  auto got = store_->GetPeriodDeclarations(admin_, "202602");
  EXPECT_EQ(got[a].Status, "PENDIENTE");
  EXPECT_EQ(got[a].Source, "SUNAT");
  EXPECT_EQ(got[a].UpdatedAt, base::FormatRFC3339(kNow));
  // The missing history tables are simply absent from the merge.
  EXPECT_EQ(got.size(), 1u);
}

// 1999 and 2101 lie outside the accepted years. A blank chart is filled in by year, so 2025 gets
// PCGE_2019 and 2026 gets PCGE_2026, and the years are listed latest first.
TEST_F(StoreTest, ExercisesAndActivation) {
  const auto a = save(admin_, company("20100000001", "A"));
  EXPECT_EQ(store_->AddExercise(admin_, a, 1999, "").error().message(),
            "empresa y ejercicio contable válidos son requeridos");
  EXPECT_FALSE(store_->AddExercise(admin_, a, 2101, ""));
  ASSERT_TRUE(store_->AddExercise(admin_, a, 2025, " "));
  auto list = store_->ListExercises(admin_, a, 2026, "");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Ejercicio, 2026);
  EXPECT_EQ(list[0].PlanContable, "PCGE_2026");
  EXPECT_EQ(list[1].Ejercicio, 2025);
  EXPECT_EQ(list[1].PlanContable, "PCGE_2019");

  // Year 0 with the current year listed gives the current year.
  auto act = store_->ActivateExercise(admin_, a, 0);
  ASSERT_TRUE(act) << act.error().message();
  EXPECT_EQ(act->Ejercicio, 2026);
  // A year not yet listed is created with its default chart and stored.
  act = store_->ActivateExercise(admin_, a, 2024);
  ASSERT_TRUE(act);
  EXPECT_EQ(act->Ejercicio, 2024);
  EXPECT_EQ(act->PlanContable, "PCGE_2019");
  // Activating a year writes in two places: the company's current year and, when it is missing,
  // the row for that year.
  EXPECT_EQ(store_->Get(admin_, a)->Ejercicio, 2024);
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM company_exercises WHERE ejercicio = 2024"), 1);
  // Not the account's company: the database's own "no rows".
  EXPECT_TRUE(store_->ActivateExercise(ana_, a, 2024).error().Is(db::ErrNoRows()));
}

// A company and its exercise row are one write: when the exercise cannot be
// written (here refused as a full disk would), the save or the activation
// fails and nothing of it stays.
TEST_F(StoreTest, FailingExerciseWriteLeavesNothingHalfWritten) {
  // Saved before the trigger exists, so a already has its 2026 row and the name that the failed
  // update must leave in place.
  const auto a = save(admin_, company("20100000001", "A"));
  Exec(db(),
       "CREATE TRIGGER refuse_exercise BEFORE INSERT ON company_exercises "
       "BEGIN SELECT RAISE(ABORT, 'disco lleno'); END");

  auto fresh = store_->Save(admin_, company("20100000002", "B"));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message(), "guardando ejercicio de la empresa: disco lleno");
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM companies WHERE ruc = '20100000002'"), 0);

  Company renamed = company("20100000001", "A Renombrada");
  // An update is refused as well, although the row for 2026 exists: saving tries the insert again,
  // and a BEFORE INSERT trigger fires on the attempt. The new name must be rolled back with it.
  renamed.ID = a;
  ASSERT_FALSE(store_->Save(admin_, renamed));
  EXPECT_EQ(store_->Get(admin_, a)->BusinessName, "A");

  ASSERT_FALSE(store_->ActivateExercise(admin_, a, 2024));
  EXPECT_EQ(store_->Get(admin_, a)->Ejercicio, 2026);
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM company_exercises WHERE ejercicio = 2024"), 0);

  Exec(db(), "DROP TRIGGER refuse_exercise");
  // The same save that failed above goes through once the trigger is gone, so the failure left
  // nothing that blocks a retry.
  ASSERT_TRUE(store_->Save(admin_, company("20100000002", "B")));
}

// Four threads save the same new RUC. Whichever comes first inserts the row and the others must
// become updates of it, so all four succeed and one row remains. The name that stays depends on
// timing and is not checked.
TEST_F(StoreTest, ConcurrentSavesOfOneNewRucLeaveOneRow) {
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // Results are only counted inside the threads, in an atomic, and checked after the joins.
    ts.emplace_back([&, i] {
      Company c = company("20100000001", "Nombre " + std::to_string(i));
      if (store_->Save(admin_, c)) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM companies"), 1);
}

TEST(CompanyJsonTest, FromJSONReadsTheRequestKeys) {
  auto j = base::ParseJSON(R"({"id":4,"ruc":"20100000001","razon_social":"A","usuario_sol":"U","clave_sol":"p",
    "client_id":"c","client_secret":"s","cpe_client_id":"cc","cpe_client_secret":"cs","regimen":"RER",
    "ejercicio":2025,"whatsapp":"9","seleccionada":true})")
               .value();
  auto c = Company::FromJSON(j);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->ID, 4);
  EXPECT_EQ(c->SOLPassword, "p");
  EXPECT_EQ(c->CpeClientSecret, "cs");
  EXPECT_EQ(c->Ejercicio, 2025);
  EXPECT_TRUE(c->Selected);
  // A RUC sent as a JSON number is refused, not converted to text.
  EXPECT_FALSE(Company::FromJSON(base::ParseJSON(R"({"ruc":20100000001})").value()));
}

// The list records at their widest: every text escaped at six bytes a
// byte, the widest numbers and every field that may be left out read back
// as written, through the stored and the listed forms alike.
TEST(RecordWriter, FullestRecordReadsBack) {
  // Each of the 40 bytes needs six characters once escaped, so every such field grows to 240
  // characters between its quotes.
  const std::string ugly(40, '\x01');  // "\u0001" each
  Summary s;
  // The smallest 64-bit value is the widest to print: 20 characters with its sign, against 19 for
  // the largest.
  s.ID = std::numeric_limits<std::int64_t>::min();
  for (std::string* t : {&s.RUC, &s.BusinessName, &s.SOLUsername, &s.ClientID, &s.Regimen, &s.RegimenBeneficios,
                         &s.PlanContable, &s.Whatsapp, &s.UltDigito, &s.TokenTexto, &s.VenceSire, &s.VencePdt,
                         &s.Estado, &s.FuenteDeclaracion, &s.DetalleDeclaracion})
    *t = ugly;
  s.Ejercicio = std::numeric_limits<int>::min();
  s.EstadoToken = std::numeric_limits<int>::min();
  // "false" is one character longer than "true", so these flags are at their widest when unset.
  s.Selected = s.HasCredentials = s.Declarado = false;
  s.SOLRechazada = true;  // written only when true
  s.Ejercicios = {
      CompanyExercise{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<int>::min(), ugly, ugly},
      CompanyExercise{1, 2024, "", ""}};
  // The record is appended after an opening bracket, as an element of a list, which also shows
  // that text already in the string is kept.
  std::string out = "[";
  s.AppendJSON(out);
  out += ']';
  // With exceptions turned off, bad text gives a discarded value, so the assertion can print the
  // whole output that failed to parse.
  auto j = base::Json::parse(out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << out;
  EXPECT_EQ(j[0]["detalle_declaracion"], ugly);
  EXPECT_EQ(j[0]["sol_rechazada"], true);
  EXPECT_EQ(j[0]["ejercicios"][0]["company_id"], std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(j[0]["ejercicios"][1]["ejercicio"], 2024);
  EXPECT_FALSE(j[0]["ejercicios"][1].contains("created_at"));
  std::string one;
  s.AppendJSON(one);
  // Written alone or inside a list, the record must read back as the same value.
  EXPECT_EQ(base::Json::parse(one), j[0]);
}

}  // namespace
}  // namespace qv::company
