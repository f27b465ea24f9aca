// Stages, waves and worker pools; availability probes, preflights, retry
// passes and sweeps.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "engine/engine_internal.h"
#include "records/records.h"
#include "sunat/sunat_client.h"

namespace qv::engine {

using namespace std::chrono_literals;

namespace {

constexpr int kXMLRecoveryPasses = 3;
constexpr int64_t kXMLRecoveryWave = 2;
constexpr int64_t kSweepWorkers = 2;
constexpr auto kFilingStartDelay = 3ms;

// Waits d or until ctx ends; the context's error when it ended first.
base::Error waitForStage(const base::Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.SleepFor(std::chrono::duration_cast<base::Context::Clock::duration>(d))) return {};
  return ctx.Err();
}

Vouchers vouchersOf(const Attempts& a, bool (*pick)(const Attempt&)) {
  Vouchers out;
  for (const auto& x : a)
    if (pick(x)) out.push_back(x.item.Comprobante);
  return out;
}

bool isTransient(const Attempt& a) { return !a.err.ok() && sunat::IsTransientDownloadError(a.err); }
bool isUnauthorized(const Attempt& a) { return !a.err.ok() && HasStatus(a.err, 401); }

// Results delivered by the workers of one processStage call. Room for every
// voucher: workers never wait to deliver.
class ResultChannel {
 public:
  explicit ResultChannel(size_t workers) : running_(workers) {}
  void Push(Attempt a) QV_EXCLUDES(mu_) {
    {
      base::MutexLock lk(mu_);
      items_.push_back(std::move(a));
    }
    cv_.NotifyOne();
  }
  void WorkerDone() QV_EXCLUDES(mu_) {
    {
      base::MutexLock lk(mu_);
      --running_;
    }
    cv_.NotifyOne();
  }
  // Returns once an attempt is waiting, every worker has left, or `d`
  // has passed.
  void WaitFor(std::chrono::nanoseconds d) QV_EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    cv_.WaitFor(mu_, d, [&]() QV_REQUIRES(mu_) { return !items_.empty() || running_ == 0; });
  }
  // nullopt once every worker has left and everything was taken.
  std::optional<Attempt> Next() QV_EXCLUDES(mu_) {
    base::MutexLock lk(mu_);
    cv_.Wait(mu_, [&]() QV_REQUIRES(mu_) { return !items_.empty() || running_ == 0; });
    if (items_.empty()) return std::nullopt;
    Attempt a = std::move(items_.front());
    items_.pop_front();
    return a;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Attempt> items_ QV_GUARDED_BY(mu_);
  size_t running_ QV_GUARDED_BY(mu_);
};

}  // namespace

WorkerCrew::~WorkerCrew() {
  {
    base::MutexLock lk(mu_);
    stop_ = true;
  }
  wake_.NotifyAll();
  threads_.Stop();
}

base::Status WorkerCrew::grow(size_t count) {
  // Between runs every thread is idle: one per work call is enough.
  base::Status made;
  while (size_ < count && made) {
    made = threads_.Run([this](std::stop_token) { loop(); });
    if (made) ++size_;
  }
  if (made) return base::Ok();
  // No work was handed out: every thread is idle and leaves at once.
  {
    base::MutexLock lk(mu_);
    stop_ = true;
  }
  wake_.NotifyAll();
  threads_.Wait();
  size_ = 0;
  base::MutexLock lk(mu_);
  stop_ = false;
  return made;
}

base::Status WorkerCrew::Run(size_t count, const std::function<void()>& work, const std::function<void()>& collect) {
  QV_TRY(grow(count));
  {
    base::MutexLock lk(mu_);
    work_ = &work;
    unclaimed_ = count;
  }
  wake_.NotifyAll();
  collect();
  base::MutexLock lk(mu_);
  done_.Wait(mu_, [&]() QV_REQUIRES(mu_) { return unclaimed_ == 0 && running_ == 0; });
  work_ = nullptr;
  return base::Ok();
}

void WorkerCrew::loop() {
  base::MutexLock lk(mu_);
  for (;;) {
    wake_.Wait(mu_, [&]() QV_REQUIRES(mu_) { return stop_ || unclaimed_ > 0; });
    if (unclaimed_ == 0) return;  // stopping
    --unclaimed_;
    ++running_;
    const auto* work = work_;
    lk.Unlock();
    (*work)();
    lk.Lock();
    if (--running_ == 0 && unclaimed_ == 0) done_.NotifyAll();
  }
}

