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
#include "base/ruc.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "company/account.h"
#include "company/field_changes.h"
#include "company/fields.h"
#include "company/store.h"

namespace qv::company {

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

std::string nowUTC(base::Clock& clock) {
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(clock.Now()), base::Zone::kUTC);
}

std::optional<base::SysTime> parseTime(std::string_view text) {
  if (base::TrimSpace(text).empty()) return std::nullopt;
  auto t = base::ParseRFC3339(base::TrimSpace(text));
  if (!t) return std::nullopt;
  return *t;
}

// The bundle's row wins unless the local one is known to be newer. A bundle
// row without a time never overrides an existing local row.
bool localIsNewer(std::string_view local, std::string_view incoming) {
  auto in = parseTime(incoming);
  if (!in) return true;
  auto lo = parseTime(local);
  if (!lo) return false;
  return *lo > *in;
}

// The incoming time in the stored form (UTC, whole seconds), or now.
std::string storedTime(std::string_view incoming, base::Clock& clock) {
  if (auto t = parseTime(incoming)) {
    return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(*t), base::Zone::kUTC);
  }
  return nowUTC(clock);
}

std::string declarationPeriod(std::string_view p) { return base::ReplaceAll(base::Trim(p), "-", ""); }

bool validYear(int y) { return y >= 2000 && y <= 2100; }

// JSON text of a stored column as a value; text that does not parse (a
// damaged row) is shown as null rather than breaking the whole answer.
Json embedded(const std::string& text) {
  if (text.empty()) return nullptr;
  auto j = base::ParseJSON(text);
  if (!j) return nullptr;
  return std::move(*j);
}

// A seal in one text, as kept beside a carried secret.
std::string sealId(const BundleSeal& seal) {
  return seal.Salt + "|" + std::to_string(seal.OpsLimit) + "|" + std::to_string(seal.MemLimit);
}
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
  bool str(const Json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return fail(key, "debe ser texto");
    out = it->get<std::string>();
    return true;
  }
  bool integer(const Json& o, const char* key, int& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return fail(key, "debe ser entero");
    const auto v = it->get<std::int64_t>();
    if (v < -1000000 || v > 1000000) return fail(key, "fuera de rango");
    out = static_cast<int>(v);
    return true;
  }
  bool boolean(const Json& o, const char* key, bool& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_boolean()) return fail(key, "debe ser booleano");
    out = it->get<bool>();
    return true;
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

constexpr const char* kAccountMatch = "LOWER(COALESCE(account_username, 'admin')) = ?";

}  // namespace

// ---------------------------------------------------------------------------
// Records

Json WorkspaceSnapshot::ToJSON() const {
  Json j = Json::object();
  j["account_username"] = AccountUsername;
  j["ruc"] = RUC;
  j["period"] = Period;
  j["module_key"] = ModuleKey;
  j["payload"] = embedded(Payload);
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
  j["config"] = embedded(Config);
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
        list.push_back(Json{{"ruc", e.RUC},
                            {"ejercicio", e.Ejercicio},
                            {"plan_contable", e.PlanContable},
                            {"created_at", e.CreatedAt}});
      }
      o["exercises"] = std::move(list);
    }
    if (!c.Declarations.empty()) {
      Json list = Json::array();
      for (const auto& d : c.Declarations) {
        list.push_back(Json{{"ruc", d.RUC},
                            {"period", d.Period},
                            {"status", d.Status},
                            {"source", d.Source},
                            {"detail", d.Detail},
                            {"updated_at", d.UpdatedAt}});
      }
      o["declarations"] = std::move(list);
    }
    companies.push_back(std::move(o));
  }
  j["companies"] = std::move(companies);
  Json snaps = Json::array();
  for (const auto& s : Snapshots) snaps.push_back(s.ToJSON());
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
  if (!j.is_object()) return Fail(std::string(kInvalidBundle) + "se esperaba un objeto JSON");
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
    if (!it->is_object()) return Fail(std::string(kInvalidBundle) + "secrets_seal: se esperaba un objeto");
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
    return Fail(std::string(kInvalidBundle) + where + ": " + std::string(why));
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
  if (!ensureSodium()) return Fail("no se pudo iniciar la criptografía");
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
    return Fail("no se pudo derivar la llave del paquete de trabajo");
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
  if (!ensureSodium()) return Fail("no se pudo iniciar la criptografía");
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
  if (!sealed.starts_with(kSealPrefix)) return Fail("secreto sin sellar");
  auto raw = fromBase64(sealed.substr(kSealPrefix.size()));
  constexpr std::size_t overhead =
      crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES;
  if (!raw || raw->size() < overhead) return Fail("secreto sellado inválido");
  const std::string ad = secretAD(account_, ruc, field);
  std::string plain(raw->size() - overhead, '\0');
  unsigned long long plen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
                                                 raw->data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
                                                 raw->size() - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
                                                 reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                                 raw->data(), key_.data()) != 0) {
    return Fail("el secreto no abre con esta llave");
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
  std::string p = base::ReplaceAll(base::Trim(period), "-", "");
  p = std::string(cutUTF8(p, 6));
  if (!p.empty()) return p;
  const base::LocalTime l = base::MachineLocalTime(now);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d", l.year, l.month);
  return buf;
}

