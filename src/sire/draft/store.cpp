#include "sire/draft/store.h"

#include <openssl/rand.h>
#include <sqlite3.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <unordered_map>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/member_reader.h"
#include "base/memory.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "base/timeutil.h"
#include "sire/draft/schema.h"
#include "sire/rowformat/row_format.h"

namespace qv::siredraft {

namespace {

using base::Json;
using sirerow::ProposalItem;

constexpr size_t kMaxRowIDBytes = 100;
// The part of the source's id that opens its rows' identifiers.
constexpr size_t kSourcePrefixBytes = 20;
// A row a version holds itself, not shared with its base.
constexpr std::int32_t kOwnRow = -1;
// How a version that shares rows begins, as appendSharedText writes it; a
// whole version is a table of items ('{"keys"') or, as earlier releases
// wrote it, a list ('[').
const std::string& sharedOpening() {
  static const std::string opening = [] {
    std::string text;
    base::JSONWriter(text).BeginObject().Key("base");
    return text;
  }();
  return opening;
}

constexpr std::string_view kReasonOriginal = "Propuesta original";
constexpr std::string_view kReasonSave = "Cambios del borrador";
constexpr std::string_view kReasonAddOne = "Comprobante agregado manualmente";
constexpr std::string_view kReasonAddMany = "Comprobantes agregados al borrador";
constexpr std::string_view kReasonEdit = "Comprobante editado en el borrador";
constexpr std::string_view kReasonDelete = "Comprobante quitado del borrador";
constexpr std::string_view kReasonUseSource = "Nueva versión desde propuesta oficial";

constexpr std::string_view kBadRowIDs = "identificadores de filas inválidos o repetidos";

base::Error invalid(std::string message) {
  return base::Error::New(base::ErrorKind::kInvalidInput, std::move(message));
}

base::Result<std::string> randomRowID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return base::Fail(base::ErrorKind::kInternal, "generador aleatorio no disponible");
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string nowStamp() { return base::FormatRFC3339Nano(std::chrono::system_clock::now(), base::Zone::kUTC); }

// A version that must be stored whole was given rows read in part.
const base::Error& errWholeRowsNeeded() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kInternal, "filas del borrador incompletas");
  return e;
}

bool uniqueViolation(const base::Error& err) {
  const auto* code = err.Find<db::SqliteCode>();
  return code && (code->extended == SQLITE_CONSTRAINT_UNIQUE || code->extended == SQLITE_CONSTRAINT_PRIMARYKEY);
}

// The rows' identifiers: one for each row without, and none repeated or
// longer than 100 bytes.
base::Status assignRowIDs(std::vector<ProposalItem>& items) {
  std::set<std::string_view> seen;
  for (auto& it : items) {
    if (it.DraftRowID.empty()) {
      QV_ASSIGN_OR_RETURN(it.DraftRowID, randomRowID());
    }
  }
  for (const auto& it : items) {
    if (it.DraftRowID.size() > kMaxRowIDBytes || !seen.insert(it.DraftRowID).second) {
      return base::Fail(invalid(std::string(kBadRowIDs)));
    }
  }
  return base::Ok();
}

}  // namespace

// Where a new version's rows lie among those of the version it is saved
// after (its base): for each row its place among the base's rows, or
// kOwnRow for a row of its own. A version that changes a few rows of a
// long register keeps only those, and where the rest lie. With Source, the
// base is the rows of the version's own proposal source.
struct SharedRows {
  std::int64_t Base = 0;  // 0: no base to share, unless Source
  bool Source = false;
  // What reading the base costs: the whole text its rows start from (a
  // whole version or the source) and the changes stored on top of it.
  std::size_t RootBytes = 0;
  std::size_t ChainBytes = 0;
  std::vector<std::int32_t> Pos;
  // The kept rows hold only some of their values: the version may store
  // them as places, never whole (errWholeRowsNeeded).
  bool Light = false;
};

// A version's rows as read, before they are put in order: the rows of the
// whole text its chain starts from (Base), the rows the versions of the
// chain hold themselves (Own), and where each row of the version lies (At:
// a place in Base, or -1 - a place in Own).
struct StoredRows {
  std::vector<ProposalItem> Base;
  std::vector<ProposalItem> Own;
  std::vector<std::int32_t> At;
  std::size_t RootBytes = 0;
  std::size_t ChainBytes = 0;
};

base::Result<std::vector<std::size_t>> MatchRowIDs(std::span<ProposalItem* const> rows,
                                                   std::span<const std::string_view> ids) {
  std::unordered_map<std::string_view, std::size_t> byID;
  byID.reserve(rows.size());
  for (std::size_t j = 0; j < rows.size(); ++j) byID.emplace(rows[j]->DraftRowID.view(), j);
  std::vector<char> taken(rows.size(), 0);
  std::vector<std::size_t> out;
  base::ReserveLarge(out, ids.size());
  for (std::string_view id : ids) {
    const auto found = byID.find(id);
    if (found == byID.end() || taken[found->second]) return base::Fail(invalid(std::string(kBadRowIDs)));
    taken[found->second] = 1;  // a row is matched once
    out.push_back(found->second);
  }
  return out;
}

namespace {

// The items at the positions of kept, identifiers alone, become the rows of
// from with those identifiers, each taken once (from loses them). With pos,
// the kept rows keep their places among the rows of the version from
// shares (pos, given for from, becomes that of items).
base::Status resolveKept(std::span<ProposalItem* const> from, std::vector<ProposalItem>& items,
                         const std::vector<std::size_t>& kept, std::vector<std::int32_t>* pos = nullptr) {
  std::vector<std::string_view> ids;
  ids.reserve(kept.size());
  for (std::size_t at : kept) {
    if (at >= items.size()) return base::Fail(invalid(std::string(kBadRowIDs)));
    ids.push_back(items[at].DraftRowID.view());
  }
  QV_ASSIGN_OR_RETURN(const std::vector<std::size_t> found, MatchRowIDs(from, ids));
  std::vector<std::int32_t> placed;
  if (pos) placed.assign(items.size(), kOwnRow);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (pos) placed[kept[i]] = (*pos)[found[i]];
    items[kept[i]] = std::move(*from[found[i]]);
  }
  if (pos) *pos = std::move(placed);
  return base::Ok();
}

std::vector<ProposalItem*> rowsOf(std::vector<ProposalItem>& rows) {
  std::vector<ProposalItem*> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = &rows[i];
  return out;
}

// The rows of stored in their order, as pointers into it.
std::vector<ProposalItem*> rowsOf(StoredRows& stored) {
  const auto& at = stored.At;
  std::vector<ProposalItem*> out(at.size());
  for (std::size_t i = 0; i < at.size(); ++i)
    out[i] =
        at[i] >= 0 ? &stored.Base[static_cast<std::size_t>(at[i])] : &stored.Own[static_cast<std::size_t>(-1 - at[i])];
  return out;
}

// The rows of stored in their order (stored loses them).
std::vector<ProposalItem> inOrder(StoredRows& stored) {
  const auto& at = stored.At;
  bool whole = stored.Own.empty() && at.size() == stored.Base.size();
  for (std::size_t i = 0; whole && i < at.size(); ++i) whole = at[i] == static_cast<std::int32_t>(i);
  if (whole) return std::move(stored.Base);
  std::vector<ProposalItem> out;
  base::ReserveLarge(out, at.size());
  for (ProposalItem* row : rowsOf(stored)) out.push_back(std::move(*row));
  std::vector<ProposalItem>().swap(stored.Base);
  std::vector<ProposalItem>().swap(stored.Own);
  return out;
}

// Where the rows of a version just read lie, for the version saved after
// it: each in its own place.
SharedRows sharedAfter(std::int64_t version, const StoredRows& rows) {
  SharedRows out{
      .Base = version, .Source = false, .RootBytes = rows.RootBytes, .ChainBytes = rows.ChainBytes, .Pos = {}};
  out.Pos.resize(rows.At.size());
  for (std::size_t i = 0; i < out.Pos.size(); ++i) out.Pos[i] = static_cast<std::int32_t>(i);
  return out;
}

// The rows of a version that are those of its source, all n in order; the
// source's stored text takes bytes.
SharedRows sourceRows(std::size_t n, std::size_t bytes) {
  SharedRows out{.Base = 0, .Source = true, .RootBytes = bytes, .ChainBytes = 0, .Pos = {}};
  out.Pos.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.Pos[i] = static_cast<std::int32_t>(i);
  return out;
}

