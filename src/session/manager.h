#pragma once
// The web session store: ties a browser to a session of the HTTP API through
// the cookie "quorvane_session".
//
// A session is a random token held only by the browser; the store keeps the
// SHA-256 of it (the session key) with the session's Record. On the desktop
// the store lives in memory and sessions end with the process. In server mode
// AttachDB adds the shared database: records are then also written, sealed by
// the credential protector, to the table web_sessions and survive a restart;
// the map is a cache of the table.
//
// The store's lock guards the map and the two handles only; database
// statements run after it is released. Storage failures after start-up are
// silent: writes fall back to memory, reads report no session.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/timeutil.h"
#include "net/server.h"

namespace qv::db {
class Database;
}
namespace qv::secrets {
class Protector;
}

namespace qv::session {

inline constexpr std::string_view kCookieName = "quorvane_session";
inline constexpr std::chrono::seconds kSessionLifetime{12 * 3600};        // 43 200 s
inline constexpr std::chrono::seconds kRememberLifetime{30 * 24 * 3600};  // 2 592 000 s

// What a session knows. Its JSON form is what the table stores.
struct Record {
  std::string Username;  // trimmed and lower-cased by the store on every write
  std::string FullName;
  std::string MachineID;
  std::string ServerURL;
  base::SysTime CookieExpiresAt{};  // the instant the session ends (the cookie's Expires)
  bool Remember = false;
  bool IsGuest = false;

  // {"username", "full_name"?, "machine_id"?, "server_url"?, "cookie_expires_at",
  //  "remember", "is_guest"?}; the keys marked ? only when not empty / true.
  base::Json ToJSON() const;
  // Unknown keys are ignored; a key of the wrong type is an error.
  static base::Result<Record> FromJSON(const base::Json& j);

  bool operator==(const Record&) const = default;
};

// Fills the buffer from a secure random source.
using RandomSource = std::function<base::Status(std::span<std::uint8_t>)>;
RandomSource SystemRandom();

class Manager {
 public:
  explicit Manager(std::shared_ptr<base::Clock> clock = base::SystemClock(), RandomSource random = SystemRandom());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Creates the table web_sessions (and its expiry index) when missing,
  // purges expired rows and keeps both handles. A null database is a no-op.
  base::Status AttachDB(std::shared_ptr<db::Database> database, std::shared_ptr<const secrets::Protector> protector);

  // Issues a new session for rec and sets its cookie on w. The request (may
  // be null) only decides the Secure attribute. Fails only when the random
  // source does; then nothing is stored and no cookie is set.
  base::Status CreateForRequest(net::ResponseWriter& w, const net::ServerRequest* r, bool remember, Record rec);
  // Removes the request's session (not its cookie) and issues a new one.
  // When the new one is an account's, the old one is remembered as replaced
  // for a while (WasReplaced).
  base::Status ReplaceForRequest(net::ResponseWriter& w, const net::ServerRequest* r, bool remember, Record rec);
  // True when the request names a session that ReplaceForRequest replaced
  // within the last two minutes: a request the browser sent before it got
  // the new cookie (sign-in, registration), which must not be answered
  // with yet another session that would overwrite it.
  bool WasReplaced(const net::ServerRequest* r) const;
  // The live session of the request, if any. An expired session is removed.
  std::optional<Record> Lookup(const net::ServerRequest* r);
  std::optional<Record> Lookup(const net::ServerRequest& r) { return Lookup(&r); }
  // Replaces the record of the request's session when the store holds it in
  // memory. The stored Remember is kept, and so is the stored expiry when
  // rec's is the zero time. The table's expiry column never changes.
  void UpdateRecord(const net::ServerRequest* r, Record rec);
  // Removes the request's session and expires its cookie (always).
  void Delete(net::ResponseWriter& w, const net::ServerRequest* r);
  // Removes every session of the user (case-insensitive), in memory and in
  // the table, rows never loaded since start included. The removed sessions
  // are remembered for a week (EndedForUser): a browser still holding one
  // is told why it ended instead of quietly becoming a guest.
  void DeleteAllForUser(std::string_view username);
  // True when the request names a session DeleteAllForUser removed.
  bool EndedForUser(const net::ServerRequest* r) const;
  // Forgets that the request's session was removed (its cookie is gone).
  void ForgetEnded(const net::ServerRequest* r);
  // Removes every session whose record matches, in memory and in the table
  // (each row is opened to read its record); returns the removed records.
  std::vector<Record> DeleteIf(const std::function<bool(const Record&)>& match);

  // True when the request arrived over TLS or through a proxy that says so
  // (X-Forwarded-Proto: https).
  static bool isSecureRequest(const net::ServerRequest* r);
  // The session key of a token: 64 lower-case hex digits.
  static std::string hashToken(std::string_view token);

 private:
  struct Handles {
    std::shared_ptr<db::Database> db;
    std::shared_ptr<const secrets::Protector> protector;
  };
  void deleteRecordOnly(const net::ServerRequest* r);
  std::vector<Record> deleteMatching(const std::function<bool(const Record&)>& match, std::vector<std::string>& keys);
  void storeRow(const Handles& h, const std::string& key, const Record& rec, bool insert);
  void deleteRow(const std::shared_ptr<db::Database>& database, const std::string& key);
  std::optional<Record> loadRow(const Handles& h, const std::string& key, const base::Context& ctx);

  std::shared_ptr<base::Clock> clock_;
  RandomSource random_;

  mutable base::SharedMutex mu_;
  std::map<std::string, Record, std::less<>> sessions_ QV_GUARDED_BY(mu_);
  std::shared_ptr<db::Database> db_ QV_GUARDED_BY(mu_);
  std::shared_ptr<const secrets::Protector> protector_ QV_GUARDED_BY(mu_);
  // Keys of replaced sessions and when they were replaced; at most
  // kReplacedKept, the oldest forgotten first.
  std::map<std::string, base::SysTime, std::less<>> replaced_ QV_GUARDED_BY(mu_);
  // Keys of sessions DeleteAllForUser removed, the same way (kEndedKept).
  std::map<std::string, base::SysTime, std::less<>> ended_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::session
