#pragma once
// What the syncs of a workspace changed on this device and the page has not
// shown yet: the sign-in's sync and background ones run where no page
// waits for their answer, so their report is kept here until the page asks.
// One report per workspace and account; a report kept while another is
// still unshown joins it (each list appended, an entry already there told
// once). In memory only.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/mutex.h"

namespace qv::central {

class SyncReports {
 public:
  // workspace identifies the workspace (any object it owns for its life);
  // report is a JSON object whose array members are lists of the report.
  void Keep(const std::shared_ptr<const void>& workspace, const std::string& account, const std::string& report);
  // The unshown report (JSON text), now forgotten; nullopt when none.
  std::optional<std::string> Take(const std::shared_ptr<const void>& workspace, const std::string& account);

 private:
  using Key = std::pair<std::weak_ptr<const void>, std::string>;
  struct Less {
    bool operator()(const Key& a, const Key& b) const {
      if (a.first.owner_before(b.first)) return true;
      if (b.first.owner_before(a.first)) return false;
      return a.second < b.second;
    }
  };
  base::Mutex mu_;
  std::map<Key, std::string, Less> reports_ QV_GUARDED_BY(mu_);
};

// The process's reports.
SyncReports& DefaultSyncReports();

}  // namespace qv::central
