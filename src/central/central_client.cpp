/*
 * Sends the account state's JSON messages to the central server in two ways. Push and pull run on
 * the caller's thread: the address is checked first, then the identity, and only then is a request
 * sent under a deadline, with failures returned as errors that SyncFailureText turns into page
 * text. Usage events are encoded at once, put in a bounded queue and posted by worker threads,
 * which report only through counters. One mutex guards the queue, the counters and the stop flag,
 * and it is not held while a request runs.
 */
#include "central/central_client.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <vector>

#include "accountstate/account_manager.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "net/http_client.h"

namespace qv::central {
namespace {

using Json = base::Json;

// A push answer is not read; a huge one is still refused rather than kept
// in memory.
constexpr std::size_t kMaxPushAnswer = 1u << 20;

// Leaves the answer limit and timeout to the caller. The address header is omitted, not sent
// empty, when the account state has no client address.
net::Request jsonPost(const accountstate::AccountManager& mgr, std::string url, std::string body) {
  net::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (std::string ip = mgr.ClientIP(); !ip.empty()) req.headers.emplace_back(std::string(kClientIPHeader), ip);
  return req;
}

// Carries the number as a payload so that SyncFailureText can find it without parsing the message.
base::Error statusError(int status) {
  return base::Error::WithPayload(net::KindOfStatus(status), "servidor devolvió estado " + std::to_string(status),
                                  StatusError{status});
}

// The body of a push or pull: an empty token toward a configured server,
// nothing at all toward the default one.
base::Result<std::string> syncBody(const accountstate::AccountManager& mgr, std::string_view account,
                                   const Json* workspace) {
  auto [token, machine_id] = mgr.UpdateIdentity();
  // A token of blanks counts as empty for this test, yet the body below carries it untrimmed.
  if (base::TrimSpace(token).empty() && !mgr.ServerConfigured()) return base::Fail(ErrSyncNotConfigured());
  Json body = Json::object();
  body["account_username"] = std::string(account);
  body["machine_id"] = machine_id;
  body["token"] = token;
  // A pull passes null and its message has no "workspace" member at all, rather than a null one.
  if (workspace) body["workspace"] = *workspace;
  // Encoding failures arrive as exceptions and leave as an error, so callers handle a single kind
  // of failure.
  try {
    return base::EncodeJSON(body);
  } catch (const std::exception& e) {
    return base::Fail(base::ErrorKind::kInternal, std::string("codificando solicitud: ") + e.what());
  }
}

}  // namespace

// One object, built on first use in a thread-safe way, serves both as the error returned and as
// the one compared against.
const base::Error& ErrSyncNotConfigured() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kUnavailable, "sincronización con el servidor central no configurada");
  return e;
}

// The exact opposite of the refusal in syncBody, so the two conditions must change together. The
// address is not examined here: CentralBaseURL can still reject it after this says true.
bool SyncConfigured(const accountstate::AccountManager& mgr) {
  return mgr.ServerConfigured() || !base::TrimSpace(mgr.UpdateIdentity().first).empty();
}

// The order of the tests decides the answer, from specific to general: a status wins over the
// error's kind, and timeouts and cancellations are recognised before the general connection
// failure, which would otherwise claim those that carry a TransportError.
std::string SyncFailureText(const base::Error& err) {
  if (const auto* st = err.Find<StatusError>()) return "servidor devolvió estado " + std::to_string(st->status);
  if (err.Is(ErrSyncNotConfigured())) return "sincronización con el servidor central no configurada";
  if (err.Is(accountstate::ErrRedirectRefused()))
    return "el servidor central respondió con una redirección no permitida";
  if (err.Is(net::ErrBodyTooLarge())) return "la respuesta del servidor central excede el límite";
  const auto* te = err.Find<net::TransportError>();
  if (err.kind() == base::ErrorKind::kDeadline || (te && te->failure == net::TransportFailure::kTimeout))
    return "el servidor central no respondió a tiempo";
  if (err.kind() == base::ErrorKind::kCanceled) return "sincronización cancelada";
  if (te) return "no se pudo conectar con el servidor central";
  // The address checks and the answer's decoding speak for themselves.
  if (err.Is(accountstate::ErrInvalidServerAddress())) return accountstate::ErrInvalidServerAddress().message();
  if (err.Is(accountstate::ErrHTTPSRequired())) return accountstate::ErrHTTPSRequired().message();
  return "respuesta del servidor central inválida";
}

// A null manager counts as not configured.
std::string LinkedAccountMessage(const accountstate::AccountManager* mgr) {
  if (mgr && SyncConfigured(*mgr))
    return "Cuenta vinculada. La sincronización con el servidor central continúa en segundo plano.";
  return "Cuenta vinculada. " + std::string(kSyncNotConfiguredText);
}

