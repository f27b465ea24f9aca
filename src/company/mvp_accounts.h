#pragma once
// Local accounts (the program's own sign-in, keyed by e-mail address) and
// the log of usage events, both kept in the shared database next to the
// companies. Used by the desktop and the server-mode session endpoints.
//
// Passwords are stored as Argon2id hash texts ("$argon2id$v=19$m=...").
// Hashes written by earlier releases ("<32 hex salt>$<64 hex HMAC-SHA256>",
// keyed by a fixed prefix plus the salt) still verify, and are replaced by
// an Argon2id hash at the account's next successful sign-in.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace qv::company {

class Store;

// Errors whose texts the session endpoints show as they stand.
const base::Error& ErrEmailRequired();  // "el correo electrónico es obligatorio"
const base::Error& ErrInvalidEmail();   // "ingrese un correo electrónico válido"
const base::Error& ErrWeakPassword();   // "la contraseña debe tener al menos 6 caracteres"
const base::Error& ErrAccountExists();  // "este correo electrónico ya está registrado; inicie sesión con su cuenta"
const base::Error& ErrInvalidLogin();   // "correo o contraseña incorrectos"
// "base de datos no disponible": registration on a store whose database is closed.
const base::Error& ErrDatabaseUnavailable();

// An account as the store returns it; the password hash never leaves the store.
struct MVPAccount {
  std::int64_t ID = 0;
  std::string Email;
  std::string FullName;
  std::string MachineID;
  std::string AppMode;
  int LoginCount = 0;
  bool Active = false;
  std::string CreatedAt;
  std::string LastSeenAt;

  base::Json ToJSON()
      const;  // id, email, full_name, machine_id, app_mode, login_count, active, created_at, last_seen_at
};

// Trimmed and lower-cased (Unicode lower-case mapping).
std::string NormalizeEmail(std::string_view email);
// True when text is one bare e-mail address: an RFC 5322 addr-spec with
// nothing around it (no display name, comment or group), an "@" and a "."
// and no reserved account name ("admin", "default", "guest", "guest:...").
bool IsBareEmailAddress(std::string_view text);
// The display name: the given name trimmed when longer than one byte, else
// the part of the e-mail before "@" with ". _ - +" as blanks, else
// "Usuario Quorvane".
std::string deriveNameFromEmail(std::string_view email, std::string_view given_name);
inline std::string deriveQuickFullName(std::string_view email, std::string_view given_name) {
  return deriveNameFromEmail(email, given_name);
}

// Password hashes. The prefix of the HMAC key of the old hash form is a
// setting with the released default: start-up sets it from
// QUORVANE_PASSWORD_KEY_PREFIX (SetPasswordKeyPrefix), before any account
// is read; tests set it too.
std::string PasswordKeyPrefix();
void SetPasswordKeyPrefix(std::string prefix);
// A new Argon2id hash text.
base::Result<std::string> hashMVPPassword(std::string_view password);
// The old form, for tests of the migration: "<salt hex>$<hmac hex>".
base::Result<std::string> hashMVPPasswordLegacy(std::string_view password);
// True when password matches the stored hash (either form); constant-time.
bool verifyMVPPassword(std::string_view stored, std::string_view password);
// True when the stored hash is of the old form (to be replaced).
bool isLegacyPasswordHash(std::string_view stored);

// Registration: errors in this order: ErrDatabaseUnavailable,
// ErrEmailRequired, ErrInvalidEmail, ErrWeakPassword, ErrAccountExists, then
// database failures. Records an "account_register" usage event.
base::Result<MVPAccount> RegisterMVPAccount(const base::Context& ctx, Store& store, std::string_view full_name,
                                            std::string_view email, std::string_view password,
                                            std::string_view machine_id, std::string_view app_mode);
// Sign-in: every failure is ErrInvalidLogin. Counts the sign-in, moves
// last_seen_at, re-hashes an old-form password, records "session_login".
base::Result<MVPAccount> AuthenticateMVPAccount(const base::Context& ctx, Store& store, std::string_view email,
                                                std::string_view password, std::string_view machine_id,
                                                std::string_view app_mode);
// Look-up; every failure is ErrNotFound.
base::Result<MVPAccount> GetMVPAccountByEmail(const base::Context& ctx, Store& store, std::string_view email);
// Creates or refreshes an account from a profile the central server
// answered for an authenticated account. Reports nothing. Reserved and
// malformed names are ignored.
void UpsertMVPAccountProfile(const base::Context& ctx, Store& store, std::string_view full_name, std::string_view email,
                             std::string_view password, std::string_view machine_id, std::string_view app_mode);

// ---------------------------------------------------------------------------
// Usage events.

// Inserts one event (nothing when the type is blank). metadata null means
// none and is stored as "{}"; objects are stored with their members sorted
// by name.
base::Status RecordTelemetryEvent(const base::Context& ctx, Store& store, std::string_view account_email,
                                  std::string_view machine_id, std::string_view event_type, std::string_view module_id,
                                  std::string_view action_name, const base::Json& metadata);

struct MVPModuleMetric {
  std::string ModuleID;
  std::int64_t Count = 0;
};
struct MVPActionMetric {
  std::string ActionName;
  std::int64_t Count = 0;
};
struct MVPAnalyticsSummary {
  std::int64_t TotalUsers = 0;
  std::int64_t ActiveUsersToday = 0;
  std::int64_t TotalCompanies = 0;
  std::int64_t TotalEvents = 0;
  std::vector<MVPModuleMetric> TopModules;
  std::vector<MVPActionMetric> TopActions;
  std::vector<MVPAccount> RecentUsers;  // machine ids blank

  base::Json ToJSON() const;
};

// Never fails: a statement that fails leaves its figure at zero or empty.
MVPAnalyticsSummary GetMVPAnalytics(const base::Context& ctx, Store& store);

}  // namespace qv::company