FilingQueue::FilingQueue(size_t threads, base::ThreadMaker make)
    : maxThreads_(std::max<size_t>(threads, 1)), pool_(std::move(make)) {}

FilingQueue::~FilingQueue() {
  WaitPending(0);
  {
    base::MutexLock lk(mu_);
    stop_ = true;
  }
  work_.NotifyAll();
  pool_.Stop();
}

size_t FilingQueue::Submit(std::function<Attempt()> job) {
  base::MutexLock lk(mu_);
  const size_t ticket = results_.size();
  results_.emplace_back();
  jobs_.emplace_back(ticket, std::move(job));
  ++unfinished_;
  return ticket;
}

void FilingQueue::Start() {
  size_t fresh = 0;
  {
    base::MutexLock lk(mu_);
    if (jobs_.empty()) return;
    // Threads start as jobs come, up to the limit; none when every document
    // of the stage was already filed. Counted before they are made, outside
    // the lock.
    while (idle_ + fresh < jobs_.size() && threads_ < maxThreads_) {
      ++fresh;
      ++threads_;
    }
  }
  // A thread the system refuses is not waited for: the jobs go to the
  // threads there are, or to the caller's in WaitPending.
  size_t refused = 0;
  for (size_t i = 0; i < fresh; ++i) {
    if (!pool_.Run([this](std::stop_token) { loop(); })) ++refused;
  }
  if (refused > 0) {
    base::MutexLock lk(mu_);
    threads_ -= refused;
  }
  work_.NotifyAll();
}

void FilingQueue::WaitPending(size_t most) {
  {
    base::MutexLock lk(mu_);
    if (unfinished_ <= most) return;
  }
  Start();
  base::MutexLock lk(mu_);
  // With no filing thread at all, the caller files what is queued.
  while (threads_ == 0 && unfinished_ > most && !jobs_.empty()) runFront();
  done_.Wait(mu_, [&]() QV_REQUIRES(mu_) { return unfinished_ <= most; });
}

Attempt FilingQueue::Take(size_t ticket) {
  base::MutexLock lk(mu_);
  return std::move(*results_.at(ticket));
}

