// The closure of a period with its checklist, manual checklist changes, the
// month's limit figures and the closing.

#include <limits>

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "monthclose/monthclose.h"
#include "rer/http/internal.h"
#include "rer/http/routes.h"
#include "rer/steps.h"
#include "rer/store.h"

namespace qv::rer {

using namespace api::kit;
using api::RespondMethodNotAllowed;

namespace {

// Answers both a body that cannot be decoded and a member of the wrong type; in the second case it
// wraps the reader's own error.
constexpr std::string_view kBadBody = "Cuerpo JSON inválido";

base::Json answer(std::string_view key, base::Json value) {
  base::Json j = base::Json::object();
  j["success"] = true;
  j[std::string(key)] = std::move(value);
  return j;
}

// The checklist change a PUT carries, beside its period.
base::Result<rer::ObligationUpdate> readObligationUpdate(const base::Json& j, std::string& period) {
  // The reader keeps its failure state through the chained calls, so one in.ok() at the end covers
  // every member read here.
  rer::ObligationUpdate u;
  base::MemberReader in(j);
  in.Text("period", period).Text("code", u.Code).Text("status", u.Status).Text("source", u.Source);
  in.Text("evidence_path", u.EvidencePath).Text("evidence_hash", u.EvidenceHash).Text("reference", u.Reference);
  in.Text("notes", u.Notes).Int64("version", u.Version);
  // A missing or null "applicable" leaves the field as constructed, so that a request which does
  // not mention it is not taken for one that says false. A value of the wrong type is not assigned
  // here, and the in.ok() below refuses it.
  if (auto it = j.find("applicable"); it != j.end() && !it->is_null()) {
    bool applicable = false;
    if (in.Bool("applicable", applicable).ok()) u.Applicable = applicable;
  }
  if (!in.ok()) return base::Fail(base::Wrap(in.status().error(), kBadBody));
  return u;
}

// Takes company_id as the body gives it; the handler replaces it with the session's company before
// anything is stored.
base::Result<rer::MonthlyLimits> readMonthlyLimits(const base::Json& j) {
  rer::MonthlyLimits m;
  base::MemberReader in(j);
  in.Int64("company_id", m.CompanyID).Text("period", m.Period).Int64("sales_cents", m.SalesCents);
  in.Int64("purchases_cents", m.PurchasesCents).Int64("fixed_assets_cents", m.FixedAssetsCents);
  in.Int("workers_per_shift", m.WorkersPerShift).Bool("excluded_activity", m.ExcludedActivity);
  in.Text("source", m.Source).Text("reference", m.Reference);
  if (!in.ok()) return base::Fail(base::Wrap(in.status().error(), kBadBody));
  return m;
}

}  // namespace

// GET and POST differ only in where the period comes from. Both end in Ensure, so a GET can open
// the closure too. The query's period is checked for either method, which means a bad one refuses
// a POST even when its body is good.
void HandleRERClosure(Server& s, const RerServices& t, net::ServerRequest& r, net::ResponseWriter& w) {
  companySession session;
  if (!RequireActiveCompany(s, w, session)) return;
  auto queried = net::QueryPeriod(r, "period");
  if (!queried) return respondError(w, queried.error());
  std::string period = std::move(*queried);
  if (r.method == "POST") {
    // The body's period stands, even when it is blank.
    auto body = DecodeObjectBody(r.body, kNoBodyLimit);
    std::string posted;
    if (!body) return respondError(w, base::ErrorKind::kInvalidInput, kBadBody);
    if (auto st = base::ReadMember(*body, "period", posted); !st)
      return respondError(w, base::Wrap(st.error(), kBadBody));
    period = base::Trim(posted);
  } else if (r.method != "GET") {
    return RespondMethodNotAllowed(w);
  }
  auto closure = t.rer->Ensure(r.ctx, session.CompanyID, session.RUC, period);
  if (!closure) return respondError(w, closure.error());
  respondJSON(w, 200, answer("closure", closure->ToJSON()));
}

// Checks run from cheap to costly: the update by itself, then against the stored closure, then the
// write. No lock is held between Get and UpdateObligation. The update carries the version the
// client sent, which is what the store has to tell a closure changed in the meantime.
void HandleRERObligation(Server& s, const RerServices& t, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "PUT")) return;
  companySession session;
  if (!RequireActiveCompany(s, w, session)) return;
  auto body = DecodeObjectBody(r.body, kObligationLimit);
  std::string period;
  if (!body) return respondError(w, base::ErrorKind::kInvalidInput, kBadBody);
  auto u = readObligationUpdate(*body, period);
  if (!u) return respondError(w, u.error());
  if (auto st = rer::CheckManualChange(*u); !st) return respondError(w, st.error());

  auto closure = t.rer->Get(r.ctx, session.CompanyID, period);
  if (!closure) return respondError(w, closure.error());
  // Needs the stored closure as well as the update, and receives the same object that is written
  // next, so it has to run before UpdateObligation.
  if (auto st = rer::PrepareManualReview(*closure, *u); !st) return respondError(w, st.error());

  auto updated = t.rer->UpdateObligation(r.ctx, session.CompanyID, period, *u);
  if (!updated) return respondError(w, updated.error());
  respondJSON(w, 200, answer("closure", updated->ToJSON()));
}

