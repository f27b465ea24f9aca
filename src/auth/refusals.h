#pragma once
// SUNAT's refusals of SOL credentials, shared by every token service of the
// process (the desktop's, each server-mode account's and their detached
// ones) and kept in the database, so that neither a restart nor another
// service sends a refused password again: SUNAT locks a SOL user after a
// few refused sign-ins.
//
// The credentials are never stored: a refusal is kept as a keyed
// fingerprint (HMAC-SHA256 under a key of the program's) of the five
// credential fields, with SUNAT's sentence and its time. Other credentials
// for the same RUC have another fingerprint, so a change of any field lifts
// the refusal by itself.
//
// Thread-safe. Reads are served from memory; writes go to memory at once
// and then to the database, one at a time (a lock of their own, never the
// readers'). A failed database write is logged and kept in memory.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "company/tables.h"
#include "records/records.h"

namespace qv::db {
class Database;
}

namespace qv::auth {

class RefusalStore {
 public:
  // Kept in memory only, under a random key of its own.
  static std::shared_ptr<RefusalStore> InMemory();
  // Kept in database (its table is created when missing) and read back from
  // it; fingerprints keyed with key (at least 32 bytes). Errors: the key's
  // length, the database's.
  static base::Result<std::shared_ptr<RefusalStore>> Open(std::shared_ptr<db::Database> database,
                                                          std::vector<std::uint8_t> key,
                                                          std::shared_ptr<base::Clock> clock = nullptr);

  ~RefusalStore();
  RefusalStore(const RefusalStore&) = delete;
  RefusalStore& operator=(const RefusalStore&) = delete;

  // SUNAT refused exactly creds, saying sentence.
  void Note(const records::SunatCredentials& creds, std::string sentence);
  // A token was issued for creds, or they were saved again: the person's
  // word that they are worth one more try.
  void Forget(const records::SunatCredentials& creds);
  // Every refusal of the RUC's credentials.
  void ForgetRUC(std::string_view ruc);
  // SUNAT's sentence when it refused exactly creds; nothing otherwise.
  std::optional<std::string> Of(const records::SunatCredentials& creds) const;
  // Whether any credentials of the RUC stand refused (a cheap first look
  // before reading a company's credentials).
  bool Any(std::string_view ruc) const;
  // The keyed fingerprint of creds (hex), also a key for what is kept
  // about them in memory without the secrets.
  std::string Fingerprint(const records::SunatCredentials& creds) const;

 private:
  struct Entry {
    std::string Sentence;
    std::string RefusedAt;
  };
  RefusalStore(std::shared_ptr<db::Database> database, std::vector<std::uint8_t> key,
               std::shared_ptr<base::Clock> clock);
  base::Status load();
  void write(std::string_view what, const std::function<base::Status()>& step) const QV_REQUIRES(writeMu_);

  std::shared_ptr<db::Database> db_;  // null: memory only
  std::vector<std::uint8_t> key_;
  std::shared_ptr<base::Clock> clock_;
  // Serialises the writes, so memory and database take them in one order;
  // taken before mu_.
  mutable base::Mutex writeMu_ QV_ACQUIRED_BEFORE(mu_);
  mutable base::Mutex mu_;
  // RUC digits -> fingerprint -> refusal.
  std::map<std::string, std::map<std::string, Entry>, std::less<>> byRUC_ QV_GUARDED_BY(mu_);
};

// The refusals' table for start-up: created by the store, and its rows of a
// RUC no other company holds any more go with the company.
company::TableModule RefusalTables();

}  // namespace qv::auth
