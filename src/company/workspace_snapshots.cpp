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

constexpr std::string_view kSealPrefix = "qvs1.";
constexpr std::string_view kKdfName = "argon2id13";
constexpr std::string_view kInvalidBundle = "paquete de trabajo inválido: ";
constexpr std::size_t kExportSnapshots = 300;

// The longest prefix of s of at most n bytes that does not split a UTF-8
// sequence.
std::string_view cutUTF8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// A seal from its one-text form (rows::SealId).
std::optional<BundleSeal> sealFromId(std::string_view id) {
  const auto parts = base::Split(id, "|");
  if (parts.size() != 3) return std::nullopt;
  BundleSeal s{std::string(kKdfName), parts[0], 0, 0};
  for (auto [text, out] :
       {std::pair<const std::string*, std::uint64_t*>{&parts[1], &s.OpsLimit}, {&parts[2], &s.MemLimit}}) {
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), *out);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  }
  return s;
}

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
  std::string where;
  Error err;

  bool fail(const std::string& field, std::string_view why) {
    if (err.ok()) err = Error::New(std::string(kInvalidBundle) + where + field + ": " + std::string(why));
    return false;
  }
  // The member reader's refusal, naming the member within the bundle.
  bool Read(const base::MemberReader& rd) {
    if (!rd.ok() && err.ok()) err = Error::New(std::string(kInvalidBundle) + rd.error());
    return rd.ok();
  }
  std::string Scope() const { return where.empty() ? where : where.substr(0, where.size() - 1); }
  bool str(const Json& o, const char* key, std::string& out) {
    return Read(base::MemberReader(o, Scope()).Text(key, out));
  }
  bool integer(const Json& o, const char* key, int& out) {
    std::int64_t v = out;
    if (!Read(base::MemberReader(o, Scope()).Int64(key, v))) return false;
    if (v < -1000000 || v > 1000000) return fail(key, "fuera de rango");
    out = static_cast<int>(v);
    return true;
  }
  bool boolean(const Json& o, const char* key, bool& out) {
    return Read(base::MemberReader(o, Scope()).Bool(key, out));
  }
  // An array member; null and absent read as empty. limit bounds the count.
  const Json* array(const Json& o, const char* key, std::size_t limit) {
    static const Json empty = Json::array();
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return &empty;
    if (!it->is_array()) {
      fail(key, "debe ser una lista");
      return nullptr;
    }
    if (it->size() > limit) {
      fail(key, "demasiados registros (" + std::to_string(it->size()) + ", máximo " + std::to_string(limit) + ")");
      return nullptr;
    }
    return &*it;
  }
};

std::string indexed(std::string_view list, std::size_t i) { return std::string(list) + "[" + std::to_string(i) + "]."; }

// A record's change keys, each only when known (bundles of earlier
// releases have none).
void putChange(Json& o, const std::string& changed, const std::string& seen, const std::string& device) {
  if (!changed.empty()) o["changed_at"] = changed;
  if (!seen.empty()) o["seen_at"] = seen;
  if (!device.empty()) o["device"] = device;
}

// ---- store helpers ----

// The company's fields as a bundle carries them: a regime never written
// travels as a new company's.
std::string exportColumns() {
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
  if (auto t = ParseTime(incoming)) {
    return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(*t), base::Zone::kUTC);
  }
  return NowUTC(clock);
}

bool ValidYear(int y) { return y >= 2000 && y <= 2100; }

// JSON text of a stored column as a value; text that does not parse (a
// damaged row) is shown as null rather than breaking the whole answer.
Json Embedded(const std::string& text) {
  if (text.empty()) return nullptr;
  auto j = base::ParseJSON(text);
  if (!j) return nullptr;
  return std::move(*j);
}

// A seal in one text, as kept beside a carried secret.
std::string SealId(const BundleSeal& seal) {
  return seal.Salt + "|" + std::to_string(seal.OpsLimit) + "|" + std::to_string(seal.MemLimit);
}

}  // namespace rows

// ---------------------------------------------------------------------------
// Records

