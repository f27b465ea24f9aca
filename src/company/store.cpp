#include "company/store.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "base/timeutil.h"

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

// The company columns as loading reads them, NULLs replaced by their defaults.
constexpr const char* kCompanyColumns =
    "SELECT id, COALESCE(account_username, 'admin'), ruc, business_name, sol_username, sol_password, client_id, "
    "client_secret, COALESCE(cpe_client_id, ''), cpe_client_secret, COALESCE(regimen, ''), "
    "COALESCE(regimen_beneficios, 'MICROEMPRESA'), COALESCE(plan_contable, 'PCGE_2026'), COALESCE(ejercicio, 2026), "
    "COALESCE(whatsapp, ''), is_selected FROM companies ";

std::string defaultPlanFor(int year) { return year < 2026 ? "PCGE_2019" : "PCGE_2026"; }

bool validYear(int year) { return year >= 2000 && year <= 2100; }

// On the caller's lease, so that it can join the caller's transaction.
Status addExercise(db::Lease& lease, std::int64_t company_id, int year, std::string_view plan,
                   const std::string& created_at) {
  if (company_id <= 0 || !validYear(year)) return Fail("empresa y ejercicio contable válidos son requeridos");
  std::string pl = base::Trim(plan);
  if (pl.empty()) pl = defaultPlanFor(year);
  QV_TRY(
      lease.Exec("INSERT INTO company_exercises (company_id, ejercicio, plan_contable, created_at) VALUES (?, ?, ?, ?) "
                 "ON CONFLICT(company_id, ejercicio) DO UPDATE SET plan_contable = excluded.plan_contable",
                 company_id, year, pl, created_at));
  return base::Ok();
}

std::string normalizePeriod(std::string_view period) { return base::ReplaceAll(base::Trim(period), "-", ""); }

