#pragma once
// What the engine's source files share: the batch record, one attempt at one
// document, and the operations of the stages, retries and documents.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"
#include "base/task_group.h"
#include "engine/download_engine.h"

namespace qv::engine {

using SteadyTime = std::chrono::steady_clock::time_point;

// The manifest checkpoints of a running batch, written on a thread of their
// own so that no stage worker waits on the disk while its wave waits for
// it. Only the newest snapshot offered is written: a newer checkpoint
// supersedes one still pending.
class ManifestCheckpoints {
 public:
  explicit ManifestCheckpoints(std::function<void(const SnapshotPtr&)> write);
  ~ManifestCheckpoints();  // writes what is pending, then stops
  // False when the system refused its thread: it must not be used then.
  bool Running() const { return running_; }
  ManifestCheckpoints(const ManifestCheckpoints&) = delete;
  ManifestCheckpoints& operator=(const ManifestCheckpoints&) = delete;

  void Offer(SnapshotPtr s) QV_EXCLUDES(mu_);
  // Returns once nothing is pending or being written.
  void Drain() QV_EXCLUDES(mu_);

 private:
  void run() QV_EXCLUDES(mu_);

  std::function<void(const SnapshotPtr&)> write_;
  base::Mutex mu_;
  base::CondVar cv_;
  SnapshotPtr pending_ QV_GUARDED_BY(mu_);
  bool busy_ QV_GUARDED_BY(mu_) = false;
  bool stop_ QV_GUARDED_BY(mu_) = false;
  bool running_ = false;    // set once, by the constructor
  base::TaskGroup writer_;  // the one writer, for the checkpoints' whole life
};

// The threads that run the workers of a batch's stages. A pool of workers
// is started for every stage call, and XML starts one per wave of a few
// documents, several times a second; a fresh thread each time costs its
// stack's mapping and first-touch page faults, and its exit a TLB shootdown
// across every CPU the process runs on. The crew keeps its threads between
// calls and grows to the largest pool asked for.
class WorkerCrew {
 public:
  explicit WorkerCrew(base::ThreadMaker make = base::NewThread) : threads_(std::move(make)) {}
  ~WorkerCrew();  // joins the threads; no call may be running
  WorkerCrew(const WorkerCrew&) = delete;
  WorkerCrew& operator=(const WorkerCrew&) = delete;

  // Runs work on count threads at once and collect on the calling thread;
  // returns once collect and every work call have returned. Calls do not
  // overlap. Every thread is made before any work is handed out: when one
  // cannot be made, the crew's threads are stopped and joined, neither
  // work nor collect runs, and the maker's error is returned.
  base::Status Run(size_t count, const std::function<void()>& work, const std::function<void()>& collect)
      QV_EXCLUDES(mu_);

 private:
  void loop() QV_EXCLUDES(mu_);
  base::Status grow(size_t count) QV_EXCLUDES(mu_);

