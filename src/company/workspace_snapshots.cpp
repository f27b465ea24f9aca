/*
 * Carries an account's companies, module results, saved views and deletions between its database
 * rows and one JSON bundle. The export fills record structs from the database and seals
 * credentials with a key derived from account and password; ToJSON then writes the structs by
 * walking member tables, and ParseWorkspaceBundle walks the same tables to read them before
 * validating counts and seal. Saves and lookups share the key helpers in rows, so both sides must
 * normalise through them. Derived keys sit in a keyring under a mutex, from which callers share
 * ownership.
 */
#include "company/workspace_snapshots.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/calendar.h"
#include "base/encoding.h"
#include "base/member_reader.h"
#include "base/period.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "company/account.h"
#include "company/declaration.h"
#include "company/field_changes.h"
#include "company/fields.h"
#include "company/store.h"
#include "company/workspace_rows.h"

namespace qv::company {

using namespace rows;
using base::Error;
using base::Fail;
using base::Json;
using base::Result;
using base::Status;

namespace {

// SealSecret puts this in front of its output and OpenSecret refuses text without it, so a plain
// credential is not taken for a sealed one. Changing it makes values already sealed unreadable.
constexpr std::string_view kSealPrefix = "qvs1.";
constexpr std::string_view kKdfName = "argon2id13";
constexpr std::string_view kInvalidBundle = "paquete de trabajo inválido: ";
// Counts results kept for the bundle, not rows read: a row the export skips does not use up a
// place.
constexpr std::size_t kExportSnapshots = 300;

// The longest prefix of s of at most n bytes that does not split a UTF-8
// sequence.
std::string_view cutUTF8(std::string_view s, std::size_t n) {
  // Past this check s has a byte at index n, so the loop below may look at it.
  if (s.size() <= n) return s;
  // The byte at end is the first one dropped. While it is a continuation byte the cut would fall
  // inside a character, so end moves back. With \"aé\" (three bytes) and n = 2, byte 2 is a
  // continuation and byte 1 starts the character, so the result is \"a\".
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// A seal from its one-text form (rows::SealId).
std::optional<BundleSeal> sealFromId(std::string_view id) {
  // The text is salt, opslimit and memlimit, so \"c2Fs|2|1024\" gives OpsLimit 2 and MemLimit
  // 1024. Base64 has no \"|\", so the salt cannot add a part. The derivation name is not in the
  // text and is filled in from kKdfName.
  const auto parts = base::Split(id, "|");
  if (parts.size() != 3) return std::nullopt;
  BundleSeal s{std::string(kKdfName), parts[0], 0, 0};
  for (auto [text, out] :
       {std::pair<const std::string*, std::uint64_t*>{&parts[1], &s.OpsLimit}, {&parts[2], &s.MemLimit}}) {
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), *out);
    // The number must take up the whole part: \"2x\", an empty part and a value too large for 64
    // bits are all refused.
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  }
  return s;
}

// The static runs sodium_init once, even when several threads arrive together, and keeps the
// outcome for the life of the process. A return of 1 means the library was already initialised,
// hence the test for zero or more.
bool ensureSodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string toBase64(const std::uint8_t* data, std::size_t n) {
  return base::Base64Encode(std::span<const std::uint8_t>(data, n));
}

std::optional<std::vector<std::uint8_t>> fromBase64(std::string_view s) {
  auto bytes = base::Base64Decode(s);
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// ---- bundle reading ----

struct Reader {
  // Path of the record being read, ending in a dot (\"companies[0].\"), or empty at the top.
  // Whoever moves into a nested record sets it and must put it back for the members that follow.
  std::string where;
  Error err;

  // Keeps the first refusal and ignores later ones, so reading may go on without losing the
  // original cause. It returns false so that a caller can return its result directly. A year out
  // of range in the first company reads \"companies[0].ejercicio: fuera de rango\" after the
  // common prefix.
  bool fail(const std::string& field, std::string_view why) {
    if (err.ok())
      err = Error::New(base::ErrorKind::kInvalidInput,
                       std::string(kInvalidBundle) + where + field + ": " + std::string(why));
    return false;
  }
  // The member reader's refusal, naming the member within the bundle.
  bool Read(const base::MemberReader& rd) {
    // where is not added here: the member reader was given Scope() and builds the path into its
    // own message.
    if (!rd.ok() && err.ok())
      err = Error::New(base::ErrorKind::kInvalidInput, std::string(kInvalidBundle) + rd.error());
    return rd.ok();
  }
  // Drops the final dot, \"companies[0].\" becoming \"companies[0]\". The empty check matters
  // because size() - 1 would wrap round on an empty text.
  std::string Scope() const { return where.empty() ? where : where.substr(0, where.size() - 1); }
  bool str(const Json& o, const char* key, std::string& out) {
    return Read(base::MemberReader(o, Scope()).Text(key, out));
  }
  bool integer(const Json& o, const char* key, int& out) {
    // Starts from the present value, so a read that succeeds without setting v leaves the record's
    // default in place.
    std::int64_t v = out;
    if (!Read(base::MemberReader(o, Scope()).Int64(key, v))) return false;
    // These bounds lie well inside int, so the narrowing below keeps the value exact. Whether a
    // year makes sense is a separate question, answered by ValidYear.
    if (v < -1000000 || v > 1000000) return fail(key, "fuera de rango");
    out = static_cast<int>(v);
    return true;
  }
  bool boolean(const Json& o, const char* key, bool& out) {
    return Read(base::MemberReader(o, Scope()).Bool(key, out));
  }
  // A whole number, never negative; required.
  bool count(const Json& o, const char* key, std::uint64_t& out) {
    // Absent and null are refused here, unlike in array. The extra sign test is for values built
    // in code from a signed integer: these are not marked unsigned even when they are zero or
    // more. Zero passes.
    auto v = o.find(key);
    if (v == o.end() || !v->is_number_integer() || (!v->is_number_unsigned() && v->get<std::int64_t>() < 0))
      return fail(key, "debe ser entero positivo");
    out = v->get<std::uint64_t>();
    return true;
  }
  // An array member; null and absent read as empty. limit bounds the count.
  const Json* array(const Json& o, const char* key, std::size_t limit) {
    // One shared empty list stands for absent and null, so callers can loop without a special
    // case. A null pointer comes back only after a refusal has been recorded.
    static const Json empty = Json::array();
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return &empty;
    if (!it->is_array()) {
      fail(key, "debe ser una lista");
      return nullptr;
    }
    // The limit itself is allowed: with a limit of 300, a list of 300 is read and one of 301 is
    // refused before any of its records is built.
    if (it->size() > limit) {
      fail(key, "demasiados registros (" + std::to_string(it->size()) + ", máximo " + std::to_string(limit) + ")");
      return nullptr;
    }
    return &*it;
  }
};

// Builds the path prefix of a list element: \"companies\" and 2 give \"companies[2].\". The final
// dot is what Scope removes.
std::string indexed(std::string_view list, std::size_t i) { return std::string(list) + "[" + std::to_string(i) + "]."; }

// ---- bundle records ----
//
// Each record kind is one table of its members in the order the bundle
// writes them; its reader and its writer both walk the table, so a member
// added there travels both ways. Company fields have their own table
// (CompanyFields).

enum class Form {
  kText,       // text, always written
  kChange,     // text written only when known: the change keys, which
               // bundles of earlier releases lack
  kYear,       // a whole number
  kCount,      // a whole number, never negative, required
  kJSON,       // a JSON value kept as its text; a null one too
  kJSONValue,  // a JSON value kept as its text; null reads as none
};

// One member of a record kind R: its key and where it lives in R (by its
// type: a text, a year or a count).
template <class R>
struct Member {
  // The type of the member pointer picks the constructor, which sets one of the three pointers and
  // the matching Shape. The others stay null, so code must choose the pointer by Shape before
  // using it. A JSON form is passed by hand with a text member, since its type alone does not tell
  // it apart.
  constexpr Member(const char* k, std::string R::*m, Form f = Form::kText) : key(k), Shape(f), text(m) {}
  constexpr Member(const char* k, int R::*m) : key(k), Shape(Form::kYear), Year(m) {}
  constexpr Member(const char* k, std::uint64_t R::*m) : key(k), Shape(Form::kCount), count(m) {}
  const char* key;
  Form Shape;
  std::string R::*text = nullptr;
  int R::*Year = nullptr;
  std::uint64_t R::*count = nullptr;
};

using Change = CloudFieldChange;
using Year = CloudExerciseRecord;
using Mark = CloudDeclarationRecord;
using Snap = WorkspaceSnapshot;
using View = SavedViewRecord;
using Gone = CloudDeletionRecord;

// changed_at is written even when empty, while seen_at is left out when unknown. Renaming a key in
// these tables changes both what is written and what can be read back.
constexpr Member<Change> kFieldChangeMembers[] = {{"changed_at", &Change::ChangedAt},
                                                  {"seen_at", &Change::SeenAt, Form::kChange}};
constexpr Member<Year> kExerciseMembers[] = {{"ruc", &Year::RUC},
                                             {"ejercicio", &Year::Ejercicio},
                                             {"plan_contable", &Year::PlanContable},
                                             {"created_at", &Year::CreatedAt},
                                             {"changed_at", &Year::ChangedAt, Form::kChange},
                                             {"device", &Year::Device, Form::kChange}};
constexpr Member<Mark> kDeclarationMembers[] = {{"ruc", &Mark::RUC},
                                                {"period", &Mark::Period},
                                                {"status", &Mark::Status},
                                                {"source", &Mark::Source},
                                                {"detail", &Mark::Detail},
                                                {"updated_at", &Mark::UpdatedAt},
                                                {"changed_at", &Mark::ChangedAt, Form::kChange},
                                                {"seen_at", &Mark::SeenAt, Form::kChange},
                                                {"device", &Mark::Device, Form::kChange}};
// The payload is kJSON, so a null one stays a value, the text null. A view's config further down
// is kJSONValue, for which null is the same as having none.
constexpr Member<Snap> kSnapshotMembers[] = {{"account_username", &Snap::AccountUsername},
                                             {"ruc", &Snap::RUC},
                                             {"period", &Snap::Period},
                                             {"module_key", &Snap::ModuleKey},
                                             {"payload", &Snap::Payload, Form::kJSON},
                                             {"source_device", &Snap::SourceDevice},
                                             {"updated_at", &Snap::UpdatedAt},
                                             {"changed_at", &Snap::ChangedAt, Form::kChange},
                                             {"seen_at", &Snap::SeenAt, Form::kChange},
                                             {"device", &Snap::Device, Form::kChange}};
constexpr Member<View> kViewMembers[] = {{"account_username", &View::AccountUsername},
                                         {"module_key", &View::ModuleKey},
                                         {"view_id", &View::ViewID},
                                         {"view_name", &View::ViewName},
                                         {"view_type", &View::ViewType},
                                         {"config", &View::Config, Form::kJSONValue},
                                         {"updated_at", &View::UpdatedAt}};
constexpr Member<Gone> kDeletionMembers[] = {{"ruc", &Gone::RUC}, {"deleted_at", &Gone::DeletedAt}};
constexpr Member<BundleSeal> kSealMembers[] = {{"kdf", &BundleSeal::Kdf},
                                               {"salt", &BundleSeal::Salt},
                                               {"opslimit", &BundleSeal::OpsLimit},
                                               {"memlimit", &BundleSeal::MemLimit}};

// The record's members from o; a refusal is kept in rd (its first only).
template <class R, std::size_t N>
void readRecord(Reader& rd, const Json& o, const Member<R> (&members)[N], R& r) {
  // A refused member does not stop the walk. The later ones are still read, and Reader keeps the
  // first error, so the caller must check rd.err before using the record.
  for (const Member<R>& m : members) {
    switch (m.Shape) {
      // Both forms read alike: they differ only in writeRecord, where an empty change key is left
      // out.
      case Form::kText:
      case Form::kChange:
        rd.str(o, m.key, r.*m.text);
        break;
      case Form::kYear:
        rd.integer(o, m.key, r.*m.Year);
        break;
      case Form::kCount:
        rd.count(o, m.key, r.*m.count);
        break;
      case Form::kJSON:
      case Form::kJSONValue:
        // A null payload is stored as the text null, whereas a null config leaves the text as it
        // was, empty in a new record. An absent key changes nothing in either form.
        if (auto it = o.find(m.key); it != o.end() && (m.Shape == Form::kJSON || !it->is_null()))
          r.*m.text = base::EncodeJSON(*it);
        break;
    }
  }
}

// The record as the bundle writes it; changes false leaves its change keys
// out.
template <class R, std::size_t N>
Json writeRecord(const R& r, const Member<R> (&members)[N], bool changes = true) {
  Json o = Json::object();
  for (const Member<R>& m : members) {
    switch (m.Shape) {
      case Form::kText:
        o[m.key] = r.*m.text;
        break;
      // Leaving out an empty change key keeps \"not known\" apart from a written value. changes is
      // false for a snapshot's own ToJSON, so that answer has none of these keys even when they
      // are filled.
      case Form::kChange:
        if (changes && !(r.*m.text).empty()) o[m.key] = r.*m.text;
        break;
      case Form::kYear:
        o[m.key] = r.*m.Year;
        break;
      case Form::kCount:
        o[m.key] = r.*m.count;
        break;
      case Form::kJSON:
      case Form::kJSONValue:
        // Text that is empty or does not parse goes out as null. A config of \"\" is therefore
        // written as null and read back as \"\", since its form treats null as none.
        o[m.key] = Embedded(r.*m.text);
        break;
    }
  }
  return o;
}

template <class R, std::size_t N>
Json writeList(const std::vector<R>& list, const Member<R> (&members)[N]) {
  Json out = Json::array();
  for (const R& r : list) out.push_back(writeRecord(r, members));
  return out;
}

// The list member key of o, each element an object read by read(element,
// record); null and absent read as no records. where names the enclosing
// record in refusals ("companies[0].", or empty at the top).
template <class R, class Read>
void readList(Reader& rd, const Json& o, const char* key, std::size_t limit, const std::string& where,
              std::vector<R>& out, Read&& read) {
  // Set before array is called, so that a wrong type or too long a list is reported under the
  // enclosing record and not under whatever was read before.
  rd.where = where;
  const Json* list = rd.array(o, key, limit);
  // Stops at the first refusal, including one recorded before this list was reached. In that case
  // no element is read.
  for (std::size_t i = 0; list != nullptr && i < list->size() && rd.err.ok(); ++i) {
    rd.where = where + indexed(key, i);
    const Json& e = (*list)[i];
    if (!e.is_object()) {
      rd.fail("", "se esperaba un objeto");
      break;
    }
    // The record is added first and filled in place. After a refusal out can therefore end in a
    // half-read record, which is why ParseWorkspaceBundle drops the whole bundle on any error.
    read(e, out.emplace_back());
  }
  // Puts the path back for the next member of the enclosing record. Without it, a refusal after
  // exercises[3] would name that year.
  rd.where = where;
}

template <class R, std::size_t N>
void readRecords(Reader& rd, const Json& o, const char* key, std::size_t limit, const std::string& where,
                 std::vector<R>& out, const Member<R> (&members)[N]) {
  readList(rd, o, key, limit, where, out, [&](const Json& e, R& r) { readRecord(rd, e, members, r); });
}

// One company of the bundle, read at rd.where: its fields, when each
// changed, its years and its declaration marks.
void readCompany(Reader& rd, const Json& o, const BundleLimits& limits, CloudCompanyRecord& c) {
  // Walks the shared field table so that each field is read by its kind. A secret is taken as
  // text, still sealed: nothing is opened here, because reading needs no key.
  for (const auto& f : CompanyFields()) {
    const std::string key(f.Key);
    switch (f.Kind) {
      case FieldKind::kText:
      case FieldKind::kSecret:
        rd.str(o, key.c_str(), c.*f.Text);
        break;
      case FieldKind::kYear:
        rd.integer(o, key.c_str(), c.*f.Year);
        break;
      case FieldKind::kFlag:
        rd.boolean(o, key.c_str(), c.*f.Flag);
        break;
    }
  }
  rd.str(o, "updated_at", c.UpdatedAt);
  // Absent or null leaves the map empty. MissingFromCentral then judges such a company's fields by
  // its updated_at.
  if (auto fc = o.find("field_changes"); fc != o.end() && !fc->is_null()) {
    if (!fc->is_object()) {
      rd.fail("field_changes", "se esperaba un objeto");
      return;
    }
    // Fields this version does not know are passed over.
    for (const auto& f : SyncedFields()) {
      auto it = fc->find(std::string(f.Key));
      // A null entry counts as absent, so no change with a blank time is created for that field.
      if (it == fc->end() || it->is_null()) continue;
      if (!it->is_object()) {
        rd.fail("field_changes." + std::string(f.Key), "se esperaba un objeto");
        return;
      }
      // Indexing the map creates the entry before it is read, so a field named in the bundle has
      // an entry even if its times are missing.
      readRecord(rd, *it, kFieldChangeMembers, c.FieldChanges[std::string(f.Key)]);
    }
  }
  // A copy is needed because readList takes the path by reference and assigns to rd.where as it
  // goes. Passed rd.where itself, it would see its own prefix grow with each element.
  const std::string where = rd.where;
  readRecords(rd, o, "exercises", limits.exercisesPerCompany, where, c.Exercises, kExerciseMembers);
  readRecords(rd, o, "declarations", limits.declarationsPerCompany, where, c.Declarations, kDeclarationMembers);
}

Json writeCompany(const CloudCompanyRecord& c) {
  Json o = Json::object();
  PutCompanyFields(o, c, FieldSet::kBundle);
  o["updated_at"] = c.UpdatedAt;
  // The three optional members are written only when they hold something. readCompany takes their
  // absence as empty, so nothing is lost on the way back.
  if (!c.FieldChanges.empty()) {
    Json fields = Json::object();
    for (const auto& [key, change] : c.FieldChanges) fields[key] = writeRecord(change, kFieldChangeMembers);
    o["field_changes"] = std::move(fields);
  }
  if (!c.Exercises.empty()) o["exercises"] = writeList(c.Exercises, kExerciseMembers);
  if (!c.Declarations.empty()) o["declarations"] = writeList(c.Declarations, kDeclarationMembers);
  return o;
}

// ---- store helpers ----

// The company's fields as a bundle carries them: a regime never written
// travels as a new company's.
std::string exportColumns() {
  // The columns follow the order of CompanyFields, and readCompanyRows finds values by that
  // position. Reordering here alone would put values in the wrong fields.
  std::string cols;
  for (const auto& f : CompanyFields()) {
    if (!cols.empty()) cols += ", ";
    cols += f.Key == "regimen" ? "COALESCE(regimen, '" + std::string(kDefaultRegimen) + "')"
                               : FieldColumn(f, Nulls::kFallback);
  }
  return cols;
}

}  // namespace

namespace rows {

// Every time stored in this form has the same zone and precision, so ordering the text orders the
// times. The queries that sort on updated_at depend on that. Fractions of a second are dropped.
std::string NowUTC(base::Clock& clock) {
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(clock.Now()), base::Zone::kUTC);
}

std::optional<base::SysTime> ParseTime(std::string_view text) {
  if (base::TrimSpace(text).empty()) return std::nullopt;
  auto t = base::ParseRFC3339(base::TrimSpace(text));
  if (!t) return std::nullopt;
  return *t;
}

// The incoming time in the stored form (UTC, whole seconds), or now.
std::string StoredTime(std::string_view incoming, base::Clock& clock) {
  // Brings any offset to UTC: 10:00:00.9 at -05:00 becomes 15:00:00. A blank or unreadable time
  // falls through to the present moment, so the result is always a usable time.
  if (auto t = ParseTime(incoming)) {
    return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(*t), base::Zone::kUTC);
  }
  return NowUTC(clock);
}

