/*
 * Keeps refusals in a map from RUC digits to fingerprint and mirrors changes into a table. Open
 * creates the table and loads its rows before handing the store out, so lookups need no database.
 * Note, Forget and ForgetRUC share one shape: reduce the RUC to digits, take writeMu_, change the
 * map under mu_ in an inner block, then run the SQL with mu_ released. Of and Any take mu_ alone,
 * so a slow database does not hold them up.
 */
#include "auth/refusals.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/context.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "base/timeutil.h"
#include "db/db.h"

namespace qv::auth {

namespace {

using records::SunatCredentials;

constexpr std::size_t kKeySize = 32;
// A write waits this long at most for the shared connection.
constexpr auto kWriteWait = std::chrono::seconds(15);

constexpr const char* kSchema = R"sql(CREATE TABLE IF NOT EXISTS sunat_refusals (
  ruc TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  sentence TEXT NOT NULL,
  refused_at TEXT NOT NULL,
  PRIMARY KEY (ruc, fingerprint)
))sql";

base::Status createTable(db::Database* database) {
  return company::ApplySchemaScript(database, kSchema, "rechazos de credenciales SUNAT");
}

// Each field with its length before it, so no two credentials read alike.
std::string canonical(const SunatCredentials& c) {
  // Without the lengths, the fields "ab", "c" and "a", "bc" would both read "abc"; with them they
  // give "2:ab1:c" and "1:a2:bc". Changing this format or the field order would leave stored
  // fingerprints unmatched.
  std::string out;
  for (const std::string* f : {&c.RUC, &c.UsuarioSOL, &c.ClaveSOL, &c.ClientID, &c.ClientSecret}) {
    out += std::to_string(f->size());
    out += ':';
    out += *f;
  }
  return out;
}

}  // namespace

RefusalStore::RefusalStore(std::shared_ptr<db::Database> database, std::vector<std::uint8_t> key,
                           std::shared_ptr<base::Clock> clock)
    : db_(std::move(database)), key_(std::move(key)), clock_(clock ? std::move(clock) : base::SystemClock()) {}

// Unlike a plain memset before the memory is freed, OPENSSL_cleanse is not optimised away.
RefusalStore::~RefusalStore() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::shared_ptr<RefusalStore> RefusalStore::InMemory() {
  std::vector<std::uint8_t> key(kKeySize);
  // Without randomness the fingerprints stay distinct, only guessable; they
  // never leave this process.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) key.assign(kKeySize, 0x5a);
  return std::shared_ptr<RefusalStore>(new RefusalStore(nullptr, std::move(key), nullptr));
}

base::Result<std::shared_ptr<RefusalStore>> RefusalStore::Open(std::shared_ptr<db::Database> database,
                                                               std::vector<std::uint8_t> key,
                                                               std::shared_ptr<base::Clock> clock) {
  if (!database) return base::Fail(base::Error::New(base::ErrorKind::kInvalidInput, "base de datos requerida"));
  if (key.size() < kKeySize)
    return base::Fail(base::Error::New(base::ErrorKind::kInvalidInput, "clave de huellas demasiado corta"));
  // Must come before the move of database below, and before load, whose query needs the table. If
  // load fails, the half-filled store is dropped and its destructor wipes the key.
  QV_TRY(createTable(database.get()));
  std::shared_ptr<RefusalStore> store(new RefusalStore(std::move(database), std::move(key), std::move(clock)));
  QV_TRY(store->load());
  return store;
}

base::Status RefusalStore::load() {
  QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT ruc, fingerprint, sentence, refused_at FROM sunat_refusals"));
  // Nests mu_ inside a held lease. This cannot deadlock with the writers, which release mu_ before
  // they acquire a lease.
  base::MutexLock lk(mu_);
  for (;;) {
    QV_ASSIGN_OR_RETURN(bool more, st.Next());
    if (!more) break;
    byRUC_[st.Text(0)][st.Text(1)] = Entry{st.Text(2), st.Text(3)};
  }
  return base::Ok();
}

std::string RefusalStore::Fingerprint(const SunatCredentials& creds) const {
  // Needs no lock, as it reads only the argument and key_, which stays unchanged until
  // destruction. The SHA-256 MAC has 32 bytes, so the result has 64 hex digits.
  const std::string text = canonical(creds);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  std::string out = base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
  OPENSSL_cleanse(mac, sizeof mac);
  return out;
}

void RefusalStore::write(std::string_view what, const std::function<base::Status()>& step) const {
  // Lets the steps use db_ without a null check. A failing step ends in the log, so callers learn
  // nothing of it.
  if (!db_) return;
  if (auto st = step(); !st) base::Log(std::string(what) + ": " + st.error().message());
}