// The company's own rows, once the other packages' rows are gone.
const std::vector<PurgeStep> kOwnPurgeSteps = {
    {"company_exercises", "DELETE FROM company_exercises WHERE company_id = ?"},
    {"company_period_declarations", "DELETE FROM company_period_declarations WHERE company_id = ?"},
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

void tokenState(Summary& s) {
  const bool has_client = !base::TrimSpace(s.ClientID).empty();
  if (has_client && s.HasCredentials) {
    s.EstadoToken = 2;
    s.TokenTexto = "✔ Sí";
  } else if (has_client || s.HasCredentials) {
    s.EstadoToken = 1;
    s.TokenTexto = "◑ A medias";
  } else {
    s.EstadoToken = 0;
    s.TokenTexto = "✖ No";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

Result<Company> Company::FromJSON(const Json& j) {
  if (!j.is_object()) return Fail("empresa: se esperaba un objeto JSON");
  Company c;
  auto str = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return base::Ok();
    if (!it->is_string()) return Fail(std::string("empresa: ") + key + " debe ser texto");
    out = it->get<std::string>();
    return base::Ok();
  };
  for (auto [key, out] : {std::pair<const char*, std::string*>{"account_username", &c.AccountUsername},
                          {"ruc", &c.RUC},
                          {"razon_social", &c.BusinessName},
                          {"usuario_sol", &c.SOLUsername},
                          {"clave_sol", &c.SOLPassword},
                          {"client_id", &c.ClientID},
                          {"client_secret", &c.ClientSecret},
                          {"cpe_client_id", &c.CpeClientID},
                          {"cpe_client_secret", &c.CpeClientSecret},
                          {"regimen", &c.Regimen},
                          {"regimen_beneficios", &c.RegimenBeneficios},
                          {"plan_contable", &c.PlanContable},
                          {"whatsapp", &c.Whatsapp}}) {
    QV_TRY(str(key, *out));
  }
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail("empresa: id debe ser entero");
    c.ID = it->get<std::int64_t>();
  }
  if (auto it = j.find("ejercicio"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail("empresa: ejercicio debe ser entero");
    c.Ejercicio = static_cast<int>(it->get<std::int64_t>());
  }
  if (auto it = j.find("seleccionada"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("empresa: seleccionada debe ser booleano");
    c.Selected = it->get<bool>();
  }
  return c;
}

namespace {

// A number written in place, without a string of its own.
void appendInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<size_t>(end - buf));
}

}  // namespace

// The list records write themselves: a listing of hundreds of companies is
// one text built in place, without a JSON tree to copy and free.
void CompanyExercise::AppendJSON(std::string& out) const {
  out.append("{\"company_id\":"sv);
  appendInt(out, CompanyID);
  out.append(",\"ejercicio\":"sv);
  appendInt(out, Ejercicio);
  out.append(",\"plan_contable\":"sv);
  base::AppendJSONString(out, PlanContable);
  if (!CreatedAt.empty()) {
    out.append(",\"created_at\":"sv);
    base::AppendJSONString(out, CreatedAt);
  }
  out += '}';
}

Json CompanyExercise::ToJSON() const {
  std::string text;
  AppendJSON(text);
  return Json::parse(text);
}

void Summary::AppendJSON(std::string& out) const {
  // The keys are plain ASCII, written with their separators in one piece
  // (literals of known length: a listing writes thousands of them).
  auto key = [&](std::string_view k) { out.append(k); };
  auto text = [&](std::string_view k, std::string_view v) {
    key(k);
    base::AppendJSONString(out, v);
  };
  auto number = [&](std::string_view k, std::int64_t v) {
    key(k);
    appendInt(out, v);
  };
  auto flag = [&](std::string_view k, bool v) {
    key(k);
    out.append(v ? "true"sv : "false"sv);
  };
  out.append("{\"id\":"sv);
  appendInt(out, ID);
  text(",\"ruc\":"sv, RUC);
  text(",\"razon_social\":"sv, BusinessName);
  text(",\"usuario_sol\":"sv, SOLUsername);
  text(",\"client_id\":"sv, ClientID);
  text(",\"regimen\":"sv, Regimen);
  text(",\"regimen_beneficios\":"sv, RegimenBeneficios);
  text(",\"plan_contable\":"sv, PlanContable);
  number(",\"ejercicio\":"sv, Ejercicio);
  text(",\"whatsapp\":"sv, Whatsapp);
  text(",\"ult_digito\":"sv, UltDigito);
  flag(",\"seleccionada\":"sv, Selected);
  flag(",\"tiene_credenciales\":"sv, HasCredentials);
  number(",\"estado_token\":"sv, EstadoToken);
  text(",\"token_texto\":"sv, TokenTexto);
  text(",\"vence_sire\":"sv, VenceSire);
  text(",\"vence_pdt\":"sv, VencePdt);
  text(",\"estado\":"sv, Estado);
  flag(",\"declarado\":"sv, Declarado);
  if (!FuenteDeclaracion.empty()) text(",\"fuente_declaracion\":"sv, FuenteDeclaracion);
  if (!DetalleDeclaracion.empty()) text(",\"detalle_declaracion\":"sv, DetalleDeclaracion);
  if (SOLRechazada) flag(",\"sol_rechazada\":"sv, true);
  if (!Ejercicios.empty()) {
    key(",\"ejercicios\":"sv);
    out += '[';
    for (size_t i = 0; i < Ejercicios.size(); ++i) {
      if (i > 0) out += ',';
      Ejercicios[i].AppendJSON(out);
    }
    out += ']';
  }
  out += '}';
}

Json Summary::ToJSON() const {
  std::string text;
  AppendJSON(text);
  return Json::parse(text);
}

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
  secrets::Bytes sol, secret, cpe;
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
    c.RUC = st->Text(2);
    c.BusinessName = st->Text(3);
    c.SOLUsername = st->Text(4);
    sol = st->Bytes(5);
    c.ClientID = st->Text(6);
    secret = st->Bytes(7);
    c.CpeClientID = st->Text(8);
    cpe = st->Bytes(9);
    c.Regimen = st->Text(10);
    c.RegimenBeneficios = st->Text(11);
    c.PlanContable = st->Text(12);
    c.Ejercicio = static_cast<int>(st->Int(13));
    c.Whatsapp = st->Text(14);
    c.Selected = st->Int(15) != 0;
  }
  // A secret that does not open (another user's key, another machine) comes
  // back empty; the company still loads.
  c.SOLPassword = protector_->Decrypt(sol).value_or("");
  c.ClientSecret = protector_->Decrypt(secret).value_or("");
  c.CpeClientSecret = protector_->Decrypt(cpe).value_or("");
  return c;
}

