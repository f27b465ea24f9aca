#pragma once
// The company's fields (profile.h) as SQL and JSON: the store, the schema
// and its migrations, workspace sync's bundles and the answers read and
// write a company through these, never field by field.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "company/profile.h"
#include "db/db.h"

namespace qv::company {

// Every field, in order.
std::span<const CompanyField> CompanyFields();
// nullptr for a key no field has.
const CompanyField* FindCompanyField(std::string_view key);

// How a read treats NULL: as the field's fallback, or as empty text and 0
// (what is stored, for comparing with an incoming value).
enum class Nulls { kFallback, kEmpty };

// The expression that reads the field ("COALESCE(regimen, '')"), its
// column qualified by alias when one is given.
std::string FieldColumn(const CompanyField& f, Nulls nulls, std::string_view alias = {});
std::string FieldColumn(std::string_view key, Nulls nulls, std::string_view alias = {});
// Every field's expression, comma separated, in order.
std::string CompanyColumns(Nulls nulls, std::string_view alias = {});
// Every field's bare column name, comma separated, in order.
std::string CompanyColumnNames();
// Every field's column definition for CREATE TABLE ("ruc TEXT NOT NULL, ..."),
// and the ALTER TABLE statements that add the added ones to an older table.
std::string CompanyColumnDefinitions();
std::vector<std::string> CompanyColumnAdditions();

// The sealed bytes of a row's secrets, by key; absent or nullopt binds NULL.
using SealedFields = std::map<std::string_view, std::optional<db::Blob>, std::less<>>;

// Reads the fields from st's columns first.. (as CompanyColumns lays them
// out) into out; secrets go to sealed and leave out's texts alone.
void ReadCompanyFields(const db::Stmt& st, int first, CompanyProfile& out, SealedFields& sealed);
// Binds the fields from index first on, as CompanyColumns lays them out;
// secrets from sealed. Returns the next index.
int BindCompanyFields(db::Stmt& st, int first, const CompanyProfile& c, const SealedFields& sealed);

// Adds a company of the account, with its creation and update times.
// Returns the rows written.
base::Result<std::int64_t> InsertCompanyRow(db::Lease& lease, std::string_view account, const CompanyProfile& c,
                                            const SealedFields& sealed, std::string_view created_at,
                                            std::string_view updated_at);
// Writes every field but the selection to company id, a secret without
// sealed bytes keeping the stored ones, where id matches and the condition
// `and_where` (" AND ...", one parameter: and_value) holds. Returns the rows
// written.
base::Result<std::int64_t> UpdateCompanyRow(db::Lease& lease, std::int64_t id, const CompanyProfile& c,
                                            const SealedFields& sealed, std::string_view updated_at,
                                            std::string_view and_where, std::string_view and_value);

// A field's value as text: a year outside 2000..2100 is empty.
std::string FieldText(const CompanyProfile& c, const CompanyField& f);

// Which fields a JSON object of a company carries.
enum class FieldSet {
  kBundle,  // every field, a secret only when it is set
  kForm,    // no secret, an added field only when it is set
};
void PutCompanyFields(base::Json& out, const CompanyProfile& c, FieldSet set);

// Reads the members the object has into c (null and absent leave a field
// alone): the texts first, then `between`, then the others; a wrong type
// fails with prefix + the member reader's refusal ("\"ruc\" debe ser texto").
base::Status ReadCompanyFieldsJSON(const base::Json& j, CompanyProfile& c, std::string_view prefix,
                                   const std::function<base::Status()>& between);

}  // namespace qv::company
