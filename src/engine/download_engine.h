#pragma once
// The batch download engine of one workspace: it downloads the documents
// (XML, PDF, CDR, description) of a list of vouchers from SUNAT's voucher
// query service as one batch at a time, in stages run by bounded worker
// pools, with time budgets, retries and recovery passes, and publishes every
// change of progress to its subscribers without ever waiting for them.
//
// Lock order: mu_ before a batch's mutex; a batch's mutex is always released
// before anything is published, and subMu_ is never held with a batch's
// mutex.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "engine/batch_status.h"
#include "records/records.h"

namespace qv::sunat {
class SunatClient;
}
namespace qv::filemanager {
class FileManager;
}
namespace qv::voucherdesc {
class Store;
struct Record;
}  // namespace qv::voucherdesc

namespace qv::engine {

// How the engine reaches SUNAT's voucher query service.
class DownloadClient {
 public:
  virtual ~DownloadClient() = default;
  virtual base::Result<records::DownloadedFile> DownloadCDR(const base::Context& ctx,
                                                            const records::Comprobante& c) = 0;
  virtual base::Result<records::DescriptionResult> DownloadDescription(const base::Context& ctx,
                                                                       const records::Comprobante& c) = 0;
  virtual base::Result<records::DownloadedFile> DownloadPDF(const base::Context& ctx,
                                                            const records::Comprobante& c) = 0;
  virtual base::Result<records::DownloadedFile> DownloadXML(const base::Context& ctx,
                                                            const records::Comprobante& c) = 0;
  virtual base::Result<records::DownloadedFile> DownloadXMLFallback(const base::Context& ctx,
                                                                    const records::Comprobante& c) = 0;
  virtual base::Status ProbeConsultacpe(const base::Context& ctx, const records::Comprobante& c) = 0;
  virtual base::Status ProbeXMLFallback(const base::Context& ctx, const records::Comprobante& c) = 0;
  virtual base::Status RefreshToken(const base::Context& ctx) = 0;
};

// Offered by clients whose connections can be recycled.
class ConnectionController {
 public:
  virtual ~ConnectionController() = default;
  virtual void CloseIdleConnections() = 0;
  virtual void ResetTransport() = 0;
};

// The voucher query client seen through both interfaces.
std::shared_ptr<DownloadClient> NewSunatDownloadClient(std::shared_ptr<sunat::SunatClient> client);

// Where the engine files documents and writes its batch records (the
// workspace's downloads tree).
class DocumentFiler {
 public:
  virtual ~DocumentFiler() = default;
  // The absolute path of the filed document.
  virtual base::Result<std::string> SaveDownloadedFile(const records::Comprobante& c, const records::DownloadedFile& f,
                                                       std::string_view kind) = 0;
  // The path of a document of this kind already filed for the voucher.
  virtual std::optional<std::string> FindExistingFile(const records::Comprobante& c, std::string_view kind) = 0;
  // The status's results are taken from `results`, already encoded.
  virtual base::Result<std::string> SaveBatchManifest(BatchStatus status, const EncodedResults& results) = 0;
  virtual base::Result<std::string> SaveBatchTrafficLog(const std::string& batch_id,
                                                        const std::vector<std::string>& lines) = 0;
};

// The workspace's file manager as a filer (null without one).
std::shared_ptr<DocumentFiler> NewFileManagerFiler(std::shared_ptr<filemanager::FileManager> fm);

// Writes the batch's manifest into the file manager's tree: indented JSON
// with its own path in manifest_path; the path. A snapshot with fewer
// processed items than the last one written is skipped (the path is
// answered, no error). With `results`, the status's results are taken from
// there, already encoded, instead of Resultados.
base::Result<std::string> SaveBatchManifest(filemanager::FileManager& fm, BatchStatus status,
                                            const EncodedResults* results = nullptr);

// The body of a batch start.
struct DownloadRequest {
  std::vector<records::Comprobante> Comprobantes;
  std::vector<records::TipoDescarga> Tipos;
  int64_t Concurrency = 0;
  std::string ProposalTicket;
  std::string ProposalBook;
  std::string ProposalPeriod;
  std::string OwnerRUC;
  int64_t BatchTimeoutSecs = 0;
  int64_t DocumentTimeoutSecs = 0;
  bool ContinueOnOutage = false;

