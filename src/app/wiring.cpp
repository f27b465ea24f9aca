#include "app/wiring.h"

#include "accountstate/account_manager.h"
#include "accountstate/machine_id.h"
#include "app/account_services.h"
#include "app/tables.h"
#include "auth/refusals.h"
#include "backup/backup.h"
#include "base/log.h"
#include "buencontribuyente/register.h"
#include "central/central_client.h"
#include "company/mvp_accounts.h"
#include "company/store.h"
#include "cpe/client.h"
#include "engine/download_engine.h"
#include "exchangerate/store.h"
#include "net/http_client.h"
#include "platform/environment.h"
#include "rer/store.h"
#include "secrets/protector.h"
#include "session/manager.h"
#include "sire/draft/store.h"
#include "ssco/padron.h"
#include "taxcalendar/calendar.h"
#include "taxes/store.h"
#include "updater/updater.h"
#include "voucherdesc/store.h"
#include "workspace/service_ops.h"

namespace qv::app {

namespace {

constexpr auto kBackupTimeout = std::chrono::seconds(30);

void EnsureDailyBackup(backup::Manager& mgr, const base::Context& app_ctx) {
  auto [ctx, cancel] = app_ctx.WithTimeout(kBackupTimeout);
  base::CancelOnExit done(cancel);
  if (auto st = mgr.EnsureDaily(ctx); !st) base::Log("Respaldo local: " + st.error().message());
}

// The account state; a desktop names its machine.
base::Status wireAccountState(Wiring& w, const Options& o, const net::Hosts& hosts) {
  if (o.server_mode) {
    w.accountMgr = accountstate::NewAccountManager(accountstate::CentralServerAddress(o.license_server, hosts), "");
  } else {
    std::string machine = accountstate::getMachineID();
    w.accountMgr = accountstate::NewAccountManager(accountstate::CentralServerAddress("", hosts), machine);
    if (!o.license_server.empty()) {
      QV_TRY(w.accountMgr->ConfigureServer(o.license_server));
    }
  }
  return {};
}

// The updater: without a trusted key it stays "not configured"; when off it
// only records why; otherwise a prepared update is handed over (handedOver:
// the process then ends) or the update loop starts.
base::Status wireUpdater(Wiring& w, const WiringInput& in) {
  const Options& o = in.options;
  std::weak_ptr<accountstate::AccountManager> accounts = w.accountMgr;
  auto upd = updater::Manager::New(
      in.data_dir,
      [accounts] {
        auto a = accounts.lock();
        return a ? a->ServerURL() : std::string();
      },
      in.build_settings);
  if (!upd) return base::Fail(base::Wrap(upd.error(), "Inicializando actualizador"));
  w.updater = *upd;
  w.updater->SetIdentity([accounts]() -> std::pair<std::string, std::string> {
    auto a = accounts.lock();
    return a ? a->UpdateIdentity() : std::pair<std::string, std::string>{};
  });
  w.updater->SetInstalledVersion(in.build_info.version);
  if (o.server_mode) {
    w.updater->SetEnabled(false, "Quorvane Web se actualiza automáticamente en el servidor");
  } else if (o.no_auto_update) {
    w.updater->SetEnabled(false, "Actualizaciones automáticas pausadas en esta sesión");
  } else if (w.updater->CurrentStatus().Enabled) {
    updater::Release prepared;
    if (w.updater->Prepared(prepared)) {
      if (auto st = w.updater->BeginApply(in.restart_args); st) {
        w.handedOver = true;
        return {};
      } else {
        base::Log("Actualización pendiente no instalada: " + st.error().message());
      }
    }
    w.updateLoop.Start([m = w.updater, app = in.app_ctx](std::stop_token stop) {
      auto [ctx, cancel] = app.WithCancel();
      std::stop_callback onStop(stop, cancel);
      m->Run(ctx);
    });
  }
  return {};
}

base::Status openProtector(Wiring& w) {
  std::string machine = w.accountMgr->GetMachineID();
  std::string fallback = accountstate::FallbackMachineID();
  auto protector = secrets::Protector::ForMachine(machine, fallback, "", w.env.entropyPrefix);
  if (!protector) return base::Fail(base::Wrap(protector.error(), "Error inicializando empresas"));
  w.protector = std::make_shared<secrets::Protector>(std::move(*protector));
  return {};
}

// The company store opens, creates or migrates the shared database.
base::Status openCompanyStore(Wiring& w, const WiringInput& in,
                              const std::shared_ptr<const company::TableRegistry>& tables) {
  auto store = company::Store::Open(in.app_ctx, (in.data_dir / "quorvane.db").string(), w.protector,
                                    company::StoreOptions{.tables = tables});
  if (!store) return base::Fail(base::Wrap(store.error(), "Error inicializando empresas"));
  w.companyStore = std::shared_ptr<company::Store>(std::move(*store));
  return {};
}

// SUNAT's refusals of SOL credentials, read back from the database: a
// password refused before a restart is not sent again after it.
base::Status openRefusals(Wiring& w, const std::shared_ptr<db::Database>& database) {
  auto key = w.protector->DerivedKey("sunat-refusals");
  if (!key) return base::Fail(base::Wrap(key.error(), "Error inicializando rechazos de SUNAT"));
  auto refusals = auth::RefusalStore::Open(database, std::move(*key));
  if (!refusals) return base::Fail(base::Wrap(refusals.error(), "Error inicializando rechazos de SUNAT"));
  w.Refusals = std::move(*refusals);
  return {};
}

// The session store, persistent in server mode, and the RER dossier store,
// which creates its tables itself.
base::Status openSessionsAndDossiers(Wiring& w, const Options& o, const std::shared_ptr<db::Database>& database) {
  w.sessionMgr = std::make_shared<session::Manager>();
  if (o.server_mode) {
    if (auto st = w.sessionMgr->AttachDB(database, w.protector); !st)
      return base::Fail(base::Wrap(st.error(), "Error inicializando sesiones web"));
  }

  auto rerStore = rer::Store::New(database);
  if (!rerStore) return base::Fail(base::Wrap(rerStore.error(), "Error inicializando expedientes RER"));
  w.serverServices.Shared.rer = std::move(*rerStore);
  return {};
}

// The services every workspace shares beside the stores, then the API
// server over all of them.
void wireServer(Wiring& w, const WiringInput& in, const std::shared_ptr<db::Database>& database) {
  api::ServerServices& svc = w.serverServices;
  api::SharedServices& shared = svc.Shared;
  const net::Hosts& hosts = w.env.routes.hosts;
  // The exchange-rate store: without it the exchange-rate audit finds no rates.
  if (auto rates = exchangerate::Service::New(database, {.lookup_url = hosts.URL(net::Host::kLookup),
                                                         .sunat_query_url = hosts.URL(net::Host::kSunatTC),
                                                         .sunat_web_url = hosts.URL(net::Host::kSunatWeb),
                                                         .token = w.env.lookupToken});
      rates) {
    shared.exchangeRates = *rates;
  } else {
    base::Log("Advertencia inicializando servicio de tipo de cambio: " + rates.error().message());
  }
  // One validity client for the process: its pool and token cache are shared.
  shared.cpe = std::make_shared<cpe::Client>(cpe::ClientConfig{.security_url = hosts.URL(net::Host::kSunatSecurity),
                                                               .api_url = hosts.URL(net::Host::kSunatAPI)});
  shared.ssco = ssco::Service::New(in.data_dir / "ssco", {.url = ssco::ListURLAt(hosts.URL(net::Host::kSunatWeb))});
  shared.GoodTaxpayers = std::make_shared<buencontribuyente::Registers>(buencontribuyente::ServiceOptions{
      .folder = in.data_dir.string(), .url = buencontribuyente::RegisterURLAt(hosts.URL(net::Host::kSunatDownload))});
  shared.serverMode = in.options.server_mode;
  shared.settings = w.env.routes;

  svc.accountMgr = w.accountMgr;
  svc.companyStore = w.companyStore;
  svc.sessionMgr = w.sessionMgr;
  svc.telemetry = w.telemetry.get();
  svc = workspace::WithOps(std::move(svc));
  w.server = std::make_shared<api::Server>(svc, in.build_info);
}

// The packages' tables not built with their stores, then the stores that
// build their own, in order.
base::Status openPackageStores(Wiring& w, const WiringInput& in, const company::TableRegistry& tables,
                               const std::shared_ptr<db::Database>& database) {
  for (const auto& module : tables.Modules()) {
    if (module.created_by_store) continue;  // built with its store below
    if (auto st = module.create(database.get()); !st)
      return base::Fail(base::Wrap(st.error(), "Error inicializando " + module.name));
  }
  api::SharedServices& shared = w.serverServices.Shared;
  auto taxStore = taxes::Store::New(in.app_ctx, database);
  if (!taxStore) return base::Fail(base::Wrap(taxStore.error(), "Error inicializando persistencia tributaria"));
  shared.taxes = std::move(*taxStore);
  auto drafts = siredraft::Store::New(database);
  if (!drafts) return base::Fail(base::Wrap(drafts.error(), "Error inicializando borradores SIRE"));
  shared.sireDrafts = *drafts;
  auto descriptions = voucherdesc::Store::New(in.app_ctx, database);
  if (!descriptions)
    return base::Fail(base::Wrap(descriptions.error(), "Error inicializando caché de descripciones CPE"));
  w.downloadEngine->SetDescriptionStore(*descriptions);
  const net::Hosts& hosts = w.env.routes.hosts;
  auto calendar = taxcalendar::NewService(
      in.app_ctx, database, nullptr,
      {.schedule_url_template = taxcalendar::ScheduleURLTemplateAt(hosts.URL(net::Host::kSunatWeb)),
       .register_url = taxcalendar::RegisterURLAt(hosts.URL(net::Host::kSunatDownload))});
  if (!calendar) return base::Fail(base::Wrap(calendar.error(), "Error inicializando cronograma SUNAT"));
  shared.taxCalendar = *calendar;
  return {};
}

}  // namespace

Wiring::Wiring() = default;
Wiring::~Wiring() = default;

base::Result<std::unique_ptr<Wiring>> WireServices(const WiringInput& in) {
  auto w = std::make_unique<Wiring>();
  const Options& o = in.options;
  w->env = ReadSettings(platform::EnvironmentVariable);
  const net::Hosts& hosts = w->env.routes.hosts;
  if (!w->env.passwordKeyPrefix.empty()) company::SetPasswordKeyPrefix(w->env.passwordKeyPrefix);

  QV_TRY(wireAccountState(*w, o, hosts));
  QV_TRY(wireUpdater(*w, in));
  if (w->handedOver) return w;

  QV_TRY(openProtector(*w));
  const auto tables = PackageTables();
  QV_TRY(openCompanyStore(*w, in, tables));
  auto database = w->companyStore->DB();
  QV_TRY(openRefusals(*w, database));

  // SUNAT token service, voucher query and SIRE clients, file manager,
  // engine. A web server's users sit at other computers: it opens no
  // folders here.
  w->serverServices = AccountServices(in.downloads_dir, !o.server_mode, hosts, w->Refusals);
  w->downloadEngine = w->serverServices.downloadEngine;
  QV_TRY(openSessionsAndDossiers(*w, o, database));
  w->telemetry = std::make_unique<central::TelemetryUploader>();
  QV_TRY(openPackageStores(*w, in, *tables, database));
  wireServer(*w, in, database);

  // Backups; taken by StartBackups once the server listens.
  w->backupMgr = std::make_shared<backup::Manager>(database, in.data_dir / "backups");
  return w;
}

void StartBackups(Wiring& w, const base::Context& app_ctx) {
  // The task runs until the application context ends.
  if (!w.backupMgr || w.backupWorker.Size() > 0) return;
  // One now when the newest is a day old, then every hour; on a thread of
  // its own, so a large database never delays the first answers.
  w.backupWorker.Start([mgr = w.backupMgr, app_ctx](std::stop_token st) {
    auto [ctx, cancel] = app_ctx.WithCancel();
    std::stop_callback on_stop(st, [&cancel] { cancel(); });
    // A copy a previous run did not finish (ended mid-copy) is of no use.
    mgr->RemoveStalePartials();
    EnsureDailyBackup(*mgr, ctx);
    while (ctx.SleepFor(std::chrono::hours(1))) EnsureDailyBackup(*mgr, ctx);
  });
}

}  // namespace qv::app