Json WorkspaceSnapshot::ToJSON() const {
  Json j = Json::object();
  j["account_username"] = AccountUsername;
  j["ruc"] = RUC;
  j["period"] = Period;
  j["module_key"] = ModuleKey;
  j["payload"] = Embedded(Payload);
  j["source_device"] = SourceDevice;
  j["updated_at"] = UpdatedAt;
  return j;
}

Json SavedViewRecord::ToJSON() const {
  Json j = Json::object();
  j["account_username"] = AccountUsername;
  j["module_key"] = ModuleKey;
  j["view_id"] = ViewID;
  j["view_name"] = ViewName;
  j["view_type"] = ViewType;
  j["config"] = Embedded(Config);
  j["updated_at"] = UpdatedAt;
  return j;
}

Json AccountWorkspaceBundle::ToJSON() const {
  Json j = Json::object();
  j["account_username"] = AccountUsername;
  if (Authoritative) j["authoritative"] = true;
  Json companies = Json::array();
  for (const auto& c : Companies) {
    Json o = Json::object();
    PutCompanyFields(o, c, FieldSet::kBundle);
    o["updated_at"] = c.UpdatedAt;
    if (!c.FieldChanges.empty()) {
      Json fields = Json::object();
      for (const auto& [key, change] : c.FieldChanges) {
        Json f = Json::object();
        f["changed_at"] = change.ChangedAt;
        if (!change.SeenAt.empty()) f["seen_at"] = change.SeenAt;
        fields[key] = std::move(f);
      }
      o["field_changes"] = std::move(fields);
    }
    if (!c.Exercises.empty()) {
      Json list = Json::array();
      for (const auto& e : c.Exercises) {
        Json o = Json{
            {"ruc", e.RUC}, {"ejercicio", e.Ejercicio}, {"plan_contable", e.PlanContable}, {"created_at", e.CreatedAt}};
        putChange(o, e.ChangedAt, "", e.Device);
        list.push_back(std::move(o));
      }
      o["exercises"] = std::move(list);
    }
    if (!c.Declarations.empty()) {
      Json list = Json::array();
      for (const auto& d : c.Declarations) {
        Json o = Json{{"ruc", d.RUC},       {"period", d.Period}, {"status", d.Status},
                      {"source", d.Source}, {"detail", d.Detail}, {"updated_at", d.UpdatedAt}};
        putChange(o, d.ChangedAt, d.SeenAt, d.Device);
        list.push_back(std::move(o));
      }
      o["declarations"] = std::move(list);
    }
    companies.push_back(std::move(o));
  }
  j["companies"] = std::move(companies);
  Json snaps = Json::array();
  for (const auto& s : Snapshots) {
    Json o = s.ToJSON();
    putChange(o, s.ChangedAt, s.SeenAt, s.Device);
    snaps.push_back(std::move(o));
  }
  j["snapshots"] = std::move(snaps);
  if (!SavedViews.empty()) {
    Json views = Json::array();
    for (const auto& v : SavedViews) views.push_back(v.ToJSON());
    j["saved_views"] = std::move(views);
  }
  j["synced_at"] = SyncedAt;
  if (Seal) {
    j["secrets_seal"] =
        Json{{"kdf", Seal->Kdf}, {"salt", Seal->Salt}, {"opslimit", Seal->OpsLimit}, {"memlimit", Seal->MemLimit}};
  }
  if (!DeletedCompanies.empty()) {
    Json list = Json::array();
    for (const auto& d : DeletedCompanies) list.push_back(Json{{"ruc", d.RUC}, {"deleted_at", d.DeletedAt}});
    j["deleted_companies"] = std::move(list);
  }
  return j;
}

// ---------------------------------------------------------------------------
// Reading and validating

