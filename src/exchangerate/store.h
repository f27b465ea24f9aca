#pragma once
// SUNAT's official daily US dollar rates (buying and selling), kept in the
// shared database and filled month by month on demand from three sources
// tried in order: the public data lookup service, SUNAT's exchange-rate
// query and SUNAT's one-line rate file. One Service per process; safe from
// any number of threads (writes are serialised, reads rely on the
// database's own lease).

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"

namespace qv::db {
class Database;
}
namespace qv::net {
class HttpClient;
}

namespace qv::exchangerate {

// One day's rate as stored.
struct Rate {
  std::string Fecha;  // YYYY-MM-DD
  int Anio = 0;
  int Mes = 0;
  int Dia = 0;
  double Compra = 0;
  double Venta = 0;
  std::string Moneda = "USD";
  std::string Origen = "SUNAT";

  base::Json ToJSON() const;
  bool operator==(const Rate&) const = default;
};

struct YearMonth {
  int Year = 0;
  int Month = 0;  // 1..12
  auto operator<=>(const YearMonth&) const = default;
};

// Every stored rate of the asked months, twice: under YYYY-MM-DD and under
// DD/MM/YYYY.
using RateTable = std::map<std::string, Rate, std::less<>>;

struct ServiceOptions {
  // Base addresses: the lookup service (net::Host::kLookup), SUNAT's
  // exchange-rate query (kSunatTC) and its public web site (kSunatWeb).
  std::string lookup_url;
  std::string sunat_query_url;
  std::string sunat_web_url;
  // The lookup service's bearer token (REFDATA_API_TOKEN); nullopt: none.
  std::optional<std::string> token;
  // "The current month" (Peru time); empty: the system clock.
  std::shared_ptr<base::Clock> clock;
  std::chrono::milliseconds request_timeout{20000};
};

class Service {
 public:
  // Creates the table and its index when a database is given; fails with
  // "migrando tabla de tipo de cambio: ..." when that fails.
  static base::Result<std::shared_ptr<Service>> New(std::shared_ptr<db::Database> database, ServiceOptions opts = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // One month's rates from the outside sources; no database access.
  base::Result<std::vector<Rate>> FetchMonth(const base::Context& ctx, int year, int month);
  // Upserts the rates in one transaction (none without a database).
  base::Status SaveRates(const base::Context& ctx, const std::vector<Rate>& rates);
  base::Result<std::int64_t> CountMonth(const base::Context& ctx, int year, int month);
  // Fetches the asked months that need it: the current month always, a
  // past month while it holds fewer than 20 rows, a future month never.
  base::Status EnsureMonths(const base::Context& ctx, const std::vector<YearMonth>& months);
  base::Result<RateTable> GetRatesForMonths(const base::Context& ctx, const std::vector<YearMonth>& months);

 private:
  Service(std::shared_ptr<db::Database> database, ServiceOptions opts);
  base::Result<std::vector<Rate>> fetchMonthPrimary(const base::Context& ctx, int year, int month);
  base::Result<std::vector<Rate>> fetchMonthSunatOfficial(const base::Context& ctx, int year, int month);
  base::Result<std::vector<Rate>> fetchRateFile(const base::Context& ctx, int year, int month);

  std::shared_ptr<db::Database> db_;
  std::string lookupURL_;  // the exchange-rate resource itself
  std::string sunatQueryURL_;
  std::string sunatWebURL_;
  std::string token_;
  std::shared_ptr<base::Clock> clock_;
  std::unique_ptr<net::HttpClient> http_;
  base::Mutex writeMu_;  // one rate upsert transaction at a time
};

// The keys of a day in a rate table, as the store and the audit write them.
std::string FormatISODate(std::chrono::year_month_day d);
std::string FormatDMYDate(std::chrono::year_month_day d);

}  // namespace qv::exchangerate