base::Result<std::string> CentralBaseURL(const accountstate::AccountManager& mgr) {
  // The request paths begin with "/", so a slash left here would be doubled when they are
  // appended.
  std::string url(base::TrimRight(mgr.ServerURL(), '/'));
  QV_TRY(accountstate::validateServerURL(url));
  return url;
}

base::Status PushWorkspaceOnline(const base::Context& ctx, const accountstate::AccountManager& mgr,
                                 std::string_view account, const base::Json& workspace) {
  // With both a bad address and no token, the address error is the one reported.
  QV_ASSIGN_OR_RETURN(auto base_url, CentralBaseURL(mgr));
  QV_ASSIGN_OR_RETURN(auto body, syncBody(mgr, account, &workspace));

  // Derived from the caller's context, so the exchange ends at the caller's cancellation or after
  // kSyncTimeout, whichever comes first.
  auto [cctx, cancel] = ctx.WithTimeout(kSyncTimeout);
  base::CancelOnExit done(cancel);
  net::Request req = jsonPost(mgr, base_url + std::string(kPushPath), std::move(body));
  req.max_body = kMaxPushAnswer;
  auto res = mgr.Do(cctx, req);
  if (!res) return base::Fail(res.error());
  if (res->status >= 300) return base::Fail(statusError(res->status));
  return base::Ok();
}

base::Result<base::Json> PullWorkspaceOnline(const base::Context& ctx, const accountstate::AccountManager& mgr,
                                             std::string_view account) {
  QV_ASSIGN_OR_RETURN(auto base_url, CentralBaseURL(mgr));
  QV_ASSIGN_OR_RETURN(auto body, syncBody(mgr, account, nullptr));

  auto [cctx, cancel] = ctx.WithTimeout(kSyncTimeout);
  base::CancelOnExit done(cancel);
  net::Request req = jsonPost(mgr, base_url + std::string(kPullPath), std::move(body));
  req.max_body = kMaxPullAnswer;
  auto res = mgr.Do(cctx, req);
  if (!res) {
    if (res.error().Is(net::ErrBodyTooLarge())) {
      return base::Fail(base::Wrap(res.error(), "respuesta del servidor central truncada"));
    }
    return base::Fail(res.error());
  }
  // Stricter than push, because the body is needed: a 204 is a success there and an error here.
  if (res->status != 200) return base::Fail(statusError(res->status));

  // One JSON value; whatever follows it is ignored.
  auto answer = base::ParseJSONPrefix(res->body);
  if (!answer) return base::Fail(base::Wrap(answer.error(), "decodificando respuesta del servidor central"));
  return answer;
}

// ---------------------------------------------------------------------------

struct TelemetryUploader::Impl {
  // A message ready to post. The shared pointer keeps the manager alive while the job waits, and
  // the body is already encoded, so later changes of token do not alter it.
  struct Job {
    std::shared_ptr<accountstate::AccountManager> mgr;
    std::string url;
    std::string body;
  };

  TelemetryUploaderOptions opts;
  // Parent of each upload's context; cancel_all ends every upload in flight through it.
  base::Context root;
  base::Context::CancelFunc cancel_all;

  mutable base::Mutex mu;
  base::CondVar work_cv;
  mutable base::CondVar idle_cv;
  std::deque<Job> queue QV_GUARDED_BY(mu);
  // Jobs taken from the queue whose outcome has not been counted yet.
  int running QV_GUARDED_BY(mu) = 0;
  bool stopping QV_GUARDED_BY(mu) = false;
  Stats stats QV_GUARDED_BY(mu);
  // Declared last, hence destroyed first, before the mutex and queue its threads use.
  base::TaskGroup workers;

  // The loop of each worker: take a job under the lock, post it without the lock, count the
  // outcome under the lock again.
  void Work() QV_EXCLUDES(mu) {
    for (;;) {
      Job job;
      {
        base::MutexLock lk(mu);
        work_cv.Wait(mu, [&]() QV_REQUIRES(mu) { return stopping || !queue.empty(); });
        // Tested before the queue is touched, so no waiting job starts once stopping is set.
        if (stopping) return;
        job = std::move(queue.front());
        queue.pop_front();
        // Raised under the same lock as the removal; otherwise WaitIdle could see an empty queue
        // and nothing running while this job is still in hand.
        ++running;
      }
      bool ok = false;
      {
        auto [ctx, cancel] = root.WithTimeout(opts.timeout);
        base::CancelOnExit done(cancel);
        net::Request req = jsonPost(*job.mgr, std::move(job.url), std::move(job.body));
        req.max_body = 64u << 10;
        req.timeout = opts.timeout;
        auto res = job.mgr->Do(ctx, req);
        // An answer of any status counts as sent, a 500 included; only a request that yields no
        // answer counts as failed.
        ok = res.has_value();
      }
      // Released before the job is reported finished, so a caller returning from WaitIdle finds no
      // worker still holding the manager.
      job.mgr.reset();
      {
        base::MutexLock lk(mu);
        --running;
        if (ok)
          ++stats.sent;
        else
          ++stats.failed;
      }
      idle_cv.NotifyAll();
    }
  }
};

