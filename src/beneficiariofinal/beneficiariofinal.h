#pragma once
// Beneficial owners (virtual form 3800): whether a company must file, by
// its net income in UIT, and the pipe-separated file of its owners.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qv::beneficiariofinal {

struct Beneficiario {
  std::string TipoDoc;
  std::string NumDoc;
  std::string PaisResidencia;
  std::string Nombres;
  std::string ApellidoPaterno;
  std::string ApellidoMaterno;
  std::string Nacionalidad;
  std::string FechaNacimiento;
  std::string EstadoCivil;
  std::string TipoPropiedad;
  double PorcentajeParticipa = 0;
  std::string Criterion;
  std::string FechaDeterminacion;

  static base::Result<Beneficiario> FromJSON(const base::Json& j);
};

struct Evaluation {
  bool Obligado = false;
  std::string Tramo;
  std::string BaseLegal;
  double IngresosNetos = 0;
  double UIT = 0;
  double IngresosEnUIT = 0;  // the exact quotient: tiers compare it, never a rounded figure
  // The quotient as shown: two decimals, more where two would read as a
  // tier's limit the income passes (300.0049, not 300.00).
  std::string IngresosEnUITTexto;
  double IngresosEnUITMostrado = 0;
};

// uit: a UIT of 0 or less is the latest one the rate table publishes.
Evaluation EvaluateObligation(double ingresosNetos, double uit);

struct FlatFile {
  std::string NombreArchivo;
  std::string Contenido;
  int Lineas = 0;
  std::vector<std::string> Errores;
};

// period: trimmed, "-" removed; fewer than six characters: currentPeriod.
FlatFile GenerateFlatFile(std::string_view ruc, std::string_view period, const std::vector<Beneficiario>& owners,
                          std::string_view currentPeriod);

}  // namespace qv::beneficiariofinal
