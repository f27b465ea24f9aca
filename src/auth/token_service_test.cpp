/*
 * Drives TokenService against a fake SUNAT sign-in server and a fake clock, so that expiry and
 * renewal can be checked to the second without waiting. A typical case scripts answers for one
 * client id, calls the service, then checks both what came back and how many requests the fake
 * received; that count is what shows whether a token was cached, reused, shared or asked for
 * again. Cases about refusals follow a remembered refusal across calls, threads and detached
 * services. Cases about races hold a request open inside the fake's handler while the test acts on
 * the service. The last cases cover broken transport, the scopes derived from the hosts table and
 * the JWT parser.
 */
#include "auth/token_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/raw_server.h"
#include "fakes/sunat_fake.h"
#include "net/hosts.h"

namespace qv::auth {
namespace {

using namespace std::chrono_literals;
using fakes::FakeResponse;
using fakes::SunatFake;
using records::SunatCredentials;

constexpr int64_t kNow = 1767225600;      // the FakeClock's start
constexpr int64_t kTenYears = 315569520;  // ten average Gregorian years, in seconds

// The default password and secret hold '@', a space, '+' and '/', characters that form encoding
// has to change, so the encoding and masking cases work with them without credentials of their
// own.
SunatCredentials Creds(std::string ruc = "20100066603", std::string client = "cid") {
  return SunatCredentials{std::move(ruc), "MODDATOS", "cl@ve s3creta", std::move(client), "s3cr3t+/x"};
}

std::string JWT(const nlohmann::json& claims) { return SunatFake::MakeJWT(claims.dump()); }

// Members are destroyed in reverse order, so the service goes away before the fake server it talks
// to. The constructor body runs once the members are built, which is why Make can already ask the
// fake for its URL.
class TokenServiceTest : public ::testing::Test {
 protected:
  TokenServiceTest() { Make(); }
  // Replaces clock and service together, so no cached token, remembered refusal or advanced time
  // passes from one table row to the next. The fake is kept; its state has to be reset separately.
  void Make() {
    clock = std::make_shared<base::FakeClock>();
    svc = std::make_unique<TokenService>(
        TokenServiceOptions{10s, fake.SecurityURL(), "https://api-cpe.test:8443", "https://api-sire.test", clock});
  }
  base::Context ctx = base::Context::Background();
  SunatFake fake;
  std::shared_ptr<base::FakeClock> clock;
  std::unique_ptr<TokenService> svc;
};

// Runs one sign-in per row and checks the expiry and RUC taken from the answer, or the error
// message, together with the scopes that were asked for.
TEST_F(TokenServiceTest, TokenAnswers) {
  // The fixture gives the first URL without a trailing slash, yet the scope is expected with one;
  // the second scope is expected exactly as its URL was given.
  const std::string cpe = "https://api-cpe.test:8443/", sire = "https://api-sire.test";
  struct Case {
    const char* what;
    SunatCredentials creds;
    std::vector<FakeResponse> answers;
    std::vector<std::string> scopes;  // scopes asked, in order
    const char* err;                  // whole message; nullptr: ok
    // Seconds since the epoch. Rows that expect an error put 0 here and it is not read.
    int64_t expires_at;
    const char* ruc;
  };
  // A well-formed token for a RUC other than the one in Creds(), which has to be turned down even
  // though SUNAT answered 200.
  const std::string other = JWT({{"userdata", {{"numRUC", "20999999999"}}}, {"exp", kNow + 7200}});
  // The token's own exp wins over expires_in: the first row expects kNow + 7200 although the
  // answer says 3600. A JWT without exp gets 3600 s even when expires_in says 60. A string that is
  // not a readable JWT falls back to expires_in, and to 3600 s when that is 0. An exp of
  // 20000000000000 is held to kNow + kTenYears = 2082795120.
  const std::vector<Case> cases = {
      {"JWT with exp and userdata RUC, credentials RUC with dashes",
       Creds("20-10006660-3"),
       {SunatFake::TokenAnswer(JWT({{"userdata", {{"numRUC", "20100066603"}}}, {"exp", kNow + 7200}}), 3600)},
       {cpe},
       nullptr,
       kNow + 7200,
       "20100066603"},
      {"JWT without exp lasts one hour",
       Creds(),
       {SunatFake::TokenAnswer(JWT({{"numRUC", "20100066603"}}), 60)},
       {cpe},
       nullptr,
       kNow + 3600,
       "20100066603"},
      {"RUC from an 11-character sub",
       Creds(),
       {SunatFake::TokenAnswer(JWT({{"sub", "20100066603"}, {"exp", kNow + 900}}))},
       {cpe},
       nullptr,
       kNow + 900,
       "20100066603"},
      {"not a JWT: expires_in",
       Creds(),
       {SunatFake::TokenAnswer("opaco", 600)},
       {cpe},
       nullptr,
       kNow + 600,
       "20100066603"},
      {"not a JWT, no expires_in",
       Creds(),
       {SunatFake::TokenAnswer("a.b", 0)},
       {cpe},
       nullptr,
       kNow + 3600,
       "20100066603"},
      // Claims far in the future are held to ten years (and past ones to
      // now) instead of overflowing the clock's nanoseconds.
      {"JWT exp past year 2262",
       Creds(),
       {SunatFake::TokenAnswer(JWT({{"sub", "20100066603"}, {"exp", 20000000000000}}))},
       {cpe},
       nullptr,
       kNow + kTenYears,
       "20100066603"},
      {"JWT exp as a huge float",
       Creds(),
       {SunatFake::TokenAnswer(JWT({{"sub", "20100066603"}, {"exp", 1e300}}))},
       {cpe},
       nullptr,
       kNow + kTenYears,
       "20100066603"},
      {"JWT exp already past",
       Creds(),
       {SunatFake::TokenAnswer(JWT({{"sub", "20100066603"}, {"exp", kNow - 50}}))},
       {cpe},
       nullptr,
       kNow,
       "20100066603"},
      {"expires_in past year 2262",
       Creds(),
       {SunatFake::TokenAnswer("opaco", std::numeric_limits<int64_t>::max())},
       {cpe},
       nullptr,
       kNow + kTenYears,
       "20100066603"},
      {"JWT with a payload that is not Base64",
       Creds(),
       {SunatFake::TokenAnswer("a.%%%.c", 120)},
       {cpe},
       nullptr,
       kNow + 120,
       "20100066603"},
      {"token for another RUC",
       Creds(),
       {SunatFake::TokenAnswer(other)},
       {cpe},
       "SUNAT emitió un token para el RUC 20999999999, distinto de la empresa activa 20100066603",
       0,
       nullptr},
      {"401 on the first scope, 200 on the second",
       Creds(),
       {SunatFake::Status(401, R"({"error":"invalid_scope"})"), SunatFake::TokenAnswer("segundo", 600)},
       {cpe, sire},
       nullptr,
       kNow + 600,
       "20100066603"},
      {"400 then 400 gives the first message",
       Creds(),
       {SunatFake::Status(400, R"({"error":"invalid_scope","error_description":"alcance invalido"})"),
        SunatFake::Status(400, R"({"error":"otra"})")},
       {cpe, sire},
       "SUNAT rechazó la autenticación (HTTP 400): alcance invalido",
       0,
       nullptr},
      // A refused client or grant is refused whatever the scope: the other
      // one would only send the password once more.
      {"401 invalid_client is not retried with the other scope",
       Creds(),
       {SunatFake::Status(401, R"({"error":"invalid_client","error_description":"cliente invalido"})"),
        SunatFake::TokenAnswer("segundo", 600)},
       {cpe},
       "SUNAT rechazó la autenticación (HTTP 401): cliente invalido",
       0,
       nullptr},
      {"400 invalid_grant is not retried with the other scope",
       Creds(),
       {SunatFake::Status(400, R"({"error":"invalid_grant"})"), SunatFake::TokenAnswer("segundo", 600)},
       {cpe},
       "SUNAT rechazó la autenticación (HTTP 400): invalid_grant",
       0,
       nullptr},
      {"500 is not retried with the other scope",
       Creds(),
       {SunatFake::Status(500, "caido")},
       {cpe},
       "SUNAT rechazó la autenticación (HTTP 500): caido",
       0,
       nullptr},
      {"message member",
       Creds(),
       {SunatFake::Status(403, R"({"message":"bloqueado"})")},
       {cpe},
       "SUNAT rechazó la autenticación (HTTP 403): bloqueado",
       0,
       nullptr},
      {"answer echoing the secrets",
       Creds(),
       {SunatFake::Status(
           403, R"({"error_description":"usuario MODDATOS clave cl@ve s3creta secreto s3cr3t%2B%2Fx no valido"})")},
       {cpe},
       "SUNAT rechazó la autenticación (HTTP 403): usuario MODDATOS clave **** secreto **** no valido",
       0,
       nullptr},
      {"200 that is not JSON",
       Creds(),
       {SunatFake::Status(200, "<html>")},
       {cpe},
       "error decodificando respuesta de token JSON: ",
       0,
       nullptr},
      {"200 without access_token",
       Creds(),
       {SunatFake::Status(200, R"({"token_type":"Bearer"})")},
       {cpe},
       "la respuesta de SUNAT no contiene access_token",
       0,
       nullptr},
      {"answer over the 1 MiB cap",
       Creds(),
       {SunatFake::Status(200, std::string(2u << 20, ' '))},
       {cpe},
       "error leyendo respuesta de SUNAT: ",
       0,
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The request count below must cover this row alone, so the fake starts over before a new
    // service is made.
    fake.security().Reset();
    Make();
    fake.ScriptToken("cid", tc.answers);
    auto r = svc->RequestNewToken(ctx, tc.creds);
    auto got = fake.TokenRequests();
    // The exact count matters as much as the scopes: rows that list one scope but script two
    // answers fail here if the service went on to the second scope. It also has to stop the test
    // on a mismatch, because the loop below indexes scopes by the requests received.
    ASSERT_EQ(got.size(), tc.scopes.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Param("scope"), tc.scopes[i]);
    if (tc.err) {
      ASSERT_FALSE(r.has_value());
      // rfind from position 0 matches at the start or not at all, so err is compared as a prefix.
      // Rows whose text ends in ": " leave the rest open, since it comes from the parser or the
      // transport.
      EXPECT_EQ(r.error().message().rfind(tc.err, 0), 0u) << r.error().message();
      EXPECT_EQ(svc->GetTokenInfo().dump(), R"({"active":false})");  // nothing cached
      // A failed sign-in must not adopt the credentials either, or a later renewal would work with
      // ones that never gave a token.
      EXPECT_EQ(svc->GetCredentials(), SunatCredentials{});
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(r->ExpiresAt.time_since_epoch()).count(), tc.expires_at);
    EXPECT_EQ(r->RUC, tc.ruc);
    // The credentials are kept as they were given: in the first row they still hold
    // "20-10006660-3", while the token's RUC is the plain "20100066603".
    EXPECT_EQ(svc->GetCredentials(), tc.creds);
  }
}

// SUNAT's sentence keeps its words whatever the secrets are; an echoed
// secret is masked whole, and nothing of it shows.
TEST_F(TokenServiceTest, EchoedSecretsAreMaskedAndSunatWordsKept) {
  // Contains "clave" and "SOL" as ordinary words, which two of the rows below also use as the
  // password.
  const std::string refused = "Usuario o clave SOL incorrectos";
  struct Case {
    const char* password;
    const char* secret;
    std::string said;      // SUNAT's error_description
    std::string sentence;  // what a person reads
  };
  // Finding the password as a whole word is not enough to mask it: with the password "SOL" the
  // usual sentence stays intact. An echo after a colon, inside quotes or after '=' is masked.
  // "Segura20261" stays because the extra digit makes it a different word from "Segura2026". The
  // last row echoes the password percent-encoded, and it is masked in that form too.
  const std::vector<Case> cases = {
      {"mala", "s", refused, refused},
      {"clave", "ave", refused, refused},
      {"SOL", "s3cr3t-largo", refused, refused},
      {"mala", "s", "Clave SOL incorrecta: mala", "Clave SOL incorrecta: ****"},
      {"mala", "s", "la clave 'mala' no es válida", "la clave '****' no es válida"},
      {"mala", "s", "datos recibidos: password=mala secreto=s", "datos recibidos: password=**** secreto=****"},
      {"Segura2026", "s", "Usuario o clave SOL incorrectos (Segura2026)", "Usuario o clave SOL incorrectos (****)"},
      {"Segura2026", "s", "Usuario o clave SOL incorrectos: Segura20261",
       "Usuario o clave SOL incorrectos: Segura20261"},
      {"clave ñandú", "x", "Clave clave ñandú rechazada", "Clave **** rechazada"},
      {"a+b/c=d!", "x", "clave recibida=a%2Bb%2Fc%3Dd%21", "clave recibida=****"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.said + " / " + tc.password);
    fake.security().Reset();
    Make();
    // The answer has no "error" member, so the sentence shown can come from error_description
    // alone.
    fake.ScriptToken(
        "cid", {SunatFake::Status(401, nlohmann::json{{"error_description", tc.said}}.dump(), "application/json")});
    SunatCredentials creds = Creds();
    creds.ClaveSOL = tc.password;
    creds.ClientSecret = tc.secret;
    auto r = svc->RequestNewToken(ctx, creds);
    ASSERT_FALSE(r.has_value());
    // The service's error and a direct call of Redact must agree, which ties the text a person
    // reads to the function that masks it.
    EXPECT_EQ(r.error().sentence(), tc.sentence);
    EXPECT_EQ(Redact(tc.said, creds), tc.sentence);
  }
}

// The client id holds a space and a slash, so it has to be escaped differently in the URL path and
// in the form body.
TEST_F(TokenServiceTest, RequestForm) {
  fake.ScriptToken("c id/1", {SunatFake::TokenAnswer("opaco")});
  ASSERT_TRUE(svc->RequestNewToken(ctx, Creds("20100066603", "c id/1")).has_value());
  auto got = fake.TokenRequests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, SunatFake::TokenPath("c id/1"));  // the fake hands over the decoded path
  EXPECT_EQ(got[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_NE(got[0].Header("User-Agent").find("2.0"), std::string::npos);
  // The whole body is compared, so the order of the fields counts as well. A space becomes '+' and
  // a real '+' becomes %2B. The username is the RUC directly followed by the SOL user: 20100066603
  // and MODDATOS.
  EXPECT_EQ(got[0].body,
            "client_id=c+id%2F1&client_secret=s3cr3t%2B%2Fx&grant_type=password&password=cl%40ve+s3creta"
            "&scope=https%3A%2F%2Fapi-cpe.test%3A8443%2F&username=20100066603MODDATOS");
}

// Each part dropped in turn, or only spaces: neither a sign-in nor a
// renewal sends anything to SUNAT.
TEST_F(TokenServiceTest, MissingCredentials) {
  constexpr const char* kClient = "debe ingresar Client ID y Client Secret de SUNAT";
  constexpr const char* kSOL = "debe ingresar RUC, Usuario SOL y Clave SOL";
  // Pointers to members let one loop blank a different field in each round while the rest of
  // Creds() stays filled in.
  const struct {
    const char* name;
    std::string SunatCredentials::*part;
    const char* want;
  } parts[] = {
      {"ruc", &SunatCredentials::RUC, kSOL},
      {"usuarioSol", &SunatCredentials::UsuarioSOL, kSOL},
      {"claveSol", &SunatCredentials::ClaveSOL, kSOL},
      {"clientId", &SunatCredentials::ClientID, kClient},
      {"clientSecret", &SunatCredentials::ClientSecret, kClient},
  };
  // Nothing has been set on the service yet, so a renewal has no credentials to work with.
  EXPECT_EQ(svc->GetValidToken(ctx).error().message(), "no hay credenciales configuradas para renovar el token");
  for (const auto& [name, part, want] : parts) {
    // The second value shows that a part made of spaces and tabs counts as missing, just like an
    // empty one.
    for (const char* blank : {"", " \t "}) {
      SunatCredentials c = Creds();
      c.*part = blank;
      SCOPED_TRACE(std::string(name) + "=\"" + blank + "\"");
      EXPECT_EQ(svc->RequestNewToken(ctx, c).error().message(), want);
      // Incomplete credentials can be set without an error; it is the renewal that turns them
      // down, with the same message as when none were set at all.
      svc->SetCredentials(c);
      EXPECT_EQ(svc->GetValidToken(ctx).error().message(), "no hay credenciales configuradas para renovar el token");
    }
  }
  // Five parts with two blanks each make ten rounds of one sign-in and one renewal. With the
  // renewal before the loop that is 21 calls, and none may reach the fake.
  EXPECT_TRUE(fake.TokenRequests().empty());
}

// Follows one token through caching, renewal, invalidation and expiry. The order of the steps
// matters, because the clock and the request count carry on from one step to the next.
TEST_F(TokenServiceTest, SafetyMarginAndLifecycle) {
  // The first token expires at kNow + 301, one second beyond the 300 s margin. The second has
  // another exp and an extra claim, so the two strings differ and the test can tell which one it
  // was given.
  fake.ScriptToken("cid", {SunatFake::TokenAnswer(JWT({{"numRUC", "20100066603"}, {"exp", kNow + 301}})),
                           SunatFake::TokenAnswer(JWT({{"numRUC", "20100066603"}, {"exp", kNow + 3600}, {"n", 2}}))});
  auto first = svc->RequestNewToken(ctx, Creds());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(svc->GetValidToken(ctx).value(), first->AccessToken);  // 301 s left
  EXPECT_EQ(fake.TokenRequests().size(), 1u);

  // Activating the credentials that are already active hands back the cached token. The count of 2
  // after the renewal below shows that this step sent nothing.
  auto [same, ok] = svc->ActivateCredentials(Creds());
  EXPECT_TRUE(ok);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->AccessToken, first->AccessToken);

  clock->Advance(1s);  // exactly 300 s left: renewed
  auto second = svc->GetValidToken(ctx);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, first->AccessToken);
  EXPECT_EQ(fake.TokenRequests().size(), 2u);

  // Invalidation goes by the token's text. A string that is not the cached token leaves the cache
  // alone, so a late complaint about an old token cannot throw away its replacement.
  svc->InvalidateToken("otro");
  EXPECT_EQ(svc->GetValidToken(ctx).value(), *second);
  EXPECT_EQ(fake.TokenRequests().size(), 2u);

  auto info = svc->GetTokenInfo();
  EXPECT_EQ(info["active"], true);
  // The second token runs to kNow + 3600 and the clock has moved one second, which leaves 3599.
  EXPECT_EQ(info["remaining_seconds"], 3599);
  EXPECT_EQ(info["ruc"], "20100066603");
  EXPECT_EQ(info["token_type"], "Bearer");
  clock->Advance(3600s);
  info = svc->GetTokenInfo();
  EXPECT_EQ(info["active"], false);
  // The clock is now at kNow + 3601, one second past the expiry. The remaining time goes negative
  // and is not held at zero.
  EXPECT_EQ(info["remaining_seconds"], -1);

  svc->InvalidateToken(*second);
  EXPECT_TRUE(svc->GetValidToken(ctx).has_value());
  EXPECT_EQ(fake.TokenRequests().size(), 3u);
  // A forced refresh sends a request of its own even straight after a renewal that succeeded.
  EXPECT_TRUE(svc->ForceRefresh(ctx).has_value());
  EXPECT_EQ(fake.TokenRequests().size(), 4u);

  // Same RUC but another client id: the token obtained with the old id must not be handed over,
  // and the token info must not go on showing it as active.
  auto [none, ok2] = svc->ActivateCredentials(Creds("20100066603", "otro-id"));
  EXPECT_FALSE(ok2);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(svc->GetTokenInfo().dump(), R"({"active":false})");
  svc->ClearActiveCompany();
  EXPECT_EQ(svc->GetCredentials(), SunatCredentials{});
}

// SUNAT's refusal of a company's credentials is remembered until a token is
// issued for it or new credentials are saved; other failures are not one.
TEST_F(TokenServiceTest, RefusedCredentialsAreRemembered) {
  const FakeResponse refused =
      SunatFake::Status(401, R"({"error_description":"Usuario o clave SOL incorrectos"})", "application/json");
  // The answers are used up in this order: two by the first renewal, one per scope; two by the
  // explicit request further down; the 503 by the next renewal, which does not go on to the second
  // scope; and the token by the last request. A change in how often the service asks shifts every
  // later step.
  fake.ScriptToken("cid", {refused, refused, refused, refused, SunatFake::Status(503, "ocupado"),
                           SunatFake::TokenAnswer(JWT({{"numRUC", "20100066603"}, {"exp", kNow + 3600}}))});
  svc->ActivateCredentials(Creds());
  EXPECT_FALSE(svc->GetValidToken(ctx).has_value());  // both scopes refused
  EXPECT_TRUE(svc->CredentialsRefused("20100066603"));
  EXPECT_FALSE(svc->CredentialsRefused("20100066604"));
  // The flag describes the active credentials, so it appears here and goes away below once other
  // credentials are activated for the same RUC.
  EXPECT_EQ(svc->GetTokenInfo().dump(), R"({"active":false,"credentials_refused":true})");
  // Other credentials for the same RUC are not the ones refused.
  svc->ActivateCredentials(Creds("20100066603", "otro"));
  EXPECT_EQ(svc->GetTokenInfo().dump(), R"({"active":false})");
  // Activating the refused credentials again must not wipe the memory of the refusal. The explicit
  // request that follows is sent all the same.
  svc->ActivateCredentials(Creds());
  EXPECT_FALSE(svc->RequestNewToken(ctx, Creds()).has_value());  // refused again
  EXPECT_TRUE(svc->CredentialsRefused("20100066603"));
  svc->ForgetRefusal("20100066603");  // new credentials saved
  EXPECT_FALSE(svc->CredentialsRefused("20100066603"));
  // SUNAT not answering says nothing of the credentials.
  EXPECT_FALSE(svc->GetValidToken(ctx).has_value());
  EXPECT_FALSE(svc->CredentialsRefused("20100066603"));
  // Runs on the last scripted answer, and the token it brings makes the active credentials usable
  // again.
  ASSERT_TRUE(svc->RequestNewToken(ctx, Creds()).has_value());
  EXPECT_EQ(svc->GetTokenInfo()["active"], true);
}

// SUNAT blocks a SOL user after a few failed sign-ins: a refused password
// is sent again only when the person asks for a new token or the
// credentials change.
TEST_F(TokenServiceTest, RefusedPasswordIsNotSentAgain) {
  const FakeResponse refused = SunatFake::Status(
      401, R"({"error":"invalid_grant","error_description":"Usuario o clave SOL incorrectos"})", "application/json");
  fake.ScriptToken("cid", {refused});
  // Counts all the requests since the test began, so the numbers below only ever grow.
  auto sent = [&] { return fake.TokenRequests().size(); };
  svc->ActivateCredentials(Creds());
  // The grant itself was refused: the other scope is not tried with it.
  EXPECT_FALSE(svc->GetValidToken(ctx).has_value());
  EXPECT_EQ(sent(), 1u);
  // The stored refusal is SUNAT's own sentence, without the HTTP prefix that the error message
  // carries.
  EXPECT_EQ(svc->Refusal(Creds()), std::optional<std::string>("Usuario o clave SOL incorrectos"));

  std::vector<std::thread> callers;
  // Four threads make five calls each, alternating GetValidToken (j = 0, 2, 4) and ForceRefresh (j
  // = 1, 3). All 20 have to fail from memory, with the refusal error and a sentence to show. The
  // threads only add to the counter; the checks wait until they have been joined.
  std::atomic<int> refusedBefore{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto t = j % 2 ? svc->ForceRefresh(ctx) : svc->GetValidToken(ctx);
        if (!t && t.error().Is(sunat::ErrCredentialsRefused()) && !t.error().sentence().empty()) ++refusedBefore;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(refusedBefore.load(), 20);
  // Still the single request from before the threads: a forced refresh respects a remembered
  // refusal as well.
  EXPECT_EQ(sent(), 1u);

  // RequestNewToken is the way for a person to insist, so it goes past the remembered refusal and
  // is refused anew. The renewal after it must again stay silent.
  EXPECT_FALSE(svc->RequestNewToken(ctx, Creds()).has_value());  // asked again: one more try
  EXPECT_EQ(sent(), 2u);
  EXPECT_FALSE(svc->GetValidToken(ctx).has_value());
  EXPECT_EQ(sent(), 2u);

  // Other credentials for the company are asked about.
  SunatCredentials fixed = Creds();
  // The password alone changes, which shows that a refusal belongs to the full set of credentials
  // and not just to the RUC.
  fixed.ClaveSOL = "nueva";
  EXPECT_FALSE(svc->Refusal(fixed).has_value());
  svc->ActivateCredentials(fixed);
  EXPECT_FALSE(svc->GetValidToken(ctx).has_value());
  EXPECT_EQ(sent(), 3u);
  EXPECT_FALSE(svc->GetValidToken(ctx).has_value());
  EXPECT_EQ(sent(), 3u);
  // The same ones saved again are too.
  svc->ForgetRefusal("20100066603");
  // From here the fake has to accept the sign-in. The new script must be in place before the
  // renewal, or the password would be refused once more.
  fake.ScriptToken("cid", {SunatFake::TokenAnswer(JWT({{"numRUC", "20100066603"}, {"exp", kNow + 3600}}))});
  EXPECT_TRUE(svc->GetValidToken(ctx).has_value());
  EXPECT_EQ(sent(), 4u);
}

// A refusal met while asking about another company (a detached service)
// is the workspace's too: neither sends that password again until it is
// saved anew.
TEST_F(TokenServiceTest, DetachedServicesShareTheRefusals) {
  fake.ScriptToken("cid", {SunatFake::Status(400, R"({"error":"invalid_grant","error_description":"Clave errada"})",
                                             "application/json")});
  // The detached service keeps its own credentials and token but shares the record of refusals
  // with svc.
  auto other = svc->Detached(5s);
  EXPECT_FALSE(other->RequestNewToken(ctx, Creds()).has_value());
  EXPECT_EQ(fake.TokenRequests().size(), 1u);
  // svc has sent nothing itself; it knows of the refusal only through the shared record.
  EXPECT_EQ(svc->Refusal(Creds()), std::optional<std::string>("Clave errada"));
  EXPECT_TRUE(svc->CredentialsRefused("20100066603"));
  svc->ActivateCredentials(Creds());
  auto t = svc->GetValidToken(ctx);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Is(sunat::ErrCredentialsRefused()));
  // The failed renewal shows the fixed sentence for a password that was refused earlier, while
  // Refusal() still gives SUNAT's own words.
  EXPECT_EQ(t.error().sentence(), kRefusedBeforeSentence);
  // A service detached after the refusal sees it as well, so the record is shared and not copied
  // at the moment of detaching an earlier one.
  EXPECT_EQ(svc->Detached(5s)->Refusal(Creds()), std::optional<std::string>("Clave errada"));
  EXPECT_EQ(fake.TokenRequests().size(), 1u);
  // Without a sentence of SUNAT's own, the refusal keeps the general one.
  fake.ScriptToken("cid2", {SunatFake::Status(401, "{}", "application/json")});
  EXPECT_FALSE(other->RequestNewToken(ctx, Creds("20100066604", "cid2")).has_value());
  // An empty JSON object offers no description to quote, so the stored sentence is the service's
  // general one. value_or keeps the check from reading an absent value.
  EXPECT_NE(svc->Refusal(Creds("20100066604", "cid2")).value_or("").find("SUNAT rechazó"), std::string::npos);
  svc->ForgetRefusal("20100066603");
  // Forgetting through svc clears what the detached service sees too, so new credentials saved in
  // one place count everywhere.
  EXPECT_FALSE(other->Refusal(Creds()).has_value());
}

// A token issued to a detached service serves the next question about the
// same credentials while it has more than the margin left, from any service
// of the workspace; a token SUNAT turned away does not.
TEST_F(TokenServiceTest, IssuedTokensAreReusedWithinTheirLife) {
  // Issued tokens last 3600 s counted from the fake clock's start, so the clock can be moved to an
  // exact remaining life below.
  fake.AutoIssueTokens(3600, kNow);
  auto first = svc->Detached(5s);
  ASSERT_TRUE(first->RequestNewToken(ctx, Creds()).has_value());
  // The client id is part of the match: the same RUC with another id finds nothing to reuse.
  EXPECT_FALSE(svc->Detached(5s)->Reuse(Creds("20100066603", "otro")).has_value());
  auto again = svc->Detached(5s)->Reuse(Creds());
  ASSERT_TRUE(again.has_value());
  auto second = svc->Detached(5s);
  ASSERT_TRUE(second->Reuse(Creds()).has_value());
  // Reuse also takes the token into the service that asked, so its GetValidToken answers with the
  // same string and the request count stays at 1.
  EXPECT_EQ(second->GetValidToken(ctx).value_or(""), again->AccessToken);
  EXPECT_EQ(fake.TokenRequests().size(), 1u);

  // Invalidating on one detached service withdraws the token from the shared store, so svc cannot
  // pick it up either.
  second->InvalidateToken(again->AccessToken);
  EXPECT_FALSE(svc->Reuse(Creds()).has_value());
  ASSERT_TRUE(svc->RequestNewToken(ctx, Creds()).has_value());
  // Leaves exactly the safety margin. Reuse needs more than the margin, so this boundary already
  // counts as too late.
  clock->Advance(std::chrono::seconds(3600) - TokenService::kSafetyMargin);
  EXPECT_FALSE(svc->Detached(5s)->Reuse(Creds()).has_value());
  EXPECT_EQ(fake.TokenRequests().size(), 2u);
}

// Eight callers ask for a token at once while none is cached; a single request has to serve them
// all.
TEST_F(TokenServiceTest, ConcurrentCallersShareOneRenewal) {
  // Every request is slow, so all callers arrive while the first is in flight.
  std::atomic<int> hits{0};
  fake.security().Handle("POST", "/v1/clientessol/*", [&](const fakes::FakeRequest&) {
    ++hits;
    // Every answer would carry the same token, so equal strings alone prove little; the hit count
    // at the end is the real check.
    FakeResponse r = SunatFake::TokenAnswer(JWT({{"numRUC", "20100066603"}, {"exp", kNow + 3600}}));
    r.delay = 300ms;
    return r;
  });
  svc->SetCredentials(Creds());
  std::vector<std::future<base::Result<std::string>>> results;
  for (int i = 0; i < 8; ++i) {
    // The explicit launch policy gives each call its own thread. A deferred call would not run
    // until get(), one after the other, and the callers would never overlap.
    results.push_back(std::async(std::launch::async, [&] { return svc->GetValidToken(ctx); }));
  }
  std::string token;
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    if (token.empty()) token = *r;
    EXPECT_EQ(*r, token);
  }
  EXPECT_EQ(hits.load(), 1);
}

// Switches company while the old company's request is held open in the fake, then checks that the
// waiting caller does not receive the old company's token.
TEST_F(TokenServiceTest, CompanySwitchDuringRenewal) {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, switched = false;
  fake.security().Handle("POST", SunatFake::TokenPath("id-a"), [&](const fakes::FakeRequest&) {
    std::unique_lock lk(mu);
    arrived = true;
    cv.notify_all();
    // The wait is limited to 10 s so that a test that stops early does not leave the server thread
    // blocked for good.
    cv.wait_for(lk, 10s, [&] { return switched; });
    return SunatFake::TokenAnswer(JWT({{"numRUC", "20100066603"}, {"exp", kNow + 3600}, {"c", "a"}}));
  });
  // The "c" claim and the RUC make the two companies' tokens different strings, so the final
  // comparison shows whose token came back.
  const std::string tokenB = JWT({{"numRUC", "20600000001"}, {"exp", kNow + 3600}, {"c", "b"}});
  fake.ScriptToken("id-b", {SunatFake::TokenAnswer(tokenB)});

  svc->SetCredentials(Creds("20100066603", "id-a"));
  auto pending = std::async(std::launch::async, [&] { return svc->GetValidToken(ctx); });
  {
    std::unique_lock lk(mu);
    // The switch must not happen until the request is known to be in flight; otherwise the renewal
    // could start with the new credentials and the test would prove nothing.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return arrived; }));
  }
  // The lock is free while the request is in flight: these return at once.
  svc->SetCredentials(Creds("20600000001", "id-b"));
  EXPECT_EQ(svc->GetCredentials().RUC, "20600000001");
  {
    // The flag is set under the mutex, so the handler cannot check it and then miss the
    // notification before it goes to sleep.
    std::lock_guard lk(mu);
    switched = true;
  }
  cv.notify_all();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The caller began under the first company and ends up with the second one's token: the answer
  // that arrived for replaced credentials is not handed on, and a sign-in with the current ones
  // takes its place.
  EXPECT_EQ(*r, tokenB);
  EXPECT_EQ(svc->GetTokenInfo()["ruc"], "20600000001");
}

// A renewal already in flight may bring back the very token SUNAT refused:
// a forced refresh starts its own instead of joining it.
TEST_F(TokenServiceTest, ForcedRefreshDuringARenewalStartsItsOwn) {
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, release = false;
  std::atomic<int> hits{0};
  const std::string fresh = JWT({{"numRUC", "20100066603"}, {"exp", kNow + 3600}, {"n", "forzado"}});
  fake.security().Handle("POST", SunatFake::TokenPath("cid"), [&](const fakes::FakeRequest&) {
    // The first request is the slow renewal and waits for release. Any later one is answered at
    // once with the token the forced refresh is expected to return.
    if (++hits > 1) return SunatFake::TokenAnswer(fresh);
    std::unique_lock lk(mu);
    arrived = true;
    cv.notify_all();
    cv.wait_for(lk, 20s, [&] { return release; });
    return SunatFake::TokenAnswer(JWT({{"numRUC", "20100066603"}, {"exp", kNow + 3600}, {"n", "lento"}}));
  });
  svc->SetCredentials(Creds());
  auto renewal = std::async(std::launch::async, [&] { return svc->GetValidToken(ctx); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return arrived; }));
  }
  // Run on a thread of its own, because a refresh that joined the renewal would block the test
  // before it could release the handler.
  auto forced = std::async(std::launch::async, [&] { return svc->ForceRefresh(ctx); });
  // Ten seconds is well short of the handler's 20 s limit, so a refresh that had joined the
  // renewal would still be waiting here. The result is kept and asserted only after the release,
  // since futures from std::async block in their destructors until the call ends.
  const bool forcedAlone = forced.wait_for(10s) == std::future_status::ready;
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(forcedAlone) << "the forced refresh waited for the renewal in flight";
  auto r = forced.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, fresh);
  // One request for the held renewal and one for the forced refresh, with no further retry.
  EXPECT_EQ(hits.load(), 2);
  ASSERT_EQ(renewal.wait_for(20s), std::future_status::ready);
  // The held renewal must still end well. Which token it returns is left open.
  EXPECT_TRUE(renewal.get().has_value());
}

