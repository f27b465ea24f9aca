// The workspace endpoints: module snapshots, saved views and the sync-now
// exchange with the central server.

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "accountstate/account_manager.h"
#include "accountstate/http/account_routes.h"
#include "api/handler_kit.h"
#include "api/helpers.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "api/server.h"
#include "api/workspace_ops.h"
#include "api/workspace_sync.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "central/central_client.h"
#include "central/sync_reports.h"
#include "company/account.h"
#include "company/workspace_snapshots.h"

namespace qv::accountstate {

using namespace api::kit;
using api::isGuestAccountName;
using api::isLocalDesktopRequest;
using api::kPushAfterWorkspaceChange;
using api::kSyncNowBudget;

// GET answers one snapshot when the query names a module and the period's list when it does not;
// POST saves one and arms a delayed push. The query's ruc and period are parsed before the method
// is looked at, so a malformed one also refuses a POST whose body carries its own values.
void HandleWorkspaceSnapshots(Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, {"GET", "POST"})) return;
  const std::string account = s.currentAccountUsername();
  auto queried_ruc = net::QueryRUC(r, "ruc");
  if (!queried_ruc) return respondError(w, queried_ruc.error());
  auto queried_period = net::QueryPeriod(r, "period");
  if (!queried_period) return respondError(w, queried_period.error());
  std::string ruc = std::move(*queried_ruc);
  const std::string period = std::move(*queried_period);
  const std::string module = base::Trim(r.Query("module"));
  // Without a ruc in the query the company open in the workspace stands in. With no active company
  // ruc stays empty and goes to the store like that.
  if (ruc.empty()) {
    auto [active, ok] = s.Workspace().activeCompanySession();
    if (ok && !active.RUC.empty()) ruc = active.RUC;
  }
  company::WorkspaceStore ws(d.store);

  if (r.method == "GET") {
    if (!module.empty()) {
      auto snap = ws.GetModuleSnapshot(r.ctx, account, ruc, period, module);
      // A snapshot that is not there is a normal answer, not a 404: status 200 with found false
      // and a null snapshot.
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
    // An empty list goes out as null, not as []. The views endpoint answers [] in the same case,
    // so a caller can't treat the two alike.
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

  // A body that does not decode and one that decodes to something other than an object, such as an
  // array, get the same 400.
  auto body = decodeJSONPrefix(r.body, kWorkspaceBodyLimit);
  std::string body_ruc, body_period, module_key;
  if (!body || !body->is_object()) {
    respondError(w, base::ErrorKind::kInvalidInput, "JSON inválido");
    return;
  }
  base::MemberReader in(*body);
  // A member of the wrong type stops here with its name: {"module_key": 5} answers that
  // "module_key" must be text. An absent member passes and leaves its string empty, so a missing
  // module_key is refused later, by the save.
  if (!in.Text("ruc", body_ruc).Text("period", body_period).Text("module_key", module_key).ok()) {
    respondError(w, base::Wrap(in.status().error(), "JSON inválido"));
    return;
  }
  // The body wins over the query, and for the RUC the query wins over the active company. The
  // period has no third source: when body and query both lack it, an empty one goes to the store.
  const std::string use_ruc = body_ruc.empty() ? ruc : body_ruc;
  const std::string use_period = body_period.empty() ? period : body_period;
  const std::string device = isLocalDesktopRequest(&r) ? "desktop" : "web";
  // An absent payload and an explicit null look the same to the store: both arrive as JSON null.
  base::Json payload = nullptr;
  if (auto it = body->find("payload"); it != body->end()) payload = *it;
  // The save comes before the push is armed, so a refused snapshot returns here and schedules
  // nothing.
  if (auto st = ws.SaveModuleSnapshot(r.ctx, account, use_ruc, use_period, module_key, device, payload); !st) {
    respondError(w, st.error());
    return;
  }
  // The empty name stands for the current account. The answer does not wait for the push; what the
  // call returns is only used by TellPushWait to add to the answer.
  const auto wait = s.syncAccountWorkspaceWithDelay("", kPushAfterWorkspaceChange);
  base::Json out = base::Json::object();
  out["success"] = true;
  out["account_username"] = account;
  out["ruc"] = use_ruc;
  out["period"] = use_period;
  // The answer shows the key trimmed and in capitals, " kardex " as "KARDEX", while the save above
  // received it as sent.
  out["module_key"] = base::ToUpperASCII(base::TrimSpace(module_key));
  out["source_device"] = device;
  api::TellPushWait(out, wait);
  respondJSON(w, 200, out);
}

// Lists, deletes or saves the account's views. Deleting and saving both arm a delayed push once
// the store has accepted the change.
void HandleWorkspaceViews(Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, {"GET", "POST", "DELETE"})) return;
  const std::string account = s.currentAccountUsername();
  // "rce" becomes "RCE" here. On GET an empty module lists the views of all modules; on POST this
  // value fills in for a body without module_key.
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
    // The module is read again, only trimmed. Letter case is left to the store, which finds a view
    // listed under RCE when asked for rce.
    const std::string module = base::Trim(r.Query("module"));
    const std::string view_id = base::Trim(r.Query("view_id"));
    if (module.empty() || view_id.empty()) {
      respondError(w, base::ErrorKind::kInvalidInput, "module y view_id son requeridos");
      return;
    }
    // Deleting a view that does not exist counts as success, so a repeated DELETE gets the same
    // answer as the first.
    if (auto st = ws.DeleteWorkspaceView(r.ctx, account, module, view_id); !st) {
      respondError(w, st.error(), "No se pudo eliminar la vista");
      return;
    }
    // The returned wait is dropped on purpose of the answer's form: a DELETE answers success and
    // nothing more.
    s.syncAccountWorkspaceWithDelay("", kPushAfterWorkspaceChange);
    respondJSON(w, 200, base::Json{{"success", true}});
    return;
  }

  auto body = decodeJSONPrefix(r.body, kWorkspaceBodyLimit);
  std::string module_key, view_id, view_name, view_type;
  if (!body || !body->is_object()) {
    respondError(w, base::ErrorKind::kInvalidInput, "JSON inválido");
    return;
  }
  base::MemberReader in(*body);
  // The four members are read first and the reader is asked once, after the last. Absent members
  // leave their strings empty.
  in.Text("module_key", module_key).Text("view_id", view_id).Text("view_name", view_name);
  if (!in.Text("view_type", view_type).ok()) {
    respondError(w, base::Wrap(in.status().error(), "JSON inválido"));
    return;
  }
  // Trimmed before the test for empty, so a module_key of blanks also falls back to the query's
  // module.
  module_key = base::Trim(module_key);
  if (module_key.empty()) module_key = query_module;
  // A null pointer means the body had no config, which the store can tell from a config that is
  // JSON null. The pointer refers into body, so body must outlive the save.
  const base::Json* config = nullptr;
  if (auto it = body->find("config"); it != body->end()) config = &*it;
  if (auto st = ws.SaveWorkspaceView(r.ctx, account, module_key, view_id, view_name, view_type, config); !st) {
    respondError(w, st.error());
    return;
  }
  const auto wait = s.syncAccountWorkspaceWithDelay("", kPushAfterWorkspaceChange);
  base::Json out = base::Json::object();
  out["success"] = true;
  out["account_username"] = account;
  out["module_key"] = base::ToUpperASCII(module_key);
  // The id is echoed as sent, blanks included, though the store keeps it trimmed: " v1 " is
  // answered as " v1 " and later found as "v1".
  out["view_id"] = view_id;
  api::TellPushWait(out, wait);
  respondJSON(w, 200, out);
}

