#include <nlohmann/json.hpp>

#include "sire/rowformat/format_parts.h"
#include "sire/rowformat/row_format.h"

namespace qv::sirerow {

using base::Json;
using base::JSONWriter;
using format::kFieldJoin;

namespace {

// The row's fields as a JSON array of strings.
void appendStringArray(std::string& out, const FieldList& fields) {
  out += '[';
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, f);
  }
  out += ']';
}

void appendTableFields(std::string& out, const FieldList& fields) {
  if (fields.size() < 2) return appendStringArray(out, fields);
  thread_local std::string line;
  line.clear();
  bool first = true;
  for (std::string_view f : fields) {
    if (f.find(kFieldJoin) != std::string_view::npos) return appendStringArray(out, fields);
    if (!first) line += kFieldJoin;
    first = false;
    line.append(f);
  }
  base::AppendJSONString(out, line);
}

// A row of the table: a list of values without names, appended at the
// place the writer gives it. Not written value by value through the writer
// on purpose: a register of 200,000 rows writes some fifty values a row,
// and the writer's separator on each made the table 8 % slower.
void appendRowValues(std::string& out, const ProposalItem& item) {
  out += '[';
  bool first = true;
  auto text = [&](const ItemText& v) {
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, v);
  };
  for (const auto& [key, m] : kLeadingKeys) text(item.*m);
  out += item.Excluded ? ",true" : ",false";
  for (const auto& [key, m] : kExclusionKeys) text(item.*m);
  out += ',';
  appendTableFields(out, item.Fields);
  for (const auto& [key, m] : kNamedKeys) text(item.*m);
  out += ']';
}

// An item's keys, each encoded once: a long list writes them on every row.
struct ItemNames {
  template <std::size_t N>
  static std::vector<base::JSONName> Of(const TextKey (&keys)[N]) {
    std::vector<base::JSONName> names;
    names.reserve(N);
    for (const TextKey& k : keys) names.emplace_back(k.Key);
    return names;
  }
  std::vector<base::JSONName> Leading = Of(kLeadingKeys);
  base::JSONName Excluded{"excluded"};
  std::vector<base::JSONName> Exclusion = Of(kExclusionKeys);
  base::JSONName Fields{"fields"};
  std::vector<base::JSONName> Named = Of(kNamedKeys);
};

// The text of each named member whose value is not empty.
template <std::size_t N>
void writeFilled(JSONWriter& w, const std::vector<base::JSONName>& names, const TextKey (&keys)[N],
                 const ProposalItem& item) {
  for (std::size_t i = 0; i < N; ++i) {
    if (!(item.*keys[i].Member).empty()) w.Key(names[i]).String(item.*keys[i].Member);
  }
}

void writeItem(JSONWriter& w, const ProposalItem& item) {
  static const ItemNames names;
  w.BeginObject();
  writeFilled(w, names.Leading, kLeadingKeys, item);
  if (item.Excluded) w.Key(names.Excluded).Bool(true);
  writeFilled(w, names.Exclusion, kExclusionKeys, item);
  if (!item.Fields.empty()) appendStringArray(w.Key(names.Fields).Next(), item.Fields);
  for (std::size_t i = 0; i < std::size(kNamedKeys); ++i) w.Key(names.Named[i]).String(item.*kNamedKeys[i].Member);
  w.EndObject();
}

}  // namespace

void AppendItemJSON(std::string& out, const ProposalItem& item) {
  JSONWriter w(out);
  writeItem(w, item);
}

Json ItemJSONValue(const ProposalItem& item) {
  std::string text;
  AppendItemJSON(text, item);
  return Json::parse(text);
}

std::string EncodeItems(const std::vector<ProposalItem>& items) {
  std::string out;
  out.reserve(items.size() * 512 + 2);
  JSONWriter w(out);
  w.BeginArray();
  for (const ProposalItem& item : items) writeItem(w, item);
  w.EndArray();
  return out;
}

const std::vector<std::string>& ItemTableKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& t : kLeadingKeys) k.emplace_back(t.Key);
    k.emplace_back("excluded");
    for (const auto& t : kExclusionKeys) k.emplace_back(t.Key);
    k.emplace_back("fields");
    for (const auto& t : kNamedKeys) k.emplace_back(t.Key);
    return k;
  }();
  return keys;
}

void AppendItemTable(std::string& out, const std::vector<ProposalItem>& items, const JSONDrain& drain) {
  JSONWriter w(out);
  w.BeginObject().Key("keys").BeginArray();
  for (const std::string& key : ItemTableKeys()) w.String(key);
  w.EndArray().Key("rows").BeginArray();
  for (const ProposalItem& item : items) {
    appendRowValues(w.Next(), item);
    if (drain) drain(out);
  }
  w.EndArray().EndObject();
}

void AppendRowIDTable(std::string& out, const std::vector<ProposalItem>& items) {
  JSONWriter w(out);
  w.BeginObject().Key("keys").BeginArray().String("draft_row_id").EndArray();
  w.Key("rows").BeginArray();
  for (const ProposalItem& item : items) w.BeginArray().String(item.DraftRowID).EndArray();
  w.EndArray().EndObject();
}

ItemFloor LeastItemJSON(std::string_view book) {
  ProposalItem blank;
  buildProposalItem(blank, book, {}, FieldList());
  // As a row of a table: its fields, none here ("[]"), take a byte a field
  // and one more when joined in one text (or more as a list), where the
  // floor counts 11 + 1 a field.
  std::string text;
  appendRowValues(text, blank);
  return ItemFloor{.Blank = text.size() - 12, .Money = AmountPositions(book)};
}

}  // namespace qv::sirerow
