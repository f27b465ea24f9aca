#pragma once
// The settings the program takes from its environment: read here once, at
// start, and handed to what start-up builds. No package reads them itself.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/routes/api_routes.h"
#include "api/security.h"

namespace qv::app {

struct EnvironmentSettings {
  // The hosts table and what the route groups' clients need.
  api::Settings routes;
  // QUORVANE_FONT_STYLES_HOST, QUORVANE_FONT_FILES_HOST.
  api::FontHosts fonts;
  // QUORVANE_SEAL_ENTROPY_PREFIX, else the default.
  std::string entropyPrefix;
  // QUORVANE_PASSWORD_KEY_PREFIX; empty: the default.
  std::string passwordKeyPrefix;
  // REFDATA_API_TOKEN as it was at start, for the exchange-rate service
  // (the RUC and DNI lookups ask routes.lookupToken at every lookup).
  std::string lookupToken;
};

// variable answers a variable's value, empty when unset
// (platform::EnvironmentVariable in the program; a table in tests).
EnvironmentSettings ReadSettings(std::function<std::string(std::string_view)> variable);

// "host:port:address" entries separated by commas, trimmed, blanks dropped.
std::vector<std::string> ResolveEntries(std::string_view value);

}  // namespace qv::app