namespace {

using Json = base::Json;

// Gives "ALFA SAC (RUC 20100047218)"; without a name the RUC takes its place and appears twice.
// The item must be an object and both members text when present, as value() throws on other types.
std::string companyName(const Json& item) {
  const std::string ruc = item.value("ruc", "");
  const std::string name = item.value("razon_social", "");
  return (name.empty() ? ruc : name) + " (RUC " + ruc + ")";
}

// A missing key, or one that holds no array, reads as an empty list, so callers can loop without
// checking. The shared static array makes returning a reference possible; otherwise the reference
// points into report and is good only while report lives.
const Json& listOf(const Json& report, const char* key) {
  static const Json kNone = Json::array();
  auto it = report.find(key);
  return it != report.end() && it->is_array() ? *it : kNone;
}

// A reason as it follows a colon: no capital to start, one full stop to end
// (reasons come as sentences or as clauses).
// An initial capital followed by a small letter is a sentence's; one
// followed by a capital (RUC, SOL) is a name's and stays.
std::string afterColon(std::string reason) {
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
  // "Se eliminó" becomes "se eliminó" and "SOL sellada" stays. The size check keeps reason[1] in
  // range, and the casts are needed because the character functions are undefined for negative
  // values, which the bytes of accented letters can be.
  if (reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[0])) &&
      std::islower(static_cast<unsigned char>(reason[1]))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  // The loop above removed all closing stops and blanks, so one stop is right for "clave",
  // "clave." and "clave.." alike. An empty reason comes back as a lone stop.
  return reason + ".";
}