Result<Company> Store::Get(const base::Context& ctx, std::int64_t id) {
  static const std::string sql = std::string(kCompanyColumns) + "WHERE id = ? AND " + kAccountMatch;
  if (id == 0) {
    // id 0 never names a row; keep the binding order of loadOne simple.
    return Fail(ErrNotFound());
  }
  return loadOne(ctx, "consultando empresa por id", sql, id, {});
}

Result<Company> Store::GetByRUC(const base::Context& ctx, std::string_view ruc) {
  static const std::string sql =
      std::string(kCompanyColumns) + "WHERE ruc = ? AND " + kAccountMatch + " ORDER BY id LIMIT 1";
  const std::string r = base::Trim(ruc);
  if (r.empty()) return Fail(ErrNotFound());
  return loadOne(ctx, "consultando empresa por ruc", sql, 0, r);
}

Result<Company> Store::GetSelected(const base::Context& ctx) {
  static const std::string sql =
      std::string(kCompanyColumns) + "WHERE " + kAccountMatch + " ORDER BY is_selected DESC, id ASC LIMIT 1";
  return loadOne(ctx, "consultando empresa seleccionada", sql, 0, {});
}

// ---------------------------------------------------------------------------
// List

namespace {

Summary summaryFromRow(const db::Stmt& st) {
  Summary s;
  s.ID = st.Int(0);
  s.RUC = st.Text(1);
  s.BusinessName = st.Text(2);
  s.SOLUsername = st.Text(3);
  s.ClientID = st.Text(4);
  s.Regimen = st.Text(5);
  s.RegimenBeneficios = st.Text(6);
  s.PlanContable = st.Text(7);
  s.Ejercicio = static_cast<int>(st.Int(8));
  s.Whatsapp = st.Text(9);
  s.Selected = st.Int(10) != 0;
  s.HasCredentials = st.Int(11) != 0;
  const std::string_view ruc = base::TrimSpace(s.RUC);
  s.UltDigito = ruc.empty() ? "" : std::string(1, ruc.back());
  tokenState(s);
  s.VenceSire = "—";
  s.VencePdt = "—";
  s.Estado = "Sin fecha";
  return s;
}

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

}  // namespace

CompanyExercise Store::defaultExercise(const Summary& s) const {
  const int y = validYear(s.Ejercicio) ? s.Ejercicio : currentYear();
  std::string plan = base::Trim(s.PlanContable);
  if (plan.empty()) plan = defaultPlanFor(y);
  return CompanyExercise{s.ID, y, std::move(plan), ""};
}

// Only a missing default year is added: a chart chosen for that year since
// (the exercises endpoint) must not be reverted by a listing.
Json Store::missingDefaultExercises(const std::vector<Summary>& companies, const ExercisesByCompany& exercises) const {
  Json missing = Json::array();
  for (const auto& s : companies) {
    const CompanyExercise d = defaultExercise(s);
    auto [from, to] = std::equal_range(exercises.begin(), exercises.end(), s.ID, ByCompany{});
    const bool has = std::any_of(from, to, [&](const auto& e) { return e.Ejercicio == d.Ejercicio; });
    if (!has && s.ID > 0) missing.push_back(Json::array({s.ID, d.Ejercicio, d.PlanContable}));
  }
  return missing;
}

