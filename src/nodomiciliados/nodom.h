#pragma once
// The non-domiciled purchases register (book 080500): the pipe-separated
// text built from a list of purchases, packed in a one-entry ZIP whose
// bytes depend only on the text, with totals and per-record errors.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace qv::nodomiciliados {

struct RegistroNoDom {
  std::string Periodo;  // carried
  std::string FechaEmision;
  std::string TipoCPE;
  std::string SerieCPE;
  std::string NumeroCPE;  // required
  double ValorAdquisicion = 0;
  double OtrosConceptos = 0;  // carried
  double ImporteTotal = 0;    // used when ValorAdquisicion is not above 0
  std::string Moneda;
  double TipoCambio = 0;
  std::string PaisResidencia;
  std::string RazonSocialNoDom;
  std::string DomicilioNoDom;  // carried
  std::string TaxID;
  double RentaBruta = 0;  // carried
  double TasaRetencionIR = 0;
  double ImpuestoRetenido = 0;
  std::string ConvenioCDI;
  std::string TipoRentaSUNAT;
  std::string ModalidadServicio;
  std::string SustentoDUA;     // carried
  std::string NumeroPago1662;  // carried
  double IGVPagadoNoDom = 0;   // replaces the computed IGV when above 0
};

struct PackageResult {
  std::string BaseName;
  std::string NombreTXT;
  std::string NombreZIP;
  int TotalRegistros = 0;
  double TotalAdquisicion = 0;  // base in soles
  double TotalIGV = 0;
  std::string ContenidoTXT;
  std::string ZIP;  // the archive's bytes
  std::string ZIPBase64;
  std::vector<std::string> Errores;
};

class Service {
 public:
  explicit Service(std::shared_ptr<base::Clock> clock = nullptr);
  PackageResult GenerateSIREPackage(std::string_view ruc, std::string_view periodo,
                                    const std::vector<RegistroNoDom>& items, double tipoCambioDefault) const;

 private:
  std::shared_ptr<base::Clock> clock_;
};

// The soles of a purchase and the IGV on its use in Peru, in cents: the
// amount at its rate rounded to cents first, then 18 % of those soles, each
// half away from zero. The file carries these figures and the page shows
// them; the page's own copy of the rule runs the same table of cases
// (testdata/utilizacion.json).
struct Utilizacion {
  std::int64_t SolesCents = 0;
  std::int64_t IGVCents = 0;
};
Utilizacion UtilizacionCents(std::int64_t amountCents, std::int64_t rateMicros);

// (base in soles, IGV) of an amount and rate as requests carry them, by
// UtilizacionCents; a rate not above 0 is 1.
std::pair<double, double> CalculateIGVUtilizacion(double monto, double tipoCambio);

}  // namespace qv::nodomiciliados
