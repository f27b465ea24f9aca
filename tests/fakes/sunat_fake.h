#pragma once
// Loopback fakes of SUNAT's security (OAuth) API and voucher query API,
// built on FakeServer: scripted answers per path (with status sequences and
// delays), a token issuer that mints JWTs, and the log of what each API
// received. Point the clients at SecurityURL() and APIURL().

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_server.h"

namespace qv::fakes {

class SunatFake {
 public:
  SunatFake() = default;

  FakeServer& security() { return security_; }
  FakeServer& api() { return api_; }
  std::string SecurityURL() const { return security_.URL(); }
  std::string APIURL() const { return api_.URL(); }

  // ---- security API ----
  // "/v1/clientessol/<client id>/oauth2/token/"
  static std::string TokenPath(std::string_view client_id);
  // Answers every token request (any client id) with a fresh JWT for the
  // RUC at the start of "username", valid lifetime_s seconds from unix_now
  // (0: the real clock). Tokens are "<header>.<payload>.sig<N>".
  void AutoIssueTokens(int64_t lifetime_s = 3600, int64_t unix_now = 0);
  // Scripts the answers for one client id, in order (the last repeats).
  void ScriptToken(std::string_view client_id, std::vector<FakeResponse> answers);
  // Token requests received so far.
  std::vector<FakeRequest> TokenRequests() const;

  // ---- voucher query API ----
  // Every request must carry "Bearer " + token; others get 401.
  void RequireBearer(std::string token);
  // "/v1/contribuyente/consultacpe/comprobantes/<ruc>-<tipo>-<serie>-<numero>-<libro><suffix>"
  // with suffix "/01" (PDF), "/02" (XML), "/03" (CDR) or "" (description).
  static std::string VoucherPath(std::string_view ruc, std::string_view tipo, std::string_view serie,
                                 std::string_view numero, std::string_view libro, std::string_view suffix);
  // "/v1/contribuyente/controlcpe/consultaxml/<ruc>-<tipo>-<serie>-<numero>"
  static std::string FallbackPath(std::string_view ruc, std::string_view tipo, std::string_view serie,
                                  std::string_view numero);

  // ---- answers ----
  static FakeResponse Status(int status, std::string body = "", std::string content_type = "text/plain");
  static FakeResponse Bytes(std::string body, std::string content_type);
  // {"nomArchivo": name, "valArchivo": base64(content)}
  static FakeResponse JsonFile(std::string_view name, std::string_view content);
  // {"access_token": token, "token_type": "Bearer", "expires_in": expires_in}
  static FakeResponse TokenAnswer(std::string_view token, int64_t expires_in = 3600);
  // header.payload.signature with the payload JSON in URL-safe Base64.
  static std::string MakeJWT(std::string_view payload_json);

  static std::string Base64Std(std::string_view bytes);

 private:
  FakeServer security_;
  FakeServer api_;
  std::atomic<int64_t> issued_{0};
};

}  // namespace qv::fakes
