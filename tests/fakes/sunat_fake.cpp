#include "fakes/sunat_fake.h"

#include <chrono>
#include <nlohmann/json.hpp>

namespace qv::fakes {

namespace {

std::string Base64(std::string_view in, bool url) {
  static const char* std_alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static const char* url_alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* a = url ? url_alpha : std_alpha;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    out += a[(n >> 6) & 63];
    out += a[n & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    out += a[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace

std::string SunatFake::TokenPath(std::string_view client_id) {
  return "/v1/clientessol/" + std::string(client_id) + "/oauth2/token/";
}

void SunatFake::AutoIssueTokens(int64_t lifetime_s, int64_t unix_now) {
  security_.Handle("POST", "/v1/clientessol/*", [this, lifetime_s, unix_now](const FakeRequest& r) {
    if (r.Param("grant_type") != "password") return Status(400, R"({"error":"unsupported_grant_type"})", "application/json");
    std::string user = r.Param("username");
    int64_t now = unix_now != 0 ? unix_now
                                : std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
    int64_t n = ++issued_;
    nlohmann::ordered_json claims = {{"sub", "user"},
                                     {"numRUC", user.substr(0, 11)},
                                     {"clientId", r.Param("client_id")},
                                     {"iat", now},
                                     {"exp", now + lifetime_s},
                                     {"n", n}};
    return TokenAnswer(MakeJWT(claims.dump()), lifetime_s);
  });
}

void SunatFake::ScriptToken(std::string_view client_id, std::vector<FakeResponse> answers) {
  security_.Script("POST", TokenPath(client_id), std::move(answers));
}

std::vector<FakeRequest> SunatFake::TokenRequests() const {
  std::vector<FakeRequest> out;
  for (auto& r : security_.Received()) {
    if (r.method == "POST") out.push_back(r);
  }
  return out;
}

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
  nlohmann::ordered_json j = {{"nomArchivo", std::string(name)}, {"valArchivo", Base64(content, false)}};
  return Status(200, j.dump(), "application/json");
}

FakeResponse SunatFake::TokenAnswer(std::string_view token, int64_t expires_in) {
  nlohmann::ordered_json j = {{"access_token", std::string(token)}, {"token_type", "Bearer"}, {"expires_in", expires_in}};
  return Status(200, j.dump(), "application/json");
}

std::string SunatFake::MakeJWT(std::string_view payload_json) {
  auto strip = [](std::string s) {
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
  };
  return strip(Base64(R"({"alg":"RS256","typ":"JWT"})", true)) + "." + strip(Base64(payload_json, true)) + ".sig";
}

std::string SunatFake::Base64Std(std::string_view bytes) { return Base64(bytes, false); }

}  // namespace qv::fakes