namespace {
struct SnapshotKey {
  std::string account, ruc, period, module;
};
SnapshotKey snapshotKey(base::Clock& clock, std::string_view account, std::string_view ruc, std::string_view period,
                        std::string_view module_key) {
  SnapshotKey k;
  k.account = NormalizeAccount(account);
  k.ruc = base::Trim(ruc);
  if (k.ruc.empty()) k.ruc = "00000000000";
  k.period = NormalizeSnapshotPeriod(period, clock.Now());
  k.module = base::ToUpperASCII(base::TrimSpace(module_key));
  return k;
}

constexpr const char* kSnapshotColumns =
    "SELECT account_username, ruc, period, module_key, payload_json, source_device, updated_at "
    "FROM workspace_module_snapshots ";

WorkspaceSnapshot readSnapshot(db::Stmt& st) {
  return WorkspaceSnapshot{st.Text(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4), st.Text(5), st.Text(6)};
}

Status upsertSnapshot(db::Database& d, const base::Context& ctx, const SnapshotKey& k, const base::TextPieces& payload,
                      std::string_view device, std::string_view updated_at) {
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
    if (!found) return Fail("resultado del módulo no guardado");
    row = st.Int(0);
  }
  QV_TRY(lease.WriteInPlace("workspace_module_snapshots", "payload_json", row, payload));
  if (tx) QV_TRY(tx->Commit());
  return base::Ok();
}

struct ViewKey {
  std::string account, module, id;
};

Status upsertView(db::Database& d, const base::Context& ctx, const ViewKey& k, std::string_view name,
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

// Normalises a view's fields; false when module key or id is missing.
bool viewFields(std::string_view account, std::string_view module_key, std::string_view view_id,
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
}  // namespace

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
  if (!store_ || !store_->DB()) return Fail("almacenamiento no inicializado");
  base::Clock& clock = *store_->TimeSource();
  const SnapshotKey k = snapshotKey(clock, account, ruc, period, module_key);
  if (k.module.empty()) return Fail("module_key requerido");
  std::string device = base::Trim(source_device);
  if (device.empty()) device = "desktop";
  return upsertSnapshot(*store_->DB(), ctx, k, encoded, device, nowUTC(clock));
}

Result<WorkspaceSnapshot> WorkspaceStore::GetModuleSnapshot(const base::Context& ctx, std::string_view account,
                                                            std::string_view ruc, std::string_view period,
                                                            std::string_view module_key) {
  if (!store_ || !store_->DB()) return Fail(ErrNotFound());
  const SnapshotKey k = snapshotKey(*store_->TimeSource(), account, ruc, period, module_key);
  QV_ASSIGN_OR_RETURN(auto lease, store_->DB()->Acquire(ctx));
  QV_ASSIGN_OR_RETURN(auto st, lease.Query(std::string(kSnapshotColumns) +
                                               "WHERE LOWER(account_username) = ? AND ruc = ? AND "
                                               "period = ? AND module_key = ? ORDER BY updated_at DESC LIMIT 1",
                                           k.account, k.ruc, k.period, k.module));
  QV_ASSIGN_OR_RETURN(auto row, st.Next());
  if (!row) return Fail(ErrNotFound());
  return readSnapshot(st);
}

Result<std::vector<WorkspaceSnapshot>> WorkspaceStore::ListModuleSnapshots(const base::Context& ctx,
                                                                           std::string_view account,
                                                                           std::string_view ruc,
                                                                           std::string_view period) {
  std::vector<WorkspaceSnapshot> out;
  if (!store_ || !store_->DB()) return out;
  const SnapshotKey k = snapshotKey(*store_->TimeSource(), account, ruc, period, "");
  QV_ASSIGN_OR_RETURN(auto lease, store_->DB()->Acquire(ctx));
  QV_ASSIGN_OR_RETURN(
      auto st, lease.Query(std::string(kSnapshotColumns) +
                               "WHERE LOWER(account_username) = ? AND ruc = ? AND period = ? ORDER BY updated_at DESC",
                           k.account, k.ruc, k.period));
  std::vector<std::string> seen;
  for (;;) {
    QV_ASSIGN_OR_RETURN(auto row, st.Next());
    if (!row) break;
    WorkspaceSnapshot s = readSnapshot(st);
    if (std::find(seen.begin(), seen.end(), s.ModuleKey) != seen.end()) continue;
    seen.push_back(s.ModuleKey);
    out.push_back(std::move(s));
  }
  return out;
}

