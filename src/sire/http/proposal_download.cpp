#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "auth/token_service.h"
#include "base/member_reader.h"
#include "base/memory.h"
#include "base/strings.h"
#include "engine/download_engine.h"
#include "sire/http/draft_answer.h"
#include "sire/http/proposal_routes.h"
#include "sire/proposal/intake.h"
#include "voucherdesc/store.h"

namespace qv::sire {

using namespace api::kit;
using api::respondUnreadable;

namespace {

constexpr std::size_t kDownloadBodyLimit = std::size_t{1} << 20;

void respondFailure(net::ResponseWriter& w, const base::Error& err) {
  switch (sireproposal::FailureAnswer(err)) {
    case sireproposal::AnsweredAs::kPeer:
      return respondPeerFailure(w, err);
    case sireproposal::AnsweredAs::kUnreadable:
      return respondUnreadable(w, err);
    case sireproposal::AnsweredAs::kRefused:
      return respondError(w, err);
  }
}

// What an answer reads, and the identity lock, held until the draft is
// stored even when the person leaves before: no other download starts while
// a proposal's rows are being stored.
class Answering {
 public:
  Answering(workspace::State::OperationLock identity, std::shared_ptr<const sireproposal::Intake> parts)
      : identity_(std::move(identity)), parts_(std::move(parts)) {}
  Answering(const Answering&) = delete;
  Answering& operator=(const Answering&) = delete;
  ~Answering() {
    // Its outcome is the answer's to tell.
    (void)parts_->Storing.Wait();
    // What the opening read and built is let go here; the memory kept
    // after it is what the workspace keeps, not what the request read.
    parts_.reset();
    base::ReturnFreedMemory();
  }

 private:
  workspace::State::OperationLock identity_;
  std::shared_ptr<const sireproposal::Intake> parts_;
};

}  // namespace

std::vector<records::ItemResult> collectExistingProposalArtifacts(const SIREDraftServices& opts,
                                                                  const base::Context& ctx, std::string_view owner_ruc,
                                                                  const std::vector<records::Comprobante>& vouchers) {
  std::shared_ptr<voucherdesc::Store> descs = opts.engine->DescriptionStore();
  return sireproposal::CollectExistingArtifacts(ctx, opts.files.get(), descs.get(), owner_ruc, vouchers);
}

void HandleDownloadSireProposal(Server& s, net::ServerRequest& r, net::ResponseWriter& w,
                                const SIREDraftServices& opts) {
  if (!RequireMethod(r, w, "POST")) return;
  auto identity = s.Workspace().LockIdentity();
  if (opts.engine->IsRunning()) {
    return respondError(w, base::ErrorKind::kConflict,
                        "Espere a que termine o cancele la descarga XML antes de obtener otra propuesta");
  }
  sireproposal::Request req;
  {
    auto body = decodeJSONPrefix(r.body, kDownloadBodyLimit);
    if (!body || !body->is_object()) return respondError(w, base::ErrorKind::kInvalidInput, "Cuerpo JSON inválido");
    base::MemberReader in(*body);
    if (!in.Text("periodo", req.Period).Text("libro", req.Book).Bool("reutilizar_existente", req.ReuseExisting).ok())
      return respondError(w, base::Wrap(in.status().error(), "Cuerpo JSON inválido"));
  }
  auto [ctx, cancel] = r.ctx.WithTimeout(opts.downloadLimit);
  base::CancelOnExit done(cancel);

  req.OwnerRUC = opts.tokens->GetCredentials().RUC;
  req.Active = [&s]() -> std::optional<sireproposal::ActiveCompany> {
    auto [active, ok] = s.Workspace().activeCompanySession();
    if (!ok) return std::nullopt;
    return sireproposal::ActiveCompany{.ID = active.CompanyID, .RUC = active.RUC};
  };
  std::shared_ptr<voucherdesc::Store> descs = opts.engine->DescriptionStore();
  auto intake = sireproposal::DownloadProposal(
      ctx,
      {.client = opts.proposals.get(), .files = opts.files.get(), .drafts = opts.drafts, .descriptions = descs.get()},
      req);
  if (!intake) return respondFailure(w, intake.error());

  // The workspace keeps where the rows are stored (or, without a draft
  // store, the rows, which the answer then reads from there).
  auto parts = std::make_shared<const sireproposal::Intake>(std::move(*intake));
  s.Workspace().BindProposal(parts->Download.Book, parts->Binding);
  auto snapshot = sireproposal::AccountSnapshot(*parts);
  s.SaveAccountSnapshotEncoded(&r, snapshot.RUC, snapshot.Period, snapshot.ModuleKey, std::move(snapshot.Text));
  auto answer = sireproposal::Answer(*parts);
  StreamAnswer(w, std::make_shared<const Answering>(std::move(identity), std::move(parts)), std::move(answer));
}

}  // namespace qv::sire
