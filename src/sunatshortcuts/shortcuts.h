#pragma once
// The fixed catalogue of links to SUNAT's web pages, and the status check
// that probes four SUNAT sites at once (HEAD, 6 s each) and tells whether
// they answer and how fast.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace qv::net {
class Hosts;
}

namespace qv::sunatshortcuts {

struct ShortcutItem {
  std::string ID;
  std::string Categoria;
  std::string Titulo;
  std::string Descripcion;
  std::string URL;
  std::string Icono;
};
base::Json ToJSON(const ShortcutItem& s);

struct EndpointStatus {
  std::string ID;
  std::string Nombre;
  std::string URL;
  bool Online = false;
  int StatusCode = 0;
  std::int64_t LatenciaMs = 0;
  std::string Estado;
};
base::Json ToJSON(const EndpointStatus& s);

// SUNAT's hosts the links and probes name, each a setting (README) whose
// default is SUNAT's own; start-up takes them from the hosts table (From).
struct Hosts {
  std::string solMenu;      // SOL menu
  std::string efactPortal;  // electronic-invoicing portal
  std::string consultaRuc;  // public RUC query
  std::string consulta;     // public query (voucher validity, exchange rate)
  std::string apps;         // web applications (virtual front desk)
  std::string security;     // security (OAuth) API
  static Hosts From(const net::Hosts& hosts);
};

std::vector<ShortcutItem> GetShortcuts(const Hosts& hosts);

struct ProbeTarget {
  std::string ID;
  std::string Nombre;
  std::string URL;
};
std::vector<ProbeTarget> ProbeTargets(const Hosts& hosts);

// Probes every target at once, each on a task of its own with its own
// time limit, and returns the results in target order once all are done.
// A cancelled ctx ends the probes still running as "no answer".
std::vector<EndpointStatus> CheckStatus(const base::Context& ctx, const std::vector<ProbeTarget>& targets,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(6000));

}  // namespace qv::sunatshortcuts