// The accounting years of every listed company (read with them), and the
// missing default years added in one more statement: a listing runs the
// same few statements for five companies or five hundred. The reading
// lease is released.
void Store::attachExercises(const base::Context& ctx, db::Lease& lease, const std::string& account,
                            std::vector<Summary>& companies, ExercisesByCompany read) {
  sortByCompany(read);
  Result<ExercisesByCompany> exercises = std::move(read);
  Json missing = missingDefaultExercises(companies, *exercises);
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
      exercises = readExercises(*writer, account);
    }
  }
  const int year = currentYear();
  for (auto& s : companies) {
    if (exercises) {
      auto [from, to] = std::equal_range(exercises->begin(), exercises->end(), s.ID, ByCompany{});
      s.Ejercicios.assign(std::make_move_iterator(from), std::make_move_iterator(to));
    }
    if (s.Ejercicios.empty()) s.Ejercicios.push_back(defaultExercise(s));
    for (const auto& e : s.Ejercicios) {
      if (e.Ejercicio == year) {
        s.Ejercicio = e.Ejercicio;
        s.PlanContable = e.PlanContable;
      }
    }
  }
}

Result<std::vector<Summary>> Store::List(const base::Context& ctx) {
  // The accounting years come in the same statement, a row per year: the
  // rows of one company follow each other (the order ends with its id).
  static const std::string sql =
      std::string(
          "SELECT c.id, c.ruc, c.business_name, c.sol_username, c.client_id, COALESCE(c.regimen, ''), "
          "COALESCE(c.regimen_beneficios, 'MICROEMPRESA'), COALESCE(c.plan_contable, 'PCGE_2026'), "
          "COALESCE(c.ejercicio, 2026), COALESCE(c.whatsapp, ''), c.is_selected, "
          "COALESCE(length(c.sol_password), 0) > 0 AND COALESCE(length(c.client_secret), 0) > 0, "
          "e.ejercicio, e.plan_contable, e.created_at "
          "FROM companies c LEFT JOIN company_exercises e ON e.company_id = c.id AND e.ejercicio IS NOT NULL WHERE ") +
      kAccountMatch + " ORDER BY c.is_selected DESC, c.business_name COLLATE NOCASE, c.ruc, c.id";
  const std::string account = AccountFromContext(ctx);
  // Read on a reader connection, beside other listings and the writer.
  auto lease = db_->AcquireRead(ctx);
  if (!lease) return Fail(Wrap(lease.error(), "listando empresas"));

  std::vector<Summary> out;
  out.reserve(list_hint_.load(std::memory_order_relaxed));
  ExercisesByCompany exercises;
  exercises.reserve(out.capacity());
  {
    auto st = lease->Query(sql, account);
    if (!st) return Fail(Wrap(st.error(), "listando empresas"));
    for (;;) {
      auto row = st->Next();
      if (!row) return Fail(Wrap(row.error(), "recorriendo empresas"));
      if (!*row) break;
      const std::int64_t id = st->Int(0);
      if (out.empty() || out.back().ID != id) out.push_back(summaryFromRow(*st));
      if (!st->IsNull(12)) {
        exercises.push_back(CompanyExercise{id, static_cast<int>(st->Int(12)), st->Text(13), st->Text(14)});
      }
    }
  }
  attachExercises(ctx, *lease, account, out, std::move(exercises));
  list_hint_.store(out.size(), std::memory_order_relaxed);
  return out;
}

// ---------------------------------------------------------------------------
// Save

