/*
 * Exercises the voucher description store against a real SQLite file, from key building to merged
 * writes, account scopes and batch reads. The main test is one long sequence: later steps rely on
 * rows written by earlier ones, so their order matters. Its list sizes are chosen to send GetBatch
 * down each of its three paths, and the same voucher is checked on all of them.
 */
#include "voucherdesc/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "db/db.h"

namespace qv::voucherdesc {
namespace {

namespace fs = std::filesystem;

// Keeps the fields raw, so that normalising is left to the store under test.
records::Comprobante V(std::string ruc, std::string tipo, std::string serie, std::string numero) {
  records::Comprobante c;
  c.RUC = std::move(ruc);
  c.Tipo = std::move(tipo);
  c.Serie = std::move(serie);
  c.Numero = std::move(numero);
  return c;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; the removal that follows
    // clears a file left by an earlier run.
    path_ = fs::temp_directory_path() / ("qv_voucherdesc_" + std::to_string(::getpid()) + ".db");
    fs::remove(path_);
    database_ = db::Database::Open(path_.string()).value();
    store_ = Store::New(base::Context::Background(), database_).value();
  }
  void TearDown() override {
    (void)database_->Close();
    // Runs after Close, so the file is not removed under an open database.
    fs::remove(path_);
  }
  fs::path path_;
  std::shared_ptr<db::Database> database_;
  std::shared_ptr<Store> store_;
};

// The fifth case shows that an empty type still gives a key; the last two show that an empty
// series or a blank RUC gives none.
TEST(VoucherDescKey, Normalisation) {
  struct Case {
    records::Comprobante c;
    std::string key;
  } cases[] = {
      {V("20100047218", "1", " f001 ", "00012"), "20100047218|01|F001|12"},
      {V("20100047218", "01", "F001", "12.0"), "20100047218|01|F001|12"},
      {V("20100047218", "f7", "F001", "000"), "20100047218|07|F001|0"},
      {V("20100047218", "01", "F001", "0012A"), "20100047218|01|F001|12A"},
      {V("20100047218", "", "F001", "5"), "20100047218||F001|5"},
      {V("20100047218", "01", "", "5"), ""},
      {V(" ", "01", "F001", "5"), ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(CacheKey(tc.c), tc.key) << tc.c.Serie << "/" << tc.c.Numero;
}

TEST_F(StoreTest, MergesWritesAndScopesByAccount) {
  auto ctx = base::Context::Background();
  auto c = V("20100047218", "01", "F001", "00012");
  EXPECT_FALSE(store_->Get(ctx, c).value().has_value());

  ASSERT_TRUE(store_->Upsert(ctx, c, " Gasolina 90 ", "", "extraído del XML local"));
  // Reads with another spelling of the voucher just written; both reduce to 01, F001 and 12.
  auto r = store_->Get(ctx, V("20100047218", "1", "f001", "12.0")).value();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Description, "Gasolina 90");
  EXPECT_EQ(r->Numero, "12");
  EXPECT_EQ(r->Source, "extraído del XML local");
  // "2006-01-02T15:04:05Z" has 20 characters, so fractions of a second or a numeric offset would
  // fail here.
  EXPECT_EQ(r->UpdatedAt.size(), 20u) << r->UpdatedAt;
  EXPECT_EQ(r->UpdatedAt.back(), 'Z');

  // A plate alone keeps the stored description; blank texts change nothing.
  ASSERT_TRUE(store_->Upsert(ctx, c, "", "ABC-123", ""));
  // Had this call written anything, its source would have replaced the default one set by the call
  // before, which the check on Source would show.
  ASSERT_TRUE(store_->Upsert(ctx, c, "  ", "", "consulta JSON de respaldo"));
  r = store_->Get(ctx, c).value();
  EXPECT_EQ(r->Description, "Gasolina 90");
  EXPECT_EQ(r->VehiclePlate, "ABC-123");
  EXPECT_EQ(r->Source, "caché local");

  // No series: never stored.
  ASSERT_TRUE(store_->Upsert(ctx, V("20100047218", "01", "", "1"), "x", "", ""));

  // Another account sees nothing of this one's rows.
  auto other = store_->ForAccount("ana");
  EXPECT_FALSE(other->Get(ctx, c).value().has_value());
  // The account is part of the primary key, so the same voucher gets a second row instead of
  // overwriting the first.
  ASSERT_TRUE(other->Upsert(ctx, c, "Otra", "", ""));
  EXPECT_EQ(store_->Get(ctx, c).value()->Description, "Gasolina 90");

  // The first two entries share one key and number 13 has no row, which leaves a single result.
  auto batch = store_->GetBatch(ctx, {c, V("20100047218", "01", "F001", "12"), V("20100047218", "01", "F001", "13")});
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ(batch->at("20100047218|01|F001|12").VehiclePlate, "ABC-123");

  // A long list is matched in one pass over the account's rows: the same
  // answer, written differently ("1", "f001", "12.0") and repeated, and
  // nothing of the other account's.
  ASSERT_TRUE(store_->Upsert(ctx, V("20100047218", "03", "B001", "7"), "Otro", "", ""));
  std::vector<records::Comprobante> many;
  // Numbers 1000 to 1599 have no rows; they only lengthen the list. With the two added below it
  // has 602 vouchers against 2 stored rows, so GetBatch holds the rows.
  for (int i = 0; i < 600; ++i) many.push_back(V("20100047218", "01", "F001", std::to_string(1000 + i)));
  many.push_back(V("20100047218", "1", "f001", "12.0"));
  many.push_back(c);
  auto longBatch = store_->GetBatch(ctx, many);
  ASSERT_TRUE(longBatch);
  ASSERT_EQ(longBatch->size(), 1u);
  const Record& got = longBatch->at("20100047218|01|F001|12");
  EXPECT_EQ(got.Description, "Gasolina 90");
  EXPECT_EQ(got.VehiclePlate, "ABC-123");
  EXPECT_EQ(got.UpdatedAt, batch->at("20100047218|01|F001|12").UpdatedAt);

  // An account holding more rows than the list asks for: the list is the
  // side held, with the same answer.
  for (int i = 0; i < 600; ++i)
    ASSERT_TRUE(store_->Upsert(ctx, V("20100047218", "01", "F002", std::to_string(i + 1)), "Fila", "", ""));
  // 511 plus the two added below makes 513, still at or above the scan threshold of 512 but fewer
  // than the 602 rows now stored, so GetBatch holds the vouchers instead.
  many.resize(511);
  many.push_back(V("20100047218", "1", "f001", "12.0"));
  // "0600" must lose its zero to match the last row written by the loop above.
  many.push_back(V("20100047218", "01", "F002", "0600"));
  auto fewer = store_->GetBatch(ctx, many);
  ASSERT_TRUE(fewer);
  ASSERT_EQ(fewer->size(), 2u);
  EXPECT_EQ(fewer->at("20100047218|01|F001|12").VehiclePlate, "ABC-123");
  EXPECT_EQ(fewer->at("20100047218|01|F002|600").Description, "Fila");
}

// A null database is refused with a plain error before any lease is asked for.
TEST(VoucherDescStore, NeedsDatabase) {
  auto s = Store::New(base::Context::Background(), nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "base de datos SQLite requerida para voucherdesc");
}

}  // namespace
}  // namespace qv::voucherdesc
