#include <nlohmann/json.hpp>

#include "sire/rowformat/format_parts.h"
#include "sire/rowformat/row_format.h"

namespace qv::sirerow {

using base::Json;
using base::JSONWriter;
using format::kFieldJoin;

namespace {

// The row's fields as a JSON array of strings.
void writeStringArray(JSONWriter& w, const FieldList& fields) {
  w.BeginArray();
  for (std::string_view f : fields) w.String(f);
  w.EndArray();
}

void writeTableFields(JSONWriter& w, const FieldList& fields) {
  if (fields.size() < 2) return writeStringArray(w, fields);
  thread_local std::string line;
  line.clear();
  bool first = true;
  for (std::string_view f : fields) {
    if (f.find(kFieldJoin) != std::string_view::npos) return writeStringArray(w, fields);
    if (!first) line += kFieldJoin;
    first = false;
    line.append(f);
  }
  w.String(line);
}

void writeRowValues(JSONWriter& w, const ProposalItem& item) {
  w.BeginArray();
  for (const auto& [key, m] : kLeadingKeys) w.String(item.*m);
  w.Bool(item.Excluded);
  for (const auto& [key, m] : kExclusionKeys) w.String(item.*m);
  writeTableFields(w, item.Fields);
  for (const auto& [key, m] : kNamedKeys) w.String(item.*m);
  w.EndArray();
}

void writeItem(JSONWriter& w, const ProposalItem& item) {
  w.BeginObject();
  for (const auto& [key, m] : kLeadingKeys) {
    if (!(item.*m).empty()) w.Key(key).String(item.*m);
  }
  if (item.Excluded) w.Key("excluded").Bool(true);
  for (const auto& [key, m] : kExclusionKeys) {
    if (!(item.*m).empty()) w.Key(key).String(item.*m);
  }
  if (!item.Fields.empty()) writeStringArray(w.Key("fields"), item.Fields);
  for (const auto& [key, m] : kNamedKeys) w.Key(key).String(item.*m);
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
    writeRowValues(w, item);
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
  JSONWriter w(text);
  writeRowValues(w, blank);
  return ItemFloor{.Blank = text.size() - 12, .Money = AmountPositions(book)};
}

}  // namespace qv::sirerow