Status WorkspaceStore::SaveWorkspaceView(const base::Context& ctx, std::string_view account,
                                         std::string_view module_key, std::string_view view_id,
                                         std::string_view view_name, std::string_view view_type, const Json* config) {
  if (!store_ || !store_->DB()) return Fail("almacenamiento no inicializado");
  ViewKey k;
  std::string name, type, cfg;
  if (!viewFields(account, module_key, view_id, view_name, view_type, config, k, name, type, cfg)) {
    return Fail("module_key y view_id son requeridos");
  }
  return upsertView(*store_->DB(), ctx, k, name, type, cfg, nowUTC(*store_->TimeSource()));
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
  if (!store_ || !store_->DB()) return Fail("almacenamiento no inicializado");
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
  if (!store_ || !store_->DB()) return Fail("almacenamiento no disponible");
  base::Clock& clock = *store_->TimeSource();
  const secrets::Protector& protector = *store_->CredentialProtector();
  AccountWorkspaceBundle b;
  b.AccountUsername = NormalizeAccount(account);
  b.Authoritative = true;
  b.SyncedAt = nowUTC(clock);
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
    if (!parseTime(c.UpdatedAt)) c.UpdatedAt.clear();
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

    for (const auto& e : store_->ListExercises(ctx, r.id, c.Ejercicio, c.PlanContable)) {
      if (!validYear(e.Ejercicio)) continue;
      c.Exercises.push_back(CloudExerciseRecord{c.RUC, e.Ejercicio, e.PlanContable, e.CreatedAt});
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
        if (!base::ValidPeriod(declarationPeriod(d.Period))) continue;
        const std::string status = base::ToUpperASCII(base::TrimSpace(d.Status));
        if (status != "PRESENTADO" && status != "PENDIENTE") continue;
        if (!parseTime(d.UpdatedAt)) d.UpdatedAt.clear();
        if (c.Declarations.size() < BundleLimits{}.declarationsPerCompany) c.Declarations.push_back(std::move(d));
      }
    }
    if (!validYear(c.Ejercicio)) c.Ejercicio = 0;
    b.Companies.push_back(std::move(c));
  }

  if (auto lease = store_->DB()->Acquire(ctx)) {
    auto st = lease->Query(std::string(kSnapshotColumns) + "WHERE LOWER(account_username) = ? ORDER BY updated_at DESC",
                           b.AccountUsername);
    while (st && b.Snapshots.size() < kExportSnapshots) {
      auto row = st->Next();
      if (!row || !*row) break;
      WorkspaceSnapshot s = readSnapshot(*st);
      // Snapshots outside the company/period form (typed by hand in a
      // query) would be skipped elsewhere: they stay home.
      if (!base::Ruc::Parse(s.RUC) || !base::ValidPeriod(s.Period) || s.ModuleKey.empty()) continue;
      if (!base::ParseJSON(s.Payload)) continue;
      b.Snapshots.push_back(std::move(s));
    }
  }

  if (auto views = ListWorkspaceViews(ctx, b.AccountUsername, ""); views && !views->empty()) {
    for (auto& v : *views) {
      if (b.SavedViews.size() >= BundleLimits{}.views) break;
      if (!parseTime(v.UpdatedAt)) v.UpdatedAt.clear();
      b.SavedViews.push_back(std::move(v));
    }
  }

  const auto cutoff = clock.Now() - kDeletionMarkerKept;
  if (auto lease = store_->DB()->Acquire(ctx)) {
    auto st = lease->Query(
        "SELECT ruc, deleted_at FROM company_deletions WHERE account_username = ? ORDER BY deleted_at DESC",
        b.AccountUsername);
    while (st && b.DeletedCompanies.size() < BundleLimits{}.deletions) {
      auto row = st->Next();
      if (!row || !*row) break;
      auto at = parseTime(st->Text(1));
      if (!at || *at < cutoff) continue;
      b.DeletedCompanies.push_back(CloudDeletionRecord{st->Text(0), st->Text(1)});
    }
  }
  return b;
}

// ---------------------------------------------------------------------------
// Merge

