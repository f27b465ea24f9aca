// The month's preliminary liquidation (taxes::MakePreliminar) over the
// workspace's active company and recorded proposals.

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/member_reader.h"
#include "company/store.h"
#include "records/records.h"
#include "sire/rowformat/row_format.h"
#include "taxes/http/internal.h"
#include "taxes/http/routes.h"
#include "taxes/preliminar.h"

namespace qv::taxes {

using namespace api::kit;

namespace {

// Answers the request for a month's liquidation by decoding the body, taking the company from the
// active session, and handing both, with the stores and recorded proposals, to MakePreliminar,
// which does the tax work. The tax lock is taken just before that call and held until the answer
// is written, so other liquidation writes of the workspace wait. Failures pass through
// respondError, except the regime that files no 0621, which has an answer of its own.
base::Result<PreliminarRequest> decodeRequest(std::string_view body) {
  QV_ASSIGN_OR_RETURN(base::Json j, decodeJSONPrefix(body, kPreliminarLimit));
  if (!j.is_object()) return base::Fail(base::ErrorKind::kInvalidInput, "se esperaba un objeto JSON");
  PreliminarRequest req;
  // These two are read but not put in the request: the session decides which company is
  // liquidated.
  std::int64_t company_id = 0;
  std::string ruc;
  base::MemberReader in(j);
  in.Bool("regenerate", req.regenerate).Int64("expected_version", req.expected_version).Text("reason", req.reason);
  in.Int64("company_id", company_id).Text("ruc", ruc).Text("period", req.period);
  if (!in.ok()) return base::Fail(in.status().error());
  for (auto [key, out] : {std::pair{"rvie_items", &req.rvie}, std::pair{"rce_items", &req.rce}}) {
    auto it = j.find(key);
    // An absent or null list leaves its field as it was built, while a list that cannot be
    // converted fails the whole request.
    if (it == j.end() || it->is_null()) continue;
    QV_ASSIGN_OR_RETURN(*out, sirerow::ItemsFromJSON(*it));
  }
  return req;
}

// Written by hand rather than through respondError because the answer also carries the "regimen"
// member.
void respondNoPresenta(net::ResponseWriter& w) {
  base::Json out = base::Json::object();
  out["success"] = false;
  out["error"] = std::string(taxes::kNoPresenta0621);
  out["regimen"] = "NRUS";
  return respondJSON(w, 409, out);
}

}  // namespace

void HandleTaxPreliminar(Server& s, const TaxServices& t, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto req = decodeRequest(r.body);
  if (!req) return respondError(w, base::Wrap(req.error(), base::ErrorKind::kInvalidInput, "Cuerpo JSON inválido"));
  companySession session;
  if (!RequireActiveCompany(s, w, session,
                            NoCompanyMessage("; seleccione y conecte una empresa antes de liquidar impuestos")))
    return;
  // The pointers are borrowed from t and the server, so ws must not outlive this call.
  PreliminarWorkspace ws{.companyID = session.CompanyID,
                         .ruc = session.RUC,
                         .contextVersion = session.Version,
                         .companies = t.companies.get(),
                         .taxes = t.taxes.get(),
                         .rer = t.rer.get(),
                         .calendar = t.calendar.get(),
                         .files = t.files.get(),
                         .clock = &taxClock(s),
                         .sire = true};
  if (ws.sire) {
    ws.recordedRCE = s.Workspace().Proposal(records::kBookRCE);
    ws.recordedRVIE = s.Workspace().Proposal(records::kBookRVIE);
  }
  auto lock = s.Workspace().LockTaxes();
  auto made = MakePreliminar(r.ctx, ws, std::move(*req));
  if (!made) {
    // Has to be tested before the general answer, which would leave out the regime.
    if (made.error().Is(ErrNoPresenta())) return respondNoPresenta(w);
    return respondError(w, made.error());
  }
  base::Json out = okAnswer();
  out["preliminar"] = made->preliminar.ToJSON();
  if (made->recovered) out["message"] = "Liquidación persistida recuperada";
  respondJSON(w, 200, out);
}

}  // namespace qv::taxes
