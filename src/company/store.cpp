#include "company/store.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/member_reader.h"
#include "base/period.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "company/credentials.h"
#include "company/declaration.h"
#include "company/field_changes.h"
#include "company/fields.h"
#include "company/record_writer.h"

namespace qv::company {

using namespace std::string_view_literals;

using base::Error;
using base::Fail;
using base::Json;
using base::Result;
using base::Status;
using base::Wrap;

const Error& ErrNotFound() {
  static const Error e = Error::Sentinel(base::ErrorKind::kNotFound, "empresa no encontrada");
  return e;
}

namespace {

// Every scoped statement compares the stored account this way.
constexpr const char* kAccountMatch = "LOWER(COALESCE(account_username, 'admin')) = ?";

// The company as loading reads it, NULLs replaced by their defaults: the
// id, the owner, then the fields (ReadCompanyFields from column 2).
std::string companySelect() {
  return "SELECT id, COALESCE(account_username, 'admin'), " + CompanyColumns(Nulls::kFallback) + " FROM companies ";
}

std::string_view defaultPlanFor(int year) { return year < 2026 ? "PCGE_2019" : kDefaultPlanContable; }

bool validYear(int year) { return year >= 2000 && year <= 2100; }

// On the caller's lease, so that it can join the caller's transaction.
Status addExercise(db::Lease& lease, std::int64_t company_id, int year, std::string_view plan,
                   const std::string& created_at) {
  if (company_id <= 0 || !validYear(year))
    return Fail(base::ErrorKind::kInvalidInput, "empresa y ejercicio contable válidos son requeridos");
  std::string pl = base::Trim(plan);
  if (pl.empty()) pl = defaultPlanFor(year);
  QV_TRY(
      lease.Exec("INSERT INTO company_exercises (company_id, ejercicio, plan_contable, created_at) VALUES (?, ?, ?, ?) "
                 "ON CONFLICT(company_id, ejercicio) DO UPDATE SET plan_contable = excluded.plan_contable",
                 company_id, year, pl, created_at));
  return base::Ok();
}

// The company's own rows, once the other packages' rows are gone.
const std::vector<PurgeStep> kOwnPurgeSteps = {
    {"company_exercises", "DELETE FROM company_exercises WHERE company_id = ?"},
    {"company_period_declarations", "DELETE FROM company_period_declarations WHERE company_id = ?"},
    {"company_field_changes", "DELETE FROM company_field_changes WHERE company_id = ?"},
};

// Runs a statement only when the table exists, asking the catalogue through
// the same transaction.
template <class... Args>
Status execIfTableExists(db::Tx& tx, const char* table, const char* sql, const Args&... args) {
  QV_ASSIGN_OR_RETURN(auto exists, tx.TableExists(table));
  if (!exists) return base::Ok();
  QV_TRY(tx.Exec(sql, args...));
  return base::Ok();
}

// The listing reads the secrets sealed: a sealed block is empty exactly
// when its secret is (Save stores a blank one as empty).
void credentialState(ListedCompany& s, bool sol_password, bool client_secret) {
  CredentialParts parts = records::PartsOf(s.RUC, s.SOLUsername, "", s.ClientID, "");
  parts.SOLPassword = sol_password;
  parts.ClientSecret = client_secret;
  s.HasCredentials = parts.Complete();
  const CredentialState st = StateOf(parts);
  s.EstadoToken = st.Level;
  s.TokenTexto = st.Text;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

Result<Company> Company::FromJSON(const Json& j) {
  if (!j.is_object()) return Fail(base::ErrorKind::kInvalidInput, "empresa: se esperaba un objeto JSON");
  Company c;
  if (auto st = base::ReadMember(j, "account_username", c.AccountUsername); !st)
    return Fail(base::ErrorKind::kInvalidInput, "empresa: " + st.error().message());
  QV_TRY(ReadCompanyFieldsJSON(j, c, "empresa: ", [&]() -> Status {
    if (auto st = base::ReadMember(j, "id", c.ID); !st)
      return Fail(base::ErrorKind::kInvalidInput, "empresa: " + st.error().message());
    return base::Ok();
  }));
  return c;
}

namespace {

template <class E>
void appendExercise(std::string& out, const E& e) {
  base::JSONWriter w(out);
  record::WriteExercise(w, e);
}

template <class S>
void appendCompany(std::string& out, const S& s) {
  base::JSONWriter w(out);
  record::WriteCompany(w, s);
}

}  // namespace

void CompanyExercise::AppendJSON(std::string& out) const { appendExercise(out, *this); }
void ListedExercise::AppendJSON(std::string& out) const { appendExercise(out, *this); }

void Summary::AppendJSON(std::string& out) const { appendCompany(out, *this); }
void ListedCompany::AppendJSON(std::string& out) const { appendCompany(out, *this); }

Json PeriodDeclaration::ToJSON() const {
  Json j = Json::object();
  j["company_id"] = CompanyID;
  j["period"] = Period;
  j["status"] = Status;
  j["source"] = Source;
  j["detail"] = Detail;
  j["updated_at"] = UpdatedAt;
  return j;
}

// ---------------------------------------------------------------------------
// Time

int Store::currentYear() const { return base::MachineLocalTime(clock_->Now()).year; }

std::string Store::nowNano() const { return base::FormatRFC3339Nano(clock_->Now(), base::Zone::kLocal); }
std::string Store::nowSeconds() const { return base::FormatRFC3339(clock_->Now(), base::Zone::kLocal); }

// ---------------------------------------------------------------------------
// Loading

Result<Company> Store::loadOne(const base::Context& ctx, const char* where_context, std::string_view sql,
                               std::int64_t id, std::string_view ruc) {
  const std::string account = AccountFromContext(ctx);
  Company c;
  SealedFields sealed;
  {
    auto lease = db_->Acquire(ctx);
    if (!lease) return Fail(Wrap(lease.error(), where_context));
    auto st = lease->Prepare(sql);
    if (!st) return Fail(Wrap(st.error(), where_context));
    int i = 0;
    if (id != 0) st->Bind(++i, id);
    if (!ruc.empty()) st->Bind(++i, ruc);
    st->Bind(++i, account);
    auto row = st->Next();
    if (!row) return Fail(Wrap(row.error(), where_context));
    if (!*row) return Fail(ErrNotFound());
    c.ID = st->Int(0);
    c.AccountUsername = st->Text(1);
    ReadCompanyFields(*st, 2, c, sealed);
  }
  // A secret that does not open (another user's key, another machine) comes
  // back empty; the company still loads.
  for (const auto& f : CompanyFields()) {
    if (f.Secret()) c.*f.Text = protector_->Decrypt(sealed[f.Key].value_or(db::Blob{})).value_or("");
  }
  return c;
}

Result<Company> Store::Get(const base::Context& ctx, std::int64_t id) {
  static const std::string sql = companySelect() + "WHERE id = ? AND " + kAccountMatch;
  if (id == 0) {
    // id 0 never names a row; keep the binding order of loadOne simple.
    return Fail(ErrNotFound());
  }
  return loadOne(ctx, "consultando empresa por id", sql, id, {});
}

Result<Company> Store::GetByRUC(const base::Context& ctx, std::string_view ruc) {
  static const std::string sql = companySelect() + "WHERE ruc = ? AND " + kAccountMatch + " ORDER BY id LIMIT 1";
  const std::string r = base::Trim(ruc);
  if (r.empty()) return Fail(ErrNotFound());
  return loadOne(ctx, "consultando empresa por ruc", sql, 0, r);
}

Result<Company> Store::GetSelected(const base::Context& ctx) {
  static const std::string sql =
      companySelect() + "WHERE " + kAccountMatch + " ORDER BY is_selected DESC, id ASC LIMIT 1";
  return loadOne(ctx, "consultando empresa seleccionada", sql, 0, {});
}

// ---------------------------------------------------------------------------
// List

namespace {

// Orders exercise rows by company id alone.
struct ByCompany {
  bool operator()(const CompanyExercise& e, std::int64_t id) const { return e.CompanyID < id; }
  bool operator()(std::int64_t id, const CompanyExercise& e) const { return id < e.CompanyID; }
};

// By company, latest year first (sorting here spares SQLite a temporary
// tree over every company's years).
void sortByCompany(ExercisesByCompany& rows) {
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.CompanyID != b.CompanyID ? a.CompanyID < b.CompanyID : a.Ejercicio > b.Ejercicio;
  });
}

// The accounting years of every company of the account in one statement,
// latest year first.
Result<ExercisesByCompany> readExercises(db::Lease& l, const std::string& account) {
  const std::string exercises_sql =
      std::string(
          "SELECT e.company_id, e.ejercicio, e.plan_contable, e.created_at FROM companies "
          "JOIN company_exercises e ON e.company_id = companies.id "
          "WHERE e.ejercicio IS NOT NULL AND ") +
      kAccountMatch;
  ExercisesByCompany rows;
  QV_ASSIGN_OR_RETURN(auto st, l.Query(exercises_sql, account));
  for (;;) {
    QV_ASSIGN_OR_RETURN(auto row, st.Next());
    if (!row) break;
    rows.push_back(CompanyExercise{st.Int(0), static_cast<int>(st.Int(1)), st.Text(2), st.Text(3)});
  }
  sortByCompany(rows);
  return rows;
}

// The year a company's listing falls back to, and its chart.
ListedExercise defaultExercise(const ListedCompany& s, int current_year) {
  const int y = validYear(s.Ejercicio) ? s.Ejercicio : current_year;
  std::string_view plan = base::TrimSpace(s.PlanContable);
  if (plan.empty()) plan = defaultPlanFor(y);
  return ListedExercise{s.ID, y, plan, {}};
}

// A page of kept texts; a longer text gets a buffer of its own size.
constexpr size_t kMinTextChunk = 16u << 10;

}  // namespace

std::string_view CompanyListing::keep(std::string_view text) {
  if (text.empty()) return {};
  if (chunks_.empty() || chunk_size_ - chunk_used_ < text.size()) {
    chunk_size_ = std::max({chunk_size_, kMinTextChunk, text.size()});
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(chunk_size_));
    chunk_used_ = 0;
  }
  char* at = chunks_.back().get() + chunk_used_;
  std::memcpy(at, text.data(), text.size());
  chunk_used_ += text.size();
  return {at, text.size()};
}