void FilingQueue::loop() {
  base::MutexLock lk(mu_);
  for (;;) {
    ++idle_;
    work_.Wait(mu_, [&]() QV_REQUIRES(mu_) { return stop_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping
    runFront();
    done_.NotifyAll();
  }
}

void FilingQueue::runFront() {
  auto [ticket, job] = std::move(jobs_.front());
  jobs_.pop_front();
  mu_.Unlock();
  Attempt a = job();
  mu_.Lock();
  results_[ticket] = std::move(a);
  --unfinished_;
}

void EngineInternals::finishAttempt(Batch& b, std::string_view kind, int64_t retry, Attempt& a,
                                    std::chrono::nanoseconds took, bool tried) {
  a.item.Reintentos = retry;
  // An attempt that never began (its context had ended) is not retried.
  const bool pending = tried && !a.err.ok() && IsRecoverableAttempt(a.err);
  NoteWriteFailure(b, a.err);
  recordStageProgress(b, pending, a.item);
  logTrafficAttempt(b, kind, retry + 1, took, a.item.Comprobante, a);
}

Attempts EngineInternals::processStage(const base::Context& ctx, Batch& b, const Vouchers& v, std::string_view kind,
                                       int64_t workers, bool allowed, int64_t retry, FilingQueue* filing) {
  const size_t n = v.size();
  const size_t count = static_cast<size_t>(std::max<int64_t>(workers, 1));
  std::atomic<size_t> next{0};
  ResultChannel ch(count);
  const bool ownLimit = kind != "PDF";  // a PDF attempt is bounded by the batch alone
  const auto docLimit = b.DocumentTimeout > 0ms ? b.DocumentTimeout : 20s;

  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      const auto& c = v[i];
      if (ctx.Done()) {
        // What no worker took yet is recorded once they are done.
        Attempt a = FailedAttempt(c, kind, ctx.Err());
        finishAttempt(b, kind, retry, a, std::chrono::nanoseconds{0}, false);
        ch.Push(std::move(a));
        break;
      }
      const auto start = std::chrono::steady_clock::now();
      auto [dctx, dcancel] =
          ownLimit ? ctx.WithTimeout(docLimit) : std::pair<base::Context, base::Context::CancelFunc>{ctx, nullptr};
      base::CancelOnExit done(dcancel);
      FetchedDocument d = fetchSingleItem(dctx, kind, allowed, c);
      if (filing && d.file) {
        // Filed and recorded by the filing queue, which the caller drains
        // before ctx ends; the document's own time limit ends here, with
        // its download.
        const auto fetched = std::chrono::steady_clock::now() - start;
        Attempt placeholder;
        placeholder.item.Comprobante = c;
        placeholder.item.Tipo = std::string(kind);
        placeholder.filing =
            filing->Submit([this, &b, &ctx, kind = std::string(kind), retry, fetched, d = std::move(d)]() mutable {
              const auto start = std::chrono::steady_clock::now();
              Attempt a = fileFetched(ctx, std::move(d));
              finishAttempt(b, kind, retry, a, fetched + (std::chrono::steady_clock::now() - start), true);
              return a;
            });
        ch.Push(std::move(placeholder));
        continue;
      }
      Attempt a = fileFetched(dctx, std::move(d));
      finishAttempt(b, kind, retry, a, std::chrono::steady_clock::now() - start, true);
      ch.Push(std::move(a));
    }
    ch.WorkerDone();
  };

  Attempts out;
  out.reserve(n);
  auto collect = [&] {
    // The previous wave's documents go to their filing threads once this
    // wave's downloads are under way: waking those threads as each download
    // ended would hold up the end of that wave, and at its start they would
    // compete with the workers for the processors.
    if (filing) {
      ch.WaitFor(kFilingStartDelay);
      filing->Start();
    }
    while (auto a = ch.Next()) {
      out.push_back(std::move(*a));
      updateStageMessage(b, fmt::format("Etapa {}: {} de {}", kind, out.size(), n));
    }
  };
  // Outside a batch task (no crew), the workers get a crew of their own.
  std::unique_ptr<WorkerCrew> own;
  WorkerCrew& crew = b.crew ? *b.crew : *(own = std::make_unique<WorkerCrew>());
  if (auto ran = crew.Run(count, work, collect); !ran) {
    // No worker ran: every voucher fails with the reason, and the batch
    // ends with it.
    NoteThreadsRefused(b, ran.error());
    for (const auto& c : v) {
      Attempt a = FailedAttempt(c, kind, ran.error());
      finishAttempt(b, kind, retry, a, std::chrono::nanoseconds{0}, false);
      out.push_back(std::move(a));
    }
    return out;
  }
  // Workers stop taking vouchers once ctx ended; what they left is recorded
  // failed, and only those of its own time limit come back to be retried.
  if (const size_t from = std::min(next.load(), n); from < n) {
    const auto left = std::span(v).subspan(from);
    if (ctx.Err().Is(base::ErrCanceled())) {
      RecordUntried(ctx, b, left, kind, retry, true, b.startedSteady);
    } else {
      for (const auto& c : left) {
        Attempt a = FailedAttempt(c, kind, ctx.Err());
        finishAttempt(b, kind, retry, a, std::chrono::nanoseconds{0}, false);
        out.push_back(std::move(a));
      }
    }
  }
  return out;
}

