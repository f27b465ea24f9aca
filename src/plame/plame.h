#pragma once
// Fourth-category payments for SUNAT's payroll declaration program: the
// ".ps4" file (one line per provider) and the ".4ta" file (one line per
// fee receipt), and finding and starting the program where it is
// installed.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qv::platform {
class ProgramLauncher;
}

namespace qv::plame {

struct PrestadorCuarta {
  std::string TipoDoc;    // "06" RUC, "01" DNI
  std::string NumeroDoc;  // required
  std::string ApellidoPat;
  std::string ApellidoMat;
  std::string Nombres;
  std::string Domiciliado;
  std::string ConvenioDobleT;
  std::string TipoComp;
  std::string Serie;
  std::string Numero;
  // The gross amount in the receipt's currency: soles when Moneda is empty
  // or "PEN"; another currency is declared in soles at the receipt's own
  // rate (TipoCambio, as the register writes it, "3.750").
  double MontoTotal = 0;
  std::string Moneda;
  std::string TipoCambio;
  std::string FechaEmision;
  std::string FechaPago;
  bool AplicaReten = false;
};

struct PlameStatus {
  bool Installed = false;
  std::string Path;
  std::string Message;
};

// A receipt written to the .4ta file: its position in the list (from 1)
// and what it declares, in soles.
struct ReciboDeclarado {
  size_t Fila = 0;
  std::int64_t MontoCents = 0;
  std::int64_t RetencionCents = 0;
};

struct PlameGenerateResult {
  std::string Nombre4ta;
  std::string Contenido4ta;
  std::string NombrePs4;
  std::string ContenidoPs4;
  int TotalPersonas = 0;
  int TotalRecibos = 0;
  std::int64_t TotalBrutoCents = 0;
  std::int64_t TotalRetenidoCents = 0;
  std::vector<ReciboDeclarado> Recibos;
  // Receipts in another currency without a usable rate: left out of both
  // files, each named with its reason.
  std::vector<std::string> Omitidos;
  std::vector<std::string> Warnings;
};

// The program's install paths, checked in this order.
std::vector<std::string> DefaultInstallPaths();

#ifdef _WIN32
inline constexpr bool kWindowsHost = true;
#else
inline constexpr bool kWindowsHost = false;
#endif

struct Options {
  std::vector<std::string> installPaths = DefaultInstallPaths();
  // Whether this system runs Windows programs; elsewhere a missing program
  // is explained by the system, not by the folders searched.
  bool windowsHost = kWindowsHost;
  std::shared_ptr<platform::ProgramLauncher> launcher;  // null: the system's
  std::shared_ptr<base::Clock> clock;                   // null: the system clock
};

class Service {
 public:
  explicit Service(Options o = {});
  PlameStatus DetectPlame() const;
  base::Status LaunchPlame() const;
  PlameGenerateResult GeneratePlameFiles(std::string_view ruc, std::string_view periodo,
                                         const std::vector<PrestadorCuarta>& items) const;

 private:
  Options o_;
};

// (paternal surname, maternal surname, given names) of a full name.
std::tuple<std::string, std::string, std::string> SepararNombreCompleto(std::string_view nombre);

}  // namespace qv::plame
