#include "auth/token_service.h"

#include "auth/refusals.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/member_reader.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "base/text.h"
#include "net/url.h"
#include "records/credentials.h"
#include "sunat/sunat_client.h"

namespace qv::auth {

namespace {

constexpr std::string_view kNoCredentialsSentence =
    "La empresa activa no tiene credenciales SUNAT completas; regístrelas en los datos de la empresa";
constexpr std::string_view kRefusedSentence =
    "SUNAT rechazó el usuario SOL, la clave SOL o la credencial API de la empresa; revíselos en los datos de la "
    "empresa";
constexpr std::string_view kUnreadableSentence =
    "SUNAT devolvió una respuesta que no se pudo leer; intente nuevamente en unos minutos";

// The refusal told by what SUNAT refused, when its answer names it.
std::string_view refusedSentence(std::string_view code) {
  if (code == "invalid_grant")
    return "SUNAT rechazó el usuario SOL o la clave SOL de la empresa; revíselos en los datos de la empresa";
  if (code == "invalid_client")
    return "SUNAT rechazó la credencial API de la empresa (Client ID o Client Secret); revísela en los datos de la "
           "empresa";
  return kRefusedSentence;
}

using namespace std::chrono_literals;
using records::SunatCredentials;
using records::TokenResponse;

constexpr std::string_view kUserAgent = "Quorvane-SUNAT-Client/2.0";

// Never leaves the service: GetValidToken starts over with the credentials
// active at that moment.
const base::Error& ErrCompanyChanged() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kConflict, "la empresa activa cambió durante la renovación del token");
  return e;
}

// The status of a refused OAuth answer, so the second scope is tried only
// for 400 and 401.
struct OAuthRejection {
  int status = 0;
  // SUNAT named the grant or the client invalid (OAuth's "invalid_grant",
  // "invalid_client"): the SOL user, the password or the API credential was
  // checked and refused, whatever the scope.
  bool CredentialsRefused = false;
};

// host[:port] of an origin, as written in the setting.
std::string HostOf(std::string_view url) {
  auto u = net::ParseURL(url);
  return u ? u->Authority() : std::string();
}

// Tokens are never trusted for longer than this, whatever their claims
// say: a far-future expiry would also overflow the clock's range.
constexpr std::chrono::seconds kMaxTokenLife = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::years(10));

// A byte of a word: ASCII letters and digits, '_' and every byte of a UTF-8
// sequence (accented letters).
bool wordByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || c == '_' || u >= 0x80;
}

// A secret this long or longer is masked wherever it stands as a token of
// its own. A shorter one may as well be one of SUNAT's own words ("SOL",
// "clave"), so it is masked only where it stands as an echoed value: after
// "=" or ":", or between quotes.
constexpr std::size_t kBareSecretMinLength = 6;

bool echoedValue(std::string_view text, std::size_t at, std::size_t end) {
  std::size_t i = at;
  if (i > 0 && (text[i - 1] == '"' || text[i - 1] == '\'')) {
    if (end < text.size() && text[end] == text[i - 1]) return true;
    --i;
  }
  while (i > 0 && text[i - 1] == ' ') --i;
  return i > 0 && (text[i - 1] == '=' || text[i - 1] == ':');
}

