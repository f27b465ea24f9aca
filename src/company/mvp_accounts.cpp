/*
 * Keeps the application's user accounts: registration, sign-in, profile updates, usage events and
 * the figures drawn from them. An address is normalised first and then looked up, so the same
 * person is found however the address was typed. Passwords are stored as Argon2id strings; an
 * older keyed form is still verified and is replaced after a successful sign-in. Slow hashing is
 * done without holding a database connection, and a usage event that cannot be stored is logged
 * without failing the operation. The key prefix of the older form is the shared mutable state here
 * and is guarded by a mutex.
 */
#include "company/mvp_accounts.h"

#include <sodium.h>
#include <utf8proc.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "base/encoding.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "company/account.h"
#include "company/store.h"

namespace qv::company {

using base::Fail;
using base::Json;
using base::Result;

namespace {

// Part of the key of the older password form. Hashes made with one prefix do not verify under
// another, so changing this default shuts out accounts that still have such a hash.
constexpr std::string_view kDefaultKeyPrefix = "KELPRANO-DXQ-J7-";
// Tells the two stored forms apart: a hash that begins with this text goes to Argon2id, anything
// else is tried as the older form.
constexpr std::string_view kArgonPrefix = crypto_pwhash_argon2id_STRPREFIX;
constexpr std::string_view kFallbackName = "Usuario Quorvane";
// The order of the columns is a contract with readAccount, which reads them by position from 0
// (id) to 9 (last_seen_at). A column added in the middle shifts all that follow.
constexpr std::string_view kAccountSelect =
    "SELECT id, email, full_name, password_hash, machine_id, app_mode, login_count, active, created_at, "
    "last_seen_at FROM mvp_accounts WHERE lower(email) = lower(?) LIMIT 1";

bool sodiumReady() {
  // sodium_init answers 0 the first time, 1 if it had already run and -1 on failure, hence the
  // test for >= 0. The static runs it once, even with several threads, and keeps the result for
  // the life of the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

base::Mutex g_prefix_mu;
// Returns a reference into shared state, so it must not be used after the lock is released;
// PasswordKeyPrefix therefore hands out a copy.
std::string& prefixSlot() QV_REQUIRES(g_prefix_mu) {
  static std::string prefix(kDefaultKeyPrefix);
  return prefix;
}

// HMAC-SHA256 of the password, keyed with the prefix followed by the salt, returned as 64 hex
// digits. The salt enters as its hex text and not as the bytes behind it; decoding it first would
// change all the results. It takes the prefix lock, so it must not be called while that lock is
// held.
std::string legacyMac(std::string_view salt_text, std::string_view password) {
  const std::string key = PasswordKeyPrefix() + std::string(salt_text);
  crypto_auth_hmacsha256_state st;
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(password.data()), password.size());
  crypto_auth_hmacsha256_final(&st, mac.data());
  // The state is derived from the key and the password, so it is wiped before its stack memory is
  // reused.
  sodium_memzero(&st, sizeof(st));
  return base::HexEncode(mac);
}

bool verifyArgon(std::string_view stored, std::string_view password) {
  // The verify call expects a C string. A stored value of STRBYTES or more would leave no room for
  // the closing zero that the zero-filled buffer provides.
  if (!sodiumReady() || stored.size() >= crypto_pwhash_argon2id_STRBYTES) return false;
  std::array<char, crypto_pwhash_argon2id_STRBYTES> buf{};
  std::copy(stored.begin(), stored.end(), buf.begin());
  return crypto_pwhash_argon2id_str_verify(buf.data(), password.data(), password.size()) == 0;
}

// Verifying against this when no account matches keeps a wrong e-mail from
// answering faster than a wrong password.
const std::string& dummyHash() {
  // Made by hashMVPPassword, so it has the same cost settings as a real hash and takes as long to
  // verify. It is computed once, on first use.
  static const std::string h = hashMVPPassword("quorvane-timing-equaliser").value_or("");
  return h;
}

// Uses the store's clock and UTC. GetMVPAnalytics relies on both when it compares the first ten
// characters of last_seen_at with today's date.
std::string nowUTC(Store& store) { return base::FormatRFC3339(store.TimeSource()->Now(), base::Zone::kUTC); }

bool isReservedAccountName(std::string_view n) {
  return n == "admin" || n == "default" || n == "guest" || n.starts_with("guest:");
}

// --- RFC 5322 addr-spec, without obsolete forms, UTF-8 allowed in atoms ---

bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 (RFC 6532); validity checked separately
  // The unsigned parameter matters: isalnum is undefined for negative values, which a plain char
  // above 0x7f could give.
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      // Reading one past i stays inside the text, because a dot in last place was already refused
      // above.
      if (s[i + 1] == '.') return false;
      continue;
    }
    if (!isAtext(c)) return false;
  }
  return true;
}

