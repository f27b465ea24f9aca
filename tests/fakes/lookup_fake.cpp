/*
 * Serves four GET routes from one table keyed by route tag and number. Each route passes its own
 * tag to answer, so a body set for "v1dni" is not found under "v2dni". Set may run while requests
 * are being served, since both lock the same mutex.
 */
#include "fakes/lookup_fake.h"

namespace qv::fakes {

LookupFake::LookupFake(std::string token) : token_(std::move(token)) {
  server.Handle("GET", "/v2/sunat/ruc/full", [this](const FakeRequest& r) { return answer("v2ruc", r, true); });
  server.Handle("GET", "/v1/ruc", [this](const FakeRequest& r) { return answer("v1ruc", r, false); });
  server.Handle("GET", "/v1/dni", [this](const FakeRequest& r) { return answer("v1dni", r, false); });
  server.Handle("GET", "/v2/reniec/dni", [this](const FakeRequest& r) { return answer("v2dni", r, false); });
}

void LookupFake::Set(const std::string& which, const std::string& numero, std::string body, int status) {
  std::lock_guard lock(mu_);
  answers_[which + "|" + numero] = {status, std::move(body)};
}

void LookupFake::Down() {
  std::lock_guard lock(mu_);
  down_ = true;
}

FakeResponse LookupFake::answer(const std::string& which, const FakeRequest& r, bool needs_token) {
  std::lock_guard lock(mu_);
  // Tested before the token, so an outage gives 503 even to a request without one. Nothing in the
  // class clears the flag again.
  if (down_) return FakeResponse{503, {}, "{\"message\":\"mantenimiento\"}"};
  if (needs_token && r.Header("Authorization") != "Bearer " + token_) {
    return FakeResponse{401, {}, "{\"message\":\"token inválido\"}"};
  }
  auto it = answers_.find(which + "|" + r.Param("numero"));
  if (it == answers_.end()) return FakeResponse{404, {}, "{\"message\":\"no encontrado\"}"};
  return FakeResponse{it->second.first, {}, it->second.second};
}

}  // namespace qv::fakes
