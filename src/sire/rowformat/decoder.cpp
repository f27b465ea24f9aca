/*
 * Turns JSON text back into proposal rows, and lays changed values over rows already held. A table
 * is an object with "keys" and "rows", where a key's position says which member the value at that
 * position fills; an older form is a plain list of item objects. DecodeItems and DecodeSentItems
 * try format::ScanTable on a text that opens with '{' and, when it gives nothing, parse the whole
 * text and go through TableFromJSON or ItemsFromJSON, where the error messages come from.
 * DecodeItemsAt and DecodeWithItems first cut the text by its brackets and quotes alone, then hand
 * the pieces to DecodeItems and the parser. A changed row travels with a bit mask of its keys,
 * numbered as in TableSlots, which ApplyChange needs to know what to copy.
 */
#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/member_reader.h"
#include "sire/rowformat/format_parts.h"
#include "sire/rowformat/row_format.h"

namespace qv::sirerow {

using base::Json;
using format::BadField;
using format::BadTable;
using format::CompositeEnd;
using format::FieldPacker;
using format::JoinedFields;
using format::kItemContext;
using format::kNoKey;
using format::RefusedChangeError;
using format::Slot;
using format::SlotOf;
using format::TableKeyIndex;
using format::TableSlots;
using format::TextEnd;

namespace {

// A text member read from j; absent or null leaves it empty.
base::Status readText(const Json& j, const char* key, ItemText& out) {
  std::string text;
  if (auto st = base::ReadMember(j, key, text); !st) return base::Fail(base::Wrap(st.error(), kItemContext));
  out = text;
  return base::Ok();
}

// The values of a changed row's object (SentChange) into it; its keys
// in keys.
base::Status changeFromJSON(const Json& r, size_t at, ProposalItem& it, std::uint64_t& keys, FieldPacker& packer) {
  for (const auto& [k, v] : r.items()) {
    const size_t key = TableKeyIndex(k);
    if (key == kNoKey) return base::Fail(RefusedChangeError(at, "cambia un campo desconocido (\"" + k + "\")"));
    // Bit n stands for the key at index n of TableSlots, so a key at index 3 adds 8 to the mask.
    // The mask has 64 bits, so an index must stay below 64.
    keys |= std::uint64_t{1} << key;
    const Slot& s = TableSlots()[key];
    if (s.kind == Slot::kText && v.is_string()) {
      it.*s.Member = v.get_ref<const std::string&>();
    } else if (s.kind == Slot::kExcluded && v.is_boolean()) {
      it.Excluded = v.get<bool>();
    } else if (s.kind == Slot::kFields && v.is_string()) {
      it.Fields = packer.Pack(JoinedFields(v.get_ref<const std::string&>()));
    } else if (s.kind == Slot::kFields && v.is_array() &&
               std::all_of(v.begin(), v.end(), [](const Json& f) { return f.is_string(); })) {
      // These views point into the strings held by v, so they must be packed while the parsed
      // document is alive.
      std::vector<std::string_view> fields;
      fields.reserve(v.size());
      for (const auto& f : v) fields.push_back(f.get_ref<const std::string&>());
      it.Fields = packer.Pack(fields);
    } else {
      // Null ends up here too: a change cannot clear a value with null, it has to send an empty
      // text.
      const char* kind = s.kind == Slot::kText       ? "un texto"
                         : s.kind == Slot::kExcluded ? "verdadero o falso"
                                                     : "una lista de textos";
      return base::Fail(RefusedChangeError(at, "tiene en \"" + k + "\" un valor que no es " + kind));
    }
  }
  // Bit 0 is the identifier's key, which ties this test to draft_row_id being first in TableSlots.
  // Without an identifier nothing says which row the values belong to, so an empty one is refused
  // as well.
  if ((keys & 1) == 0 || it.DraftRowID.empty())
    return base::Fail(RefusedChangeError(at, "cambia valores sin su identificador (\"draft_row_id\")"));
  return base::Ok();
}

// Where the first member "items" of an object that holds an object (a
// table) lies: from its key's opening quote to past the object, found by
// the text's structure alone, without tokenizing the rest.
std::optional<std::pair<size_t, size_t>> itemsTableSpan(std::string_view t) {
  auto space = [&](size_t j) {
    while (j < t.size() && (t[j] == ' ' || t[j] == '\n' || t[j] == '\r' || t[j] == '\t')) ++j;
    return j;
  };
  // Needed to tell a key from a list element: a text can be a key only when the innermost open
  // container is an object.
  std::vector<char> open;  // the containers around, innermost last
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '{' || c == '[') {
      open.push_back(c);
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      if (!open.empty()) open.pop_back();
      ++i;
      continue;
    }
    if (c != '"') {
      ++i;
      continue;
    }
    // Texts are stepped over whole, so a bracket or the word items inside a value never counts as
    // structure.
    const size_t end = TextEnd(t, i);
    if (end == std::string_view::npos) return std::nullopt;
    const bool items = !open.empty() && open.back() == '{' && t.substr(i, end - i) == "\"items\"";
    const size_t colon = space(end);
    if (items && colon < t.size() && t[colon] == ':') {
      const size_t value = space(colon + 1);
      // An "items" holding a list or null is not a table; the scan then goes on after the key and
      // may still find a table deeper in or further on.
      if (value < t.size() && t[value] == '{') {
        const size_t close = CompositeEnd(t, value);
        if (close == std::string_view::npos) return std::nullopt;
        // For {"items":{"keys":[]}} the key's quote is at 1 and the table's brace at 9, so the
        // span is 1 to 20, leaving the outer braces out.
        return std::pair{i, close};
      }
    }
    i = end;
  }
  return std::nullopt;
}

}  // namespace

