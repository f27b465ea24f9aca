// The workspace endpoints: module snapshots, saved views and the sync-now
// exchange with the central server.

#include <algorithm>
#include <nlohmann/json.hpp>

#include "accountstate/account_manager.h"
#include "accountstate/http/account_routes.h"
#include "api/handler_kit.h"
#include "api/helpers.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "api/server.h"
#include "api/workspace_sync.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "central/central_client.h"
#include "company/account.h"
#include "company/workspace_snapshots.h"

namespace qv::accountstate {

using namespace api::kit;
using api::isGuestAccountName;
using api::isLocalDesktopRequest;
using api::kPushAfterWorkspaceChange;
using api::kSyncNowBudget;

void HandleWorkspaceSnapshots(Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, {"GET", "POST"})) return;
  const std::string account = s.currentAccountUsername();
  std::string ruc = base::Trim(r.Query("ruc"));
  const std::string period = base::Trim(r.Query("period"));
  const std::string module = base::Trim(r.Query("module"));
  if (ruc.empty()) {
    auto [active, ok] = s.Workspace().activeCompanySession();
    if (ok && !active.RUC.empty()) ruc = active.RUC;
  }
  company::WorkspaceStore ws(d.store);

  if (r.method == "GET") {
    if (!module.empty()) {
      auto snap = ws.GetModuleSnapshot(r.ctx, account, ruc, period, module);
      base::Json out = {{"success", true}, {"found", snap.has_value()}};
      out["snapshot"] = snap ? snap->ToJSON() : base::Json(nullptr);
      respondJSON(w, 200, out);
      return;
    }
    auto list = ws.ListModuleSnapshots(r.ctx, account, ruc, period);
    if (!list) {
      respondError(w, list.error(), "No se pudieron consultar las instantáneas del módulo");
      return;
    }
    base::Json out = base::Json::object();
    out["success"] = true;
    out["account_username"] = account;
    out["ruc"] = ruc;
    out["period"] = period;
    out["is_local_desktop"] = isLocalDesktopRequest(&r);
    if (list->empty()) {
      out["snapshots"] = nullptr;
    } else {
      base::Json items = base::Json::array();
      for (const auto& s : *list) items.push_back(s.ToJSON());
      out["snapshots"] = std::move(items);
    }
    respondJSON(w, 200, out);
    return;
  }

  auto body = decodeJSONPrefix(r.body, kWorkspaceBodyLimit);
  std::string body_ruc, body_period, module_key;
  if (!body || !body->is_object() || !base::ReadOptionalText(*body, "ruc", body_ruc) ||
      !base::ReadOptionalText(*body, "period", body_period) ||
      !base::ReadOptionalText(*body, "module_key", module_key)) {
    respondError(w, base::ErrorKind::kInvalidInput, "JSON inválido");
    return;
  }
  const std::string use_ruc = body_ruc.empty() ? ruc : body_ruc;
  const std::string use_period = body_period.empty() ? period : body_period;
  const std::string device = isLocalDesktopRequest(&r) ? "desktop" : "web";
  base::Json payload = nullptr;
  if (auto it = body->find("payload"); it != body->end()) payload = *it;
  if (auto st = ws.SaveModuleSnapshot(r.ctx, account, use_ruc, use_period, module_key, device, payload); !st) {
    respondError(w, AsKind(base::ErrorKind::kInvalidInput, st.error()));
    return;
  }
  s.syncAccountWorkspaceWithDelay("", kPushAfterWorkspaceChange);
  base::Json out = base::Json::object();
  out["success"] = true;
  out["account_username"] = account;
  out["ruc"] = use_ruc;
  out["period"] = use_period;
  out["module_key"] = base::ToUpperASCII(base::TrimSpace(module_key));
  out["source_device"] = device;
  respondJSON(w, 200, out);
}

