#pragma once
// The public data lookup service on loopback: RUC answers on its newer
// (/v2/sunat/ruc/full, bearer token required) and older (/v1/ruc) paths,
// DNI answers on /v1/dni and /v2/reniec/dni. Unknown numbers get 404; every
// request is logged by the underlying FakeServer.

#include <map>
#include <mutex>
#include <string>

#include "fakes/fake_server.h"

namespace qv::fakes {

class LookupFake {
 public:
  explicit LookupFake(std::string token = "tok-prueba");

  std::string URL() const { return server.URL(); }
  // The JSON body one path answers for a number ("v1ruc", "v2ruc", "v1dni", "v2dni").
  void Set(const std::string& which, const std::string& numero, std::string body, int status = 200);
  // Drops every answer: the service answers 503 to anything.
  void Down();

  FakeServer server;

 private:
  FakeResponse answer(const std::string& which, const FakeRequest& r, bool needs_token);
  std::string token_;
  std::mutex mu_;
  bool down_ = false;
  std::map<std::string, std::pair<int, std::string>> answers_;  // which + "|" + numero
};

}  // namespace qv::fakes