// Both ends count, so 2000 and 2100 are valid. The export uses it to leave out a company's year
// record and to set an out-of-range current year to 0.
bool ValidYear(int y) { return y >= 2000 && y <= 2100; }

// JSON text of a stored column as a value; text that does not parse (a
// damaged row) is shown as null rather than breaking the whole answer.
Json Embedded(const std::string& text) {
  // An empty column is answered before parsing and gives null, the same as damaged text, so
  // callers cannot tell the two apart.
  if (text.empty()) return nullptr;
  auto j = base::ParseJSON(text);
  if (!j) return nullptr;
  return std::move(*j);
}

// A seal in one text, as kept beside a carried secret.
std::string SealId(const BundleSeal& seal) {
  // sealFromId reads this text back, so the order and separator must change in both places
  // together. The derivation name is left out, as one is supported.
  return seal.Salt + "|" + std::to_string(seal.OpsLimit) + "|" + std::to_string(seal.MemLimit);
}

}  // namespace rows

// ---------------------------------------------------------------------------
// Records

Json WorkspaceSnapshot::ToJSON() const { return writeRecord(*this, kSnapshotMembers, /*changes=*/false); }

Json SavedViewRecord::ToJSON() const { return writeRecord(*this, kViewMembers); }

// companies and snapshots are written even when empty, so they are present as lists in every
// bundle. Views and deletions appear only when there are some, and the seal only when one is set;
// the reader accepts all of these as absent.
Json AccountWorkspaceBundle::ToJSON() const {
  Json j = Json::object();
  j["account_username"] = AccountUsername;
  // Written only when true. An absent key leaves the reader's default.
  if (Authoritative) j["authoritative"] = true;
  Json companies = Json::array();
  for (const auto& c : Companies) companies.push_back(writeCompany(c));
  j["companies"] = std::move(companies);
  j["snapshots"] = writeList(Snapshots, kSnapshotMembers);
  if (!SavedViews.empty()) j["saved_views"] = writeList(SavedViews, kViewMembers);
  j["synced_at"] = SyncedAt;
  if (Seal) j["secrets_seal"] = writeRecord(*Seal, kSealMembers);
  if (!DeletedCompanies.empty()) j["deleted_companies"] = writeList(DeletedCompanies, kDeletionMembers);
  return j;
}

