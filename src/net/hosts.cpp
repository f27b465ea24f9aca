#include "net/hosts.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/strings.h"

namespace qv::net {

namespace {

std::string variableValue(std::string_view variable) {
  const std::string var(variable);
  if (const char* v = std::getenv(var.c_str())) return std::string(base::TrimRight(base::TrimSpace(v), '/'));
  return {};
}

std::mutex installedMu;
std::optional<Hosts> installed;  // guarded by installedMu

}  // namespace

Hosts::Hosts() {
  for (const HostEntry& e : kHostTable) urls_[static_cast<std::size_t>(e.host)] = std::string(DefaultHostURL(e.host));
}

Hosts Hosts::FromEnvironment() {
  Hosts h;
  // Hosts without a default of their own come after the one they follow.
  for (const HostEntry& e : kHostTable) {
    const auto i = static_cast<std::size_t>(e.host);
    std::string v = variableValue(e.variable);
    if (!v.empty()) {
      h.urls_[i] = std::move(v);
      h.overridden_[i] = true;
    } else if (e.default_url.empty()) {
      h.urls_[i] = h.URL(e.same_as);
    }
  }
  return h;
}

void InstallHosts(Hosts hosts) {
  std::lock_guard lk(installedMu);
  installed = std::move(hosts);
}

namespace {
template <typename F>
auto withHosts(F&& f) {
  {
    std::lock_guard lk(installedMu);
    if (installed) return f(*installed);
  }
  return f(Hosts::FromEnvironment());
}
}  // namespace

std::string HostURL(Host h) {
  return withHosts([h](const Hosts& hosts) { return hosts.URL(h); });
}

bool HostOverridden(Host h) {
  return withHosts([h](const Hosts& hosts) { return hosts.Overridden(h); });
}

std::string HostSetting(std::string_view name, std::string_view default_url) {
  std::string s = variableValue("QUORVANE_" + base::ToUpperASCII(name) + "_URL");
  return s.empty() ? std::string(default_url) : s;
}

}  // namespace qv::net