// The accounting years of every listed company (read with them, a range of
// the listing's years per company), and the missing default years added in
// one more statement: a listing runs the same few statements for five
// companies or five hundred. The reading lease is released.
void Store::attachExercises(const base::Context& ctx, db::Lease& lease, const std::string& account,
                            CompanyListing& listing, std::vector<std::pair<size_t, size_t>> ranges) {
  auto& companies = listing.Companies;
  auto& exercises = listing.exercises_;
  const int year = currentYear();
  auto latestFirst = [](const ListedExercise& a, const ListedExercise& b) { return a.Ejercicio > b.Ejercicio; };
  // Only a missing default year is added: a chart chosen for that year since
  // (the exercises endpoint) must not be reverted by a listing.
  Json missing = Json::array();
  for (size_t i = 0; i < companies.size(); ++i) {
    const auto from = exercises.begin() + static_cast<std::ptrdiff_t>(ranges[i].first);
    const auto to = from + static_cast<std::ptrdiff_t>(ranges[i].second);
    std::sort(from, to, latestFirst);
    const ListedExercise d = defaultExercise(companies[i], year);
    const bool has = std::any_of(from, to, [&](const auto& e) { return e.Ejercicio == d.Ejercicio; });
    if (!has && d.CompanyID > 0)
      missing.push_back(Json::array({d.CompanyID, d.Ejercicio, std::string(d.PlanContable)}));
  }
  // Rare (a company's first listing in a new year): the writer adds them.
  lease.Release();
  if (!missing.empty()) {
    if (auto writer = db_->Acquire(ctx)) {
      // The listing falls back to each default year; the next one adds them again.
      base::LogIfFailed(
          writer->Exec(
              "INSERT INTO company_exercises (company_id, ejercicio, plan_contable, created_at) "
              "SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]'), json_extract(value, '$[2]'), ? "
              "FROM json_each(?) WHERE true ON CONFLICT(company_id, ejercicio) DO NOTHING",
              nowSeconds(), missing.dump()),
          "Agregando ejercicios por defecto");
      // Read again whole; the years read before stay in the texts kept.
      exercises.clear();
      for (auto& r : ranges) r = {0, 0};
      if (auto read = readExercises(*writer, account)) {
        for (size_t i = 0; i < companies.size(); ++i) {
          auto [from, to] = std::equal_range(read->begin(), read->end(), companies[i].ID, ByCompany{});
          ranges[i] = {exercises.size(), static_cast<size_t>(to - from)};
          for (auto e = from; e != to; ++e) {
            exercises.push_back(
                ListedExercise{e->CompanyID, e->Ejercicio, listing.keep(e->PlanContable), listing.keep(e->CreatedAt)});
          }
        }
      }
    }
  }
  for (size_t i = 0; i < companies.size(); ++i) {
    if (ranges[i].second == 0) {
      ranges[i] = {exercises.size(), 1};
      exercises.push_back(defaultExercise(companies[i], year));
    }
  }
  // The views are taken once the years no longer move.
  for (size_t i = 0; i < companies.size(); ++i) {
    auto& s = companies[i];
    s.Ejercicios = std::span<const ListedExercise>(exercises).subspan(ranges[i].first, ranges[i].second);
    for (const auto& e : s.Ejercicios) {
      if (e.Ejercicio == year) {
        s.Ejercicio = e.Ejercicio;
        s.PlanContable = e.PlanContable;
      }
    }
  }
}

