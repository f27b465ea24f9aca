#pragma once
// A fake of SUNAT's dispatch-guide resource on a loopback FakeServer: guides
// listed by issue date and issuer or receiver, in pages; windows longer
// than a limit refused with SUNAT's "excede" text; empty windows answered
// 404; bare arrays on request; XML downloads as Base64 JSON or raw.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace qv::fakes {

class FakeGRE {
 public:
  struct Guide {
    std::string fecha;  // YYYY-MM-DD
    std::string emisor, receptor, cod = "09", serie = "T001", numero;
  };

  FakeGRE();
  std::string URL() const;  // the resource's address
  FakeServer& Server() { return server_; }

  void Add(Guide g);
  // Windows of more days than this are refused (0: none).
  void SetMaxDays(int days);
  // Windows that start on one of these days answer 500 "error interno".
  void FailWindowsStarting(std::string day);
  void SetBareArrays(bool on);
  // The XML of a guide code: as {"xml": Base64} or raw.
  void SetXML(const std::string& code, const std::string& xml, bool raw);
  std::string Token() const { return "gre-token"; }
  // Any non-empty bearer token is accepted (a token service's own tokens).
  void AcceptAnyToken();

 private:
  FakeResponse list(const FakeRequest& r);
  FakeServer server_;
  std::mutex mu_;
  std::vector<Guide> guides_;
  int maxDays_ = 0;
  std::set<std::string> failing_;
  bool bare_ = false;
  bool anyToken_ = false;
  std::map<std::string, std::pair<std::string, bool>> xml_;
};

}  // namespace qv::fakes
