/*
 * Serves the POST that refreshes one year's due dates and then the good-taxpayer register, and
 * answers with both counts. The route holds the shared service; the handler checks method, body
 * and year, sets one time limit and passes control to refresh, which runs the two steps in order.
 * A failure in either step is worded for the person by told.
 */
#include "taxcalendar/http/routes.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/member_reader.h"
#include "taxcalendar/calendar.h"

namespace qv::taxcalendar {

using namespace api::kit;

namespace {

using namespace std::chrono_literals;

// Both SUNAT pages, each under the client's own limits.
constexpr auto kCalendarTimeout = 95s;
constexpr std::size_t kBodyLimit = 8 * 1024;

// The failure under the route's context: its sentence after the context;
// when it has none and its own words are not for people (SUNAT's status, a
// body), the context says SUNAT did not give it.
base::Error told(const base::Error& err, std::string_view context) {
  base::Error wrapped = base::Wrap(err, context);
  // A sentence already meant for people wins over the two fallbacks below.
  if (!err.sentence().empty()) return base::Explain(wrapped, std::string(context) + ": " + err.sentence());
  // Any text other than the generic peer message is specific enough to go out as it is.
  if (api::PeerFailureText(wrapped) != api::kPeerFailureMessage) return wrapped;
  return base::Explain(wrapped, std::string(context) + ": SUNAT no lo entregó; intente nuevamente en unos minutos");
}

// The steps are not undone together: when the register fails, the schedule has already been
// refreshed, and the second message says so.
void refresh(taxcalendar::Service& calendar, const base::Context& ctx, int year, net::ResponseWriter& w) {
  auto entries = calendar.RefreshYear(ctx, year);
  if (!entries) {
    respondPeerFailure(w, told(entries.error(), "No se pudo actualizar el cronograma oficial"));
    return;
  }
  auto good = calendar.RefreshGoodTaxpayers(ctx);
  if (!good) {
    respondPeerFailure(w, told(good.error(), "Cronograma actualizado, pero falló el padrón de Buenos Contribuyentes"));
    return;
  }
  base::Json out = base::Json::object();
  out["success"] = true;
  out["entries"] = entries->size();
  out["good_taxpayers"] = *good;
  out["message"] = "Cronograma y padrón oficial SUNAT actualizados";
  respondJSON(w, 200, out);
}

}  // namespace

RouteGroup TaxCalendarRoutes() {
  return {
      "cronograma", [](Server&, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
        std::shared_ptr<taxcalendar::Service> calendar = svc.Shared.taxCalendar;
        // The handler dereferences the pointer without a check, so a missing service has to stop
        // the group here.
        QV_TRY(api::Require({{"taxCalendar", calendar}}));
        return std::vector<Route>{
            {"/api/tax-calendar/refresh",
             [calendar](net::ServerRequest& r, net::ResponseWriter& w) { HandleTaxCalendarRefresh(*calendar, r, w); },
             Guard::kSession, kBodyLimit},
        };
      }};
}

void HandleTaxCalendarRefresh(taxcalendar::Service& calendar, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  // Zero stands for "no year given": an unreadable body, one that is no object or one without the
  // member leaves it, and the range check below refuses it.
  int year = 0;
  auto body = decodeJSONPrefix(r.body, kBodyLimit);
  if (body && body->is_object()) {
    if (auto st = base::ReadMember(*body, "year", year); !st)
      return respondError(w, base::Wrap(st.error(), "Año del cronograma inválido"));
  }
  if (year < 2020 || year > 2100) {
    respondError(w, base::ErrorKind::kInvalidInput, "Año del cronograma inválido");
    return;
  }
  // One limit spans both steps, so a slow schedule leaves less time for the register.
  auto [ctx, cancel] = r.ctx.WithTimeout(kCalendarTimeout);
  base::CancelOnExit done(cancel);
  refresh(calendar, ctx, year, w);
}

}  // namespace qv::taxcalendar