// text with every echo of secret as "****": only whole tokens (never a
// piece of a longer word), and "****" whatever the secret's length.
std::string maskEchoes(std::string_view text, std::string_view secret) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) {
    if (at < from) continue;
    const std::size_t end = at + secret.size();
    const bool startsToken = at == 0 || !wordByte(text[at - 1]) || !wordByte(secret.front());
    const bool endsToken = end == text.size() || !wordByte(text[end]) || !wordByte(secret.back());
    if (!startsToken || !endsToken) continue;
    if (secret.size() < kBareSecretMinLength && !echoedValue(text, at, end)) continue;
    out.append(text.substr(from, at - from));
    out += "****";
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

// SUNAT may echo the request in its error texts; the secrets never reach a
// message, and SUNAT's own words stay whole.
std::string Redact(std::string text, const SunatCredentials& c) {
  for (const std::string* secret : {&c.ClaveSOL, &c.ClientSecret}) {
    if (base::TrimSpace(*secret).empty()) continue;
    text = maskEchoes(text, *secret);
    const std::string escaped = net::QueryEscape(*secret);
    if (escaped != *secret) text = maskEchoes(text, escaped);
  }
  return text;
}

// ---- claims ----

base::SysTime JWTPayload::GetExpiresAt(base::SysTime now) const {
  if (Exp == 0) return now + 1h;
  const int64_t nowSecs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (Exp <= nowSecs) return now;
  if (Exp - nowSecs >= kMaxTokenLife.count()) return now + kMaxTokenLife;
  return base::SysTime(std::chrono::seconds(Exp));
}

std::string JWTPayload::GetRUC() const {
  if (!UserData.NumRUC.empty()) return UserData.NumRUC;
  if (!NumRUC.empty()) return NumRUC;
  if (base::Ruc::Valid(Sub)) return Sub;
  return "";
}

base::Result<JWTPayload> ParseJWT(std::string_view token) {
  auto parts = base::Split(token, ".");
  if (parts.size() != 3)
    return base::Fail(base::ErrorKind::kInvalidInput,
                      "formato de JWT inválido: debe tener 3 partes separadas por punto");
  // JWTs use the URL-safe alphabet without padding; some issuers pad or
  // use the standard alphabet.
  auto bytes = base::Base64Decode(parts[1], {.alphabet = base::Base64Alphabet::kURL, .padding = false});
  if (!bytes) bytes = base::Base64Decode(parts[1], {.padding = false});
  if (!bytes)
    return base::Fail(base::ErrorKind::kInvalidInput,
                      "error decodificando payload base64 del JWT: " + bytes.error().message());
  auto j = base::ParseJSON(*bytes);
  if (!j)
    return base::Fail(base::ErrorKind::kInvalidInput,
                      "error deserializando payload JSON del JWT: " + j.error().message());
  if (!j->is_object())
    return base::Fail(base::ErrorKind::kInvalidInput,
                      "error deserializando payload JSON del JWT: se esperaba un objeto");
  JWTPayload p;
  bool ok = base::ReadMember(*j, "sub", p.Sub) && base::ReadMember(*j, "numRUC", p.NumRUC) &&
            base::ReadMember(*j, "clientId", p.ClientID) && base::ReadMemberSaturated(*j, "exp", p.Exp) &&
            base::ReadMemberSaturated(*j, "nbf", p.Nbf) && base::ReadMemberSaturated(*j, "iat", p.Iat);
  if (ok) {
    auto ud = j->find("userdata");
    if (ud != j->end() && !ud->is_null()) {
      ok = ud->is_object() && base::ReadMember(*ud, "numRUC", p.UserData.NumRUC) &&
           base::ReadMember(*ud, "usuarioSOL", p.UserData.UsuarioSOL) &&
           base::ReadMember(*ud, "nombres", p.UserData.Nombres);
    }
  }
  if (!ok)
    return base::Fail(base::ErrorKind::kInvalidInput,
                      "error deserializando payload JSON del JWT: un campo tiene un tipo inesperado");
  return p;
}

// ---- single flight ----

// At most one renewal per key; callers that arrive meanwhile wait for its
// outcome (or for their own context to end).
class TokenService::SingleFlight {
 public:
  template <class Fn>
  base::Result<std::string> Do(const base::Context& ctx, const std::string& key, Fn&& fn) QV_EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> c = it->second;
      while (!c->done) {
        if (ctx.Done()) return base::Fail(ctx.Err());
        cv_.WaitFor(mu_, 20ms);
      }
      return c->result;
    }
    auto c = std::make_shared<Call>();
    calls_[key] = c;
    lk.Unlock();
    base::Result<std::string> r = fn();
    lk.Lock();
    c->result = r;
    c->done = true;
    if (auto it = calls_.find(key); it != calls_.end() && it->second == c) calls_.erase(it);
    cv_.NotifyAll();
    return r;
  }
  void Forget(const std::string& key) QV_EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    calls_.erase(key);
  }

 private:
  // A call's fields are written under mu_ too.
  struct Call {
    bool done = false;
    base::Result<std::string> result;
  };
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::string, std::shared_ptr<Call>> calls_ QV_GUARDED_BY(mu_);
};

