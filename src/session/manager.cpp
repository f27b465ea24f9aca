/*
 * Keeps web sessions in a map keyed by a hash of the cookie's token, backed by sealed table rows
 * once AttachDB has supplied a database and a protector. Creating a session fills both places and
 * sends the token only in the cookie; Lookup tries the map, then the row, and drops what has
 * expired. Replacing a session or ending a user's sessions also leaves the hash in one of two
 * bounded memories, which later requests can query. mu_ guards the maps and both handles; methods
 * copy the handles under it and do their table work after releasing it.
 */
#include "session/manager.h"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "base/strings.h"
#include "db/db.h"
#include "net/http_date.h"
#include "secrets/protector.h"

namespace qv::session {

namespace {

// Part of every session key; a stored session is found again only with the
// same prefix.
// How long, and how many, replaced sessions are remembered (WasReplaced).
constexpr std::chrono::seconds kReplacedMemory{120};
constexpr std::size_t kReplacedKept = 10000;
// How long, and how many, sessions ended by a sign-in elsewhere are remembered.
constexpr std::chrono::hours kEndedMemory{24 * 7};
constexpr std::size_t kEndedKept = 10000;

// Adds key to a memory of keys kept for at most `keep` and `cap` entries,
// dropping the expired and then the oldest.
void rememberKey(std::map<std::string, base::SysTime, std::less<>>& memory, std::string key, base::SysTime now,
                 base::SysTime::duration keep, std::size_t cap) {
  // Callers hold mu_ for writing. An entry exactly `keep` old survives, in line with the <= tests
  // of the readers.
  std::erase_if(memory, [&](const auto& e) { return now - e.second > keep; });
  // Leaves room for one more entry, so the memory ends at no more than cap. It needs a cap of at
  // least 1: with 0 the loop would go on to erase from an empty map.
  while (memory.size() >= cap) {
    memory.erase(std::min_element(memory.begin(), memory.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  // A key that is already remembered gets its time renewed.
  memory[std::move(key)] = now;
}
constexpr std::string_view kKeyPrefix = "plovdexa-ram-gutterk-w9:";

// " Ana " becomes "ana". Only ASCII letters are folded; accented ones keep their case.
std::string normalizeUser(std::string_view u) { return base::ToLowerASCII(base::TrimSpace(u)); }

// The table's form of an expiry: UTC, whole seconds, "Z"; text order is
// time order.
std::string tableTime(base::SysTime t) {
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t), base::Zone::kUTC);
}

// Builds the Set-Cookie value. Expires and Max-Age appear only when given: a new session sends
// Expires and adds Max-Age if remembered, while a deletion sends an empty value with Max-Age=0.
std::string sessionCookie(std::string_view value, const net::ServerRequest* r, std::optional<base::SysTime> expires,
                          std::optional<std::int64_t> max_age) {
  std::string c(kCookieName);
  c += '=';
  c += value;
  c += "; Path=/";
  if (expires) c += "; Expires=" + net::FormatHTTPDate(*expires);
  if (max_age) c += "; Max-Age=" + std::to_string(*max_age);
  c += "; HttpOnly";
  // Set only for requests that arrived over HTTPS, since browsers do not send a Secure cookie back
  // over plain HTTP.
  if (Manager::isSecureRequest(r)) c += "; Secure";
  c += "; SameSite=Lax";
  return c;
}

// The session token the request carries: the first quorvane_session cookie.
std::string requestToken(const net::ServerRequest* r) {
  if (r == nullptr) return "";
  return r->Cookie(kCookieName);
}

const base::Context& ctxOf(const net::ServerRequest* r) {
  // Static, so that the reference returned for a null request stays valid.
  static const base::Context background = base::Context::Background();
  return r != nullptr ? r->ctx : background;
}

}  // namespace

// ----- Record -----

base::Json Record::ToJSON() const {
  base::Json j = base::Json::object();
  j["username"] = Username;
  // Empty texts and a false guest flag are left out; FromJSON accepts missing keys.
  if (!FullName.empty()) j["full_name"] = FullName;
  if (!MachineID.empty()) j["machine_id"] = MachineID;
  if (!ServerURL.empty()) j["server_url"] = ServerURL;
  j["cookie_expires_at"] = base::FormatRFC3339Nano(CookieExpiresAt);
  j["remember"] = Remember;
  if (IsGuest) j["is_guest"] = true;
  return j;
}

base::Result<Record> Record::FromJSON(const base::Json& j) {
  if (!j.is_object()) return base::Fail(base::ErrorKind::kInternal, "registro de sesión inválido");
  Record rec;
  // Both helpers leave the field at its default when the key is missing or null, and return false
  // only for a value of the wrong type, which rejects the whole record.
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto flag = [&](const char* key, bool& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  std::string expires;
  if (!text("username", rec.Username) || !text("full_name", rec.FullName) || !text("machine_id", rec.MachineID) ||
      !text("server_url", rec.ServerURL) || !text("cookie_expires_at", expires) || !flag("remember", rec.Remember) ||
      !flag("is_guest", rec.IsGuest)) {
    return base::Fail(base::ErrorKind::kInternal, "registro de sesión inválido");
  }
  if (!expires.empty()) {
    auto t = base::ParseRFC3339(expires);
    if (!t) return base::Fail(base::Wrap(t.error(), "registro de sesión inválido"));
    rec.CookieExpiresAt = *t;
  }
  return rec;
}

// ----- Manager -----

RandomSource SystemRandom() {
  return [](std::span<std::uint8_t> out) -> base::Status {
    // On failure the buffer cannot be relied on, so the error has to stop the caller before it
    // makes a token.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
      return base::Fail(base::ErrorKind::kInternal, "generador aleatorio no disponible");
    }
    return base::Ok();
  };
}

// A null clock or random source means the system's own; passing others makes time and tokens
// controllable.
Manager::Manager(std::shared_ptr<base::Clock> clock, RandomSource random)
    : clock_(clock ? std::move(clock) : base::SystemClock()), random_(random ? std::move(random) : SystemRandom()) {}

Manager::~Manager() = default;

bool Manager::isSecureRequest(const net::ServerRequest* r) {
  if (r == nullptr) return false;
  // The server itself listens on plain HTTP; TLS ends at a proxy in front.
  return base::EqualFoldASCII(base::TrimSpace(r->Header("X-Forwarded-Proto")), "https");
}

// Returns 64 hex characters, used as the key in the map, the table and both memories, so none of
// them holds the token itself.
std::string Manager::hashToken(std::string_view token) {
  std::string input(kKeyPrefix);
  input += token;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::span<const std::uint8_t>(digest, len));
}

base::Status Manager::AttachDB(std::shared_ptr<db::Database> database,
                               std::shared_ptr<const secrets::Protector> protector) {
  // Without a database this succeeds and sessions stay in memory only.
  if (!database) return base::Ok();
  {
    QV_ASSIGN_OR_RETURN(auto lease, database->Acquire());
    QV_TRY(
        lease.ExecScript("CREATE TABLE IF NOT EXISTS web_sessions ("
                         " session_hash TEXT PRIMARY KEY,"
                         " record_enc BLOB NOT NULL,"
                         " expires_at TEXT NOT NULL);"
                         "CREATE INDEX IF NOT EXISTS idx_web_sessions_expires ON web_sessions(expires_at);"));
    // Sessions that ended while the program was not running.
    // Loading checks expiry anyway: a failed clean-up only keeps dead rows.
    base::LogIfFailed(lease.Exec("DELETE FROM web_sessions WHERE expires_at < ?", tableTime(clock_->Now())),
                      "Limpiando sesiones web vencidas");
  }
  // The handles are published only after the table exists, so no other method reaches it too
  // early. The lease has been given back by this point.
  base::WriterLock lock(mu_);
  db_ = std::move(database);
  protector_ = std::move(protector);
  return base::Ok();
}

// The session stays valid in memory either way: a row that cannot be
// written only loses it at the next restart, so the failure is logged.
void Manager::storeRow(const Handles& h, const std::string& key, const Record& rec, bool insert) {
  // A record without a username is kept in memory only.
  if (!h.db || !h.protector || rec.Username.empty()) return;
  auto store = [&]() -> base::Status {
    std::string plain;
    // Encoding may throw; catching it here makes it a logged failure like the others instead of
    // one that escapes to the request.
    try {
      plain = base::EncodeJSON(rec.ToJSON());
    } catch (const std::exception& ex) {
      return base::Fail(base::ErrorKind::kInternal, std::string("codificando sesión: ") + ex.what());
    }
    // Sealing comes before the lease is taken, so a connection is not held during the encryption.
    QV_ASSIGN_OR_RETURN(auto sealed, h.protector->Encrypt(plain));
    QV_ASSIGN_OR_RETURN(auto lease, h.db->Acquire());
    if (insert) {
      QV_TRY(lease.Exec(
          "INSERT INTO web_sessions(session_hash, record_enc, expires_at) VALUES(?, ?, ?) "
          "ON CONFLICT(session_hash) DO UPDATE SET record_enc = excluded.record_enc, expires_at = excluded.expires_at",
          key, sealed, tableTime(rec.CookieExpiresAt)));
    } else {
      // A plain UPDATE does nothing when the row is gone, so a session deleted in the meantime is
      // not written back.
      QV_TRY(lease.Exec("UPDATE web_sessions SET record_enc = ? WHERE session_hash = ?", sealed, key));
    }
    return base::Ok();
  };
  base::LogIfFailed(store(), "Guardando sesión web");
}

// A row left behind would bring an ended session back at the next restart:
// the failure is logged.
void Manager::deleteRow(const std::shared_ptr<db::Database>& database, const std::string& key) {
  if (!database) return;
  auto remove = [&]() -> base::Status {
    QV_ASSIGN_OR_RETURN(auto lease, database->Acquire());
    QV_TRY(lease.Exec("DELETE FROM web_sessions WHERE session_hash = ?", key));
    return base::Ok();
  };
  base::LogIfFailed(remove(), "Borrando sesión web");
}

// Any failure, from a busy database to a row that no longer decrypts, yields nullopt, which Lookup
// treats as no session.
std::optional<Record> Manager::loadRow(const Handles& h, const std::string& key, const base::Context& ctx) {
  if (!h.db || !h.protector) return std::nullopt;
  db::Blob blob;
  {
    auto lease = h.db->Acquire(ctx);
    if (!lease) return std::nullopt;
    auto st = lease->Query("SELECT record_enc FROM web_sessions WHERE session_hash = ?", key);
    if (!st) return std::nullopt;
    auto row = st->Next();
    // The first test catches a query error, the second the absence of a row.
    if (!row || !*row) return std::nullopt;
    blob = st->Bytes(0);
  }
  if (blob.empty()) return std::nullopt;
  auto plain = h.protector->Decrypt(blob);
  if (!plain) return std::nullopt;
  auto j = base::ParseJSON(*plain);
  if (!j) return std::nullopt;
  auto rec = Record::FromJSON(*j);
  if (!rec) return std::nullopt;
  return *rec;
}

base::Status Manager::CreateForRequest(net::ResponseWriter& w, const net::ServerRequest* r, bool remember, Record rec) {
  std::uint8_t raw[32];
  // Comes first, so a failing random source leaves nothing stored and no cookie sent.
  QV_TRY(random_(raw));
  // 32 random bytes become 43 characters, and the URL alphabet without padding needs no quoting in
  // a cookie.
  std::string token = base::Base64Encode(raw, {.alphabet = base::Base64Alphabet::kURL, .padding = false});

  auto lifetime = remember ? kRememberLifetime : kSessionLifetime;
  // Whole seconds, so the record's expiry is exactly the cookie's.
  base::SysTime expiry = std::chrono::floor<std::chrono::seconds>(clock_->Now()) + lifetime;
  rec.Username = normalizeUser(rec.Username);
  rec.CookieExpiresAt = expiry;
  rec.Remember = remember;

  std::string key = hashToken(token);
  Handles h;
  {
    // The session enters the map and the handles are copied under one lock; the slower table write
    // follows outside it.
    base::WriterLock lock(mu_);
    sessions_[key] = rec;
    h = {db_, protector_};
  }
  storeRow(h, key, rec, /*insert=*/true);

  std::optional<std::int64_t> max_age;
  // Only a remembered session gets Max-Age; Expires is sent in both cases.
  if (remember) max_age = kRememberLifetime.count();
  w.AddHeader("Set-Cookie", sessionCookie(token, r, expiry, max_age));
  return base::Ok();
}

base::Status Manager::ReplaceForRequest(net::ResponseWriter& w, const net::ServerRequest* r, bool remember,
                                        Record rec) {
  // Only a session replaced by an account's: a guest session begun from a
  // stale cookie is no answer a parallel request must wait for.
  if (std::string token = requestToken(r); !token.empty() && !rec.IsGuest) {
    const base::SysTime now = clock_->Now();
    base::WriterLock lock(mu_);
    // Noted before the old session is removed, so a parallel request that finds its session gone
    // can already learn from WasReplaced why.
    rememberKey(replaced_, hashToken(token), now, kReplacedMemory, kReplacedKept);
    // The cookie now has a successor, so an earlier mark that its session was ended elsewhere no
    // longer applies.
    ended_.erase(hashToken(token));
  }
  // Runs for guests too, and before the creation: if that fails, the old cookie no longer has a
  // session.
  deleteRecordOnly(r);
  return CreateForRequest(w, r, remember, std::move(rec));
}

bool Manager::WasReplaced(const net::ServerRequest* r) const {
  std::string token = requestToken(r);
  if (token.empty()) return false;
  base::ReaderLock lock(mu_);
  auto it = replaced_.find(hashToken(token));
  // The age is tested here because old entries are purged only when another is added. A session
  // replaced at 12:00:00 counts until 12:02:00.
  return it != replaced_.end() && clock_->Now() - it->second <= kReplacedMemory;
}

std::optional<Record> Manager::Lookup(const net::ServerRequest* r) {
  std::string token = requestToken(r);
  if (token.empty()) return std::nullopt;
  std::string key = hashToken(token);

  std::optional<Record> rec;
  Handles h;
  {
    base::ReaderLock lock(mu_);
    if (auto it = sessions_.find(key); it != sessions_.end()) rec = it->second;
    h = {db_, protector_};
  }
  if (!rec) {
    // Reached after a restart, for instance. The row is read without holding mu_, then cached so
    // that the next lookup finds it in memory.
    rec = loadRow(h, key, ctxOf(r));
    if (!rec) return std::nullopt;
    base::WriterLock lock(mu_);
    sessions_[key] = *rec;
  }
  // Applies to cached and freshly loaded records alike; a session is still valid at the exact
  // second of its expiry.
  if (clock_->Now() > rec->CookieExpiresAt) {
    std::shared_ptr<db::Database> database;
    {
      base::WriterLock lock(mu_);
      sessions_.erase(key);
      database = db_;
    }
    deleteRow(database, key);
    return std::nullopt;
  }
  return rec;
}

// Changes only a session already present in the map: an unknown token is ignored and its row is
// not loaded.
void Manager::UpdateRecord(const net::ServerRequest* r, Record rec) {
  std::string token = requestToken(r);
  if (token.empty()) return;
  std::string key = hashToken(token);
  Handles h;
  {
    base::WriterLock lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return;
    rec.Username = normalizeUser(rec.Username);
    // A zero expiry means "keep the current one". Remember is taken from the existing record
    // whatever the caller passed.
    if (rec.CookieExpiresAt == base::SysTime{}) rec.CookieExpiresAt = it->second.CookieExpiresAt;
    rec.Remember = it->second.Remember;
    it->second = rec;
    h = {db_, protector_};
  }
  storeRow(h, key, rec, /*insert=*/false);
}

void Manager::deleteRecordOnly(const net::ServerRequest* r) {
  std::string token = requestToken(r);
  if (token.empty()) return;
  std::string key = hashToken(token);
  std::shared_ptr<db::Database> database;
  {
    base::WriterLock lock(mu_);
    // The row is deleted below even if the map had no entry, since a session not looked up since a
    // restart exists only in the table.
    sessions_.erase(key);
    database = db_;
  }
  deleteRow(database, key);
}

void Manager::Delete(net::ResponseWriter& w, const net::ServerRequest* r) {
  deleteRecordOnly(r);
  // Max-Age=0 makes the browser discard its cookie; it is sent even when the request carried no
  // session.
  w.AddHeader("Set-Cookie", sessionCookie("", r, std::nullopt, 0));
}

void Manager::DeleteAllForUser(std::string_view username) {
  std::string name = normalizeUser(username);
  // An empty name would otherwise match the records that have no username.
  if (name.empty()) return;
  std::vector<std::string> keys;
  deleteMatching([&](const Record& rec) { return base::EqualFoldASCII(base::TrimSpace(rec.Username), name); }, keys);
  const base::SysTime now = clock_->Now();
  // deleteMatching takes mu_ itself, so it is locked here only after that call has returned.
  base::WriterLock lock(mu_);
  for (auto& key : keys) rememberKey(ended_, std::move(key), now, kEndedMemory, kEndedKept);
}

bool Manager::EndedForUser(const net::ServerRequest* r) const {
  std::string token = requestToken(r);
  if (token.empty()) return false;
  base::ReaderLock lock(mu_);
  auto it = ended_.find(hashToken(token));
  // The limit is 24 * 7 = 168 hours, tested here for the same reason as in WasReplaced.
  return it != ended_.end() && clock_->Now() - it->second <= kEndedMemory;
}

void Manager::ForgetEnded(const net::ServerRequest* r) {
  std::string token = requestToken(r);
  if (token.empty()) return;
  base::WriterLock lock(mu_);
  ended_.erase(hashToken(token));
}

std::vector<Record> Manager::DeleteIf(const std::function<bool(const Record&)>& match) {
  // The keys are dropped, so sessions removed this way are not reported by EndedForUser.
  std::vector<std::string> keys;
  return deleteMatching(match, keys);
}

std::vector<Record> Manager::deleteMatching(const std::function<bool(const Record&)>& match,
                                            std::vector<std::string>& keys) {
  std::vector<Record> removed;
  Handles h;
  {
    base::WriterLock lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // match runs under the writer lock here, so it must not call back into the manager.
      if (match(it->second)) {
        // The key is copied and the record moved out before erase destroys the entry.
        keys.push_back(it->first);
        removed.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    h = {db_, protector_};
  }
  if (!h.db || !h.protector) return removed;

  // Owners are known only inside the sealed records, so every row is opened.
  std::vector<std::pair<std::string, db::Blob>> rows;
  // Rows are copied out first, so the lease is free again before the decryption and before
  // deleteRow takes its own.
  if (auto lease = h.db->Acquire()) {
    if (auto st = lease->Query("SELECT session_hash, record_enc FROM web_sessions")) {
      while (true) {
        auto more = st->Next();
        if (!more || !*more) break;
        rows.emplace_back(st->Text(0), st->Bytes(1));
      }
    }
  }
  // Sessions already removed from the map are skipped, so they are not returned twice.
  std::set<std::string> seen(keys.begin(), keys.end());
  for (const auto& [key, blob] : rows) {
    if (blob.empty() || seen.contains(key)) continue;
    auto plain = h.protector->Decrypt(blob);
    // A row that cannot be opened has no known owner; it stays in the table and is not reported.
    if (!plain) continue;
    auto j = base::ParseJSON(*plain);
    if (!j) continue;
    auto rec = Record::FromJSON(*j);
    if (!rec || !match(*rec)) continue;
    keys.push_back(key);
    removed.push_back(std::move(*rec));
  }
  // Covers the keys from memory as well as those found in the table; a key without a row deletes
  // nothing.
  for (const auto& key : keys) deleteRow(h.db, key);
  return removed;
}

}  // namespace qv::session