Result<AccountWorkspaceBundle> ParseWorkspaceBundle(const Json& j, std::string_view expected_account,
                                                    const BundleLimits& limits) {
  if (!j.is_object())
    return Fail(base::ErrorKind::kInvalidInput, std::string(kInvalidBundle) + "se esperaba un objeto JSON");
  AccountWorkspaceBundle b;
  Reader rd;
  rd.str(j, "account_username", b.AccountUsername);
  rd.boolean(j, "authoritative", b.Authoritative);
  rd.str(j, "synced_at", b.SyncedAt);
  if (!rd.err.ok()) return Fail(rd.err);

  if (const Json* list = rd.array(j, "companies", limits.companies)) {
    for (std::size_t i = 0; i < list->size() && rd.err.ok(); ++i) {
      const Json& o = (*list)[i];
      rd.where = indexed("companies", i);
      if (!o.is_object()) {
        rd.fail("", "se esperaba un objeto");
        break;
      }
      CloudCompanyRecord c;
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
      if (auto fc = o.find("field_changes"); fc != o.end() && !fc->is_null()) {
        if (!fc->is_object()) {
          rd.fail("field_changes", "se esperaba un objeto");
          break;
        }
        // Fields this version does not know are passed over.
        for (const auto& f : SyncedFields()) {
          auto it = fc->find(std::string(f.Key));
          if (it == fc->end() || it->is_null()) continue;
          if (!it->is_object()) {
            rd.fail("field_changes." + std::string(f.Key), "se esperaba un objeto");
            break;
          }
          CloudFieldChange change;
          rd.str(*it, "changed_at", change.ChangedAt);
          rd.str(*it, "seen_at", change.SeenAt);
          c.FieldChanges[std::string(f.Key)] = std::move(change);
        }
        if (!rd.err.ok()) break;
      }
      const std::string base = rd.where;
      if (const Json* ex = rd.array(o, "exercises", limits.exercisesPerCompany)) {
        for (std::size_t k = 0; k < ex->size() && rd.err.ok(); ++k) {
          rd.where = base + indexed("exercises", k);
          const Json& e = (*ex)[k];
          if (!e.is_object()) {
            rd.fail("", "se esperaba un objeto");
            break;
          }
          CloudExerciseRecord r;
          rd.str(e, "ruc", r.RUC);
          rd.integer(e, "ejercicio", r.Ejercicio);
          rd.str(e, "plan_contable", r.PlanContable);
          rd.str(e, "created_at", r.CreatedAt);
          rd.str(e, "changed_at", r.ChangedAt);
          rd.str(e, "device", r.Device);
          c.Exercises.push_back(std::move(r));
        }
      }
      rd.where = base;
      if (const Json* ds = rd.array(o, "declarations", limits.declarationsPerCompany)) {
        for (std::size_t k = 0; k < ds->size() && rd.err.ok(); ++k) {
          rd.where = base + indexed("declarations", k);
          const Json& e = (*ds)[k];
          if (!e.is_object()) {
            rd.fail("", "se esperaba un objeto");
            break;
          }
          CloudDeclarationRecord r;
          rd.str(e, "ruc", r.RUC);
          rd.str(e, "period", r.Period);
          rd.str(e, "status", r.Status);
          rd.str(e, "source", r.Source);
          rd.str(e, "detail", r.Detail);
          rd.str(e, "updated_at", r.UpdatedAt);
          rd.str(e, "changed_at", r.ChangedAt);
          rd.str(e, "seen_at", r.SeenAt);
          rd.str(e, "device", r.Device);
          c.Declarations.push_back(std::move(r));
        }
      }
      b.Companies.push_back(std::move(c));
    }
  }
  if (!rd.err.ok()) return Fail(rd.err);
  rd.where.clear();

  if (const Json* list = rd.array(j, "snapshots", limits.snapshots)) {
    for (std::size_t i = 0; i < list->size() && rd.err.ok(); ++i) {
      const Json& o = (*list)[i];
      rd.where = indexed("snapshots", i);
      if (!o.is_object()) {
        rd.fail("", "se esperaba un objeto");
        break;
      }
      WorkspaceSnapshot s;
      rd.str(o, "account_username", s.AccountUsername);
      rd.str(o, "ruc", s.RUC);
      rd.str(o, "period", s.Period);
      rd.str(o, "module_key", s.ModuleKey);
      rd.str(o, "source_device", s.SourceDevice);
      rd.str(o, "updated_at", s.UpdatedAt);
      rd.str(o, "changed_at", s.ChangedAt);
      rd.str(o, "seen_at", s.SeenAt);
      rd.str(o, "device", s.Device);
      if (auto it = o.find("payload"); it != o.end()) s.Payload = base::EncodeJSON(*it);
      b.Snapshots.push_back(std::move(s));
    }
  }
  if (!rd.err.ok()) return Fail(rd.err);
  rd.where.clear();

  if (const Json* list = rd.array(j, "saved_views", limits.views)) {
    for (std::size_t i = 0; i < list->size() && rd.err.ok(); ++i) {
      const Json& o = (*list)[i];
      rd.where = indexed("saved_views", i);
      if (!o.is_object()) {
        rd.fail("", "se esperaba un objeto");
        break;
      }
      SavedViewRecord v;
      rd.str(o, "account_username", v.AccountUsername);
      rd.str(o, "module_key", v.ModuleKey);
      rd.str(o, "view_id", v.ViewID);
      rd.str(o, "view_name", v.ViewName);
      rd.str(o, "view_type", v.ViewType);
      rd.str(o, "updated_at", v.UpdatedAt);
      if (auto it = o.find("config"); it != o.end() && !it->is_null()) v.Config = base::EncodeJSON(*it);
      b.SavedViews.push_back(std::move(v));
    }
  }
  if (!rd.err.ok()) return Fail(rd.err);
  rd.where.clear();

  if (const Json* list = rd.array(j, "deleted_companies", limits.deletions)) {
    for (std::size_t i = 0; i < list->size() && rd.err.ok(); ++i) {
      const Json& o = (*list)[i];
      rd.where = indexed("deleted_companies", i);
      if (!o.is_object()) {
        rd.fail("", "se esperaba un objeto");
        break;
      }
      CloudDeletionRecord d;
      rd.str(o, "ruc", d.RUC);
      rd.str(o, "deleted_at", d.DeletedAt);
      b.DeletedCompanies.push_back(std::move(d));
    }
  }
  if (!rd.err.ok()) return Fail(rd.err);
  rd.where.clear();

  if (auto it = j.find("secrets_seal"); it != j.end() && !it->is_null()) {
    if (!it->is_object())
      return Fail(base::ErrorKind::kInvalidInput, std::string(kInvalidBundle) + "secrets_seal: se esperaba un objeto");
    BundleSeal s;
    rd.where = "secrets_seal.";
    rd.str(*it, "kdf", s.Kdf);
    rd.str(*it, "salt", s.Salt);
    for (auto [key, out] :
         {std::pair<const char*, std::uint64_t*>{"opslimit", &s.OpsLimit}, {"memlimit", &s.MemLimit}}) {
      auto v = it->find(key);
      if (v == it->end() || !v->is_number_integer() || (!v->is_number_unsigned() && v->get<std::int64_t>() < 0)) {
        rd.fail(key, "debe ser entero positivo");
        break;
      }
      *out = v->get<std::uint64_t>();
    }
    if (!rd.err.ok()) return Fail(rd.err);
    b.Seal = std::move(s);
  }

  QV_TRY(ValidateWorkspaceBundle(b, expected_account, limits));
  return b;
}

