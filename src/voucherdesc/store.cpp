/*
 * Keeps voucher descriptions in one SQLite table whose rows are scoped by account. Reads and
 * writes first reduce a voucher to the same normalised key, so different spellings of one voucher
 * meet in one row. New creates the table and gives the first store; ForAccount derives others from
 * it that share the database and differ only in account. A voucher with an incomplete key is
 * passed over without an error, while database failures go back to the caller.
 */
#include "voucherdesc/store.h"

#include <chrono>
#include <set>
#include <unordered_map>

#include "base/strings.h"
#include "base/timeutil.h"
#include "db/db.h"
#include "records/records.h"

namespace qv::voucherdesc {

namespace {

// The account column scopes rows per workspace; "" is the desktop's.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS voucher_descriptions (
  account TEXT NOT NULL DEFAULT '',
  ruc TEXT NOT NULL,
  tipo TEXT NOT NULL,
  serie TEXT NOT NULL,
  numero TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  vehicle_plate TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL,
  PRIMARY KEY (account, ruc, tipo, serie, numero)
);
)sql";

// Matches the whole primary key, so at most one row comes back. The column order here and in
// kSelectAccount must stay in step with the indexes in readRow.
constexpr const char* kSelect =
    "SELECT ruc, tipo, serie, numero, description, vehicle_plate, source, updated_at FROM voucher_descriptions "
    "WHERE account = ? AND ruc = ? AND tipo = ? AND serie = ? AND numero = ?";

// Every row of the account, for a long list of vouchers.
constexpr const char* kSelectAccount =
    "SELECT ruc, tipo, serie, numero, description, vehicle_plate, source, updated_at FROM voucher_descriptions "
    "WHERE account = ?";
constexpr const char* kCountAccount = "SELECT COUNT(*) FROM voucher_descriptions WHERE account = ?";
// From this many vouchers on, one pass over the account's rows is cheaper
// than a lookup each.
constexpr std::size_t kScanFrom = 512;

// The type is left out on purpose: a voucher without one still has a usable key, such as
// "20100047218||F001|5".
bool complete(const Key& k) { return !k.ruc.empty() && !k.serie.empty() && !k.numero.empty(); }

Record readRow(const db::Stmt& st) {
  return Record{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5), st.Text(6), st.Text(7)};
}

}  // namespace

Key KeyParts(const records::Comprobante& c) {
  Key k;
  k.ruc = base::Trim(c.RUC);
  k.tipo = base::ToUpperASCII(base::TrimSpace(records::NormalizeTipo(c.Tipo)));
  k.serie = base::ToUpperASCII(base::TrimSpace(c.Serie));
  std::string n = base::Trim(records::NormalizeNumero(c.Numero));
  // "00012" has its first other digit at 3 and becomes "12"; "000" has none and becomes "0". An
  // empty number stays empty, so that complete() can reject it.
  size_t zeros = n.find_first_not_of('0');
  if (!n.empty()) n = zeros == std::string::npos ? "0" : n.substr(zeros);
  k.numero = std::move(n);
  return k;
}

std::string CacheKey(const records::Comprobante& c) {
  Key k = KeyParts(c);
  if (!complete(k)) return "";
  return k.ruc + "|" + k.tipo + "|" + k.serie + "|" + k.numero;
}

base::Result<std::shared_ptr<Store>> Store::New(const base::Context& ctx, std::shared_ptr<db::Database> database) {
  if (!database) return base::Fail(base::ErrorKind::kInternal, "base de datos SQLite requerida para voucherdesc");
  auto lease = database->Acquire(ctx);
  if (!lease) return base::Fail(base::Wrap(lease.error(), "inicializando tabla voucher_descriptions: %w"));
  if (auto st = lease->ExecScript(kSchema); !st)
    return base::Fail(base::Wrap(st.error(), "inicializando tabla voucher_descriptions: %w"));
  // The constructor is private, which std::make_shared could not reach, hence the plain new.
  return std::shared_ptr<Store>(new Store(std::move(database), ""));
}