// Each row yields exactly one item, whatever its form, so the positions put in kept and changed
// index the returned list. A null kept refuses rows that are an identifier alone, and a null
// changed refuses rows that are objects. Both lists are appended to, not cleared, so the caller
// passes them empty.
base::Result<std::vector<ProposalItem>> format::TableFromJSON(const Json& j, std::vector<size_t>* kept,
                                                              std::vector<SentChange>* changed) {
  const auto k = j.find("keys");
  const auto r = j.find("rows");
  const Json* keys = k == j.end() ? nullptr : &*k;
  const Json* rows = r == j.end() ? nullptr : &*r;
  if (!keys || !keys->is_array() || (rows && !rows->is_null() && !rows->is_array())) {
    return base::Fail(BadTable("se esperaba {\"keys\": [...], \"rows\": [...]}"));
  }
  // A row reads by the keys before it: a streamed reader could not take
  // rows that come first, so no reader does.
  if (rows && std::distance(j.begin(), r) < std::distance(j.begin(), k))
    return base::Fail(BadTable("filas antes de sus claves"));
  std::vector<Slot> slots;
  for (const auto& k : *keys) {
    if (!k.is_string()) return base::Fail(BadTable("las claves deben ser textos"));
    slots.push_back(SlotOf(k.get_ref<const std::string&>()));
  }
  std::vector<ProposalItem> items;
  // A table without rows, or with null for them, is an empty table and not an error; its keys have
  // been checked by then.
  if (!rows || rows->is_null()) return items;
  items.reserve(rows->size());
  FieldPacker packer;
  for (const auto& r : *rows) {
    ProposalItem it;
    if (r.is_string()) {
      if (!kept) return base::Fail(BadTable("fila sin valores"));
      it.DraftRowID = r.get_ref<const std::string&>();
      // Taken before the push, the size is the index this row is about to get.
      kept->push_back(items.size());
      items.push_back(std::move(it));
      continue;
    }
    if (r.is_object() && changed) {
      std::uint64_t keys = 0;
      QV_TRY(changeFromJSON(r, items.size(), it, keys, packer));
      changed->push_back({items.size(), keys});
      items.push_back(std::move(it));
      continue;
    }
    if (!r.is_array()) return base::Fail(BadTable("cada fila debe ser una lista"));
    // Row and keys may differ in length: with three keys and two values the third member keeps its
    // default, and a fourth value would be passed over.
    for (size_t p = 0; p < r.size() && p < slots.size(); ++p) {
      const Json& v = r[p];
      const Slot& s = slots[p];
      // Null leaves the member at its default, unlike in a changed row, where it is refused.
      if (s.kind == Slot::kIgnored || v.is_null()) continue;
      if (s.kind == Slot::kText) {
        if (!v.is_string()) return base::Fail(BadField(keys->at(p).get_ref<const std::string&>(), "texto"));
        it.*s.Member = v.get_ref<const std::string&>();
      } else if (s.kind == Slot::kExcluded) {
        if (!v.is_boolean()) return base::Fail(BadField("excluded", "verdadero o falso"));
        it.Excluded = v.get<bool>();
      } else if (v.is_string()) {
        it.Fields = packer.Pack(JoinedFields(v.get_ref<const std::string&>()));
      } else {
        if (!v.is_array()) return base::Fail(BadField("fields", "una lista de textos"));
        std::vector<std::string_view> fields;
        fields.reserve(v.size());
        for (const auto& f : v) {
          if (!f.is_string()) return base::Fail(BadField("fields", "una lista de textos"));
          fields.push_back(f.get_ref<const std::string&>());
        }
        it.Fields = packer.Pack(fields);
      }
    }
    items.push_back(std::move(it));
  }
  return items;
}

