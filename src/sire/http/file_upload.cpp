/*
 * Builds a register file from the request's rows and, once a submit is confirmed, uploads it to
 * SUNAT and records what came of it. RunSIREFile gets the file from buildFile, archives it, and
 * only then compares the typed phrase and the hash. The upload runs under the identity lock and
 * leaves a receipt beside the archived copy; a replacement also moves the book's obligation in the
 * RER dossier. Outcomes with something to show come back as a step of the result, refusals as
 * errors. Nothing is kept in memory between the two steps, so a submit must bring the same rows
 * again.
 */
#include "sire/http/file_upload.h"

#include "api/respond.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "rer/steps.h"
#include "rer/store.h"
#include "sire/checks/evidence.h"
#include "sire/checks/identity.h"
#include "sire/http/checklist.h"
#include "sire/http/routes.h"
#include "sunat/sire_client.h"

namespace qv::sire {

namespace {

using Step = SIREFileResult::Step;

// The file of the request, after the replacement's preconditions.
base::Result<sireupload::Artifact> buildFile(const api::Server& s, rer::Store* rerStore, const base::Context& ctx,
                                             const api::companySession& snap, const SIREFileKind& kind,
                                             const SIREFileRequest& req) {
  base::Result<sireupload::Artifact> artifact;
  if (kind.replacement) {
    if (auto bound = validateReplacementBinding(s, snap, req.book, req.period); !bound)
      return base::Refuse(bound.error());
    // A closed dossier gets its own conflict text; other failures of the check go back as they
    // are.
    if (auto closure = rerStore->EnsureOpen(ctx, snap.CompanyID, snap.RUC, req.period); !closure) {
      if (closure.error().Is(rer::ErrClosed()))
        return base::Refuse(base::ErrorKind::kConflict,
                            "El expediente RER está cerrado; no se puede reemplazar el registro");
      return base::Refuse(closure.error());
    }
    artifact = sireupload::BuildReplacement(req.book, snap.RUC, snap.BusinessName, req.period, req.items);
  } else {
    if (req.book != sunat::kBookRCE && req.book != sunat::kBookRVIE)
      return base::Refuse(base::ErrorKind::kInvalidInput, "Libro inválido");
    artifact = sireupload::BuildAdjustment(req.book, snap.RUC, snap.BusinessName, req.period, req.items, req.operation,
                                           req.content, req.currency, req.correlation);
  }
  if (!artifact) return base::Refuse(artifact.error());
  return std::move(*artifact);
}

}  // namespace

base::Result<SIREFileResult> RunSIREFile(api::Server& s, const SIREFileServices& o, const base::Context& ctx,
                                         const api::companySession& snap, const SIREFileKind& kind,
                                         const SIREFileRequest& req) {
  if (req.action != "prepare" && req.action != "submit")
    return base::Refuse(base::ErrorKind::kInvalidInput, "Acción inválida");
  SIREFileResult out;
  auto artifact = buildFile(s, o.rerStore.get(), ctx, snap, kind, req);
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  out.artifact = std::move(*artifact);
  // Rows with issues are a result and not an error, so the caller can list them. Nothing has been
  // archived at this point.
  if (!out.artifact.Issues.empty()) {
    out.error = std::string(kind.issues);
    return out;
  }
  // Every request that gets here leaves its own copy, a refused submit too.
  auto zipPath = archiveSIREArtifact(o.files.get(), snap.RUC, req.period, kind.category, req.action, out.artifact);
  if (!zipPath) return base::Refuse(zipPath.error(), kind.archiveFailed);

  // For example "REEMPLAZAR RVIE 202401". The comparison below is exact, so the same words in
  // lower case are refused.
  const std::string phrase = std::string(kind.verb) + " " + req.book + " " + req.period;
  if (req.action == "prepare") {
    out.step = Step::kPrepared;
    out.path = std::move(*zipPath);
    out.confirmation = phrase;
    return out;
  }
  if (req.confirmation != phrase)
    return base::Refuse(base::ErrorKind::kInvalidInput,
                        "La confirmación escrita no coincide; no se envió nada a SUNAT");
  // A submit without a hash counts as changed data. The case of the hexadecimal digits does not
  // matter.
  if (req.expectedSHA256.empty() || base::ToLowerASCII(req.expectedSHA256) != base::ToLowerASCII(out.artifact.SHA256))
    return base::Refuse(base::ErrorKind::kConflict, std::string(kind.changedData));

  // The limit starts before the lock is asked for, so time spent waiting for the lock is taken
  // from the guard and the upload.
  auto [upCtx, cancel] = ctx.WithTimeout(o.uploadLimit);
  base::CancelOnExit release(cancel);
  auto identity = s.Workspace().LockIdentity();
  if (kind.replacement) {
    if (auto guard = requireSIREUnpresented(s, o.proposals.get(), o.files.get(), upCtx, snap, req.book, req.period);
        !guard)
      return base::Refuse(guard.error());
  }
  const sireupload::Artifact& a = out.artifact;
  auto upload = kind.replacement
                    ? o.proposals->UploadReplacement(upCtx, req.book, snap.RUC, req.period, a.ZIPName, a.TXTName, a.ZIP)
                    : o.proposals->UploadAdjustment(upCtx, req.book, snap.RUC, req.period, a.ZIPName, a.TXTName, a.ZIP);
  // SUNAT's answer is kept beside the file it answers, whatever happened
  // to the workspace meanwhile.
  auto receipt = saveReplacementReceipt(*zipPath, a, upload);
  out.upload = sunat::UploadResultOf(upload);
  out.receiptPath = receipt ? receipt->Path : std::string();
  // Asked before the upload's own outcome is looked at: with the company changed, even a failed
  // upload is reported as kCompanyChanged, and no obligation is touched.
  if (!sameSIRECompany(s, snap)) {
    out.step = Step::kCompanyChanged;
    out.error = std::string(kind.companyChanged);
    return out;
  }
  if (!upload) {
    out.step = Step::kUploadFailed;
    out.error = api::PeerFailureText(upload.error());
    return out;
  }
  // Comes after the upload's failure, which matters more. Without a receipt the obligation stays
  // as it was, since its evidence would have no path or hash.
  if (!receipt) return base::Refuse(receipt.error(), kind.receiptFailed);

  out.step = Step::kUploaded;
  if (kind.replacement) {
    rer::ObligationUpdate u;
    u.Code = req.book;
    u.Status = rer::StatusAfter(rer::FlowStep::kReplacementSent);
    u.Source = "SUNAT SIRE - REEMPLAZO";
    u.EvidencePath = receipt->Path;
    u.EvidenceHash = receipt->Sha256;
    u.Reference = out.upload.Ticket;
    u.Notes = "Reemplazo enviado; se requiere verificar el estado final del periodo.";
    // Uses the request's ctx and not upCtx, so an upload that used up its limit does not stop the
    // dossier from being updated.
    auto updated = updateObligationWithFreshVersion(*o.rerStore, ctx, snap, req.period, u);
    // The upload cannot be taken back, so this is a step and not an error: the caller still gets
    // the ticket and the receipt's path.
    if (!updated) {
      out.step = Step::kNotSynced;
      out.error = "SUNAT recibió el reemplazo, pero el expediente no se sincronizó: " + updated.error().message();
      out.receiptPath = receipt->Path;
      return out;
    }
    out.closure = std::move(*updated);
  }
  return out;
}

}  // namespace qv::sire