// Whether a version of n rows placed as shared says may store only its own
// rows and where the rest lie in its base: when it keeps at least half of
// them. One that changed most rows is whole, and starts the chain of the
// versions after it.
bool sharesBase(const SharedRows* shared, std::size_t n) {
  if (!shared || (shared->Base <= 0 && !shared->Source) || shared->Pos.size() != n) return false;
  std::size_t owned = 0;
  for (std::int32_t p : shared->Pos) owned += p == kOwnRow;
  return owned * 2 <= n;
}

}  // namespace

const base::Error& ErrNotFound() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kNotFound, "no hay borrador guardado");
  return e;
}

const base::Error& ErrTooLarge() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kTooLarge, "el borrador excede el tamaño máximo permitido (" +
                                                            std::to_string(kMaxDraftBytes >> 20) + " MiB)");
  return e;
}

const base::Error& ErrConflict() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kConflict, "el borrador cambió; recárguelo antes de guardar");
  return e;
}

bool Key::Valid() const {
  if (CompanyID <= 0 || !base::Ruc::Valid(RUC)) return false;
  if (Book != sunat::kBookRCE && Book != sunat::kBookRVIE) return false;
  if (Period.size() != 6 || !base::IsDigits(Period)) return false;
  const int month = (Period[4] - '0') * 10 + (Period[5] - '0');
  return month >= 1 && month <= 12;
}

// ---- records ----

void Source::AppendJSONWith(const std::vector<ProposalItem>* items, std::string& out,
                            const sirerow::JSONDrain& drain) const {
  base::JSONWriter j(out);
  j.BeginObject().Key("id").String(ID).Key("items_hash").String(ItemsHash).Key("ticket").String(Ticket);
  j.Key("path").String(Path).Key("evidence_hash").String(EvidenceHash);
  Preview.AppendJSONWith(items, j.Key("preview").Next(), drain);
  j.EndObject();
}

base::Result<Source> Source::FromJSON(const Json& j) {
  if (!j.is_object()) return base::Fail(invalid("fuente de propuesta: se esperaba un objeto JSON"));
  Source s;
  if (!base::ReadMember(j, "id", s.ID) || !base::ReadMember(j, "items_hash", s.ItemsHash) ||
      !base::ReadMember(j, "ticket", s.Ticket) || !base::ReadMember(j, "path", s.Path) ||
      !base::ReadMember(j, "evidence_hash", s.EvidenceHash)) {
    return base::Fail(invalid("fuente de propuesta ilegible"));
  }
  if (auto p = j.find("preview"); p != j.end() && !p->is_null()) {
    QV_ASSIGN_OR_RETURN(s.Preview, sirepreview::Preview::FromJSON(*p));
  }
  return s;
}

void Draft::AppendJSON(std::string& out, const sirerow::JSONDrain& drain) const { AppendJSONWith(Items, out, drain); }

void Draft::AppendJSONWith(const std::vector<ProposalItem>& items, std::string& out,
                           const sirerow::JSONDrain& drain) const {
  base::JSONWriter j(out);
  j.BeginObject().Key("version").Int(Version).Key("source_id").String(SourceID);
  sirerow::AppendItemTable(j.Key("items").Next(), items, drain);
  j.Key("saved_at").String(SavedAt).Key("reason").String(Reason).EndObject();
}

void Draft::AppendIDsJSON(std::string& out) const {
  base::JSONWriter j(out);
  j.BeginObject().Key("version").Int(Version).Key("source_id").String(SourceID);
  sirerow::AppendRowIDTable(j.Key("items").Next(), Items);
  j.Key("saved_at").String(SavedAt).Key("reason").String(Reason).EndObject();
}

std::string ItemsHash(const std::vector<ProposalItem>& items) {
  // The list's text is hashed in order, a few thousand items at a time:
  // groups of items are written each on a thread of its own while the
  // groups written before are hashed on another. A long proposal's text,
  // hundreds of megabytes, is never held for it, and its first opening
  // does not wait on one core writing it all.
  // Groups small enough that the texts held, two rounds of them, stay a few
  // megabytes even for rows of a couple of hundred fields.
  constexpr size_t kGroup = 512, kGroups = 8;
  base::Sha256 hash;
  hash.Update("[");
  std::array<std::array<std::string, kGroups>, 2> text;  // being written, being hashed
  size_t written = 0;                                    // groups in the text being hashed
  auto write = [&](std::string& out, size_t begin, size_t end) {
    out.clear();
    for (size_t i = begin; i < end; ++i) {
      if (i > 0) out += ',';
      const ProposalItem& item = items[i];
      // A copy only where there is something to leave out: copying a row's
      // fields touches the count of the text every row shares.
      if (item.DraftRowID.empty() && item.BIIVAP.empty() && item.ClasifBienesServicios.empty()) {
        sirerow::AppendItemJSON(out, item);
        continue;
      }
      ProposalItem it = item;
      it.DraftRowID.clear();
      it.BIIVAP.clear();
      it.ClasifBienesServicios.clear();
      sirerow::AppendItemJSON(out, it);
    }
  };
  auto hashWritten = [&](const std::array<std::string, kGroups>& done) {
    for (size_t g = 0; g < written; ++g) hash.Update(done[g]);
  };
  // The texts get their room here, twice what the first rows take: a
  // thread that grows one would take it from an allocation arena of its
  // own, which keeps it after the threads are gone.
  if (!items.empty()) {
    const size_t probe = std::min<size_t>(items.size(), 16);
    std::string sample;
    write(sample, 0, probe);
    const size_t room = 2 * std::min(kGroup, items.size()) * (sample.size() / probe + 1);
    const size_t groups = std::min(kGroups, (items.size() + kGroup - 1) / kGroup);
    const size_t rounds = items.size() > kGroup * kGroups ? 2 : 1;
    for (size_t r = 0; r < rounds; ++r)
      for (size_t g = 0; g < groups; ++g) text[r][g].reserve(room);
  }
  for (size_t from = 0, round = 0; from < items.size(); from += kGroup * kGroups, ++round) {
    auto& now = text[round & 1];
    const auto& before = text[(round & 1) ^ 1];
    const size_t groups = std::min(kGroups, (items.size() - from + kGroup - 1) / kGroup);
    base::TaskGroup::RunEach(groups + 1, [&](size_t g) {
      if (g == groups) return hashWritten(before);
      const size_t begin = from + g * kGroup;
      write(now[g], begin, std::min(items.size(), begin + kGroup));
    });
    written = groups;
  }
  if (written > 0) hashWritten(text[((items.size() - 1) / (kGroup * kGroups)) & 1]);
  hash.Update("]");
  return hash.HexDigest();
}

std::size_t RowIDJSONBytes() {
  static const std::size_t bytes = [] {
    ProposalItem with;
    with.DraftRowID = std::string(kSourcePrefixBytes, '0') + "-";
    std::string a, b;
    sirerow::AppendItemTable(a, {ProposalItem{}});
    sirerow::AppendItemTable(b, {with});
    return b.size() - a.size();
  }();
  return bytes;
}

std::string SourceID(const Key& key, std::string_view items_hash) {
  return base::Sha256Hex(fmt::format("{}|{}|{}|{}|{}", key.CompanyID, key.RUC, key.Book, key.Period, items_hash));
}

// ---- store ----

base::Result<std::shared_ptr<Store>> Store::New(std::shared_ptr<db::Database> database) {
  QV_TRY(EnsureSchema(database.get()));
  return std::shared_ptr<Store>(new Store(std::move(database)));
}

