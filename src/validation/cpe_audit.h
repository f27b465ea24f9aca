#pragma once
// The validity audit of a company's vouchers: what it starts from (the
// credentials the company has for SUNAT's validity service and a token for
// them) and a batch run in the background for an answer that streams.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "validation/validez.h"

namespace qv::cpe {
class Client;
}
namespace qv::company {
struct Company;
}

namespace qv::validation {

// The validator of the company's vouchers and the RUC they are consulted
// as. The company's validity-service pair is used when complete, else its
// SUNAT API pair. Fails (invalid input) with the text the accountant reads
// when there is no pair, no client, or SUNAT refuses the token.
struct CPEAuditStart {
  VoucherValidator validate;
  std::string ruc;
};
base::Result<CPEAuditStart> StartCPEAudit(const base::Context& ctx, const std::shared_ptr<cpe::Client>& client,
                                          const company::Company& company);

// What a batch run in the background tells: each row as it finishes, then
// the report.
struct CPEAuditEvent {
  std::int64_t current = 0, total = 0;
  std::optional<CPEValidatedItem> item;  // a row's event
  std::optional<CPEReport> report;       // the last event
};

// A batch validated on a thread of its own, its events kept until taken.
// Destroying the run (or Cancel) cancels the batch, so the rows not yet
// asked end as cancelled; the destructor waits for the thread.
class CPEAuditRun {
 public:
  CPEAuditRun(const base::Context& parent, VoucherValidator validate, std::string ruc, std::string book,
              std::vector<sirerow::ProposalItem> items);
  ~CPEAuditRun();
  CPEAuditRun(const CPEAuditRun&) = delete;
  CPEAuditRun& operator=(const CPEAuditRun&) = delete;

  struct Taken {
    std::deque<CPEAuditEvent> events;
    bool finished = false;  // the report is among these events or was taken before
  };
  // The events that came before the wait ended: at once when some are
  // ready, else within wait.
  Taken Take(std::chrono::milliseconds wait);
  void Cancel();

 private:
  void push(CPEAuditEvent e);

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<CPEAuditEvent> events_ QV_GUARDED_BY(mu_);
  bool done_ QV_GUARDED_BY(mu_) = false;
  base::Context::CancelFunc cancel_;
  base::TaskGroup batch_;  // last: it goes first, while the rest is still there
};

}  // namespace qv::validation
