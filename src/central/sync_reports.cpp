#include "central/sync_reports.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace qv::central {

void SyncReports::Keep(const std::shared_ptr<const void>& workspace, const std::string& account,
                       const std::string& report) {
  auto add = base::ParseJSON(report);
  if (!add || !add->is_object()) return;
  base::MutexLock lk(mu_);
  // Reports of workspaces that are gone are nobody's to show.
  std::erase_if(reports_, [](const auto& e) { return e.first.first.expired(); });
  auto& kept = reports_[Key{workspace, account}];
  auto joined = base::ParseJSON(kept);
  if (!joined || !joined->is_object()) {
    kept = base::EncodeJSON(*add);
    return;
  }
  for (auto& [key, value] : add->items()) {
    auto& into = (*joined)[key];
    if (!into.is_array() || !value.is_array()) {
      into = value;
      continue;
    }
    // The same entry from two syncs (credentials still unreadable) is told once.
    for (auto& item : value) {
      if (std::find(into.begin(), into.end(), item) == into.end()) into.push_back(item);
    }
  }
  // A deletion that waited and has since applied (or was overturned) is
  // told once, as what became of it.
  if (auto waiting = joined->find("deletions_deferred"); waiting != joined->end() && waiting->is_array()) {
    auto settled = [&](const base::Json& item) {
      for (const char* key : {"companies_removed", "companies_restored"}) {
        auto list = joined->find(key);
        if (list == joined->end() || !list->is_array()) continue;
        for (const auto& e : *list) {
          if (e.value("ruc", "") == item.value("ruc", "")) return true;
        }
      }
      return false;
    };
    waiting->erase(std::remove_if(waiting->begin(), waiting->end(), settled), waiting->end());
  }
  kept = base::EncodeJSON(*joined);
}

std::optional<std::string> SyncReports::Take(const std::shared_ptr<const void>& workspace, const std::string& account) {
  base::MutexLock lk(mu_);
  auto it = reports_.find(Key{workspace, account});
  if (it == reports_.end()) return std::nullopt;
  std::string out = std::move(it->second);
  reports_.erase(it);
  return out;
}

SyncReports& DefaultSyncReports() {
  static SyncReports reports;
  return reports;
}

}  // namespace qv::central
