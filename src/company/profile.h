#pragma once
// What a company is, wherever it is kept: the local table, the form that
// saves it, the answers and an account's bundle all carry these fields, and
// read and write them through the table below (company/fields.h). A new
// field is a member here, a row in the table, and the migration's test.

#include <array>
#include <string>
#include <string_view>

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

// What a company has until someone chooses otherwise.
inline constexpr std::string_view kDefaultRegimen = "RMT";  // a new company's
inline constexpr std::string_view kDefaultRegimenBeneficios = "MICROEMPRESA";
inline constexpr std::string_view kDefaultPlanContable = "PCGE_2026";
inline constexpr int kDefaultEjercicio = 2026;

enum class FieldKind {
  kText,
  kSecret,  // sealed in the table (BLOB), never shown; sealed text in a bundle
  kYear,
  kFlag,  // the selection: set by selecting a company, never by saving one
};

struct CompanyField {
  std::string_view Key;     // JSON key (bodies, bundles, answers)
  std::string_view Column;  // companies column
  FieldKind Kind = FieldKind::kText;
  // The value a row without one reads as, and the column's DEFAULT
  // (text is quoted in SQL); nullptr: none.
  const char* Fallback = nullptr;
  // 0: a column of the first layout. n: the n-th column added to tables of
  // earlier releases (NULL there until written; the migration adds them in
  // this order); such a field is left out of the edit form while unset.
  int Added = 0;
  // How the page names a field that workspace sync merges one by one;
  // empty: not merged.
  std::string_view Label;
  std::string CompanyProfile::*Text = nullptr;  // kText, kSecret
  int CompanyProfile::*Year = nullptr;          // kYear
  bool CompanyProfile::*Flag = nullptr;         // kFlag

  bool Secret() const { return Kind == FieldKind::kSecret; }
};

// "2026" in the table and the default year are one value.
static_assert(kDefaultEjercicio == 2026);

// Every field, in the order of the bundle's keys, the edit form's keys and
// the table's columns.
inline constexpr auto kCompanyFields = std::to_array<CompanyField>({
    {"ruc", "ruc", FieldKind::kText, nullptr, 0, "", &CompanyProfile::RUC},
    {"razon_social", "business_name", FieldKind::kText, nullptr, 0, "razón social", &CompanyProfile::BusinessName},
    {"usuario_sol", "sol_username", FieldKind::kText, nullptr, 0, "usuario SOL", &CompanyProfile::SOLUsername},
    {"clave_sol", "sol_password", FieldKind::kSecret, nullptr, 0, "clave SOL", &CompanyProfile::SOLPassword},
    {"client_id", "client_id", FieldKind::kText, nullptr, 0, "Client ID", &CompanyProfile::ClientID},
    {"client_secret", "client_secret", FieldKind::kSecret, nullptr, 0, "Client Secret", &CompanyProfile::ClientSecret},
    {"cpe_client_id", "cpe_client_id", FieldKind::kText, "", 6, "Client ID de comprobantes",
     &CompanyProfile::CpeClientID},
    {"cpe_client_secret", "cpe_client_secret", FieldKind::kSecret, nullptr, 7, "Client Secret de comprobantes",
     &CompanyProfile::CpeClientSecret},
    {"regimen", "regimen", FieldKind::kText, "", 1, "régimen", &CompanyProfile::Regimen},
    {"regimen_beneficios", "regimen_beneficios", FieldKind::kText, kDefaultRegimenBeneficios.data(), 2,
     "régimen de beneficios", &CompanyProfile::RegimenBeneficios},
    {"plan_contable", "plan_contable", FieldKind::kText, kDefaultPlanContable.data(), 3, "plan contable",
     &CompanyProfile::PlanContable},
    {"ejercicio", "ejercicio", FieldKind::kYear, "2026", 4, "ejercicio", nullptr, &CompanyProfile::Ejercicio},
    {"whatsapp", "whatsapp", FieldKind::kText, "", 5, "WhatsApp", &CompanyProfile::Whatsapp},
    {"seleccionada", "is_selected", FieldKind::kFlag, "0", 0, "", nullptr, nullptr, &CompanyProfile::Selected},
});

}  // namespace qv::company