// ---- tokens issued ----

// The tokens issued for each set of credentials (by their fingerprint), so
// that asking about a company again within its token's life asks SUNAT for
// nothing. In memory only: tokens are never stored.
class TokenService::TokenShelf {
 public:
  void Put(const std::string& fingerprint, const TokenResponse& t) {
    base::MutexLock lk(mu_);
    byCreds_[fingerprint] = t;
  }
  std::optional<TokenResponse> Get(const std::string& fingerprint, base::SysTime now) {
    base::MutexLock lk(mu_);
    auto it = byCreds_.find(fingerprint);
    if (it == byCreds_.end()) return std::nullopt;
    if (it->second.ExpiresAt - now <= kSafetyMargin) {
      byCreds_.erase(it);
      return std::nullopt;
    }
    return it->second;
  }
  void Drop(const std::string& token) {
    base::MutexLock lk(mu_);
    std::erase_if(byCreds_, [&](const auto& e) { return e.second.AccessToken == token; });
  }

 private:
  base::Mutex mu_;
  std::map<std::string, TokenResponse> byCreds_ QV_GUARDED_BY(mu_);
};

// ---- service ----

namespace {
net::ClientOptions OAuthClientOptions(std::chrono::milliseconds timeout) {
  net::ClientOptions o;
  o.timeout = timeout;
  o.user_agent = std::string(kUserAgent);
  return o;
}
}  // namespace

TokenService::TokenService(TokenServiceOptions opts)
    : opts_(opts),
      client_(OAuthClientOptions(opts.timeout)),
      clock_(opts.clock ? std::move(opts.clock) : base::SystemClock()),
      sfGroup_(std::make_unique<SingleFlight>()),
      refusals_(opts_.Refusals ? opts_.Refusals : RefusalStore::InMemory()),
      shelf_(std::make_shared<TokenShelf>()) {
  tokenURLBase_ = std::string(base::TrimRight(opts.security_url, '/'));
  cpeScope_ = "https://" + HostOf(opts.cpe_api_url) + "/";
  sireScope_ = "https://" + HostOf(opts.sire_api_url);
}

TokenService::~TokenService() = default;

std::shared_ptr<TokenService> TokenService::Detached(std::chrono::milliseconds timeout) const {
  TokenServiceOptions o = opts_;
  o.timeout = timeout;
  o.clock = clock_;
  o.Refusals = refusals_;
  auto detached = std::make_shared<TokenService>(std::move(o));
  detached->shelf_ = shelf_;
  return detached;
}

std::optional<TokenResponse> TokenService::Reuse(const SunatCredentials& creds) {
  auto t = shelf_->Get(refusals_->Fingerprint(creds), clock_->Now());
  if (!t) return std::nullopt;
  base::WriterLock lk(mu_);
  cachedResp_ = *t;
  creds_ = creds;
  return t;
}

bool TokenService::validLocked(base::SysTime now) const {
  return cachedResp_ && cachedResp_->ExpiresAt - now > kSafetyMargin;
}

std::pair<std::optional<TokenResponse>, bool> TokenService::ActivateCredentials(const SunatCredentials& creds) {
  base::SysTime now = clock_->Now();
  base::WriterLock lk(mu_);
  if (creds == creds_ && validLocked(now)) return {cachedResp_, true};
  creds_ = creds;
  cachedResp_.reset();
  return {std::nullopt, false};
}

void TokenService::SetCredentials(const SunatCredentials& creds) {
  base::WriterLock lk(mu_);
  if (!(creds == creds_)) cachedResp_.reset();
  creds_ = creds;
}

SunatCredentials TokenService::GetCredentials() const {
  base::ReaderLock lk(mu_);
  return creds_;
}