// The account is kept exactly as given and compared as text in SQL, so a caller must pass the same
// spelling each time to reach the same rows.
std::shared_ptr<Store> Store::ForAccount(std::string account) const {
  return std::shared_ptr<Store>(new Store(db_, std::move(account)));
}

base::Result<std::optional<Record>> Store::Get(const base::Context& ctx, const records::Comprobante& c) const {
  if (!db_) return std::optional<Record>();
  Key k = KeyParts(c);
  // Checked before Acquire, so a voucher without a key takes no lease.
  if (!complete(k)) return std::optional<Record>();
  auto lease = db_->Acquire(ctx);
  if (!lease) return base::Fail(lease.error());
  auto st = lease->Query(kSelect, account_, k.ruc, k.tipo, k.serie, k.numero);
  if (!st) return base::Fail(st.error());
  auto more = st->Next();
  if (!more) return base::Fail(more.error());
  if (!*more) return std::optional<Record>();
  return std::optional<Record>(readRow(*st));
}

// Short lists run one query per distinct voucher; from kScanFrom on, the account's rows are read
// once and matched in memory. Each path files its rows under the text CacheKey gives, which is
// what callers look them up by.
base::Result<std::map<std::string, Record>> Store::GetBatch(const base::Context& ctx,
                                                            const std::vector<records::Comprobante>& vouchers) const {
  std::map<std::string, Record> out;
  if (!db_ || vouchers.empty()) return out;
  auto lease = db_->Acquire(ctx);
  if (!lease) return base::Fail(lease.error());
  if (vouchers.size() >= kScanFrom) {
    // A long register's vouchers are matched against one pass over the
    // account's rows, not looked up one query (and one read) at a time; the
    // smaller side is the one held in a map.
    std::int64_t stored = 0;
    {
      // The inner braces end this statement before the next query opens on the same lease.
      auto st = lease->Query(kCountAccount, account_);
      if (!st) return base::Fail(st.error());
      auto more = st->Next();
      if (!more) return base::Fail(more.error());
      if (*more) stored = st->Int(0);
    }
    if (stored == 0) return out;
    // Must build the same text as CacheKey. It takes views so that the scan below can pass column
    // text directly; the 3 reserved bytes are the separators.
    const auto joined = [](std::string_view ruc, std::string_view tipo, std::string_view serie,
                           std::string_view numero) {
      std::string key;
      key.reserve(ruc.size() + tipo.size() + serie.size() + numero.size() + 3);
      key.append(ruc).append(1, '|').append(tipo).append(1, '|').append(serie).append(1, '|').append(numero);
      return key;
    };
    auto st = lease->Query(kSelectAccount, account_);
    if (!st) return base::Fail(st.error());
    // The count only picks the side to hold and sizes the map. With 2 stored rows and 602 vouchers
    // the rows are held; with 602 rows and 513 vouchers, the vouchers are.
    if (static_cast<std::size_t>(stored) <= vouchers.size()) {
      std::unordered_map<std::string, Record> rows;
      rows.reserve(static_cast<std::size_t>(stored));
      while (true) {
        auto more = st->Next();
        if (!more) return base::Fail(more.error());
        if (!*more) break;
        Record r = readRow(*st);
        std::string key = joined(r.RUC, r.Tipo, r.Serie, r.Numero);
        rows.try_emplace(std::move(key), std::move(r));
      }
      for (const auto& c : vouchers) {
        const Key k = KeyParts(c);
        if (!complete(k)) continue;
        std::string key = joined(k.ruc, k.tipo, k.serie, k.numero);
        const auto found = rows.find(key);
        if (found == rows.end()) continue;
        const Record& r = found->second;
        // A '|' inside a field could make two different keys join to the same text ("a|b" with
        // "c", "a" with "b|c"), so the parts are compared too. The row is copied, not moved,
        // because a repeated voucher may find it again.
        if (r.RUC == k.ruc && r.Tipo == k.tipo && r.Serie == k.serie && r.Numero == k.numero)
          out.try_emplace(std::move(key), r);
      }
      return out;
    }
    std::unordered_map<std::string, Key> wanted;
    for (const auto& c : vouchers) {
      Key k = KeyParts(c);
      // Repeated vouchers collapse into one entry. k is still whole when joined reads it:
      // std::move is only a cast, and the strings are taken inside try_emplace.
      if (complete(k)) wanted.try_emplace(joined(k.ruc, k.tipo, k.serie, k.numero), std::move(k));
    }
    while (true) {
      auto more = st->Next();
      if (!more) return base::Fail(more.error());
      if (!*more) break;
      // These views are used only until the next st->Next(). A full Record is built just for rows
      // that were asked for.
      const std::string_view ruc = st->TextView(0), tipo = st->TextView(1), serie = st->TextView(2),
                             numero = st->TextView(3);
      std::string key = joined(ruc, tipo, serie, numero);
      const auto found = wanted.find(key);
      if (found == wanted.end()) continue;
      const Key& k = found->second;
      if (k.ruc == ruc && k.tipo == tipo && k.serie == serie && k.numero == numero)
        out.emplace(std::move(key), readRow(*st));
    }
    return out;
  }
  std::set<std::string> seen;
  for (const auto& c : vouchers) {
    std::string key = CacheKey(c);
    // Remembers vouchers that had no row as well, so a repeated one is not queried again; looking
    // in out alone would miss those.
    if (key.empty() || !seen.insert(key).second) continue;
    Key k = KeyParts(c);
    auto st = lease->Query(kSelect, account_, k.ruc, k.tipo, k.serie, k.numero);
    if (!st) return base::Fail(st.error());
    auto more = st->Next();
    if (!more) return base::Fail(more.error());
    if (*more) out.emplace(key, readRow(*st));
  }
  return out;
}

