#pragma once
// The SUNAT identity of one workspace: the active company's credentials and
// the bearer token SUNAT's OAuth service issued for them, kept in memory
// only. Tokens are renewed before they run out, checked to belong to the
// active company, and renewed at most once per company at a time. No HTTP
// request is ever made while the lock is held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "net/http_client.h"
#include "records/records.h"
#include "sunat/token_provider.h"

namespace qv::auth {

class RefusalStore;

// Claims read from a token (the signature is not checked).
struct JWTPayload {
  std::string Sub;
  std::string NumRUC;
  std::string ClientID;
  int64_t Exp = 0;
  int64_t Nbf = 0;
  int64_t Iat = 0;
  struct UserData {
    std::string NumRUC;
    std::string UsuarioSOL;
    std::string Nombres;
  } UserData;

  // exp seconds after the epoch, or now plus one hour when exp is 0.
  base::SysTime GetExpiresAt(base::SysTime now) const;
  // userdata.numRUC, else numRUC, else sub when it has 11 characters.
  std::string GetRUC() const;
};

base::Result<JWTPayload> ParseJWT(std::string_view token);

// text with the SOL password and client secret of c masked as "****" where
// it echoes them (also URL-encoded): whole tokens only, so SUNAT's own
// words are never cut; a secret shorter than six bytes only where it stands
// as a value (after "=" or ":", or quoted).
std::string Redact(std::string text, const records::SunatCredentials& c);

// What a request for credentials SUNAT refused ends in, without being sent.
inline constexpr std::string_view kRefusedBeforeSentence =
    "SUNAT rechazó el usuario SOL o la clave SOL de esta empresa y no se volverán a enviar: corríjalos con el botón "
    "«Corregir», junto al estado de la conexión, y guárdelos para volver a conectarse";

struct TokenServiceOptions {
  // Overall time limit of one OAuth request (the host uses 30 s).
  std::chrono::milliseconds timeout{30000};
  // Origin of the security API (net::Host::kSunatSecurity).
  std::string security_url;
  // Origins whose hosts form the two scopes (net::Host::kSunatAPI and
  // net::Host::kSunatSIRE).
  std::string cpe_api_url;
  std::string sire_api_url;
  std::shared_ptr<base::Clock> clock;  // null: the system clock
  // SUNAT's refusals, shared with every other token service of the process
  // (null: kept in memory by this one and its detached services only).
  std::shared_ptr<RefusalStore> Refusals;
};

class TokenService : public sunat::TokenProvider {
 public:
  static constexpr std::chrono::seconds kSafetyMargin{300};
  static constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

  explicit TokenService(TokenServiceOptions opts = {});
  ~TokenService() override;
  TokenService(const TokenService&) = delete;
  TokenService& operator=(const TokenService&) = delete;

  // When creds are the active ones and the cached token has more than the
  // margin left: a copy of it and true. Otherwise makes creds active,
  // forgets the token, and returns nothing and false.
  std::pair<std::optional<records::TokenResponse>, bool> ActivateCredentials(const records::SunatCredentials& creds);
  void SetCredentials(const records::SunatCredentials& creds);
  records::SunatCredentials GetCredentials() const;
  // Requests a token for creds; on success caches it and makes creds active.
  base::Result<records::TokenResponse> RequestNewToken(const base::Context& ctx,
                                                       const records::SunatCredentials& creds);
  void ClearActiveCompany();
  // {"active": false} or {"active", "expires_at", "remaining_seconds", "ruc", "token_type"};
  // with "credentials_refused": true when SUNAT refused the active credentials.
  base::Json GetTokenInfo() const;

  // True when SUNAT refused some credentials of this RUC (400 or 401) and
  // no token was issued for them since; Refusal tells whether they are a
  // company's current ones.
  bool CredentialsRefused(std::string_view ruc) const;
  // SUNAT's sentence when it refused exactly these credentials and nothing
  // lifted the refusal since; nothing otherwise. No network call.
  std::optional<std::string> Refusal(const records::SunatCredentials& creds) const;
  // Every refusal of this RUC's credentials is forgotten.
  void ForgetRefusal(std::string_view ruc);
  // The credentials of ruc were saved or replaced where they are kept (a
  // save, a sync): the stored ones (read by stored; nullopt: none to read)
  // are worth one more try, and when ruc is the active company they become
  // active, so the next sign-in uses them.
  void CredentialsReplaced(std::string_view ruc,
                           const std::function<std::optional<records::SunatCredentials>()>& stored);

  // TokenProvider. Neither sends credentials that SUNAT refused and that
  // have not changed since: they fail with sunat::ErrCredentialsRefused.
  // Only RequestNewToken, the person's explicit try, sends them again.
  base::Result<std::string> ForceRefresh(const base::Context& ctx) override;
  base::Result<std::string> GetValidToken(const base::Context& ctx) override;
  void InvalidateToken(const std::string& token) override;

  // A service of its own (active company, token cache) at this one's
  // addresses and clock, whose OAuth requests take at most timeout: for
  // asking SUNAT about a company other than the active one without
  // disturbing it. It shares this one's memory of refusals, so a password
  // SUNAT refused to either is known to both, and the tokens either was
  // issued (see Reuse).
  std::shared_ptr<TokenService> Detached(std::chrono::milliseconds timeout) const;

  // A token for creds that this service or one of its detached ones was
  // issued and that has more than the safety margin left, made this
  // service's own with creds active; nothing when there is none. No
  // network call.
  std::optional<records::TokenResponse> Reuse(const records::SunatCredentials& creds);

  // The two scopes asked for, in order.
  const std::string& CPEScope() const { return cpeScope_; }
  const std::string& SIREScope() const { return sireScope_; }

 private:
  class SingleFlight;
  class TokenShelf;

  base::Result<records::TokenResponse> requestNewToken(const base::Context& ctx,
                                                       const records::SunatCredentials& creds);
  base::Result<records::TokenResponse> requestNewTokenWithScope(const base::Context& ctx,
                                                                const records::SunatCredentials& creds,
                                                                const std::string& scope);
  base::Result<std::string> obtain(const base::Context& ctx);
  bool validLocked(base::SysTime now) const QV_REQUIRES_SHARED(mu_);
  // Remembers or forgets SUNAT's refusal of creds after a token request.
  void noteOutcome(const records::SunatCredentials& creds, const base::Result<records::TokenResponse>& got);
  bool refused(const records::SunatCredentials& creds) const;

  TokenServiceOptions opts_;
  net::HttpClient client_;
  std::string tokenURLBase_;
  std::string cpeScope_;
  std::string sireScope_;
  std::shared_ptr<base::Clock> clock_;

  mutable base::SharedMutex mu_;
  std::optional<records::TokenResponse> cachedResp_ QV_GUARDED_BY(mu_);
  records::SunatCredentials creds_ QV_GUARDED_BY(mu_);
  std::unique_ptr<SingleFlight> sfGroup_;
  // SUNAT's refusals, shared with the Detached services and, through
  // start-up, every other service (locks for itself; never called with mu_
  // held, since it writes to the database).
  std::shared_ptr<RefusalStore> refusals_;
  // The tokens issued to this service and its detached ones, by the
  // fingerprint of their credentials (locks for itself; taken after mu_).
  std::shared_ptr<TokenShelf> shelf_;
  // RUC digits whose last token request got no answer from SUNAT (no
  // connection, a time-out, a server failure).
  std::set<std::string> unanswered_ QV_GUARDED_BY(mu_);
};

}  // namespace qv::auth