  // Fails on a member of the wrong type; unknown members are ignored.
  static base::Result<DownloadRequest> FromJSON(const base::Json& j);
};

struct ServiceAvailability {
  bool Available = false;
  std::string Detail;
};

// One recorded result with its JSON encoded once, shared by every snapshot
// that carries it.
struct ResultEntry {
  records::ItemResult item;
  std::string json;
  // The batch's change number when the result took this form: an event
  // stream sends the results changed since the number its last event
  // reached.
  uint64_t change = 0;
};

using ResultEntries = std::vector<std::shared_ptr<const ResultEntry>>;

// Results recorded together and kept deflated (download_engine.cpp): the
// documents a cancelled or exhausted batch never tried, a few dozen bytes
// each instead of a decoded result.
struct PackedResults;

// The results of a snapshot, read-only: the batch's results as they were
// when it was taken. A batch publishes a status for every result recorded,
// so a list is never copied: the results live in a tree of fixed-width nodes
// that the lists share. A new result fills a slot past every published
// list's end (nothing copied); a result replaced copies the few nodes on its
// path. ResultLog writes them. A slot may hold a result of a packed run,
// which is decoded when read: read the encoded results with a JSONReader,
// which decodes each run once.
class ResultList {
 public:
  using value_type = std::shared_ptr<const ResultEntry>;
  static constexpr size_t kBits = 6;
  static constexpr size_t kWidth = size_t{1} << kBits;

  class ConstIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ResultList::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;
    ConstIterator() = default;
    ConstIterator(const ResultList* list, size_t i) : list_(list), i_(i) {}
    value_type operator*() const { return (*list_)[i_]; }
    ConstIterator& operator++() {
      ++i_;
      return *this;
    }
    ConstIterator operator++(int) {
      ConstIterator was = *this;
      ++i_;
      return was;
    }
    bool operator==(const ConstIterator& o) const { return i_ == o.i_; }

   private:
    const ResultList* list_ = nullptr;
    size_t i_ = 0;
  };

  // The encoded JSON of the list's results by position; a view lasts until
  // the reader's next call. Packed results are inflated a run at a time.
  class JSONReader {
   public:
    explicit JSONReader(const ResultList& list) : list_(&list) {}
    std::string_view operator()(size_t i);

   private:
    const ResultList* list_;
    value_type entry_;
    std::shared_ptr<const PackedResults> run_;
    std::string text_;
  };