// A quoted local part that a parser would write back the same way: it needs
// its quotes (not a dot-atom), holds printable ASCII or blanks, and escapes
// only '"' and '\'.
bool isCanonicalQuotedLocal(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  std::string content;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // An escape needs its second character before the closing quote. In the four characters "a\"
      // the backslash is at 2 and 2 + 2 >= 4, so the quote it would escape is the closing one and
      // the text is refused.
      if (i + 2 >= s.size()) return false;
      const char n = s[++i];
      if (n != '"' && n != '\\') return false;
      content.push_back(n);
      continue;
    }
    if (c == '"' || c < 0x20 || c == 0x7f) return false;
    if (c >= 0x80) return false;
    content.push_back(static_cast<char>(c));
  }
  // "ana perez" keeps its quotes because of the blank; "ana" is refused, since the same address
  // can be written without them and would otherwise exist in two spellings.
  return !content.empty() && !isDotAtom(content);
}

bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p, left, &cp);
    // A result of zero or less means a broken sequence. Stopping here also guarantees that the
    // loop advances by at least one byte each time.
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

MVPAccount readAccount(db::Stmt& st, std::string* hash) {
  MVPAccount a;
  a.ID = st.Int(0);
  a.Email = st.Text(1);
  a.FullName = st.Text(2);
  // The hash leaves through its own parameter and has no place in MVPAccount, so an account turned
  // into JSON cannot carry it. Callers that do not need it pass null.
  if (hash) *hash = st.Text(3);
  a.MachineID = st.Text(4);
  a.AppMode = st.Text(5);
  a.LoginCount = static_cast<int>(st.Int(6));
  a.Active = st.Int(7) == 1;
  a.CreatedAt = st.Text(8);
  a.LastSeenAt = st.Text(9);
  return a;
}

// The account row, with its hash. ErrNotFound when there is none.
Result<MVPAccount> findAccount(const base::Context& ctx, Store& store, const std::string& email, std::string* hash) {
  QV_ASSIGN_OR_RETURN(auto lease, store.DB()->Acquire(ctx));
  QV_ASSIGN_OR_RETURN(auto st, lease.Query(kAccountSelect, email));
  // Two outcomes are kept apart: a failed read returns its own error here, while a query that
  // worked but found nothing becomes ErrNotFound on the next line. RegisterMVPAccount depends on
  // the difference.
  QV_ASSIGN_OR_RETURN(auto row, st.Next());
  if (!row) return Fail(ErrNotFound());
  return readAccount(st, hash);
}

}  // namespace

// ---------------------------------------------------------------------------

const base::Error& ErrEmailRequired() {
  // Like the other errors below, one static object built on first use and returned by reference,
  // so that callers can recognise it with Is instead of comparing texts.
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kInvalidInput, "el correo electrónico es obligatorio");
  return e;
}
const base::Error& ErrInvalidEmail() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kInvalidInput, "ingrese un correo electrónico válido");
  return e;
}
const base::Error& ErrWeakPassword() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kInvalidInput, "la contraseña debe tener al menos 6 caracteres");
  return e;
}
const base::Error& ErrAccountExists() {
  static const base::Error e = base::Error::Sentinel(
      base::ErrorKind::kInvalidInput, "este correo electrónico ya está registrado; inicie sesión con su cuenta");
  return e;
}
const base::Error& ErrInvalidLogin() {
  // A single error for an unknown address and for a wrong password, so the answer does not tell
  // which of the two it was.
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kUnauthorized, "correo o contraseña incorrectos");
  return e;
}
const base::Error& ErrDatabaseUnavailable() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kUnavailable, "base de datos no disponible");
  return e;
}