base::Result<Source> Store::GetSource(const base::Context& ctx, const Key& key, std::string_view source_id, bool rows) {
  QV_TRY(awaitKey(ctx, key));
  QV_ASSIGN_OR_RETURN(auto lease, db_->AcquireRead(ctx));
  if (!rows) {
    QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT 1 FROM sire_draft_sources WHERE id = ? AND company_id = ? "
                                             "AND ruc = ? AND book = ? AND period = ?",
                                             source_id, key.CompanyID, key.RUC, key.Book, key.Period));
    QV_ASSIGN_OR_RETURN(bool row, st.Next());
    if (!row) return base::Fail(ErrNotFound());
    base::MutexLock lock(mu_);
    for (const auto& src : rowless_)
      if (src->ID == source_id) return *src;
  }
  QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT payload FROM sire_draft_sources WHERE id = ? AND company_id = ? "
                                           "AND ruc = ? AND book = ? AND period = ?",
                                           source_id, key.CompanyID, key.RUC, key.Book, key.Period));
  QV_ASSIGN_OR_RETURN(bool row, st.Next());
  if (!row) return base::Fail(ErrNotFound());
  // The rows, most of the text, are read where the database holds them,
  // without a document of them.
  QV_ASSIGN_OR_RETURN(sirerow::WithItems read, sirerow::DecodeWithItems(st.TextView(0), !rows));
  st.Close();
  QV_ASSIGN_OR_RETURN(Source src, Source::FromJSON(*read.Doc));
  if (read.Table) src.Preview.Items = std::move(read.Items);
  if (!rows && src.Preview.Items.empty()) {
    constexpr std::size_t kKept = 8;
    base::MutexLock lock(mu_);
    if (rowless_.size() >= kKept) rowless_.erase(rowless_.begin());
    rowless_.push_back(std::make_shared<const Source>(src));
  }
  return src;
}

base::Result<Draft> Store::Get(const base::Context& ctx, const Key& key, sirerow::RowValues values) {
  return readVersion(ctx, key, 0, nullptr, values);
}

base::Status Store::VisitLatest(const base::Context& ctx, const Key& key, sirerow::RowValues values,
                                const std::function<base::Status(std::span<ProposalItem* const>)>& use) {
  StoredRows stored;
  QV_TRY(readVersion(ctx, key, 0, nullptr, values, &stored));
  return use(rowsOf(stored));
}

base::Result<Draft> Store::GetVersion(const base::Context& ctx, const Key& key, std::int64_t version) {
  if (version <= 0) return base::Fail(ErrNotFound());
  return readVersion(ctx, key, version, nullptr);
}

base::Result<Draft> Store::readVersion(const base::Context& ctx, const Key& key, std::int64_t version,
                                       SharedRows* shared, sirerow::RowValues values, StoredRows* parts) {
  if (!key.Valid()) return base::Fail(invalid("contexto de borrador inválido"));
  QV_TRY(awaitKey(ctx, key));
  Draft d;
  StoredRows stored;
  StoredRows& rows = parts ? *parts : stored;
  std::string own;  // the text of a version that stores its changes alone
  {
    QV_ASSIGN_OR_RETURN(auto lease, db_->AcquireRead(ctx));
    auto st = version > 0 ? lease.Query(
                                "SELECT version, source_id, items, saved_at, reason FROM sire_draft_versions "
                                "WHERE company_id = ? AND ruc = ? AND book = ? AND period = ? AND version = ?",
                                key.CompanyID, key.RUC, key.Book, key.Period, version)
                          : lease.Query(
                                "SELECT version, source_id, items, saved_at, reason FROM sire_draft_versions "
                                "WHERE company_id = ? AND ruc = ? AND book = ? AND period = ? "
                                "ORDER BY version DESC LIMIT 1",
                                key.CompanyID, key.RUC, key.Book, key.Period);
    if (!st) return base::Fail(st.error());
    QV_ASSIGN_OR_RETURN(bool row, st->Next());
    if (!row) return base::Fail(ErrNotFound());
    d.Version = st->Int(0);
    d.SourceID = st->Text(1);
    d.SavedAt = st->Text(3);
    d.Reason = st->Text(4);
    // A whole version's rows, a long register's hundreds of megabytes, are
    // read where the database holds them, never copied.
    const std::string_view text = st->TextView(2);
    if (!text.starts_with(sharedOpening())) {
      QV_TRY(readRows(ctx, key, d.Version, d.SourceID, text, rows, values));
    } else {
      own = std::string(text);
    }
  }
  if (!own.empty()) QV_TRY(readRows(ctx, key, d.Version, d.SourceID, own, rows, values));
  if (shared) *shared = sharedAfter(d.Version, rows);
  if (parts) return d;
  d.Items = inOrder(rows);
  return d;
}

base::Status Store::readSourceRows(const base::Context& ctx, const Key& key, const std::string& source_id,
                                   StoredRows& out, sirerow::RowValues values) {
  QV_ASSIGN_OR_RETURN(auto lease, db_->AcquireRead(ctx));
  QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT payload FROM sire_draft_sources WHERE id = ? AND company_id = ? "
                                           "AND ruc = ? AND book = ? AND period = ?",
                                           source_id, key.CompanyID, key.RUC, key.Book, key.Period));
  QV_ASSIGN_OR_RETURN(bool row, st.Next());
  if (!row) return base::Fail(ErrNotFound());
  const std::string_view text = st.TextView(0);
  out.RootBytes = text.size();
  // Only the preview's rows are read, where the database holds them.
  const auto preview = sirerow::MemberSpan(text, "preview");
  if (!preview)
    return base::Fail(base::ErrorKind::kInternal, fmt::format("la fuente {} del borrador no se puede leer", source_id));
  const std::string_view previewText = text.substr(preview->first, preview->second - preview->first);
  const auto items = sirerow::MemberSpan(previewText, "items");
  if (items) {
    QV_ASSIGN_OR_RETURN(out.Base,
                        sirerow::DecodeItems(previewText.substr(items->first, items->second - items->first), values));
  }
  out.At.resize(out.Base.size());
  for (std::size_t i = 0; i < out.Base.size(); ++i) out.At[i] = static_cast<std::int32_t>(i);
  return base::Ok();
}

base::Status Store::readRows(const base::Context& ctx, const Key& key, std::int64_t version,
                             const std::string& source_id, std::string_view text, StoredRows& out,
                             sirerow::RowValues values) {
  if (!text.starts_with(sharedOpening())) {
    // A whole version: a table, or a list as earlier releases wrote it.
    QV_ASSIGN_OR_RETURN(out.Base, sirerow::DecodeItems(text, values));
    out.RootBytes = text.size();
    out.At.resize(out.Base.size());
    for (std::size_t i = 0; i < out.Base.size(); ++i) out.At[i] = static_cast<std::int32_t>(i);
    return base::Ok();
  }
  const auto unreadable = [](std::int64_t v) {
    return base::Fail(base::ErrorKind::kInternal, fmt::format("la versión {} del borrador no se puede leer", v));
  };
  // The chain of versions that store their changes alone, newest first,
  // down to the whole text it starts from: a whole version, or the rows of
  // a version's source (base 0).
  struct Link {
    std::int64_t version;
    std::string SourceID;
    std::string text;
  };
  std::vector<Link> chain;
  chain.push_back({version, source_id, std::string(text)});
  std::int64_t next = 0;
  for (;;) {
    const auto& top = chain.back();
    const auto baseAt = sirerow::MemberSpan(top.text, "base");
    if (!baseAt) return unreadable(top.version);
    const std::string_view baseText = std::string_view(top.text).substr(baseAt->first, baseAt->second - baseAt->first);
    if (!base::IsDigits(baseText) || baseText.size() > 18) return unreadable(top.version);
    next = std::stoll(std::string(baseText));
    if (next >= top.version) return unreadable(top.version);
    if (next == 0) {
      QV_TRY(readSourceRows(ctx, key, top.SourceID, out, values));
      break;
    }
    QV_ASSIGN_OR_RETURN(auto lease, db_->AcquireRead(ctx));
    QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT source_id, items FROM sire_draft_versions WHERE company_id = ? "
                                             "AND ruc = ? AND book = ? AND period = ? AND version = ?",
                                             key.CompanyID, key.RUC, key.Book, key.Period, next));
    QV_ASSIGN_OR_RETURN(bool row, st.Next());
    if (!row) return unreadable(top.version);
    const std::string_view baseRows = st.TextView(1);
    if (baseRows.starts_with(sharedOpening())) {
      chain.push_back({next, st.Text(0), std::string(baseRows)});
      continue;
    }
    QV_TRY(readRows(ctx, key, next, chain.back().SourceID, baseRows, out, values));
    break;
  }
  // Each version's changes, oldest first, over the rows of the one before.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out.ChainBytes += it->text.size();
    // Its own rows are read whole: a later version may keep them.
    QV_ASSIGN_OR_RETURN(sirerow::WithItems own, sirerow::DecodeWithItems(it->text));
    const auto runs = own.Doc->find("runs");
    if (runs == own.Doc->end() || !runs->is_array() || runs->size() % 2 != 0) return unreadable(it->version);
    const auto offset = static_cast<std::int64_t>(out.Own.size());
    const auto ownCount = static_cast<std::int64_t>(own.Items.size());
    std::vector<std::int32_t> at;
    {
      std::int64_t rows = 0;
      for (std::size_t r = 1; r < runs->size(); r += 2)
        if ((*runs)[r].is_number_integer()) rows += std::max<std::int64_t>(0, (*runs)[r].get<std::int64_t>());
      if (rows <= static_cast<std::int64_t>(out.At.size()) + ownCount) at.reserve(static_cast<std::size_t>(rows));
    }
    std::vector<char> used(out.At.size(), 0);
    std::int64_t owned = 0;  // own rows placed
    for (std::size_t r = 0; r < runs->size(); r += 2) {
      const auto& a = (*runs)[r];
      const auto& n = (*runs)[r + 1];
      if (!a.is_number_integer() || !n.is_number_integer()) return unreadable(it->version);
      const std::int64_t start = a.get<std::int64_t>(), count = n.get<std::int64_t>();
      if (count < 0) return unreadable(it->version);
      if (start == kOwnRow) {
        if (count > ownCount - owned) return unreadable(it->version);
        for (std::int64_t k = 0; k < count; ++k) at.push_back(static_cast<std::int32_t>(-1 - (offset + owned + k)));
        owned += count;
        continue;
      }
      if (start < 0 || start + count > static_cast<std::int64_t>(out.At.size())) return unreadable(it->version);
      for (std::int64_t k = start; k < start + count; ++k) {
        // A row of the base is kept once: identifiers stay unique.
        if (used[static_cast<std::size_t>(k)]) return unreadable(it->version);
        used[static_cast<std::size_t>(k)] = 1;
        at.push_back(out.At[static_cast<std::size_t>(k)]);
      }
    }
    if (owned != ownCount) return unreadable(it->version);
    out.At = std::move(at);
    for (auto& row : own.Items) out.Own.push_back(std::move(row));
    // Rows of the chain's own that no later version keeps are left in Own:
    // they are few beside the register's.
  }
  return base::Ok();
}

