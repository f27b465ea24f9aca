#pragma once
// What a company is, wherever it is kept: the local table, the form that
// saves it and an account's bundle all carry these fields.

#include <string>

namespace qv::company {

// The secrets (SOLPassword, ClientSecret, CpeClientSecret) hold clear text
// in a Company and sealed text in a bundle's record.
struct CompanyProfile {
  std::string RUC;
  std::string BusinessName;
  std::string SOLUsername;
  std::string SOLPassword;
  std::string ClientID;
  std::string ClientSecret;
  std::string CpeClientID;
  std::string CpeClientSecret;
  std::string Regimen;
  std::string RegimenBeneficios;
  std::string PlanContable;
  int Ejercicio = 0;
  std::string Whatsapp;
  bool Selected = false;
};

}  // namespace qv::company