constexpr std::string_view kSyncedText = "Espacio de trabajo sincronizado con el servidor central.";

// Since afterColon closes the reason with a full stop, the second sentence starts with just a
// blank.
std::string failedText(const std::string& failure) {
  return "El servidor central no completó la sincronización: " + afterColon(failure) +
         " El espacio de trabajo sigue guardado en este equipo.";
}

}  // namespace

// Turns a sync report into sentences for the page. Each begins with a blank, so the result can be
// put straight after kSyncedText, and a report with nothing to tell gives an empty string.
std::string SyncNotes(const Json& report) {
  std::string out;
  const Json& replaced = listOf(report, "replaced_fields");
  if (!replaced.empty()) {
    // One entry per company, its fields listed once each.
    std::vector<std::pair<std::string, std::vector<std::string>>> byCompany;
    // Companies are grouped by name and RUC together, so two with the same business name stay
    // apart. The linear search keeps them in the order the report first mentions them.
    for (const auto& r : replaced) {
      const std::string name = companyName(r);
      // A field without a label is shown by its field name.
      const std::string label = r.value("field_label", r.value("field", ""));
      auto it = std::find_if(byCompany.begin(), byCompany.end(), [&](const auto& e) { return e.first == name; });
      // The iterator is taken from insert because growing the vector can invalidate the earlier
      // one. The second find drops a label already listed for the company.
      if (it == byCompany.end()) it = byCompany.insert(byCompany.end(), {name, {}});
      if (std::find(it->second.begin(), it->second.end(), label) == it->second.end()) it->second.push_back(label);
    }
    out += " Un cambio posterior hecho en otro equipo reemplazó lo que usted editó aquí en";
    for (std::size_t i = 0; i < byCompany.size(); ++i) {
      std::string labels = afterColon(base::Join(byCompany[i].second, ", "));
      // The labels go through afterColon for their first letter only. "Razón social, WhatsApp"
      // comes back as "razón social, WhatsApp." and the stop must go, because "; " and another
      // company may follow.
      labels.pop_back();
      out += (i == 0 ? " " : "; ") + byCompany[i].first + ": " + labels;
    }
    out += ". Los valores reemplazados se muestran en el detalle de la sincronización.";
  }
  for (const auto& r : listOf(report, "records_replaced")) {
    // Only "nota" is told as the note; any other record value is told as the declaration state.
    const bool note = r.value("record", "") == "nota";
    out += std::string(" Un cambio posterior hecho en otro equipo reemplazó ") +
           (note ? "la nota" : "el estado de declaración") + " del período " + r.value("period", "") + " de " +
           companyName(r) + ".";
  }
  for (const auto& c : listOf(report, "companies_removed")) {
    // No stop is added here or in the loops below, since afterColon already ends the reason with
    // one.
    out += " Se quitó " + companyName(c) + ": " + afterColon(c.value("reason", ""));
  }
  for (const auto& c : listOf(report, "companies_restored")) {
    out += " Se conservó " + companyName(c) + ": " + afterColon(c.value("reason", ""));
  }
  for (const auto& c : listOf(report, "deletions_deferred")) {
    out += " " + companyName(c) + " sigue en este equipo: " + afterColon(c.value("reason", ""));
  }
  for (const auto& u : listOf(report, "credentials_unreadable")) {
    if (u.value("kept_local", false)) {
      // Its own still open: nothing here stopped working.
      out += " Este equipo sigue usando sus credenciales SUNAT de " + companyName(u) +
             "; las que se guardaron en otro equipo no se aplicaron aquí: " + afterColon(u.value("reason", ""));
    } else {
      out += " No se pudieron abrir en este equipo las credenciales SUNAT de " + companyName(u) + ": " +
             afterColon(u.value("reason", ""));
    }
  }
  return out;
}