void TokenService::noteOutcome(const SunatCredentials& creds, const base::Result<TokenResponse>& got) {
  const std::string ruc = base::OnlyDigits(creds.RUC);
  if (ruc.empty()) return;
  if (got) {
    refusals_->Forget(creds);
    shelf_->Put(refusals_->Fingerprint(creds), *got);
    base::WriterLock lk(mu_);
    unanswered_.erase(ruc);
    return;
  }
  const OAuthRejection* rej = got.error().Find<OAuthRejection>();
  if (rej && (rej->status == 400 || rej->status == 401)) {
    const std::string& sentence = got.error().sentence();
    refusals_->Note(creds, sentence.empty() ? std::string(kRefusedSentence) : sentence);
  }
  // Whether SUNAT answered at all: the page says it is not answering rather
  // than waiting on a token that will not come.
  const base::ErrorKind kind = got.error().kind();
  base::WriterLock lk(mu_);
  if (kind == base::ErrorKind::kUnavailable || kind == base::ErrorKind::kDeadline)
    unanswered_.insert(ruc);
  else if (kind != base::ErrorKind::kCanceled)
    unanswered_.erase(ruc);
}

bool TokenService::refused(const SunatCredentials& creds) const { return refusals_->Of(creds).has_value(); }

std::optional<std::string> TokenService::Refusal(const SunatCredentials& creds) const { return refusals_->Of(creds); }

bool TokenService::CredentialsRefused(std::string_view ruc) const { return refusals_->Any(ruc); }

void TokenService::ForgetRefusal(std::string_view ruc) { refusals_->ForgetRUC(ruc); }

void TokenService::CredentialsReplaced(std::string_view ruc,
                                       const std::function<std::optional<SunatCredentials>()>& stored) {
  const auto creds = stored();
  if (!creds) return;
  // Only the saved ones: another account's refusal of other credentials
  // for the same RUC still stands.
  refusals_->Forget(*creds);
  const std::string active = base::OnlyDigits(GetCredentials().RUC);
  if (active.empty() || active != base::OnlyDigits(ruc)) return;
  SetCredentials(*creds);
}

base::Result<TokenResponse> TokenService::RequestNewToken(const base::Context& ctx, const SunatCredentials& creds) {
  auto t = requestNewToken(ctx, creds);
  noteOutcome(creds, t);
  if (!t) return t;
  base::WriterLock lk(mu_);
  cachedResp_ = *t;
  creds_ = creds;
  return t;
}

void TokenService::ClearActiveCompany() {
  base::WriterLock lk(mu_);
  cachedResp_.reset();
  creds_ = SunatCredentials{};
}

void TokenService::InvalidateToken(const std::string& token) {
  shelf_->Drop(token);
  base::WriterLock lk(mu_);
  if (cachedResp_ && cachedResp_->AccessToken == token) cachedResp_.reset();
}