// ---------------------------------------------------------------------------
// Reading and validating

Result<AccountWorkspaceBundle> ParseWorkspaceBundle(const Json& j, std::string_view expected_account,
                                                    const BundleLimits& limits) {
  // Member lookups need an object, so any other JSON value is refused before them.
  if (!j.is_object())
    return Fail(base::ErrorKind::kInvalidInput, std::string(kInvalidBundle) + "se esperaba un objeto JSON");
  AccountWorkspaceBundle b;
  Reader rd;
  rd.str(j, "account_username", b.AccountUsername);
  rd.boolean(j, "authoritative", b.Authoritative);
  rd.str(j, "synced_at", b.SyncedAt);
  // The calls from here run even after a refusal, since Reader keeps the first and readList then
  // reads no elements. One check after the last of them is enough.
  readList(rd, j, "companies", limits.companies, "", b.Companies,
           [&](const Json& o, CloudCompanyRecord& c) { readCompany(rd, o, limits, c); });
  readRecords(rd, j, "snapshots", limits.snapshots, "", b.Snapshots, kSnapshotMembers);
  readRecords(rd, j, "saved_views", limits.views, "", b.SavedViews, kViewMembers);
  readRecords(rd, j, "deleted_companies", limits.deletions, "", b.DeletedCompanies, kDeletionMembers);
  if (!rd.err.ok()) return Fail(rd.err);

  if (auto it = j.find("secrets_seal"); it != j.end() && !it->is_null()) {
    if (!it->is_object())
      return Fail(base::ErrorKind::kInvalidInput, std::string(kInvalidBundle) + "secrets_seal: se esperaba un objeto");
    rd.where = "secrets_seal.";
    // The seal is created before it is read because its two counts are required: a seal without
    // opslimit or memlimit is refused, not given zeros.
    readRecord(rd, *it, kSealMembers, b.Seal.emplace());
    if (!rd.err.ok()) return Fail(rd.err);
  }

  // Runs on the finished structs, adding the account and seal checks to the count limits already
  // applied while reading. It can also be called for a bundle that did not come from JSON.
  QV_TRY(ValidateWorkspaceBundle(b, expected_account, limits));
  return b;
}