  ResultList() = default;
  ConstIterator begin() const { return {this, 0}; }
  ConstIterator end() const { return {this, size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  value_type operator[](size_t i) const;
  // Aborts past the end, as no caller may go there.
  value_type at(size_t i) const;
  value_type front() const { return (*this)[0]; }
  value_type back() const { return (*this)[size_ - 1]; }
  // The change number of result i, read without decoding it.
  uint64_t ChangeAt(size_t i) const;

 private:
  friend class ResultLog;
  // A leaf holds results; a branch, the nodes of the level below. A slot
  // left empty in at holds result PackedAt of run Packed.
  struct Leaf {
    std::array<value_type, kWidth> at;
    std::array<std::shared_ptr<const PackedResults>, kWidth> Packed;
    std::array<uint32_t, kWidth> PackedAt{};
  };
  struct Branch {
    std::array<std::shared_ptr<void>, kWidth> at;
  };
  const Leaf& leafOf(size_t i) const;
  std::shared_ptr<void> root_;  // a Leaf at height 0, else a Branch
  size_t height_ = 0;
  size_t size_ = 0;
};

// The writer of a batch's results, under the batch's lock: results only
// grow or are replaced in place, and each published list keeps what it saw.
class ResultLog {
 public:
  size_t size() const { return list_.size_; }
  ResultList::value_type operator[](size_t i) const { return list_[i]; }
  void Append(ResultList::value_type entry);
  // Appends every result of the run, in its order.
  void AppendPacked(const std::shared_ptr<const PackedResults>& run);
  void Replace(size_t i, ResultList::value_type entry);
  // The results as they are now, sharing their nodes.
  const ResultList& Published() const { return list_; }

 private:
  // The leaf that slot size() goes into, grown as needed.
  ResultList::Leaf& nextLeaf();
  ResultList list_;
};

// A published state of a batch: its counters and the results recorded so
// far. Immutable once made, so it is encoded and sent without any lock.
struct StatusSnapshot {
  BatchStatus status;  // Resultados left empty: see results
  ResultList results;
  uint64_t changes = 0;  // the batch's change number: the newest of results

  // Appends the BatchStatus JSON, results spliced in from their encoded
  // form.
  void AppendJSON(std::string& out) const;
  // The results as the status JSON holds them, by position; valid while
  // the snapshot lives.
  EncodedResults Encoded() const;
};
using SnapshotPtr = std::shared_ptr<const StatusSnapshot>;

// The state a reader asks for: the snapshot and the batch's log lines
// (absent while the engine holds no batch).
struct CurrentStatus {
  SnapshotPtr snapshot;
  std::optional<std::vector<std::string>> logs;
  // {"logs": [...] or null, "status": {...}}, HTML-safe.
  std::string EncodeJSON() const;
};

// A subscriber's queue of statuses. Offers never wait: on a full queue the
// oldest pending status gives way, so the newest (the final one included)
// always reaches the reader.
class StatusQueue {
 public:
  static constexpr size_t kCapacity = 50;

  void Offer(SnapshotPtr s);
  // The next status; nullopt when the queue was closed and drained, or when
  // wait passed or ctx ended first (then closed() tells them apart). With
  // newest, the last one queued, the older ones discarded.
  std::optional<SnapshotPtr> Pop(const base::Context& ctx, std::chrono::milliseconds wait, bool newest = false);
  void Close();
  bool closed() const;
  // Statuses dropped to make room (for tests and the benchmark).
  uint64_t dropped() const;

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::deque<SnapshotPtr> items_ QV_GUARDED_BY(mu_);
  bool closed_ QV_GUARDED_BY(mu_) = false;
  uint64_t dropped_ QV_GUARDED_BY(mu_) = 0;
};

// What one event stream has sent, so that each event carries only what
// changed since the one before: the counters, the results changed since
// (with their positions in the batch's list) and the new log lines. The
// first event, a new batch, or a stream that fell behind gets the whole
// status instead. Used by the stream's own thread only.
struct EventCursor {
  bool started = false;
  std::string batchID;    // the batch of the last event
  uint64_t changes = 0;   // the change number the last event reached
  uint64_t logLines = 0;  // log lines of that batch sent (as ever appended)
};

// Pauses of the retry passes; tests shorten them.
struct EngineOptions {
  std::chrono::milliseconds recoveryPause{750};      // XML recovery: before pass n, this * 2^(n-1)
  std::chrono::milliseconds sweepPause{2500};        // before each sweep of the other stages
  std::chrono::milliseconds degradedWavePause{750};  // after a degraded XML wave
  std::chrono::milliseconds availabilityPause{250};  // between failed availability tries
  std::chrono::milliseconds availabilityTry{6000};   // one availability try
};

// Engine limits shared with the endpoints.
inline constexpr int64_t kMaxWorkers = 6;

class DownloadEngine {
 public:
  // An engine without a client or filer refuses batches.
  DownloadEngine();
  DownloadEngine(std::shared_ptr<DownloadClient> client, std::shared_ptr<DocumentFiler> files, EngineOptions opts = {});
  // Cancels the running batch and joins its task.
  ~DownloadEngine();
  DownloadEngine(const DownloadEngine&) = delete;
  DownloadEngine& operator=(const DownloadEngine&) = delete;

  // Validates the request and starts a batch on a task of its own; the
  // batch identifier.
  base::Result<std::string> StartBatch(DownloadRequest req);
  // True exactly when a batch is being processed.
  bool IsRunning() const;
  // Cancels the current (or last) batch; "no hay lote activo" without one.
  base::Status CancelCurrentBatch();
  // Forgets the last batch before another SUNAT identity takes over.
  // Refuses with "no se puede reiniciar la sesión durante una descarga"
  // while a batch runs. With kKeep the ended batch's final summary is still
  // served (its company went away after it; nothing takes over).
  enum class Summary { kForget, kKeep };
  base::Status ResetSession(Summary summary = Summary::kForget);
  // Cancels any batch and joins its task; later starts are refused.
  void Shutdown();

  void SetDescriptionStore(std::shared_ptr<voucherdesc::Store> store);
  std::shared_ptr<voucherdesc::Store> DescriptionStore() const;

  std::shared_ptr<StatusQueue> Subscribe();
  void Unsubscribe(const std::shared_ptr<StatusQueue>& q);
  CurrentStatus GetCurrentStatus() const;
  // Appends the event stream's JSON for a published status, as seen from
  // the cursor, which it advances; false when the status is older than
  // what the stream already sent (nothing is appended then).
  //  whole: {"logs": [...] or null, "status": {...}, "completo": true}, the
  //    object of CurrentStatus::EncodeJSON with the current batch's log;
  //  delta: {"logs": [new lines], "status": {counters, "resultados": [the
  //    results changed since the last event]}, "completo": false,
  //    "posiciones": [each changed result's place in the batch's list]}.
  // A delta is written only when whole is false and the cursor's last
  // event was of this same batch.
  bool AppendStatusEvent(std::string& out, const SnapshotPtr& s, EventCursor& cursor, bool whole) const;

  // One document at once, outside any batch. On failure the result built so
  // far and the raw error.
  std::pair<records::ItemResult, base::Error> DownloadItem(const base::Context& ctx, records::Comprobante c,
                                                           const records::TipoDescarga& kind);
  // Does SUNAT answer at all (probed with a sample voucher)?
  ServiceAvailability CheckSunatAvailability(const base::Context& ctx, records::Comprobante sample);

  struct Batch;    // download_engine.cpp
  struct Attempt;  // one attempt at one document

 private:
  friend class EngineInternals;
  friend class EngineTestPeer;  // tests/support/engine_peer.h
  // Under mu_: why a batch cannot start now, if it cannot.
  base::Status refuseStart(const DownloadRequest& req) const QV_REQUIRES(mu_);
  base::Result<std::string> launchBatch(DownloadRequest req);

  std::shared_ptr<DownloadClient> client_;
  std::shared_ptr<DocumentFiler> files_;
  EngineOptions opts_;

  mutable base::SharedMutex mu_;  // also held while task_ is started
  std::shared_ptr<Batch> currentJob_ QV_GUARDED_BY(mu_);
  std::shared_ptr<voucherdesc::Store> descStore_ QV_GUARDED_BY(mu_);
  base::TaskGroup task_;  // the batch task
  bool stopped_ QV_GUARDED_BY(mu_) = false;
  bool starting_ QV_GUARDED_BY(mu_) = false;     // a StartBatch is between its checks and its launch
  bool fakeRunning_ QV_GUARDED_BY(mu_) = false;  // set by tests of handlers that refuse to work during a batch

  mutable base::SharedMutex subMu_;
  std::set<std::shared_ptr<StatusQueue>> subscribers_ QV_GUARDED_BY(subMu_);
};

// The text of an error that may be shown and logged: secrets and long
// Base64 runs withheld, at most 800 bytes.
std::string SafeResultError(const base::Error& err);

// The sentence a person reads for a document of this kind that failed:
// "Descarga cancelada", what SUNAT's answer means with SUNAT's own message
// when it carries one, or the sentence given where the failure was made;
// never an answer's body, a status line or a library's words. The
// technical text, guarded, stays in SafeResultError.
std::string ResultErrorText(std::string_view kind, const base::Error& err);

// "XML", "PDF", "CDR" or "DESC".
bool IsKnownKind(std::string_view kind);

// The category of a result shown to the user ("descargado", "ya_existente",
// "generado_desde_xml", "no_disponible_sunat", "consulta_no_admitida",
// "fallo_tecnico_recuperable"). A document the user's cancellation stopped
// is kCategoriaCancelado, and one not asked for because SUNAT refused the
// company's credentials kCategoriaCredenciales. A failure's category is set
// where the attempt fails (FailureCategory); this gives a success's.
std::string ClassifyResult(const records::ItemResult& r);
inline constexpr std::string_view kCategoriaCancelado = "cancelado";
// Final: nothing is retried until the credentials are corrected.
inline constexpr std::string_view kCategoriaCredenciales = "credenciales_rechazadas";
inline constexpr std::string_view kCategoriaRecuperable = "fallo_tecnico_recuperable";
// The category of a failed document, from what its error carries.
std::string FailureCategory(const base::Error& err);

}  // namespace qv::engine
