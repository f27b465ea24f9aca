/*
 * Turns the one table kCompanyFields into column lists, column definitions, bound parameters and
 * JSON members. Its order ties the SQL halves together: ReadCompanyFields takes by position what
 * CompanyColumns selects, and BindCompanyFields fills the places that CompanyColumnNames lists, so
 * neither side may skip or reorder a field alone. Values are reached through the member pointers
 * each field holds. Secrets are the exception: on the database side they travel as sealed bytes in
 * a separate map, on the JSON side as the profile's text.
 */
#include "company/fields.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/member_reader.h"
#include "base/strings.h"

namespace qv::company {

using base::Fail;
using base::Json;
using base::Status;

namespace {

constexpr const auto& kFields = kCompanyFields;

// Both ends count: 2000 and 2100 pass, while 1999, 2101 and the unset 0 do not. Such a year is
// bound as NULL and has empty text.
bool validYear(int year) { return year >= 2000 && year <= 2100; }

bool numeric(const CompanyField& f) { return f.Kind == FieldKind::kYear || f.Kind == FieldKind::kFlag; }

// The fallback as SQL: text quoted, numbers as they are.
std::string literal(const CompanyField& f, const char* value) {
  if (numeric(f)) return value;
  // Doubling each quote keeps it inside the literal: O'Neil becomes 'O''Neil'.
  return "'" + base::ReplaceAll(value, "'", "''") + "'";
}

std::string_view sqlType(const CompanyField& f) {
  switch (f.Kind) {
    case FieldKind::kSecret:
      return "BLOB";
    case FieldKind::kYear:
    case FieldKind::kFlag:
      return "INTEGER";
    case FieldKind::kText:
      break;
  }
  return "TEXT";
}

template <class Fn>
std::string joined(const Fn& each) {
  std::string out;
  for (const auto& f : kFields) {
    if (!out.empty()) out += ", ";
    out += each(f);
  }
  return out;
}

}  // namespace

std::span<const CompanyField> CompanyFields() { return kFields; }

const CompanyField* FindCompanyField(std::string_view key) {
  for (const auto& f : kFields) {
    if (f.Key == key) return &f;
  }
  return nullptr;
}

std::string FieldColumn(const CompanyField& f, Nulls nulls, std::string_view alias) {
  std::string col = alias.empty() ? std::string(f.Column) : std::string(alias) + "." + std::string(f.Column);
  // Columns of the first layout are never NULL; a secret reads as no bytes.
  if (f.Added == 0 || f.Secret()) return col;
  // The fallback is ignored here, so a NULL in an added text column reads as '' even when the
  // field has a fallback. A comparison can then tell a value never stored from one that is.
  if (nulls == Nulls::kEmpty) return "COALESCE(" + col + ", " + (numeric(f) ? "0" : "''") + ")";
  // Without a fallback there is nothing to put in place of NULL, so it reaches the reader as it
  // is.
  if (f.Fallback == nullptr) return col;
  return "COALESCE(" + col + ", " + literal(f, f.Fallback) + ")";
}

// A key no field has comes back unchanged and without the alias, so it must already be a valid SQL
// expression.
std::string FieldColumn(std::string_view key, Nulls nulls, std::string_view alias) {
  const CompanyField* f = FindCompanyField(key);
  return f != nullptr ? FieldColumn(*f, nulls, alias) : std::string(key);
}

std::string CompanyColumns(Nulls nulls, std::string_view alias) {
  return joined([&](const CompanyField& f) { return FieldColumn(f, nulls, alias); });
}

std::string CompanyColumnNames() {
  return joined([](const CompanyField& f) { return std::string(f.Column); });
}

namespace {

// Shared by CREATE TABLE and ALTER TABLE. Added columns stay nullable because SQLite refuses to
// add a NOT NULL column that has no non-null default.
std::string definition(const CompanyField& f) {
  std::string d = std::string(f.Column) + " " + std::string(sqlType(f));
  if (f.Added == 0) d += " NOT NULL";
  if (f.Fallback != nullptr) d += " DEFAULT " + literal(f, f.Fallback);
  return d;
}

}  // namespace

std::string CompanyColumnDefinitions() { return joined(definition); }

std::vector<std::string> CompanyColumnAdditions() {
  std::vector<const CompanyField*> added;
  for (const auto& f : kFields) {
    if (f.Added > 0) added.push_back(&f);
  }
  // Sorted by Added, not by place in the table, so an older database gains its columns in numbered
  // order. SQLite has no IF NOT EXISTS for ADD COLUMN, so a statement whose column is already
  // there fails and the caller has to allow for that.
  std::ranges::sort(added, {}, &CompanyField::Added);
  std::vector<std::string> out;
  for (const CompanyField* f : added) out.push_back("ALTER TABLE companies ADD COLUMN " + definition(*f));
  return out;
}

void ReadCompanyFields(const db::Stmt& st, int first, CompanyProfile& out, SealedFields& sealed) {
  int i = first;
  for (const auto& f : kFields) {
    switch (f.Kind) {
      case FieldKind::kText:
        out.*f.Text = st.Text(i);
        break;
      case FieldKind::kSecret:
        sealed[f.Key] = st.Bytes(i);
        break;
      case FieldKind::kYear:
        out.*f.Year = static_cast<int>(st.Int(i));
        break;
      case FieldKind::kFlag:
        // Any non-zero number reads as true, though only 1 or 0 is written.
        out.*f.Flag = st.Int(i) != 0;
        break;
    }
    ++i;
  }
}

namespace {

void bindField(db::Stmt& st, int i, const CompanyField& f, const CompanyProfile& c, const SealedFields& sealed) {
  switch (f.Kind) {
    case FieldKind::kText:
      st.Bind(i, c.*f.Text);
      return;
    case FieldKind::kSecret:
      if (auto it = sealed.find(f.Key); it != sealed.end()) {
        st.Bind(i, it->second);
      } else {
        st.Bind(i, db::kNull);
      }
      return;
    case FieldKind::kYear:
      // A year no company can have is stored as none.
      if (validYear(c.*f.Year)) {
        st.Bind(i, c.*f.Year);
      } else {
        st.Bind(i, db::kNull);
      }
      return;
    case FieldKind::kFlag:
      st.Bind(i, (c.*f.Flag) ? 1 : 0);
      return;
  }
}

}  // namespace

int BindCompanyFields(db::Stmt& st, int first, const CompanyProfile& c, const SealedFields& sealed) {
  int i = first;
  for (const auto& f : kFields) bindField(st, i++, f, c, sealed);
  return i;
}

base::Result<std::int64_t> InsertCompanyRow(db::Lease& lease, std::string_view account, const CompanyProfile& c,
                                            const SealedFields& sealed, std::string_view created_at,
                                            std::string_view updated_at) {
  // Built once, since the field table is constant. With N fields the account is parameter 1, the
  // fields are 2 to N + 1, created_at is N + 2 and updated_at N + 3.
  static const std::string sql = [] {
    std::string marks;
    for (std::size_t i = 0; i < kFields.size(); ++i) marks += "?, ";
    return "INSERT INTO companies (account_username, " + CompanyColumnNames() +
           ", created_at, updated_at) VALUES (?, " + marks + "?, ?)";
  }();
  QV_ASSIGN_OR_RETURN(auto st, lease.Prepare(sql));
  st.Bind(1, account);
  const int next = BindCompanyFields(st, 2, c, sealed);
  st.Bind(next, created_at);
  st.Bind(next + 1, updated_at);
  return st.Run();
}

// Flags are skipped both when the SQL is built and when it is bound; the two loops must skip the
// same fields or later values land in the wrong columns. A result of 0 means that the id or the
// extra condition did not match, which is not reported as an error.
base::Result<std::int64_t> UpdateCompanyRow(db::Lease& lease, std::int64_t id, const CompanyProfile& c,
                                            const SealedFields& sealed, std::string_view updated_at,
                                            std::string_view and_where, std::string_view and_value) {
  std::string sql = "UPDATE companies SET ";
  for (const auto& f : kFields) {
    if (f.Kind == FieldKind::kFlag) continue;
    const std::string col(f.Column);
    // A secret without sealed bytes binds NULL, and COALESCE then picks the stored column, so
    // leaving a secret out cannot erase it.
    sql += f.Secret() ? col + " = COALESCE(?, " + col + "), " : col + " = ?, ";
  }
  sql += "updated_at = ? WHERE id = ?";
  sql += and_where;
  QV_ASSIGN_OR_RETURN(auto st, lease.Prepare(sql));
  int i = 1;
  for (const auto& f : kFields) {
    if (f.Kind != FieldKind::kFlag) bindField(st, i++, f, c, sealed);
  }
  st.Bind(i++, updated_at);
  st.Bind(i++, id);
  // The extra condition stands last in the SQL, so its parameter takes the index after id and is
  // bound only when there is a condition.
  if (!and_where.empty()) st.Bind(i, and_value);
  return st.Run();
}

// A secret's text is returned unmasked like any other, so a caller that displays the result must
// check Secret() itself.
std::string FieldText(const CompanyProfile& c, const CompanyField& f) {
  switch (f.Kind) {
    case FieldKind::kText:
    case FieldKind::kSecret:
      return c.*f.Text;
    case FieldKind::kYear:
      return validYear(c.*f.Year) ? std::to_string(c.*f.Year) : std::string();
    case FieldKind::kFlag:
      return (c.*f.Flag) ? "1" : "0";
  }
  return {};
}

void PutCompanyFields(Json& out, const CompanyProfile& c, FieldSet set) {
  for (const auto& f : kFields) {
    const std::string key(f.Key);
    switch (f.Kind) {
      case FieldKind::kSecret:
        // An empty secret is left out even of a bundle, so the reader of the bundle keeps the one
        // it has.
        if (set == FieldSet::kBundle && !(c.*f.Text).empty()) out[key] = c.*f.Text;
        break;
      case FieldKind::kText:
        // A bundle carries empty text too: an absent member leaves the reader's field alone, so a
        // cleared value would otherwise not travel.
        if (set == FieldSet::kBundle || f.Added == 0 || !(c.*f.Text).empty()) out[key] = c.*f.Text;
        break;
      case FieldKind::kYear:
        if (set == FieldSet::kBundle || f.Added == 0 || c.*f.Year != 0) out[key] = c.*f.Year;
        break;
      case FieldKind::kFlag:
        out[key] = c.*f.Flag;
        break;
    }
  }
}

Status ReadCompanyFieldsJSON(const Json& j, CompanyProfile& c, std::string_view prefix,
                             const std::function<Status()>& between) {
  // The refusal keeps its kind and carries the caller's prefix.
  auto check = [&](Status st) -> Status {
    if (!st) return Fail(st.error().kind(), std::string(prefix) + st.error().message());
    return base::Ok();
  };
  for (const auto& f : kFields) {
    if (!numeric(f)) QV_TRY(check(base::ReadMember(j, f.Key, c.*f.Text)));
  }
  // Runs when the texts are in c but years and flags are not, so its refusal comes before one
  // about a wrongly typed year. On any failure c keeps what was read up to then.
  if (between) QV_TRY(between());
  for (const auto& f : kFields) {
    if (!numeric(f)) continue;
    QV_TRY(check(f.Kind == FieldKind::kYear ? base::ReadMember(j, f.Key, c.*f.Year)
                                            : base::ReadMember(j, f.Key, c.*f.Flag)));
  }
  return base::Ok();
}

}  // namespace qv::company