// Once SUNAT's headers are in, a failure is one of reading its answer, not
// of the connection.
TEST(TokenServiceTransportTest, AnswerCutAfterTheHeadersIsAReadFailure) {
  using fakes::RawServer;
  struct Case {
    const char* what;
    RawServer::Mode mode;
    std::string answer;
    const char* prefix;
  };
  // The first answer announces 200 bytes and closes after a few, so the failure falls in the body.
  // The second sends nothing at all, so no headers ever arrive and it counts as a connection
  // failure.
  const Case cases[] = {
      {"body cut short", RawServer::Mode::kAnswerAndClose,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n{\"access_token\":\"ab",
       "error leyendo respuesta de SUNAT: "},
      {"closed before any answer", RawServer::Mode::kAnswerAndClose, "", "error de conexión con SUNAT OAuth2: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    RawServer raw(tc.mode, tc.answer);
    TokenService svc(TokenServiceOptions{10s, raw.URL(), "https://api-cpe.test:8443", "https://api-sire.test",
                                         std::make_shared<base::FakeClock>()});
    auto r = svc.RequestNewToken(base::Context::Background(), Creds());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind(tc.prefix, 0), 0u) << r.error().message();
    // The client secret travels in the request body, and no failure message may repeat it.
    EXPECT_EQ(r.error().message().find("s3cr3t"), std::string::npos);
  }
}

// The options start-up builds from the hosts table.
TokenServiceOptions optionsFor(const net::Hosts& hosts) {
  // Members not named here keep the defaults of TokenServiceOptions, among them the clock.
  return TokenServiceOptions{.security_url = hosts.URL(net::Host::kSunatSecurity),
                             .cpe_api_url = hosts.URL(net::Host::kSunatAPI),
                             .sire_api_url = hosts.URL(net::Host::kSunatSIRE)};
}

// Checks that addresses overridden by variables reach both the sign-in URL and the scopes, and
// that the rest fall back to the built-in hosts.
TEST(TokenServiceSettingsTest, HostsFromEnvironment) {
  SunatFake fake;
  fake.AutoIssueTokens(3600);
  const std::string security = fake.SecurityURL();
  // An empty string stands for a variable that is not set. The SIRE host gets one and keeps its
  // public address.
  const net::Hosts hosts = net::Hosts::FromVariables([&](std::string_view name) -> std::string {
    if (name == "QUORVANE_SUNAT_SECURITY_URL") return security;
    if (name == "QUORVANE_SUNAT_API_URL") return "http://127.0.0.1:9001";
    return {};
  });
  TokenService svc(optionsFor(hosts));
  EXPECT_EQ(svc.CPEScope(), "https://127.0.0.1:9001/");
  EXPECT_EQ(svc.SIREScope(), "https://api-sire.sunat.gob.pe");
  auto t = svc.RequestNewToken(base::Context::Background(), Creds());
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->RUC, "20100066603");
  // With no variables at all, the CPE scope is built from the public host.
  EXPECT_EQ(TokenService(optionsFor(net::Hosts())).CPEScope(), "https://api-cpe.sunat.gob.pe/");
}