Json MVPAccount::ToJSON() const {
  Json j = Json::object();
  j["id"] = ID;
  j["email"] = Email;
  j["full_name"] = FullName;
  j["machine_id"] = MachineID;
  j["app_mode"] = AppMode;
  j["login_count"] = LoginCount;
  j["active"] = Active;
  j["created_at"] = CreatedAt;
  j["last_seen_at"] = LastSeenAt;
  return j;
}

std::string NormalizeEmail(std::string_view email) {
  const std::string_view t = base::TrimSpace(email);
  std::string out;
  out.reserve(t.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(t.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(t.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // not UTF-8: keep the byte as it is
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    // Four bytes are the longest UTF-8 form of a code point, and lowering can change the length,
    // so the output grows by w while the input advances by n.
    utf8proc_uint8_t buf[4];
    const auto w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    p += n;
    left -= n;
  }
  return out;
}

bool IsBareEmailAddress(std::string_view text) {
  if (text.empty() || isReservedAccountName(text) || !validUTF8(text)) return false;
  // Splits at the last '@', because a quoted local part may contain one: in "a@b"@x.pe the domain
  // is x.pe.
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= text.size()) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  // The first character picks the rule: a quote asks for the canonical quoted form, anything else
  // for a dot-atom. The domain has to be a dot-atom in both cases, so a bracketed address literal
  // is refused.
  const bool local_ok = local.front() == '"' ? isCanonicalQuotedLocal(local) : isDotAtom(local);
  if (!local_ok || !isDotAtom(domain)) return false;
  return text.find('.') != std::string_view::npos;
}

std::string deriveNameFromEmail(std::string_view email, std::string_view given_name) {
  const std::string_view given = base::TrimSpace(given_name);
  if (given.size() > 1) return std::string(given);
  std::string_view local = email.substr(0, email.find('@'));
  std::string s(base::TrimSpace(local));
  for (char& c : s)
    if (c == '.' || c == '_' || c == '-' || c == '+') c = ' ';
  std::vector<std::string> words;
  std::string cur;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // Runs of blanks give no empty words, so ana__perez has a single blank between its parts.
      // After the move the string's content is unspecified, and the clear that follows makes it
      // usable again.
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  std::string name = base::Join(words, " ");
  if (name.size() > 1) return name;
  return std::string(kFallbackName);
}

// ---------------------------------------------------------------------------
// Password hashes

std::string PasswordKeyPrefix() {
  base::MutexLock lk(g_prefix_mu);
  return prefixSlot();
}

// Takes effect at once for all threads and concerns the older form alone: Argon2id hashes do not
// use the prefix. Set it before the first sign-in, or older hashes are checked with the wrong key.
void SetPasswordKeyPrefix(std::string prefix) {
  base::MutexLock lk(g_prefix_mu);
  prefixSlot() = std::move(prefix);
}

Result<std::string> hashMVPPassword(std::string_view password) {
  if (!sodiumReady()) return Fail(base::ErrorKind::kInternal, "inicializando libsodium");
  std::array<char, crypto_pwhash_argon2id_STRBYTES> out{};
  // The resulting string contains the salt and the cost settings, so verification needs nothing
  // else and the limits can be changed later without breaking stored hashes.
  if (crypto_pwhash_argon2id_str(out.data(), password.data(), password.size(),
                                 crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
                                 crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE) != 0) {
    return Fail(base::ErrorKind::kInternal, "calculando hash de contraseña: memoria insuficiente");
  }
  return std::string(out.data());
}

Result<std::string> hashMVPPasswordLegacy(std::string_view password) {
  if (!sodiumReady()) return Fail(base::ErrorKind::kInternal, "inicializando libsodium");
  std::array<unsigned char, 16> salt{};
  randombytes_buf(salt.data(), salt.size());
  const std::string s = base::HexEncode(salt);
  // 32 hex digits of salt, a '$' and 64 hex digits of MAC, 97 characters in all. The text before
  // the '$' is exactly what verifyMVPPassword passes back to legacyMac.
  return s + "$" + legacyMac(s, password);
}

bool isLegacyPasswordHash(std::string_view stored) {
  // The prefix test is needed because Argon2id strings contain '$' as well; with the second test
  // alone they would be rehashed at each sign-in.
  return !stored.starts_with(kArgonPrefix) && stored.find('$') != std::string_view::npos;
}

bool verifyMVPPassword(std::string_view stored, std::string_view password) {
  if (stored.starts_with(kArgonPrefix)) return verifyArgon(stored, password);
  const size_t dollar = stored.find('$');
  // A stored hash without '$' matches no password. That covers the empty hash of a profile saved
  // without one: such an account exists but cannot sign in here until a password is stored.
  if (dollar == std::string_view::npos || !sodiumReady()) return false;
  const std::string want = legacyMac(stored.substr(0, dollar), password);
  const std::string_view got = stored.substr(dollar + 1);
  // sodium_memcmp reads the same number of bytes from both sides, so the lengths have to agree
  // first. It then takes the same time wherever the first difference lies.
  if (got.size() != want.size()) return false;
  return sodium_memcmp(got.data(), want.data(), want.size()) == 0;
}

// ---------------------------------------------------------------------------
// Accounts

Result<MVPAccount> RegisterMVPAccount(const base::Context& ctx, Store& store, std::string_view full_name,
                                      std::string_view email, std::string_view password, std::string_view machine_id,
                                      std::string_view app_mode) {
  {
    // A trial lease: a closed database is reported before the input is judged. The block ends it
    // at once, so that findAccount below can take its own.
    auto lease = store.DB()->Acquire(ctx);
    if (!lease) {
      if (lease.error().Is(db::ErrClosed())) return Fail(ErrDatabaseUnavailable());
      return Fail(lease.error());
    }
  }
  const std::string mail = NormalizeEmail(email);
  if (mail.empty()) return Fail(ErrEmailRequired());
  // The order of the checks decides which message a user with several mistakes sees: missing
  // address, invalid address, short password, and then an address already taken.
  if (!IsBareEmailAddress(mail)) return Fail(ErrInvalidEmail());
  const std::string name = deriveNameFromEmail(mail, full_name);
  if (password.size() < 6) return Fail(ErrWeakPassword());

  auto existing = findAccount(ctx, store, mail, nullptr);
  if (existing) return Fail(ErrAccountExists());
  // Only a definite "not found" lets the registration go on. Any other error means that the
  // address could not be checked, and it is returned as it is.
  if (!existing.error().Is(ErrNotFound())) return Fail(existing.error());

  // Hashing is slow on purpose: done without holding the connection.
  QV_ASSIGN_OR_RETURN(auto hash, hashMVPPassword(password));

  const std::string mode = app_mode.empty() ? "desktop" : std::string(app_mode);
  const std::string now = nowUTC(store);
  MVPAccount acct;
  {
    QV_ASSIGN_OR_RETURN(auto lease, store.DB()->Acquire(ctx));
    // Registering counts as the first sign-in, so login_count starts at 1, and created_at and
    // last_seen_at receive the same moment.
    auto n = lease.Exec(
        "INSERT INTO mvp_accounts (email, full_name, password_hash, machine_id, app_mode, login_count, active, "
        "created_at, last_seen_at) VALUES (?, ?, ?, ?, ?, 1, 1, ?, ?)",
        mail, name, hash, std::string(machine_id), mode, now, now);
    if (!n) {
      // Another registration of the same address won the race.
      if (db::IsConstraint(n.error())) return Fail(ErrAccountExists());
      return Fail(n.error());
    }
    // Read while the same lease is held, since the last row id belongs to the connection and
    // another insert on it would replace the value.
    acct.ID = lease.LastInsertRowId();
  }
  // Filled from the values just written and not read back, so a column added to the INSERT has to
  // be added here as well.
  acct.Email = mail;
  acct.FullName = name;
  acct.MachineID = std::string(machine_id);
  acct.AppMode = mode;
  acct.LoginCount = 1;
  acct.Active = true;
  acct.CreatedAt = now;
  acct.LastSeenAt = now;

  // A usage record, never a reason to refuse the account.
  base::LogIfFailed(RecordTelemetryEvent(ctx, store, mail, machine_id, "account_register", "auth", "register_mvp",
                                         Json{{"full_name", name}, {"app_mode", mode}}),
                    "Registrando evento de uso");
  return acct;
}

Result<MVPAccount> AuthenticateMVPAccount(const base::Context& ctx, Store& store, std::string_view email,
                                          std::string_view password, std::string_view machine_id,
                                          std::string_view app_mode) {
  const std::string mail = NormalizeEmail(email);
  // An empty password or address gets the common answer without a lookup.
  if (mail.empty() || password.empty()) return Fail(ErrInvalidLogin());

  std::string stored;
  auto found = findAccount(ctx, store, mail, &stored);
  if (!found) {
    // The same work as a real check, so that an unknown address answers as
    // late as a known one; the outcome means nothing.
    (void)verifyMVPPassword(dummyHash(), password);
    return Fail(ErrInvalidLogin());
  }
  if (!verifyMVPPassword(stored, password)) return Fail(ErrInvalidLogin());

  MVPAccount acct = std::move(*found);
  const std::string now = nowUTC(store);
  // The count is raised inside the SQL and not written from acct, so two sign-ins at the same time
  // both count. The machine id is bound twice, once for the test and once for the value; an empty
  // one keeps what is stored.
  auto countLogin = [&]() -> base::Status {
    QV_ASSIGN_OR_RETURN(auto lease, store.DB()->Acquire(ctx));
    QV_TRY(
        lease.Exec("UPDATE mvp_accounts SET login_count = login_count + 1, last_seen_at = ?, "
                   "machine_id = CASE WHEN ? <> '' THEN ? ELSE machine_id END WHERE id = ?",
                   now, std::string(machine_id), std::string(machine_id), acct.ID));
    return base::Ok();
  };
  // Usage figures: the sign-in itself has been verified.
  base::LogIfFailed(countLogin(), "Registrando ingreso de cuenta");
  if (isLegacyPasswordHash(stored)) {
    // The old form is a fast, keyed hash; replace it now that the password
    // is known. Only when the row still holds the hash just verified.
    // The old hash still verifies: a failure is retried at the next sign-in.
    auto rehash = [&]() -> base::Status {
      // Hashes before taking the lease, so the slow step does not keep a connection busy.
      QV_ASSIGN_OR_RETURN(auto fresh, hashMVPPassword(password));
      QV_ASSIGN_OR_RETURN(auto lease, store.DB()->Acquire(ctx));
      QV_TRY(lease.Exec("UPDATE mvp_accounts SET password_hash = ? WHERE id = ? AND password_hash = ?", fresh, acct.ID,
                        stored));
      return base::Ok();
    };
    base::LogIfFailed(rehash(), "Actualizando clave de cuenta");
  }
  // Repeats in memory what the UPDATE did, so the caller sees this sign-in counted without reading
  // the row again.
  acct.LoginCount += 1;
  acct.LastSeenAt = now;

  // The app_mode of this sign-in is recorded in the event alone; the account row and the returned
  // account keep the mode stored earlier.
  base::LogIfFailed(RecordTelemetryEvent(ctx, store, acct.Email, machine_id, "session_login", "auth", "login_mvp",
                                         Json{{"login_count", acct.LoginCount}, {"app_mode", std::string(app_mode)}}),
                    "Registrando evento de uso");
  return acct;
}

Result<MVPAccount> GetMVPAccountByEmail(const base::Context& ctx, Store& store, std::string_view email) {
  // Normalised as at registration, so case and outer blanks do not matter. The null tells
  // findAccount to leave the hash out.
  auto found = findAccount(ctx, store, NormalizeEmail(email), nullptr);
  if (!found) return Fail(ErrNotFound());
  return found;
}

void UpsertMVPAccountProfile(const base::Context& ctx, Store& store, std::string_view full_name, std::string_view email,
                             std::string_view password, std::string_view machine_id, std::string_view app_mode) {
  const std::string mail = NormalizeEmail(email);
  if (mail.empty() || !IsBareEmailAddress(mail)) return;
  const std::string name = base::Trim(full_name);
  std::string hash;
  // Done before the lease is taken, because hashing is slow. An empty hash means "no new
  // password", and a hashing that failed is treated the same way.
  if (!password.empty()) hash = hashMVPPassword(password).value_or("");

  // Reports nothing to its caller: a profile that cannot be stored is logged
  // and refreshed again by the next answer of the central server.
  auto lease = store.DB()->Acquire(ctx);
  if (!lease) return base::LogError("Guardando perfil de cuenta", lease.error());
  // Zero stands for "no such account" and selects the INSERT below. The query lives only inside
  // the following if, so its statement is finished before the connection is used to write.
  std::int64_t id = 0;
  if (auto st = lease->Query("SELECT id FROM mvp_accounts WHERE lower(email) = lower(?) LIMIT 1", mail)) {
    if (auto row = st->Next(); row && *row) id = st->Int(0);
  }
  const std::string now = nowUTC(store);
  const std::string mid(machine_id);
  if (id <= 0) {
    // Without a full name the address itself becomes the name; deriveNameFromEmail is not used
    // here.
    base::LogIfFailed(
        lease->Exec("INSERT INTO mvp_accounts (email, full_name, password_hash, machine_id, app_mode, login_count, "
                    "active, created_at, last_seen_at) VALUES (?, ?, ?, ?, ?, 1, 1, ?, ?)",
                    mail, name.empty() ? mail : name, hash, mid,
                    app_mode.empty() ? std::string("desktop") : std::string(app_mode), now, now),
        "Guardando perfil de cuenta");
    return;
  }
  // Empty input never erases stored data: each CASE keeps the old value when the new one is ''.
  // That is why name, hash and machine id are bound twice, in the order of the question marks.
  // app_mode is set on insert alone and stays unchanged here.
  base::LogIfFailed(lease->Exec("UPDATE mvp_accounts SET full_name = CASE WHEN ? <> '' THEN ? ELSE full_name END, "
                                "password_hash = CASE WHEN ? <> '' THEN ? ELSE password_hash END, "
                                "machine_id = CASE WHEN ? <> '' THEN ? ELSE machine_id END, "
                                "login_count = login_count + 1, last_seen_at = ? WHERE id = ?",
                                name, name, hash, hash, mid, mid, now, id),
                    "Guardando perfil de cuenta");
}

// ---------------------------------------------------------------------------
// Usage events

base::Status RecordTelemetryEvent(const base::Context& ctx, Store& store, std::string_view account_email,
                                  std::string_view machine_id, std::string_view event_type, std::string_view module_id,
                                  std::string_view action_name, const base::Json& metadata) {
  const std::string type = base::Trim(event_type);
  // An event without a type is dropped and reported as a success, so callers need no check of
  // their own.
  if (type.empty()) return base::Ok();
  std::string meta = "{}";
  if (!metadata.is_null()) {
    // Metadata that cannot be encoded is replaced by an empty object, so the event itself is still
    // counted.
    try {
      meta = base::EncodeJSON(base::SortedKeys(metadata));
    } catch (const std::exception&) {
      meta = "{}";
    }
  }
  auto lease = store.DB()->Acquire(ctx);
  if (!lease) {
    // A closed database drops the event without an error. Other failures are returned, and the
    // callers here log them.
    if (lease.error().Is(db::ErrClosed())) return base::Ok();
    return Fail(lease.error());
  }
  // The address is lowered for ASCII letters only. The callers above pass one that NormalizeEmail
  // has already lowered in full, so events and accounts agree.
  QV_TRY(
      lease->Exec("INSERT INTO mvp_telemetry_events (account_email, machine_id, event_type, module_id, action_name, "
                  "metadata_json, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                  base::ToLowerASCII(base::TrimSpace(account_email)), base::Trim(machine_id), type,
                  base::Trim(module_id), base::Trim(action_name), meta, nowUTC(store)));
  return base::Ok();
}

Json MVPAnalyticsSummary::ToJSON() const {
  Json j = Json::object();
  j["total_users"] = TotalUsers;
  j["active_users_today"] = ActiveUsersToday;
  j["total_companies"] = TotalCompanies;
  j["total_events"] = TotalEvents;
  // The three lists start as arrays and not as null, so a reader gets [] when there is nothing to
  // show.
  Json mods = Json::array();
  for (const auto& m : TopModules) mods.push_back(Json{{"module_id", m.ModuleID}, {"count", m.Count}});
  j["top_modules"] = std::move(mods);
  Json acts = Json::array();
  for (const auto& a : TopActions) acts.push_back(Json{{"action_name", a.ActionName}, {"count", a.Count}});
  j["top_actions"] = std::move(acts);
  Json users = Json::array();
  for (const auto& u : RecentUsers) users.push_back(u.ToJSON());
  j["recent_users"] = std::move(users);
  return j;
}

// Reports no errors: a count that fails stays 0 and a list that fails stays empty or short, so the
// summary can always be shown. One lease serves all the queries.
MVPAnalyticsSummary GetMVPAnalytics(const base::Context& ctx, Store& store) {
  MVPAnalyticsSummary s;
  auto lease = store.DB()->Acquire(ctx);
  if (!lease) return s;
  auto count = [&](std::string_view sql, auto... args) -> std::int64_t {
    auto st = lease->Query(sql, args...);
    if (!st) return 0;
    auto row = st->Next();
    return (row && *row) ? st->Int(0) : 0;
  };
  // The first ten characters are the date, such as 2025-08-10. The comparison below works because
  // last_seen_at is written in the same format and zone; "today" is therefore the UTC day and not
  // the local one.
  const std::string today = base::FormatRFC3339(store.TimeSource()->Now(), base::Zone::kUTC).substr(0, 10);
  s.TotalUsers = count("SELECT COUNT(*) FROM mvp_accounts");
  s.ActiveUsersToday = count("SELECT COUNT(*) FROM mvp_accounts WHERE substr(last_seen_at, 1, 10) = ?", today);
  s.TotalCompanies = count("SELECT COUNT(*) FROM companies");
  s.TotalEvents = count("SELECT COUNT(*) FROM mvp_telemetry_events");
  if (auto st = lease->Query("SELECT module_id, COUNT(*) AS cnt FROM mvp_telemetry_events WHERE module_id <> '' "
                             "GROUP BY module_id ORDER BY cnt DESC LIMIT 15")) {
    while (true) {
      auto row = st->Next();
      // Ends on a read error as well as after the last row, and keeps what has been read so far.
      if (!row || !*row) break;
      s.TopModules.push_back({st->Text(0), st->Int(1)});
    }
  }
  if (auto st = lease->Query("SELECT action_name, COUNT(*) AS cnt FROM mvp_telemetry_events WHERE action_name <> '' "
                             "GROUP BY action_name ORDER BY cnt DESC LIMIT 15")) {
    while (true) {
      auto row = st->Next();
      if (!row || !*row) break;
      s.TopActions.push_back({st->Text(0), st->Int(1)});
    }
  }
  // The two '' stand in the places of password_hash and machine_id, so the positions readAccount
  // expects still fit while neither value is fetched. The highest ids come first, so the list
  // shows the 50 newest accounts and not the last ones to sign in.
  if (auto st =
          lease->Query("SELECT id, email, full_name, '', '', app_mode, login_count, active, created_at, last_seen_at "
                       "FROM mvp_accounts ORDER BY id DESC LIMIT 50")) {
    while (true) {
      auto row = st->Next();
      if (!row || !*row) break;
      s.RecentUsers.push_back(readAccount(*st, nullptr));
    }
  }
  return s;
}

}  // namespace qv::company