void HandleWorkspaceViews(Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, {"GET", "POST", "DELETE"})) return;
  const std::string account = s.currentAccountUsername();
  const std::string query_module = base::ToUpperASCII(base::TrimSpace(r.Query("module")));
  company::WorkspaceStore ws(d.store);

  if (r.method == "GET") {
    auto views = ws.ListWorkspaceViews(r.ctx, account, query_module);
    if (!views) {
      respondError(w, views.error(), "No se pudieron consultar las vistas guardadas");
      return;
    }
    base::Json items = base::Json::array();
    for (const auto& v : *views) items.push_back(v.ToJSON());
    base::Json out = base::Json::object();
    out["success"] = true;
    out["account_username"] = account;
    out["module_key"] = query_module;
    out["views"] = std::move(items);
    respondJSON(w, 200, out);
    return;
  }

  if (r.method == "DELETE") {
    const std::string module = base::Trim(r.Query("module"));
    const std::string view_id = base::Trim(r.Query("view_id"));
    if (module.empty() || view_id.empty()) {
      respondError(w, base::ErrorKind::kInvalidInput, "module y view_id son requeridos");
      return;
    }
    if (auto st = ws.DeleteWorkspaceView(r.ctx, account, module, view_id); !st) {
      respondError(w, st.error(), "No se pudo eliminar la vista");
      return;
    }
    s.syncAccountWorkspaceWithDelay("", kPushAfterWorkspaceChange);
    respondJSON(w, 200, base::Json{{"success", true}});
    return;
  }

  auto body = decodeJSONPrefix(r.body, kWorkspaceBodyLimit);
  std::string module_key, view_id, view_name, view_type;
  if (!body || !body->is_object() || !base::ReadOptionalText(*body, "module_key", module_key) ||
      !base::ReadOptionalText(*body, "view_id", view_id) || !base::ReadOptionalText(*body, "view_name", view_name) ||
      !base::ReadOptionalText(*body, "view_type", view_type)) {
    respondError(w, base::ErrorKind::kInvalidInput, "JSON inválido");
    return;
  }
  module_key = base::Trim(module_key);
  if (module_key.empty()) module_key = query_module;
  const base::Json* config = nullptr;
  if (auto it = body->find("config"); it != body->end()) config = &*it;
  if (auto st = ws.SaveWorkspaceView(r.ctx, account, module_key, view_id, view_name, view_type, config); !st) {
    respondError(w, AsKind(base::ErrorKind::kInvalidInput, st.error()));
    return;
  }
  s.syncAccountWorkspaceWithDelay("", kPushAfterWorkspaceChange);
  base::Json out = base::Json::object();
  out["success"] = true;
  out["account_username"] = account;
  out["module_key"] = base::ToUpperASCII(module_key);
  out["view_id"] = view_id;
  respondJSON(w, 200, out);
}

namespace {

// What a sync changed that the person did not do here, in words: the
// companies whose fields another device's edit replaced, and those whose
// pulled credentials do not open on this device, with why.
std::string syncNotes(const std::vector<company::FieldReplacement>& replaced,
                      const std::vector<company::UnreadableCredentials>& unreadable) {
  std::string out;
  if (!replaced.empty()) {
    // One entry per company, its fields listed once each.
    std::vector<std::pair<std::string, std::vector<std::string>>> byCompany;
    for (const auto& r : replaced) {
      const std::string name = (r.BusinessName.empty() ? r.RUC : r.BusinessName) + " (RUC " + r.RUC + ")";
      auto it = std::find_if(byCompany.begin(), byCompany.end(), [&](const auto& e) { return e.first == name; });
      if (it == byCompany.end()) it = byCompany.insert(byCompany.end(), {name, {}});
      if (std::find(it->second.begin(), it->second.end(), r.Label) == it->second.end()) it->second.push_back(r.Label);
    }
    out += " Un cambio posterior hecho en otro equipo reemplazó lo que usted editó aquí en";
    for (std::size_t i = 0; i < byCompany.size(); ++i) {
      out += (i == 0 ? " " : "; ") + byCompany[i].first + ": " + base::Join(byCompany[i].second, ", ");
    }
    out += ". Los valores reemplazados se muestran en el detalle de la sincronización.";
  }
  for (const auto& u : unreadable) {
    out += " No se pudieron abrir en este equipo las credenciales SUNAT de " +
           (u.BusinessName.empty() ? u.RUC : u.BusinessName) + " (RUC " + u.RUC + "): " + u.Reason + ".";
  }
  return out;
}

}  // namespace