base::Result<Draft> Store::save(const base::Context& ctx, const Key& key, std::int64_t expected,
                                const std::string& source_id, std::vector<ProposalItem> items, std::string reason,
                                const SharedRows* shared) {
  QV_ASSIGN_OR_RETURN(Draft d, insertVersion(ctx, key, expected, source_id, items, true, std::move(reason), shared));
  d.Items = std::move(items);
  return d;
}

namespace {

// The text of a version that shares rows with its base: the base's
// version, the runs that make its rows in order (pairs of a place among
// the base's rows, or kOwnRow for its own rows in turn, and a count) and its
// own rows as a table of items.
void appendSharedText(std::string& out, const SharedRows& shared, const std::vector<ProposalItem>& own,
                      const sirerow::JSONDrain& drain) {
  base::JSONWriter w(out);
  w.BeginObject().Key("base").Int(shared.Source ? 0 : shared.Base).Key("runs").BeginArray();
  const auto& pos = shared.Pos;
  for (std::size_t i = 0; i < pos.size();) {
    std::size_t j = i + 1;
    if (pos[i] == kOwnRow) {
      while (j < pos.size() && pos[j] == kOwnRow) ++j;
    } else {
      while (j < pos.size() && pos[j] == pos[j - 1] + 1) ++j;
    }
    w.Int(pos[i]).Int(static_cast<std::int64_t>(j - i));
    i = j;
  }
  sirerow::AppendItemTable(w.EndArray().Key("items").Next(), own, drain);
  w.EndObject();
}

}  // namespace

base::Result<Draft> Store::writeVersion(
    const base::Context& ctx, const Key& key, std::int64_t expected, const std::string& source_id, std::string reason,
    std::string saved_at, const std::function<base::Result<std::pair<base::TextPieces, std::size_t>>()>& make) {
  if (!key.Valid() || expected < 0) return base::Fail(invalid("borrador inválido"));
  QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
  // The version is checked and written in one transaction: a conditional
  // INSERT ... SELECT would stage the rows' text in a temporary table,
  // holding it several times over.
  QV_ASSIGN_OR_RETURN(std::optional<db::Tx> tx, lease.BeginUnlessInside());
  {
    QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT 1 FROM sire_draft_sources WHERE id = ? AND company_id = ? "
                                             "AND ruc = ? AND book = ? AND period = ?",
                                             source_id, key.CompanyID, key.RUC, key.Book, key.Period));
    QV_ASSIGN_OR_RETURN(bool row, st.Next());
    if (!row) return base::Fail(ErrNotFound());
  }
  Draft d{.Version = expected + 1,
          .SourceID = source_id,
          .Items = {},
          .SavedAt = saved_at.empty() ? nowStamp() : std::move(saved_at),
          .Reason = std::move(reason)};
  QV_ASSIGN_OR_RETURN(auto made, make());
  const base::TextPieces& text = made.first;
  // The rows a version reads are at most its chain's and its own.
  if (text.size() + made.second > max_bytes_) return base::Fail(ErrTooLarge());
  {
    QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT COALESCE(MAX(version), 0) FROM sire_draft_versions "
                                             "WHERE company_id = ? AND ruc = ? AND book = ? AND period = ?",
                                             key.CompanyID, key.RUC, key.Book, key.Period));
    QV_ASSIGN_OR_RETURN(bool row, st.Next());
    if (!row || st.Int(0) != expected) return base::Fail(ErrConflict());
  }
  auto n = lease.Exec(
      "INSERT INTO sire_draft_versions (company_id, ruc, book, period, version, source_id, saved_at, reason, items) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      key.CompanyID, key.RUC, key.Book, key.Period, d.Version, source_id, d.SavedAt, d.Reason,
      db::ZeroBlob{static_cast<std::int64_t>(text.size())});
  if (!n) {
    if (uniqueViolation(n.error())) return base::Fail(ErrConflict());
    return base::Fail(n.error());
  }
  if (*n != 1) return base::Fail(ErrConflict());
  // Written in place, as it is produced: neither the text nor SQLite's record
  // of the row is ever whole in memory.
  QV_TRY(lease.WriteInPlace("sire_draft_versions", "items", lease.LastInsertRowId(), text));
  if (tx) QV_TRY(tx->Commit());
  return d;
}

base::Result<Draft> Store::insertVersion(const base::Context& ctx, const Key& key, std::int64_t expected,
                                         const std::string& source_id, std::vector<ProposalItem>& items,
                                         bool assign_ids, std::string reason, const SharedRows* shared,
                                         std::string saved_at) {
  // Read by the text as it is written: kept until the version is.
  std::vector<ProposalItem> own;
  return writeVersion(
      ctx, key, expected, source_id, std::move(reason), std::move(saved_at),
      [&]() -> base::Result<std::pair<base::TextPieces, std::size_t>> {
        if (assign_ids) QV_TRY(assignRowIDs(items));
        // A version that keeps most of its base's rows shares them: it
        // stores its own rows and where the others lie, so a save of a few
        // edits in a long register writes those few. One that changed most
        // rows is whole, and becomes the base of the versions after it.
        bool share = sharesBase(shared, items.size());
        base::TextPieces text{std::string()};
        if (share) {
          for (std::size_t i = 0; i < items.size(); ++i)
            if (shared->Pos[i] == kOwnRow) own.push_back(items[i]);
          text = sirerow::AppendedText([&shared, &own](std::string& out, const sirerow::JSONDrain& drain) {
            appendSharedText(out, *shared, own, drain);
          });
          // Reading a version reads the whole text its chain starts from and
          // every change on top: once the changes would outgrow that text,
          // the version is stored whole and starts a chain of its own.
          if (shared->ChainBytes + text.size() > shared->RootBytes) {
            share = false;
            std::vector<ProposalItem>().swap(own);
          }
        }
        if (!share) {
          if (shared && shared->Light) return base::Fail(errWholeRowsNeeded());
          text = sirerow::AppendedText([&items](std::string& out, const sirerow::JSONDrain& drain) {
            sirerow::AppendItemTable(out, items, drain);
          });
        }
        return std::pair{std::move(text), share ? shared->RootBytes + shared->ChainBytes : std::size_t{0}};
      });
}