  base::Mutex mu_;
  base::CondVar wake_, done_;
  const std::function<void()>* work_ QV_GUARDED_BY(mu_) = nullptr;
  size_t unclaimed_ QV_GUARDED_BY(mu_) = 0;  // work calls of the current run no thread took yet
  size_t running_ QV_GUARDED_BY(mu_) = 0;    // work calls taken and not yet returned
  bool stop_ QV_GUARDED_BY(mu_) = false;
  size_t size_ = 0;  // threads in the crew; the caller of Run's alone
  // Last: its threads end while the rest of the crew is still there.
  base::TaskGroup threads_;
};

struct DownloadEngine::Batch {
  mutable base::SharedMutex Mu;                                     // guards every field below but CancelFunc
  BatchStatus Status QV_GUARDED_BY(Mu);                             // Resultados stays empty: see results
  ResultLog results QV_GUARDED_BY(Mu);                              // shared by the snapshots
  uint64_t changes QV_GUARDED_BY(Mu) = 0;                           // results changed so far (ResultEntry::change)
  std::unordered_map<std::string, size_t> index QV_GUARDED_BY(Mu);  // result key -> position in results
  std::map<std::string, int64_t> categories QV_GUARDED_BY(Mu);
  bool DiskFull QV_GUARDED_BY(Mu) = false;  // a write of this batch met a full disk: its final message says so
  // Why the stages' threads could not be made (ok while they could): the
  // later stages are not tried and the final message says so.
  base::Error ThreadsRefused QV_GUARDED_BY(Mu);
  std::deque<std::string> Logs QV_GUARDED_BY(Mu);
  // Each of Logs as a JSON string: every event carries the whole log, and
  // escaping it anew each time kept the batch's lock held for longer than
  // the stage workers should wait for it.
  std::deque<std::string> logsJSON QV_GUARDED_BY(Mu);
  uint64_t logsAppended QV_GUARDED_BY(Mu) = 0;  // lines ever appended, the dropped ones too
  std::vector<std::string> Traffic QV_GUARDED_BY(Mu);
  std::unordered_set<std::string> PendingRetries QV_GUARDED_BY(Mu);
  std::chrono::milliseconds DocumentTimeout{20000};
  SteadyTime startedSteady{};
  base::Context::CancelFunc CancelFunc;
  base::Context ctx;
  // Set by the batch task while it runs; destroyed first, with the batch.
  std::unique_ptr<ManifestCheckpoints> checkpoints;
  // The stage workers' threads while the batch task runs.
  std::unique_ptr<WorkerCrew> crew;
};

struct DownloadEngine::Attempt {
  records::ItemResult item;
  base::Error err;  // the raw error; ok on success
  // Set while the attempt's document is still being filed (FilingQueue):
  // the ticket under which its final attempt will be found.
  std::optional<size_t> filing;
};

using Batch = DownloadEngine::Batch;
using Attempt = DownloadEngine::Attempt;
using Attempts = std::vector<Attempt>;
using Vouchers = std::vector<records::Comprobante>;

// A document fetched and checked but not filed yet (file set), or an attempt
// that needs no filing (file empty: reused, described or failed).
struct FetchedDocument {
  Attempt attempt;
  std::optional<records::DownloadedFile> file;
};

// Files the documents of the XML waves on threads of its own, so that a
// wave ends when its downloads have their answers and the durable save of
// its documents (written, flushed to disk, renamed) overlaps the next wave's
// downloads. Each job files one document and records its attempt; the final
// attempt is kept under the job's ticket.
class FilingQueue {
 public:
  explicit FilingQueue(size_t threads, base::ThreadMaker make = base::NewThread);
  ~FilingQueue();  // finishes every job, then stops
  FilingQueue(const FilingQueue&) = delete;
  FilingQueue& operator=(const FilingQueue&) = delete;

  // Queues a job; it runs once Start or WaitPending is called.
  size_t Submit(std::function<Attempt()> job) QV_EXCLUDES(mu_);
  // Hands the queued jobs to the filing threads.
  void Start() QV_EXCLUDES(mu_);
  // Returns once at most `most` jobs are unfinished.
  void WaitPending(size_t most) QV_EXCLUDES(mu_);
  // The final attempt of a finished job.
  Attempt Take(size_t ticket) QV_EXCLUDES(mu_);

 private:
  void loop() QV_EXCLUDES(mu_);
  // Files the job at the queue's front with mu_ released for the while.
  void runFront() QV_REQUIRES(mu_);

  const size_t maxThreads_;
  base::Mutex mu_;
  base::CondVar work_, done_;
  std::deque<std::pair<size_t, std::function<Attempt()>>> jobs_ QV_GUARDED_BY(mu_);
  std::vector<std::optional<Attempt>> results_ QV_GUARDED_BY(mu_);
  size_t unfinished_ QV_GUARDED_BY(mu_) = 0;
  size_t idle_ QV_GUARDED_BY(mu_) = 0;     // threads waiting for a job
  size_t threads_ QV_GUARDED_BY(mu_) = 0;  // filing threads made (or being made)
  bool stop_ QV_GUARDED_BY(mu_) = false;
  // Last: a pool that grows with the queue and lives as long as it.
  base::TaskGroup pool_;
};

// "RUC|Tipo|Serie|Numero|RowIndex"
std::string VoucherKey(const records::Comprobante& c);
std::string ResultKey(const records::ItemResult& r);
Vouchers EligibleForStage(const Vouchers& vouchers, std::string_view kind);
Attempts ReplaceAttempts(Attempts current, const Attempts& replacements);
records::Comprobante PrepareComprobante(records::Comprobante c);
bool IsRecoverableAttempt(const base::Error& err);
std::string FormatAttemptDuration(std::chrono::nanoseconds d);
Attempt FailedAttempt(const records::Comprobante& c, std::string_view kind, base::Error err);
Attempt FiledAttempt(const records::Comprobante& c, std::string_view kind, std::string name, std::string path,
                     int64_t size, std::string_view origen);
bool HasStatus(const base::Error& err, int64_t status);

// The engine's operations over a batch, in the order the batch runs them.
class EngineInternals {
 public:
  explicit EngineInternals(DownloadEngine& e) : e_(e) {}

  // Lifecycle.
  void runBatch(const base::Context& ctx, const std::shared_ptr<Batch>& b, int64_t workers, DownloadRequest req);
  void finishBatch(const base::Context& ctx, Batch& b, SteadyTime taskStart);