// GET answers the annual figures for a period; PUT stores one month's figures and answers the
// recalculated limits together with the closure.
void HandleRERLimits(Server& s, const RerServices& t, net::ServerRequest& r, net::ResponseWriter& w) {
  companySession session;
  if (!RequireActiveCompany(s, w, session)) return;
  if (r.method == "GET") {
    auto period = net::QueryPeriod(r, "period");
    if (!period) return respondError(w, period.error());
    auto limits = t.rer->GetAnnualLimits(r.ctx, session.CompanyID, *period);
    if (!limits) return respondError(w, limits.error());
    return respondJSON(w, 200, answer("limits", limits->ToJSON()));
  }
  if (r.method != "PUT") return RespondMethodNotAllowed(w);

  auto body = DecodeObjectBody(r.body, kLimitsLimit);
  if (!body) return respondError(w, base::ErrorKind::kInvalidInput, kBadBody);
  auto m = readMonthlyLimits(*body);
  if (!m) return respondError(w, m.error());
  // Overrides whatever company the body named, so figures are filed only under the active company.
  m->CompanyID = session.CompanyID;
  // Trimmed once here, so that Ensure, the upsert and the later Get all work on the same period
  // text.
  m->Period = base::Trim(m->Period);
  // The closure is opened before the figures are written; if that fails, no figures are stored.
  if (auto c = t.rer->Ensure(r.ctx, session.CompanyID, session.RUC, m->Period); !c) return respondError(w, c.error());
  auto limits = t.rer->UpsertMonthlyLimits(r.ctx, *m);
  if (!limits) return respondError(w, limits.error());

  base::Json out = answer("limits", limits->ToJSON());
  // The figures are stored: a closure that cannot be read back is reported
  // beside them rather than as a failure of what already happened.
  auto closure = t.rer->Get(r.ctx, session.CompanyID, m->Period);
  if (closure) {
    out["closure"] = closure->ToJSON();
  } else {
    // The "closure" key is present either way and the status stays 200, so a client tells the two
    // outcomes apart by the null and the warning.
    out["closure"] = nullptr;
    out["warning"] = "Los límites se registraron, pero no se pudo releer el expediente: " + closure.error().message();
  }
  respondJSON(w, 200, out);
}

// Leaves the decision to monthclose::Close, which gets both stores and the version the client last
// saw. That version stays 0 unless the body sets it.
void HandleRERClose(Server& s, const RerServices& t, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  companySession session;
  if (!RequireActiveCompany(s, w, session)) return;
  auto body = DecodeObjectBody(r.body, kCloseLimit);
  std::string period;
  std::int64_t version = 0;
  if (!body) return respondError(w, base::ErrorKind::kInvalidInput, kBadBody);
  if (base::MemberReader in(*body); !in.Text("period", period).Int64("version", version).ok())
    return respondError(w, base::Wrap(in.status().error(), kBadBody));

  // Taken only once the body has been read, so a malformed request does not wait for the tax lock.
  // It is held until the handler returns, answer included.
  auto lock = s.Workspace().LockTaxes();
  auto closed = monthclose::Close(r.ctx, *t.rer, *t.taxes, session.CompanyID, session.RUC, period, version);
  if (!closed) return respondError(w, closed.error());
  respondJSON(w, 200, answer("closure", closed->ToJSON()));
}

}  // namespace qv::rer