base::Result<Draft> Store::SaveChanges(const base::Context& ctx, const Key& key, std::int64_t expected,
                                       std::size_t count, std::vector<RowChange> changes) {
  if (!key.Valid()) return base::Fail(invalid("contexto de borrador inválido"));
  std::sort(changes.begin(), changes.end(), [](const RowChange& a, const RowChange& b) { return a.At < b.At; });
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].At >= count || (i > 0 && changes[i].At == changes[i - 1].At))
      return base::Fail(invalid(std::string(kBadRowIDs)));
  }
  QV_ASSIGN_OR_RETURN(std::optional<Draft> light, saveChangesShared(ctx, key, expected, count, changes));
  if (light) return std::move(*light);
  // Most rows changed, or the chain outgrew what it starts from: the rows
  // are read whole and the version decides how it is stored.
  SharedRows shared;
  QV_ASSIGN_OR_RETURN(Draft latest, latestAt(ctx, key, expected, &shared));
  if (latest.Items.size() != count) return base::Fail(ErrConflict());
  for (auto& c : changes) {
    ProposalItem& row = latest.Items[c.At];
    if (row.DraftRowID.view() != c.Values.DraftRowID.view()) return base::Fail(invalid(std::string(kBadRowIDs)));
    sirerow::ApplyChange(row, c.Values, c.Keys);
    shared.Pos[c.At] = kOwnRow;
  }
  // The identifiers are the latest version's, unique there.
  return insertVersion(ctx, key, expected, latest.SourceID, latest.Items, false, std::string(kReasonSave), &shared);
}