Status Store::validateForSave(const base::Context& ctx, db::Lease& lease, Company& c) {
  c.RUC = base::Trim(c.RUC);
  if (!base::Ruc::Valid(c.RUC)) {
    return Fail(c.RUC.size() != base::Ruc::kLength ? "el RUC debe tener 11 dígitos"
                                                   : "el RUC debe contener solo números");
  }
  if (base::TrimSpace(c.BusinessName).empty()) return Fail("la razón social es obligatoria");
  if (base::TrimSpace(c.RegimenBeneficios).empty()) c.RegimenBeneficios = "MICROEMPRESA";
  if (base::TrimSpace(c.PlanContable).empty()) c.PlanContable = "PCGE_2026";
  if (!validYear(c.Ejercicio)) c.Ejercicio = currentYear();
  if (c.ID == 0) {
    // Only a new company starts in the RMT; an edit that does not send the
    // regime keeps the stored one (the regime decides rates and tables).
    if (base::TrimSpace(c.Regimen).empty()) c.Regimen = "RMT";
    return base::Ok();
  }

  auto stored = Get(ctx, c.ID);
  if (!stored) return Fail(stored.error());
  if (stored->RUC != c.RUC && tables_) {
    QV_ASSIGN_OR_RETURN(bool pinned, tables_->PinsRuc(lease, c.ID));
    if (pinned) {
      return Fail(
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
  if (base::TrimSpace(c.Regimen).empty()) c.Regimen = "RMT";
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
  auto seal = [&](const std::string& clear, bool keep_blank) -> Result<std::optional<secrets::Bytes>> {
    if (keep_blank && base::TrimSpace(clear).empty()) return std::optional<secrets::Bytes>();
    QV_ASSIGN_OR_RETURN(auto sealed, protector_->Encrypt(clear));
    return std::optional<secrets::Bytes>(std::move(sealed));
  };
  QV_ASSIGN_OR_RETURN(auto sol, seal(c.SOLPassword, update));
  auto secret = seal(c.ClientSecret, update);
  if (!secret) return Fail(secret.error());
  // A new company without a CPE secret stores NULL.
  QV_ASSIGN_OR_RETURN(auto cpe, seal(c.CpeClientSecret, true));
  const std::string now = nowNano();

  // The company and its exercise row are written whole or not at all.
  auto tx = lease->Begin();
  if (!tx) return Fail(Wrap(tx.error(), "guardando empresa"));
  if (update) {
    auto n = lease->Exec(
        std::string("UPDATE companies SET ruc = ?, business_name = ?, sol_username = ?, "
                    "sol_password = COALESCE(?, sol_password), client_id = ?, "
                    "client_secret = COALESCE(?, client_secret), cpe_client_id = ?, "
                    "cpe_client_secret = COALESCE(?, cpe_client_secret), regimen = ?, "
                    "regimen_beneficios = ?, plan_contable = ?, ejercicio = ?, whatsapp = ?, updated_at = ? "
                    "WHERE id = ? AND ") +
            kAccountMatch,
        c.RUC, c.BusinessName, c.SOLUsername, sol, c.ClientID, *secret, c.CpeClientID, cpe, c.Regimen,
        c.RegimenBeneficios, c.PlanContable, c.Ejercicio, c.Whatsapp, now, c.ID, account);
    if (!n) return Fail(Wrap(n.error(), "actualizando empresa"));
    if (*n == 0) return Fail(ErrNotFound());
  } else {
    auto n = lease->Exec(
        "INSERT INTO companies (account_username, ruc, business_name, sol_username, sol_password, client_id, "
        "client_secret, cpe_client_id, cpe_client_secret, regimen, regimen_beneficios, plan_contable, ejercicio, "
        "whatsapp, is_selected, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
        account, c.RUC, c.BusinessName, c.SOLUsername, *sol, c.ClientID, **secret, c.CpeClientID, cpe, c.Regimen,
        c.RegimenBeneficios, c.PlanContable, c.Ejercicio, c.Whatsapp, now, now);
    if (!n) return Fail(Wrap(n.error(), "guardando empresa"));
    c.ID = lease->LastInsertRowId();
  }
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
  secrets::Bytes sol, secret;
  {
    auto lease = db_->Acquire(ctx);
    if (!lease) return Fail(Wrap(lease.error(), "consultando empresa"));
    auto st = lease->Query(std::string("SELECT id, ruc, business_name, sol_username, client_id, is_selected, "
                                       "sol_password, client_secret, COALESCE(regimen, ''), "
                                       "COALESCE(regimen_beneficios, 'MICROEMPRESA'), "
                                       "COALESCE(plan_contable, 'PCGE_2026'), COALESCE(ejercicio, 2026), "
                                       "COALESCE(whatsapp, '') FROM companies WHERE id = ? AND ") +
                               kAccountMatch,
                           id, account);
    if (!st) return Fail(Wrap(st.error(), "consultando empresa"));
    auto row = st->Next();
    if (!row) return Fail(Wrap(row.error(), "consultando empresa"));
    if (!*row) return Fail(ErrNotFound());
    s.ID = st->Int(0);
    s.RUC = st->Text(1);
    s.BusinessName = st->Text(2);
    s.SOLUsername = st->Text(3);
    s.ClientID = st->Text(4);
    s.Selected = st->Int(5) != 0;
    sol = st->Bytes(6);
    secret = st->Bytes(7);
    s.Regimen = st->Text(8);
    s.RegimenBeneficios = st->Text(9);
    s.PlanContable = st->Text(10);
    s.Ejercicio = static_cast<int>(st->Int(11));
    s.Whatsapp = st->Text(12);
  }
  QV_ASSIGN_OR_RETURN(auto sol_clear, protector_->Decrypt(sol));
  QV_ASSIGN_OR_RETURN(auto secret_clear, protector_->Decrypt(secret));
  s.HasCredentials = !sol_clear.empty() && !secret_clear.empty();
  out.Credentials =
      records::SunatCredentials{s.RUC, s.SOLUsername, std::move(sol_clear), s.ClientID, std::move(secret_clear)};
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

Result<bool> Store::PurgeCompanyTx(const base::Context& /*ctx*/, db::Tx& tx, std::string_view account,
                                   std::int64_t company_id) {
  const std::string acct = NormalizeAccount(account);
  std::string ruc;
  {
    QV_ASSIGN_OR_RETURN(auto st, tx.Query(std::string("SELECT ruc FROM companies WHERE id = ? AND ") + kAccountMatch,
                                          company_id, acct));
    QV_ASSIGN_OR_RETURN(auto row, st.Next());
    if (!row) return false;
    ruc = base::Trim(st.Text(0));
  }
  QV_TRY(tx.Exec("INSERT OR IGNORE INTO company_purge_authorizations (company_id) VALUES (?)", company_id));
  if (tables_) {
    QV_TRY(tables_->PurgeCompany(tx, company_id));
  }
  QV_TRY(RunPurgeSteps(tx, kOwnPurgeSteps, company_id));
  QV_TRY(execIfTableExists(
      tx, "workspace_module_snapshots",
      "DELETE FROM workspace_module_snapshots WHERE LOWER(COALESCE(account_username, 'admin')) = ? AND ruc = ?", acct,
      ruc));
  auto n = tx.Exec(std::string("DELETE FROM companies WHERE id = ? AND ") + kAccountMatch, company_id, acct);
  if (!n) return Fail(n.error());
  QV_TRY(tx.Exec("DELETE FROM company_purge_authorizations WHERE company_id = ?", company_id));
  return *n > 0;
}

Status Store::Delete(const base::Context& ctx, std::int64_t id) {
  const std::string account = AccountFromContext(ctx);
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(Wrap(lease.error(), "iniciando eliminación de empresa"));
  auto tx = lease->Begin();
  if (!tx) return Fail(Wrap(tx.error(), "iniciando eliminación de empresa"));
  auto deleted = PurgeCompanyTx(ctx, *tx, account, id);
  if (!deleted) return Fail(Wrap(deleted.error(), "eliminando empresa"));
  if (!*deleted) return Fail(ErrNotFound());
  if (auto s = tx->Commit(); !s) return Fail(Wrap(s.error(), "confirmando eliminación"));
  return base::Ok();
}

Status Store::DeleteMultiple(const base::Context& ctx, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return base::Ok();
  const std::string account = AccountFromContext(ctx);
  QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
  QV_ASSIGN_OR_RETURN(auto tx, lease.Begin());
  for (std::int64_t id : ids) {
    QV_TRY(PurgeCompanyTx(ctx, tx, account, id));
  }
  return tx.Commit();
}

// ---------------------------------------------------------------------------
// Declarations

Status Store::SetPeriodDeclaration(const base::Context& ctx, std::int64_t company_id, std::string_view period,
                                   std::string_view status, std::string_view source, std::string_view detail) {
  const std::string p = normalizePeriod(period);
  if (company_id <= 0 || p.size() != 6) return Fail("empresa y periodo AAAAMM válidos son requeridos");
  std::string st = base::ToUpperASCII(base::TrimSpace(status));
  if (st != "PRESENTADO" && st != "PENDIENTE") st = "PENDIENTE";
  const std::string src = base::TrimSpace(source).empty() ? std::string("MANUAL") : std::string(source);
  QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
  QV_TRY(
      lease.Exec("INSERT INTO company_period_declarations (company_id, period, status, source, detail, updated_at) "
                 "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(company_id, period) DO UPDATE SET status = excluded.status, "
                 "source = excluded.source, detail = excluded.detail, updated_at = excluded.updated_at",
                 company_id, p, st, src, base::Trim(detail), nowSeconds()));
  return base::Ok();
}

std::map<std::int64_t, PeriodDeclaration> Store::GetPeriodDeclarations(const base::Context& ctx,
                                                                       std::string_view period) {
  std::map<std::int64_t, PeriodDeclaration> out;
  const std::string p = normalizePeriod(period);
  if (p.size() != 6) return out;
  auto lease = db_->AcquireRead(ctx);
  if (!lease) return out;

  if (tables_) {
    for (auto& [id, d] : tables_->Declarations(*lease, p)) {
      out[id] = PeriodDeclaration{
          id, p, std::move(d.status), std::move(d.source), std::move(d.detail), std::move(d.updated_at)};
    }
  }
  {
    auto st = lease->Query(
        "SELECT company_id, period, status, source, detail, updated_at FROM company_period_declarations "
        "WHERE period = ?",
        p);
    while (st) {
      auto row = st->Next();
      if (!row || !*row) break;
      PeriodDeclaration d{st->Int(0), st->Text(1), st->Text(2), st->Text(3), st->Text(4), st->Text(5)};
      out[d.CompanyID] = std::move(d);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Exercises

Status Store::AddExercise(const base::Context& ctx, std::int64_t company_id, int year, std::string_view plan) {
  QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
  return addExercise(lease, company_id, year, plan, nowSeconds());
}

ExerciseList Store::ListExercises(const base::Context& ctx, std::int64_t company_id, int default_year,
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
  if (!rows) return ExerciseList{fallback, rows.error()};
  ExerciseList out;
  out.Exercises = std::move(*rows);
  if (out.Exercises.empty()) out.Exercises = fallback;
  return out;
}

Result<ActiveExercise> Store::ActivateExercise(const base::Context& ctx, std::int64_t id, int year) {
  const std::string account = AccountFromContext(ctx);
  int stored_year = 2026;
  std::string stored_plan = "PCGE_2026";
  {
    QV_ASSIGN_OR_RETURN(auto lease, db_->Acquire(ctx));
    QV_ASSIGN_OR_RETURN(
        auto st, lease.Query(std::string("SELECT COALESCE(ejercicio, 2026), COALESCE(plan_contable, 'PCGE_2026') "
                                         "FROM companies WHERE id = ? AND ") +
                                 kAccountMatch,
                             id, account));
    QV_ASSIGN_OR_RETURN(auto row, st.Next());
    if (!row) return Fail(db::ErrNoRows());
    stored_year = static_cast<int>(st.Int(0));
    stored_plan = st.Text(1);
  }
  const auto listed = ListExercises(ctx, id, stored_year, stored_plan).Exercises;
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
    chosen = {year, defaultPlanFor(year)};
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