namespace {

// What every step of one import reads, and its tally.
struct ImportRun {
  const base::Context& ctx;
  Store& store;
  db::Database& d;
  base::Clock& clock;
  const secrets::Protector& protector;
  std::string acct;
  std::string start;  // the creation time of a pulled company that carries none
  const BundleKey* key;
  bool canOpen;                                             // key opens the bundle's seal
  bool hasSelected;                                         // the account has a selected company: one at most
  std::string sealId;                                       // the bundle's seal, kept beside a carried secret
  std::map<std::string, std::string, std::less<>> deleted;  // RUC -> deletion time, here or elsewhere
  ImportReport rep;
  std::function<bool(std::string_view)> deletionMustWait;  // empty: never wait
};

bool accountHasSelection(const ImportRun& in) {
  bool hasSelected = false;
  if (auto lease = in.d.Acquire(in.ctx)) {
    if (auto st = lease->Query(
            std::string("SELECT 1 FROM companies WHERE is_selected = 1 AND ") + kAccountMatch + " LIMIT 1", in.acct)) {
      auto row = st->Next();
      hasSelected = row && *row;
    }
  }
  return hasSelected;
}

// The account's company with this RUC: its id (0: none) and updated_at.
std::pair<std::int64_t, std::string> localCompany(const ImportRun& in, const std::string& ruc) {
  std::int64_t id = 0;
  std::string localUpdated;
  if (auto lease = in.d.Acquire(in.ctx)) {
    if (auto st = lease->Query(std::string("SELECT id, COALESCE(updated_at, '') FROM companies WHERE ruc = ? AND ") +
                                   kAccountMatch + " ORDER BY id LIMIT 1",
                               ruc, in.acct)) {
      auto row = st->Next();
      if (row && *row) {
        id = st->Int(0);
        localUpdated = st->Text(1);
      }
    }
  }
  return {id, localUpdated};
}

// The business name of the company with this id; empty when unreadable.
std::string companyName(const ImportRun& in, std::int64_t id) {
  if (auto lease = in.d.Acquire(in.ctx)) {
    if (auto st = lease->Query("SELECT COALESCE(business_name, '') FROM companies WHERE id = ?", id)) {
      auto row = st->Next();
      if (row && *row) return st->Text(0);
    }
  }
  return "";
}

// The account's company as stored, by field key (secrets as sealed here).
struct LocalCompany {
  std::int64_t id = 0;
  std::string updatedAt;
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, secrets::Bytes, std::less<>> sealed;
  FieldChanges changes;
};

std::optional<LocalCompany> readLocal(const ImportRun& in, const std::string& ruc) {
  auto lease = in.d.Acquire(in.ctx);
  if (!lease) return std::nullopt;
  LocalCompany lo;
  {
    // As stored: a NULL is no value, which any incoming value replaces.
    static const std::string sql = "SELECT id, COALESCE(updated_at, ''), " + CompanyColumns(Nulls::kEmpty) +
                                   " FROM companies WHERE ruc = ? AND " + kAccountMatch + " ORDER BY id LIMIT 1";
    auto st = lease->Query(sql, ruc, in.acct);
    if (!st) return std::nullopt;
    auto row = st->Next();
    if (!row || !*row) return std::nullopt;
    lo.id = st->Int(0);
    lo.updatedAt = st->Text(1);
    CompanyProfile stored;
    SealedFields sealed;
    ReadCompanyFields(*st, 2, stored, sealed);
    for (const SyncedField& f : SyncedFields()) {
      if (f.Secret) {
        lo.sealed[std::string(f.Key)] = sealed[f.Key].value_or(secrets::Bytes{});
      } else {
        lo.values[std::string(f.Key)] = FieldText(stored, *FindCompanyField(f.Key));
      }
    }
  }
  if (auto changes = ReadFieldChanges(*lease, lo.id)) lo.changes = std::move(*changes);
  return lo;
}

// A record's value of a field; secrets as the bundle's sealed text.
std::string recordValue(const CloudCompanyRecord& rec, std::string_view key) {
  const CompanyField* f = FindCompanyField(key);
  return f != nullptr ? FieldText(rec, *f) : std::string();
}

// When the record's field was written; without a time of its own, with
// the record.
CloudFieldChange recordChange(const CloudCompanyRecord& rec, std::string_view key) {
  auto it = rec.FieldChanges.find(key);
  if (it != rec.FieldChanges.end() && parseTime(it->second.ChangedAt)) return it->second;
  return CloudFieldChange{base::Trim(rec.UpdatedAt), ""};
}

// The record's newest change of any field.
std::string recordTime(const CloudCompanyRecord& rec) {
  std::string newest = base::Trim(rec.UpdatedAt);
  for (const auto& [key, change] : rec.FieldChanges) {
    if (LaterChange(change.ChangedAt, newest)) newest = change.ChangedAt;
  }
  return newest;
}

std::string unreadableReason(const ImportRun& in) {
  if (in.key == nullptr) {
    return "este equipo no tiene la llave de la cuenta; inicie sesión de nuevo con la contraseña de la cuenta";
  }
  // This device's sign-in refuses that other password: the way out is to
  // type them again here.
  return "se protegieron con otra contraseña de la cuenta; vuelva a ingresarlas en este equipo";
}

// The bundle's secret in clear text; nullopt when this device cannot open it.
std::optional<std::string> openSecret(const ImportRun& in, const std::string& ruc, std::string_view field,
                                      const std::string& sealed) {
  if (!in.canOpen || sealed.empty()) return std::nullopt;
  auto plain = in.key->OpenSecret(ruc, field, sealed);
  if (!plain || base::TrimSpace(*plain).empty()) return std::nullopt;
  return std::move(*plain);
}

struct Wiped {
  std::string text;
  ~Wiped() { sodium_memzero(text.data(), text.size()); }
};

void recordReplacement(ImportRun& in, db::Lease& lease, FieldReplacement r) {
  r.ReplacedAt = nowUTC(in.clock);
  if (!lease.Exec("INSERT INTO company_sync_replacements (account_username, ruc, business_name, field, "
                  "replaced_value, value, replaced_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                  in.acct, r.RUC, r.BusinessName, r.Field, r.ReplacedValue, r.Value, r.ReplacedAt)) {
    ++in.rep.skipped;
  }
  in.rep.replaced.push_back(std::move(r));
}

// A company the account does not have yet; its id, 0 when it was skipped.
std::int64_t insertCompany(ImportRun& in, const CloudCompanyRecord& rec, const std::string& ruc) {
  Wiped sol{openSecret(in, ruc, "clave_sol", rec.SOLPassword).value_or("")};
  Wiped secret{openSecret(in, ruc, "client_secret", rec.ClientSecret).value_or("")};
  Wiped cpe{openSecret(in, ruc, "cpe_client_secret", rec.CpeClientSecret).value_or("")};
  auto solSealed = in.protector.Encrypt(sol.text);
  auto secretSealed = in.protector.Encrypt(secret.text);
  if (!solSealed || !secretSealed) {
    ++in.rep.skipped;
    return 0;
  }
  auto cpeSealed = in.protector.Encrypt(cpe.text);
  const secrets::Bytes cpeBytes = cpeSealed ? *cpeSealed : secrets::Bytes{};
  const std::string created = parseTime(rec.UpdatedAt) ? base::Trim(rec.UpdatedAt) : in.start;
  // One selected company per account: a pulled company does not take the
  // selection from the one chosen here.
  const bool selected = rec.Selected && !in.hasSelected;
  auto lease = in.d.Acquire(in.ctx);
  if (!lease) {
    ++in.rep.skipped;
    return 0;
  }
  CompanyProfile row = rec;
  row.RUC = ruc;
  row.Selected = selected;
  const SealedFields sealed{
      {"clave_sol", *solSealed}, {"client_secret", *secretSealed}, {"cpe_client_secret", cpeBytes}};
  auto n = InsertCompanyRow(*lease, in.acct, row, sealed, created, created);
  if (!n) {
    ++in.rep.skipped;
    return 0;
  }
  const std::int64_t id = lease->LastInsertRowId();
  in.hasSelected = in.hasSelected || selected;
  ++in.rep.companiesInserted;
  if (!sol.text.empty()) ++in.rep.secretsApplied;
  if (!secret.text.empty()) ++in.rep.secretsApplied;
  if (!cpe.text.empty() && cpeSealed) ++in.rep.secretsApplied;

  bool unreadable = false;
  for (const auto& f : SyncedFields()) {
    const CloudFieldChange change = recordChange(rec, f.Key);
    FieldChange row{change.ChangedAt, change.SeenAt, false, "", ""};
    if (f.Secret) {
      const std::string sealedIn = recordValue(rec, f.Key);
      const bool opened = (f.Key == "clave_sol"       ? !sol.text.empty()
                           : f.Key == "client_secret" ? !secret.text.empty()
                                                      : !cpe.text.empty());
      if (!sealedIn.empty() && !opened) {
        unreadable = true;
        row.Carried = sealedIn;
        row.CarriedSeal = in.sealId;
      }
    }
    if (row.ChangedAt.empty() && row.Carried.empty()) continue;
    if (!WriteFieldChange(*lease, id, f.Key, row)) ++in.rep.skipped;
  }
  if (unreadable) in.rep.unreadable.push_back(UnreadableCredentials{ruc, rec.BusinessName, unreadableReason(in)});
  return id;
}

// The account's company merged field by field with a bundle record: each
// field takes the later change; empty values never erase; a secret only
// when this device opens it.
void mergeCompany(ImportRun& in, LocalCompany& lo, const CloudCompanyRecord& rec, const std::string& ruc) {
  auto lease = in.d.Acquire(in.ctx);
  if (!lease) {
    ++in.rep.skipped;
    return;
  }
  bool taken = false, unreadable = false;
  std::vector<FieldReplacement> replaced;
  for (const auto& f : SyncedFields()) {
    const CloudFieldChange inc = recordChange(rec, f.Key);
    FieldChange local{lo.updatedAt, "", false, "", ""};
    if (auto it = lo.changes.find(f.Key); it != lo.changes.end()) local = it->second;
    const bool newer = LaterChange(inc.ChangedAt, local.ChangedAt);
    // This device's own edit, which the other writer had not received: the
    // two edits were made apart.
    const bool apart = local.Own && LaterChange(local.ChangedAt, inc.SeenAt);
    const FieldChange incoming{inc.ChangedAt, inc.SeenAt, false, "", ""};
    // Column names come from the fixed field table, never from input.
    const std::string update = "UPDATE companies SET " + std::string(f.Column) + " = ? WHERE id = ?";

    if (!f.Secret) {
      const std::string value = recordValue(rec, f.Key);
      if (value.empty() || !newer) continue;
      const std::string old = lo.values[std::string(f.Key)];
      if (value != old) {
        auto n = f.Key == "ejercicio" ? lease->Exec(update, rec.Ejercicio, lo.id) : lease->Exec(update, value, lo.id);
        if (!n) {
          ++in.rep.skipped;
          continue;
        }
        if (apart)
          replaced.push_back(FieldReplacement{ruc, "", std::string(f.Key), std::string(f.Label), old, value, ""});
        lo.values[std::string(f.Key)] = value;
        taken = true;
      }
      if (!WriteFieldChange(*lease, lo.id, f.Key, incoming)) ++in.rep.skipped;
      continue;
    }

    const std::string sealedIn = recordValue(rec, f.Key);
    if (sealedIn.empty()) continue;
    Wiped localPlain;
    if (const auto& stored = lo.sealed[std::string(f.Key)]; !stored.empty()) {
      if (auto plain = in.protector.Decrypt(stored)) localPlain.text = std::move(*plain);
    }
    const bool present = !base::TrimSpace(localPlain.text).empty();
    if (!newer && present) continue;
    auto opened = openSecret(in, ruc, f.Key, sealedIn);
    if (!opened) {
      unreadable = true;
      // Kept sealed as it came, so this device's push carries it on.
      if (!present) {
        FieldChange carried = newer ? incoming : local;
        carried.Own = false;
        carried.Carried = sealedIn;
        carried.CarriedSeal = in.sealId;
        if (!WriteFieldChange(*lease, lo.id, f.Key, carried)) ++in.rep.skipped;
      }
      continue;
    }
    Wiped plain{std::move(*opened)};
    if (plain.text != localPlain.text) {
      auto sealedHere = in.protector.Encrypt(plain.text);
      if (!sealedHere || !lease->Exec(update, *sealedHere, lo.id)) {
        ++in.rep.skipped;
        continue;
      }
      ++in.rep.secretsApplied;
      if (present && apart)
        replaced.push_back(FieldReplacement{ruc, "", std::string(f.Key), std::string(f.Label), "", "", ""});
      taken = true;
    }
    if (newer || !local.Carried.empty()) {
      if (!WriteFieldChange(*lease, lo.id, f.Key, newer ? incoming : FieldChange{local.ChangedAt, local.SeenAt}))
        ++in.rep.skipped;
    }
  }
  if (LaterChange(rec.UpdatedAt, lo.updatedAt)) {
    if (!lease->Exec("UPDATE companies SET updated_at = ? WHERE id = ?", base::Trim(rec.UpdatedAt), lo.id))
      ++in.rep.skipped;
  }
  if (taken) {
    ++in.rep.companiesUpdated;
  } else {
    ++in.rep.companiesKeptLocal;
  }
  const std::string& name = lo.values["razon_social"];
  for (auto& r : replaced) {
    r.BusinessName = name;
    recordReplacement(in, *lease, std::move(r));
  }
  if (unreadable) in.rep.unreadable.push_back(UnreadableCredentials{ruc, name, unreadableReason(in)});
}

// The company's declaration states, each unless the local one is newer.
void importDeclarations(ImportRun& in, std::int64_t id, const CloudCompanyRecord& rec) {
  for (const auto& dec : rec.Declarations) {
    const std::string period = declarationPeriod(dec.Period);
    if (!base::ValidPeriod(period)) {
      ++in.rep.skipped;
      continue;
    }
    auto lease = in.d.Acquire(in.ctx);
    if (!lease) continue;
    std::optional<std::string> local;
    if (auto st = lease->Query("SELECT updated_at FROM company_period_declarations WHERE company_id = ? AND period = ?",
                               id, period)) {
      auto row = st->Next();
      if (row && *row) local = st->Text(0);
    }
    if (local && localIsNewer(*local, dec.UpdatedAt)) continue;
    std::string status = base::ToUpperASCII(base::TrimSpace(dec.Status));
    if (status != "PRESENTADO") status = "PENDIENTE";
    const std::string source = base::TrimSpace(dec.Source).empty() ? std::string("MANUAL") : dec.Source;
    auto n = lease->Exec(
        "INSERT INTO company_period_declarations (company_id, period, status, source, detail, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(company_id, period) DO UPDATE SET status = excluded.status, "
        "source = excluded.source, detail = excluded.detail, updated_at = excluded.updated_at",
        id, period, status, source, base::Trim(dec.Detail), storedTime(dec.UpdatedAt, in.clock));
    if (!n) ++in.rep.skipped;
  }
}

// Deletions: the bundle's markers join this device's (the later time per
// RUC), markers past their time are dropped, and a local company that has
// not changed since another device deleted it is deleted here too.
void importDeletions(ImportRun& in, const std::vector<CloudDeletionRecord>& list) {
  const auto cutoff = in.clock.Now() - kDeletionMarkerKept;
  {
    auto lease = in.d.Acquire(in.ctx);
    if (!lease) return;
    std::vector<std::string> expired;
    if (auto st = lease->Query("SELECT ruc, deleted_at FROM company_deletions WHERE account_username = ?", in.acct)) {
      for (;;) {
        auto row = st->Next();
        if (!row || !*row) break;
        auto at = parseTime(st->Text(1));
        if (!at || *at < cutoff) {
          expired.push_back(st->Text(0));
        } else {
          in.deleted[st->Text(0)] = st->Text(1);
        }
      }
    }
    for (const auto& ruc : expired) (void)ForgetDeletion(*lease, in.acct, ruc);
  }
  for (const auto& d : list) {
    const auto parsed = base::Ruc::Parse(d.RUC);
    const auto at = parseTime(d.DeletedAt);
    if (!parsed || !at || *at < cutoff) {
      ++in.rep.skipped;
      continue;
    }
    const std::string& ruc = parsed->str();
    const std::string when = base::FormatRFC3339Nano(*at, base::Zone::kUTC);
    auto known = in.deleted.find(ruc);
    if (known == in.deleted.end() || LaterChange(when, known->second)) {
      auto lease = in.d.Acquire(in.ctx);
      if (!lease || !RecordDeletion(*lease, in.acct, ruc, when)) {
        ++in.rep.skipped;
        continue;
      }
      in.deleted[ruc] = when;
    }
    auto [id, updated] = localCompany(in, ruc);
    if (id == 0 || LaterChange(updated, in.deleted[ruc])) continue;
    const std::string name = companyName(in, id);
    if (in.deletionMustWait && in.deletionMustWait(ruc)) {
      in.rep.deletionsDeferred.push_back(CompanyOutcome{
          ruc, name, "se eliminó en otro equipo; se quitará de este equipo cuando termine la descarga en curso"});
      continue;
    }
    auto purged = [&]() -> Result<bool> {
      QV_ASSIGN_OR_RETURN(auto lease, in.d.Acquire(in.ctx));
      QV_ASSIGN_OR_RETURN(auto tx, lease.Begin());
      QV_ASSIGN_OR_RETURN(bool gone, in.store.PurgeCompanyTx(in.ctx, tx, in.acct, id));
      QV_TRY(tx.Commit());
      return gone;
    }();
    if (purged && *purged) {
      ++in.rep.companiesDeleted;
      in.rep.removed.push_back(CompanyOutcome{ruc, name, "se eliminó en otro equipo"});
    } else {
      ++in.rep.skipped;
    }
  }
}

// One bundle company: matched by RUC, inserted or merged, then its
// accounting years and declaration states.
void importCompany(ImportRun& in, const CloudCompanyRecord& rec) {
  // A record that names no company takes its years and declarations along.
  const auto parsed = base::Ruc::Parse(rec.RUC);
  if (!parsed) {
    ++in.rep.skipped;
    return;
  }
  const std::string& ruc = parsed->str();
  std::int64_t id = 0;
  if (auto lo = readLocal(in, ruc)) {
    id = lo->id;
    mergeCompany(in, *lo, rec, ruc);
  } else {
    // Deleted here after this copy last changed: it stays deleted.
    if (auto d = in.deleted.find(ruc); d != in.deleted.end() && !LaterChange(recordTime(rec), d->second)) {
      ++in.rep.companiesKeptDeleted;
      return;
    }
    id = insertCompany(in, rec, ruc);
    if (id == 0) return;
    if (in.deleted.erase(ruc) > 0) {
      if (auto lease = in.d.Acquire(in.ctx)) (void)ForgetDeletion(*lease, in.acct, ruc);
    }
  }

  // A row that cannot be written counts as skipped, as elsewhere in the report.
  auto addExercise = [&](int year, const std::string& plan) {
    if (!validYear(year) || !in.store.AddExercise(in.ctx, id, year, plan)) ++in.rep.skipped;
  };
  // The company's year 0 means none was given.
  if (rec.Ejercicio != 0) addExercise(rec.Ejercicio, rec.PlanContable);
  for (const auto& e : rec.Exercises) addExercise(e.Ejercicio, e.PlanContable);
  importDeclarations(in, id, rec);
}

// The bundle's module snapshots, each unless the local one is newer.
void importSnapshots(ImportRun& in, WorkspaceStore& ws, const std::vector<WorkspaceSnapshot>& snapshots) {
  for (const auto& s : snapshots) {
    if (s.Payload.empty()) {
      ++in.rep.skipped;
      continue;
    }
    auto payload = base::ParseJSON(s.Payload);
    // Coordinates outside the company/period form have no home here.
    if (!payload || !base::Ruc::Parse(s.RUC) || !base::ValidPeriod(declarationPeriod(s.Period)) ||
        base::TrimSpace(s.ModuleKey).empty()) {
      ++in.rep.skipped;
      continue;
    }
    const SnapshotKey k = snapshotKey(in.clock, in.acct, s.RUC, declarationPeriod(s.Period), s.ModuleKey);
    // A deleted company's results stay deleted with it.
    if (in.deleted.contains(k.ruc) && localCompany(in, k.ruc).first == 0) {
      ++in.rep.skipped;
      continue;
    }
    auto local = ws.GetModuleSnapshot(in.ctx, in.acct, k.ruc, k.period, k.module);
    if (local && localIsNewer(local->UpdatedAt, s.UpdatedAt)) {
      ++in.rep.snapshotsKeptLocal;
      continue;
    }
    std::string device = base::Trim(s.SourceDevice);
    if (device.empty()) device = "desktop";
    if (upsertSnapshot(in.d, in.ctx, k, base::EncodeJSON(*payload), device, storedTime(s.UpdatedAt, in.clock))) {
      ++in.rep.snapshotsWritten;
    } else {
      ++in.rep.skipped;
    }
  }
}

// The bundle's saved views, each unless the local one is newer.
void importViews(ImportRun& in, WorkspaceStore& ws, const std::vector<SavedViewRecord>& views) {
  std::vector<SavedViewRecord> localViews;
  if (auto v = ws.ListWorkspaceViews(in.ctx, in.acct, "")) localViews = std::move(*v);
  for (const auto& v : views) {
    Json config = embedded(v.Config);
    ViewKey k;
    std::string name, type, cfg;
    if (!viewFields(in.acct, v.ModuleKey, v.ViewID, v.ViewName, v.ViewType, &config, k, name, type, cfg)) {
      ++in.rep.skipped;
      continue;
    }
    auto it = std::find_if(localViews.begin(), localViews.end(),
                           [&](const SavedViewRecord& l) { return l.ModuleKey == k.module && l.ViewID == k.id; });
    if (it != localViews.end() && localIsNewer(it->UpdatedAt, v.UpdatedAt)) {
      ++in.rep.viewsKeptLocal;
      continue;
    }
    if (upsertView(in.d, in.ctx, k, name, type, cfg, storedTime(v.UpdatedAt, in.clock))) {
      ++in.rep.viewsWritten;
    } else {
      ++in.rep.skipped;
    }
  }
}

}  // namespace

Result<ImportReport> WorkspaceStore::ImportAccountWorkspace(const base::Context& ctx, std::string_view account,
                                                            const AccountWorkspaceBundle& bundle, const BundleKey* key,
                                                            std::function<bool(std::string_view)> deletionMustWait) {
  if (!store_ || !store_->DB()) return ImportReport{};
  const std::string acct = NormalizeAccount(account);
  QV_TRY(ValidateWorkspaceBundle(bundle, acct));

  base::Clock& clock = *store_->TimeSource();
  ImportRun in{.ctx = ctx,
               .store = *store_,
               .d = *store_->DB(),
               .clock = clock,
               .protector = *store_->CredentialProtector(),
               .acct = acct,
               .start = base::FormatRFC3339Nano(clock.Now(), base::Zone::kUTC),
               .key = key,
               .canOpen = key != nullptr && key->Account() == acct && bundle.Seal && *bundle.Seal == key->Seal(),
               .hasSelected = false,
               .sealId = bundle.Seal ? sealId(*bundle.Seal) : std::string(),
               .deleted = {},
               .rep = {},
               .deletionMustWait = std::move(deletionMustWait)};
  in.hasSelected = accountHasSelection(in);
  importDeletions(in, bundle.DeletedCompanies);
  for (const auto& rec : bundle.Companies) importCompany(in, rec);
  if (!in.rep.replaced.empty()) {
    // The newest replacements are what a person may still look for.
    if (auto lease = in.d.Acquire(ctx)) {
      (void)lease->Exec(
          "DELETE FROM company_sync_replacements WHERE account_username = ? AND id NOT IN (SELECT id FROM "
          "company_sync_replacements WHERE account_username = ? ORDER BY id DESC LIMIT 200)",
          acct, acct);
    }
  }
  importSnapshots(in, *this, bundle.Snapshots);
  importViews(in, *this, bundle.SavedViews);
  return in.rep;
}

Result<bool> WorkspaceStore::MergePulledWorkspace(const base::Context& ctx, std::string_view account,
                                                  const Json& answer, ImportReport* report,
                                                  std::function<bool(std::string_view)> deletionMustWait) {
  if (!answer.is_object()) return Fail("respuesta del servidor central inválida");
  // A refusal is no empty workspace: the push that follows would replace
  // the account's copy.
  if (auto ok = answer.find("success"); ok != answer.end() && ok->is_boolean() && !ok->get<bool>()) {
    return Fail("el servidor central rechazó la consulta del espacio de trabajo");
  }
  auto it = answer.find("workspace");
  if (it == answer.end() || it->is_null()) return false;
  const std::string acct = NormalizeAccount(account);
  QV_ASSIGN_OR_RETURN(auto bundle, ParseWorkspaceBundle(*it, acct));
  auto key = DefaultBundleKeyring().Get(acct);
  QV_ASSIGN_OR_RETURN(auto rep, ImportAccountWorkspace(ctx, acct, bundle, key.get(), std::move(deletionMustWait)));
  if (report != nullptr) *report = std::move(rep);
  return true;
}

Result<ImportReport> WorkspaceStore::ApplyWaitingDeletions(const base::Context& ctx, std::string_view account,
                                                           std::function<bool(std::string_view)> deletionMustWait) {
  if (!store_ || !store_->DB()) return ImportReport{};
  // The stored markers, merged as a bundle that carries nothing else.
  AccountWorkspaceBundle markers;
  markers.AccountUsername = NormalizeAccount(account);
  {
    QV_ASSIGN_OR_RETURN(auto lease, store_->DB()->Acquire(ctx));
    QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT ruc, deleted_at FROM company_deletions WHERE account_username = ?",
                                             markers.AccountUsername));
    for (;;) {
      QV_ASSIGN_OR_RETURN(bool row, st.Next());
      if (!row) break;
      markers.DeletedCompanies.push_back(CloudDeletionRecord{st.Text(0), st.Text(1)});
    }
  }
  return ImportAccountWorkspace(ctx, markers.AccountUsername, markers, nullptr, std::move(deletionMustWait));
}