  // Progress.
  void recordStageProgress(Batch& b, bool pending, records::ItemResult r);
  void saveCheckpoint(Batch& b, const SnapshotPtr& snap);
  // Marks the batch when err tells of a full disk.
  void NoteWriteFailure(Batch& b, const base::Error& err);
  // Marks the batch as ended by err: a stage's threads could not be made.
  void NoteThreadsRefused(Batch& b, const base::Error& err);
  void recordFinalResult(Batch& b, SteadyTime taskStart, records::ItemResult r);
  // The documents of v, never tried because ctx ended, recorded failed with
  // its error. Those a cancellation stopped are recorded as packed runs,
  // each published as one status; the others (retried later while the
  // batch lasts) one by one. With traffic, each is a try of retry+1 in the
  // traffic log, as a stage records it; without, a batch's final result.
  void RecordUntried(const base::Context& ctx, Batch& b, std::span<const records::Comprobante> v, std::string_view kind,
                     int64_t retry, bool traffic, SteadyTime start);
  void updateStageMessage(Batch& b, std::string message);
  void updateRecoveryMessage(Batch& b, std::string message);
  void addLog(Batch& b, std::string_view message);
  void logTrafficAttempt(Batch& b, std::string_view kind, int64_t attempt, std::chrono::nanoseconds d,
                         const records::Comprobante& c, const Attempt& a);
  void broadcastStatus(const SnapshotPtr& s);
  static SnapshotPtr snapshotLocked(const Batch& b) QV_REQUIRES_SHARED(b.Mu);

  // Stages.
  std::vector<records::ItemResult> runStage(const base::Context& ctx, Batch& b, const Vouchers& v,
                                            std::string_view kind, int64_t workers, bool allowed);
  // With filing, documents are filed there (their attempts come back with
  // a ticket) instead of by the worker that fetched them.
  Attempts processStage(const base::Context& ctx, Batch& b, const Vouchers& v, std::string_view kind, int64_t workers,
                        bool allowed, int64_t retry, FilingQueue* filing = nullptr);
  // An attempt ends: Reintentos set, recorded as progress (pending a retry
  // when tried and recoverable), written to the traffic log.
  void finishAttempt(Batch& b, std::string_view kind, int64_t retry, Attempt& a, std::chrono::nanoseconds took,
                     bool tried);
  Attempts processXMLWaves(const base::Context& ctx, Batch& b, const Vouchers& v, int64_t workers, bool allowed,
                           int64_t retry);

  // Retries.
  bool preflightConsultacpe(const base::Context& ctx, Batch& b, const Vouchers& v);
  base::Error preflightXMLFallback(const base::Context& ctx, Batch& b, const records::Comprobante& c);
  Attempts retryUnauthorizedCohort(const base::Context& ctx, Batch& b, Attempts a, std::string_view kind, bool allowed);
  Attempts retryXMLTransient(const base::Context& ctx, Batch& b, Attempts a, bool allowed);
  Attempts sweepTransientFailures(const base::Context& ctx, Batch& b, Attempts a, std::string_view kind, bool allowed);
  Attempts generateFailedPDFs(const base::Context& ctx, Batch& b, Attempts a, bool allowed);

  // Documents.
  Attempt downloadSingleItem(const base::Context& ctx, std::string_view kind, bool allowed,
                             const records::Comprobante& c);
  // downloadSingleItem in two steps: everything up to filing, then filing.
  FetchedDocument fetchSingleItem(const base::Context& ctx, std::string_view kind, bool allowed,
                                  const records::Comprobante& c);
  Attempt fileFetched(const base::Context& ctx, FetchedDocument d);
  // Renders the PDF SUNAT did not deliver (pdfErr says why) from the
  // voucher's XML; when the XML cannot be had either, pdfErr stays the cause.
  Attempt generatePDFFromXML(const base::Context& ctx, bool allowed, const records::Comprobante& c,
                             const base::Error& pdfErr);
  Attempt downloadDescription(const base::Context& ctx, bool allowed, const records::Comprobante& c);
  std::optional<voucherdesc::Record> lookupDescriptionCache(const base::Context& ctx, const records::Comprobante& c);
  void saveDescriptionCache(const base::Context& ctx, std::string_view desc, std::string_view plate,
                            std::string_view source, const records::Comprobante& c);
  void resetTransport();

  DownloadEngine& e_;
};

// The failure of every document of a batch whose XML access SUNAT refused:
// its text for the log, its sentence and its category.
base::Error GlobalXMLAccessError(const base::Error& err);

// A failure's category given where it was made (FailureCategory reads it
// before anything else the failure carries).
struct Category {
  std::string Name;
};

}  // namespace qv::engine