Result<CompanyListing> Store::ReadListing(const base::Context& ctx) {
  // The accounting years come in the same statement, a row per year: the
  // rows of one company follow each other (the order ends with its id).
  static const std::string sql =
      [] {
        std::string cols = "SELECT c.id";
        for (std::string_view key : {"ruc", "razon_social", "usuario_sol", "client_id", "regimen", "regimen_beneficios",
                                     "plan_contable", "ejercicio", "whatsapp", "seleccionada"}) {
          cols += ", " + FieldColumn(key, Nulls::kFallback, "c");
        }
        return cols;
      }() +
      ", COALESCE(length(c.sol_password), 0) > 0, COALESCE(length(c.client_secret), 0) > 0, "
      "e.ejercicio, e.plan_contable, e.created_at "
      "FROM companies c LEFT JOIN company_exercises e ON e.company_id = c.id AND e.ejercicio IS NOT NULL WHERE " +
      kAccountMatch + " ORDER BY c.is_selected DESC, c.business_name COLLATE NOCASE, c.ruc, c.id";
  const std::string account = AccountFromContext(ctx);
  // Read on a reader connection, beside other listings and the writer.
  auto lease = db_->AcquireRead(ctx);
  if (!lease) return Fail(Wrap(lease.error(), "listando empresas"));

  CompanyListing out;
  out.Companies.reserve(list_hint_.load(std::memory_order_relaxed));
  out.exercises_.reserve(out.Companies.capacity());
  out.chunk_size_ = list_text_hint_.load(std::memory_order_relaxed);
  // Each company's range of out.exercises_.
  std::vector<std::pair<size_t, size_t>> ranges;
  ranges.reserve(out.Companies.capacity());
  {
    auto st = lease->Query(sql, account);
    if (!st) return Fail(Wrap(st.error(), "listando empresas"));
    for (;;) {
      auto row = st->Next();
      if (!row) return Fail(Wrap(row.error(), "recorriendo empresas"));
      if (!*row) break;
      const std::int64_t id = st->Int(0);
      if (out.Companies.empty() || out.Companies.back().ID != id) {
        ListedCompany& s = out.Companies.emplace_back();
        s.ID = id;
        s.RUC = out.keep(st->TextView(1));
        s.BusinessName = out.keep(st->TextView(2));
        s.SOLUsername = out.keep(st->TextView(3));
        s.ClientID = out.keep(st->TextView(4));
        s.Regimen = out.keep(st->TextView(5));
        s.RegimenBeneficios = out.keep(st->TextView(6));
        s.PlanContable = out.keep(st->TextView(7));
        s.Ejercicio = static_cast<int>(st->Int(8));
        s.Whatsapp = out.keep(st->TextView(9));
        s.Selected = st->Int(10) != 0;
        const std::string_view ruc = base::TrimSpace(s.RUC);
        s.UltDigito = ruc.empty() ? ruc : ruc.substr(ruc.size() - 1);
        credentialState(s, st->Int(11) != 0, st->Int(12) != 0);
        s.VenceSire = "—";
        s.VencePdt = "—";
        s.Estado = "Sin fecha";
        ranges.emplace_back(out.exercises_.size(), 0);
      }
      if (!st->IsNull(13)) {
        out.exercises_.push_back(
            ListedExercise{id, static_cast<int>(st->Int(13)), out.keep(st->TextView(14)), out.keep(st->TextView(15))});
        ++ranges.back().second;
      }
    }
  }
  attachExercises(ctx, *lease, account, out, std::move(ranges));
  list_hint_.store(out.Companies.size(), std::memory_order_relaxed);
  list_text_hint_.store(out.chunks_.size() * out.chunk_size_, std::memory_order_relaxed);
  return out;
}