Result<std::vector<FieldReplacement>> WorkspaceStore::TakeNewReplacements(const base::Context& ctx,
                                                                          std::string_view account) {
  std::vector<FieldReplacement> out;
  if (!store_ || !store_->DB()) return out;
  const std::string acct = NormalizeAccount(account);
  QV_ASSIGN_OR_RETURN(auto lease, store_->DB()->Acquire(ctx));
  QV_ASSIGN_OR_RETURN(auto tx, lease.Begin());
  std::int64_t last = 0;
  {
    QV_ASSIGN_OR_RETURN(auto st, tx.Query("SELECT id, ruc, business_name, field, replaced_value, value, replaced_at "
                                          "FROM company_sync_replacements WHERE account_username = ? AND reported = 0 "
                                          "ORDER BY id",
                                          acct));
    for (;;) {
      QV_ASSIGN_OR_RETURN(bool row, st.Next());
      if (!row) break;
      last = st.Int(0);
      const SyncedField* f = FindSyncedField(st.Text(3));
      out.push_back(FieldReplacement{st.Text(1), st.Text(2), st.Text(3),
                                     f != nullptr ? std::string(f->Label) : st.Text(3), st.Text(4), st.Text(5),
                                     st.Text(6)});
    }
  }
  if (last == 0) return out;
  QV_TRY(
      tx.Exec("UPDATE company_sync_replacements SET reported = 1 WHERE account_username = ? AND id <= ?", acct, last));
  QV_TRY(tx.Commit());
  return out;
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
  return tx.Commit();
}

}  // namespace qv::company