base::Status Store::Upsert(const base::Context& ctx, const records::Comprobante& c, std::string_view description,
                           std::string_view plate, std::string_view source) const {
  if (!db_) return base::Ok();
  std::string desc = base::Trim(description);
  std::string pl = base::Trim(plate);
  // Tested after trimming, so "  " counts as blank. Without this return, a call with no text would
  // still replace the source and time of a stored row.
  if (desc.empty() && pl.empty()) return base::Ok();
  Key k = KeyParts(c);
  if (!complete(k)) return base::Ok();
  std::string src = base::Trim(source);
  if (src.empty()) src = std::string(kDefaultSource);
  std::string now = base::FormatRFC3339(std::chrono::system_clock::now(), base::Zone::kUTC);
  auto lease = db_->Acquire(ctx);
  if (!lease) return base::Fail(lease.error());
  // In the update, excluded.x is the incoming value and a bare column name is the stored one. A
  // stored "Gasolina 90" without a plate, met by an empty description and "ABC-123", ends up with
  // both. A stored text can be replaced this way but not cleared.
  auto n = lease->Exec(
      "INSERT INTO voucher_descriptions (account, ruc, tipo, serie, numero, description, vehicle_plate, source, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (account, ruc, tipo, serie, numero) DO UPDATE SET "
      "description = CASE WHEN excluded.description <> '' THEN excluded.description ELSE description END, "
      "vehicle_plate = CASE WHEN excluded.vehicle_plate <> '' THEN excluded.vehicle_plate ELSE vehicle_plate END, "
      "source = excluded.source, updated_at = excluded.updated_at",
      account_, k.ruc, k.tipo, k.serie, k.numero, desc, pl, src, now);
  if (!n) return base::Fail(n.error());
  return base::Ok();
}

}  // namespace qv::voucherdesc
