#include <nlohmann/json.hpp>

#include "sire/rowformat/format_parts.h"
#include "sire/rowformat/row_format.h"

namespace qv::sirerow {

using base::Json;
using format::kFieldJoin;

namespace {

void appendKey(std::string& out, bool& first, const char* key) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;  // keys are plain ASCII
  out += "\":";
}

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

}  // namespace

void AppendItemJSON(std::string& out, const ProposalItem& item) {
  out += '{';
  bool first = true;
  for (const auto& [key, m] : kLeadingKeys) {
    if ((item.*m).empty()) continue;
    appendKey(out, first, key);
    base::AppendJSONString(out, item.*m);
  }
  if (item.Excluded) {
    appendKey(out, first, "excluded");
    out += "true";
  }
  for (const auto& [key, m] : kExclusionKeys) {
    if ((item.*m).empty()) continue;
    appendKey(out, first, key);
    base::AppendJSONString(out, item.*m);
  }
  if (!item.Fields.empty()) {
    appendKey(out, first, "fields");
    appendStringArray(out, item.Fields);
  }
  for (const auto& [key, m] : kNamedKeys) {
    appendKey(out, first, key);
    base::AppendJSONString(out, item.*m);
  }
  out += '}';
}

Json ItemJSONValue(const ProposalItem& item) {
  std::string text;
  AppendItemJSON(text, item);
  return Json::parse(text);
}

std::string EncodeItems(const std::vector<ProposalItem>& items) {
  std::string out;
  out.reserve(items.size() * 512 + 2);
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    AppendItemJSON(out, items[i]);
  }
  out += ']';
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
  static const std::string head = [] {
    std::string h = "{\"keys\":[";
    const auto& keys = ItemTableKeys();
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) h += ',';
      base::AppendJSONString(h, keys[i]);
    }
    return h + "],\"rows\":[";
  }();
  out += head;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    appendRowValues(out, items[i]);
    if (drain) drain(out);
  }
  out += "]}";
}

void AppendRowIDTable(std::string& out, const std::vector<ProposalItem>& items) {
  out += "{\"keys\":[\"draft_row_id\"],\"rows\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    out += i > 0 ? ",[" : "[";
    base::AppendJSONString(out, items[i].DraftRowID);
    out += ']';
  }
  out += "]}";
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