namespace {

// The report's lists, in their order, appended to an answer.
void appendLists(Json& out, const Json& report, std::initializer_list<const char*> keys) {
  // Each key is written even when the report lacks it, as an empty array, so the page can loop
  // over the lists without testing for them.
  for (const char* key : keys) out[key] = listOf(report, key);
}

}  // namespace

// Runs one exchange at once and tells its result. A central server that fails still gives status
// 200 with success true; the failure is in vps_error and the message.
void HandleWorkspaceSyncNow(Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  const std::string account = s.currentAccountUsername();
  // Guests are turned away before the scheduler or the central server is touched.
  if (isGuestAccountName(account)) {
    base::Json out = base::Json::object();
    out["success"] = false;
    out["code"] = "GUEST_SYNC_REQUIRES_ACCOUNT";
    out["error"] = "Regístrate gratis en segundos para activar el respaldo y sincronización en la nube.";
    respondJSON(w, 403, out);
    return;
  }
  // One time budget covers both the exchange and the export that counts afterwards. The guard
  // cancels the context when the function is left.
  auto [ctx, cancel] = r.ctx.WithTimeout(kSyncNowBudget);
  base::CancelOnExit done(cancel);
  const std::string acct = company::NormalizeAccount(account);
  company::WorkspaceStore ws(d.store);
  auto sched = s.SyncScheduler();
  const api::ServerServices& svc = *d.services;
  api::SyncOutcome sync = svc.ops->SyncNow(svc, ctx, acct, sched, api::ForgetWhenRemoved(s));

  std::size_t companies = 0, snapshots = 0, views = 0;
  // Counted after the exchange, so companies just merged are included: one local and one pulled
  // give 2. If the export fails the counts stay 0 and the answer goes on.
  if (auto bundle = ws.ExportAccountWorkspace(ctx, acct, nullptr)) {
    companies = bundle->Companies.size();
    snapshots = bundle->Snapshots.size();
    views = bundle->SavedViews.size();
  }
  // A background sync's report not yet shown is told here, with this one.
  auto& reports = central::DefaultSyncReports();
  // Keep must come before Take: this sync's report then joins the one still waiting, and Take
  // hands out both and leaves nothing for the report endpoint to show again.
  reports.Keep(sched, acct, sync.Report);
  Json report = Json::object();
  if (auto kept = reports.Take(sched, acct)) {
    if (auto parsed = base::ParseJSON(*kept); parsed && parsed->is_object()) report = std::move(*parsed);
  }

  base::Json out = base::Json::object();
  out["success"] = true;
  out["account_username"] = account;
  out["pulled_from_vps"] = sync.Pulled;
  out["pushed_to_vps"] = sync.Pushed;
  out["companies_count"] = companies;
  out["snapshots_count"] = snapshots;
  out["views_count"] = views;
  // Cut to whole seconds, which gives the 20 characters of a form like 2026-01-01T00:00:00Z.
  out["synced_at"] = base::FormatRFC3339(
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()), base::Zone::kUTC);
  appendLists(out, report, {"replaced_fields", "credentials_unreadable"});
  // What the central server answered, in words: the page shows it.
  if (!sync.Configured) {
    // Having no central server configured is not a failure, so neither vps_error nor summary is
    // set.
    out["message"] = std::string(central::kSyncNotConfiguredText);
  } else if (sync.Failure.empty() && sync.Exchanged) {
    // summary is the bare sentence; message is the same sentence followed by the notes.
    out["summary"] = std::string(kSyncedText);
    out["message"] = std::string(kSyncedText) + SyncNotes(report);
  } else {
    // The local workspace is untouched and keeps working.
    std::string failure = sync.Failure.empty() ? "no se pudo preparar el espacio de trabajo" : sync.Failure;
    // An exchange that did not take place but gave no reason also ends here, with the stock text.
    // vps_error keeps the reason as it came, while the message adapts it to follow a colon.
    out["vps_error"] = failure;
    out["message"] = failedText(failure);
  }
  appendLists(out, report, {"companies_removed", "companies_restored", "deletions_deferred", "records_replaced"});
  respondJSON(w, 200, out);
}