TelemetryUploader::TelemetryUploader(TelemetryUploaderOptions opts) : impl_(std::make_unique<Impl>()) {
  // A capacity of 0 would drop every event, and fewer than one worker would leave the queue
  // undrained.
  if (opts.queue_capacity == 0) opts.queue_capacity = 1;
  if (opts.in_flight < 1) opts.in_flight = 1;
  impl_->opts = opts;
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  impl_->root = ctx;
  impl_->cancel_all = cancel;
  // The options and root context are set before this point because the workers read them without
  // the lock. The raw pointer stays valid since the destructor joins the threads before impl_
  // goes.
  for (int i = 0; i < opts.in_flight; ++i)
    impl_->workers.Start([impl = impl_.get()](std::stop_token) { impl->Work(); });
}

TelemetryUploader::~TelemetryUploader() { Stop(); }

// May be called again, as the destructor does after an explicit stop: the queue is then empty and
// adds nothing to dropped.
void TelemetryUploader::Stop() {
  {
    base::MutexLock lk(impl_->mu);
    impl_->stopping = true;
    // These events were already counted as queued, so they appear in both counters; an event
    // refused by a full queue appears only in dropped.
    impl_->stats.dropped += impl_->queue.size();
    impl_->queue.clear();
  }
  // Done after releasing the lock, which the workers need to count their outcome and leave.
  impl_->cancel_all();
  impl_->work_cv.NotifyAll();
  impl_->workers.Stop();  // joins
}

bool TelemetryUploader::Send(std::shared_ptr<accountstate::AccountManager> mgr, std::string_view account_email,
                             std::string_view event_type, std::string_view module_id, std::string_view action_name,
                             const base::Json& metadata) {
  if (!mgr) return false;
  // The address check and encoding come before the lock, so workers and other senders wait only
  // for the queue operations.
  auto base_url = CentralBaseURL(*mgr);
  if (!base_url) return false;
  auto [token, machine_id] = mgr->UpdateIdentity();

  // Members in this exact order: the central server reads them by name, but
  // the order is part of the message as the maker defined it.
  Json msg = Json::object();
  msg["account_email"] = std::string(account_email);
  msg["action_name"] = std::string(action_name);
  msg["event_type"] = std::string(event_type);
  msg["machine_id"] = machine_id;
  msg["metadata"] = base::SortedKeys(metadata);  // as stored locally
  msg["module_id"] = std::string(module_id);
  msg["token"] = token;
  std::string body;
  try {
    body = base::EncodeJSON(msg);
  } catch (const std::exception&) {
    return false;
  }

  {
    base::MutexLock lk(impl_->mu);
    if (impl_->stopping) return false;
    // Jobs being posted are no longer in the queue: with the defaults, 2 in flight and 16 waiting
    // make 18 events held, and the next is refused while the older ones stay.
    if (impl_->queue.size() >= impl_->opts.queue_capacity) {
      ++impl_->stats.dropped;
      return false;
    }
    impl_->queue.push_back({std::move(mgr), *base_url + std::string(kTelemetryPath), std::move(body)});
    ++impl_->stats.queued;
  }
  // One new event needs one worker; a worker that is busy now checks the queue before it waits
  // again.
  impl_->work_cv.NotifyOne();
  return true;
}

// Copied under the lock, so the four counters belong to the same moment.
TelemetryUploader::Stats TelemetryUploader::stats() const {
  base::MutexLock lk(impl_->mu);
  return impl_->stats;
}

bool TelemetryUploader::WaitIdle(std::chrono::milliseconds timeout) const {
  base::MutexLock lk(impl_->mu);
  return impl_->idle_cv.WaitFor(impl_->mu, timeout,
                                [&]() QV_REQUIRES(impl_->mu) { return impl_->queue.empty() && impl_->running == 0; });
}

void SendTelemetryOnline(TelemetryUploader* uploader, std::shared_ptr<accountstate::AccountManager> mgr,
                         std::string_view account_email, std::string_view event_type, std::string_view module_id,
                         std::string_view action_name, const base::Json& metadata) {
  // The result of Send is ignored on purpose below: a lost event does not concern the caller.
  if (!uploader || !mgr) return;
  uploader->Send(std::move(mgr), account_email, event_type, module_id, action_name, metadata);
}

}  // namespace qv::central