Status ValidateWorkspaceBundle(const AccountWorkspaceBundle& b, std::string_view expected_account,
                               const BundleLimits& limits) {
  auto bad = [](const std::string& where, std::string_view why) -> Status {
    return Fail(base::ErrorKind::kInvalidInput, std::string(kInvalidBundle) + where + ": " + std::string(why));
  };

  // A mismatch is refused only when both sides name an account: a blank expected account or a
  // blank one in the bundle passes. Names are compared normalised, so another spelling of the same
  // account is accepted.
  if (!expected_account.empty() && !base::TrimSpace(b.AccountUsername).empty() &&
      NormalizeAccount(b.AccountUsername) != NormalizeAccount(expected_account)) {
    return bad("account_username", "el paquete es de otra cuenta");
  }
  if (b.Companies.size() > limits.companies) return bad("companies", "demasiados registros");
  if (b.Snapshots.size() > limits.snapshots) return bad("snapshots", "demasiados registros");
  if (b.SavedViews.size() > limits.views) return bad("saved_views", "demasiados registros");
  if (b.DeletedCompanies.size() > limits.deletions) return bad("deleted_companies", "demasiados registros");

  // Record by record the merge skips or normalises what it cannot use;
  // here only the counts, which bound what a merge may write.
  for (std::size_t i = 0; i < b.Companies.size(); ++i) {
    // Exercises and declarations have limits per company, separate from the limit on the number of
    // companies. A refusal names the company by index, such as \"companies[4].declarations\".
    const auto& c = b.Companies[i];
    const std::string w = indexed("companies", i);
    if (c.Exercises.size() > limits.exercisesPerCompany) return bad(w + "exercises", "demasiados registros");
    if (c.Declarations.size() > limits.declarationsPerCompany) return bad(w + "declarations", "demasiados registros");
  }
  // A bundle without a seal is valid. One with a seal must name the known derivation and a salt
  // that decodes to exactly crypto_pwhash_SALTBYTES bytes, the length the derivation takes.
  if (b.Seal) {
    if (b.Seal->Kdf != kKdfName) return bad("secrets_seal.kdf", "derivación desconocida");
    auto salt = fromBase64(b.Seal->Salt);
    if (!salt || salt->size() != crypto_pwhash_SALTBYTES) return bad("secrets_seal.salt", "sal inválida");
  }
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Bundle key

BundleKeyParams DefaultBundleKeyParams() {
  // Both numbers enter the derivation and the seal. Changing them gives a different key for the
  // same password, and secrets sealed before would no longer open with it.
  return BundleKeyParams{crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

// sodium_memzero is used because an ordinary fill of memory about to be freed may be removed as
// having no effect. The key is thus wiped when its last owner lets go.
BundleKey::~BundleKey() { sodium_memzero(key_.data(), key_.size()); }

// Derives the key in two steps: the normalised account is hashed into a salt, then Argon2id
// stretches the password with it. This is slow and memory-hungry by design, so it should run
// outside any lock.
Result<std::shared_ptr<const BundleKey>> BundleKey::Derive(std::string_view account, std::string_view password,
                                                           BundleKeyParams params) {
  if (!ensureSodium()) return Fail(base::ErrorKind::kInternal, "no se pudo iniciar la criptografía");
  const std::string acct = NormalizeAccount(account);
  // The salt is fixed per account (and carried in the bundle), so the same
  // password gives the same key on each of the account's machines.
  const std::string label = "quorvane/workspace-bundle/v1\x1f" + acct;
  std::array<std::uint8_t, crypto_pwhash_SALTBYTES> salt{};
  // No key is passed, so this is a plain hash of the label, cut to the salt's length. Any change
  // to the label changes every derived key.
  crypto_generichash(salt.data(), salt.size(), reinterpret_cast<const unsigned char*>(label.data()), label.size(),
                     nullptr, 0);
  std::shared_ptr<BundleKey> k(new BundleKey());
  // libsodium fails here mainly when it cannot get the memory that memLimit asks for. The
  // unfinished key is then released and its destructor wipes it.
  if (crypto_pwhash(k->key_.data(), k->key_.size(), password.data(), password.size(), salt.data(), params.opsLimit,
                    static_cast<std::size_t>(params.memLimit), crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Fail(base::ErrorKind::kInternal, "no se pudo derivar la llave del paquete de trabajo");
  }
  k->account_ = acct;
  // The seal holds what is needed to derive the key again except the password, and exporting
  // compares it to tell which secrets belong to the same key.
  k->seal_ = BundleSeal{std::string(kKdfName), toBase64(salt.data(), salt.size()), params.opsLimit, params.memLimit};
  return std::shared_ptr<const BundleKey>(std::move(k));
}

namespace {
// Builds the data a sealed secret is bound to. Moved to another account, RUC or field it will not
// open, though the key is right. The separator keeps neighbours apart: \"ab\" with \"c\" and \"a\"
// with \"bc\" give different texts. The RUC is trimmed so that stray spaces do not matter.
std::string secretAD(std::string_view account, std::string_view ruc, std::string_view field) {
  std::string ad = "quorvane-bundle-secret/v1";
  for (std::string_view part : {account, base::TrimSpace(ruc), field}) {
    ad.push_back('\x1f');
    ad.append(part);
  }
  return ad;
}
}  // namespace

Result<std::string> BundleKey::SealSecret(std::string_view ruc, std::string_view field, std::string_view plain) const {
  if (!ensureSodium()) return Fail(base::ErrorKind::kInternal, "no se pudo iniciar la criptografía");
  const std::string ad = secretAD(account_, ruc, field);
  // The layout is nonce, ciphertext, tag. Five bytes of plain text take 24 + 5 + 16 = 45 bytes,
  // which become 60 characters of base64 after the prefix.
  std::vector<std::uint8_t> out(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plain.size() +
                                crypto_aead_xchacha20poly1305_ietf_ABYTES);
  // A new random nonce for each call: reusing one under the same key would break the cipher's
  // secrecy. Sealing the same text twice therefore gives different results, so sealed values
  // cannot be compared to see whether a secret changed.
  randombytes_buf(out.data(), crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  unsigned long long clen = 0;
  // The nonce is read from the start of the buffer while the ciphertext is written just after it,
  // so one block holds everything needed to open it except the key and the bound data.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &clen,
                                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                             reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
                                             out.data(), key_.data());
  out.resize(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + clen);
  return std::string(kSealPrefix) + toBase64(out.data(), out.size());
}

Result<std::string> BundleKey::OpenSecret(std::string_view ruc, std::string_view field, std::string_view sealed) const {
  if (!sealed.starts_with(kSealPrefix)) return Fail(base::ErrorKind::kInvalidInput, "secreto sin sellar");
  auto raw = fromBase64(sealed.substr(kSealPrefix.size()));
  constexpr std::size_t overhead =
      crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES;
  // This also guards the subtraction below: with fewer than 40 bytes the size of plain would wrap
  // round. Exactly 40 is accepted, being a sealed empty text.
  if (!raw || raw->size() < overhead) return Fail(base::ErrorKind::kInvalidInput, "secreto sellado inválido");
  const std::string ad = secretAD(account_, ruc, field);
  std::string plain(raw->size() - overhead, '\0');
  unsigned long long plen = 0;
  // The tag is checked as part of decryption. A wrong key, an altered byte or another account, RUC
  // or field all end in the same refusal, with no way to tell which it was.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
                                                 raw->data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
                                                 raw->size() - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
                                                 reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                                 raw->data(), key_.data()) != 0) {
    return Fail(base::ErrorKind::kInvalidInput, "el secreto no abre con esta llave");
  }
  plain.resize(plen);
  return plain;
}

Status BundleKeyring::Set(std::string_view account, std::string_view password) {
  // The slow derivation runs before Put takes the lock, so other threads can still fetch keys
  // meanwhile. If it fails, the account's earlier key stays in place.
  QV_ASSIGN_OR_RETURN(auto k, BundleKey::Derive(account, password, params_));
  Put(std::move(k));
  return base::Ok();
}

void BundleKeyring::Put(std::shared_ptr<const BundleKey> key) {
  if (!key) return;
  base::MutexLock lk(mu_);
  // std::move is just a cast here, so Account() is read before the assignment takes the pointer
  // over. A replaced key lives on for callers still holding it.
  keys_[key->Account()] = std::move(key);
}

// Removes the ring's share of the key. Anyone who got it earlier keeps a working copy of the
// pointer, and the bytes are wiped when the last one is released.
void BundleKeyring::Forget(std::string_view account) {
  base::MutexLock lk(mu_);
  keys_.erase(NormalizeAccount(account));
}

// Returns shared ownership, so the key stays valid after the lock is released even if the account
// is forgotten at once. Null means no key is held, which the export accepts: it then sends no
// secret of its own.
std::shared_ptr<const BundleKey> BundleKeyring::Get(std::string_view account) const {
  base::MutexLock lk(mu_);
  auto it = keys_.find(NormalizeAccount(account));
  return it == keys_.end() ? nullptr : it->second;
}

BundleKeyring& DefaultBundleKeyring() {
  // Created at the first call and shared by SetBundleKey and ForgetBundleKey, so a key set through
  // one is the key the other removes.
  static BundleKeyring ring;
  return ring;
}

Status SetBundleKey(std::string_view account, std::string_view password) {
  return DefaultBundleKeyring().Set(account, password);
}

void ForgetBundleKey(std::string_view account) { DefaultBundleKeyring().Forget(account); }

// ---------------------------------------------------------------------------
// Snapshots and views

std::string NormalizeSnapshotPeriod(std::string_view period, std::chrono::system_clock::time_point now) {
  // Keeps the first six bytes of the normalised period, the year and month, without splitting a
  // character. If nothing is left, the current month is used: year 2031 and month 3 give
  // \"203103\".
  std::string p(cutUTF8(base::NormalizePeriod(period), 6));
  if (!p.empty()) return p;
  // The month is the machine's local one, not UTC. Around midnight on the last day of a month the
  // two can differ, and the result belongs to the month the user sees.
  const base::LocalTime l = base::MachineLocalTime(now);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d", l.year, l.month);
  return buf;
}

namespace rows {

// Saves and lookups both build their key here, so that different spellings reach the same row. A
// blank period depends on the clock: saved in one month and looked up in the next without a
// period, a result is not found.
SnapshotKey MakeSnapshotKey(base::Clock& clock, std::string_view account, std::string_view ruc, std::string_view period,
                            std::string_view module_key) {
  SnapshotKey k;
  k.account = NormalizeAccount(account);
  k.ruc = base::Trim(ruc);
  if (k.ruc.empty()) k.ruc = "00000000000";
  k.period = NormalizeSnapshotPeriod(period, clock.Now());
  // The module may come out empty. SaveModuleSnapshotEncoded refuses that, while
  // ListModuleSnapshots passes an empty one on purpose and ignores it.
  k.module = base::ToUpperASCII(base::TrimSpace(module_key));
  return k;
}

// exportSnapshots builds the same \"period|module\" text to find a result's change. If the form
// changed only here, exported results would lose their change times.
std::string SnapshotRecordKey(const SnapshotKey& k) { return k.period + "|" + k.module; }

WorkspaceSnapshot ReadSnapshot(db::Stmt& st) {
  // Positions follow kSnapshotColumns. The change times and device are not in this table and stay
  // empty until the export fills them.
  return WorkspaceSnapshot{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5), st.Text(6)};
}

// Writes the row, its payload and its change as one unit, so that a result is not left with an
// empty payload or without its change. The ON CONFLICT key is the normalised one from
// MakeSnapshotKey.
Status UpsertSnapshot(db::Database& d, const base::Context& ctx, const SnapshotKey& k, const base::TextPieces& payload,
                      std::string_view device, std::string_view updated_at, const RecordChange& change, bool own) {
  QV_ASSIGN_OR_RETURN(auto lease, d.Acquire(ctx));
  // tx is empty when the caller already has a transaction open. Its commit then decides for this
  // write too, which lets a merge save many results together.
  QV_ASSIGN_OR_RETURN(std::optional<db::Tx> tx, lease.BeginUnlessInside());
  // The text is written in place once its row is: bound, a long result
  // would be held a second time in SQLite's record of the row.
  QV_TRY(lease.Exec(
      "INSERT INTO workspace_module_snapshots (account_username, ruc, period, module_key, source_device, updated_at, "
      "payload_json) VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(account_username, ruc, period, module_key) DO UPDATE SET payload_json = excluded.payload_json, "
      "source_device = excluded.source_device, updated_at = excluded.updated_at",
      k.account, k.ruc, k.period, k.module, device, updated_at,
      db::ZeroBlob{static_cast<std::int64_t>(payload.size())}));
  std::int64_t row = 0;
  {
    // The rowid is queried because SQLite's last insert id does not change when the upsert updates
    // an existing row. The enclosing block ends this query before the payload is written.
    QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT rowid FROM workspace_module_snapshots WHERE account_username = ? "
                                             "AND ruc = ? AND period = ? AND module_key = ?",
                                             k.account, k.ruc, k.period, k.module));
    QV_ASSIGN_OR_RETURN(bool found, st.Next());
    if (!found) return Fail(base::ErrorKind::kInternal, "resultado del módulo no guardado");
    row = st.Int(0);
  }
  // Writing in place cannot change a blob's length, so the zeros reserved above must be exactly
  // payload.size() bytes.
  QV_TRY(lease.WriteInPlace("workspace_module_snapshots", "payload_json", row, payload));
  if (own) {
    QV_TRY(NoteOwnRecordChange(lease, k.account, k.ruc, kSnapshotRecord, SnapshotRecordKey(k), change.ChangedAt));
  } else {
    QV_TRY(WriteRecordChange(lease, k.account, k.ruc, kSnapshotRecord, SnapshotRecordKey(k), change));
  }
  // Every earlier return leaves without this commit, so the reserved zeros are rolled back along
  // with the rest.
  if (tx) QV_TRY(tx->Commit());
  return base::Ok();
}

