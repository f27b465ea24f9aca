// A user's register file (text or ZIP) uploaded to SIRE as one of the
// upload kinds: planned and wrapped before any lock is taken, then, under
// the identity lock, guarded (all but the post-adjustments), archived with
// SUNAT's answer, and uploaded with its ticket followed.

#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "sire/checks/evidence.h"
#include "sire/checks/identity.h"
#include "sire/http/tus_routes.h"
#include "sire/upload/tus.h"
#include "sunat/sire_client.h"

namespace qv::sire {

using namespace api::kit;

namespace {

// Base64 turns 3 bytes into 4 characters, so a zip_base64 of 64 MiB would hold 48 MiB of ZIP; the
// JSON around it takes a little more off that.
constexpr std::size_t kTUSBodyLimit = std::size_t{64} << 20;
// One MiB above the body limit (65 MiB), so a body just over 64 MiB still reaches decodeTUSRequest
// and gets its error text.
constexpr std::size_t kTUSTransportLimit = kTUSBodyLimit + (std::size_t{1} << 20);

// The members as the client sent them, neither trimmed nor checked; one missing from the body
// stays empty.
struct TUSRequest {
  std::string book, period, kind, correlativo, regime, text, zipBase64;
};

// Gives kBad alone when the body is no JSON object, and kBad around the cause when a member cannot
// be read.
base::Result<TUSRequest> decodeTUSRequest(std::string_view body) {
  constexpr std::string_view kBad = "Solicitud de carga TUS inválida";
  auto j = decodeJSONPrefix(body, kTUSBodyLimit);
  if (!j || !j->is_object()) return base::Fail(base::InputError(std::string(kBad)));
  TUSRequest req;
  // Each key is paired with a pointer into req, so a new member needs a field in TUSRequest and an
  // entry here.
  for (const auto& [key, out] :
       std::initializer_list<std::pair<std::string_view, std::string*>>{{"book", &req.book},
                                                                        {"period", &req.period},
                                                                        {"upload_kind", &req.kind},
                                                                        {"correlativo", &req.correlativo},
                                                                        {"ple_regime", &req.regime},
                                                                        {"txt_content", &req.text},
                                                                        {"zip_base64", &req.zipBase64}}) {
    if (auto st = base::ReadMember(*j, key, *out); !st) return base::Fail(base::Wrap(st.error(), kBad));
  }
  return req;
}

}  // namespace

// The checks run from cheap to costly: session and body, plan, content, then the lock, SUNAT's
// guard, the archive and the upload. A refusal at any step up to the guard leaves nothing archived
// or uploaded.
void HandleSIRETUSUpload(Server& s, const SIRETUSServices& o, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  companySession snap;
  if (!RequireActiveCompany(s, w, snap)) return;
  auto decoded = decodeTUSRequest(r.body);
  if (!decoded) return respondError(w, decoded.error());
  TUSRequest& req = *decoded;
  // "rvie " becomes "RVIE" here, while req.kind stays untouched because the answer and the archive
  // folder need it as written.
  const std::string book = base::ToUpperASCII(base::TrimSpace(req.book));
  const std::string period = base::Trim(req.period);

  // Resolved before the content is looked at, so an unknown kind is reported ahead of bad Base64.
  // The plan also carries the stage, process code and names used below.
  auto plan = sireupload::ResolveTUSUploadSpec(book, snap.RUC, period, req.kind, req.correlativo, req.regime);
  if (!plan) return respondError(w, plan.error());
  std::string archive;
  // A blank zip_base64 counts as none and leaves archive empty, so the artifact is built from the
  // text.
  if (const auto trimmed = base::TrimSpace(req.zipBase64); !trimmed.empty()) {
    auto bytes = base::Base64Decode(trimmed);
    if (!bytes) return respondError(w, base::ErrorKind::kInvalidInput, "El contenido zip_base64 no es Base64 válido");
    archive = std::move(*bytes);
  }
  auto artifact = sireupload::BuildCustomArtifact(book, period, plan->BaseName, req.text, archive);
  if (!artifact) return respondError(w, artifact.error());

  // The clock starts before the lock: with the default 300 s, waiting 40 s for it leaves 260 s for
  // the guard and the upload.
  auto [ctx, cancel] = r.ctx.WithTimeout(o.uploadLimit);
  base::CancelOnExit release(cancel);
  auto identity = s.Workspace().LockIdentity();
  // snap was taken before the lock, and the plan was made with its RUC; had the company changed
  // meanwhile, the file would go out under the wrong one.
  if (!sameSIRECompany(s, snap))
    return respondError(w, base::ErrorKind::kConflict, "La empresa activa cambió; vuelva a intentar");
  if (plan->TargetStage != "ajustes") {
    if (auto guard = requireSIREUnpresented(s, o.proposals.get(), o.files.get(), ctx, snap, book, period); !guard) {
      return respondError(w, guard.error());
    }
  }
  // The folder is named after the kind as the user wrote it (its case
  // kept), blanks around it aside.
  std::string archivePath;
  // Archived before sending, so the file is kept even if the upload fails. A failed archive only
  // leaves archivePath empty; the upload goes on.
  auto zip = archiveSIREArtifact(o.files.get(), snap.RUC, period, "TUS_" + base::ToUpperASCII(plan->TargetStage),
                                 base::TrimSpace(req.kind), *artifact);
  if (zip) archivePath = std::move(*zip);
  // The result is kept whole instead of returning on error, since both the receipt and the 502
  // body are made from a failed upload too.
  auto upload = o.proposals->UploadTUSStage(ctx, plan->TargetStage, book, snap.RUC, period, plan->ProcessCode,
                                            plan->Correlativo, artifact->ZIPName, artifact->TXTName, artifact->ZIP,
                                            plan->ExtraMeta.value_or(sunat::TextTable{}));
  // The answer carries SUNAT's result either way; a receipt that cannot be
  // kept beside the archive is logged.
  if (!archivePath.empty()) {
    if (auto receipt = saveReplacementReceipt(archivePath, *artifact, upload); !receipt)
      base::LogError("Guardando respuesta de SUNAT", receipt.error());
  }

  base::Json answer = base::Json::object();
  if (!upload) {
    answer["success"] = false;
    answer["error"] = api::PeerFailureText(upload.error());
    // A file SUNAT took and then rejected still has a ticket, and the page finds its number here.
    answer["result"] = sunat::UploadResultOf(upload).ToJSON();
    answer["archive_path"] = archivePath;
    return respondJSON(w, 502, answer);
  }
  answer["success"] = true;
  answer["upload_kind"] = req.kind;
  answer["artifact"] = artifact->ToJSON();
  answer["result"] = upload->ToJSON();
  answer["archive_path"] = archivePath;
  respondJSON(w, 200, answer);
}

RouteGroup SIRETUSRoutes(SIRETUSServices o) {
  return {"sire-cargas-tus", [o](Server& s, const api::ServerServices& svc) -> base::Result<std::vector<Route>> {
            // The captured o is const and serves each composition, so the services go into a copy;
            // uploadLimit passes through unchanged.
            SIRETUSServices d = o;
            d.proposals = svc.proposalClient;
            d.files = svc.fileManager;
            QV_TRY(api::Require({{"proposalClient", d.proposals}, {"fileManager", d.files}}));
            return std::vector<Route>{
                {"/api/sire/tus/upload", Bind(s, d, HandleSIRETUSUpload), Guard::kSession, kTUSTransportLimit},
            };
          }};
}

}  // namespace qv::sire