// Members are looked up by name, so their order in the object does not matter and unknown ones are
// ignored. The first member that cannot be read fails the whole item.
base::Result<ProposalItem> ItemFromJSON(const Json& j) {
  if (!j.is_object()) {
    return base::Fail(base::ErrorKind::kInvalidInput, "comprobante de propuesta: se esperaba un objeto JSON");
  }
  ProposalItem it;
  for (const auto& [key, m] : kLeadingKeys) QV_TRY(readText(j, key, it.*m));
  if (auto st = base::ReadMember(j, "excluded", it.Excluded); !st)
    return base::Fail(base::Wrap(st.error(), kItemContext));
  for (const auto& [key, m] : kExclusionKeys) QV_TRY(readText(j, key, it.*m));
  if (auto f = j.find("fields"); f != j.end() && f->is_string()) {
    // The draft's answer sends a row's fields as one text joined by '|':
    // what it answers is taken back as it is. It joins two fields or more,
    // so a text without '|' is no row of fields.
    if (f->get_ref<const std::string&>().find('|') == std::string::npos)
      return base::Fail(BadField("fields", "una lista de textos"));
    it.Fields = FieldList::Of(JoinedFields(f->get_ref<const std::string&>()));
  } else if (f != j.end() && !f->is_null()) {
    // Absent and null fields have already passed and leave the list empty; a number, a boolean or
    // an object is refused here.
    if (!f->is_array()) return base::Fail(BadField("fields", "una lista de textos"));
    std::vector<std::string_view> fields;
    fields.reserve(f->size());
    for (const auto& v : *f) {
      if (!v.is_string()) return base::Fail(BadField("fields", "una lista de textos"));
      fields.push_back(v.get_ref<const std::string&>());
    }
    it.Fields = FieldList::Of(fields);
  }
  for (const auto& [key, m] : kNamedKeys) QV_TRY(readText(j, key, it.*m));
  return it;
}

base::Result<std::vector<ProposalItem>> ItemsFromJSON(const Json& j, std::vector<size_t>* kept) {
  std::vector<ProposalItem> items;
  if (j.is_null()) return items;
  // With no list for changes, a table row written as an object is refused: changes are only taken
  // through DecodeSentItems.
  if (j.is_object()) return format::TableFromJSON(j, kept, nullptr);
  if (!j.is_array())
    return base::Fail(base::ErrorKind::kInvalidInput, "comprobantes de propuesta: se esperaba una lista");
  items.reserve(j.size());
  for (const auto& e : j) {
    QV_ASSIGN_OR_RETURN(auto item, ItemFromJSON(e));
    items.push_back(std::move(item));
  }
  return items;
}

// The choice in values narrows only the fast path; the fallback fills in every value it finds, so
// a caller must accept more than it asked for.
base::Result<std::vector<ProposalItem>> DecodeItems(std::string_view text, RowValues values) {
  const std::string_view t = base::TrimSpace(text);
  if (t.starts_with('{')) {
    // An empty result means the scanner did not take the text, not that the text is wrong, so
    // nothing is reported yet.
    if (auto fast = format::ScanTable(t, values)) return std::move(*fast);
  }
  // Written by earlier releases (a list of item objects), or a table the
  // fast path does not take: read whole, and its rows given by their
  // identifier alone come back as such.
  QV_ASSIGN_OR_RETURN(Json j, base::ParseJSON(t));
  if (j.is_array()) return ItemsFromJSON(j);
  if (!j.is_object()) return base::Fail(BadTable("se esperaba una tabla de comprobantes"));
  // The positions are dropped on return, but a list has to be passed: with null, TableFromJSON
  // would refuse rows given by their identifier alone.
  std::vector<size_t> kept;
  return format::TableFromJSON(j, &kept, nullptr);
}