// Overwrites an existing view whatever its updated_at. A caller that must not replace a newer view
// has to compare the times first. One statement does the work, so no transaction is opened.
Status UpsertView(db::Database& d, const base::Context& ctx, const ViewKey& k, std::string_view name,
                  std::string_view type, std::string_view config, std::string_view updated_at) {
  QV_ASSIGN_OR_RETURN(auto lease, d.Acquire(ctx));
  QV_TRY(lease.Exec(
      "INSERT INTO workspace_saved_views (account_username, module_key, view_id, view_name, view_type, config_json, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(account_username, module_key, view_id) DO UPDATE SET "
      "view_name = excluded.view_name, view_type = excluded.view_type, config_json = excluded.config_json, "
      "updated_at = excluded.updated_at",
      k.account, k.module, k.id, name, type, config, updated_at));
  return base::Ok();
}

bool ViewFields(std::string_view account, std::string_view module_key, std::string_view view_id,
                std::string_view view_name, std::string_view view_type, const Json* config, ViewKey& k,
                std::string& name, std::string& type, std::string& cfg) {
  k.account = NormalizeAccount(account);
  k.module = base::ToUpperASCII(base::TrimSpace(module_key));
  k.id = base::Trim(view_id);
  // On false, k is already filled but name, type and cfg are untouched, so the caller must not go
  // on with them.
  if (k.module.empty() || k.id.empty()) return false;
  name = base::Trim(view_name);
  if (name.empty()) name = k.id;
  type = base::ToLowerASCII(base::TrimSpace(view_type));
  if (type.empty()) type = "table";
  cfg = config == nullptr ? std::string() : base::EncodeJSON(*config);
  // No config, an empty one and a JSON null are all stored as an empty object, so the column holds
  // an object in each of these cases.
  if (cfg.empty() || cfg == "null") cfg = "{}";
  return true;
}
}  // namespace rows