namespace {

base::Error unreadableVersion(std::int64_t version) {
  return base::Error::New(base::ErrorKind::kInternal,
                          fmt::format("la versión {} del borrador no se puede leer", version));
}

// A version that stores its changes alone: where each of its rows lies
// (runs of places in its base, or its own rows) and its own rows.
struct ChainLink {
  std::int64_t Version = 0;
  std::string SourceID;
  std::size_t Bytes = 0;
  std::int64_t Base = 0;  // the version it stands on; 0: a source's rows
  std::vector<std::pair<std::int64_t, std::int64_t>> Runs;
  std::vector<ProposalItem> Own;
};

// The versions that store their changes alone, newest first, down to the
// whole text they start from.
struct ChangeChain {
  std::vector<ChainLink> Links;
  std::string SourceID;          // the latest version's
  std::int64_t RootVersion = 0;  // the whole version the chain starts from; 0: a source's rows
  std::string RootSource;
  std::size_t Bytes = 0;  // the links' texts together
};

// One link from its stored text (its own rows are few: they are read).
base::Result<ChainLink> readLink(std::int64_t version, std::string sourceID, std::string_view text) {
  ChainLink link{
      .Version = version, .SourceID = std::move(sourceID), .Bytes = text.size(), .Base = 0, .Runs = {}, .Own = {}};
  QV_ASSIGN_OR_RETURN(sirerow::WithItems own, sirerow::DecodeWithItems(text));
  const auto base = own.Doc->find("base");
  const auto runs = own.Doc->find("runs");
  if (base == own.Doc->end() || !base->is_number_integer() || runs == own.Doc->end() || !runs->is_array() ||
      runs->size() % 2 != 0)
    return base::Fail(unreadableVersion(version));
  link.Base = base->get<std::int64_t>();
  if (link.Base < 0 || link.Base >= version) return base::Fail(unreadableVersion(version));
  std::int64_t owned = 0;
  for (std::size_t r = 0; r < runs->size(); r += 2) {
    const auto& a = (*runs)[r];
    const auto& n = (*runs)[r + 1];
    if (!a.is_number_integer() || !n.is_number_integer() || n.get<std::int64_t>() < 0)
      return base::Fail(unreadableVersion(version));
    link.Runs.emplace_back(a.get<std::int64_t>(), n.get<std::int64_t>());
    if (a.get<std::int64_t>() == kOwnRow) owned += n.get<std::int64_t>();
  }
  if (owned != static_cast<std::int64_t>(own.Items.size())) return base::Fail(unreadableVersion(version));
  link.Own = std::move(own.Items);
  return link;
}

// The chain under the latest version, which must be expected and hold
// count rows.
base::Result<ChangeChain> readChain(const base::Context& ctx, db::Database& db, const Key& key, std::int64_t expected,
                                    std::size_t count) {
  ChangeChain chain;
  std::int64_t at = 0;  // the version read next (0: the latest)
  for (;;) {
    QV_ASSIGN_OR_RETURN(auto lease, db.AcquireRead(ctx));
    auto st = at > 0 ? lease.Query(
                           "SELECT version, source_id, items FROM sire_draft_versions WHERE company_id = ? "
                           "AND ruc = ? AND book = ? AND period = ? AND version = ?",
                           key.CompanyID, key.RUC, key.Book, key.Period, at)
                     : lease.Query(
                           "SELECT version, source_id, items FROM sire_draft_versions WHERE company_id = ? "
                           "AND ruc = ? AND book = ? AND period = ? ORDER BY version DESC LIMIT 1",
                           key.CompanyID, key.RUC, key.Book, key.Period);
    if (!st) return base::Fail(st.error());
    QV_ASSIGN_OR_RETURN(bool row, st->Next());
    if (!row) {
      if (at == 0) return base::Fail(ErrNotFound());
      return base::Fail(unreadableVersion(chain.Links.back().Version));
    }
    const std::int64_t version = st->Int(0);
    if (at == 0) {
      if (version != expected) return base::Fail(ErrConflict());
      chain.SourceID = st->Text(1);
    }
    const std::string_view text = st->TextView(2);
    if (!text.starts_with(sharedOpening())) {
      chain.RootVersion = version;
      break;
    }
    QV_ASSIGN_OR_RETURN(ChainLink link, readLink(version, st->Text(1), text));
    st->Close();
    chain.Bytes += link.Bytes;
    at = link.Base;
    chain.Links.push_back(std::move(link));
    if (at == 0) {
      chain.RootSource = chain.Links.back().SourceID;
      break;
    }
  }
  if (!chain.Links.empty()) {
    std::int64_t rows = 0;
    for (const auto& [start, n] : chain.Links.front().Runs) rows += n;
    if (rows != static_cast<std::int64_t>(count)) return base::Fail(ErrConflict());
  }
  return chain;
}

// Each change's row where a link holds it (into rows); the others as their
// place in the whole text the chain starts from, by place, with their
// change.
base::Result<std::vector<std::pair<std::size_t, std::size_t>>> placeChanges(const ChangeChain& chain,
                                                                            const std::vector<RowChange>& changes,
                                                                            std::vector<ProposalItem>& rows) {
  std::vector<std::pair<std::size_t, std::size_t>> fromRoot;  // place there, change
  for (std::size_t c = 0; c < changes.size(); ++c) {
    auto place = static_cast<std::int64_t>(changes[c].At);
    bool found = false;
    for (const auto& link : chain.Links) {
      std::int64_t offset = 0, owned = 0;
      bool placed = false;
      for (const auto& [start, n] : link.Runs) {
        if (place < offset + n) {
          if (start == kOwnRow) {
            rows[c] = link.Own[static_cast<std::size_t>(owned + place - offset)];
            found = true;
          } else {
            place = start + place - offset;
          }
          placed = true;
          break;
        }
        offset += n;
        if (start == kOwnRow) owned += n;
      }
      if (!placed) return base::Fail(unreadableVersion(link.Version));
      if (found) break;
    }
    if (!found) fromRoot.emplace_back(static_cast<std::size_t>(place), c);
  }
  std::sort(fromRoot.begin(), fromRoot.end());
  return fromRoot;
}

// The rows fromRoot places in the whole text the chain starts from, read
// into rows; the size of that text.
base::Result<std::size_t> readRootRows(const base::Context& ctx, db::Database& db, const Key& key,
                                       std::int64_t expected, std::size_t count, const ChangeChain& chain,
                                       const std::vector<std::pair<std::size_t, std::size_t>>& fromRoot,
                                       std::vector<ProposalItem>& rows) {
  std::vector<std::size_t> places;
  places.reserve(fromRoot.size());
  for (const auto& [place, c] : fromRoot) places.push_back(place);
  std::size_t held = 0;
  QV_ASSIGN_OR_RETURN(auto lease, db.AcquireRead(ctx));
  auto st = chain.RootVersion > 0
                ? lease.Query(
                      "SELECT items FROM sire_draft_versions WHERE company_id = ? AND ruc = ? AND book = ? "
                      "AND period = ? AND version = ?",
                      key.CompanyID, key.RUC, key.Book, key.Period, chain.RootVersion)
                : lease.Query(
                      "SELECT payload FROM sire_draft_sources WHERE id = ? AND company_id = ? AND ruc = ? "
                      "AND book = ? AND period = ?",
                      chain.RootSource, key.CompanyID, key.RUC, key.Book, key.Period);
  if (!st) return base::Fail(st.error());
  QV_ASSIGN_OR_RETURN(bool row, st->Next());
  if (!row) return base::Fail(unreadableVersion(chain.Links.empty() ? expected : chain.Links.back().Version));
  std::string_view text = st->TextView(0);
  const std::size_t rootBytes = text.size();
  if (chain.RootVersion == 0) {
    // Only the preview's rows, where the database holds them.
    const auto preview = sirerow::MemberSpan(text, "preview");
    if (!preview) return base::Fail(unreadableVersion(chain.Links.back().Version));
    text = text.substr(preview->first, preview->second - preview->first);
    const auto items = sirerow::MemberSpan(text, "items");
    text = items ? text.substr(items->first, items->second - items->first) : std::string_view("[]");
  }
  // With no chain the count is the whole text's, walked to its end.
  const bool noChain = chain.Links.empty();
  QV_ASSIGN_OR_RETURN(std::vector<ProposalItem> read, sirerow::DecodeItemsAt(text, places, noChain ? &held : nullptr));
  if (noChain && held != count) return base::Fail(ErrConflict());
  if (read.size() != fromRoot.size()) return base::Fail(unreadableVersion(expected));
  for (std::size_t i = 0; i < read.size(); ++i) rows[fromRoot[i].second] = std::move(read[i]);
  return rootBytes;
}

// The changes on their rows, each row still the one its change names.
base::Status applyChanges(std::vector<ProposalItem>& rows, const std::vector<RowChange>& changes) {
  for (std::size_t c = 0; c < changes.size(); ++c) {
    if (rows[c].DraftRowID.view() != changes[c].Values.DraftRowID.view())
      return base::Fail(invalid(std::string(kBadRowIDs)));
    sirerow::ApplyChange(rows[c], changes[c].Values, changes[c].Keys);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::optional<Draft>> Store::saveChangesShared(const base::Context& ctx, const Key& key,
                                                            std::int64_t expected, std::size_t count,
                                                            std::vector<RowChange>& changes) {
  const std::optional<Draft> whole;
  // Most rows changed: the version is whole.
  if (changes.size() * 2 > count) return whole;
  QV_TRY(awaitKey(ctx, key));
  QV_ASSIGN_OR_RETURN(const ChangeChain chain, readChain(ctx, *db_, key, expected, count));
  std::vector<ProposalItem> rows(changes.size());
  QV_ASSIGN_OR_RETURN(const auto fromRoot, placeChanges(chain, changes, rows));
  QV_ASSIGN_OR_RETURN(const std::size_t rootBytes,
                      readRootRows(ctx, *db_, key, expected, count, chain, fromRoot, rows));
  QV_TRY(applyChanges(rows, changes));
  SharedRows shared{.Base = expected, .Source = false, .RootBytes = rootBytes, .ChainBytes = chain.Bytes, .Pos = {}};
  shared.Pos.resize(count);
  for (std::size_t i = 0; i < count; ++i) shared.Pos[i] = static_cast<std::int32_t>(i);
  for (const auto& c : changes) shared.Pos[c.At] = kOwnRow;
  const base::TextPieces text =
      sirerow::AppendedText([&shared, &rows](std::string& out, const sirerow::JSONDrain& drain) {
        appendSharedText(out, shared, rows, drain);
      });
  // The changes would outgrow the text the chain starts from.
  if (chain.Bytes + text.size() > rootBytes) return whole;
  QV_ASSIGN_OR_RETURN(Draft d, writeVersion(ctx, key, expected, chain.SourceID, std::string(kReasonSave), {},
                                            [&]() -> base::Result<std::pair<base::TextPieces, std::size_t>> {
                                              return std::pair{text, rootBytes + chain.Bytes};
                                            }));
  return std::optional<Draft>(std::move(d));
}

struct PendingSource::State {
  Source Stored;  // without its rows
  std::vector<ProposalItem> Rows;
  std::string SavedAt;

  base::Mutex Mu;
  base::CondVar Done;
  std::optional<base::Status> Outcome QV_GUARDED_BY(Mu);
  std::function<void()> Undo QV_GUARDED_BY(Mu);
  bool Ending QV_GUARDED_BY(Mu) = false;  // Undo taken: a later one runs on its own

  void Finish(base::Status st) {
    std::function<void()> undo;
    {
      base::MutexLock lock(Mu);
      Ending = true;
      undo = std::move(Undo);
    }
    if (!st && undo) undo();
    {
      base::MutexLock lock(Mu);
      Outcome = std::move(st);
    }
    Done.NotifyAll();
  }
};

void PendingSource::IfFailed(std::function<void()> undo) const {
  if (!state_) return;
  {
    base::MutexLock lock(state_->Mu);
    if (!state_->Ending) {
      state_->Undo = std::move(undo);
      return;
    }
  }
  if (!Wait()) undo();
}

const std::vector<ProposalItem>& PendingSource::Rows() const {
  static const std::vector<ProposalItem> kNone;
  return state_ ? state_->Rows : kNone;
}

base::Status PendingSource::Wait() const {
  if (!state_) return base::Ok();
  base::MutexLock lock(state_->Mu);
  state_->Done.Wait(state_->Mu, [this]() QV_REQUIRES(state_->Mu) { return state_->Outcome.has_value(); });
  return *state_->Outcome;
}

namespace {

std::string keyName(const Key& key) {
  return fmt::format("{}|{}|{}|{}", key.CompanyID, key.RUC, std::string_view(key.Book), key.Period);
}

// How long a waiter sleeps between looks at its context.
constexpr auto kPendingPoll = std::chrono::milliseconds(50);

}  // namespace

base::Status Store::awaitKey(const base::Context& ctx, const Key& key) {
  const std::string name = keyName(key);
  base::MutexLock lock(pendingMu_);
  while (pending_.contains(name)) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    pendingCv_.WaitFor(pendingMu_, kPendingPoll);
  }
  return base::Ok();
}

base::Status Store::awaitCompany(const base::Context& ctx, std::int64_t company_id, std::string_view ruc) {
  const std::string prefix = fmt::format("{}|{}|", company_id, ruc);
  base::MutexLock lock(pendingMu_);
  while (true) {
    auto at = pending_.lower_bound(prefix);
    if (at == pending_.end() || !at->starts_with(prefix)) return base::Ok();
    if (ctx.Done()) return base::Fail(ctx.Err());
    pendingCv_.WaitFor(pendingMu_, kPendingPoll);
  }
}

base::Result<bool> Store::claimIfNew(const base::Context& ctx, const Key& key, const std::string& source_id) {
  const std::string name = keyName(key);
  {
    base::MutexLock lock(pendingMu_);
    while (pending_.contains(name)) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      pendingCv_.WaitFor(pendingMu_, kPendingPoll);
    }
    pending_.insert(name);
  }
  auto known = [&]() -> base::Result<bool> {
    QV_ASSIGN_OR_RETURN(auto lease, db_->AcquireRead(ctx));
    QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT 1 FROM sire_draft_sources WHERE id = ? UNION ALL "
                                             "SELECT 1 FROM sire_draft_versions WHERE company_id = ? AND ruc = ? "
                                             "AND book = ? AND period = ? LIMIT 1",
                                             source_id, key.CompanyID, key.RUC, key.Book, key.Period));
    return st.Next();
  }();
  if (!known || *known) release(key);
  if (!known) return base::Fail(known.error());
  return !*known;
}

void Store::release(const Key& key) {
  {
    base::MutexLock lock(pendingMu_);
    pending_.erase(keyName(key));
  }
  pendingCv_.NotifyAll();
}