// Gives the RUC at two levels with different values, so the result shows which one is preferred:
// "2" from userdata wins over the top-level "1".
TEST(ParseJWTTest, Cases) {
  auto ok = ParseJWT(JWT({{"sub", "x"},
                          {"numRUC", "1"},
                          {"clientId", "c"},
                          {"exp", 5},
                          {"nbf", 1},
                          {"iat", 2},
                          {"userdata", {{"numRUC", "2"}, {"usuarioSOL", "U"}, {"nombres", "N"}}}}));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->Exp, 5);
  EXPECT_EQ(ok->GetRUC(), "2");
  EXPECT_EQ(ok->UserData.UsuarioSOL, "U");
  // One row per stage at which parsing can stop: the count of parts, then Base64, then JSON. The
  // messages of the last two stages end in a colon and are compared up to there, as the decoder's
  // detail follows.
  const std::pair<std::string, const char*> bad[] = {
      {"a.b", "formato de JWT inválido: debe tener 3 partes separadas por punto"},
      {"a.b.c.d", "formato de JWT inválido: debe tener 3 partes separadas por punto"},
      {"a.%%.c", "error decodificando payload base64 del JWT: "},
      {"a." + SunatFake::Base64Std("no json") + ".c", "error deserializando payload JSON del JWT: "},
  };
  for (const auto& [tok, want] : bad) {
    auto r = ParseJWT(tok);
    ASSERT_FALSE(r.has_value()) << tok;
    EXPECT_EQ(r.error().message().rfind(want, 0), 0u) << r.error().message();
  }
}

}  // namespace
}  // namespace qv::auth