Attempts EngineInternals::processXMLWaves(const base::Context& ctx, Batch& b, const Vouchers& v, int64_t workers,
                                          bool allowed, int64_t retry) {
  const size_t size = static_cast<size_t>(std::max<int64_t>(workers, 1));
  Attempts out;
  out.reserve(v.size());
  // A wave's documents are filed while the next wave downloads; the wave
  // after that waits for them, so at most two waves' documents are held.
  FilingQueue filing(size);
  for (size_t from = 0; from < v.size(); from += size) {
    const size_t to = std::min(v.size(), from + size);
    Vouchers wave(v.begin() + static_cast<ptrdiff_t>(from), v.begin() + static_cast<ptrdiff_t>(to));
    filing.WaitPending(size);
    Attempts got = processStage(ctx, b, wave, "XML", static_cast<int64_t>(size), allowed, retry, &filing);
    size_t transient = static_cast<size_t>(std::count_if(got.begin(), got.end(), isTransient));
    const size_t waveLen = got.size();
    std::move(got.begin(), got.end(), std::back_inserter(out));
    const bool more = to < v.size();
    if (ctx.Done()) {
      if (more) {
        const auto rest = std::span(v).subspan(to);
        if (ctx.Err().Is(base::ErrCanceled())) {
          RecordUntried(ctx, b, rest, "XML", retry, true, b.startedSteady);
        } else {
          // Past the first pass's own limit: these come back to be retried.
          for (const auto& c : rest) {
            Attempt a = FailedAttempt(c, "XML", ctx.Err());
            finishAttempt(b, "XML", retry, a, std::chrono::nanoseconds{0}, false);
            out.push_back(std::move(a));
          }
        }
      }
      break;
    }
    if (more && transient >= 1 && transient >= (waveLen + 1) / 2) {
      addLog(b, fmt::format("XML: ola degradada ({}/{}); renovando conexiones antes de continuar", transient, waveLen));
      resetTransport();
      // A cancel during the pause is seen by the next wave's own checks.
      (void)waitForStage(ctx, e_.opts_.degradedWavePause);
    }
  }
  // The stage goes on only once every document is filed and recorded.
  filing.WaitPending(0);
  for (auto& a : out)
    if (a.filing) a = filing.Take(*a.filing);
  return out;
}

std::vector<records::ItemResult> EngineInternals::runStage(const base::Context& ctx, Batch& b, const Vouchers& v,
                                                           std::string_view kind, int64_t workers, bool allowed) {
  Attempts a;
  if (kind == "CDR" && !allowed) {
    std::vector<records::ItemResult> out;
    for (const auto& c : v) {
      const std::string why = "consultacpe rechazo el token; CDR no dispone de endpoint alternativo";
      Attempt x = FailedAttempt(c, kind, base::Explain(base::Error::New(base::ErrorKind::kUnauthorized, why), why));
      out.push_back(std::move(x.item));
    }
    return out;
  }
  if (kind == "PDF" && !allowed) {
    for (const auto& c : v)
      a.push_back(
          FailedAttempt(c, kind, base::Error::New(base::ErrorKind::kUnauthorized, "consultacpe no autorizado")));
    a = generateFailedPDFs(ctx, b, std::move(a), allowed);
  } else {
    if (kind == "XML") {
      // The first pass leaves three tenths of the remaining budget to the
      // recovery passes.
      base::Context first = ctx;
      base::Context::CancelFunc cancel;
      if (auto dl = ctx.Deadline()) {
        auto left = *dl - base::Context::Clock::now();
        if (left > 0s) std::tie(first, cancel) = ctx.WithTimeout(left * 7 / 10);
      }
      if (!cancel) std::tie(first, cancel) = ctx.WithCancel();
      base::CancelOnExit done(cancel);
      a = processXMLWaves(first, b, v, workers, allowed, 0);
    } else {
      a = processStage(ctx, b, v, kind, workers, allowed, 0);
    }
    a = retryUnauthorizedCohort(ctx, b, std::move(a), kind, allowed);
    if (kind == "XML")
      a = retryXMLTransient(ctx, b, std::move(a), allowed);
    else
      a = sweepTransientFailures(ctx, b, std::move(a), kind, allowed);
    if (kind == "PDF") a = generateFailedPDFs(ctx, b, std::move(a), allowed);
  }
  std::vector<records::ItemResult> out;
  out.reserve(a.size());
  for (auto& x : a) out.push_back(std::move(x.item));
  return out;
}

// ---------- retries ----------

Attempts EngineInternals::retryUnauthorizedCohort(const base::Context& ctx, Batch& b, Attempts a, std::string_view kind,
                                                  bool allowed) {
  Vouchers cohort = vouchersOf(a, isUnauthorized);
  if (cohort.empty()) return a;
  addLog(b, fmt::format("Etapa {}: renovando token para {} filas con 401", kind, cohort.size()));
  if (auto st = e_.client_->RefreshToken(ctx); !st) {
    addLog(b, fmt::format("Etapa {}: renovacion fallida: {}", kind, SafeResultError(st.error())));
    return a;
  }
  Attempts again = processStage(ctx, b, cohort, kind, kind == "XML" ? 6 : 2, allowed, 1);
  return ReplaceAttempts(std::move(a), again);
}