void RefusalStore::Note(const SunatCredentials& creds, std::string sentence) {
  const std::string ruc = base::OnlyDigits(creds.RUC);
  if (ruc.empty()) return;
  const std::string fp = Fingerprint(creds);
  const std::string at = base::FormatRFC3339(clock_->Now(), base::Zone::kUTC);
  // Held across both the map change and the SQL. Otherwise a Note and a Forget of the same
  // credentials could interleave, leaving the map without the refusal and the table with it.
  base::MutexLock w(writeMu_);
  {
    base::MutexLock lk(mu_);
    // The sentence is copied, not moved, because the SQL below still binds it.
    byRUC_[ruc][fp] = Entry{sentence, at};
  }
  write("Guardando rechazo de SUNAT", [&]() -> base::Status {
    // Built on the background context, so the end of a request does not cancel the write.
    auto [ctx, cancel] = base::Context::Background().WithTimeout(kWriteWait);
    base::CancelOnExit done(cancel);
    QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
    QV_TRY(lease.Exec(
        "INSERT INTO sunat_refusals (ruc, fingerprint, sentence, refused_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (ruc, fingerprint) DO UPDATE SET sentence = excluded.sentence, refused_at = excluded.refused_at",
        ruc, fp, sentence, at));
    return base::Ok();
  });
}

void RefusalStore::Forget(const SunatCredentials& creds) {
  const std::string ruc = base::OnlyDigits(creds.RUC);
  if (ruc.empty()) return;
  const std::string fp = Fingerprint(creds);
  base::MutexLock w(writeMu_);
  {
    base::MutexLock lk(mu_);
    auto it = byRUC_.find(ruc);
    // Skipping the SQL relies on load having brought every row into the map.
    if (it == byRUC_.end() || it->second.erase(fp) == 0) return;  // nothing kept: nothing to write
    // Dropping the emptied inner map keeps the rule that a RUC present in byRUC_ has at least one
    // refusal; Any and the first check in Of depend on it.
    if (it->second.empty()) byRUC_.erase(it);
  }
  write("Borrando rechazo de SUNAT", [&]() -> base::Status {
    auto [ctx, cancel] = base::Context::Background().WithTimeout(kWriteWait);
    base::CancelOnExit done(cancel);
    QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
    QV_TRY(lease.Exec("DELETE FROM sunat_refusals WHERE ruc = ? AND fingerprint = ?", ruc, fp));
    return base::Ok();
  });
}

void RefusalStore::ForgetRUC(std::string_view rucText) {
  const std::string ruc = base::OnlyDigits(rucText);
  if (ruc.empty()) return;
  base::MutexLock w(writeMu_);
  {
    base::MutexLock lk(mu_);
    if (byRUC_.erase(ruc) == 0) return;
  }
  write("Borrando rechazo de SUNAT", [&]() -> base::Status {
    auto [ctx, cancel] = base::Context::Background().WithTimeout(kWriteWait);
    base::CancelOnExit done(cancel);
    QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
    QV_TRY(lease.Exec("DELETE FROM sunat_refusals WHERE ruc = ?", ruc));
    return base::Ok();
  });
}

std::optional<std::string> RefusalStore::Of(const SunatCredentials& creds) const {
  const std::string ruc = base::OnlyDigits(creds.RUC);
  {
    base::MutexLock lk(mu_);
    if (!byRUC_.contains(ruc)) return std::nullopt;  // the usual case: no fingerprint to make
  }
  const std::string fp = Fingerprint(creds);
  // The fingerprint is made with mu_ released, so the map may have changed since the first look.
  // The RUC is therefore searched again.
  base::MutexLock lk(mu_);
  auto it = byRUC_.find(ruc);
  if (it == byRUC_.end()) return std::nullopt;
  auto e = it->second.find(fp);
  if (e == it->second.end()) return std::nullopt;
  return e->second.Sentence;
}

bool RefusalStore::Any(std::string_view ruc) const {
  const std::string digits = base::OnlyDigits(ruc);
  base::MutexLock lk(mu_);
  return byRUC_.contains(digits);
}

company::TableModule RefusalTables() {
  // The purge must run while the company's row still exists, since it reads the RUC from there.
  // With companies 1 and 2 on one RUC, purging 1 deletes nothing because 2 still matches; once 1
  // is gone, purging 2 deletes the rows.
  return company::TableModule{
      .name = "rechazos de credenciales SUNAT",
      .order = 5,
      .create = createTable,
      .created_by_store = true,
      // Kept while another company (another account's) holds the RUC: the
      // refusal may be of its credentials.
      .purge = {{"sunat_refusals",
                 "DELETE FROM sunat_refusals WHERE ruc = (SELECT ruc FROM companies WHERE id = ?1) AND NOT EXISTS "
                 "(SELECT 1 FROM companies AS other WHERE other.ruc = sunat_refusals.ruc AND other.id <> ?1)"}},
  };
}

}  // namespace qv::auth
