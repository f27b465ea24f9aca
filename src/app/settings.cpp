/*
 * Fills one settings struct by asking a caller-supplied function for one variable after another,
 * and passes that same function on to the helpers that work out the hosts, the fonts and the
 * Postgres switch.
 */
#include "app/settings.h"

#include "accountstate/http/account_routes.h"
#include "base/strings.h"
#include "secrets/protector.h"

namespace qv::app {

std::vector<std::string> ResolveEntries(std::string_view value) {
  std::vector<std::string> out;
  for (const auto& part : base::Split(value, ",")) {
    std::string entry = base::Trim(part);
    // The blank test runs on the trimmed text, so " a:1:x, ,b:2:y," gives two entries, "a:1:x" and
    // "b:2:y", and an empty value gives none.
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

EnvironmentSettings ReadSettings(std::function<std::string(std::string_view)> variable) {
  EnvironmentSettings s;
  api::Settings& r = s.routes;
  r.hosts = net::Hosts::FromVariables(variable);
  // Read at every lookup, so a token set while the program runs serves.
  r.lookupToken = [variable] { return variable("REFDATA_API_TOKEN"); };
  r.solClientID = base::Trim(variable("QUORVANE_SOL_CLIENT_ID"));
  r.solState = base::Trim(variable("QUORVANE_SOL_STATE"));
  r.solResolve = ResolveEntries(variable("QUORVANE_SOL_RESOLVE"));
  r.postgresConfigured = accountstate::PostgresConfigured(variable);
  s.fonts = api::FontHostsFrom(variable);
  s.entropyPrefix = secrets::EntropyPrefix(variable("QUORVANE_SEAL_ENTROPY_PREFIX"));
  s.passwordKeyPrefix = variable("QUORVANE_PASSWORD_KEY_PREFIX");
  s.lookupToken = variable("REFDATA_API_TOKEN");
  return s;
}

}  // namespace qv::app
