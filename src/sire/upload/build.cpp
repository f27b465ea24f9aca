// The replacement and post-adjustment files: lines, archive, hash and name.

#include <chrono>
#include <deque>
#include <nlohmann/json.hpp>

#include "archive/zip.h"
#include "base/calendar.h"
#include "base/hash.h"
#include "base/memory.h"
#include "base/mutex.h"
#include "base/period.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "records/records.h"
#include "sire/upload/internal.h"

namespace qv::sireupload {

namespace {

std::string_view bookCode(std::string_view book) {
  if (book == records::kBookRVIE) return "140400";
  if (book == records::kBookRCE) return "080400";
  return "";
}

// How every register archive is written, whether at once or piece by
// piece: one compression level and no dates. Their SHA-256 is shown to the
// user and checked again at submission, so it never changes.
constexpr archive::WriterOptions kRegisterZip{.deterministic = true, .level = 1};

std::string indicator(std::string_view v) {
  const std::string_view t = base::TrimSpace(v);
  return t.size() == 1 && t[0] >= '0' && t[0] <= '9' ? std::string(t) : "1";
}

}  // namespace

base::Json ValidationIssue::ToJSON() const {
  base::Json j = base::Json::object();
  j["row"] = Row;
  j["field"] = Field;
  j["name"] = Name;
  j["message"] = Message;
  return j;
}

base::Json Artifact::ToJSON() const {
  base::Json j = base::Json::object();
  j["book"] = Book;
  j["period"] = Period;
  j["txt_name"] = TXTName;
  j["zip_name"] = ZIPName;
  j["sha256"] = SHA256;
  j["rows"] = Rows;
  if (!Issues.empty()) {
    base::Json list = base::Json::array();
    for (const auto& i : Issues) list.push_back(i.ToJSON());
    j["issues"] = std::move(list);
  }
  j["generated_at"] = base::FormatRFC3339Nano(Generated, base::Zone::kUTC);
  return j;
}

std::string replacementBaseName(std::string_view book, std::string_view ruc, std::string_view period) {
  std::string name = "LE";
  name += ruc;
  name += period;
  name += "00";
  name += bookCode(book);
  name += "021112";
  return name;
}

base::Result<std::string> adjustmentBaseName(std::string_view book, std::string_view ruc, std::string_view period,
                                             std::string_view operation, std::string_view content,
                                             std::string_view currency, std::string_view correlation) {
  if (!base::Ruc::Valid(ruc) || !base::ValidPeriod(period)) {
    return base::Fail(base::ErrorKind::kInvalidInput, "RUC o periodo inválido para ajuste posterior");
  }
  const std::string_view code = bookCode(book);
  if (code.empty()) return base::Fail(base::ErrorKind::kInvalidInput, "libro inválido; use RCE o RVIE");
  std::string corr(base::TrimSpace(correlation));
  if (corr.empty()) corr = "01";
  if (!base::IsDigits(corr)) return base::Fail(base::ErrorKind::kInvalidInput, "correlativo inválido");
  if (corr.size() > 2) corr = corr.substr(corr.size() - 2);
  if (corr.size() < 2) corr.insert(0, 2 - corr.size(), '0');

  std::string name = "LE";
  name += ruc;
  name += period;
  name += "00";
  name += code;
  name += "03";
  name += indicator(operation);
  name += indicator(content);
  name += indicator(currency);
  name += "2";
  name += corr;
  return name;
}

base::Result<std::string> zipSingleFile(std::string_view entry_name, std::string_view bytes) {
  if (!archive::ValidEntryName(entry_name)) {
    return base::Fail(base::Wrap(
        base::Error::New(base::ErrorKind::kInternal, "nombre de entrada inválido: " + std::string(entry_name)),
        "creando TXT dentro del ZIP"));
  }
  std::string out;
  out.reserve(bytes.size() / 4 + 256);
  archive::Writer w = archive::Writer::ToString(out, kRegisterZip);
  if (auto st = w.AddBytes(entry_name, bytes); !st) {
    return base::Fail(base::Wrap(st.error(), "escribiendo TXT dentro del ZIP"));
  }
  if (auto st = w.Close(); !st) return base::Fail(base::Wrap(st.error(), "cerrando ZIP"));
  return out;
}

namespace {

// A register file's lines go to its archive in pieces of about this size.
// Zipping takes about as long as writing the lines, so once there is more
// than one piece a thread of its own deflates them while the next lines are
// written; deflate's output does not depend on how its input is cut, so the
// archive is the one the whole text would give.
constexpr size_t kPieceBytes = size_t{1} << 20;
constexpr size_t kPiecesAhead = 4;

class zipPipeline {
 public:
  // Collects the whole text in text and its archive, as zipSingleFile
  // would make it, in zip; expected is about the text's size.
  zipPipeline(std::string_view entry, std::string& text, std::string& zip, size_t expected)
      : entry_(entry), text_(text), zip_(zip), expected_(expected) {}
  ~zipPipeline() { stop(); }
  zipPipeline(const zipPipeline&) = delete;
  zipPipeline& operator=(const zipPipeline&) = delete;