Status ValidateWorkspaceBundle(const AccountWorkspaceBundle& b, std::string_view expected_account,
                               const BundleLimits& limits) {
  auto bad = [](const std::string& where, std::string_view why) -> Status {
    return Fail(base::ErrorKind::kInvalidInput, std::string(kInvalidBundle) + where + ": " + std::string(why));
  };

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
    const auto& c = b.Companies[i];
    const std::string w = indexed("companies", i);
    if (c.Exercises.size() > limits.exercisesPerCompany) return bad(w + "exercises", "demasiados registros");
    if (c.Declarations.size() > limits.declarationsPerCompany) return bad(w + "declarations", "demasiados registros");
  }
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
  return BundleKeyParams{crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

BundleKey::~BundleKey() { sodium_memzero(key_.data(), key_.size()); }

Result<std::shared_ptr<const BundleKey>> BundleKey::Derive(std::string_view account, std::string_view password,
                                                           BundleKeyParams params) {
  if (!ensureSodium()) return Fail(base::ErrorKind::kInternal, "no se pudo iniciar la criptografía");
  const std::string acct = NormalizeAccount(account);
  // The salt is fixed per account (and carried in the bundle), so the same
  // password gives the same key on each of the account's machines.
  const std::string label = "quorvane/workspace-bundle/v1\x1f" + acct;
  std::array<std::uint8_t, crypto_pwhash_SALTBYTES> salt{};
  crypto_generichash(salt.data(), salt.size(), reinterpret_cast<const unsigned char*>(label.data()), label.size(),
                     nullptr, 0);
  std::shared_ptr<BundleKey> k(new BundleKey());
  if (crypto_pwhash(k->key_.data(), k->key_.size(), password.data(), password.size(), salt.data(), params.opsLimit,
                    static_cast<std::size_t>(params.memLimit), crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Fail(base::ErrorKind::kInternal, "no se pudo derivar la llave del paquete de trabajo");
  }
  k->account_ = acct;
  k->seal_ = BundleSeal{std::string(kKdfName), toBase64(salt.data(), salt.size()), params.opsLimit, params.memLimit};
  return std::shared_ptr<const BundleKey>(std::move(k));
}

namespace {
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
  std::vector<std::uint8_t> out(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plain.size() +
                                crypto_aead_xchacha20poly1305_ietf_ABYTES);
  randombytes_buf(out.data(), crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  unsigned long long clen = 0;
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
  if (!raw || raw->size() < overhead) return Fail(base::ErrorKind::kInvalidInput, "secreto sellado inválido");
  const std::string ad = secretAD(account_, ruc, field);
  std::string plain(raw->size() - overhead, '\0');
  unsigned long long plen = 0;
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
  QV_ASSIGN_OR_RETURN(auto k, BundleKey::Derive(account, password, params_));
  Put(std::move(k));
  return base::Ok();
}

void BundleKeyring::Put(std::shared_ptr<const BundleKey> key) {
  if (!key) return;
  std::lock_guard lk(mu_);
  keys_[key->Account()] = std::move(key);
}

void BundleKeyring::Forget(std::string_view account) {
  std::lock_guard lk(mu_);
  keys_.erase(NormalizeAccount(account));
}

std::shared_ptr<const BundleKey> BundleKeyring::Get(std::string_view account) const {
  std::lock_guard lk(mu_);
  auto it = keys_.find(NormalizeAccount(account));
  return it == keys_.end() ? nullptr : it->second;
}

BundleKeyring& DefaultBundleKeyring() {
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
  std::string p(cutUTF8(base::NormalizePeriod(period), 6));
  if (!p.empty()) return p;
  const base::LocalTime l = base::MachineLocalTime(now);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d", l.year, l.month);
  return buf;
}

namespace rows {

SnapshotKey MakeSnapshotKey(base::Clock& clock, std::string_view account, std::string_view ruc, std::string_view period,
                            std::string_view module_key) {
  SnapshotKey k;
  k.account = NormalizeAccount(account);
  k.ruc = base::Trim(ruc);
  if (k.ruc.empty()) k.ruc = "00000000000";
  k.period = NormalizeSnapshotPeriod(period, clock.Now());
  k.module = base::ToUpperASCII(base::TrimSpace(module_key));
  return k;
}

std::string SnapshotRecordKey(const SnapshotKey& k) { return k.period + "|" + k.module; }

WorkspaceSnapshot ReadSnapshot(db::Stmt& st) {
  return WorkspaceSnapshot{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5), st.Text(6)};
}

Status UpsertSnapshot(db::Database& d, const base::Context& ctx, const SnapshotKey& k, const base::TextPieces& payload,
                      std::string_view device, std::string_view updated_at, const RecordChange& change, bool own) {
  QV_ASSIGN_OR_RETURN(auto lease, d.Acquire(ctx));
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
    QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT rowid FROM workspace_module_snapshots WHERE account_username = ? "
                                             "AND ruc = ? AND period = ? AND module_key = ?",
                                             k.account, k.ruc, k.period, k.module));
    QV_ASSIGN_OR_RETURN(bool found, st.Next());
    if (!found) return Fail(base::ErrorKind::kInternal, "resultado del módulo no guardado");
    row = st.Int(0);
  }
  QV_TRY(lease.WriteInPlace("workspace_module_snapshots", "payload_json", row, payload));
  if (own) {
    QV_TRY(NoteOwnRecordChange(lease, k.account, k.ruc, kSnapshotRecord, SnapshotRecordKey(k), change.ChangedAt));
  } else {
    QV_TRY(WriteRecordChange(lease, k.account, k.ruc, kSnapshotRecord, SnapshotRecordKey(k), change));
  }
  if (tx) QV_TRY(tx->Commit());
  return base::Ok();
}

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
  if (k.module.empty() || k.id.empty()) return false;
  name = base::Trim(view_name);
  if (name.empty()) name = k.id;
  type = base::ToLowerASCII(base::TrimSpace(view_type));
  if (type.empty()) type = "table";
  cfg = config == nullptr ? std::string() : base::EncodeJSON(*config);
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
  return UpsertSnapshot(*store_->DB(), ctx, k, encoded, device, NowUTC(clock),
                        RecordChange{FieldChangeTime(clock), "", ""}, /*own=*/true);
}

