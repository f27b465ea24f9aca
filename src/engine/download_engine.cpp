/*
 * Runs one batch of document downloads at a time and reports its progress. StartBatch checks the
 * request, joins the previous task and launches a new one, where runBatch probes access, takes the
 * kinds in a fixed order and closes through finishBatch. Recording a result changes the Batch
 * under its Mu and yields a snapshot, which is offered to the subscribers' queues after that lock
 * is released. Snapshots share one tree of results that is extended in place or copied along a
 * path. Where the engine's mu_ and a batch's Mu are held together, mu_ is taken first.
 */
#include "engine/download_engine.h"

#include <fmt/format.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <ranges>
#include <span>
#include <unordered_set>

#include <zlib.h>

#include "base/member_reader.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "engine/engine_internal.h"
#include "records/records.h"
#include "sunat/sunat_client.h"
#include "voucherdesc/store.h"

namespace qv::engine {

using namespace std::chrono_literals;

namespace {

// Bounds what a batch keeps in memory and sends to a new stream; the total ever appended is
// counted apart in logsAppended.
constexpr size_t kMaxLogLines = 500;

std::string logLine(std::string_view message) {
  const base::LocalTime l = base::MachineLocalTime(std::chrono::system_clock::now());
  return fmt::format("[{:02d}:{:02d}:{:02d}] {}", l.hour, l.minute, l.second, message);
}

// Keeps the plain lines and their JSON forms in step, so position k means the same line in both.
// Each line is encoded once, here, and not again for every event. logsAppended does not drop when
// old lines go: after 620 lines it reads 620 while 500 are kept, which lets a cursor work out how
// many it lacks.
void appendLogLocked(Batch& b, std::string line) QV_REQUIRES(b.Mu) {
  std::string encoded;
  base::AppendJSONString(encoded, line);
  b.logsJSON.push_back(std::move(encoded));
  b.Logs.push_back(std::move(line));
  ++b.logsAppended;
  while (b.Logs.size() > kMaxLogLines) {
    b.Logs.pop_front();
    b.logsJSON.pop_front();
  }
}

// Elapsed time as whole seconds with unit letters: 0s, 45s, 2m5s, 1h0m3s.
std::string formatElapsed(std::chrono::nanoseconds d) {
  // Rounded before it is split, so 59.6 s becomes 60 and prints "1m0s", not "0m60s".
  int64_t s = std::llround(std::chrono::duration<double>(d).count());
  if (s <= 0) return "0s";
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

// Recomputes the percentage and the average rate since start; a total of zero leaves the
// percentage alone. With 50 of 200 done it gives 25.
void refreshProgressLocked(Batch& b, SteadyTime start) QV_REQUIRES(b.Mu) {
  auto& st = b.Status;
  if (st.TotalItems > 0) {
    st.Porcentaje = static_cast<double>(st.Procesados) / static_cast<double>(st.TotalItems) * 100.0;
    // A document waiting for a retry already counts as processed, so the share can reach 100 with
    // work left. It is held at 99 until the retries are settled.
    if (st.PendientesReintento > 0 && st.Porcentaje >= 100) st.Porcentaje = 99;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (secs > 0) st.VelocidadItemsSeg = static_cast<double>(st.Procesados) / secs;
}

// A status that belongs to no batch. Its identifier is empty, which AppendStatusEvent takes as a
// reason to send a whole status and not a delta.
SnapshotPtr idleSnapshot(std::string message) {
  auto s = std::make_shared<StatusSnapshot>();
  s->status.Estado = BatchState::kInactivo;
  s->status.Mensaje = std::move(message);
  return s;
}

}  // namespace

// ---------- request ----------

base::Result<DownloadRequest> DownloadRequest::FromJSON(const base::Json& j) {
  // A missing or null list is accepted as empty and refused later by refuseStart with a message
  // for the person. A member of the wrong type is refused here, and one bad voucher refuses the
  // whole request.
  if (!j.is_object()) return base::Fail(base::ErrorKind::kInvalidInput, "se esperaba un objeto");
  DownloadRequest r;
  if (auto it = j.find("comprobantes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(base::ErrorKind::kInvalidInput, "comprobantes: se esperaba una lista");
    r.Comprobantes.reserve(it->size());
    for (const auto& item : *it) {
      auto c = records::Comprobante::FromJSON(item);
      if (!c) return base::Fail(c.error());
      r.Comprobantes.push_back(std::move(*c));
    }
  }
  if (auto it = j.find("tipos"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail(base::ErrorKind::kInvalidInput, "tipos: se esperaba una lista");
    // Only checked to be text at this point; refuseStart checks that the kinds are known and not
    // repeated.
    for (const auto& t : *it) {
      if (!t.is_string()) return base::Fail(base::ErrorKind::kInvalidInput, "tipos: se esperaba texto");
      r.Tipos.push_back(t.get<std::string>());
    }
  }
  base::MemberReader in(j);
  in.Int64("concurrency", r.Concurrency)
      .Text("proposal_ticket", r.ProposalTicket)
      .Text("proposal_book", r.ProposalBook);
  in.Text("proposal_period", r.ProposalPeriod).Text("owner_ruc", r.OwnerRUC);
  in.Int64("batch_timeout_seconds", r.BatchTimeoutSecs).Int64("document_timeout_seconds", r.DocumentTimeoutSecs);
  // The optional members are checked together after the last one is read, through the status the
  // reader keeps.
  if (!in.Bool("continue_on_sunat_outage", r.ContinueOnOutage).ok()) return base::Fail(in.status().error());
  return r;
}

// ---------- snapshots ----------

struct PackedResults {
  // The JSON of the run's results, laid end to end without separators and compressed as one block.
  std::string Deflated;
  std::vector<uint32_t> Ends;  // where each result's JSON ends in the inflated text
  uint32_t InflatedSize = 0;
  uint64_t FirstChange = 0;  // the results' change numbers follow on from it

  std::string Inflate() const {
    // Sized from InflatedSize in advance. uncompress takes len as the room available and sets it
    // to the bytes written, so the comparison below also catches a text that comes out short.
    std::string text(InflatedSize, '\0');
    uLongf len = InflatedSize;
    // Written by this process a moment ago: a failure is a fault of ours.
    if (uncompress(reinterpret_cast<Bytef*>(text.data()), &len, reinterpret_cast<const Bytef*>(Deflated.data()),
                   Deflated.size()) != Z_OK ||
        len != InflatedSize)
      std::abort();
    return text;
  }
  // text must be this run's own inflated text. With Ends {40, 95}, result 0 is bytes 0 to 39 and
  // result 1 starts at 40 with length 55.
  std::string_view JSON(std::string_view text, uint32_t k) const {
    const uint32_t from = k == 0 ? 0 : Ends[k - 1];
    return text.substr(from, Ends[k] - from);
  }
};

namespace {

// The result decoded from its packed JSON. A thread keeps the last run it
// inflated, as results are mostly read in order.
std::shared_ptr<const ResultEntry> unpack(const std::shared_ptr<const PackedResults>& run, uint32_t k) {
  // A weak pointer, so that the thread's cache does not keep a finished batch's run alive.
  thread_local std::weak_ptr<const PackedResults> lastRun;
  thread_local std::string lastText;
  // Compares ownership both ways and not addresses: a new run allocated where a freed one lay is
  // not taken for it. On a thread's first call the empty pointer also differs, which fills the
  // cache.
  if (lastRun.owner_before(run) || run.owner_before(lastRun) || lastRun.expired()) {
    lastText = run->Inflate();
    lastRun = run;
  }
  auto e = std::make_shared<ResultEntry>();
  e->json = std::string(run->JSON(lastText, k));
  auto j = base::ParseJSON(e->json);
  // This text was written by RecordUntried from a valid result, so failing to read it back is a
  // programming fault and not an input error.
  if (!j) std::abort();
  auto item = records::ItemResult::FromJSON(*j);
  if (!item) std::abort();
  e->item = std::move(*item);
  // Must agree with ChangeAt, which works out the same number without inflating anything.
  e->change = run->FirstChange + k;
  return e;
}

}  // namespace

// Walks from the root to a leaf, taking kBits bits of the index per level, the highest first; at
// height 0 the root is itself a leaf. If kBits were 5, index 70 at height 1 would take child 2 and
// then slot 6. The index is not checked: it must be below size_.
const ResultList::Leaf& ResultList::leafOf(size_t i) const {
  const void* node = root_.get();
  for (size_t h = height_; h > 0; --h) node = static_cast<const Branch*>(node)->at[(i >> (h * kBits)) % kWidth].get();
  return *static_cast<const Leaf*>(node);
}

// A slot holds either a live entry or a place in a packed run. A packed one is decoded anew on
// each call, so code that needs just its JSON or its change number should use JSONReader or
// ChangeAt.
ResultList::value_type ResultList::operator[](size_t i) const {
  const Leaf& leaf = leafOf(i);
  const size_t k = i % kWidth;
  if (leaf.at[k]) return leaf.at[k];
  return unpack(leaf.Packed[k], leaf.PackedAt[k]);
}

// The checked form of operator[]: an index past the end stops the process and does not read an
// unfilled slot.
ResultList::value_type ResultList::at(size_t i) const {
  if (i >= size_) std::abort();
  return (*this)[i];
}

// Needs no inflating, which matters because AppendStatusEvent asks it of every result for each
// delta. A run with FirstChange 101 gives its result at place 4 the number 105.
uint64_t ResultList::ChangeAt(size_t i) const {
  const Leaf& leaf = leafOf(i);
  const size_t k = i % kWidth;
  return leaf.at[k] ? leaf.at[k]->change : leaf.Packed[k]->FirstChange + leaf.PackedAt[k];
}

// The view returned points into what the reader holds, the entry or the inflated text, and the
// next call may replace either. Use it before asking for another result.
std::string_view ResultList::JSONReader::operator()(size_t i) {
  const Leaf& leaf = list_->leafOf(i);
  const size_t k = i % kWidth;
  if (leaf.at[k]) {
    entry_ = leaf.at[k];
    return entry_->json;
  }
  // Results of one run read in order inflate it once. Holding run_ keeps that run alive, so
  // comparing the pointers is enough.
  if (run_ != leaf.Packed[k]) {
    run_ = leaf.Packed[k];
    text_ = run_->Inflate();
  }
  return run_->JSON(text_, leaf.PackedAt[k]);
}

// Finds the leaf for the next free index and creates the nodes missing on the way. size_ does not
// change here: the caller must fill the slot and then add one, or the next call returns the same
// place.
ResultList::Leaf& ResultLog::nextLeaf() {
  using Leaf = ResultList::Leaf;
  using Branch = ResultList::Branch;
  constexpr size_t kBits = ResultList::kBits, kWidth = ResultList::kWidth;
  auto& l = list_;
  const size_t i = l.size_;
  // An empty list has no root; the first result creates a single leaf at height 0.
  if (!l.root_) {
    l.root_ = std::make_shared<Leaf>();
  } else if (i == size_t{1} << (kBits * (l.height_ + 1))) {
    // Full: the tree grows a level above the root.
    auto up = std::make_shared<Branch>();
    // The old root becomes the first child, so the indexes already given out still lead to the
    // same leaves with one more level to walk.
    up->at[0] = std::move(l.root_);
    l.root_ = std::move(up);
    ++l.height_;
  }
  // The slots written here lie past the end of every published list, so
  // the nodes they share need no copy.
  void* node = l.root_.get();
  for (size_t h = l.height_; h > 0; --h) {
    auto& slot = static_cast<Branch*>(node)->at[(i >> (h * kBits)) % kWidth];
    // The nodes are held as void, so what a child really is follows from its level alone: below
    // level 1 lie leaves, below higher levels branches. A node of the wrong type here would break
    // the casts in leafOf.
    if (!slot) slot = h == 1 ? std::shared_ptr<void>(std::make_shared<Leaf>()) : std::make_shared<Branch>();
    node = slot.get();
  }
  return *static_cast<Leaf*>(node);
}

// The slot is worked out from size_ before it grows.
void ResultLog::Append(ResultList::value_type entry) {
  nextLeaf().at[list_.size_ % ResultList::kWidth] = std::move(entry);
  ++list_.size_;
}

void ResultLog::AppendPacked(const std::shared_ptr<const PackedResults>& run) {
  // The leaf is looked up for each result because a run may cross from one leaf into the next. The
  // slots share one run and differ in their place within it.
  for (uint32_t k = 0; k < run->Ends.size(); ++k) {
    auto& leaf = nextLeaf();
    const size_t slot = list_.size_ % ResultList::kWidth;
    leaf.Packed[slot] = run;
    leaf.PackedAt[slot] = k;
    ++list_.size_;
  }
}

// Swaps one result while snapshots already handed out go on showing the old one: the nodes from
// the root to the leaf are copied and the rest stays shared.
void ResultLog::Replace(size_t i, ResultList::value_type entry) {
  using Leaf = ResultList::Leaf;
  using Branch = ResultList::Branch;
  constexpr size_t kBits = ResultList::kBits, kWidth = ResultList::kWidth;
  if (i >= list_.size_) std::abort();
  // Published lists may read this slot: the nodes on its path are copied.
  std::shared_ptr<void>* slot = &list_.root_;
  for (size_t h = list_.height_; h > 0; --h) {
    // The copy shares its children with the original. It is stored in the slot before the walk
    // goes on, so the pointer to its child stays valid.
    auto copy = std::make_shared<Branch>(*static_cast<const Branch*>(slot->get()));
    *slot = copy;
    slot = &copy->at[(i >> (h * kBits)) % kWidth];
  }
  auto leaf = std::make_shared<Leaf>(*static_cast<const Leaf*>(slot->get()));
  leaf->at[i % kWidth] = std::move(entry);
  // The live entry is looked at first, so the packed reference is no longer needed; clearing it
  // lets the run be freed once nothing else refers to it.
  leaf->Packed[i % kWidth].reset();
  *slot = std::move(leaf);
}

void StatusSnapshot::AppendJSON(std::string& out) const { status.AppendJSON(out, Encoded()); }

EncodedResults StatusSnapshot::Encoded() const {
  // The reader is shared so that the function returned can be copied. The copies then use one
  // reader, with its changing state, so they must not be called from two threads at once.
  auto reader = std::make_shared<ResultList::JSONReader>(results);
  return {results.size(), [reader](size_t i) -> std::string_view { return (*reader)(i); }};
}

namespace {

// The "logs" and "status" members of the object j has open: the log lines
// written by putLogs, or null without them; the snapshot's status, or the
// idle one without a snapshot.
template <typename PutLogs>
void putStatusMembers(base::JSONWriter& j, bool hasLogs, PutLogs putLogs, const SnapshotPtr& s) {
  j.Key("logs");
  if (hasLogs) {
    putLogs();
  } else {
    j.Null();
  }
  (s ? s : idleSnapshot("Sin descargas recientes"))->AppendJSON(j.Key("status").Next());
}

}  // namespace

// Writes the complete status for a single answer. The lines here are plain copies and are escaped
// now, unlike the encoded ones a stream reads from the batch.
std::string CurrentStatus::EncodeJSON() const {
  std::string out;
  base::JSONWriter j(out);
  j.BeginObject();
  putStatusMembers(
      j, logs.has_value(),
      [&] {
        j.BeginArray();
        for (const std::string& line : *logs) j.String(line);
        j.EndArray();
      },
      snapshot);
  j.EndObject();
  return out;
}

// ---------- queues ----------

void StatusQueue::Offer(SnapshotPtr s) {
  {
    base::MutexLock lk(mu_);
    if (closed_) return;
    // The sender does not wait for a slow reader: the oldest status gives way to the new one and
    // the loss is counted. After Close an offer is ignored.
    if (items_.size() >= kCapacity) {
      items_.pop_front();
      ++dropped_;
    }
    items_.push_back(std::move(s));
  }
  // Notified once the lock is released, so the woken reader can take it straight away.
  cv_.NotifyOne();
}

// Waits up to wait for a status. An empty answer can mean a timeout, an ended context or a closed
// queue; closed() tells the last apart.
std::optional<SnapshotPtr> StatusQueue::Pop(const base::Context& ctx, std::chrono::milliseconds wait, bool newest) {
  base::MutexLock lk(mu_);
  const auto end = std::chrono::steady_clock::now() + wait;
  // Wake at least every 50 ms to notice an ended context.
  while (items_.empty() && !closed_ && !ctx.Done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    // Takes the earlier of the caller's limit and the next 50 ms check, so a short wait is not
    // stretched.
    cv_.WaitUntil(mu_, std::min(end, now + 50ms));
  }
  // The queue is looked at before anything else, so statuses offered before Close are still
  // delivered after it.
  if (items_.empty()) return std::nullopt;
  if (newest) {
    // Each status carries every result so far: the newest supersedes the
    // ones queued before it.
    SnapshotPtr s = std::move(items_.back());
    // These were superseded and not lost, so dropped_ does not count them.
    items_.clear();
    return s;
  }
  SnapshotPtr s = std::move(items_.front());
  items_.pop_front();
  return s;
}

void StatusQueue::Close() {
  {
    base::MutexLock lk(mu_);
    closed_ = true;
  }
  // Wakes all the waiting readers, since closing concerns each of them.
  cv_.NotifyAll();
}

bool StatusQueue::closed() const {
  base::MutexLock lk(mu_);
  return closed_;
}

uint64_t StatusQueue::dropped() const {
  base::MutexLock lk(mu_);
  return dropped_;
}

// ---------- engine ----------

DownloadEngine::DownloadEngine() = default;

DownloadEngine::DownloadEngine(std::shared_ptr<DownloadClient> client, std::shared_ptr<DocumentFiler> files,
                               EngineOptions opts)
    : client_(std::move(client)), files_(std::move(files)), opts_(opts) {}

DownloadEngine::~DownloadEngine() { Shutdown(); }

void DownloadEngine::Shutdown() {
  {
    base::WriterLock lk(mu_);
    // Set under mu_, so a start still on its way finds it when launchBatch checks again under the
    // same lock. The cancel that follows makes the running batch end soon enough to be joined.
    stopped_ = true;
    if (currentJob_ && currentJob_->CancelFunc) currentJob_->CancelFunc();
  }
  // Joined outside mu_: the batch task reads the description store under it.
  task_.Stop();
}

bool DownloadEngine::IsRunning() const {
  base::ReaderLock lk(mu_);
  // This flag stands in for a running batch here, in refuseStart and in ResetSession.
  if (fakeRunning_) return true;
  if (!currentJob_) return false;
  base::ReaderLock bl(currentJob_->Mu);
  return currentJob_->Status.Estado == BatchState::kProcesando;
}

// Returns the new batch's identifier once its task has been started; the downloads themselves go
// on in the background.
base::Result<std::string> DownloadEngine::StartBatch(DownloadRequest req) {
  // One start at a time: a start that finds another under way is refused
  // like one that finds a batch running. The previous batch's task is
  // joined with no lock held, since it takes mu_ while it ends.
  {
    base::WriterLock lk(mu_);
    if (starting_) return base::Fail(base::ErrorKind::kInvalidInput, "ya existe un proceso de descarga en ejecución");
    if (auto refused = refuseStart(req); !refused) return base::Fail(std::move(refused).error());
    starting_ = true;
  }
  struct StartEnds {
    DownloadEngine& e;
    // Clears the mark on every way out, a refusal or an exception included; otherwise later starts
    // would be refused for good. launchBatch has released mu_ by then, so taking it here cannot
    // deadlock.
    ~StartEnds() {
      base::WriterLock lk(e.mu_);
      e.starting_ = false;
    }
  } startEnds{*this};
  // The previous batch has ended; its task may still be writing its files.
  task_.Wait();
  return launchBatch(std::move(req));
}

// Checks a start without changing anything. The caller must hold mu_, since the current job and
// the stop mark are read here.
base::Status DownloadEngine::refuseStart(const DownloadRequest& req) const {
  if (fakeRunning_) return base::Fail(base::ErrorKind::kInvalidInput, "ya existe un proceso de descarga en ejecución");
  if (currentJob_) {
    base::ReaderLock bl(currentJob_->Mu);
    if (currentJob_->Status.Estado == BatchState::kProcesando)
      return base::Fail(base::ErrorKind::kInvalidInput, "ya existe un proceso de descarga en ejecución");
  }
  if (req.Comprobantes.empty())
    return base::Fail(base::ErrorKind::kInvalidInput, "no se enviaron comprobantes para descargar");
  if (req.Tipos.empty())
    return base::Fail(base::ErrorKind::kInvalidInput,
                      "debe seleccionar al menos un tipo de descarga (PDF, XML, CDR o descripción)");
  // Kinds are matched exactly; an unknown kind or a repeat would count
  // documents that no stage ever gives a result.
  for (size_t i = 0; i < req.Tipos.size(); ++i) {
    if (!IsKnownKind(req.Tipos[i]))
      return base::Fail(base::ErrorKind::kInvalidInput, "tipo de descarga desconocido: " + req.Tipos[i]);
    for (size_t k = 0; k < i; ++k)
      if (req.Tipos[k] == req.Tipos[i])
        return base::Fail(base::ErrorKind::kInvalidInput, "tipo de descarga repetido: " + req.Tipos[i]);
  }
  if (stopped_ || !client_ || !files_)
    return base::Fail(base::Told(base::ErrorKind::kUnavailable, "el motor de descargas no está disponible"));
  return base::Ok();
}

// Turns an accepted request into a running batch. It must run after the previous task was joined
// and without mu_ held, which it takes itself.
base::Result<std::string> DownloadEngine::launchBatch(DownloadRequest req) {
  for (auto& c : req.Comprobantes) {
    // Done once for the whole batch, so each stage and voucher key sees the same number and type.
    c = PrepareComprobante(std::move(c));
    c.Tipo = records::NormalizeTipo(c.Tipo);
  }
  const auto now = std::chrono::system_clock::now();
  const std::string id =
      fmt::format("batch-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());

  // Zero or a negative number means the default of 6, and more than 15 is cut to 15, before the
  // limit on workers is applied.
  int64_t threads = req.Concurrency <= 0 ? 6 : std::min<int64_t>(req.Concurrency, 15);
  // The pools never run more than kMaxWorkers at once: budgets and the
  // thread count shown are those of the real workers.
  const int64_t workers = std::min(threads, kMaxWorkers);

  // Must match the number of results the stages will record, or the percentage would not end at
  // 100. Ten vouchers, two of them in E series, asked for as XML and CDR give 10 + 8 = 18.
  int64_t total = 0;
  for (const auto& k : req.Tipos)
    total += static_cast<int64_t>(k == "CDR" ? EligibleForStage(req.Comprobantes, k).size() : req.Comprobantes.size());

  // Integer division rounded up, for b above zero: 7 documents among 3 workers take (7 + 2) / 3 =
  // 3 turns.
  auto ceilDiv = [](int64_t a, int64_t b) { return (a + b - 1) / b; };
  std::chrono::seconds budget{0};
  const bool xmlOnly = req.Tipos.size() == 1 && req.Tipos[0] == "XML";
  const int64_t cap = xmlOnly ? 600 : 900;
  if (req.BatchTimeoutSecs > 0) {
    // A budget asked for by the caller is kept within 30 seconds and the cap, which is 600 for XML
    // alone and 900 otherwise.
    budget = std::chrono::seconds(std::clamp<int64_t>(req.BatchTimeoutSecs, 30, cap));
  } else {
    int64_t units = xmlOnly ? static_cast<int64_t>(req.Comprobantes.size()) : total;
    int64_t turns = ceilDiv(std::max<int64_t>(units, 1), workers);
    // Five seconds are allowed per turn of the workers. With 6 workers, 100 files are 17 turns or
    // 85 s, raised to the minimum of 90; 600 files are 100 turns or 500 s.
    budget = std::chrono::seconds(std::clamp<int64_t>(turns * 5, 90, cap));
  }
  std::chrono::milliseconds docTimeout =
      req.DocumentTimeoutSecs <= 0 ? 20s : std::chrono::seconds(std::clamp<int64_t>(req.DocumentTimeoutSecs, 5, 60));

  // The budget starts to run here, before the task does. The context hangs from no caller's, so
  // the batch goes on after the request that started it has been answered.
  auto [ctx, cancel] = base::Context::Background().WithTimeout(budget);
  auto b = std::make_shared<Batch>();
  {
    // Not yet seen by another thread; locked for the analysis, which
    // cannot tell.
    base::WriterLock bl(b->Mu);
    b->Status.BatchID = id;
    b->Status.Estado = BatchState::kProcesando;
    b->Status.TotalItems = total;
    b->Status.Mensaje = fmt::format("Iniciando descarga de {} archivos con {} hilos paralelos...", total, workers);
    b->Status.IniciadoEn = now;
    b->Status.HilosActivos = workers;
    b->Traffic.reserve(static_cast<size_t>(total));
  }
  // Written without Mu: no other thread can reach the batch until it becomes currentJob_ below.
  b->DocumentTimeout = docTimeout;
  b->startedSteady = std::chrono::steady_clock::now();
  b->CancelFunc = cancel;
  b->ctx = ctx;

  base::WriterLock lk(mu_);
  // Checked a second time because Shutdown may have come while the previous task was being joined.
  if (stopped_) {
    cancel();
    return base::Fail(base::Told(base::ErrorKind::kUnavailable, "el motor de descargas no está disponible"));
  }
  if (currentJob_ && currentJob_->CancelFunc) currentJob_->CancelFunc();
  // The old batch is kept until the thread has started, so that a refused start can put it back.
  std::shared_ptr<Batch> before = std::exchange(currentJob_, b);
  // The previous task was joined before this start: nothing is joined here,
  // under mu_.
  const bool started = task_.Start([this, ctx = ctx, b, workers, r = std::move(req)](std::stop_token) mutable {
    // The task owns a reference to the batch, so the batch outlives its replacement in
    // currentJob_. It also uses the engine, which is why Shutdown joins it.
    EngineInternals(*this).runBatch(ctx, b, workers, std::move(r));
    // A long batch's vouchers, results and manifest leave many small blocks
    // free but mapped; the batch keeps only its status.
    ::malloc_trim(0);
  });
  if (!started) {
    // Undone in full: the timer's context is released and the status of the earlier batch remains
    // readable.
    cancel();
    currentJob_ = std::move(before);
    return base::Fail(base::ThreadRefused());
  }
  return id;
}

// Only signals the context; the batch is marked as stopped later, when its task reaches
// finishBatch. Cancelling a batch that has already ended is accepted and leaves its status as it
// is.
base::Status DownloadEngine::CancelCurrentBatch() {
  base::ReaderLock lk(mu_);
  if (!currentJob_) return base::Fail(base::ErrorKind::kInvalidInput, "no hay lote activo");
  if (currentJob_->CancelFunc) currentJob_->CancelFunc();
  return base::Ok();
}

// Refused while a batch is marked as running. The summary argument decides whether the status of
// the last batch survives.
base::Status DownloadEngine::ResetSession(Summary summary) {
  base::WriterLock lk(mu_);
  if (fakeRunning_)
    return base::Fail(base::ErrorKind::kConflict, "no se puede reiniciar la sesión durante una descarga");
  if (currentJob_) {
    base::ReaderLock bl(currentJob_->Mu);
    if (currentJob_->Status.Estado == BatchState::kProcesando)
      return base::Fail(base::ErrorKind::kConflict, "no se puede reiniciar la sesión durante una descarga");
  }
  // Comes before the early return, so connections are renewed even when the summary is kept.
  if (auto* cc = dynamic_cast<ConnectionController*>(client_.get())) cc->ResetTransport();
  if (summary == Summary::kKeep && currentJob_) return base::Ok();
  if (currentJob_ && currentJob_->CancelFunc) currentJob_->CancelFunc();
  currentJob_.reset();
  // Takes subMu_ while mu_ is held. Code that holds subMu_ must therefore not ask for mu_.
  EngineInternals(*this).broadcastStatus(idleSnapshot("Sesión de empresa reiniciada"));
  return base::Ok();
}

void DownloadEngine::SetDescriptionStore(std::shared_ptr<voucherdesc::Store> store) {
  base::WriterLock lk(mu_);
  descStore_ = std::move(store);
}

std::shared_ptr<voucherdesc::Store> DownloadEngine::DescriptionStore() const {
  base::ReaderLock lk(mu_);
  // An owning copy, so the caller can use the store after the lock is gone and even after it has
  // been replaced.
  return descStore_;
}

std::shared_ptr<StatusQueue> DownloadEngine::Subscribe() {
  auto q = std::make_shared<StatusQueue>();
  base::WriterLock lk(subMu_);
  // The queue receives what is broadcast from now on. It starts empty, so a subscriber that needs
  // the present status asks GetCurrentStatus.
  subscribers_.insert(q);
  return q;
}

void DownloadEngine::Unsubscribe(const std::shared_ptr<StatusQueue>& q) {
  base::WriterLock lk(subMu_);
  // Removed first, so no later broadcast reaches the queue, and then closed to wake a reader that
  // is still waiting on it.
  subscribers_.erase(q);
  if (q) q->Close();
}

CurrentStatus DownloadEngine::GetCurrentStatus() const {
  std::shared_ptr<Batch> b;
  {
    base::ReaderLock lk(mu_);
    // The pointer is copied and mu_ released before the log is copied, so starts and cancels do
    // not wait for that.
    b = currentJob_;
  }
  CurrentStatus out;
  if (!b) {
    out.snapshot = idleSnapshot("Sin descargas recientes");
    return out;
  }
  base::ReaderLock bl(b->Mu);
  // The lines and the snapshot are taken under one lock and belong to the same moment. Without a
  // batch logs stays unset, which EncodeJSON writes as null and not as an empty list.
  out.logs = std::vector<std::string>(b->Logs.begin(), b->Logs.end());
  out.snapshot = EngineInternals::snapshotLocked(*b);
  return out;
}

// Writes one stream event to out: the whole status, or just what changed since the cursor. The
// cursor moves on with each event written. False means that the snapshot is older than one already
// sent, and then neither out nor the cursor has been touched.
bool DownloadEngine::AppendStatusEvent(std::string& out, const SnapshotPtr& snap, EventCursor& cur, bool whole) const {
  std::shared_ptr<Batch> b;
  {
    base::ReaderLock lk(mu_);
    b = currentJob_;
  }
  const SnapshotPtr s = snap ? snap : idleSnapshot("Sin descargas recientes");
  const std::string& id = s->status.BatchID;
  // Deltas only continue what this stream has of the batch whose log it
  // reads: the current one (the batch identifier is set before the batch
  // is published and never changes).
  bool sameBatch = cur.started && !id.empty() && cur.batchID == id && b;
  if (sameBatch) {
    base::ReaderLock bl(b->Mu);
    // The snapshot may come from a batch that has since been replaced; a delta would then mix its
    // results with the log of another.
    sameBatch = b->Status.BatchID == id;
  }
  // An equal number is let through: the message or the log can change while no result does.
  if (sameBatch && s->changes < cur.changes) return false;  // overtaken by one already sent
  base::JSONWriter j(out);
  j.BeginObject();
  if (!sameBatch || whole) {
    putStatusMembers(
        j, b != nullptr,
        [&] {
          base::ReaderLock bl(b->Mu);
          j.BeginArray();
          for (const std::string& line : b->logsJSON) j.Encoded(line);
          j.EndArray();
          // Read under the same lock as the lines, so the next delta starts exactly after the last
          // line written here.
          cur.logLines = b->logsAppended;
        },
        s);
    j.Key("completo").Bool(true).EndObject();
    cur.started = true;
    cur.batchID = id;
    cur.changes = s->changes;
    if (!b) cur.logLines = 0;
    return true;
  }
  j.Key("logs").BeginArray();
  {
    base::ReaderLock bl(b->Mu);
    // Counts the lines this stream lacks, up to those still kept. With 620 appended and a cursor
    // at 610, the last 10 are sent; with a cursor at 50, 570 are missing but only the 500 kept can
    // be sent.
    const size_t fresh = static_cast<size_t>(std::min<uint64_t>(b->logsAppended - cur.logLines, b->logsJSON.size()));
    for (const std::string& line :
         std::ranges::subrange(b->logsJSON.end() - static_cast<std::ptrdiff_t>(fresh), b->logsJSON.end()))
      j.Encoded(line);
    cur.logLines = b->logsAppended;
  }
  j.EndArray();
  // Results only grow and keep their places: a scan of the change numbers
  // finds what changed since the last event.
  std::vector<size_t> changed;
  // A replaced result has a higher change number in its old place, so it is found along with the
  // new ones.
  for (size_t i = 0; i < s->results.size(); ++i)
    if (s->results.ChangeAt(i) > cur.changes) changed.push_back(i);
  ResultList::JSONReader json(s->results);
  // Asks for the k-th changed result, which changed[k] maps to its place in the full list.
  // "posiciones" lists those places in the same order, so the reader can put each result where it
  // belongs.
  s->status.AppendJSON(j.Key("status").Next(),
                       EncodedResults{changed.size(), [&](size_t i) -> std::string_view { return json(changed[i]); }});
  j.Key("completo").Bool(false).Key("posiciones").BeginArray();
  for (size_t i : changed) j.Int(static_cast<int64_t>(i));
  j.EndArray().EndObject();
  cur.changes = s->changes;
  return true;
}

// ---------- progress ----------

SnapshotPtr EngineInternals::snapshotLocked(const Batch& b) {
  // The caller must hold b.Mu. The status and the category counts are copied, while the results
  // are published as a list that shares the log's nodes.
  auto s = std::make_shared<StatusSnapshot>();
  s->status = b.Status;
  s->status.ResumenCategorias = b.categories;
  s->results = b.results.Published();
  s->changes = b.changes;
  return s;
}

void EngineInternals::broadcastStatus(const SnapshotPtr& s) {
  // Held while the queues are offered the status. Offer does not wait for readers, so a slow one
  // does not hold up the batch.
  base::ReaderLock lk(e_.subMu_);
  for (const auto& q : e_.subscribers_) q->Offer(s);
}

namespace {

struct Recorded {
  SnapshotPtr snapshot;
  // True for the first result under its key and false for a retry or a repeat. Checkpoints and the
  // line logged by recordFinalResult depend on it.
  bool isNew = false;
};

// Adds a result or replaces the one under the same key, and keeps the counters, categories and
// retry marks in agreement with the list. For pending, an unset value clears the retry mark just
// as false does.
Recorded recordLocked(Batch& b, records::ItemResult r, std::optional<bool> pending, SteadyTime start)
    QV_REQUIRES(b.Mu) {
  // A failure comes with the category its technical text gave (the text
  // shown is a sentence for a person).
  if (r.Categoria.empty()) r.Categoria = ClassifyResult(r);
  // Built before r is moved into its entry.
  const std::string key = ResultKey(r);
  const auto found = b.index.find(key);
  std::shared_ptr<const ResultEntry> entry;
  // An equal result keeps its entry and its change number, so streams do not send it again.
  if (found != b.index.end() && b.results[found->second]->item == r) {
    // The same result again (a stage's final record of what its last
    // attempt recorded): its encoded form is still good.
    entry = b.results[found->second];
  } else {
    auto fresh = std::make_shared<ResultEntry>();
    fresh->json = base::EncodeJSON(r.ToJSON());
    fresh->item = std::move(r);
    fresh->change = ++b.changes;
    entry = std::move(fresh);
  }
  const auto& item = entry->item;
  auto& st = b.Status;
  Recorded out;
  if (found != b.index.end()) {
    // Held by value because a packed result is decoded into a fresh entry: old refers into it and
    // would dangle without an owner.
    const auto was = b.results[found->second];
    const auto& old = was->item;
    // A replacement does not count as processed again; it moves between the two counters only if
    // the outcome flipped. A failure that succeeds on retry gives one success more and one error
    // fewer.
    if (old.Exito != item.Exito) {
      if (item.Exito) {
        ++st.Exitosos;
        --st.Errores;
      } else {
        --st.Exitosos;
        ++st.Errores;
      }
    }
    // A category that reaches zero is removed, so the summary lists no empty ones. When old and
    // new categories are equal the count falls and rises again to the same value.
    if (--b.categories[old.Categoria] == 0) b.categories.erase(old.Categoria);
    ++b.categories[item.Categoria];
    if (b.results[found->second] != entry) b.results.Replace(found->second, std::move(entry));
  } else {
    out.isNew = true;
    ++st.Procesados;
    ++(item.Exito ? st.Exitosos : st.Errores);
    ++b.categories[item.Categoria];
    // The size before the append is the place the new result will take, so this must come first.
    b.index.emplace(key, b.results.size());
    b.results.Append(std::move(entry));
  }
  if (pending.value_or(false))
    b.PendingRetries.insert(key);
  else
    b.PendingRetries.erase(key);
  st.PendientesReintento = static_cast<int64_t>(b.PendingRetries.size());
  // Errores includes failures that will be tried again: 5 errors with 2 pending leave 3 final
  // ones.
  st.FallidosDefinitivos = std::max<int64_t>(0, st.Errores - st.PendientesReintento);
  refreshProgressLocked(b, start);
  st.Mensaje = fmt::format("Procesados {} de {}: {} obtenidos, {} pendientes, {} fallidos definitivos", st.Procesados,
                           st.TotalItems, st.Exitosos, st.PendientesReintento, st.FallidosDefinitivos);
  out.snapshot = EngineInternals::snapshotLocked(b);
  return out;
}

std::string outcomeLog(const records::ItemResult& r) {
  if (r.Exito) return fmt::format("[OK] {}: {} ({})", r.Tipo, r.NomArchivo, r.Origen);
  return fmt::format("[ERROR] {} ({}-{}-{}): {}", r.Tipo, r.Comprobante.RUC, r.Comprobante.Serie, r.Comprobante.Numero,
                     r.Error);
}

}  // namespace

void EngineInternals::recordStageProgress(Batch& b, bool pending, records::ItemResult r) {
  // Written from r before it is moved into the record.
  std::string log = outcomeLog(r);
  Recorded rec;
  {
    base::WriterLock lk(b.Mu);
    rec = recordLocked(b, std::move(r), pending, b.startedSteady);
  }
  broadcastStatus(rec.snapshot);
  // Offers a checkpoint at each 25th new result. Retries do not count, as they leave Procesados
  // where it was and would repeat the same multiple.
  if (rec.isNew && rec.snapshot->status.Procesados % 25 == 0) {
    if (b.checkpoints) {
      b.checkpoints->Offer(rec.snapshot);
    } else {
      // Without the writer thread, the worker that recorded the result writes the file itself,
      // with b.Mu released.
      saveCheckpoint(b, rec.snapshot);
    }
  }
  addLog(b, log);
}

void EngineInternals::NoteWriteFailure(Batch& b, const base::Error& err) {
  // Only a full disk is remembered for the batch; other write failures stay with their own
  // document. Once set, the mark is not cleared here.
  if (err.ok() || err.kind() != base::ErrorKind::kStorageFull) return;
  base::WriterLock lk(b.Mu);
  b.DiskFull = true;
}

void EngineInternals::NoteThreadsRefused(Batch& b, const base::Error& err) {
  base::WriterLock lk(b.Mu);
  // The first refusal is kept, and later ones do not replace it.
  if (b.ThreadsRefused.ok()) b.ThreadsRefused = err;
}

void EngineInternals::saveCheckpoint(Batch& b, const SnapshotPtr& snap) {
  // The file is written with no lock held, so recording goes on meanwhile; b.Mu is taken
  // afterwards just to store the path.
  auto path = e_.files_->SaveBatchManifest(snap->status, snap->Encoded());
  if (!path) {
    NoteWriteFailure(b, path.error());
    addLog(b, "[ERROR] No se pudo guardar el checkpoint del lote: " + path.error().message());
  } else {
    base::WriterLock lk(b.Mu);
    b.Status.ManifestPath = *path;
  }
}

ManifestCheckpoints::ManifestCheckpoints(std::function<void(const SnapshotPtr&)> write) : write_(std::move(write)) {
  // If the thread cannot start, running_ is false and runBatch discards the object, leaving the
  // writing to the workers.
  running_ = writer_.Start([this](std::stop_token) { run(); });
}

ManifestCheckpoints::~ManifestCheckpoints() {
  {
    base::MutexLock lk(mu_);
    // Setting the mark under mu_ keeps the writer from missing it between its test and its wait.
    // run still writes a pending snapshot before it leaves.
    stop_ = true;
  }
  cv_.NotifyAll();
  writer_.Stop();
}

void ManifestCheckpoints::Offer(SnapshotPtr s) {
  {
    base::MutexLock lk(mu_);
    // One place and not a queue: a newer snapshot replaces one not yet written, since it holds the
    // earlier results too.
    pending_ = std::move(s);
  }
  cv_.NotifyAll();
}

void ManifestCheckpoints::Drain() {
  base::MutexLock lk(mu_);
  // Waits for the write under way as well as the pending one: run empties pending_ before it
  // writes, so that test alone would return too early.
  cv_.Wait(mu_, [&]() QV_REQUIRES(mu_) { return !pending_ && !busy_; });
}

void ManifestCheckpoints::run() {
  base::MutexLock lk(mu_);
  for (;;) {
    cv_.Wait(mu_, [&]() QV_REQUIRES(mu_) { return pending_ || stop_; });
    // Tested before stop_ is considered, so stopping does not lose the last snapshot offered.
    if (!pending_) return;  // stopping with nothing left
    SnapshotPtr s = std::move(pending_);
    pending_.reset();
    busy_ = true;
    // Released for the slow write so that Offer does not block the workers; busy_ tells Drain that
    // a file is still being written.
    lk.Unlock();
    write_(s);
    lk.Lock();
    busy_ = false;
    // Wakes Drain, which waits on the same condition.
    cv_.NotifyAll();
  }
}

// Records a result that will not be tried again and clears its retry mark. A line is logged only
// if the result is new, since a stage logs its own attempts. No checkpoint is offered from here.
void EngineInternals::recordFinalResult(Batch& b, SteadyTime taskStart, records::ItemResult r) {
  std::string log = outcomeLog(r);
  Recorded rec;
  {
    base::WriterLock lk(b.Mu);
    rec = recordLocked(b, std::move(r), std::nullopt, taskStart);
  }
  broadcastStatus(rec.snapshot);
  if (rec.isNew) addLog(b, log);
}

namespace {

// Results a run packs together: a few hundred kilobytes of JSON, deflated
// at once.
constexpr size_t kPackedRun = 512;

}  // namespace

// Gives a result to vouchers whose request was not made because the context ended. Cancelled ones
// go in as compressed runs where possible; otherwise each is recorded like an ordinary failure.
void EngineInternals::RecordUntried(const base::Context& ctx, Batch& b, std::span<const records::Comprobante> v,
                                    std::string_view kind, int64_t retry, bool traffic, SteadyTime start) {
  const base::Error err = ctx.Err();
  // A voucher given twice keeps one result, which a packed run cannot
  // replace: such a list is recorded one by one, as is a failure that the
  // retry passes will try again.
  bool packed = err.Is(base::ErrCanceled());
  if (packed) {
    std::unordered_set<uint64_t> seen;
    seen.reserve(v.size());
    const std::string suffix = "|" + std::string(kind);
    base::ReaderLock lk(b.Mu);
    for (const auto& c : v) {
      const std::string key = VoucherKey(c) + suffix;
      // Only the hash is kept to save memory. Two different keys with one hash merely send the
      // list down the slower path, whose results are equally right.
      if (!seen.insert(std::hash<std::string>{}(key)).second || b.index.contains(key)) {
        packed = false;
        break;
      }
    }
  }
  if (!packed) {
    for (const auto& c : v) {
      Attempt a = FailedAttempt(c, kind, err);
      a.item.Reintentos = retry;
      NoteWriteFailure(b, a.err);
      if (traffic) {
        // With traffic set, the voucher passes through finishAttempt as a try that took no time;
        // without it, it is recorded as final directly.
        finishAttempt(b, kind, retry, a, std::chrono::nanoseconds{0}, false);
      } else {
        recordFinalResult(b, start, std::move(a.item));
      }
    }
    return;
  }

  SnapshotPtr snap;
  std::string text;
  // Cuts the list into runs of 512 with the remainder last: 1300 vouchers make 512, 512 and 276.
  for (size_t from = 0; from < v.size(); from += kPackedRun) {
    const auto part = v.subspan(from, std::min(kPackedRun, v.size() - from));
    text.clear();
    auto run = std::make_shared<PackedResults>();
    run->Ends.reserve(part.size());
    std::map<std::string, int64_t> categories;
    for (const auto& c : part) {
      Attempt a = FailedAttempt(c, kind, err);
      a.item.Reintentos = retry;
      if (a.item.Categoria.empty()) a.item.Categoria = ClassifyResult(a.item);
      text += base::EncodeJSON(a.item.ToJSON());
      // Marks the end of this result within the joined text, which is the start of the next one.
      run->Ends.push_back(static_cast<uint32_t>(text.size()));
      ++categories[a.item.Categoria];
    }
    // The upper limit for the compressed size. The buffer is cut to the real length afterwards and
    // its spare room given back, since the run lives as long as the results.
    uLongf len = compressBound(text.size());
    run->Deflated.resize(len);
    if (compress2(reinterpret_cast<Bytef*>(run->Deflated.data()), &len, reinterpret_cast<const Bytef*>(text.data()),
                  text.size(), Z_DEFAULT_COMPRESSION) != Z_OK)
      std::abort();  // only when out of memory
    run->Deflated.resize(len);
    run->Deflated.shrink_to_fit();
    run->InflatedSize = static_cast<uint32_t>(text.size());
    const auto n = static_cast<int64_t>(part.size());
    {
      base::WriterLock lk(b.Mu);
      // Set before the run enters the list, because it must not change once a snapshot can read
      // it. With b.changes at 40, a run of 512 takes numbers 41 to 552.
      run->FirstChange = b.changes + 1;
      b.changes += static_cast<uint64_t>(n);
      // The keys of a packed run do not go into b.index. recordLocked would therefore add a second
      // result for such a voucher, so nothing may record it again.
      b.results.AppendPacked(run);
      auto& st = b.Status;
      st.Procesados += n;
      // Cancelled documents count as errors while the batch runs; finishBatch takes them out again
      // for its closing message.
      st.Errores += n;
      for (const auto& [category, count] : categories) b.categories[category] += count;
      st.PendientesReintento = static_cast<int64_t>(b.PendingRetries.size());
      st.FallidosDefinitivos = std::max<int64_t>(0, st.Errores - st.PendientesReintento);
      refreshProgressLocked(b, start);
      st.Mensaje =
          fmt::format("Procesados {} de {}: {} obtenidos, {} pendientes, {} fallidos definitivos", st.Procesados,
                      st.TotalItems, st.Exitosos, st.PendientesReintento, st.FallidosDefinitivos);
      snap = snapshotLocked(b);
    }
    broadcastStatus(snap);
  }
  // Nothing was asked of SUNAT for these: one line says so for all of them,
  // in the log and, as their try, in the traffic log (a line for each of a
  // cancelled register's 200,000 vouchers would say the same 200,000 times).
  std::string line =
      logLine(fmt::format("{} {} comprobantes no iniciados | intento {} | cancelado | {} | definitivo", kind, v.size(),
                          retry + 1, FormatAttemptDuration(std::chrono::nanoseconds{0})));
  {
    base::WriterLock lk(b.Mu);
    // Copied here because the next line moves it into the log.
    if (traffic) b.Traffic.push_back(line);
    appendLogLocked(b, std::move(line));
  }
  // No checkpoint: with its context ended the batch closes next, and its
  // final manifest holds these.
}

void EngineInternals::updateStageMessage(Batch& b, std::string message) {
  SnapshotPtr s;
  {
    base::WriterLock lk(b.Mu);
    b.Status.Mensaje = std::move(message);
    s = snapshotLocked(b);
  }
  broadcastStatus(s);
}

void EngineInternals::updateRecoveryMessage(Batch& b, std::string message) {
  SnapshotPtr s;
  {
    base::WriterLock lk(b.Mu);
    // The recovery message is shown while documents are being tried again, so the share is held
    // below 100 even if each has had its first try.
    if (b.Status.Porcentaje >= 100) b.Status.Porcentaje = 99;
    b.Status.Mensaje = std::move(message);
    s = snapshotLocked(b);
  }
  broadcastStatus(s);
}

void EngineInternals::addLog(Batch& b, std::string_view message) {
  // The line and its time are made before the lock is taken, to hold it briefly. Lines from two
  // workers may thus be stored slightly out of order.
  std::string line = logLine(message);
  base::WriterLock lk(b.Mu);
  appendLogLocked(b, std::move(line));
}

// Writes one attempt to the traffic trace and to the visible log, with its status and a class
// saying whether it may still succeed. A failure is told by its HTTP status first, and by the kind
// of error when it has none.
void EngineInternals::logTrafficAttempt(Batch& b, std::string_view kind, int64_t attempt, std::chrono::nanoseconds d,
                                        const records::Comprobante& c, const Attempt& a) {
  std::string status, cls;
  if (!a.err.ok()) {
    if (const auto* h = sunat::AsHTTPStatusError(a.err)) {
      status = fmt::format("HTTP {}", h->StatusCode);
      cls = IsRecoverableAttempt(a.err) ? "transitorio" : "definitivo";
    } else if (a.err.Is(base::ErrDeadlineExceeded())) {
      status = "timeout";
      cls = "pendiente";
    } else if (a.err.Is(base::ErrCanceled())) {
      status = "cancelado";
      cls = "definitivo";
    } else if (sunat::IsTransientDownloadError(a.err)) {
      status = "conexión";
      cls = "transitorio";
    } else {
      status = "error";
      cls = "definitivo";
    }
  } else if (base::EqualFoldASCII(a.item.Origen, "archivo existente")) {
    status = "local";
    cls = "reutilizado";
  } else if (kind == "CDR") {
    // The label follows the file's extension, not its content. The folder is stripped first so
    // that a dot in it is not taken for the extension: "a.b/R-1.zip" gives ".zip".
    std::string_view name = a.item.NomArchivo;
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    size_t dot = name.rfind('.');
    status = "OK";
    cls = dot != std::string_view::npos && base::EqualFoldASCII(name.substr(dot), ".zip") ? "ZIP válido"
                                                                                          : "CDR XML válido";
  } else {
    status = "OK";
    cls = "completado";
  }
  std::string line =
      logLine(fmt::format("{} {}-{} | intento {} | {} | {} | {}", kind, base::ToUpperASCII(base::TrimSpace(c.Serie)),
                          records::NormalizeNumero(c.Numero), attempt, status, FormatAttemptDuration(d), cls));
  base::WriterLock lk(b.Mu);
  // The trace keeps each line for the file written at the end, while the log drops its oldest ones
  // beyond the limit.
  b.Traffic.push_back(line);
  appendLogLocked(b, std::move(line));
}

// ---------- lifecycle ----------

namespace {
base::Error threadsRefused(Batch& b) {
  base::ReaderLock lk(b.Mu);
  // Returned by value, as another worker may set the field once the lock is released.
  return b.ThreadsRefused;
}
}  // namespace

// The body of the batch's task: sets up the shared helpers, probes SUNAT, runs the stages and
// closes. Both ways out go through finishBatch, so the batch does not stay marked as running.
void EngineInternals::runBatch(const base::Context& ctx, const std::shared_ptr<Batch>& bp, int64_t workers,
                               DownloadRequest req) {
  Batch& b = *bp;
  const SteadyTime taskStart = std::chrono::steady_clock::now();
  // Set before any worker starts and dropped after the last one ended (the
  // workers read it unlocked); dropping it writes what is still pending.
  b.checkpoints =
      std::make_unique<ManifestCheckpoints>([this, &b](const SnapshotPtr& snap) { saveCheckpoint(b, snap); });
  // Without their thread, checkpoints are written by the workers.
  if (!b.checkpoints->Running()) b.checkpoints.reset();
  b.crew = std::make_unique<WorkerCrew>();
  struct DropCheckpoints {
    Batch& b;
    ~DropCheckpoints() {
      // The crew goes first: its workers may still offer checkpoints, so the writer has to outlive
      // them.
      b.crew.reset();
      b.checkpoints.reset();
    }
  } dropCheckpoints{b};
  auto* cc = dynamic_cast<ConnectionController*>(e_.client_.get());
  // Starts the batch on fresh connections; the guard below closes the idle ones when the task
  // ends.
  if (cc) cc->ResetTransport();
  struct CloseIdle {
    ConnectionController* cc;
    ~CloseIdle() {
      if (cc) cc->CloseIdleConnections();
    }
  } closeIdle{cc};

  addLog(b, fmt::format("Motor por etapas iniciado con hasta {} hilos", workers));
  std::set<std::string> kinds(req.Tipos.begin(), req.Tipos.end());
  const Vouchers& all = req.Comprobantes;

  bool allowed = true;
  {
    // One time limit covers both probes together, 20 seconds if the batch has none of its own.
    auto [pctx, pcancel] = ctx.WithTimeout(b.DocumentTimeout > 0ms ? b.DocumentTimeout : 20s);
    base::CancelOnExit done(pcancel);
    allowed = preflightConsultacpe(pctx, b, all);
    // The second probe matters only if the token was refused and XML was asked for. If the
    // fallback works, the batch goes on with allowed false.
    if (kinds.contains("XML") && !allowed) {
      if (base::Error err = preflightXMLFallback(pctx, b, all.front()); !err.ok()) {
        pcancel();
        const base::Error told = GlobalXMLAccessError(err);
        // Every counted document gets its result: with no XML path at all,
        // each requested kind fails with the same explanation.
        for (std::string_view kind : {"XML", "PDF", "CDR", "DESC"}) {
          if (!kinds.contains(std::string(kind))) continue;
          // The same selection as in the total, so the batch closes with as many processed as it
          // counted.
          for (const auto& c : EligibleForStage(all, kind)) {
            recordFinalResult(b, taskStart, FailedAttempt(c, kind, told).item);
          }
        }
        finishBatch(ctx, b, taskStart);
        return;
      }
    }
  }

  if (kinds.contains("CDR")) {
    size_t skipped = all.size() - EligibleForStage(all, "CDR").size();
    if (skipped > 0) addLog(b, fmt::format("CDR: {} comprobantes de serie E omitidos porque no tienen CDR", skipped));
  }
  // The order is fixed whatever the request says. XML comes first because generatePDFFromXML and
  // downloadDescription both look for a filed XML before they ask SUNAT.
  for (std::string_view kind : {"XML", "PDF", "CDR", "DESC"}) {
    if (!kinds.contains(std::string(kind))) continue;
    // Only CDR leaves vouchers out: the others read the request's list.
    Vouchers someOnly;
    // For CDR the filtered list is stored in someOnly and referred to there; for the rest eligible
    // refers to the request's own list, which avoids copying it.
    const Vouchers& eligible = kind == "CDR" ? (someOnly = EligibleForStage(all, kind)) : all;
    if (ctx.Done()) {
      // A context that ended during an earlier stage still leaves a result for each document of
      // the later ones. They are recorded without traffic lines of their own.
      RecordUntried(ctx, b, eligible, kind, 0, false, taskStart);
      continue;
    }
    // Once the system has refused threads, the later stages are not started; their documents fail
    // with that same error.
    if (base::Error refused = threadsRefused(b); !refused.ok()) {
      for (const auto& c : eligible) recordFinalResult(b, taskStart, FailedAttempt(c, kind, refused).item);
      continue;
    }
    const int64_t n = static_cast<int64_t>(eligible.size());
    // The first figure is what can be asked for at once: 3 documents with 6 workers show "3 de 3".
    updateStageMessage(b, fmt::format("Etapa {}: consultando {} de {}", kind, std::min(n, workers), n));
    addLog(b, fmt::format("Etapa {} iniciada: {} comprobantes", kind, n));
    // The stage hands back its final results, most likely recorded before as attempts;
    // recordLocked then keeps the entry if nothing changed and clears its retry mark.
    for (auto& r : runStage(ctx, b, eligible, kind, workers, allowed)) recordFinalResult(b, taskStart, std::move(r));
  }
  // The results hold what the manifest needs: the request's vouchers go
  // before it is written.
  Vouchers().swap(req.Comprobantes);
  finishBatch(ctx, b, taskStart);
}

namespace {
constexpr std::string_view kDiskFullNote =
    ". El disco está lleno: parte del lote no se guardó; libere espacio y vuelva a iniciar la descarga";
}  // namespace

// Settles the counters, chooses the closing state and message, and writes the trace and then the
// manifest. The state leaves kProcesando in the first block, before the files are written, which
// is why StartBatch joins the task as well as checking the state.
void EngineInternals::finishBatch(const base::Context& ctx, Batch& b, SteadyTime taskStart) {
  std::string batchID, message;
  std::vector<std::string> traffic;
  SnapshotPtr snap;
  {
    base::WriterLock lk(b.Mu);
    auto& st = b.Status;
    // No further try will be made, so what was pending now counts as a final failure.
    b.PendingRetries.clear();
    st.PendientesReintento = 0;
    st.FallidosDefinitivos = std::max<int64_t>(0, st.Errores);
    st.FinalizadoEn = std::chrono::system_clock::now();
    st.TiempoRestanteEstimado = "0s";
    st.HilosActivos = 0;
    // Computed afresh without the limit of 99, which applied only while retries were pending.
    if (st.TotalItems > 0)
      st.Porcentaje = static_cast<double>(st.Procesados) / static_cast<double>(st.TotalItems) * 100.0;
    const std::string elapsed = formatElapsed(std::chrono::steady_clock::now() - taskStart);
    // The context is judged first, a cancellation before a spent budget; then refused threads,
    // then refused credentials. The counters with the average rate are shown when none of these
    // holds.
    base::Error err = ctx.Err();
    if (!err.ok() && err.Is(base::ErrCanceled())) {
      st.Estado = BatchState::kDetenido;
      // Documents the cancellation stopped did not fail: they are told apart.
      auto it = b.categories.find(std::string(kCategoriaCancelado));
      const int64_t canceled = it == b.categories.end() ? 0 : it->second;
      // Cancelled documents were never processed: they count against the
      // batch's total, not as processed ones.
      const int64_t failed = std::max<int64_t>(0, st.Errores - canceled);
      // With 100 documents, 60 obtained and 40 errors of which 35 were cancelled, the message
      // tells 60 successes, 5 failures and 35 cancelled out of 100.
      st.Mensaje = canceled > 0 ? fmt::format("Descarga detenida: {} exitosos, {} fallidos y {} cancelados de {}",
                                              st.Exitosos, failed, canceled, st.TotalItems)
                                : fmt::format("Descarga detenida: {} exitosos, {} fallidos de {} procesados",
                                              st.Exitosos, failed, st.Procesados);
    } else if (!err.ok()) {
      st.Estado = BatchState::kCompletado;
      st.Mensaje = fmt::format("Lote cerrado por presupuesto en {}: {} exitosos, {} pendientes o fallidos", elapsed,
                               st.Exitosos, st.Errores);
    } else if (!b.ThreadsRefused.ok()) {
      st.Estado = BatchState::kCompletado;
      st.Mensaje = fmt::format("Lote interrumpido en {}: {} exitosos, {} fallidos. {}", elapsed, st.Exitosos,
                               st.Errores, b.ThreadsRefused.message());
    } else if (auto it = b.categories.find(std::string(kCategoriaCredenciales)); it != b.categories.end()) {
      // What happened and what to do, in place of the counters: nothing of
      // this batch is asked for again until the person corrects them.
      st.Estado = BatchState::kCompletado;
      st.Mensaje = fmt::format(
          "SUNAT rechazó el usuario SOL o la clave SOL de la empresa, así que {} no se {}: corríjalos con el botón "
          "«Corregir», junto al estado de la conexión, guárdelos y vuelva a iniciar la descarga.",
          it->second == 1 ? std::string("1 documento") : fmt::format("{} documentos", it->second),
          it->second == 1 ? "pidió" : "pidieron");
    } else {
      st.Estado = BatchState::kCompletado;
      st.Mensaje = fmt::format("Lote completado en {}: {} exitosos, {} fallidos (Promedio: {:.1f} docs/seg)", elapsed,
                               st.Exitosos, st.Errores, st.VelocidadItemsSeg);
    }
    if (b.DiskFull) st.Mensaje += std::string(kDiskFullNote);
    message = st.Mensaje;
    batchID = st.BatchID;
    // Read once, for the file: the batch keeps no copy.
    traffic = std::move(b.Traffic);
    b.Traffic.clear();
    snap = snapshotLocked(b);
  }
  // A full disk met only now is still told in the final message.
  auto diskFullNow = [&](const base::Error& err) {
    // Locks b.Mu itself, so it must be called with that lock free. The note is added once: a batch
    // already marked has it in its message.
    if (err.kind() != base::ErrorKind::kStorageFull) return;
    base::WriterLock lk(b.Mu);
    if (b.DiskFull) return;
    b.DiskFull = true;
    b.Status.Mensaje += std::string(kDiskFullNote);
    message = b.Status.Mensaje;
    snap = snapshotLocked(b);
  };
  // Written before the manifest, so that the snapshot the manifest is made from already carries
  // the path of the trace.
  if (auto p = e_.files_->SaveBatchTrafficLog(batchID, traffic); !p) {
    diskFullNow(p.error());
    addLog(b, "[ERROR] No se pudo guardar la traza del lote: " + p.error().message());
  } else {
    base::WriterLock lk(b.Mu);
    b.Status.TrafficLogPath = *p;
    snap = snapshotLocked(b);
  }
  // The last checkpoint is on disk before the final manifest replaces it.
  if (b.checkpoints) b.checkpoints->Drain();
  if (auto p = e_.files_->SaveBatchManifest(snap->status, snap->Encoded()); !p) {
    diskFullNow(p.error());
    addLog(b, "[ERROR] No se pudo guardar el manifiesto del lote: " + p.error().message());
  } else {
    base::WriterLock lk(b.Mu);
    b.Status.ManifestPath = *p;
    // Taken again so that the last status subscribers receive has the path of the manifest.
    snap = snapshotLocked(b);
  }
  // Logged before the broadcast: AppendStatusEvent reads the log when it writes the event, so the
  // closing line travels with the final status.
  addLog(b, message);
  broadcastStatus(snap);
}

}  // namespace qv::engine