Attempts EngineInternals::retryXMLTransient(const base::Context& ctx, Batch& b, Attempts a, bool allowed) {
  for (int pass = 1; pass <= kXMLRecoveryPasses; ++pass) {
    Vouchers pending;
    std::chrono::milliseconds pause = e_.opts_.recoveryPause * (1 << (pass - 1));
    for (const auto& x : a) {
      if (!isTransient(x)) continue;
      pending.push_back(x.item.Comprobante);
      if (const auto* h = sunat::AsHTTPStatusError(x.err)) pause = std::max(pause, std::max(h->RetryAfter, 0ms));
    }
    if (pending.empty() || ctx.Done()) break;
    updateRecoveryMessage(
        b, fmt::format("XML: recuperación {}/{} de {} pendientes", pass, kXMLRecoveryPasses, pending.size()));
    if (auto dl = ctx.Deadline(); dl && base::Context::Clock::now() + pause > *dl) {
      updateStageMessage(b, "XML: la espera indicada por SUNAT excede el presupuesto del lote");
      break;
    }
    if (!waitForStage(ctx, pause).ok()) break;
    resetTransport();
    Attempts again = processXMLWaves(ctx, b, pending, kXMLRecoveryWave, allowed, pass);
    a = ReplaceAttempts(std::move(a), again);
  }
  return a;
}

Attempts EngineInternals::sweepTransientFailures(const base::Context& ctx, Batch& b, Attempts a, std::string_view kind,
                                                 bool allowed) {
  const int sweeps = kind == "DESC" ? 2 : 3;
  for (int s = 1; s <= sweeps; ++s) {
    Vouchers pending = vouchersOf(a, isTransient);
    if (pending.empty() || ctx.Done()) break;
    addLog(b, fmt::format("Etapa {}: barrido {}/{} para {} pendientes", kind, s, sweeps, pending.size()));
    if (!waitForStage(ctx, e_.opts_.sweepPause).ok()) break;
    Attempts again = processStage(ctx, b, pending, kind, kSweepWorkers, allowed, s);
    a = ReplaceAttempts(std::move(a), again);
    if (vouchersOf(a, isTransient).size() >= pending.size()) break;
  }
  return a;
}

Attempts EngineInternals::generateFailedPDFs(const base::Context& ctx, Batch& b, Attempts a, bool allowed) {
  std::vector<const Attempt*> failed;
  for (const auto& x : a)
    if (!x.err.ok()) failed.push_back(&x);
  if (failed.empty()) return a;
  addLog(b, fmt::format("PDF: generando desde XML {} representaciones faltantes", failed.size()));
  Attempts rendered;
  for (const Attempt* x : failed) {
    if (ctx.Done()) break;
    rendered.push_back(generatePDFFromXML(ctx, allowed, x->item.Comprobante, x->err));
  }
  return ReplaceAttempts(std::move(a), rendered);
}

// ---------- preflights ----------

bool EngineInternals::preflightConsultacpe(const base::Context& ctx, Batch& b, const Vouchers& v) {
  updateStageMessage(b, "Verificando token y permiso consultacpe...");
  auto st = e_.client_->ProbeConsultacpe(ctx, v.front());
  if (st) {
    addLog(b, "Preflight consultacpe: autorizado");
    return true;
  }
  if (HasStatus(st.error(), 403)) {
    addLog(b, "Preflight consultacpe recibio 403; XML probara controlcpe");
    return false;
  }
  if (HasStatus(st.error(), 401)) {
    addLog(b, "Preflight consultacpe recibio 401; renovando token una sola vez");
    if (auto r = e_.client_->RefreshToken(ctx); !r) {
      addLog(b, "No se pudo renovar el token del lote: " + SafeResultError(r.error()));
      return false;
    }
    auto again = e_.client_->ProbeConsultacpe(ctx, v.front());
    if (again) {
      addLog(b, "Preflight consultacpe autorizado despues de renovar");
      return true;
    }
    if (HasStatus(again.error(), 401) || HasStatus(again.error(), 403)) {
      addLog(b, "consultacpe no autorizado: XML usara controlcpe y se evitara repetir 401");
      return false;
    }
    addLog(b, "Preflight consultacpe no concluyente despues de renovar: " + SafeResultError(again.error()));
    return true;
  }
  if (st.error().Is(sunat::ErrCredentialsRefused())) {
    addLog(b, "SUNAT rechazo las credenciales SOL de la empresa: solo se reutilizan los documentos ya archivados");
    return true;
  }
  addLog(b, "Preflight consultacpe no concluyente: " + SafeResultError(st.error()));
  return true;
}