Result<WorkspaceSnapshot> WorkspaceStore::GetModuleSnapshot(const base::Context& ctx, std::string_view account,
                                                            std::string_view ruc, std::string_view period,
                                                            std::string_view module_key) {
  if (!store_ || !store_->DB()) return Fail(ErrNotFound());
  const SnapshotKey k = MakeSnapshotKey(*store_->TimeSource(), account, ruc, period, module_key);
  QV_ASSIGN_OR_RETURN(auto lease, store_->DB()->Acquire(ctx));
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
  QV_TRY(lease.Exec(
      "DELETE FROM workspace_saved_views WHERE LOWER(account_username) = ? AND module_key = ? AND view_id = ?",
      NormalizeAccount(account), base::ToUpperASCII(base::TrimSpace(module_key)), base::Trim(view_id)));
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Export

Result<AccountWorkspaceBundle> WorkspaceStore::ExportAccountWorkspace(const base::Context& ctx,
                                                                      std::string_view account, const BundleKey* key) {
  if (!store_ || !store_->DB()) return Fail(base::ErrorKind::kInternal, "almacenamiento no disponible");
  base::Clock& clock = *store_->TimeSource();
  const secrets::Protector& protector = *store_->CredentialProtector();
  AccountWorkspaceBundle b;
  b.AccountUsername = NormalizeAccount(account);
  b.Authoritative = true;
  b.SyncedAt = NowUTC(clock);
  // A key derived for another account never seals this one's secrets.
  if (key != nullptr && key->Account() != b.AccountUsername) key = nullptr;
  if (key != nullptr) b.Seal = key->Seal();

  struct Row {
    std::int64_t id = 0;
    CloudCompanyRecord rec;
    SealedFields sealed;
  };
  std::vector<Row> rows;
  {
    QV_ASSIGN_OR_RETURN(auto lease, store_->DB()->Acquire(ctx));
    QV_ASSIGN_OR_RETURN(
        auto st, lease.Query("SELECT id, " + exportColumns() + ", COALESCE(updated_at, '') FROM companies WHERE " +
                                 kAccountMatch + " ORDER BY id ASC",
                             b.AccountUsername));
    for (;;) {
      QV_ASSIGN_OR_RETURN(auto row, st.Next());
      if (!row) break;
      Row r;
      r.id = st.Int(0);
      ReadCompanyFields(st, 1, r.rec, r.sealed);
      r.rec.UpdatedAt = st.Text(1 + static_cast<int>(CompanyFields().size()));
      rows.push_back(std::move(r));
    }
  }

  for (auto& r : rows) {
    CloudCompanyRecord& c = r.rec;
    // A row a bundle reader would skip (a RUC from before RUCs were
    // checked) stays home.
    if (!base::Ruc::Parse(c.RUC)) continue;
    if (!ParseTime(c.UpdatedAt)) c.UpdatedAt.clear();
    // Secrets go out only sealed with the account's key; one that does not
    // open on this machine, or any without a key, stays out.
    for (const auto& f : CompanyFields()) {
      if (!f.Secret()) continue;
      const auto& stored = r.sealed[f.Key];
      if (key == nullptr || !stored || stored->empty()) continue;
      auto plain = protector.Decrypt(*stored);
      if (!plain || plain->empty()) continue;
      auto sealed = key->SealSecret(c.RUC, f.Key, *plain);
      sodium_memzero(plain->data(), plain->size());
      if (sealed) c.*f.Text = std::move(*sealed);
    }

    // Each field's change; a field never written since fields had times
    // counts as changed with the row.
    FieldChanges changes;
    if (auto lease = store_->DB()->Acquire(ctx)) {
      if (auto read = ReadFieldChanges(*lease, r.id)) changes = std::move(*read);
    }
    for (const auto& f : SyncedFields()) {
      auto it = changes.find(f.Key);
      if (it == changes.end()) {
        if (!c.UpdatedAt.empty()) c.FieldChanges[std::string(f.Key)] = CloudFieldChange{c.UpdatedAt, ""};
        continue;
      }
      c.FieldChanges[std::string(f.Key)] = CloudFieldChange{it->second.ChangedAt, it->second.SeenAt};
    }
    // Credentials pulled sealed under a key this device lacks travel on as
    // they came: a push never drops them from the account's copy.
    for (auto [key, out] : {std::pair<std::string_view, std::string*>{"clave_sol", &c.SOLPassword},
                            {"client_secret", &c.ClientSecret},
                            {"cpe_client_secret", &c.CpeClientSecret}}) {
      auto it = changes.find(key);
      if (!out->empty() || it == changes.end() || it->second.Carried.empty()) continue;
      auto carriedSeal = sealFromId(it->second.CarriedSeal);
      if (!carriedSeal) continue;
      if (!b.Seal) b.Seal = *carriedSeal;
      if (*b.Seal == *carriedSeal) *out = it->second.Carried;
    }

    // When each year and mark last changed, and where.
    RecordChanges records;
    if (auto lease = store_->DB()->Acquire(ctx)) {
      if (auto read = ReadRecordChanges(*lease, b.AccountUsername, c.RUC)) records = std::move(*read);
    }
    auto changeOf = [&](std::string_view record, const std::string& key) -> const RecordChange* {
      auto it = records.find(std::pair<std::string, std::string>{std::string(record), key});
      return it == records.end() ? nullptr : &it->second;
    };
    for (const auto& e : store_->ListExercises(ctx, r.id, c.Ejercicio, c.PlanContable)) {
      if (!ValidYear(e.Ejercicio)) continue;
      CloudExerciseRecord x{c.RUC, e.Ejercicio, e.PlanContable, e.CreatedAt, "", ""};
      if (const RecordChange* ch = changeOf(kYearRecord, std::to_string(e.Ejercicio))) {
        x.ChangedAt = ch->ChangedAt;
        x.Device = ch->Device;
      }
      c.Exercises.push_back(std::move(x));
    }
    if (auto lease = store_->DB()->Acquire(ctx)) {
      auto st = lease->Query(
          "SELECT period, status, source, detail, updated_at FROM company_period_declarations WHERE company_id = ? "
          "ORDER BY period DESC",
          r.id);
      while (st) {
        auto row = st->Next();
        if (!row || !*row) break;
        CloudDeclarationRecord d{c.RUC, st->Text(0), st->Text(1), st->Text(2), st->Text(3), st->Text(4)};
        // Rows a bundle reader would skip or change stay home.
        if (!base::ValidPeriod(base::NormalizePeriod(d.Period))) continue;
        const std::string status = base::ToUpperASCII(base::TrimSpace(d.Status));
        if (status != kPresentado && status != kPendiente) continue;
        if (!ParseTime(d.UpdatedAt)) d.UpdatedAt.clear();
        if (const RecordChange* ch = changeOf(kDeclarationRecord, base::NormalizePeriod(d.Period))) {
          d.ChangedAt = ch->ChangedAt;
          d.SeenAt = ch->SeenAt;
          d.Device = ch->Device;
        }
        if (c.Declarations.size() < BundleLimits{}.declarationsPerCompany) c.Declarations.push_back(std::move(d));
      }
    }
    if (!ValidYear(c.Ejercicio)) c.Ejercicio = 0;
    b.Companies.push_back(std::move(c));
  }

  // The results' changes, by RUC and "period|module".
  std::map<std::pair<std::string, std::string>, RecordChange, std::less<>> resultChanges;
  if (auto lease = store_->DB()->Acquire(ctx)) {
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
  if (auto lease = store_->DB()->Acquire(ctx)) {
    auto st = lease->Query(std::string(kSnapshotColumns) + "WHERE LOWER(account_username) = ? ORDER BY updated_at DESC",
                           b.AccountUsername);
    while (st && b.Snapshots.size() < kExportSnapshots) {
      auto row = st->Next();
      if (!row || !*row) break;
      WorkspaceSnapshot s = ReadSnapshot(*st);
      // Snapshots outside the company/period form (typed by hand in a
      // query) would be skipped elsewhere: they stay home.
      if (!base::Ruc::Parse(s.RUC) || !base::ValidPeriod(s.Period) || s.ModuleKey.empty()) continue;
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

  if (auto views = ListWorkspaceViews(ctx, b.AccountUsername, ""); views && !views->empty()) {
    for (auto& v : *views) {
      if (b.SavedViews.size() >= BundleLimits{}.views) break;
      if (!ParseTime(v.UpdatedAt)) v.UpdatedAt.clear();
      b.SavedViews.push_back(std::move(v));
    }
  }

  if (auto lease = store_->DB()->Acquire(ctx)) {
    auto st = lease->Query(
        "SELECT ruc, deleted_at FROM company_deletions WHERE account_username = ? ORDER BY deleted_at DESC",
        b.AccountUsername);
    while (st && b.DeletedCompanies.size() < BundleLimits{}.deletions) {
      auto row = st->Next();
      if (!row || !*row) break;
      auto at = ParseTime(st->Text(1));
      if (!at) continue;
      b.DeletedCompanies.push_back(CloudDeletionRecord{st->Text(0), st->Text(1)});
    }
  }
  return b;
}

// ---------------------------------------------------------------------------
// Clear

Status WorkspaceStore::ClearAccountWorkspace(const base::Context& ctx, std::string_view account) {
  if (!store_ || !store_->DB()) return base::Ok();
  const std::string acct = NormalizeAccount(account);
  QV_ASSIGN_OR_RETURN(auto lease, store_->DB()->Acquire(ctx));
  QV_ASSIGN_OR_RETURN(auto tx, lease.Begin());
  std::vector<std::int64_t> ids;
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
  QV_TRY(tx.Exec("DELETE FROM workspace_module_snapshots WHERE LOWER(account_username) = ?", acct));
  QV_TRY(tx.Exec("DELETE FROM workspace_saved_views WHERE LOWER(account_username) = ?", acct));
  QV_TRY(tx.Exec("DELETE FROM company_deletions WHERE account_username = ?", acct));
  QV_TRY(tx.Exec("DELETE FROM company_sync_replacements WHERE account_username = ?", acct));
  QV_TRY(tx.Exec("DELETE FROM workspace_record_changes WHERE account_username = ?", acct));
  return tx.Commit();
}

}  // namespace qv::company