  // Where the next lines are written.
  std::string& Piece() { return piece_; }
  // Sends the piece on once it is full (waiting while the zipping is
  // kPiecesAhead pieces behind).
  void SendIfFull() {
    if (piece_.size() >= kPieceBytes) send();
  }
  // Waits for the zipping of everything written; the archive's SHA-256.
  base::Result<std::string> Finish() {
    if (!refused_.ok()) return base::Fail(refused_);
    if (!started_) {
      // One piece: no thread for it.
      text_ = std::move(piece_);
      QV_ASSIGN_OR_RETURN(zip_, zipSingleFile(entry_, text_));
      return base::Sha256Hex(zip_);
    }
    if (!piece_.empty()) send();
    stop();
    if (!failure_.ok()) return base::Fail(failure_);
    return sha_.HexDigest();
  }

 private:
  void send() QV_EXCLUDES(mu_) {
    if (!refused_.ok()) {
      piece_.clear();
      return;
    }
    if (!started_) {
      if (!archive::ValidEntryName(entry_)) {
        // zipSingleFile's refusal, at the end.
        return;
      }
      base::ReserveLarge(text_, expected_);
      zip_.reserve(expected_ / 8);
      started_ = true;
      if (auto made = zipper_.Run([this](std::stop_token) { run(); }); !made) {
        // The build ends with the reason; the text is not wanted.
        refused_ = std::move(made).error();
        piece_.clear();
        return;
      }
    }
    base::MutexLock lock(mu_);
    moved_.Wait(mu_, [this]() QV_REQUIRES(mu_) { return full_.size() < kPiecesAhead || zipperDone_; });
    if (zipperDone_) {
      // It failed: its error ends the build, the text is not wanted.
      piece_.clear();
      return;
    }
    full_.push_back(std::move(piece_));
    piece_.clear();
    if (!spare_.empty()) {
      piece_ = std::move(spare_.back());
      spare_.pop_back();
    }
    moved_.NotifyAll();
  }

  void stop() QV_EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      closed_ = true;
    }
    moved_.NotifyAll();
    zipper_.Stop();
  }

  // The next piece to zip into current, whose room, once zipped, goes back
  // to the writer; false once every piece is zipped.
  bool next(std::string& current, bool zipped) QV_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (zipped) {
      current.clear();
      spare_.push_back(std::move(current));
      current = std::string();
    }
    moved_.Wait(mu_, [this]() QV_REQUIRES(mu_) { return !full_.empty() || closed_; });
    if (full_.empty()) return false;
    current = std::move(full_.front());
    full_.pop_front();
    moved_.NotifyAll();
    return true;
  }

  void run() QV_EXCLUDES(mu_) {
    archive::Writer w(
        [this](std::string_view bytes) {
          zip_.append(bytes);
          sha_.Update(bytes);
          return base::Status();
        },
        kRegisterZip);
    std::string current;
    size_t at = 0;
    bool taken = false;
    auto added = w.AddFromSource(entry_, [&](char* buf, size_t size) -> base::Result<size_t> {
      while (at == current.size()) {
        taken = next(current, taken);
        if (!taken) return size_t{0};
        text_.append(current);
        at = 0;
      }
      const size_t n = std::min(size, current.size() - at);
      std::memcpy(buf, current.data() + at, n);
      at += n;
      return n;
    });
    if (!added) {
      failure_ = base::Wrap(added.error(), "escribiendo TXT dentro del ZIP");
    } else if (auto closed = w.Close(); !closed) {
      failure_ = base::Wrap(closed.error(), "cerrando ZIP");
    }
    base::MutexLock lock(mu_);
    full_.clear();
    zipperDone_ = true;
    moved_.NotifyAll();
  }

  const std::string entry_;
  std::string& text_;
  std::string& zip_;
  const size_t expected_;
  std::string piece_;
  base::Sha256 sha_;
  base::Error failure_;
  // The writer's alone: whether the zipper was started, and why the system
  // refused its thread.
  bool started_ = false;
  base::Error refused_;
  base::Mutex mu_;
  base::CondVar moved_;
  std::deque<std::string> full_ QV_GUARDED_BY(mu_);
  std::vector<std::string> spare_ QV_GUARDED_BY(mu_);
  bool closed_ QV_GUARDED_BY(mu_) = false;      // every piece is sent
  bool zipperDone_ QV_GUARDED_BY(mu_) = false;  // the zipper ended (when failing, before the end)
  base::TaskGroup zipper_;                      // a pipeline stage for this build alone, ended by stop()
};

}  // namespace

