// Starts the loopback fakes the browser tests need (SUNAT's token service
// and voucher API, the central server), prints their addresses as one JSON
// line and serves until its standard input closes.

#include <cstdio>
#include <iostream>
#include <string>

#include "fakes/central_fake.h"
#include "fakes/sunat_fake.h"

int main() {
  qv::fakes::SunatFake sunat;
  sunat.AutoIssueTokens();
  qv::fakes::CentralFake central;
  std::printf("{\"sunat_security\":\"%s\",\"sunat_api\":\"%s\",\"central\":\"%s\"}\n", sunat.SecurityURL().c_str(),
              sunat.APIURL().c_str(), central.URL().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