void Store::logWriteFailed(const base::Error& err) const {
  std::string context = "Guardando el borrador de una propuesta";
  // A full disk is told with what the database's disk has left, which the
  // person frees before trying again.
  if (err.kind() == base::ErrorKind::kStorageFull) {
    std::error_code ec;
    const auto space = std::filesystem::space(std::filesystem::path(db_->Path()).parent_path(), ec);
    context +=
        ec ? std::string(" (disco lleno)")
           : fmt::format(" (disco lleno: quedan {} MB libres de {} MB)", space.available >> 20, space.capacity >> 20);
  }
  base::LogError(context, err);
}

base::Status Store::writeSource(std::stop_token stop, const Key& key, PendingSource::State& state) {
  // Not the request's context: the person has the answer already, and the
  // write ends only with the store.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::stop_callback on_stop(stop, [&cancel] { cancel(); });
  const Source& source = state.Stored;
  const base::TextPieces text = sirerow::AppendedText(
      [&](std::string& out, const sirerow::JSONDrain& drain) { source.AppendJSONWith(&state.Rows, out, drain); });
  if (text.size() > max_bytes_) return base::Fail(ErrTooLarge());
  QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
  lease.EmptyLog();
  // The source and version 1 in one transaction: a draft is whole or absent.
  QV_ASSIGN_OR_RETURN(db::Tx tx, lease.Begin());
  QV_ASSIGN_OR_RETURN(std::int64_t inserted,
                      lease.Exec("INSERT INTO sire_draft_sources (id, company_id, ruc, book, period, payload) "
                                 "VALUES (?, ?, ?, ?, ?, ?)",
                                 source.ID, key.CompanyID, key.RUC, key.Book, key.Period,
                                 db::ZeroBlob{static_cast<std::int64_t>(text.size())}));
  if (inserted != 1) return base::Fail(ErrConflict());
  QV_TRY(lease.WriteInPlace("sire_draft_sources", "payload", lease.LastInsertRowId(), text));
  const SharedRows first = sourceRows(state.Rows.size(), text.size());
  QV_TRY(insertVersion(ctx, key, 0, source.ID, state.Rows, false, std::string(kReasonOriginal), &first, state.SavedAt));
  return tx.Commit();
}

base::Result<Draft> Store::latestAt(const base::Context& ctx, const Key& key, std::int64_t expected, SharedRows* shared,
                                    sirerow::RowValues values) {
  QV_ASSIGN_OR_RETURN(Draft d, readVersion(ctx, key, 0, shared, values));
  if (d.Version != expected) return base::Fail(ErrConflict());
  return d;
}

base::Result<Registration> Store::RegisterSource(const base::Context& ctx, const Key& key, Source source,
                                                 LatestRows rows, PendingSource* later) {
  if (!key.Valid() || source.Ticket.empty() || source.Path.empty() || source.EvidenceHash.empty()) {
    // The source is put together by the intake, never typed by a person.
    return base::Fail(base::ErrorKind::kInternal, "fuente de propuesta inválida");
  }
  QV_TRY(awaitKey(ctx, key));
  auto& items = source.Preview.Items;
  for (auto& it : items) it.DraftRowID.clear();
  source.ItemsHash = ItemsHash(items);
  source.ID = SourceID(key, source.ItemsHash);
  const std::string prefix = source.ID.substr(0, kSourcePrefixBytes);
  for (size_t i = 0; i < items.size(); ++i) items[i].DraftRowID = fmt::format("{}-{}", prefix, i + 1);

  if (later && rows == LatestRows::kShared) {
    QV_ASSIGN_OR_RETURN(bool fresh, claimIfNew(ctx, key, source.ID));
    if (fresh) {
      // What the write will store, answered now; the rows stay with the
      // write, which the answer reads them from.
      auto state = std::make_shared<PendingSource::State>();
      state->Rows = std::move(items);
      Registration reg;
      reg.Stored = source;
      reg.Latest = Draft{.Version = 1,
                         .SourceID = source.ID,
                         .Items = {},
                         .SavedAt = nowStamp(),
                         .Reason = std::string(kReasonOriginal)};
      reg.LatestIsStored = true;
      state->SavedAt = reg.Latest.SavedAt;
      state->Stored = std::move(source);
      const bool started = writes_.Start([this, key, state](std::stop_token stop) mutable {
        base::Status written = writeSource(stop, key, *state);
        if (!written) logWriteFailed(written.error());
        release(key);
        state->Finish(std::move(written));
        // The rows go with the last of the write and its answer.
        state.reset();
        base::ReturnFreedMemory();
      });
      if (!started) {
        release(key);
        return base::Fail(base::ErrorKind::kUnavailable, "el almacén de borradores se está cerrando");
      }
      later->state_ = std::move(state);
      return reg;
    }
  }

  const base::TextPieces text = sirerow::AppendedText(
      [&source](std::string& out, const sirerow::JSONDrain& drain) { source.AppendJSON(out, drain); });
  if (text.size() > max_bytes_) return base::Fail(ErrTooLarge());
  std::int64_t inserted = 0;
  {
    QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
    QV_ASSIGN_OR_RETURN(std::optional<db::Tx> tx, lease.BeginUnlessInside());
    QV_ASSIGN_OR_RETURN(inserted,
                        lease.Exec("INSERT INTO sire_draft_sources (id, company_id, ruc, book, period, payload) "
                                   "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO NOTHING",
                                   source.ID, key.CompanyID, key.RUC, key.Book, key.Period,
                                   db::ZeroBlob{static_cast<std::int64_t>(text.size())}));
    if (inserted == 1) QV_TRY(lease.WriteInPlace("sire_draft_sources", "payload", lease.LastInsertRowId(), text));
    if (tx) QV_TRY(tx->Commit());
  }
  Registration reg;
  if (inserted == 1) {
    reg.Stored = std::move(source);
  } else {
    // Known content: the first registration's ticket and evidence stand.
    QV_ASSIGN_OR_RETURN(reg.Stored, GetSource(ctx, key, source.ID));
  }
  auto latest = Get(ctx, key);
  if (latest) {
    reg.Latest = std::move(*latest);
    return reg;
  }
  if (!latest.error().Is(ErrNotFound())) return base::Fail(latest.error());
  const SharedRows first = sourceRows(reg.Stored.Preview.Items.size(), text.size());
  // The rows carry their identifiers already, and version 1 keeps them
  // where the source holds them: a proposal is stored once.
  QV_ASSIGN_OR_RETURN(reg.Latest, insertVersion(ctx, key, 0, reg.Stored.ID, reg.Stored.Preview.Items, false,
                                                std::string(kReasonOriginal), &first));
  if (rows == LatestRows::kShared)
    reg.LatestIsStored = true;
  else
    reg.Latest.Items = reg.Stored.Preview.Items;
  return reg;
}

base::Result<Draft> Store::Save(const base::Context& ctx, const Key& key, std::int64_t expected,
                                std::vector<ProposalItem> items, const std::vector<std::size_t>& kept,
                                sirerow::RowValues returned) {
  SharedRows shared;
  std::string sourceID;
  if (kept.empty()) {
    // Every row is sent whole: the latest version is read for its number
    // and source alone.
    QV_ASSIGN_OR_RETURN(Draft latest, latestAt(ctx, key, expected, nullptr, sirerow::RowValues::kVoucher));
    sourceID = std::move(latest.SourceID);
    shared.Pos.assign(items.size(), kOwnRow);
  } else {
    // Rows kept from the base are stored as places in it, so their values
    // are read only as far as the answer wants them, and taken from the
    // rows as read, never put in the latest version's order first; rows
    // that become the version's own are read whole.
    const bool light = returned == sirerow::RowValues::kVoucher;
    StoredRows stored;
    QV_ASSIGN_OR_RETURN(Draft latest,
                        readVersion(ctx, key, 0, nullptr, light ? returned : sirerow::RowValues::kAll, &stored));
    if (latest.Version != expected) return base::Fail(ErrConflict());
    sourceID = std::move(latest.SourceID);
    const std::vector<ProposalItem*> rows = rowsOf(stored);
    shared = sharedAfter(latest.Version, stored);
    QV_TRY(resolveKept(rows, items, kept, &shared.Pos));
    stored = {};
    shared.Light = light;
  }
  // Most rows changed, or the chain's changes outgrow what it starts from:
  // the version is whole, its kept rows read whole (each kept item still
  // holds its identifier).
  const auto readWhole = [&]() -> base::Status {
    QV_ASSIGN_OR_RETURN(Draft whole, latestAt(ctx, key, expected, &shared));
    QV_TRY(resolveKept(rowsOf(whole.Items), items, kept, &shared.Pos));
    shared.Light = false;
    return base::Ok();
  };
  if (shared.Light && !sharesBase(&shared, items.size())) QV_TRY(readWhole());
  auto d = insertVersion(ctx, key, expected, sourceID, items, true, std::string(kReasonSave), &shared);
  if (!d && d.error().Is(errWholeRowsNeeded())) {
    QV_TRY(readWhole());
    d = insertVersion(ctx, key, expected, sourceID, items, true, std::string(kReasonSave), &shared);
  }
  if (!d) return base::Fail(d.error());
  d->Items = std::move(items);
  return d;
}

