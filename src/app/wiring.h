#pragma once
// Builds every long-lived service of the process once, in order, and hands
// them to the API server. The backups start separately, once the server
// listens (StartBackups).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>
#include "updater/build_settings.h"

#include "api/server.h"
#include "app/flags.h"
#include "app/settings.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"

namespace qv::accountstate {
class AccountManager;
}
namespace qv::auth {
class RefusalStore;
}
namespace qv::central {
class TelemetryUploader;
}
namespace qv::backup {
class Manager;
}
namespace qv::company {
class Store;
}
namespace qv::engine {
class DownloadEngine;
}
namespace qv::secrets {
class Protector;
}
namespace qv::session {
class Manager;
}
namespace qv::updater {
class Manager;
}

namespace qv::app {

struct WiringInput {
  Options options;
  std::filesystem::path data_dir;
  std::filesystem::path downloads_dir;
  std::vector<std::string> restart_args;
  base::Context app_ctx;
  api::BuildInfo build_info;
  updater::BuildSettings build_settings;
};

struct Wiring {
  Wiring();
  ~Wiring();
  // The usage-event uploader every workspace sends through; declared first,
  // so it outlives everything that holds it. Stopped before the database
  // closes.
  std::unique_ptr<central::TelemetryUploader> telemetry;
  // The settings read once from the environment: the outside hosts the
  // clients built here, each tenant's services and the route groups talk
  // to, and the rest start-up hands out.
  EnvironmentSettings env;
  // The services the server was built from (server mode: the account hub's
  // template services), the ones every workspace shares among them;
  // declared first, so they outlive the server.
  api::ServerServices serverServices;
  std::shared_ptr<api::Server> server;
  std::shared_ptr<company::Store> companyStore;
  std::shared_ptr<backup::Manager> backupMgr;
  std::shared_ptr<updater::Manager> updater;
  // True when start-up handed over to a prepared update: the process ends.
  bool handedOver = false;
  std::shared_ptr<engine::DownloadEngine> downloadEngine;
  std::shared_ptr<accountstate::AccountManager> accountMgr;
  std::shared_ptr<session::Manager> sessionMgr;
  std::shared_ptr<secrets::Protector> protector;
  // SUNAT's refusals, shared by the token service of every workspace.
  std::shared_ptr<auth::RefusalStore> Refusals;
  // The backup task (StartBackups); ends with the application context.
  base::TaskGroup backupWorker;
  // The update loop; ends with the application context.
  base::TaskGroup updateLoop;
};

// A fatal failure carries the exact start-up message.
base::Result<std::unique_ptr<Wiring>> WireServices(const WiringInput& in);

// Takes the daily backup when one is due, then checks every hour, on a
// thread of its own. Called once the server listens.
void StartBackups(Wiring& w, const base::Context& app_ctx);

}  // namespace qv::app
