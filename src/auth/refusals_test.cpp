#include "auth/refusals.h"

#include <gtest/gtest.h>

#include "db/db.h"
#include "support/company_test_util.h"

namespace qv::auth {
namespace {

using company::testing::Column;
using records::SunatCredentials;

SunatCredentials Creds(std::string ruc, std::string password) {
  return SunatCredentials{std::move(ruc), "USUARIO1", std::move(password), "cid", "secreto-api"};
}

class RefusalStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<db::Database> OpenDB() { return db::Database::Open(dir_.File("q.db")).value(); }
  std::shared_ptr<RefusalStore> Open(const std::shared_ptr<db::Database>& d, std::uint8_t key = 7) {
    auto s = RefusalStore::Open(d, std::vector<std::uint8_t>(32, key));
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  company::testing::TempDir dir_;
};

// What a refusal keeps outlives the process, holds no secret, and is found
// only for the very credentials refused, under the same key.
TEST_F(RefusalStoreTest, KeptAcrossRestartsWithoutTheSecrets) {
  const SunatCredentials mala = Creds("20600000012", "clave-mala"), other = Creds("20600000013", "clave-mala");
  {
    auto d = OpenDB();
    auto s = Open(d);
    s->Note(mala, "Usuario o clave SOL incorrectos");
    s->Note(other, "Cliente inválido");
    ASSERT_TRUE(d->Close());
  }
  auto d = OpenDB();
  const std::vector<std::string> rows = Column(*d,
                                               "SELECT ruc || '|' || fingerprint || '|' || sentence || '|' || "
                                               "refused_at FROM sunat_refusals ORDER BY ruc");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    for (const char* secret : {"clave-mala", "secreto-api", "USUARIO1"})
      EXPECT_EQ(row.find(secret), std::string::npos) << row;
    EXPECT_TRUE(row.ends_with("Z")) << row;
  }
  auto s = Open(d);
  EXPECT_EQ(s->Of(mala), std::optional<std::string>("Usuario o clave SOL incorrectos"));
  EXPECT_TRUE(s->Any("20600000012"));
  // Any field changed is other credentials.
  for (auto change : {&SunatCredentials::UsuarioSOL, &SunatCredentials::ClaveSOL, &SunatCredentials::ClientID,
                      &SunatCredentials::ClientSecret}) {
    SunatCredentials c = mala;
    c.*change += "x";
    EXPECT_FALSE(s->Of(c).has_value());
  }
  // Another user's key makes other fingerprints.
  EXPECT_FALSE(Open(d, 8)->Of(mala).has_value());

  // The credentials tried again (a token, a save) lift their refusal only;
  // a whole RUC goes at once; both hold after a restart.
  s->Forget(Creds("20600000012", "otra"));
  EXPECT_TRUE(s->Of(mala).has_value());
  s->Forget(mala);
  s->ForgetRUC("20-60000001-3");
  EXPECT_FALSE(s->Of(mala).has_value());
  EXPECT_FALSE(s->Any("20600000013"));
  EXPECT_FALSE(Open(d)->Any("20600000012"));
  EXPECT_EQ(Column(*d, "SELECT COUNT(*) FROM sunat_refusals"), std::vector<std::string>{"0"});
}

// Deleting a company takes its RUC's refusals, unless another company (of
// another account) still holds that RUC.
TEST_F(RefusalStoreTest, PurgedWithTheLastCompanyOfTheRUC) {
  auto d = OpenDB();
  company::testing::Exec(*d,
                         "CREATE TABLE companies (id INTEGER PRIMARY KEY, ruc TEXT NOT NULL);"
                         "INSERT INTO companies VALUES (1, '20600000012'), (2, '20600000012'), (3, '20100047223');");
  auto s = Open(d);
  s->Note(Creds("20600000012", "a"), "x");
  s->Note(Creds("20100047223", "b"), "y");
  const company::TableModule m = RefusalTables();
  auto purge = [&](std::int64_t id) {
    auto lease = d->Acquire();
    ASSERT_TRUE(lease);
    auto tx = lease->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(company::RunPurgeSteps(*tx, m.purge, id));
    company::testing::Exec(*d, "DELETE FROM companies WHERE id = " + std::to_string(id));
    ASSERT_TRUE(tx->Commit());
  };
  purge(1);
  purge(3);
  EXPECT_EQ(Column(*d, "SELECT ruc FROM sunat_refusals"), std::vector<std::string>{"20600000012"});
  purge(2);
  EXPECT_EQ(Column(*d, "SELECT COUNT(*) FROM sunat_refusals"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace qv::auth