base::Status Store::ResolveKept(const base::Context& ctx, const Key& key, std::vector<ProposalItem>& items,
                                const std::vector<std::size_t>& kept, sirerow::RowValues values) {
  QV_ASSIGN_OR_RETURN(Draft latest, readVersion(ctx, key, 0, nullptr, values));
  return resolveKept(rowsOf(latest.Items), items, kept);
}

base::Result<Draft> Store::AddItem(const base::Context& ctx, const Key& key, std::int64_t expected, ProposalItem item) {
  std::vector<ProposalItem> items;
  items.push_back(std::move(item));
  return AddItems(ctx, key, expected, std::move(items), kReasonAddOne);
}

base::Result<Draft> Store::AddItems(const base::Context& ctx, const Key& key, std::int64_t expected,
                                    std::vector<ProposalItem> items, std::string_view reason) {
  SharedRows shared;
  QV_ASSIGN_OR_RETURN(Draft latest, latestAt(ctx, key, expected, &shared));
  if (items.empty()) return latest;
  std::vector<ProposalItem> rows = std::move(latest.Items);
  rows.reserve(rows.size() + items.size());
  for (auto& it : items) {
    it.DraftRowID.clear();
    if (base::TrimSpace(it.Origin).empty()) it.Origin = "manual";
    rows.push_back(std::move(it));
  }
  shared.Pos.resize(rows.size(), kOwnRow);
  std::string why = base::TrimSpace(reason).empty() ? std::string(kReasonAddMany) : std::string(reason);
  return save(ctx, key, expected, latest.SourceID, std::move(rows), std::move(why), &shared);
}

base::Result<Draft> Store::UpdateItem(const base::Context& ctx, const Key& key, std::int64_t expected,
                                      std::string_view row_id, ProposalItem item) {
  SharedRows shared;
  QV_ASSIGN_OR_RETURN(Draft latest, latestAt(ctx, key, expected, &shared));
  const std::string_view id = base::TrimSpace(row_id);
  if (id.empty()) return base::Fail(invalid("identificador de fila requerido"));
  for (std::size_t i = 0; i < latest.Items.size(); ++i) {
    auto& row = latest.Items[i];
    if (row.DraftRowID != id) continue;
    item.DraftRowID = row.DraftRowID;
    item.Origin = base::TrimSpace(row.Origin).empty() ? "manual" : row.Origin;
    item.Excluded = row.Excluded;
    item.ExcludedReason = row.ExcludedReason;
    item.ExcludedAt = row.ExcludedAt;
    row = std::move(item);
    shared.Pos[i] = kOwnRow;
    return save(ctx, key, expected, latest.SourceID, std::move(latest.Items), std::string(kReasonEdit), &shared);
  }
  return base::Fail(ErrNotFound());
}

base::Result<Draft> Store::DeleteItem(const base::Context& ctx, const Key& key, std::int64_t expected,
                                      std::string_view row_id) {
  SharedRows shared;
  QV_ASSIGN_OR_RETURN(Draft latest, latestAt(ctx, key, expected, &shared));
  const std::string_view id = base::TrimSpace(row_id);
  if (id.empty()) return base::Fail(invalid("identificador de fila requerido"));
  for (std::size_t i = 0; i < latest.Items.size(); ++i) {
    const auto& row = latest.Items[i];
    if (row.DraftRowID != id) continue;
    if (row.Origin != "manual" && row.Origin != "xml") {
      return base::Fail(
          invalid("Solo puedes quitar comprobantes agregados localmente; para comprobantes de la propuesta oficial usa "
                  "Excluir"));
    }
    latest.Items.erase(latest.Items.begin() + static_cast<std::ptrdiff_t>(i));
    shared.Pos.erase(shared.Pos.begin() + static_cast<std::ptrdiff_t>(i));
    return save(ctx, key, expected, latest.SourceID, std::move(latest.Items), std::string(kReasonDelete), &shared);
  }
  return base::Fail(ErrNotFound());
}

base::Result<Draft> Store::UseSource(const base::Context& ctx, const Key& key, std::int64_t expected,
                                     std::string_view source_id) {
  QV_ASSIGN_OR_RETURN(Source src, GetSource(ctx, key, source_id));
  // The version keeps the rows where the source holds them.
  const std::size_t bytes = sirerow::AppendedText([&src](std::string& out, const sirerow::JSONDrain& drain) {
                              src.AppendJSON(out, drain);
                            }).size();
  const SharedRows shared = sourceRows(src.Preview.Items.size(), bytes);
  return save(ctx, key, expected, src.ID, std::move(src.Preview.Items), std::string(kReasonUseSource), &shared);
}

base::Result<std::vector<PeriodDraft>> Store::ListLatestByCompany(const base::Context& ctx, std::int64_t company_id,
                                                                  std::string_view ruc) {
  std::vector<PeriodDraft> out;
  const std::string owner(base::TrimSpace(ruc));
  if (company_id <= 0 || !base::Ruc::Valid(owner)) return out;
  QV_TRY(awaitCompany(ctx, company_id, owner));
  struct latestText {
    std::string book, period;
    std::int64_t version;
    std::string items;
    std::string SourceID;
  };
  std::vector<latestText> found;
  {
    QV_ASSIGN_OR_RETURN(auto lease, db_->AcquireRead(ctx));
    QV_ASSIGN_OR_RETURN(
        auto st, lease.Query("SELECT v.book, v.period, v.version, v.items, v.source_id FROM sire_draft_versions v "
                             "WHERE v.company_id = ? AND v.ruc = ? AND v.version = ("
                             "SELECT MAX(w.version) FROM sire_draft_versions w WHERE w.company_id = "
                             "v.company_id AND w.ruc = v.ruc AND w.book = v.book AND w.period = v.period) "
                             "ORDER BY v.period DESC",
                             company_id, owner));
    while (true) {
      QV_ASSIGN_OR_RETURN(bool row, st.Next());
      if (!row) break;
      found.push_back({st.Text(0), st.Text(1), st.Int(2), st.Text(3), st.Text(4)});
    }
  }
  for (auto& f : found) {
    const Key key{.CompanyID = company_id, .RUC = owner, .Book = f.book, .Period = f.period};
    StoredRows rows;
    if (!readRows(ctx, key, f.version, f.SourceID, f.items, rows, sirerow::RowValues::kAll)) continue;
    out.push_back(PeriodDraft{.Book = f.book, .Period = f.period, .Items = inOrder(rows)});
  }
  return out;
}

namespace {

class storedRows : public sirerow::ProposalRows {
 public:
  storedRows(std::shared_ptr<Store> store, Key key, std::string id)
      : store_(std::move(store)), key_(std::move(key)), id_(std::move(id)) {}
  base::Result<std::vector<ProposalItem>> Read(const base::Context& ctx) const override {
    QV_ASSIGN_OR_RETURN(Source src, store_->GetSource(ctx, key_, id_));
    return std::move(src.Preview.Items);
  }

 private:
  std::shared_ptr<Store> store_;
  Key key_;
  std::string id_;
};

}  // namespace

std::shared_ptr<const sirerow::ProposalRows> StoredSourceRows(std::shared_ptr<Store> store, Key key,
                                                              std::string source_id) {
  return std::make_shared<const storedRows>(std::move(store), std::move(key), std::move(source_id));
}

}  // namespace qv::siredraft
