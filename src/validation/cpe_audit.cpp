/*
 * Prepares and runs the validity check of a company's vouchers. StartCPEAudit trades the company's
 * credentials for a token and returns a validator bound to it, which can then be handed to a
 * CPEAuditRun. The run's constructor starts ValidateBatch on a background task that pushes events
 * to a queue, and Take empties that queue from the consumer's side. mu_ guards the queue and
 * done_, while cv_ wakes a Take that waits for them.
 */
#include "validation/cpe_audit.h"

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/strings.h"
#include "company/store.h"
#include "cpe/client.h"

namespace qv::validation {

base::Result<CPEAuditStart> StartCPEAudit(const base::Context& ctx, const std::shared_ptr<cpe::Client>& client,
                                          const company::Company& company) {
  std::string id(base::TrimSpace(company.CpeClientID)), secret(base::TrimSpace(company.CpeClientSecret));
  // The pair is replaced whole, so an id with a blank secret is never joined to the secret of the
  // other pair.
  if (id.empty() || secret.empty()) {
    id = std::string(base::TrimSpace(company.ClientID));
    secret = std::string(base::TrimSpace(company.ClientSecret));
  }
  if (id.empty() || secret.empty())
    return base::Fail(
        base::ErrorKind::kInvalidInput,
        fmt::format("La empresa {} ({}) no tiene credenciales de API SUNAT configuradas.\n\nRegístrelas "
                    "en CONTROL ▸ Empresas (Client ID y Client Secret con permiso de Consulta Integrada).",
                    company.BusinessName, company.RUC));
  if (!client)
    return base::Fail(base::ErrorKind::kInvalidInput,
                      "Error de autenticación con SUNAT: servicio de validación no disponible");
  auto token = client->GetToken(ctx, id, secret);
  if (!token) {
    // What SUNAT's answer means, not its status or body (those go to the log).
    const base::Error& e = token.error();
    const std::string& cause = e.sentence().empty() ? e.message() : e.sentence();
    return base::Fail(base::WrapKeep(e, base::ErrorKind::kInvalidInput, "Error de autenticación con SUNAT: " + cause));
  }
  // The closure shares ownership of the client and holds a copy of the token, so it can outlive
  // this call; the one token serves each voucher and is not renewed here.
  VoucherValidator validate = [client, tok = *token](const base::Context& c, std::string_view consulting,
                                                     const cpe::VoucherQuery& q) {
    return client->ValidateVoucher(c, consulting, q, tok);
  };
  return CPEAuditStart{std::move(validate), company.RUC};
}

CPEAuditRun::CPEAuditRun(const base::Context& parent, VoucherValidator validate, std::string ruc, std::string book,
                         std::vector<sirerow::ProposalItem> items) {
  auto [ctx, cancel] = parent.WithCancel();
  cancel_ = cancel;
  const bool started = batch_.Start([this, ctx = ctx, validate = std::move(validate), ruc = std::move(ruc),
                                     book = std::move(book), items = std::move(items)](std::stop_token) {
    auto report = ValidateBatch(ctx, validate, ruc, book, items,
                                [this](int64_t current, int64_t total, const CPEValidatedItem& e) {
                                  push({.current = current, .total = total, .item = e});
                                });
    // The report is queued before done_ is set: a Take that sees done_ then has the report in its
    // swap, or an earlier Take had it.
    push({.report = std::move(report)});
    {
      base::MutexLock lk(mu_);
      done_ = true;
    }
    cv_.NotifyOne();
  });
  // No thread for the batch: the run ends at once, with nothing to report.
  if (!started) {
    base::MutexLock lk(mu_);
    done_ = true;
  }
}

CPEAuditRun::~CPEAuditRun() { Cancel(); }

void CPEAuditRun::Cancel() {
  if (cancel_) cancel_();
}

void CPEAuditRun::push(CPEAuditEvent e) {
  {
    base::MutexLock lk(mu_);
    events_.push_back(std::move(e));
  }
  cv_.NotifyOne();
}

CPEAuditRun::Taken CPEAuditRun::Take(std::chrono::milliseconds wait) {
  Taken out;
  base::MutexLock lk(mu_);
  // On a timeout the swap yields no events and finished stays false, which tells the caller to
  // call again.
  cv_.WaitFor(mu_, wait, [&]() QV_REQUIRES(mu_) { return done_ || !events_.empty(); });
  out.events.swap(events_);
  out.finished = done_;
  return out;
}

}  // namespace qv::validation