// The positions in wanted count from 0 and must rise strictly, since the walk goes forward once.
// With {2, 1}, row 2 is taken, 1 is never met again, and the call fails; a repeated position fails
// the same way.
base::Result<std::vector<ProposalItem>> DecodeItemsAt(std::string_view text, std::span<const size_t> wanted,
                                                      size_t* count) {
  const std::string_view t = base::TrimSpace(text);
  // The list of rows, and what a text of the wanted rows alone opens with.
  const bool table = !t.starts_with('[');
  std::string_view list;
  std::string picked;
  base::JSONWriter w(picked);
  if (!table) {
    list = t;
    w.BeginArray();
  } else {
    const auto keys = MemberSpan(t, "keys");
    const auto rows = MemberSpan(t, "rows");
    if (!keys || !rows) return base::Fail(BadTable("se esperaba una tabla de comprobantes"));
    list = t.substr(rows->first, rows->second - rows->first);
    // The keys are copied as they stand, because the picked rows still read by them.
    w.BeginObject().Key("keys").Encoded(t.substr(keys->first, keys->second - keys->first)).Key("rows").BeginArray();
  }
  const auto space = [&](size_t j) {
    while (j < list.size() && (list[j] == ' ' || list[j] == '\n' || list[j] == '\r' || list[j] == '\t')) ++j;
    return j;
  };
  const auto unreadable = [] { return base::Fail(BadTable("la lista de comprobantes no se puede leer")); };
  if (list.empty() || list[0] != '[') return unreadable();
  size_t i = space(1), n = 0, next = 0;
  // Only the rows' brackets and texts are told apart: the rows wanted are
  // read, the others passed over.
  while (i < list.size() && list[i] != ']') {
    // Rows here must be lists or objects; one given as a bare identifier text makes the list
    // unreadable.
    if (list[i] != '[' && list[i] != '{') return unreadable();
    const size_t end = CompositeEnd(list, i);
    if (end == std::string_view::npos) return unreadable();
    if (next < wanted.size() && wanted[next] == n) {
      w.Encoded(list.substr(i, end - i));
      ++next;
    }
    ++n;
    // Without count the walk stops at the last wanted row, and the text after it is not looked at.
    // With count it goes to the end of the list to number every row.
    if (next == wanted.size() && !count) break;
    i = space(end);
    if (i < list.size() && list[i] == ',') i = space(i + 1);
  }
  // Some wanted position was never reached: for three rows and {0, 5}, next stops at 1 while two
  // were asked for.
  if (next != wanted.size()) return base::Fail(BadTable("fila fuera de la lista de comprobantes"));
  if (count) *count = n;
  w.EndArray();
  if (table) w.EndObject();
  // The picked text is a small document of the same form as the source, so it takes the usual
  // decoding path and the rows come back in the order of wanted.
  return DecodeItems(picked);
}

base::Result<std::vector<ProposalItem>> DecodeSentItems(std::string_view text, SentRows& sent) {
  sent = {};
  const std::string_view t = base::TrimSpace(text);
  if (t.starts_with('{')) {
    if (auto fast = format::ScanTable(t, RowValues::kAll, &sent)) return std::move(*fast);
    // A scan that gives up halfway may already have listed rows in sent. TableFromJSON appends to
    // the same lists, so without this reset those rows would appear twice.
    sent = {};
  }
  QV_ASSIGN_OR_RETURN(Json j, base::ParseJSON(t));
  if (j.is_object()) return format::TableFromJSON(j, &sent.Kept, &sent.Changed);
  // A list of item objects has no kept or changed rows, so sent stays empty.
  return ItemsFromJSON(j);
}

// Only members whose bit is set are copied; the others in change hold defaults and would wipe good
// values. Keys must be the mask recorded when that change was decoded.
void ApplyChange(ProposalItem& row, const ProposalItem& change, std::uint64_t keys) {
  const auto& slots = TableSlots();
  for (size_t i = 0; i < slots.size(); ++i) {
    if ((keys >> i & 1) == 0) continue;
    const Slot& s = slots[i];
    // The identifier only finds the row and is not overwritten. With a mask of 5, slot 0 is
    // skipped for this reason and slot 2 is copied.
    if (s.kind == Slot::kText && s.Member != &ProposalItem::DraftRowID)
      row.*s.Member = change.*s.Member;
    else if (s.kind == Slot::kExcluded)
      row.Excluded = change.Excluded;
    else if (s.kind == Slot::kFields)
      row.Fields = change.Fields;
  }
}