base::Result<Artifact> buildArtifact(std::string_view book, std::string_view ruc, std::string_view business_name,
                                     std::string_view period, const std::vector<ProposalItem>& items,
                                     std::string_view base_name, bool keep_car) {
  QV_ASSIGN_OR_RETURN(const std::vector<fieldDefinition> defs, definitionsFor(book));
  if (!base::Ruc::Valid(ruc)) return base::Fail(base::ErrorKind::kInvalidInput, "el RUC debe tener 11 dígitos");
  QV_TRY(base::Period::Read(period, false, base::ErrorKind::kInvalidInput));

  Artifact a;
  a.Book = std::string(book);
  a.Period = std::string(period);
  a.TXTName = std::string(base_name) + ".txt";
  a.ZIPName = std::string(base_name) + ".zip";
  zipPipeline pipe(a.TXTName, a.TXT, a.ZIP, items.size() * defs.size() * 6);
  std::string& out = pipe.Piece();
  const bool rce = book == records::kBookRCE;
  std::vector<std::string_view> row;
  for (const ProposalItem& item : items) {
    if (item.Excluded) continue;
    const int rowNumber = ++a.Rows;
    overlayInto(row, book, ruc, business_name, period, item, defs.size());
    for (auto& v : row) v = base::TrimSpace(v);
    auto issues = validateRow(book, row, defs, rowNumber, ruc, period);
    a.Issues.insert(a.Issues.end(), std::make_move_iterator(issues.begin()), std::make_move_iterator(issues.end()));

    const bool manual = item.Origin == "manual";
    for (const fieldDefinition& d : defs) {
      if (d.number > 1) out.push_back('|');
      const std::string_view text = row[static_cast<size_t>(d.number) - 1];
      const bool keptText = (manual && d.cls == classText) || (keep_car && (d.number == 4 || (rce && d.number == 37)));
      if (keptText) {
        out += sanitizePipeField(text);
      } else if (d.cls != classEmpty && d.cls != classText) {  // those are written empty
        appendFormatted(out, d, text, row, book);
      }
    }
    out += "\r\n";
    pipe.SendIfFull();
  }
  if (a.Rows == 0) {
    return base::Fail(base::ErrorKind::kInvalidInput, "no hay comprobantes activos para generar el reemplazo");
  }
  QV_ASSIGN_OR_RETURN(a.SHA256, pipe.Finish());
  a.Generated = std::chrono::system_clock::now();
  return a;
}

base::Result<Artifact> BuildReplacement(std::string_view book, std::string_view ruc, std::string_view business_name,
                                        std::string_view period, const std::vector<ProposalItem>& items) {
  return buildArtifact(book, ruc, business_name, period, items, replacementBaseName(book, ruc, period), false);
}

base::Result<Artifact> BuildAdjustment(std::string_view book, std::string_view ruc, std::string_view business_name,
                                       std::string_view period, const std::vector<ProposalItem>& items,
                                       std::string_view operation, std::string_view content, std::string_view currency,
                                       std::string_view correlation) {
  QV_ASSIGN_OR_RETURN(const std::string name,
                      adjustmentBaseName(book, ruc, period, operation, content, currency, correlation));
  return buildArtifact(book, ruc, business_name, period, items, name, true);
}

}  // namespace qv::sireupload
