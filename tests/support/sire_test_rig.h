#pragma once
// The workspace of the SIRE endpoint tests: the API rig with a downloads
// folder and the RER store, and one company opened through the company
// endpoint (so the token service holds its credentials) against the fake
// SIRE of the rig.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "filemanager/file_manager.h"
#include "rer/store.h"
#include "sire/row/proposal_item.h"
#include "support/api_test_rig.h"

namespace qv::siretest {

namespace fs = std::filesystem;

inline constexpr const char* kRUC = "20100047223";
inline constexpr const char* kBusinessName = "Comercial Andina SAC";

// A sales row of the company in 202401: invoice F001-<number> to a client,
// base 100.00 and IGV 18.00 in soles.
inline sirerow::ProposalItem Sale(const std::string& number, const std::string& total = "118.00") {
  std::vector<std::string> row(50);
  row[0] = kRUC;
  row[2] = "202401";
  row[4] = "10/01/2024";
  row[6] = "01";
  row[7] = "F001";
  row[8] = number;
  row[10] = "6";
  row[11] = "20600000001";
  row[12] = "Cliente SAC";
  row[14] = "100.00";
  row[16] = "18.00";
  row[25] = total;
  row[26] = "PEN";
  return sirerow::ItemFromFields("RVIE", row);
}

struct SireRigOptions {
  // A file manager (downloads folder); without one only the company routes
  // are composed (every SIRE group requires it): for the checks called
  // directly.
  bool files = true;
};

class SireRig {
 public:
  explicit SireRig(SireRigOptions o = {}) : rig(options(o)) {
    companyID = rig.AddCompany(kRUC, kBusinessName);
    auto sel = rig.Post("/api/companies/select", {{"id", companyID}});
    if (sel.status != 200) throw std::runtime_error("abriendo empresa: " + sel.raw);
  }

  api::Server& server() { return *rig.server; }
  api::companySession Snapshot() { return rig.Active().first; }
  // The workspace's file manager and SIRE client, as the route groups get them.
  filemanager::FileManager* files() const { return rig.services.fileManager.get(); }
  sunat::ProposalClient* proposals() const { return rig.services.proposalClient.get(); }

  // The files below a folder of the company period folder, by name.
  std::vector<fs::path> FilesIn(const std::string& period, const fs::path& rel) const {
    std::vector<fs::path> out;
    const fs::path dir = downloads / "APP DESCARGAS" / "CPE" / kRUC / period / rel;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path downloads;
  std::shared_ptr<rer::Store> rerStore;
  api::testrig::Rig rig;
  std::int64_t companyID = 0;

 private:
  api::testrig::RigOptions options(SireRigOptions o) {
    api::testrig::RigOptions ro;
    ro.calendar = false;
    ro.services = [this, o](api::ServerServices& svc, const std::shared_ptr<db::Database>&, const fs::path& dir) {
      downloads = dir / "descargas";
      svc.fileManager = o.files ? filemanager::FileManager::New(downloads) : nullptr;
      rerStore = svc.Shared.rer;
    };
    if (!o.files) {
      ro.groups = [](const fs::path&) {
        std::vector<api::RouteGroup> groups;
        for (auto& g : api::ApiRouteGroups())
          if (g.name == "empresas") groups.push_back(std::move(g));
        return groups;
      };
    }
    return ro;
  }
};

}  // namespace qv::siretest