Result<std::vector<Summary>> Store::List(const base::Context& ctx) {
  QV_ASSIGN_OR_RETURN(auto listing, ReadListing(ctx));
  std::vector<Summary> out;
  out.reserve(listing.Companies.size());
  for (const ListedCompany& c : listing.Companies) {
    Summary& s = out.emplace_back();
    s.ID = c.ID;
    s.RUC = c.RUC;
    s.BusinessName = c.BusinessName;
    s.SOLUsername = c.SOLUsername;
    s.ClientID = c.ClientID;
    s.Regimen = c.Regimen;
    s.RegimenBeneficios = c.RegimenBeneficios;
    s.PlanContable = c.PlanContable;
    s.Ejercicio = c.Ejercicio;
    s.Whatsapp = c.Whatsapp;
    s.UltDigito = c.UltDigito;
    s.Selected = c.Selected;
    s.HasCredentials = c.HasCredentials;
    s.EstadoToken = c.EstadoToken;
    s.TokenTexto = c.TokenTexto;
    s.VenceSire = c.VenceSire;
    s.VencePdt = c.VencePdt;
    s.Estado = c.Estado;
    for (const ListedExercise& e : c.Ejercicios) {
      s.Ejercicios.push_back(
          CompanyExercise{e.CompanyID, e.Ejercicio, std::string(e.PlanContable), std::string(e.CreatedAt)});
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Save

Status Store::validateForSave(const base::Context& ctx, db::Lease& lease, Company& c) {
  c.RUC = base::Trim(c.RUC);
  if (!base::Ruc::Valid(c.RUC)) {
    return Fail(base::ErrorKind::kInvalidInput, c.RUC.size() != base::Ruc::kLength
                                                    ? "el RUC debe tener 11 dígitos"
                                                    : "el RUC debe contener solo números");
  }
  if (base::TrimSpace(c.BusinessName).empty())
    return Fail(base::ErrorKind::kInvalidInput, "la razón social es obligatoria");
  if (base::TrimSpace(c.RegimenBeneficios).empty()) c.RegimenBeneficios = kDefaultRegimenBeneficios;
  if (base::TrimSpace(c.PlanContable).empty()) c.PlanContable = kDefaultPlanContable;
  if (!validYear(c.Ejercicio)) c.Ejercicio = currentYear();
  if (c.ID == 0) {
    // Only a new company starts in the RMT; an edit that does not send the
    // regime keeps the stored one (the regime decides rates and tables).
    if (base::TrimSpace(c.Regimen).empty()) c.Regimen = kDefaultRegimen;
    return base::Ok();
  }

  auto stored = Get(ctx, c.ID);
  // The id is the caller's: one the account does not hold is refused as its input.
  if (!stored && stored.error().Is(ErrNotFound()))
    return Fail(base::WrapKeep(stored.error(), base::ErrorKind::kInvalidInput, stored.error().message()));
  if (!stored) return Fail(stored.error());
  if (stored->RUC != c.RUC && tables_) {
    QV_ASSIGN_OR_RETURN(bool pinned, tables_->PinsRuc(lease, c.ID));
    if (pinned) {
      return Fail(
          base::ErrorKind::kInvalidInput,
          "no se puede cambiar el RUC de una empresa con expedientes; cree otra empresa para preservar el historial");
    }
  }
  auto keep = [](std::string& field, const std::string& stored_value) {
    if (base::TrimSpace(field).empty()) field = stored_value;
  };
  // The three secrets are kept by Save itself, as the sealed bytes stored.
  keep(c.SOLUsername, stored->SOLUsername);
  keep(c.ClientID, stored->ClientID);
  keep(c.CpeClientID, stored->CpeClientID);
  keep(c.Whatsapp, stored->Whatsapp);
  keep(c.Regimen, stored->Regimen);
  if (base::TrimSpace(c.Regimen).empty()) c.Regimen = kDefaultRegimen;
  return base::Ok();
}

Result<std::int64_t> Store::Save(const base::Context& ctx, Company c) {
  const std::string account = AccountFromContext(ctx);
  // One lease for the whole save: the look-up by RUC, the validation and the
  // write see one state, so two saves of one new RUC cannot both insert.
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(Wrap(lease.error(), "guardando empresa"));

  c.RUC = base::Trim(c.RUC);
  if (c.ID == 0 && base::Ruc::Valid(c.RUC)) {
    auto st = lease->Query(
        std::string("SELECT id FROM companies WHERE ruc = ? AND ") + kAccountMatch + " ORDER BY id LIMIT 1", c.RUC,
        account);
    if (st) {
      auto row = st->Next();
      if (row && *row) c.ID = st->Int(0);
    }
  }
  QV_TRY(validateForSave(ctx, *lease, c));

  // A secret left blank in an update keeps its stored sealed block byte for
  // byte (NULL below means "as stored"), whether or not it opens now: a
  // block that cannot be opened after the sealing key was lost comes back
  // whole once the key is restored.
  const bool update = c.ID != 0;
  // A blank secret of a new company is stored empty, as no secret: the
  // listing tells a company with credentials by its sealed blocks alone.
  auto seal = [&](const std::string& clear, bool keep_blank) -> Result<std::optional<secrets::Bytes>> {
    const bool blank = base::TrimSpace(clear).empty();
    if (keep_blank && blank) return std::optional<secrets::Bytes>();
    QV_ASSIGN_OR_RETURN(auto sealed, protector_->Encrypt(blank ? std::string_view() : std::string_view(clear)));
    return std::optional<secrets::Bytes>(std::move(sealed));
  };
  QV_ASSIGN_OR_RETURN(auto sol, seal(c.SOLPassword, update));
  auto secret = seal(c.ClientSecret, update);
  if (!secret) return Fail(secret.error());
  // A new company without a CPE secret stores NULL.
  QV_ASSIGN_OR_RETURN(auto cpe, seal(c.CpeClientSecret, true));
  SealedFields sealed{
      {"clave_sol", std::move(sol)}, {"client_secret", std::move(*secret)}, {"cpe_client_secret", std::move(cpe)}};
  const std::string now = nowNano();

  // Which synchronised fields this save changes, for the field-by-field
  // merge of workspace sync; a new company changes them all.
  std::vector<std::string_view> edited;
  std::string before;
  if (update) {
    auto stored = Get(ctx, c.ID);
    if (!stored) return Fail(stored.error());
    for (const auto& f : SyncedFields()) {
      const CompanyField& field = *FindCompanyField(f.Key);
      // A secret left blank is kept as stored.
      if (field.Secret() && !sealed[f.Key].has_value()) continue;
      if (field.Kind == FieldKind::kYear ? c.*field.Year != (*stored).*field.Year
                                         : c.*field.Text != (*stored).*field.Text) {
        edited.push_back(f.Key);
      }
    }
    if (auto st = lease->Query("SELECT updated_at FROM companies WHERE id = ?", c.ID)) {
      if (auto row = st->Next(); row && *row) before = st->Text(0);
    }
  } else {
    for (const auto& f : SyncedFields()) edited.push_back(f.Key);
  }
  const std::string changed_at = FieldChangeTime(*clock_);

  // The company and its exercise row are written whole or not at all.
  auto tx = lease->Begin();
  if (!tx) return Fail(Wrap(tx.error(), "guardando empresa"));
  if (update) {
    auto n = UpdateCompanyRow(*lease, c.ID, c, sealed, now, std::string(" AND ") + kAccountMatch, account);
    if (!n) return Fail(Wrap(n.error(), "actualizando empresa"));
    if (*n == 0) return Fail(ErrNotFound());
  } else {
    // A new company is selected only by selecting it.
    c.Selected = false;
    auto n = InsertCompanyRow(*lease, account, c, sealed, now, now);
    if (!n) return Fail(Wrap(n.error(), "guardando empresa"));
    c.ID = lease->LastInsertRowId();
    // Created again after a deletion: the new company is what syncs.
    if (auto st = ForgetDeletion(*lease, account, c.RUC); !st) return Fail(Wrap(st.error(), "guardando empresa"));
  }
  if (auto st = NoteOwnEdits(*lease, c.ID, edited, changed_at, before); !st)
    return Fail(Wrap(st.error(), "guardando empresa"));
  if (auto st = addExercise(*lease, c.ID, c.Ejercicio, c.PlanContable, nowSeconds()); !st)
    return Fail(Wrap(st.error(), "guardando ejercicio de la empresa"));
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "guardando empresa"));
  return c.ID;
}

// ---------------------------------------------------------------------------
// Credentials and selection

Result<CompanyCredentials> Store::Credentials(const base::Context& ctx, std::int64_t id) {
  const std::string account = AccountFromContext(ctx);
  CompanyCredentials out;
  Summary& s = out.Info;
  SealedFields sealed;
  {
    static const std::string sql =
        "SELECT id, " + CompanyColumns(Nulls::kFallback) + " FROM companies WHERE id = ? AND " + kAccountMatch;
    auto lease = db_->Acquire(ctx);
    if (!lease) return Fail(Wrap(lease.error(), "consultando empresa"));
    auto st = lease->Query(sql, id, account);
    if (!st) return Fail(Wrap(st.error(), "consultando empresa"));
    auto row = st->Next();
    if (!row) return Fail(Wrap(row.error(), "consultando empresa"));
    if (!*row) return Fail(ErrNotFound());
    CompanyProfile p;
    ReadCompanyFields(*st, 1, p, sealed);
    s.ID = st->Int(0);
    s.RUC = std::move(p.RUC);
    s.BusinessName = std::move(p.BusinessName);
    s.SOLUsername = std::move(p.SOLUsername);
    s.ClientID = std::move(p.ClientID);
    s.Selected = p.Selected;
    s.Regimen = std::move(p.Regimen);
    s.RegimenBeneficios = std::move(p.RegimenBeneficios);
    s.PlanContable = std::move(p.PlanContable);
    s.Ejercicio = p.Ejercicio;
    s.Whatsapp = std::move(p.Whatsapp);
  }
  QV_ASSIGN_OR_RETURN(auto sol_clear, protector_->Decrypt(sealed["clave_sol"].value_or(db::Blob{})));
  QV_ASSIGN_OR_RETURN(auto secret_clear, protector_->Decrypt(sealed["client_secret"].value_or(db::Blob{})));
  out.Credentials =
      records::SunatCredentials{s.RUC, s.SOLUsername, std::move(sol_clear), s.ClientID, std::move(secret_clear)};
  s.HasCredentials = records::PartsOf(out.Credentials).Complete();
  return out;
}

Status Store::Select(const base::Context& ctx, std::int64_t id) {
  const std::string account = AccountFromContext(ctx);
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(Wrap(lease.error(), "iniciando selección de empresa"));
  auto tx = lease->Begin();
  if (!tx) return Fail(Wrap(tx.error(), "iniciando selección de empresa"));
  if (auto r = tx->Exec(std::string("UPDATE companies SET is_selected = 0 WHERE ") + kAccountMatch, account); !r) {
    return Fail(Wrap(r.error(), "limpiando selección anterior"));
  }
  auto n = tx->Exec(std::string("UPDATE companies SET is_selected = 1 WHERE id = ? AND ") + kAccountMatch, id, account);
  if (!n) return Fail(Wrap(n.error(), "seleccionando empresa"));
  if (*n == 0) return Fail(ErrNotFound());  // the Tx rolls back: the previous selection stays
  if (auto s = tx->Commit(); !s) return Fail(Wrap(s.error(), "guardando selección"));
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Purge

namespace {

// The RUC of the account's company, or none when the account has no such company.
Result<std::optional<std::string>> companyRUCTx(db::Tx& tx, const std::string& acct, std::int64_t company_id) {
  QV_ASSIGN_OR_RETURN(
      auto st, tx.Query(std::string("SELECT ruc FROM companies WHERE id = ? AND ") + kAccountMatch, company_id, acct));
  QV_ASSIGN_OR_RETURN(auto row, st.Next());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(base::Trim(st.Text(0)));
}

}  // namespace

Result<bool> Store::PurgeCompanyTx(const base::Context& /*ctx*/, db::Tx& tx, std::string_view account,
                                   std::int64_t company_id) {
  const std::string acct = NormalizeAccount(account);
  QV_ASSIGN_OR_RETURN(std::optional<std::string> found, companyRUCTx(tx, acct, company_id));
  if (!found) return false;
  const std::string ruc = std::move(*found);
  QV_TRY(tx.Exec("INSERT OR IGNORE INTO company_purge_authorizations (company_id) VALUES (?)", company_id));
  if (tables_) {
    QV_TRY(tables_->PurgeCompany(tx, company_id));
  }
  QV_TRY(RunPurgeSteps(tx, kOwnPurgeSteps, company_id));
  QV_TRY(execIfTableExists(
      tx, "workspace_module_snapshots",
      "DELETE FROM workspace_module_snapshots WHERE LOWER(COALESCE(account_username, 'admin')) = ? AND ruc = ?", acct,
      ruc));
  QV_TRY(execIfTableExists(tx, "workspace_record_changes",
                           "DELETE FROM workspace_record_changes WHERE account_username = ? AND ruc = ?", acct, ruc));
  auto n = tx.Exec(std::string("DELETE FROM companies WHERE id = ? AND ") + kAccountMatch, company_id, acct);
  if (!n) return Fail(n.error());
  QV_TRY(tx.Exec("DELETE FROM company_purge_authorizations WHERE company_id = ?", company_id));
  return *n > 0;
}

Result<bool> Store::deleteCompanyTx(const base::Context& ctx, db::Tx& tx, std::string_view account,
                                    std::int64_t company_id) {
  const std::string acct = NormalizeAccount(account);
  QV_ASSIGN_OR_RETURN(std::optional<std::string> found, companyRUCTx(tx, acct, company_id));
  if (!found) return false;
  const std::string ruc = std::move(*found);
  QV_ASSIGN_OR_RETURN(bool deleted, PurgeCompanyTx(ctx, tx, acct, company_id));
  if (deleted && !ruc.empty()) QV_TRY(RecordDeletion(tx.lease(), acct, ruc, FieldChangeTime(*clock_)));
  return deleted;
}

Status Store::Delete(const base::Context& ctx, std::int64_t id) {
  const std::string account = AccountFromContext(ctx);
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(Wrap(lease.error(), "iniciando eliminación de empresa"));
  auto tx = lease->Begin();
  if (!tx) return Fail(Wrap(tx.error(), "iniciando eliminación de empresa"));
  auto deleted = deleteCompanyTx(ctx, *tx, account, id);
  if (!deleted) return Fail(Wrap(deleted.error(), "eliminando empresa"));
  if (!*deleted) return Fail(ErrNotFound());
  if (auto s = tx->Commit(); !s) return Fail(Wrap(s.error(), "confirmando eliminación"));
  return base::Ok();
}

Result<std::int64_t> Store::DeleteCompanies(const base::Context& ctx, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return 0;
  const std::string account = AccountFromContext(ctx);
  QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
  QV_ASSIGN_OR_RETURN(auto tx, lease.Begin());
  std::int64_t deleted = 0;
  for (std::int64_t id : ids) {
    QV_ASSIGN_OR_RETURN(bool one, deleteCompanyTx(ctx, tx, account, id));
    if (one) ++deleted;
  }
  QV_TRY(tx.Commit());
  return deleted;
}

// ---------------------------------------------------------------------------
// Declarations

Status Store::SetPeriodDeclaration(const base::Context& ctx, std::int64_t company_id, std::string_view period,
                                   std::string_view status, std::string_view source, std::string_view detail) {
  const std::string p = base::NormalizePeriod(period);
  if (company_id <= 0 || p.size() != 6)
    return Fail(base::ErrorKind::kInvalidInput, "empresa y periodo AAAAMM válidos son requeridos");
  std::string st = base::ToUpperASCII(base::TrimSpace(status));
  if (st != kPresentado && st != kPendiente) st = std::string(kPendiente);
  const std::string src = base::TrimSpace(source).empty() ? std::string("MANUAL") : std::string(source);
  QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
  // The mark and its change time, which workspace sync compares, together.
  QV_ASSIGN_OR_RETURN(std::optional<db::Tx> tx, lease.BeginUnlessInside());
  QV_TRY(
      lease.Exec("INSERT INTO company_period_declarations (company_id, period, status, source, detail, updated_at) "
                 "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(company_id, period) DO UPDATE SET status = excluded.status, "
                 "source = excluded.source, detail = excluded.detail, updated_at = excluded.updated_at",
                 company_id, p, st, src, base::Trim(detail), nowSeconds()));
  QV_TRY(NoteOwnCompanyRecordChange(lease, company_id, kDeclarationRecord, p, FieldChangeTime(*clock_)));
  if (tx) QV_TRY(tx->Commit());
  return base::Ok();
}

namespace {

// A declaration as read, its texts valid during the call that gives it.
struct DeclarationView {
  std::int64_t company_id = 0;
  std::string_view status, source, detail, updated_at;
};

// The declarations of period p: every module's (tables may be null), then
// the company's own marks, which replace them; fn sees them in that order.
template <class Fn>
void eachPeriodDeclaration(db::Lease& lease, const TableRegistry* tables, const std::string& p, const Fn& fn) {
  if (tables) {
    for (const auto& [id, d] : tables->Declarations(lease, p)) {
      fn(DeclarationView{id, d.status, d.source, d.detail, d.updated_at});
    }
  }
  auto st = lease.Query(
      "SELECT company_id, status, source, detail, updated_at FROM company_period_declarations WHERE period = ?", p);
  while (st) {
    auto row = st->Next();
    if (!row || !*row) break;
    fn(DeclarationView{st->Int(0), st->TextView(1), st->TextView(2), st->TextView(3), st->TextView(4)});
  }
}

}  // namespace

std::map<std::int64_t, PeriodDeclaration> Store::GetPeriodDeclarations(const base::Context& ctx,
                                                                       std::string_view period) {
  std::map<std::int64_t, PeriodDeclaration> out;
  const std::string p = base::NormalizePeriod(period);
  if (p.size() != 6) return out;
  auto lease = db_->AcquireRead(ctx);
  if (!lease) return out;
  eachPeriodDeclaration(*lease, tables_.get(), p, [&](const DeclarationView& d) {
    out[d.company_id] = PeriodDeclaration{d.company_id,          p,
                                          std::string(d.status), std::string(d.source),
                                          std::string(d.detail), std::string(d.updated_at)};
  });
  return out;
}

void Store::AttachDeclarations(const base::Context& ctx, std::string_view period, CompanyListing& listing) {
  const std::string p = base::NormalizePeriod(period);
  if (p.size() != 6) return;
  struct Found {
    std::int64_t company_id;
    bool presented;
    std::string_view source, detail;
  };
  std::vector<Found> found;
  {
    auto lease = db_->AcquireRead(ctx);
    if (!lease) return;
    eachPeriodDeclaration(*lease, tables_.get(), p, [&](const DeclarationView& d) {
      found.push_back(Found{d.company_id, IsPresented(d.status), listing.keep(d.source), listing.keep(d.detail)});
    });
  }
  // By company, the last one read of each first: it replaces the others.
  std::ranges::stable_sort(found, [](const Found& a, const Found& b) { return a.company_id > b.company_id; });
  std::ranges::reverse(found);
  for (ListedCompany& c : listing.Companies) {
    auto it = std::ranges::lower_bound(found, c.ID, {}, &Found::company_id);
    if (it == found.end() || it->company_id != c.ID) continue;
    c.Declarado = it->presented;
    c.FuenteDeclaracion = it->source;
    c.DetalleDeclaracion = it->detail;
  }
}

// ---------------------------------------------------------------------------
// Exercises

Status Store::AddExercise(const base::Context& ctx, std::int64_t company_id, int year, std::string_view plan) {
  QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
  QV_ASSIGN_OR_RETURN(std::optional<db::Tx> tx, lease.BeginUnlessInside());
  QV_TRY(addExercise(lease, company_id, year, plan, nowSeconds()));
  QV_TRY(NoteOwnCompanyRecordChange(lease, company_id, kYearRecord, std::to_string(year), FieldChangeTime(*clock_)));
  if (tx) QV_TRY(tx->Commit());
  return base::Ok();
}

std::vector<CompanyExercise> Store::ListExercises(const base::Context& ctx, std::int64_t company_id, int default_year,
                                                  std::string_view default_plan) {
  if (!validYear(default_year)) default_year = currentYear();
  std::string plan = base::Trim(default_plan);
  if (plan.empty()) plan = defaultPlanFor(default_year);
  const std::vector<CompanyExercise> fallback{CompanyExercise{company_id, default_year, plan, ""}};
  auto read = [&]() -> Result<std::vector<CompanyExercise>> {
    std::vector<CompanyExercise> rows;
    QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
    QV_ASSIGN_OR_RETURN(
        auto st,
        lease.Query(
            "SELECT company_id, ejercicio, plan_contable, created_at FROM company_exercises WHERE company_id = ? "
            "ORDER BY ejercicio DESC",
            company_id));
    for (;;) {
      QV_ASSIGN_OR_RETURN(auto row, st.Next());
      if (!row) break;
      if (st.IsNull(1)) continue;
      rows.push_back(CompanyExercise{st.Int(0), static_cast<int>(st.Int(1)), st.Text(2), st.Text(3)});
    }
    return rows;
  };
  auto rows = read();
  // Only a missing default year is inserted: a chart chosen for that year
  // since (the exercises endpoint) must not be reverted by a listing. Reading
  // first keeps a listing of many companies free of writes.
  if (rows && company_id > 0 &&
      std::none_of(rows->begin(), rows->end(), [&](const CompanyExercise& e) { return e.Ejercicio == default_year; })) {
    auto insertDefault = [&]() -> Status {
      QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
      QV_TRY(lease.Exec(
          "INSERT INTO company_exercises (company_id, ejercicio, plan_contable, created_at) VALUES (?, ?, ?, ?) "
          "ON CONFLICT(company_id, ejercicio) DO NOTHING",
          company_id, default_year, plan, nowSeconds()));
      return base::Ok();
    };
    // A listing still answers (the default year is its fallback); the next
    // listing adds the row again.
    base::LogIfFailed(insertDefault(), "Agregando ejercicio por defecto");
    rows = read();
  }
  if (!rows) {
    base::LogError("Listando ejercicios", rows.error());
    return fallback;
  }
  if (rows->empty()) return fallback;
  return std::move(*rows);
}

Result<ActiveExercise> Store::ActivateExercise(const base::Context& ctx, std::int64_t id, int year) {
  const std::string account = AccountFromContext(ctx);
  int stored_year = kDefaultEjercicio;
  std::string stored_plan(kDefaultPlanContable);
  {
    QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
    QV_ASSIGN_OR_RETURN(auto st, lease.Query("SELECT " + FieldColumn("ejercicio", Nulls::kFallback) + ", " +
                                                 FieldColumn("plan_contable", Nulls::kFallback) +
                                                 " FROM companies WHERE id = ? AND " + kAccountMatch,
                                             id, account));
    QV_ASSIGN_OR_RETURN(auto row, st.Next());
    if (!row) return Fail(db::ErrNoRows());
    stored_year = static_cast<int>(st.Int(0));
    stored_plan = st.Text(1);
  }
  const auto listed = ListExercises(ctx, id, stored_year, stored_plan);
  auto find = [&](int y) -> const CompanyExercise* {
    for (const auto& e : listed) {
      if (e.Ejercicio == y) return &e;
    }
    return nullptr;
  };

  ActiveExercise chosen;
  bool add = false;
  if (!validYear(year)) {
    if (const auto* e = find(currentYear())) {
      chosen = {e->Ejercicio, e->PlanContable};
    } else {
      chosen = {stored_year, stored_plan};
    }
  } else if (const auto* e = find(year)) {
    chosen = {year, e->PlanContable};
  } else {
    chosen = {year, std::string(defaultPlanFor(year))};
    add = true;
  }
  // A new year's row and the company's choice of it, together.
  QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
  QV_ASSIGN_OR_RETURN(auto tx, lease.Begin());
  if (add) QV_TRY(addExercise(lease, id, year, chosen.PlanContable, nowSeconds()));
  QV_TRY(
      lease.Exec(std::string("UPDATE companies SET ejercicio = ?, plan_contable = ? WHERE id = ? AND ") + kAccountMatch,
                 chosen.Ejercicio, chosen.PlanContable, id, account));
  QV_TRY(tx.Commit());
  return chosen;
}

}  // namespace qv::company
