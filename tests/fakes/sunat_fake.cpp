/*
 * Puts SUNAT's token and voucher answers on two fake servers, one per API. Tokens come either from
 * a handler that mints one per request or from answers scripted for one client id, while a guard
 * on the voucher API checks the bearer header. The static helpers build the paths and answers that
 * tests script on those servers.
 */
#include "fakes/sunat_fake.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"

namespace qv::fakes {

std::string SunatFake::TokenPath(std::string_view client_id) {
  return "/v1/clientessol/" + std::string(client_id) + "/oauth2/token/";
}

void SunatFake::AutoIssueTokens(int64_t lifetime_s, int64_t unix_now) {
  // The handler keeps this for its counter, so the object must outlive any request it serves.
  security_.Handle("POST", "/v1/clientessol/*", [this, lifetime_s, unix_now](const FakeRequest& r) {
    if (r.Param("grant_type") != "password")
      return Status(400, R"({"error":"unsupported_grant_type"})", "application/json");
    // The first 11 characters become numRUC: "20100047213USUARIO1" gives "20100047213", and a
    // shorter username is used whole.
    std::string user = r.Param("username");
    // The real clock is read on each request, while a nonzero unix_now pins every token: 1000 with
    // a lifetime of 3600 gives iat 1000 and exp 4600.
    int64_t now =
        unix_now != 0
            ? unix_now
            : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // The count goes into the claims, so tokens minted for the same user in the same second still
    // differ.
    int64_t n = ++issued_;
    qv::base::Json claims = {{"sub", "user"}, {"numRUC", user.substr(0, 11)}, {"clientId", r.Param("client_id")},
                             {"iat", now},    {"exp", now + lifetime_s},      {"n", n}};
    return TokenAnswer(MakeJWT(claims.dump()), lifetime_s);
  });
}

void SunatFake::ScriptToken(std::string_view client_id, std::vector<FakeResponse> answers) {
  security_.Script("POST", TokenPath(client_id), std::move(answers));
}

// Filters by method alone, so POSTs that were refused with a 400 are included too.
std::vector<FakeRequest> SunatFake::TokenRequests() const {
  std::vector<FakeRequest> out;
  for (auto& r : security_.Received()) {
    if (r.method == "POST") out.push_back(r);
  }
  return out;
}

// Parts are joined unescaped: "20100047213", "01", "F001", "123", "2" and "/01" end the path in
// "20100047213-01-F001-123-2/01".
std::string SunatFake::VoucherPath(std::string_view ruc, std::string_view tipo, std::string_view serie,
                                   std::string_view numero, std::string_view libro, std::string_view suffix) {
  return "/v1/contribuyente/consultacpe/comprobantes/" + std::string(ruc) + "-" + std::string(tipo) + "-" +
         std::string(serie) + "-" + std::string(numero) + "-" + std::string(libro) + std::string(suffix);
}

std::string SunatFake::FallbackPath(std::string_view ruc, std::string_view tipo, std::string_view serie,
                                    std::string_view numero) {
  return "/v1/contribuyente/controlcpe/consultaxml/" + std::string(ruc) + "-" + std::string(tipo) + "-" +
         std::string(serie) + "-" + std::string(numero);
}

FakeResponse SunatFake::Status(int status, std::string body, std::string content_type) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

FakeResponse SunatFake::Bytes(std::string body, std::string content_type) {
  return Status(200, std::move(body), std::move(content_type));
}

FakeResponse SunatFake::JsonFile(std::string_view name, std::string_view content) {
  qv::base::Json j = {{"nomArchivo", std::string(name)}, {"valArchivo", base::Base64Encode(content)}};
  return Status(200, j.dump(), "application/json");
}

FakeResponse SunatFake::TokenAnswer(std::string_view token, int64_t expires_in) {
  qv::base::Json j = {{"access_token", std::string(token)}, {"token_type", "Bearer"}, {"expires_in", expires_in}};
  return Status(200, j.dump(), "application/json");
}

std::string SunatFake::MakeJWT(std::string_view payload_json) {
  // JWT segments use the URL alphabet without padding, so the payload {} becomes "e30" rather than
  // "e30=". Nothing is signed: the third segment is a fixed word.
  const base::Base64Options jwt{.alphabet = base::Base64Alphabet::kURL, .padding = false};
  return base::Base64Encode(std::string_view(R"({"alg":"RS256","typ":"JWT"})"), jwt) + "." +
         base::Base64Encode(payload_json, jwt) + ".sig";
}

void SunatFake::RequireBearer(std::string token) {
  // An empty optional lets the request through to its normal answer; a response ends it there. The
  // match is exact, including the case of "Bearer".
  api_.Guard([want = "Bearer " + std::move(token)](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.Header("Authorization") == want) return std::nullopt;
    return Status(401, R"({"msg":"token inválido"})", "application/json");
  });
}

std::string SunatFake::Base64Std(std::string_view bytes) { return base::Base64Encode(bytes); }

}  // namespace qv::fakes
