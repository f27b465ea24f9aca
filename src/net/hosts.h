#pragma once
// The outside hosts the program talks to, in one table: each has a name, the
// environment variable that points it elsewhere (tests point every one at
// loopback fakes) and its public address. Only the composition root reads
// the variables, once at start (Hosts::FromVariables), and hands each client
// its address; no client looks one up.

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qv::net {

enum class Host : std::size_t {
  kSunatSecurity,     // OAuth tokens
  kSunatSolLogin,     // SOL sign-in; by default the security host
  kSunatAPI,          // voucher queries, validity, guides
  kSunatSIRE,         // registers
  kSunatWeb,          // public pages: schedules, SSCO list, exchange rates
  kSunatDownload,     // public downloads: good taxpayers' register
  kSunatTC,           // exchange-rate query
  kSunatSolMenu,      // SOL menu
  kSunatSolRXH,       // fee receipts
  kSunatEfactPortal,  // shortcuts
  kSunatConsultaRUC,
  kSunatConsulta,
  kSunatApps,
  kCentral,   // the central server: licences, accounts, telemetry
  kLookup,    // the public data lookup service: exchange rates, RUC and DNI
  kWhatsApp,  // the host name of the tax summary's WhatsApp send link
};
inline constexpr std::size_t kHostCount = static_cast<std::size_t>(Host::kWhatsApp) + 1;

struct HostEntry {
  Host host;
  std::string_view name;         // "SUNAT_API"
  std::string_view variable;     // "QUORVANE_SUNAT_API_URL"
  std::string_view default_url;  // the public address; empty: the one of `same_as`
  Host same_as = Host::kSunatSecurity;
  // False for a bare host name (no scheme): its value keeps a trailing "/".
  bool is_url = true;
};

inline constexpr std::array<HostEntry, kHostCount> kHostTable = {{
    {Host::kSunatSecurity, "SUNAT_SECURITY", "QUORVANE_SUNAT_SECURITY_URL", "https://api-seguridad.sunat.gob.pe"},
    {Host::kSunatSolLogin, "SUNAT_SOL_LOGIN", "QUORVANE_SUNAT_SOL_LOGIN_URL", "", Host::kSunatSecurity},
    {Host::kSunatAPI, "SUNAT_API", "QUORVANE_SUNAT_API_URL", "https://api-cpe.sunat.gob.pe"},
    {Host::kSunatSIRE, "SUNAT_SIRE", "QUORVANE_SUNAT_SIRE_URL", "https://api-sire.sunat.gob.pe"},
    {Host::kSunatWeb, "SUNAT_WEB", "QUORVANE_SUNAT_WEB_URL", "https://www.sunat.gob.pe"},
    {Host::kSunatDownload, "SUNAT_DOWNLOAD", "QUORVANE_SUNAT_DOWNLOAD_URL", "https://www.sunat.gob.pe"},
    {Host::kSunatTC, "SUNAT_TC", "QUORVANE_SUNAT_TC_URL", "https://e-consulta.sunat.gob.pe"},
    {Host::kSunatSolMenu, "SUNAT_SOL_MENU", "QUORVANE_SUNAT_SOL_MENU_URL", "https://e-menu.sunat.gob.pe"},
    {Host::kSunatSolRXH, "SUNAT_SOL_RXH", "QUORVANE_SUNAT_SOL_RXH_URL", "https://ww1.sunat.gob.pe"},
    {Host::kSunatEfactPortal, "SUNAT_EFACT_PORTAL", "QUORVANE_SUNAT_EFACT_PORTAL_URL",
     "https://e-factura.sunat.gob.pe"},
    {Host::kSunatConsultaRUC, "SUNAT_CONSULTA_RUC", "QUORVANE_SUNAT_CONSULTA_RUC_URL",
     "https://e-consultaruc.sunat.gob.pe"},
    {Host::kSunatConsulta, "SUNAT_CONSULTA", "QUORVANE_SUNAT_CONSULTA_URL", "https://e-consulta.sunat.gob.pe"},
    {Host::kSunatApps, "SUNAT_APPS", "QUORVANE_SUNAT_APPS_URL", "https://ww1.sunat.gob.pe"},
    {Host::kCentral, "CENTRAL", "QUORVANE_CENTRAL_URL", "https://central.quorvane.com"},
    {Host::kLookup, "LOOKUP", "QUORVANE_LOOKUP_URL", "https://refdata.quorvane.app"},
    {Host::kWhatsApp, "WHATSAPP", "QUORVANE_WHATSAPP_HOST", "api.whatsapp.com", Host::kWhatsApp, false},
}};

constexpr const HostEntry& HostEntryOf(Host h) { return kHostTable[static_cast<std::size_t>(h)]; }

// The public address of h, following `same_as`.
constexpr std::string_view DefaultHostURL(Host h) {
  const HostEntry& e = HostEntryOf(h);
  return e.default_url.empty() ? HostEntryOf(e.same_as).default_url : e.default_url;
}

// The address of every host, as one start of the program sees them.
class Hosts {
 public:
  // Every host at its public address.
  Hosts();
  // Each host's variable, as `variable` answers it (empty: unset), when not
  // blank (blanks removed, and a URL's trailing "/"), else its default; a
  // host with `same_as` and no variable of its own follows the other host.
  static Hosts FromVariables(const std::function<std::string(std::string_view)>& variable);

  const std::string& URL(Host h) const { return urls_[static_cast<std::size_t>(h)]; }
  // True when the address came from the variable: chosen by whoever started
  // the program, not compiled in.
  bool Overridden(Host h) const { return overridden_[static_cast<std::size_t>(h)]; }
  // Points h at url, as its variable would (tests point hosts at fakes).
  Hosts& Set(Host h, std::string url);

 private:
  std::array<std::string, kHostCount> urls_;
  std::array<bool, kHostCount> overridden_{};
};

}  // namespace qv::net