WorkspaceStore::WorkspaceStore(std::shared_ptr<Store> store) : store_(std::move(store)) {}

Status WorkspaceStore::SaveModuleSnapshot(const base::Context& ctx, std::string_view account, std::string_view ruc,
                                          std::string_view period, std::string_view module_key,
                                          std::string_view source_device, const Json& payload) {
  return SaveModuleSnapshotEncoded(ctx, account, ruc, period, module_key, source_device, base::EncodeJSON(payload));
}

Status WorkspaceStore::SaveModuleSnapshotEncoded(const base::Context& ctx, std::string_view account,
                                                 std::string_view ruc, std::string_view period,
                                                 std::string_view module_key, std::string_view source_device,
                                                 const base::TextPieces& encoded) {
  if (!store_ || !store_->DB()) return Fail(base::ErrorKind::kInternal, "almacenamiento no inicializado");
  base::Clock& clock = *store_->TimeSource();
  const SnapshotKey k = MakeSnapshotKey(clock, account, ruc, period, module_key);
  if (k.module.empty()) return Fail(base::ErrorKind::kInvalidInput, "module_key requerido");
  std::string device = base::Trim(source_device);
  if (device.empty()) device = "desktop";
  // Two times are stored: updated_at in whole seconds on the row, and the edit's own change time
  // in the record changes. Being an edit made here, only the change time is handed on; the two
  // blank texts are not used.
  return UpsertSnapshot(*store_->DB(), ctx, k, encoded, device, NowUTC(clock),
                        RecordChange{FieldChangeTime(clock), "", ""}, /*own=*/true);
}

Result<WorkspaceSnapshot> WorkspaceStore::GetModuleSnapshot(const base::Context& ctx, std::string_view account,
                                                            std::string_view ruc, std::string_view period,
                                                            std::string_view module_key) {
  // Without storage the answer is the same as for a missing row, so a caller has one case to
  // handle.
  if (!store_ || !store_->DB()) return Fail(ErrNotFound());
  const SnapshotKey k = MakeSnapshotKey(*store_->TimeSource(), account, ruc, period, module_key);
  QV_ASSIGN_OR_RETURN(auto lease, store_->DB()->Acquire(ctx));
  // The account is compared in lower case, while the table's key is the exact text. Rows that
  // differ only in the account's capitals can therefore both match, and the newest is taken.
  QV_ASSIGN_OR_RETURN(auto st, lease.Query(std::string(kSnapshotColumns) +
                                               "WHERE LOWER(account_username) = ? AND ruc = ? AND "
                                               "period = ? AND module_key = ? ORDER BY updated_at DESC LIMIT 1",
                                           k.account, k.ruc, k.period, k.module));
  QV_ASSIGN_OR_RETURN(auto row, st.Next());
  if (!row) return Fail(ErrNotFound());
  return ReadSnapshot(st);
}

Result<std::vector<WorkspaceSnapshot>> WorkspaceStore::ListModuleSnapshots(const base::Context& ctx,
                                                                           std::string_view account,
                                                                           std::string_view ruc,
                                                                           std::string_view period) {
  std::vector<WorkspaceSnapshot> out;
  // No storage gives an empty list, not an error, unlike the saving methods.
  if (!store_ || !store_->DB()) return out;
  const SnapshotKey k = MakeSnapshotKey(*store_->TimeSource(), account, ruc, period, "");
  QV_ASSIGN_OR_RETURN(auto lease, store_->DB()->Acquire(ctx));
  QV_ASSIGN_OR_RETURN(
      auto st, lease.Query(std::string(kSnapshotColumns) +
                               "WHERE LOWER(account_username) = ? AND ruc = ? AND period = ? ORDER BY updated_at DESC",
                           k.account, k.ruc, k.period));
  std::vector<std::string> seen;
  for (;;) {
    QV_ASSIGN_OR_RETURN(auto row, st.Next());
    if (!row) break;
    WorkspaceSnapshot s = ReadSnapshot(st);
    // Rows arrive newest first, so the first one seen for a module is kept and older ones, from
    // another capitalisation of the account, are passed over.
    if (std::find(seen.begin(), seen.end(), s.ModuleKey) != seen.end()) continue;
    seen.push_back(s.ModuleKey);
    out.push_back(std::move(s));
  }
  return out;
}

Status WorkspaceStore::SaveWorkspaceView(const base::Context& ctx, std::string_view account,
                                         std::string_view module_key, std::string_view view_id,
                                         std::string_view view_name, std::string_view view_type, const Json* config) {
  if (!store_ || !store_->DB()) return Fail(base::ErrorKind::kInternal, "almacenamiento no inicializado");
  ViewKey k;
  std::string name, type, cfg;
  if (!ViewFields(account, module_key, view_id, view_name, view_type, config, k, name, type, cfg)) {
    return Fail(base::InputError("Indique el módulo y el identificador de la vista que desea guardar"));
  }
  return UpsertView(*store_->DB(), ctx, k, name, type, cfg, NowUTC(*store_->TimeSource()));
}

Result<std::vector<SavedViewRecord>> WorkspaceStore::ListWorkspaceViews(const base::Context& ctx,
                                                                        std::string_view account,
                                                                        std::string_view module_key) {
  std::vector<SavedViewRecord> out;
  if (!store_ || !store_->DB()) return out;
  const std::string acct = NormalizeAccount(account);
  const std::string mod = base::ToUpperASCII(base::TrimSpace(module_key));
  QV_ASSIGN_OR_RETURN(auto lease, store_->DB()->Acquire(ctx));
  constexpr const char* cols =
      "SELECT account_username, module_key, view_id, view_name, view_type, config_json, updated_at "
      "FROM workspace_saved_views WHERE LOWER(account_username) = ? ";
  // A blank module lists the views of all modules, grouped by module; the export relies on this.
  // Within a module the oldest update comes first.
  QV_ASSIGN_OR_RETURN(
      auto st, mod.empty() ? lease.Query(std::string(cols) + "ORDER BY module_key ASC, updated_at ASC", acct)
                           : lease.Query(std::string(cols) + "AND module_key = ? ORDER BY updated_at ASC", acct, mod));
  for (;;) {
    QV_ASSIGN_OR_RETURN(auto row, st.Next());
    if (!row) break;
    out.push_back(SavedViewRecord{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5), st.Text(6)});
  }
  return out;
}

