#include "app/host_routes.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "api/respond.h"
#include "app/desktop_session.h"
#include "backup/backup.h"
#include "base/json.h"
#include "base/log.h"
#include "base/task_group.h"
#include "net/http_client.h"
#include "updater/updater.h"

namespace qv::app {

using namespace std::chrono_literals;

namespace {

constexpr auto kKeepAlive = 25s;

void writeJSON(net::ResponseWriter& w, int status, const base::Json& v) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(base::EncodeJSON(v));
  w.Write("\n");
}

// The updater's failure as a person reads it; its whole text goes to the log.
std::string updateFailure(const base::Error& err) {
  base::Log("Actualización: " + err.message());
  return err.sentence().empty() ? net::UserFacingText(err) : err.sentence();
}

}  // namespace

void HandleHeartbeat(const HostDeps& d, net::ServerRequest&, net::ResponseWriter& w) {
  d.watchdog->resetShutdownTimer(IdleWatchdog::kIdle);
  w.WriteHeader(200);
}

void HandleShutdown(const HostDeps& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!api::RequireMethod(r, w, {"POST"})) return;
  bool grace_over = std::chrono::steady_clock::now() - d.start >= 15s;
  if (!d.started_by_installer || grace_over) d.watchdog->resetShutdownTimer(3s);
  w.WriteHeader(200);
}

void HandleWindowAction(const HostDeps& d, net::ServerRequest& r, net::ResponseWriter& w) {
  auto& s = d.desktop;
  // Without a desktop window (no-browser, or the interface opened in the
  // default browser) there is nothing to act on.
  if (!s || !s->HasWindow()) {
    writeJSON(w, 200, base::Json{{"ok", false}});
    return;
  }
  const std::string op = r.Query("op");
  base::Json out = base::Json::object();
  out["ok"] = true;
  if (op == "close") {
    writeJSON(w, 200, out);
    // A task of the session itself, joined when it closes: the session
    // outlives it. Refused only once the session has closed its window.
    s->startTask([live = s.get()](std::stop_token stop) {
      if (base::TaskGroup::SleepFor(stop, 50ms)) live->CloseWindow();
    });
    return;
  }
  if (op == "maximize") {
    out["maximized"] = s->ToggleMaximizeWindow();
  } else if (op != "drag" && op != "drag-end" && op != "minimize") {
    // "status", "metrics" and any other. Dragging, minimising and the
    // page's frame metrics are only acknowledged: the browser frames, moves
    // and minimises its own window on this platform.
    out["maximized"] = s->IsMaximized();
  }
  writeJSON(w, 200, out);
}

void HandleUpdateStatus(const HostDeps& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!api::RequireMethod(r, w, {"GET"})) return;
  if (r.Query("nudge") == "1") d.updater->TriggerCheck();
  w.SetHeader("Cache-Control", "no-store");
  writeJSON(w, 200, updater::ToJSON(d.updater->CurrentStatus()));
}

void HandleUpdateEvents(const HostDeps& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!api::RequireMethod(r, w, {"GET"})) return;
  w.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  w.SetHeader("Connection", "keep-alive");
  w.SetHeader("X-Accel-Buffering", "no");
  struct StreamState {
    updater::Manager::Subscription sub;
    std::chrono::steady_clock::time_point keepalive;
    bool done = false;
    ~StreamState() {
      if (sub.cancel) sub.cancel();
    }
  };
  auto st = std::make_shared<StreamState>();
  st->sub = d.updater->Subscribe();
  st->keepalive = std::chrono::steady_clock::now() + kKeepAlive;
  base::Context reqCtx = r.ctx, appCtx = d.appCtx;
  w.Stream("text/event-stream; charset=utf-8", [st, reqCtx, appCtx](net::StreamSink& sink) {
    if (st->done) return false;
    // Waits in slices of at most a second so that the end of either context
    // or of the server is noticed promptly.
    while (true) {
      if (reqCtx.Done() || appCtx.Done() || sink.Stopping()) return false;
      auto now = std::chrono::steady_clock::now();
      if (now >= st->keepalive) {
        st->keepalive = now + kKeepAlive;
        return sink.Write(": keepalive\n\n");
      }
      auto slice = std::min<std::chrono::steady_clock::duration>(st->keepalive - now, 1s);
      if (auto status = st->sub.queue->Take(appCtx, std::chrono::duration_cast<std::chrono::milliseconds>(slice))) {
        if (!sink.Write("event: status\ndata: " + base::EncodeJSON(updater::ToJSON(*status)) + "\n\n")) return false;
        if (!status->Enabled) st->done = true;  // the last status is still sent
        return !st->done;
      }
    }
  });
}