base::Error EngineInternals::preflightXMLFallback(const base::Context& ctx, Batch& b, const records::Comprobante& c) {
  updateStageMessage(b, "Verificando acceso alternativo para XML...");
  auto st = e_.client_->ProbeXMLFallback(ctx, c);
  if (st) {
    addLog(b, "Preflight controlcpe: autorizado");
    return {};
  }
  if (HasStatus(st.error(), 403)) return st.error();
  if (HasStatus(st.error(), 401)) {
    addLog(b, "Preflight controlcpe recibio 401; renovando token una sola vez");
    if (auto r = e_.client_->RefreshToken(ctx); !r) return base::Wrap(r.error(), "renovando token para controlcpe");
    auto again = e_.client_->ProbeXMLFallback(ctx, c);
    if (again) {
      addLog(b, "Preflight controlcpe autorizado despues de renovar");
      return {};
    }
    if (HasStatus(again.error(), 401) || HasStatus(again.error(), 403)) return again.error();
    addLog(b, "Preflight controlcpe no concluyente despues de renovar: " + SafeResultError(again.error()));
    return {};
  }
  addLog(b, "Preflight controlcpe no concluyente: " + SafeResultError(st.error()));
  return {};
}

base::Error GlobalXMLAccessError(const base::Error& err) {
  // Told apart from the failure of one document: SUNAT's answer is in the
  // text for the log, the category travels with it.
  auto told = [&](std::string text, std::string sentence, std::string_view category = kCategoriaRecuperable) {
    return base::Explain(base::Error::WithPayload(err.kind(), std::move(text), Category{std::string(category)}),
                         std::move(sentence));
  };
  if (HasStatus(err, 403))
    return told(
        "SUNAT rechazo el acceso XML (HTTP 403): habilite los permisos CPE de la credencial API y genere un token "
        "nuevo",
        "SUNAT rechazo el acceso XML: habilite los permisos CPE de la credencial API y genere un token nuevo",
        "consulta_no_admitida");
  if (HasStatus(err, 401))
    return told(
        "SUNAT rechazo el token XML (HTTP 401) incluso despues de renovarlo: revise el RUC y los permisos de la "
        "credencial API",
        "SUNAT rechazo el token XML incluso despues de renovarlo: revise el RUC y los permisos de la credencial API");
  return told("no se pudo validar el acceso XML: " + SafeResultError(err),
              "No se pudo validar el acceso XML en SUNAT; puedes reintentar");
}

ServiceAvailability DownloadEngine::CheckSunatAvailability(const base::Context& ctx, records::Comprobante sample) {
  if (!client_) return {true, ""};
  sample = PrepareComprobante(std::move(sample));
  sample.Tipo = records::NormalizeTipo(sample.Tipo);
  const std::string threeFailures = "SUNAT acumuló tres fallos consecutivos de conexión";
  int failures = 0;
  bool renewed = false;
  while (failures < 3) {
    base::Status st;
    {
      auto [tctx, cancel] = ctx.WithTimeout(opts_.availabilityTry);
      base::CancelOnExit done(cancel);
      st = client_->ProbeConsultacpe(tctx, sample);
    }
    if (st) return {true, ""};
    const base::Error& err = st.error();
    const auto* h = sunat::AsHTTPStatusError(err);
    const int64_t code = h ? h->StatusCode : 0;
    if (code == 401) {
      if (!renewed && client_->RefreshToken(ctx)) {
        renewed = true;
        continue;
      }
      return {true, "SUNAT rechazó la autenticación"};
    }
    if (code == 403) return {true, "SUNAT rechazó el permiso consultacpe"};
    if (code == 500 || code == 503 || code == 504) return {false, fmt::format("SUNAT respondió HTTP {}", code)};
    if (!sunat::IsTransientDownloadError(err) && !err.Is(base::ErrDeadlineExceeded())) return {true, ""};
    if (++failures < 3) {
      if (!waitForStage(ctx, opts_.availabilityPause).ok()) return {false, threeFailures};
    }
  }
  return {false, threeFailures};
}

}  // namespace qv::engine
