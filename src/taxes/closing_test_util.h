#pragma once
// For tests: a month whose tax records let it close.

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "taxes/pdt.h"
#include "taxes/store.h"

namespace qv::taxes::testing {

// An approved RER version (IGV 180, income tax 15 soles), the declaration
// that matches it and the two payments that settle it. file(category, name)
// archives one evidence file in the month's dossier and gives its path and
// SHA-256.
inline PeriodRecords ClosableRecords(
    std::string_view ruc, std::string_view period,
    const std::function<std::pair<std::string, std::string>(const std::string& category, const std::string& name)>&
        file) {
  PeriodRecords recs;
  Version v;
  v.Approved = true;
  v.Preliminar.CompanyID = 1;
  v.Preliminar.RUC = std::string(ruc);
  v.Preliminar.PeriodoRaw = std::string(period);
  v.Preliminar.Regimen = "RER";
  v.Preliminar.Empresa = "ACME SAC";
  v.Preliminar.VtaBase18 = 1000;
  v.Preliminar.VtaIgv18 = 180;
  v.Preliminar.IngresosNetos = 1000;
  v.AmountsCents = {{"igv_a_pagar", 18000}, {"renta_a_pagar", 1500}};
  recs.Versions.push_back(v);

  Pdt0621Resumen d;
  d.RUC = std::string(ruc);
  d.PeriodoRaw = std::string(period);
  d.NumOrden = "1000000020";
  d.FechaPresentacion = "12/02/2026";
  d.Casillas = {{"188", 180}, {"324", 15}};
  std::tie(d.Archivo, d.EvidenceHash) = file("FV621", "DET_0621.pdf");
  recs.CurrentDeclaration = d;
  recs.Declarations.push_back(d);

  for (auto [code, cents] : {std::pair{"1011", std::int64_t{18000}}, std::pair{"3111", std::int64_t{1500}}}) {
    Payment p;
    p.RUC = std::string(ruc);
    p.Period = std::string(period);
    p.OrderNumber = std::string("88") + code;
    p.DeclarationOrder = d.NumOrden;
    p.TaxCode = code;
    p.AmountCents = cents;
    p.PaidAt = std::chrono::system_clock::now();
    std::tie(p.Source, p.EvidenceHash) = file("PAGOS", p.OrderNumber + ".pdf");
    recs.Payments.push_back(p);
  }
  return recs;
}

}  // namespace qv::taxes::testing