void HandleUpdateCheck(const HostDeps& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!api::RequireMethod(r, w, {"POST"})) return;
  if (auto st = d.updater->Check(r.ctx); !st) return api::respondError(w, 409, updateFailure(st.error()));
  writeJSON(w, 200, updater::ToJSON(d.updater->CurrentStatus()));
}

void HandleUpdateInstall(const HostDeps& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!api::RequireMethod(r, w, {"POST"})) return;
  if (d.batchRunning && d.batchRunning())
    return api::respondError(w, 409, "Termine o cancele las descargas antes de reiniciar");
  if (auto st = d.updater->BeginApply(d.restartArgs); !st) return api::respondError(w, 409, updateFailure(st.error()));
  // Joined before the application ends: a stop that comes first (a signal)
  // cuts the wait, and the application is ending anyway. The group refuses
  // only while it stops, for the same reason.
  if (d.tasks) {
    d.tasks->Start([weak = std::weak_ptr<DesktopSession>(d.desktop), stop = d.stopApp](std::stop_token st) {
      if (!base::TaskGroup::SleepFor(st, 250ms)) return;
      if (auto s = weak.lock()) s->CloseWindow();
      if (stop) stop();
    });
  }
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  std::string body;
  base::JSONWriter j(body);
  j.BeginObject().Key("success").Bool(true);
  j.Key("message").String("Nueva versión encontrada. Actualizando y reiniciando Quorvane de inmediato...").EndObject();
  w.Write(body);
}

void HandleAppBackup(const HostDeps& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!api::RequireMethod(r, w, {"GET", "POST"})) return;
  base::Result<backup::Status> st = base::Fail(base::ErrorKind::kUnavailable, "respaldo no disponible");
  if (r.method == "GET") {
    st = d.backups->Status();
  } else {
    auto [ctx, cancel] = r.ctx.WithTimeout(30s);
    base::CancelOnExit done(cancel);
    st = d.backups->Create(ctx);
  }
  if (!st) {
    base::Log("Respaldo local: " + st.error().message());
    // A skipped copy is no fault to retry: the answer says why, as the
    // status does afterwards.
    if (st.error().Is(backup::ErrLowSpace())) {
      writeJSON(w, 507, base::Json{{"error", st.error().message()}});
      return;
    }
    writeJSON(w, 500, base::Json{{"error", "No se pudo completar el respaldo de la base local. Vuelva a intentarlo."}});
    return;
  }
  writeJSON(w, 200, backup::ToJSON(*st));
}

void HandleAppBackupDownload(const HostDeps& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!api::RequireMethod(r, w, {"GET"})) return;
  auto latest = d.backups->LatestFile();
  if (!latest) return api::respondError(w, 404, "No hay respaldo disponible");
  std::ostringstream content;
  content << latest->file.rdbuf();
  latest->file.close();
  w.SetHeader("Content-Disposition", "attachment; filename=\"" + latest->status.Name + "\"");
  w.SetHeader("Content-Type", "application/octet-stream");
  w.SetHeader("Cache-Control", "no-store");
  net::ServeContent(r, w, latest->status.Name, content.str(), latest->status.CreatedAt, api::respondFileRefusal);
}

std::vector<api::Route> HostRoutes(std::shared_ptr<const HostDeps> deps) {
  auto bind = [&](void (*fn)(const HostDeps&, net::ServerRequest&, net::ResponseWriter&)) -> net::Handler {
    return [deps, fn](net::ServerRequest& r, net::ResponseWriter& w) { fn(*deps, r, w); };
  };
  using api::Guard;
  return {
      {"/api/heartbeat", bind(HandleHeartbeat), Guard::kPublic},
      {"/api/shutdown", bind(HandleShutdown), Guard::kPublic},
      {"/api/window/action", bind(HandleWindowAction), Guard::kPublic},
      {"/api/app/update/status", bind(HandleUpdateStatus), Guard::kPublic},
      {"/api/app/update/events", bind(HandleUpdateEvents), Guard::kPublic},
      {"/api/app/update/check", bind(HandleUpdateCheck), Guard::kSession},
      {"/api/app/update/install", bind(HandleUpdateInstall), Guard::kSession},
      {"/api/app/backup", bind(HandleAppBackup), Guard::kSession},
      {"/api/app/backup/download", bind(HandleAppBackupDownload), Guard::kSession},
  };
}

api::RouteGroup HostRouteGroup(std::shared_ptr<const HostDeps> deps) {
  return {"anfitrión", [deps](api::Server&) { return HostRoutes(deps); }};
}

}  // namespace qv::app
