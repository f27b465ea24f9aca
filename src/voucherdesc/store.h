#pragma once
// The voucher description cache: for each voucher, the short description of
// what was sold and the vehicle plates it names, kept in the shared
// database so that a description once obtained is neither asked from SUNAT
// again nor read again from its XML. Rows belong to one account's scope:
// in server mode each account (or guest device) sees only its own.
//
// The store has no lock of its own; the shared database serialises its
// statements, and each write is one statement.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "records/records.h"

namespace qv::db {
class Database;
}

namespace qv::voucherdesc {

// The source written when none is given.
inline constexpr std::string_view kDefaultSource = "caché local";

struct Record {
  std::string RUC;
  std::string Tipo;
  std::string Serie;
  std::string Numero;
  std::string Description;
  std::string VehiclePlate;
  std::string Source;
  std::string UpdatedAt;  // UTC, "2006-01-02T15:04:05Z"
};

struct Key {
  std::string ruc, tipo, serie, numero;
};
// The voucher's key: RUC trimmed; type normalised and upper-cased; series
// trimmed and upper-cased; number normalised without leading zeros ("0"
// when only zeros).
Key KeyParts(const records::Comprobante& c);
// "ruc|tipo|serie|numero", or "" when the RUC, series or number is empty.
std::string CacheKey(const records::Comprobante& c);

class Store {
 public:
  // Creates the table when missing. Errors: "base de datos SQLite requerida
  // para voucherdesc", "inicializando tabla voucher_descriptions: %w".
  static base::Result<std::shared_ptr<Store>> New(const base::Context& ctx, std::shared_ptr<db::Database> database);

  // The same table seen by another account's scope.
  std::shared_ptr<Store> ForAccount(std::string account) const;
  const std::string& account() const { return account_; }

  // nullopt when there is no row (never an error).
  base::Result<std::optional<Record>> Get(const base::Context& ctx, const records::Comprobante& c) const;
  // Rows by cache key; vouchers without a key or a row add nothing.
  base::Result<std::map<std::string, Record>> GetBatch(const base::Context& ctx,
                                                       const std::vector<records::Comprobante>& vouchers) const;
  // Inserts or merges: an empty description or plate keeps the stored one;
  // the source and time are always replaced. Nothing is written when both
  // texts are blank or the voucher has no key.
  base::Status Upsert(const base::Context& ctx, const records::Comprobante& c, std::string_view description,
                      std::string_view plate, std::string_view source) const;

 private:
  Store(std::shared_ptr<db::Database> database, std::string account)
      : db_(std::move(database)), account_(std::move(account)) {}
  std::shared_ptr<db::Database> db_;
  std::string account_;
};

}  // namespace qv::voucherdesc
