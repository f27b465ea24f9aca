// Starts the loopback fakes the browser tests need (SUNAT's token service
// and voucher API, the central server, the SOL fee-receipt portal), prints
// their addresses as one JSON line and serves until its standard input
// closes.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "fakes/central_fake.h"
#include "fakes/sol_fake.h"
#include "fakes/sunat_fake.h"

int main() {
  using namespace std::chrono;
  qv::fakes::SunatFake sunat;
  sunat.AutoIssueTokens();
  qv::fakes::CentralFake central;
  qv::fakes::FakeSOL sol(qv::fakes::FakeSOL::Options{.password = "clave-secreta"});
  // The page asks for its own month, in Lima time: 23 receipts, one annulled.
  const year_month_day today{floor<days>(system_clock::now() - hours(5))};
  char month[8];
  std::snprintf(month, sizeof month, "%02u/%04d", static_cast<unsigned>(today.month()), static_cast<int>(today.year()));
  auto rows = qv::fakes::FakeSOL::Rows(23, month);
  rows[4].estado = "ANULADO";
  sol.SetMonth("RECIBIDOS", month, rows);
  std::string resolve;
  for (const auto& e : sol.Resolve()) resolve += (resolve.empty() ? "" : ",") + e;
  std::printf(
      "{\"sunat_security\":\"%s\",\"sunat_api\":\"%s\",\"central\":\"%s\",\"sol\":{\"login\":\"%s\",\"menu\":\"%s\","
      "\"rxh\":\"%s\",\"client_id\":\"00000000-0000-4000-8000-000000000000\",\"resolve\":\"%s\",\"ruc\":\"20100066603\","
      "\"user\":\"USUARIO1\",\"password\":\"clave-secreta\"}}\n",
      sunat.SecurityURL().c_str(), sunat.APIURL().c_str(), central.URL().c_str(),
      sol.BaseURL("api-seguridad.sunat.test").c_str(), sol.BaseURL("e-menu.sunat.test").c_str(),
      sol.BaseURL("ww1.sunat.test").c_str(), resolve.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
