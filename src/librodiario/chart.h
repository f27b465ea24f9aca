#pragma once
// The chart of accounts the journal posts to: the 2019 business chart plus
// the operational sub-accounts and cost centres, carried inside the
// executable and read once per process.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::librodiario {

struct CuentaPCGE {
  std::string Codigo;
  std::string Nombre;
  int Nivel = 0;            // characters of the code
  std::string AmarreDebe;   // cost-destination debit, or empty
  std::string AmarreHaber;  // cost-destination credit, or empty
};

struct Chart {
  std::map<std::string, CuentaPCGE, std::less<>> cuentas;
  std::vector<CuentaPCGE> lista;  // first-occurrence order, last content
};

// Builds a chart from a table text ("codigo<TAB>denominacion"); a code met
// again replaces the earlier record in place.
Chart ParseChart(std::string_view text);

// The process-wide chart, built on first use from the embedded table.
class Repository {
 public:
  // The record of the trimmed code, and whether the chart has it.
  std::pair<CuentaPCGE, bool> BuscarCuenta(std::string_view code) const;
  // The code's name, else its nearest parent's (cost centres "9..." add the
  // code in parentheses), else a generic label with the code.
  std::string NombreCuenta(std::string_view code) const;
  // Every account in chart order.
  std::vector<CuentaPCGE> Lista() const;
};

const Repository& GetRepository();

}  // namespace qv::librodiario