void HandleWorkspaceSyncNow(Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  const std::string account = s.currentAccountUsername();
  if (isGuestAccountName(account)) {
    base::Json out = base::Json::object();
    out["success"] = false;
    out["code"] = "GUEST_SYNC_REQUIRES_ACCOUNT";
    out["error"] = "Regístrate gratis en segundos para activar el respaldo y sincronización en la nube.";
    respondJSON(w, 403, out);
    return;
  }
  auto [ctx, cancel] = r.ctx.WithTimeout(kSyncNowBudget);
  base::CancelOnExit done(cancel);
  const std::string acct = company::NormalizeAccount(account);
  company::WorkspaceStore ws(d.store);
  auto sched = s.SyncScheduler();
  bool pulled = false, pushed = false, exchanged = false;
  std::string failure;
  company::ImportReport merge;

  // Only the signed-in account speaks for itself; toward a server nobody
  // configured nothing is sent and only the local counts are answered.
  const auto& mgr = d.accounts;
  const bool signed_in = mgr && base::ToLowerASCII(base::TrimSpace(mgr->CurrentUsername())) == acct;
  const bool configured = signed_in && central::SyncConfigured(*mgr);
  if (configured) {
    sched->PullStarted(acct);
    auto answer = central::PullWorkspaceOnline(ctx, *mgr, acct);
    base::Status pull_status = base::Ok();
    if (!answer) {
      pull_status = base::Fail(answer.error());
      failure = central::SyncFailureText(answer.error());
    } else if (auto merged = ws.MergePulledWorkspace(ctx, acct, *answer, &merge); !merged) {
      pull_status = base::Fail(merged.error());
      failure = merged.error().message();
    } else {
      pulled = *merged;
    }
    sched->RecordPull(acct, pull_status);
    exchanged = pull_status.has_value();

    // A workspace that could not read the central copy is not pushed over it.
    if (exchanged) {
      auto key = company::DefaultBundleKeyring().Get(acct);
      if (auto bundle = ws.ExportAccountWorkspace(ctx, acct, key.get())) {
        auto st = central::PushWorkspaceOnline(ctx, *mgr, acct, bundle->ToJSON());
        sched->RecordPush(acct, st);
        pushed = st.has_value();
        if (!st) failure = central::SyncFailureText(st.error());
      }
    }
  }

  std::size_t companies = 0, snapshots = 0, views = 0;
  if (auto bundle = ws.ExportAccountWorkspace(ctx, acct, nullptr)) {
    companies = bundle->Companies.size();
    snapshots = bundle->Snapshots.size();
    views = bundle->SavedViews.size();
  }

  // Edits made here that another device's later edit replaced, by this
  // merge or an earlier one in the background: each is shown once, with
  // the value it replaced.
  std::vector<company::FieldReplacement> replaced;
  if (auto taken = ws.TakeNewReplacements(ctx, acct)) replaced = std::move(*taken);

  base::Json out = base::Json::object();
  out["success"] = true;
  out["account_username"] = account;
  out["pulled_from_vps"] = pulled;
  out["pushed_to_vps"] = pushed;
  out["companies_count"] = companies;
  out["snapshots_count"] = snapshots;
  out["views_count"] = views;
  out["synced_at"] = base::FormatRFC3339(
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()), base::Zone::kUTC);
  base::Json replacedJSON = base::Json::array();
  for (const auto& r : replaced) {
    base::Json o = base::Json::object();
    o["ruc"] = r.RUC;
    o["razon_social"] = r.BusinessName;
    o["field"] = r.Field;
    o["field_label"] = r.Label;
    o["replaced_value"] = r.ReplacedValue;
    o["value"] = r.Value;
    o["replaced_at"] = r.ReplacedAt;
    replacedJSON.push_back(std::move(o));
  }
  out["replaced_fields"] = std::move(replacedJSON);
  base::Json unreadableJSON = base::Json::array();
  for (const auto& u : merge.unreadable) {
    unreadableJSON.push_back(base::Json{{"ruc", u.RUC}, {"razon_social", u.BusinessName}, {"reason", u.Reason}});
  }
  out["credentials_unreadable"] = std::move(unreadableJSON);
  // What the central server answered, in words: the page shows it.
  if (!configured) {
    out["message"] = std::string(central::kSyncNotConfiguredText);
  } else if (failure.empty() && exchanged) {
    out["message"] = "Espacio de trabajo sincronizado con el servidor central." + syncNotes(replaced, merge.unreadable);
  } else {
    // The local workspace is untouched and keeps working.
    if (failure.empty()) failure = "no se pudo preparar el espacio de trabajo";
    out["vps_error"] = failure;
    out["message"] = "El servidor central no completó la sincronización: " + failure +
                     ". El espacio de trabajo sigue guardado en este equipo.";
  }
  // Companies the merge removed, kept or left waiting, and the notes and
  // marks of this device that a later edit elsewhere replaced.
  auto outcomes = [](const std::vector<company::CompanyOutcome>& list) {
    base::Json a = base::Json::array();
    for (const auto& c : list)
      a.push_back(base::Json{{"ruc", c.RUC}, {"razon_social", c.BusinessName}, {"reason", c.Reason}});
    return a;
  };
  out["companies_removed"] = outcomes(merge.removed);
  out["companies_restored"] = outcomes(merge.restored);
  out["deletions_deferred"] = outcomes(merge.deletionsDeferred);
  base::Json records = base::Json::array();
  if (auto taken = ws.TakeNewRecordReplacements(ctx, acct)) {
    for (const auto& r : *taken) {
      records.push_back(base::Json{{"ruc", r.RUC},
                                   {"razon_social", r.BusinessName},
                                   {"record", r.Record},
                                   {"period", r.Period},
                                   {"replaced_value", r.ReplacedValue},
                                   {"value", r.Value},
                                   {"replaced_at", r.ReplacedAt}});
    }
  }
  out["records_replaced"] = std::move(records);
  respondJSON(w, 200, out);
}

void HandleWorkspaceSyncStatus(Server& s, const AccountServices&, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "GET")) return;
  const std::string acct = company::NormalizeAccount(s.currentAccountUsername());
  auto sched = s.SyncScheduler();
  const workspace::WorkspaceSyncStatus st = sched->Status(acct);
  base::Json out = base::Json::object();
  out["success"] = true;
  out["pending"] = sched->Pending(acct);
  out["last_push_at"] = st.lastPushAt;
  out["last_push_ok"] = st.lastPushOK;
  out["last_pull_at"] = st.lastPullAt;
  out["last_pull_ok"] = st.lastPullOK;
  out["last_error"] = st.lastError;
  respondJSON(w, 200, out);
}

}  // namespace qv::accountstate
