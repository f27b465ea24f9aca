/*
 * Fills one address per host from the fixed table, then lets variables replace them. The Host
 * value is the index into every array.
 */
#include "net/hosts.h"

#include "base/strings.h"

namespace qv::net {

Hosts::Hosts() {
  for (const HostEntry& e : kHostTable) urls_[static_cast<std::size_t>(e.host)] = std::string(DefaultHostURL(e.host));
}

Hosts Hosts::FromVariables(const std::function<std::string(std::string_view)>& variable) {
  Hosts h;
  // Hosts without a default of their own come after the one they follow.
  for (const HostEntry& e : kHostTable) {
    const auto i = static_cast<std::size_t>(e.host);
    const std::string raw = variable(e.variable);
    std::string v = e.is_url ? std::string(base::TrimRight(base::TrimSpace(raw), '/')) : base::Trim(raw);
    if (!v.empty()) {
      h.urls_[i] = std::move(v);
      h.overridden_[i] = true;
    } else if (e.default_url.empty()) {
      // Copies the followed host's address as already settled, its override included, yet
      // overridden_ stays false here.
      h.urls_[i] = h.URL(e.same_as);
    }
  }
  return h;
}

// Stores url as given, without the trimming FromVariables does.
Hosts& Hosts::Set(Host h, std::string url) {
  urls_[static_cast<std::size_t>(h)] = std::move(url);
  overridden_[static_cast<std::size_t>(h)] = true;
  return *this;
}

}  // namespace qv::net