// The report of the syncs the page did not ask for (the sign-in's, and
// background ones that changed something here), once: null when there is
// none. The page asks for it on its own and shows it when one comes.
void HandleWorkspaceSyncReport(Server& s, const AccountServices&, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "GET")) return;
  const std::string acct = company::NormalizeAccount(s.currentAccountUsername());
  Json out = Json::object();
  out["success"] = true;
  // Take removes the report, so a second request gets null. For a guest the reports are not
  // consulted at all.
  auto kept = isGuestAccountName(acct) ? std::nullopt : central::DefaultSyncReports().Take(s.SyncScheduler(), acct);
  auto parsed =
      kept ? base::ParseJSON(*kept) : base::Result<Json>(base::Fail(base::ErrorKind::kNotFound, "sin informe"));
  // No report, text that does not parse and JSON that is not an object all end in this one branch,
  // as a null report.
  if (!parsed || !parsed->is_object()) {
    out["report"] = nullptr;
    respondJSON(w, 200, out);
    return;
  }
  const Json& report = *parsed;
  Json rep = Json::object();
  rep["sign_in"] = report.value("sign_in", false);
  rep["pulled_from_vps"] = report.value("pulled_from_vps", false);
  appendLists(rep, report, {"replaced_fields", "credentials_unreadable"});
  // A kept report tells its own outcome: a vps_error that is not empty makes it a failure, and
  // then the notes are left out of the message.
  if (const std::string failure = report.value("vps_error", ""); !failure.empty()) {
    rep["vps_error"] = failure;
    rep["message"] = failedText(failure);
  } else {
    rep["summary"] = std::string(kSyncedText);
    rep["message"] = std::string(kSyncedText) + SyncNotes(report);
  }
  appendLists(rep, report, {"companies_removed", "companies_restored", "deletions_deferred", "records_replaced"});
  out["report"] = std::move(rep);
  respondJSON(w, 200, out);
}

// "pending" holds while a change made here is not yet seen in the central
// copy (stored: it survives a restart), not only while a timer runs.
void HandleWorkspaceSyncStatus(Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "GET")) return;
  const std::string acct = company::NormalizeAccount(s.currentAccountUsername());
  auto sched = s.SyncScheduler();
  const workspace::WorkspaceSyncStatus st = sched->Status(acct);
  company::OwedPush owed;
  if (!isGuestAccountName(acct)) {
    // A guest, or a read that fails, leaves owed at its defaults, and pending then rests on the
    // scheduler alone.
    if (auto got = company::WorkspaceStore(d.store).PushOwed(r.ctx, acct)) owed = std::move(*got);
  }
  base::Json out = base::Json::object();
  out["success"] = true;
  out["pending"] = owed.Owed || sched->Pending(acct);
  out["pending_since"] = owed.Since;
  out["last_push_at"] = st.lastPushAt;
  out["last_push_ok"] = st.lastPushOK;
  out["last_pull_at"] = st.lastPullAt;
  out["last_pull_ok"] = st.lastPullOK;
  out["last_error"] = st.lastError;
  if (owed.Owed) {
    // Once a push has failed the text says the change is waiting, not that it is being sent.
    out["message"] = st.Failures > 0 ? std::string(api::kChangeWaitsText)
                                     : "Hay cambios de este equipo enviándose al servidor central.";
  }
  respondJSON(w, 200, out);
}

}  // namespace qv::accountstate