base::Json TokenService::GetTokenInfo() const {
  base::SysTime now = clock_->Now();
  base::ReaderLock lk(mu_);
  base::Json j = base::Json::object();
  if (!cachedResp_) {
    j["active"] = false;
    if (refused(creds_))
      j["credentials_refused"] = true;
    else if (!creds_.RUC.empty() && unanswered_.contains(base::OnlyDigits(creds_.RUC)))
      j["sunat_unanswered"] = true;
    return j;
  }
  j["active"] = cachedResp_->ExpiresAt > now;
  j["expires_at"] = base::FormatRFC3339(cachedResp_->ExpiresAt, base::Zone::kLocal);
  j["remaining_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(cachedResp_->ExpiresAt - now).count();
  j["ruc"] = cachedResp_->RUC;
  j["token_type"] = cachedResp_->TokenType;
  return j;
}

base::Result<std::string> TokenService::ForceRefresh(const base::Context& ctx) {
  SunatCredentials creds;
  {
    base::WriterLock lk(mu_);
    cachedResp_.reset();
    creds = creds_;
  }
  sfGroup_->Forget("refresh_token:" + base::OnlyDigits(creds.RUC));
  return GetValidToken(ctx);
}

base::Result<std::string> TokenService::GetValidToken(const base::Context& ctx) { return obtain(ctx); }

base::Result<std::string> TokenService::obtain(const base::Context& ctx) {
  const auto refusedBefore = [] {
    return base::Fail(base::Explain(sunat::ErrCredentialsRefused(), std::string(kRefusedBeforeSentence)));
  };
  for (int round = 0;; ++round) {
    if (round > 0 && ctx.Done()) return base::Fail(ctx.Err());
    std::optional<TokenResponse> cached;
    SunatCredentials creds;
    bool wasRefused = false;
    {
      base::ReaderLock lk(mu_);
      cached = cachedResp_;
      creds = creds_;
      wasRefused = refused(creds_);
    }
    if (cached && cached->ExpiresAt - clock_->Now() > kSafetyMargin) return cached->AccessToken;
    if (wasRefused) return refusedBefore();
    if (!records::PartsOf(creds).Complete()) {
      return base::Fail(base::Explain(
          base::Error::New(base::ErrorKind::kInvalidInput, "no hay credenciales configuradas para renovar el token"),
          std::string(kNoCredentialsSentence)));
    }
    auto r = sfGroup_->Do(ctx, "refresh_token:" + base::OnlyDigits(creds.RUC), [&]() -> base::Result<std::string> {
      {
        base::ReaderLock lk(mu_);
        if (validLocked(clock_->Now())) return cachedResp_->AccessToken;
        // Refused while this caller waited for the previous renewal.
        if (refused(creds)) return refusedBefore();
      }
      auto t = requestNewToken(ctx, creds);  // no lock held
      noteOutcome(creds, t);
      if (!t) return base::Fail(t.error());
      base::WriterLock lk(mu_);
      if (!(creds_ == creds)) return base::Fail(ErrCompanyChanged());
      cachedResp_ = *t;
      return t->AccessToken;
    });
    if (!r && r.error().Is(ErrCompanyChanged())) continue;
    return r;
  }
}

base::Result<TokenResponse> TokenService::requestNewToken(const base::Context& ctx, const SunatCredentials& creds) {
  // Nothing incomplete is sent: a request without one of the parts would
  // only be refused, and a refused password counts towards SUNAT's lock.
  const records::CredentialParts parts = records::PartsOf(creds);
  if (!parts.Complete()) {
    const std::string text = !parts.ClientPair() ? "debe ingresar Client ID y Client Secret de SUNAT"
                                                 : "debe ingresar RUC, Usuario SOL y Clave SOL";
    return base::Fail(base::Explain(base::Error::New(base::ErrorKind::kInvalidInput, text), text));
  }
  auto first = requestNewTokenWithScope(ctx, creds, cpeScope_);
  if (first) return first;
  const OAuthRejection* rej = first.error().Find<OAuthRejection>();
  if (!rej || (rej->status != 400 && rej->status != 401)) return first;
  // The other scope would only send the refused password once more, and
  // SUNAT blocks a SOL user after a few failed sign-ins.
  if (rej->CredentialsRefused) return first;
  auto second = requestNewTokenWithScope(ctx, creds, sireScope_);
  if (second) return second;
  return first;
}

base::Result<TokenResponse> TokenService::requestNewTokenWithScope(const base::Context& ctx,
                                                                   const SunatCredentials& creds,
                                                                   const std::string& scope) {
  net::Request req;
  req.method = "POST";
  req.url = tokenURLBase_ + "/v1/clientessol/" + net::PathEscape(creds.ClientID) + "/oauth2/token/";
  req.body = net::EncodeForm({{"client_id", creds.ClientID},
                              {"client_secret", creds.ClientSecret},
                              {"grant_type", "password"},
                              {"password", creds.ClaveSOL},
                              {"scope", scope},
                              {"username", creds.RUC + creds.UsuarioSOL}});
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", std::string(kUserAgent)}};
  req.max_body = kMaxAnswerBytes;

  auto resp = client_.Do(ctx, req);
  if (!resp) {
    // Once the answer's headers are in, the connection did its part: what
    // failed was reading the answer.
    const net::TransportError* te = net::AsTransportError(resp.error());
    if (resp.error().Is(net::ErrBodyTooLarge()) || (te && te->AfterHeaders())) {
      return base::Fail(sunat::ExplainFailure(base::Wrap(resp.error(), "error leyendo respuesta de SUNAT")));
    }
    return base::Fail(sunat::ExplainFailure(base::Wrap(resp.error(), "error de conexión con SUNAT OAuth2")));
  }

  if (resp->status != 200) {
    std::string msg, code;
    bool credentialsRefused = false;
    if (auto j = base::ParseJSON(resp->body); j && j->is_object()) {
      std::string error, description, message;
      // A member of another type leaves all three empty, as an undecodable body does.
      if (base::ReadMember(*j, "error", error) && base::ReadMember(*j, "error_description", description) &&
          base::ReadMember(*j, "message", message)) {
        msg = !description.empty() ? description : !error.empty() ? error : message;
        credentialsRefused = error == "invalid_grant" || error == "invalid_client";
        code = error;
      }
    }
    if (msg.empty()) msg = resp->body;
    // SUNAT answers bad credentials with 400 or 401.
    const base::ErrorKind kind = resp->status == 400 ? base::ErrorKind::kUnauthorized : net::KindOfStatus(resp->status);
    // SUNAT's own words when it refused the credentials with a sentence
    // (its code words are not one); a server that is down does not get its
    // page's words shown.
    const bool refused = resp->status == 400 || resp->status == 401;
    std::string sentence = refused ? Redact(sunat::OwnMessage(resp->body), creds)
                                   : Redact(sunat::FailureSentence(resp->status, resp->body), creds);
    if (sentence.empty()) sentence = std::string(refusedSentence(code));
    return base::Fail(base::Explain(
        base::Error::WithPayload(
            kind, "SUNAT rechazó la autenticación (HTTP " + std::to_string(resp->status) + "): " + Redact(msg, creds),
            OAuthRejection{resp->status, credentialsRefused}),
        std::move(sentence)));
  }

  auto j = base::ParseJSON(resp->body);
  if (!j) {
    return base::Fail(base::Explain(base::Wrap(j.error(), "error decodificando respuesta de token JSON"),
                                    std::string(kUnreadableSentence)));
  }
  TokenResponse out;
  if (!j->is_object() || !base::ReadMember(*j, "access_token", out.AccessToken) ||
      !base::ReadMember(*j, "token_type", out.TokenType) ||
      !base::ReadMemberSaturated(*j, "expires_in", out.ExpiresIn)) {
    return base::Fail(base::Explain(
        base::Error::New(base::ErrorKind::kUnavailable,
                         "error decodificando respuesta de token JSON: un campo tiene un tipo inesperado"),
        std::string(kUnreadableSentence)));
  }
  if (out.AccessToken.empty()) {
    return base::Fail(
        base::Explain(base::Error::New(base::ErrorKind::kUnavailable, "la respuesta de SUNAT no contiene access_token"),
                      std::string(kUnreadableSentence)));
  }

  base::SysTime now = clock_->Now();
  std::string tokenRUC;
  if (auto claims = ParseJWT(out.AccessToken)) {
    out.ExpiresAt = claims->GetExpiresAt(now);
    tokenRUC = claims->GetRUC();
  } else {
    out.ExpiresAt = out.ExpiresIn < 1                        ? now + 1h
                    : out.ExpiresIn >= kMaxTokenLife.count() ? now + kMaxTokenLife
                                                             : now + std::chrono::seconds(out.ExpiresIn);
    tokenRUC = creds.RUC;
  }
  std::string have = base::OnlyDigits(tokenRUC), want = base::OnlyDigits(creds.RUC);
  if (!have.empty() && !want.empty() && have != want) {
    return base::Fail(base::Explain(
        base::Error::New(base::ErrorKind::kConflict,
                         "SUNAT emitió un token para el RUC " + have + ", distinto de la empresa activa " + want),
        "SUNAT emitió el token para el RUC " + have + ", no para el RUC " + want +
            " de la empresa; revise el usuario SOL y la credencial API registrados en sus datos"));
  }
  out.RUC = tokenRUC;
  return out;
}

}  // namespace qv::auth