Status WorkspaceStore::DeleteWorkspaceView(const base::Context& ctx, std::string_view account,
                                           std::string_view module_key, std::string_view view_id) {
  if (!store_ || !store_->DB()) return Fail(base::ErrorKind::kInternal, "almacenamiento no inicializado");
  QV_ASSIGN_OR_RETURN(auto lease, store_->DB()->Acquire(ctx));
  // The module and id are normalised as ViewFields does when saving, or the view would not be
  // found. Deleting a view that does not exist also returns Ok.
  QV_TRY(lease.Exec(
      "DELETE FROM workspace_saved_views WHERE LOWER(account_username) = ? AND module_key = ? AND view_id = ?",
      NormalizeAccount(account), base::ToUpperASCII(base::TrimSpace(module_key)), base::Trim(view_id)));
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Export

namespace {

// A company row of the account as the export reads it.
struct ExportRow {
  // The row's id on this device, used to look up its changes, years and marks. It stays out of the
  // bundle, because another device numbers its rows differently. sealed holds the credentials as
  // stored here, not yet under the bundle's key.
  std::int64_t id = 0;
  CloudCompanyRecord rec;
  SealedFields sealed;
};

// Reads every row into memory and gives the connection back before returning. The later steps
// acquire their own connection for each company, which would otherwise overlap this query.
Result<std::vector<ExportRow>> readCompanyRows(db::Database& d, const base::Context& ctx, const std::string& account) {
  std::vector<ExportRow> rows;
  QV_ASSIGN_OR_RETURN(auto lease, d.Acquire(ctx));
  QV_ASSIGN_OR_RETURN(auto st,
                      lease.Query("SELECT id, " + exportColumns() + ", COALESCE(updated_at, '') FROM companies WHERE " +
                                      kAccountMatch + " ORDER BY id ASC",
                                  account));
  for (;;) {
    QV_ASSIGN_OR_RETURN(auto row, st.Next());
    if (!row) break;
    ExportRow r;
    r.id = st.Int(0);
    ReadCompanyFields(st, 1, r.rec, r.sealed);
    // Column 0 is the id and the fields follow, so updated_at comes after them: with 20 fields it
    // is column 21.
    r.rec.UpdatedAt = st.Text(1 + static_cast<int>(CompanyFields().size()));
    rows.push_back(std::move(r));
  }
  return rows;
}

// Secrets go out only sealed with the account's key; one that does not
// open on this machine, or any without a key, stays out.
void sealSecrets(const ExportRow& r, const secrets::Protector& protector, const BundleKey* key, CloudCompanyRecord& c) {
  for (const auto& f : CompanyFields()) {
    if (!f.Secret()) continue;
    auto stored = r.sealed.find(f.Key);
    // Without a key, or with nothing stored, the field is not set. exportFieldChanges may still
    // fill it with a carried value.
    if (key == nullptr || stored == r.sealed.end() || !stored->second || stored->second->empty()) continue;
    auto plain = protector.Decrypt(*stored->second);
    if (!plain || plain->empty()) continue;
    auto sealed = key->SealSecret(c.RUC, f.Key, *plain);
    // The plain credential is wiped right after sealing, before the result is looked at, so it
    // does not linger in freed memory even when sealing failed.
    sodium_memzero(plain->data(), plain->size());
    if (sealed) c.*f.Text = std::move(*sealed);
  }
}

// Each field's change; a field never written since fields had times counts
// as changed with the row. Credentials pulled sealed under a key this
// device lacks travel on as they came: a push never drops them from the
// account's copy.
void exportFieldChanges(db::Database& d, const base::Context& ctx, std::int64_t id, AccountWorkspaceBundle& b,
                        CloudCompanyRecord& c) {
  // If the changes cannot be read the map stays empty, and each field then takes the row's own
  // time below.
  FieldChanges changes;
  if (auto lease = d.Acquire(ctx)) {
    if (auto read = ReadFieldChanges(*lease, id)) changes = std::move(*read);
  }
  for (const auto& f : SyncedFields()) {
    auto it = changes.find(f.Key);
    if (it == changes.end()) {
      // With no row time either, the field goes out without an entry, so that no blank time is
      // presented as a change.
      if (!c.UpdatedAt.empty()) c.FieldChanges[std::string(f.Key)] = CloudFieldChange{c.UpdatedAt, ""};
      continue;
    }
    c.FieldChanges[std::string(f.Key)] = CloudFieldChange{it->second.ChangedAt, it->second.SeenAt};
  }
  for (auto [key, out] : {std::pair<std::string_view, std::string*>{"clave_sol", &c.SOLPassword},
                          {"client_secret", &c.ClientSecret},
                          {"cpe_client_secret", &c.CpeClientSecret}}) {
    auto it = changes.find(key);
    // A value sealed just before takes precedence, so this must run after sealSecrets: it fills
    // only what that step left empty.
    if (!out->empty() || it == changes.end() || it->second.Carried.empty()) continue;
    auto carriedSeal = sealFromId(it->second.CarriedSeal);
    if (!carriedSeal) continue;
    // A bundle has room for one seal. With no key of our own, the first carried secret sets it,
    // and later ones go along only if theirs is equal. With a key, the seal is set before the loop
    // over companies and a secret under another seal stays out.
    if (!b.Seal) b.Seal = *carriedSeal;
    if (*b.Seal == *carriedSeal) *out = it->second.Carried;
  }
}

// The company's years and declaration marks, with when each last changed
// and where; rows a bundle reader would skip or change stay home.
void exportRecords(Store& store, const base::Context& ctx, std::int64_t id, const std::string& account,
                   CloudCompanyRecord& c) {
  db::Database& d = *store.DB();
  RecordChanges records;
  if (auto lease = d.Acquire(ctx)) {
    if (auto read = ReadRecordChanges(*lease, account, c.RUC)) records = std::move(*read);
  }
  // The pointer refers into records, which is not changed after it is loaded. Null means no change
  // was noted, and the record then travels with blank change times.
  auto changeOf = [&](std::string_view record, const std::string& key) -> const RecordChange* {
    auto it = records.find(std::pair<std::string, std::string>{std::string(record), key});
    return it == records.end() ? nullptr : &it->second;
  };
  for (const auto& e : store.ListExercises(ctx, id, c.Ejercicio, c.PlanContable)) {
    if (!ValidYear(e.Ejercicio)) continue;
    CloudExerciseRecord x{c.RUC, e.Ejercicio, e.PlanContable, e.CreatedAt, "", ""};
    if (const RecordChange* ch = changeOf(kYearRecord, std::to_string(e.Ejercicio))) {
      x.ChangedAt = ch->ChangedAt;
      x.Device = ch->Device;
    }
    c.Exercises.push_back(std::move(x));
  }
  auto lease = d.Acquire(ctx);
  if (!lease) return;
  auto st = lease->Query(
      "SELECT period, status, source, detail, updated_at FROM company_period_declarations WHERE company_id = ? "
      "ORDER BY period DESC",
      id);
  // A failed query or step ends the loop and keeps what was read so far. This function has no
  // result to report it with.
  while (st) {
    auto row = st->Next();
    if (!row || !*row) break;
    CloudDeclarationRecord m{c.RUC, st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->Text(4)};
    // The normalised form is only tested: the mark keeps the period as stored. Its change is
    // looked up by the normalised form further down.
    if (!base::ValidPeriod(base::NormalizePeriod(m.Period))) continue;
    const std::string status = base::ToUpperASCII(base::TrimSpace(m.Status));
    if (status != kPresentado && status != kPendiente) continue;
    // An unreadable time is blanked and the mark still goes out, since its status remains useful
    // without it.
    if (!ParseTime(m.UpdatedAt)) m.UpdatedAt.clear();
    if (const RecordChange* ch = changeOf(kDeclarationRecord, base::NormalizePeriod(m.Period))) {
      m.ChangedAt = ch->ChangedAt;
      m.SeenAt = ch->SeenAt;
      m.Device = ch->Device;
    }
    // Rows come latest period first, so past the limit it is the oldest periods that are left out.
    if (c.Declarations.size() < BundleLimits{}.declarationsPerCompany) c.Declarations.push_back(std::move(m));
  }
}

// The newest results, each with its change by RUC and "period|module".
void exportSnapshots(db::Database& d, const base::Context& ctx, AccountWorkspaceBundle& b) {
  // All the result changes are loaded in one query first, so that the loop over results needs no
  // further query for each row.
  std::map<std::pair<std::string, std::string>, RecordChange, std::less<>> resultChanges;
  if (auto lease = d.Acquire(ctx)) {
    auto st = lease->Query(
        "SELECT ruc, record_key, changed_at, seen_at, device FROM workspace_record_changes WHERE "
        "account_username = ? AND record = ?",
        b.AccountUsername, kSnapshotRecord);
    while (st) {
      auto row = st->Next();
      if (!row || !*row) break;
      resultChanges[{st->Text(0), st->Text(1)}] = RecordChange{st->Text(2), st->Text(3), st->Text(4)};
    }
  }
  auto lease = d.Acquire(ctx);
  if (!lease) return;
  auto st = lease->Query(std::string(kSnapshotColumns) + "WHERE LOWER(account_username) = ? ORDER BY updated_at DESC",
                         b.AccountUsername);
  // The limit counts accepted results. If ten of the newest rows are skipped, ten older ones take
  // their places.
  while (st && b.Snapshots.size() < kExportSnapshots) {
    auto row = st->Next();
    if (!row || !*row) break;
    WorkspaceSnapshot s = ReadSnapshot(*st);
    // Snapshots outside the company/period form (typed by hand in a query)
    // would be skipped elsewhere: they stay home.
    if (!base::Ruc::Parse(s.RUC) || !base::ValidPeriod(s.Period) || s.ModuleKey.empty()) continue;
    // Parsed just as a test. A damaged payload would otherwise be written as null and could stand
    // in for a good result elsewhere.
    if (!base::ParseJSON(s.Payload)) continue;
    if (auto it = resultChanges.find(std::pair<std::string, std::string>{s.RUC, s.Period + "|" + s.ModuleKey});
        it != resultChanges.end()) {
      s.ChangedAt = it->second.ChangedAt;
      s.SeenAt = it->second.SeenAt;
      s.Device = it->second.Device;
    }
    b.Snapshots.push_back(std::move(s));
  }
}

void exportDeletions(db::Database& d, const base::Context& ctx, AccountWorkspaceBundle& b) {
  auto lease = d.Acquire(ctx);
  if (!lease) return;
  auto st =
      lease->Query("SELECT ruc, deleted_at FROM company_deletions WHERE account_username = ? ORDER BY deleted_at DESC",
                   b.AccountUsername);
  while (st && b.DeletedCompanies.size() < BundleLimits{}.deletions) {
    auto row = st->Next();
    if (!row || !*row) break;
    // A deletion is weighed against other changes by its time, so one without a readable time is
    // left out. Newest come first, and the limit drops the oldest.
    if (!ParseTime(st->Text(1))) continue;
    b.DeletedCompanies.push_back(CloudDeletionRecord{st->Text(0), st->Text(1)});
  }
}

}  // namespace

Result<AccountWorkspaceBundle> WorkspaceStore::ExportAccountWorkspace(const base::Context& ctx,
                                                                      std::string_view account, const BundleKey* key) {
  if (!store_ || !store_->DB()) return Fail(base::ErrorKind::kInternal, "almacenamiento no disponible");
  db::Database& d = *store_->DB();
  AccountWorkspaceBundle b;
  b.AccountUsername = NormalizeAccount(account);
  b.Authoritative = true;
  b.SyncedAt = NowUTC(*store_->TimeSource());
  // A key derived for another account never seals this one's secrets.
  if (key != nullptr && key->Account() != b.AccountUsername) key = nullptr;
  // Set before the companies are read, because exportFieldChanges decides by it which carried
  // secrets may travel.
  if (key != nullptr) b.Seal = key->Seal();

  QV_ASSIGN_OR_RETURN(auto rows, readCompanyRows(d, ctx, b.AccountUsername));
  for (auto& r : rows) {
    CloudCompanyRecord& c = r.rec;
    // A row a bundle reader would skip (a RUC from before RUCs were
    // checked) stays home.
    if (!base::Ruc::Parse(c.RUC)) continue;
    // Cleared before the field changes are built, since they borrow this time: an unreadable one
    // would be copied into each field that has none of its own.
    if (!ParseTime(c.UpdatedAt)) c.UpdatedAt.clear();
    sealSecrets(r, *store_->CredentialProtector(), key, c);
    exportFieldChanges(d, ctx, r.id, b, c);
    exportRecords(*store_, ctx, r.id, b.AccountUsername, c);
    // Done after exportRecords, which passes the stored year to ListExercises. A bad year becomes
    // 0 and the company itself still goes out.
    if (!ValidYear(c.Ejercicio)) c.Ejercicio = 0;
    b.Companies.push_back(std::move(c));
  }
  exportSnapshots(d, ctx, b);
  // A failure to list views does not stop the export: the bundle goes without them. A failure to
  // read the companies, by contrast, ends it with an error.
  if (auto views = ListWorkspaceViews(ctx, b.AccountUsername, ""); views && !views->empty()) {
    for (auto& v : *views) {
      if (b.SavedViews.size() >= BundleLimits{}.views) break;
      if (!ParseTime(v.UpdatedAt)) v.UpdatedAt.clear();
      b.SavedViews.push_back(std::move(v));
    }
  }
  exportDeletions(d, ctx, b);
  return b;
}

// ---------------------------------------------------------------------------
// Clear

Status WorkspaceStore::ClearAccountWorkspace(const base::Context& ctx, std::string_view account) {
  // With no storage there is nothing to clear, so this counts as done.
  if (!store_ || !store_->DB()) return base::Ok();
  const std::string acct = NormalizeAccount(account);
  QV_ASSIGN_OR_RETURN(auto lease, store_->DB()->Acquire(ctx));
  // One transaction covers everything, so a failure part way leaves the account as it was and not
  // half cleared.
  QV_ASSIGN_OR_RETURN(auto tx, lease.Begin());
  std::vector<std::int64_t> ids;
  // The ids are gathered first, so that no query is still walking companies while the purge
  // removes its rows.
  if (auto st = tx.Query(std::string("SELECT id FROM companies WHERE ") + kAccountMatch + " ORDER BY id", acct)) {
    for (;;) {
      auto row = st->Next();
      if (!row || !*row) break;
      if (st->Int(0) >= 1) ids.push_back(st->Int(0));
    }
  }
  for (std::int64_t id : ids) {
    QV_TRY(store_->PurgeCompanyTx(ctx, tx, acct, id));  // the Tx rolls back
  }
  // The account's own tables are emptied after the companies, so rows the purge may leave in them
  // go too. The first two compare in lower case to catch accounts stored with capitals.
  QV_TRY(tx.Exec("DELETE FROM workspace_module_snapshots WHERE LOWER(account_username) = ?", acct));
  QV_TRY(tx.Exec("DELETE FROM workspace_saved_views WHERE LOWER(account_username) = ?", acct));
  QV_TRY(tx.Exec("DELETE FROM company_deletions WHERE account_username = ?", acct));
  QV_TRY(tx.Exec("DELETE FROM company_sync_replacements WHERE account_username = ?", acct));
  QV_TRY(tx.Exec("DELETE FROM workspace_record_changes WHERE account_username = ?", acct));
  return tx.Commit();
}

}  // namespace qv::company