// Walks the members of the outermost object alone and gives the span of the first matching value,
// without its key. Names are compared as written, so a key spelled with escapes does not match.
// Text after the match is not checked.
std::optional<std::pair<size_t, size_t>> MemberSpan(std::string_view t, std::string_view name) {
  auto space = [&](size_t j) {
    while (j < t.size() && (t[j] == ' ' || t[j] == '\n' || t[j] == '\r' || t[j] == '\t')) ++j;
    return j;
  };
  size_t i = space(0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = space(i + 1);
  while (i < t.size() && t[i] == '"') {
    const size_t keyEnd = TextEnd(t, i);
    if (keyEnd == std::string_view::npos) return std::nullopt;
    // keyEnd lies past the closing quote, so two characters come off: for "rows" at 0 it is 6,
    // which leaves the 4 letters.
    const std::string_view key = t.substr(i + 1, keyEnd - i - 2);
    i = space(keyEnd);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    const size_t v = space(i + 1);
    if (v >= t.size()) return std::nullopt;
    size_t end = v;
    if (t[v] == '"') {
      end = TextEnd(t, v);
    } else if (t[v] == '{' || t[v] == '[') {
      end = CompositeEnd(t, v);
    } else {
      while (end < t.size() && t[end] != ',' && t[end] != '}') ++end;
    }
    if (end == std::string_view::npos || end > t.size()) return std::nullopt;
    // A number, boolean or null runs up to the next comma or brace, so its span can end in blanks.
    if (key == name) return std::pair{v, end};
    i = space(end);
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    i = space(i + 1);
  }
  return std::nullopt;
}

// With skipRows the table is cut out unread: Items stays empty, Table is still true, and errors
// inside the table go unreported.
base::Result<WithItems> DecodeWithItems(std::string_view text, bool skipRows) {
  const auto table = itemsTableSpan(text);
  // With no table the whole text becomes the document, and an "items" that is a list stays inside
  // it.
  if (!table) {
    QV_ASSIGN_OR_RETURN(Json doc, base::ParseJSON(text));
    return WithItems{.Doc = std::make_shared<const Json>(std::move(doc)), .Items = {}, .Table = false};
  }
  const auto [key, end] = *table;
  WithItems out{.Doc = nullptr, .Items = {}, .Table = true};
  if (!skipRows) {
    const std::string_view member = text.substr(key, end - key);
    // The span starts at the key, whose name holds no brace, so the first '{' is the table's own.
    QV_ASSIGN_OR_RETURN(out.Items, DecodeItems(member.substr(member.find('{'))));
  }
  // The document is the rest: the member cut out with the comma that
  // parts it from its neighbour.
  const auto space = [&](size_t j) {
    while (j < text.size() && (text[j] == ' ' || text[j] == '\n' || text[j] == '\r' || text[j] == '\t')) ++j;
    return j;
  };
  size_t from = key, to = end;
  // One comma at most may go, or the rest would not parse. {"a":1,"items":{},"b":2} loses the one
  // after and leaves {"a":1,"b":2}.
  if (const size_t next = space(end); next < text.size() && text[next] == ',') {
    to = next + 1;
  } else {
    size_t before = key;
    while (before > 0 && (text[before - 1] == ' ' || text[before - 1] == '\n' || text[before - 1] == '\r' ||
                          text[before - 1] == '\t'))
      --before;
    // As the last member, the table takes the comma before it: {"a":1,"items":{}} leaves {"a":1}.
    // As the only member it has no comma to take, and {} remains.
    if (before > 0 && text[before - 1] == ',') from = before - 1;
  }
  std::string rest;
  rest.reserve(text.size() - (to - from));
  rest.append(text.substr(0, from)).append(text.substr(to));
  // The span was found by structure alone, so this parse is what checks the text around the table.
  QV_ASSIGN_OR_RETURN(Json doc, base::ParseJSON(rest));
  out.Doc = std::make_shared<const Json>(std::move(doc));
  return out;
}

}  // namespace qv::sirerow
