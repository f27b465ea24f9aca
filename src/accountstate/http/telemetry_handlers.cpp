// Usage events from the page and the local summary of accounts and events.

#include <nlohmann/json.hpp>

#include "accountstate/account_manager.h"
#include "accountstate/http/account_routes.h"
#include "api/handler_kit.h"
#include "api/helpers.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/log.h"
#include "base/member_reader.h"
#include "central/central_client.h"
#include "company/mvp_accounts.h"
#include "company/store.h"

namespace qv::accountstate {

using namespace api::kit;
using api::isLocalDesktopRequest;

namespace {

constexpr std::string_view kInvalidEvent = "Evento inválido";
constexpr std::string_view kAnalyticsRestricted = "Métricas globales restringidas al panel de administración central.";

struct telemetryRequest {
  std::string event_type, module_id, action_name;
  base::Json metadata;  // null when absent
};

// Refused in the route's words, the member at fault named after them.
base::Result<telemetryRequest> decodeTelemetry(std::string_view body) {
  auto j = decodeJSONPrefix(body, kTelemetryBodyLimit);
  if (!j) return base::Fail(base::InputError(std::string(kInvalidEvent)));
  telemetryRequest t;
  if (j->is_null()) return t;
  if (!j->is_object()) return base::Fail(base::InputError(std::string(kInvalidEvent)));
  base::MemberReader in(*j);
  in.Text("event_type", t.event_type).Text("module_id", t.module_id).Text("action_name", t.action_name);
  if (!in.ok()) return base::Fail(base::Wrap(in.status().error(), kInvalidEvent));
  if (auto it = j->find("metadata"); it != j->end()) t.metadata = *it;
  return t;
}

}  // namespace

void HandleMVPTelemetry(Server& s, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto ev = decodeTelemetry(r.body);
  if (!ev) return respondError(w, ev.error());

  const std::string account = s.currentAccountUsername();
  const std::string machine = d.accounts->GetMachineID();
  // Usage records: the page never waits on or retries them.
  base::Status recorded = company::RecordTelemetryEvent(r.ctx, *d.store, account, machine, ev->event_type,
                                                        ev->module_id, ev->action_name, ev->metadata);
  base::LogIfFailed(recorded, "Registrando evento de uso");
  central::SendTelemetryOnline(d.telemetry, d.accounts, account, ev->event_type, ev->module_id, ev->action_name,
                               ev->metadata);
  // A refused event is dropped as ever; one the full disk lost is not
  // answered as kept.
  if (!recorded && recorded.error().kind() == base::ErrorKind::kStorageFull)
    return respondError(w, base::ExplainStorageFull(recorded.error(), "el evento de uso"));
  respondJSON(w, 200, base::Json{{"success", true}});
}

void HandleMVPAnalytics(Server&, const AccountServices& d, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "GET")) return;
  if (!isLocalDesktopRequest(&r)) return respondError(w, base::ErrorKind::kForbidden, kAnalyticsRestricted);
  auto summary = company::GetMVPAnalytics(r.ctx, *d.store);
  respondJSON(w, 200, base::Json{{"success", true}, {"analytics", summary.ToJSON()}});
}

}  // namespace qv::accountstate
