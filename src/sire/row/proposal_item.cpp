#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <span>

#include "base/json_failure.h"
#include "base/member_reader.h"
#include "base/memory.h"
#include "base/money.h"
#include "base/strings.h"
#include "base/text.h"
#include "records/records.h"
#include "sire/row/proposal_item.h"

namespace qv::sirerow {

namespace {

using base::Json;
using TextMember = ItemText ProposalItem::*;

// The text members of an item in their JSON order, around the two that are
// not texts (excluded, after origin; fields, after the seventh).
struct TextKey {
  const char* key;
  TextMember member;
};
constexpr TextKey kLeadingBefore[] = {
    {"draft_row_id", &ProposalItem::DraftRowID},
    {"origin", &ProposalItem::Origin},
};
constexpr TextKey kLeadingAfter[] = {
    {"excluded_reason", &ProposalItem::ExcludedReason},
    {"excluded_at", &ProposalItem::ExcludedAt},
    {"bi_ivap", &ProposalItem::BIIVAP},
    {"clasif_bienes_servicios", &ProposalItem::ClasifBienesServicios},
};
constexpr TextKey kNamed[] = {
    {"comp_pago", &ProposalItem::CompPago},
    {"tipo_doc_ident", &ProposalItem::TipoDocIdent},
    {"ruc", &ProposalItem::RUC},
    {"razon_social", &ProposalItem::RazonSocial},
    {"fecha", &ProposalItem::Fecha},
    {"tipo_doc_ref", &ProposalItem::TipoDocRef},
    {"serie_doc_ref", &ProposalItem::SerieDocRef},
    {"nro_doc_ref", &ProposalItem::NroDocRef},
    {"fecha_ref", &ProposalItem::FechaRef},
    {"bi_gravada", &ProposalItem::BIGravada},
    {"descuento_base", &ProposalItem::DescuentoBase},
    {"descuento_igv", &ProposalItem::DescuentoIGV},
    {"bi_gravada_10", &ProposalItem::BIGravada10},
    {"bi_grav_y_no_grav", &ProposalItem::BIGravYNoGrav},
    {"bi_no_gravada", &ProposalItem::BINoGravada},
    {"adq_no_gravada", &ProposalItem::AdqNoGravada},
    {"icbper", &ProposalItem::ICBPER},
    {"igv", &ProposalItem::IGV},
    {"grav_y_no_grav_igv", &ProposalItem::GravYNoGravIGV},
    {"igv_10", &ProposalItem::IGV10},
    {"importe_total", &ProposalItem::ImporteTotal},
    {"isc", &ProposalItem::ISC},
    {"no_grav_igv", &ProposalItem::NoGravIGV},
    {"otros_conceptos", &ProposalItem::OtrosConceptos},
    {"otros_tributos", &ProposalItem::OtrosTributos},
    {"valor_adquisiciones", &ProposalItem::ValorAdquisiciones},
    {"moneda", &ProposalItem::Moneda},
    {"tipo_cambio", &ProposalItem::TipoCambio},
    {"tipo", &ProposalItem::Tipo},
    {"serie", &ProposalItem::Serie},
    {"numero", &ProposalItem::Numero},
};
// Where the amounts of kNamed run, bi_gravada to valor_adquisiciones.
constexpr size_t kFirstAmount = 9, kNamedAmounts = 17;

constexpr std::string_view kItemContext = "comprobante de propuesta";

// The fast reader's refusal, worded as the member reader words its own.
base::Error badField(std::string_view key, const char* type) {
  return base::Error::New(base::ErrorKind::kInvalidInput,
                          std::string(kItemContext) + ": \"" + std::string(key) + "\" debe ser " + type);
}

// A text member read from j; absent or null leaves it empty.
base::Status readText(const Json& j, const char* key, ItemText& out) {
  std::string text;
  if (auto st = base::ReadMember(j, key, text); !st) return base::Fail(base::Wrap(st.error(), kItemContext));
  out = text;
  return base::Ok();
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

// SUNAT's plain number: an optional sign, digits with at most one decimal
// point (at least one digit), an optional exponent.
bool plainDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// "-123.45" with at most 15 digits and no needless leading zero is its own
// two-decimal form: the common case skips the conversion.
bool alreadyCents(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (s.size() < 4 || s.size() > 16 || s[s.size() - 3] != '.') return false;
  const std::string_view whole = s.substr(0, s.size() - 3);
  if (whole.size() > 1 && whole[0] == '0') return false;
  return base::IsDigits(whole) && base::IsDigits(s.substr(s.size() - 2));
}

}  // namespace

// ---- JSON ----

void to_json(Json& j, const ItemText& t) { j = std::string(t.view()); }

void from_json(const Json& j, ItemText& t) { t = j.get_ref<const std::string&>(); }

void AppendItemJSON(std::string& out, const ProposalItem& item) {
  base::JSONWriter j(out);
  j.BeginObject();
  for (const auto& [key, m] : kLeadingBefore) {
    if (!(item.*m).empty()) j.Key(key).String(item.*m);
  }
  if (item.Excluded) j.Key("excluded").Bool(true);
  for (const auto& [key, m] : kLeadingAfter) {
    if (!(item.*m).empty()) j.Key(key).String(item.*m);
  }
  if (!item.Fields.empty()) appendStringArray(j.Key("fields").Next(), item.Fields);
  for (const auto& [key, m] : kNamed) j.Key(key).String(item.*m);
  j.EndObject();
}

Json ItemJSONValue(const ProposalItem& item) {
  std::string text;
  AppendItemJSON(text, item);
  return Json::parse(text);
}

base::TextPieces AppendedText(JSONAppender append) {
  // Large enough that the writer is called seldom, small beside the text.
  constexpr std::size_t kPieceBytes = std::size_t{256} << 10;
  std::size_t size = 0;
  std::string piece;
  append(piece, [&size](std::string& t) {
    size += t.size();
    t.clear();
  });
  size += piece.size();
  return base::TextPieces(size, [append = std::move(append)](const base::TextPieces::Sink& sink) {
    std::string piece;
    append(piece, [&sink](std::string& t) {
      if (t.size() < kPieceBytes) return;
      sink(t);
      t.clear();
    });
    sink(piece);
  });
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

namespace {
std::vector<std::string_view> joinedFields(std::string_view line);
}  // namespace

base::Result<ProposalItem> ProposalItem::FromJSON(const Json& j) {
  if (!j.is_object()) {
    return base::Fail(base::ErrorKind::kInvalidInput, "comprobante de propuesta: se esperaba un objeto JSON");
  }
  ProposalItem it;
  for (const auto& [key, m] : kLeadingBefore) QV_TRY(readText(j, key, it.*m));
  if (auto st = base::ReadMember(j, "excluded", it.Excluded); !st)
    return base::Fail(base::Wrap(st.error(), kItemContext));
  for (const auto& [key, m] : kLeadingAfter) QV_TRY(readText(j, key, it.*m));
  if (auto f = j.find("fields"); f != j.end() && f->is_string()) {
    // The draft's answer sends a row's fields as one text joined by '|':
    // what it answers is taken back as it is. It joins two fields or more,
    // so a text without '|' is no row of fields.
    if (f->get_ref<const std::string&>().find('|') == std::string::npos)
      return base::Fail(badField("fields", "una lista de textos"));
    it.Fields = FieldList::Of(joinedFields(f->get_ref<const std::string&>()));
  } else if (f != j.end() && !f->is_null()) {
    if (!f->is_array()) return base::Fail(badField("fields", "una lista de textos"));
    std::vector<std::string_view> fields;
    fields.reserve(f->size());
    for (const auto& v : *f) {
      if (!v.is_string()) return base::Fail(badField("fields", "una lista de textos"));
      fields.push_back(v.get_ref<const std::string&>());
    }
    it.Fields = FieldList::Of(fields);
  }
  for (const auto& [key, m] : kNamed) QV_TRY(readText(j, key, it.*m));
  return it;
}

// ---- the table of items ----

namespace {

// What one position of a table's rows holds, by its key.
struct Slot {
  enum Kind { kIgnored, kText, kExcluded, kFields } kind = kIgnored;
  TextMember member = nullptr;
};

Slot slotOf(std::string_view key) {
  if (key == "excluded") return {Slot::kExcluded, nullptr};
  if (key == "fields") return {Slot::kFields, nullptr};
  const std::span<const TextKey> lists[] = {kLeadingBefore, kLeadingAfter, kNamed};
  for (const auto& list : lists) {
    for (const auto& [k, m] : list) {
      if (key == k) return Slot{Slot::kText, m};
    }
  }
  return {};
}

// The slots of ItemTableKeys(), in its order: how the keys of a changed
// row (SentChange) are read and applied.
const std::vector<Slot>& tableSlots() {
  static const std::vector<Slot> slots = [] {
    std::vector<Slot> out;
    for (const auto& k : ItemTableKeys()) out.push_back(slotOf(k));
    return out;
  }();
  return slots;
}
constexpr size_t kNoKey = static_cast<size_t>(-1);
// The place of key in ItemTableKeys(); kNoKey when no row has it.
size_t tableKeyIndex(std::string_view key) {
  const auto& keys = ItemTableKeys();
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return i;
  return kNoKey;
}
static_assert(std::size(kLeadingBefore) + std::size(kLeadingAfter) + std::size(kNamed) + 2 <= 64,
              "a changed row's keys fit in one word");

// A changed row that cannot be taken, said to the person who sent it.
base::Error refusedChange(size_t at, std::string_view what) {
  return base::Error::WithPayload(base::ErrorKind::kInvalidInput,
                                  "la fila " + std::to_string(at + 1) + " " + std::string(what), RefusedChange{});
}

// The values a voucher is made from (RowValues::kVoucher), beside the
// row's identifier and origin.
bool voucherMember(TextMember m) {
  static constexpr TextMember kVoucherMembers[] = {
      &ProposalItem::DraftRowID,   &ProposalItem::Origin, &ProposalItem::RUC,   &ProposalItem::RazonSocial,
      &ProposalItem::Fecha,        &ProposalItem::Tipo,   &ProposalItem::Serie, &ProposalItem::Numero,
      &ProposalItem::ImporteTotal, &ProposalItem::Moneda};
  for (TextMember v : kVoucherMembers)
    if (v == m) return true;
  return false;
}

base::Error badTable(std::string_view what) {
  return base::Error::New(base::ErrorKind::kInvalidInput, "tabla de comprobantes: " + std::string(what));
}

// Rows decoded in numbers keep their fields in shared buffers of about
// 4 MiB, each row a view of its line there (fields joined by a unit
// separator), as a proposal's rows are views of its text: a field list of
// its own costs a row more than its fields. A row whose fields would not
// cut back as given (untrimmed, or holding the separator) keeps its own.
class FieldPacker {
 public:
  FieldList Pack(const std::vector<std::string_view>& fields) {
    if (fields.empty()) return {};
    size_t bytes = fields.size() - 1;
    for (std::string_view f : fields) {
      if (f.find(kSep) != std::string_view::npos || base::TrimSpace(f).size() != f.size()) {
        return FieldList::Of(fields);
      }
      bytes += f.size();
    }
    if (!buf_ || buf_->text.size() + bytes + 1 > buf_->text.capacity()) {
      if (buf_) shared_ = nullptr;
      buf_ = std::make_shared<FieldList::Buffer>();
      buf_->text.reserve(std::max(kChunk, bytes + 1));
    }
    const size_t off = buf_->text.size();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) buf_->text += kSep;
      buf_->text.append(fields[i]);
    }
    buf_->text += '\n';
    if (!shared_) shared_ = buf_;
    return FieldList::View(shared_, off, bytes, fields.size(), kSep);
  }

 private:
  static constexpr char kSep = '\x1f';
  static constexpr size_t kChunk = size_t{4} << 20;
  // The buffer being filled; rows share it once made (its text never
  // moves: appends stay within the capacity reserved).
  std::shared_ptr<FieldList::Buffer> buf_;
  std::shared_ptr<const FieldList::Buffer> shared_;
};

// In a table, a row's fields travel as one text, joined by '|' (SUNAT's
// own separator, which no field of its files holds): 42 short texts cost a
// reader, the page above all, several times what one does. A row with
// fewer than two fields, or with one holding the separator, keeps the
// list (so a text is never mistaken for an empty list).
constexpr char kFieldJoin = '|';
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
// The fields of a table's joined text, into out.
const std::vector<std::string_view>& joinedFields(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  for (size_t at = 0;;) {
    const size_t end = line.find(kFieldJoin, at);
    out.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}
std::vector<std::string_view> joinedFields(std::string_view line) {
  std::vector<std::string_view> out;
  joinedFields(line, out);
  return out;
}

void appendRowValues(std::string& out, const ProposalItem& item) {
  out += '[';
  bool first = true;
  auto text = [&](const ItemText& v) {
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, v);
  };
  for (const auto& [key, m] : kLeadingBefore) text(item.*m);
  out += item.Excluded ? ",true" : ",false";
  for (const auto& [key, m] : kLeadingAfter) text(item.*m);
  out += ',';
  appendTableFields(out, item.Fields);
  for (const auto& [key, m] : kNamed) text(item.*m);
  out += ']';
}

// Reads a table's rows as a SAX handler, into items. Also the reader of
// whole stored texts: outside a table (DecodeWithItems) it builds the
// document, leaving the table out.
class TableSax : public nlohmann::json_sax<Json> {
 public:
  TableSax(std::string_view text, bool whole, bool skipRows) : text_(text), whole_(whole), skipRows_(skipRows) {}

  bool null() override { return value(Json(nullptr), nullptr, Scalar::kNull, false); }
  bool boolean(bool v) override { return value(Json(v), nullptr, Scalar::kBool, v); }
  bool number_integer(number_integer_t v) override { return value(Json(v), nullptr, Scalar::kNumber, false); }
  bool number_unsigned(number_unsigned_t v) override { return value(Json(v), nullptr, Scalar::kNumber, false); }
  bool number_float(number_float_t v, const string_t&) override {
    return value(Json(v), nullptr, Scalar::kNumber, false);
  }
  bool string(string_t& v) override {
    if (inTable()) return tableString(v);
    return value(Json(), &v, Scalar::kText, false);
  }
  bool binary(binary_t&) override { return fail("valor binario"); }

  bool start_object(std::size_t) override {
    if (++depth_ > base::kMaxJSONDepth) return fail("anidación excesiva");
    if (inTable()) return fail("objeto dentro de la tabla");
    if (pendingItems_ || (whole_ && depth_ == 1)) {
      // "items" holding an object (or a whole text that is one): a table.
      pendingItems_ = false;
      table_ = TableState::kHead;
      tableDepth_ = depth_;
      sawTable_ = true;
      return true;
    }
    return open(Json::object());
  }
  bool end_object() override {
    --depth_;
    if (table_ != TableState::kNone && depth_ + 1 == tableDepth_) {
      table_ = TableState::kNone;
      return true;
    }
    return close();
  }
  bool start_array(std::size_t) override {
    if (++depth_ > base::kMaxJSONDepth) return fail("anidación excesiva");
    if (inTable()) return tableOpen();
    pendingItems_ = false;
    return open(Json::array());
  }
  bool end_array() override {
    --depth_;
    if (inTable()) return tableClose();
    return close();
  }
  bool key(string_t& k) override {
    if (table_ == TableState::kHead && depth_ == tableDepth_) {
      if (k == "keys")
        tableKey_ = TableKey::kKeys;
      else if (k == "rows")
        tableKey_ = TableKey::kRows;
      else
        tableKey_ = TableKey::kOther;
      return true;
    }
    if (inTable()) return fail("clave inesperada");
    key_ = k;
    pendingItems_ = !whole_ && k == "items";
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(base::JSONParseFailureText(text_, pos, ex.what()));
  }

  base::Result<WithItems> Done() && {
    if (!error_.empty()) return base::Fail(badTable(error_));
    return WithItems{
        .doc = std::make_shared<const Json>(std::move(root_)), .items = std::move(items_), .table = sawTable_};
  }
  // A whole text that was one table.
  bool WasTable() const { return sawTable_ && root_.is_null() && error_.empty(); }

 private:
  enum class TableState { kNone, kHead, kKeys, kRows, kRow, kFields, kSkip, kSkipRow };
  enum class TableKey { kOther, kKeys, kRows };
  enum class Scalar { kNull, kBool, kNumber, kText };

  bool inTable() const { return table_ != TableState::kNone; }
  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  // ---- the document outside tables ----
  bool value(Json v, string_t* s, Scalar kind, bool b) {
    if (inTable()) return tableScalar(kind, b);
    pendingItems_ = false;
    if (s) v = std::move(*s);
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Json& top = *stack_.back();
    if (top.is_array())
      top.push_back(std::move(v));
    else
      top[key_] = std::move(v);
    return true;
  }
  bool open(Json v) {
    Json* at = nullptr;
    if (stack_.empty()) {
      root_ = std::move(v);
      at = &root_;
    } else {
      Json& top = *stack_.back();
      if (top.is_array()) {
        top.push_back(std::move(v));
        at = &top.back();
      } else {
        at = &(top[key_] = std::move(v));
      }
    }
    stack_.push_back(at);
    return true;
  }
  bool close() {
    if (stack_.empty()) return fail("cierre inesperado");
    stack_.pop_back();
    return true;
  }

  // ---- a table ----
  bool tableOpen() {
    switch (table_) {
      case TableState::kHead:
        if (depth_ != tableDepth_ + 1) return fail("tabla mal formada");
        if (tableKey_ == TableKey::kKeys)
          table_ = TableState::kKeys;
        else if (tableKey_ == TableKey::kRows) {
          if (slots_.empty()) return fail("filas antes de sus claves");
          table_ = TableState::kRows;
        } else {
          skipFrom_ = depth_;
          table_ = TableState::kSkip;
        }
        return true;
      case TableState::kRows:
        if (skipRows_) {
          skipFrom_ = depth_;
          table_ = TableState::kSkipRow;
          return true;
        }
        table_ = TableState::kRow;
        row_ = ProposalItem();
        pos_ = 0;
        return true;
      case TableState::kRow:
        if (pos_ >= slots_.size() || slots_[pos_].kind != Slot::kFields) return fail("lista fuera de lugar");
        table_ = TableState::kFields;
        fields_.clear();
        return true;
      case TableState::kSkip:
      case TableState::kSkipRow:
        return true;
      default:
        return fail("lista fuera de lugar");
    }
  }
  bool tableClose() {
    switch (table_) {
      case TableState::kKeys:
      case TableState::kRows:
        table_ = TableState::kHead;
        return true;
      case TableState::kRow:
        items_.push_back(std::move(row_));
        table_ = TableState::kRows;
        return true;
      case TableState::kFields: {
        std::vector<std::string_view> views;
        views.reserve(fields_.size());
        for (const auto& f : fields_) views.push_back(f);
        row_.Fields = packer_.Pack(views);
        ++pos_;
        table_ = TableState::kRow;
        return true;
      }
      case TableState::kSkip:
        if (depth_ + 1 == skipFrom_) table_ = TableState::kHead;
        return true;
      case TableState::kSkipRow:
        if (depth_ + 1 == skipFrom_) table_ = TableState::kRows;
        return true;
      default:
        return fail("cierre fuera de lugar");
    }
  }
  bool tableString(string_t& v) {
    switch (table_) {
      case TableState::kKeys:
        slots_.push_back(slotOf(v));
        return true;
      case TableState::kRows: {
        // A kept row: its identifier alone.
        ProposalItem kept;
        kept.DraftRowID = v;
        items_.push_back(std::move(kept));
        return true;
      }
      case TableState::kRow: {
        if (pos_ < slots_.size()) {
          const Slot& s = slots_[pos_];
          if (s.kind == Slot::kText)
            row_.*s.member = v;
          else if (s.kind == Slot::kFields)
            row_.Fields = packer_.Pack(joinedFields(v));
          else if (s.kind != Slot::kIgnored)
            return fail("texto fuera de lugar");
        }
        ++pos_;
        return true;
      }
      case TableState::kFields:
        fields_.push_back(std::move(v));
        return true;
      case TableState::kHead:
      case TableState::kSkip:
      case TableState::kSkipRow:
        return true;
      default:
        return fail("texto fuera de lugar");
    }
  }
  // A value other than a text in a table: null leaves a value empty.
  bool tableScalar(Scalar kind, bool b) {
    if (table_ == TableState::kRow) {
      if (pos_ < slots_.size()) {
        const Slot& s = slots_[pos_];
        if (s.kind == Slot::kExcluded && kind == Scalar::kBool)
          row_.Excluded = b;
        else if (s.kind != Slot::kIgnored && kind != Scalar::kNull)
          return fail("valor fuera de lugar");
      }
      ++pos_;
      return true;
    }
    if (table_ == TableState::kHead || table_ == TableState::kSkip || table_ == TableState::kSkipRow) return true;
    return fail("valor fuera de lugar");
  }

  std::string_view text_;
  bool whole_;
  bool skipRows_;
  std::size_t depth_ = 0;
  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
  bool pendingItems_ = false;

  TableState table_ = TableState::kNone;
  std::size_t tableDepth_ = 0, skipFrom_ = 0;
  TableKey tableKey_ = TableKey::kOther;
  bool sawTable_ = false;
  std::vector<Slot> slots_;
  ProposalItem row_;
  std::size_t pos_ = 0;
  std::vector<std::string> fields_;
  FieldPacker packer_;
  std::vector<ProposalItem> items_;
  std::string error_;
};

// Where the JSON text that opens at i (a text) ends: past its closing
// quote; npos when it does not close.
size_t textEnd(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\')
      ++i;
    else if (t[i] == '"')
      return i + 1;
  }
  return std::string_view::npos;
}

// Where the object or list that opens at i ends (past its closing bracket),
// telling texts from structure only; npos when it does not close.
size_t compositeEnd(std::string_view t, size_t i) {
  size_t depth = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = textEnd(t, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

// Reads a table laid out as AppendItemTable writes it ({"keys":[...],
// "rows":[...]}, nothing else) a byte at a time, without a tokenizer's
// copy of every value: the store reads its drafts of 200,000 rows this way
// on every open and save. Anything it does not expect (another layout, a
// number in a slot that holds text, a malformed text) makes it give up,
// and the caller reads the text with the general parser, which says why.
class TableScanner {
 public:
  // With sent, rows given by their identifier alone, or by it and their
  // changed values, are taken and listed there; without, such a row is
  // refused.
  TableScanner(std::string_view text, RowValues values, SentRows* sent = nullptr)
      : t_(text), values_(values), sent_(sent) {}

  std::optional<std::vector<ProposalItem>> Read() {
    if (!lit('{') || !keyIs("keys") || !lit('[')) return std::nullopt;
    if (!lit(']')) {
      do {
        std::string_view k;
        if (!str(k)) return std::nullopt;
        Slot s = slotOf(k);
        if (values_ == RowValues::kVoucher && s.kind == Slot::kText && !voucherMember(s.member)) s = Slot{};
        slots_.push_back(s);
      } while (lit(','));
      if (!lit(']')) return std::nullopt;
    }
    if (!lit(',') || !keyIs("rows") || !lit('[')) return std::nullopt;
    std::vector<ProposalItem> items;
    // The rows are counted first: a long table's items are made in place
    // once, not moved each time the list grows.
    if (const auto rows = countRows()) base::ReserveLarge(items, *rows);
    if (!lit(']')) {
      do {
        ProposalItem& row = items.emplace_back();
        if (!readRow(row, items.size() - 1)) return std::nullopt;
      } while (lit(','));
      if (!lit(']')) return std::nullopt;
    }
    if (!lit('}')) return std::nullopt;
    ws();
    if (i_ != t_.size()) return std::nullopt;
    return items;
  }

 private:
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
  }
  bool lit(char c) {
    ws();
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  bool keyIs(std::string_view k) {
    std::string_view got;
    return str(got) && got == k && lit(':');
  }
  // A text: a view of the input when it holds no escapes, else decoded
  // into storage that lasts until the next row.
  bool str(std::string_view& out) {
    if (!lit('"')) return false;
    const size_t start = i_;
    bool wide = false;  // bytes past ASCII: checked as UTF-8, as the parser does
    for (; i_ < t_.size(); ++i_) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        out = t_.substr(start, i_ - start);
        ++i_;
        return !wide || base::ValidUTF8(out);
      }
      if (c == '\\') break;
      if (c < 0x20) return false;
      wide |= c >= 0x80;
    }
    if (i_ >= t_.size()) return false;
    std::string& buf = decoded_.emplace_back(t_.substr(start, i_ - start));
    while (i_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[i_++]);
      if (c == '"') {
        out = buf;
        return base::ValidUTF8(out);
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        buf += static_cast<char>(c);
        continue;
      }
      if (i_ >= t_.size()) return false;
      switch (t_[i_++]) {
        case '"':
          buf += '"';
          break;
        case '\\':
          buf += '\\';
          break;
        case '/':
          buf += '/';
          break;
        case 'b':
          buf += '\b';
          break;
        case 'f':
          buf += '\f';
          break;
        case 'n':
          buf += '\n';
          break;
        case 'r':
          buf += '\r';
          break;
        case 't':
          buf += '\t';
          break;
        default:
          return false;  // \u and the rest: the general parser
      }
    }
    return false;
  }
  bool readRow(ProposalItem& row, size_t at) {
    decoded_.clear();
    ws();
    if (i_ < t_.size() && t_[i_] == '"') {
      // A kept row: its identifier alone.
      std::string_view id;
      if (!str(id)) return false;
      row.DraftRowID = id;
      if (sent_) sent_->Kept.push_back(at);
      return true;
    }
    if (i_ < t_.size() && t_[i_] == '{') return sent_ && readChange(row, at);
    if (!lit('[')) return false;
    if (lit(']')) return true;
    size_t pos = 0;
    do {
      const Slot s = pos < slots_.size() ? slots_[pos] : Slot{};
      ++pos;
      if (!value(row, s)) return false;
    } while (lit(','));
    return lit(']');
  }
  // A changed row: its identifier and the values that changed, each key
  // once. A key no row has is left to the general reader, which names it.
  bool readChange(ProposalItem& row, size_t at) {
    ++i_;
    std::uint64_t keys = 0;
    if (!lit('}')) {
      do {
        std::string_view k;
        if (!str(k) || !lit(':')) return false;
        const size_t key = tableKeyIndex(k);
        if (key == kNoKey || (keys >> key & 1) != 0) return false;
        keys |= std::uint64_t{1} << key;
        if (!value(row, tableSlots()[key])) return false;
      } while (lit(','));
      if (!lit('}')) return false;
    }
    if ((keys & 1) == 0 || row.DraftRowID.empty()) return false;
    sent_->Changed.push_back({at, keys});
    return true;
  }
  // One value of a row, put where its slot says.
  bool value(ProposalItem& row, const Slot& s) {
    ws();
    if (i_ >= t_.size()) return false;
    const char c = t_[i_];
    if (c == '"') {
      std::string_view v;
      if (!str(v)) return false;
      if (s.kind == Slot::kText) {
        row.*s.member = v;
      } else if (s.kind == Slot::kFields) {
        joinedFields(v, fields_);
        // A voucher reads the first field alone (a sale's RUC).
        if (values_ == RowValues::kVoucher) fields_.resize(1);
        row.Fields = packer_.Pack(fields_);
      } else if (s.kind != Slot::kIgnored) {
        return false;
      }
    } else if (c == 't' || c == 'f') {
      const bool b = c == 't';
      if (!word(b ? "true" : "false")) return false;
      if (s.kind == Slot::kExcluded)
        row.Excluded = b;
      else if (s.kind != Slot::kIgnored)
        return false;
    } else if (c == 'n') {
      if (!word("null")) return false;
    } else if (c == '[' && s.kind == Slot::kFields) {
      ++i_;
      fields_.clear();
      if (!lit(']')) {
        do {
          std::string_view f;
          if (!str(f)) return false;
          // A voucher reads the first field alone (a sale's RUC).
          if (values_ == RowValues::kAll || fields_.empty()) fields_.push_back(f);
        } while (lit(','));
        if (!lit(']')) return false;
      }
      row.Fields = packer_.Pack(fields_);
    } else {
      return false;
    }
    return true;
  }

  // The rows of the list that opens here, counted by its structure alone;
  // nothing when it does not close.
  std::optional<size_t> countRows() const {
    size_t i = i_;
    while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\n' || t_[i] == '\r' || t_[i] == '\t')) ++i;
    if (i >= t_.size() || t_[i] == ']') return 0;
    size_t rows = 0;
    while (i < t_.size()) {
      const char c = t_[i];
      const size_t end = c == '"'               ? textEnd(t_, i)
                         : c == '[' || c == '{' ? compositeEnd(t_, i)
                                                : std::string_view::npos;
      if (end == std::string_view::npos) return std::nullopt;
      ++rows;
      i = end;
      while (i < t_.size() && t_[i] != ',' && t_[i] != ']') ++i;
      if (i >= t_.size() || t_[i] == ']') return rows;
      ++i;
      while (i < t_.size() && (t_[i] == ' ' || t_[i] == '\n' || t_[i] == '\r' || t_[i] == '\t')) ++i;
    }
    return std::nullopt;
  }

  std::string_view t_;
  RowValues values_;
  SentRows* sent_;
  size_t i_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::string_view> fields_;
  std::deque<std::string> decoded_;  // the row's texts that held escapes
  FieldPacker packer_;
};

// The span of the value of the first member "items" when it holds an
// object (a table), found without tokenizing the rest.
std::optional<std::pair<size_t, size_t>> itemsTableSpan(std::string_view t) {
  auto space = [&](size_t j) {
    while (j < t.size() && (t[j] == ' ' || t[j] == '\n' || t[j] == '\r' || t[j] == '\t')) ++j;
    return j;
  };
  for (size_t i = 0; i < t.size();) {
    if (t[i] != '"') {
      ++i;
      continue;
    }
    const size_t end = textEnd(t, i);
    if (end == std::string_view::npos) return std::nullopt;
    const bool items = t.substr(i, end - i) == "\"items\"";
    i = end;
    size_t j = space(i);
    if (!items || j >= t.size() || t[j] != ':') continue;
    j = space(j + 1);
    if (j >= t.size() || t[j] != '{') return std::nullopt;
    const size_t close = compositeEnd(t, j);
    if (close == std::string_view::npos) return std::nullopt;
    return std::pair{j, close};
  }
  return std::nullopt;
}

// The values of a changed row's object (SentChange) into it; its keys
// in keys.
base::Status changeFromJSON(const Json& r, size_t at, ProposalItem& it, std::uint64_t& keys, FieldPacker& packer) {
  for (const auto& [k, v] : r.items()) {
    const size_t key = tableKeyIndex(k);
    if (key == kNoKey) return base::Fail(refusedChange(at, "cambia un campo desconocido (\"" + k + "\")"));
    keys |= std::uint64_t{1} << key;
    const Slot& s = tableSlots()[key];
    if (s.kind == Slot::kText && v.is_string()) {
      it.*s.member = v.get_ref<const std::string&>();
    } else if (s.kind == Slot::kExcluded && v.is_boolean()) {
      it.Excluded = v.get<bool>();
    } else if (s.kind == Slot::kFields && v.is_string()) {
      it.Fields = packer.Pack(joinedFields(v.get_ref<const std::string&>()));
    } else if (s.kind == Slot::kFields && v.is_array() &&
               std::all_of(v.begin(), v.end(), [](const Json& f) { return f.is_string(); })) {
      std::vector<std::string_view> fields;
      fields.reserve(v.size());
      for (const auto& f : v) fields.push_back(f.get_ref<const std::string&>());
      it.Fields = packer.Pack(fields);
    } else {
      const char* kind = s.kind == Slot::kText       ? "un texto"
                         : s.kind == Slot::kExcluded ? "verdadero o falso"
                                                     : "una lista de textos";
      return base::Fail(refusedChange(at, "tiene en \"" + k + "\" un valor que no es " + kind));
    }
  }
  if ((keys & 1) == 0 || it.DraftRowID.empty())
    return base::Fail(refusedChange(at, "cambia valores sin su identificador (\"draft_row_id\")"));
  return base::Ok();
}

base::Result<std::vector<ProposalItem>> tableFromJSON(const Json& j, std::vector<size_t>* kept,
                                                      std::vector<SentChange>* changed = nullptr) {
  const auto k = j.find("keys");
  const auto r = j.find("rows");
  const Json* keys = k == j.end() ? nullptr : &*k;
  const Json* rows = r == j.end() ? nullptr : &*r;
  if (!keys || !keys->is_array() || (rows && !rows->is_null() && !rows->is_array())) {
    return base::Fail(badTable("se esperaba {\"keys\": [...], \"rows\": [...]}"));
  }
  std::vector<Slot> slots;
  for (const auto& k : *keys) {
    if (!k.is_string()) return base::Fail(badTable("las claves deben ser textos"));
    slots.push_back(slotOf(k.get_ref<const std::string&>()));
  }
  std::vector<ProposalItem> items;
  if (!rows || rows->is_null()) return items;
  items.reserve(rows->size());
  FieldPacker packer;
  for (const auto& r : *rows) {
    ProposalItem it;
    if (r.is_string()) {
      if (!kept) return base::Fail(badTable("fila sin valores"));
      it.DraftRowID = r.get_ref<const std::string&>();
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
    if (!r.is_array()) return base::Fail(badTable("cada fila debe ser una lista"));
    for (size_t p = 0; p < r.size() && p < slots.size(); ++p) {
      const Json& v = r[p];
      const Slot& s = slots[p];
      if (s.kind == Slot::kIgnored || v.is_null()) continue;
      if (s.kind == Slot::kText) {
        if (!v.is_string()) return base::Fail(badField(keys->at(p).get_ref<const std::string&>(), "texto"));
        it.*s.member = v.get_ref<const std::string&>();
      } else if (s.kind == Slot::kExcluded) {
        if (!v.is_boolean()) return base::Fail(badField("excluded", "verdadero o falso"));
        it.Excluded = v.get<bool>();
      } else if (v.is_string()) {
        it.Fields = packer.Pack(joinedFields(v.get_ref<const std::string&>()));
      } else {
        if (!v.is_array()) return base::Fail(badField("fields", "una lista de textos"));
        std::vector<std::string_view> fields;
        fields.reserve(v.size());
        for (const auto& f : v) {
          if (!f.is_string()) return base::Fail(badField("fields", "una lista de textos"));
          fields.push_back(f.get_ref<const std::string&>());
        }
        it.Fields = packer.Pack(fields);
      }
    }
    items.push_back(std::move(it));
  }
  return items;
}

}  // namespace

base::Result<std::vector<ProposalItem>> ItemsFromJSON(const Json& j, std::vector<size_t>* kept) {
  std::vector<ProposalItem> items;
  if (j.is_null()) return items;
  if (j.is_object()) return tableFromJSON(j, kept);
  if (!j.is_array())
    return base::Fail(base::ErrorKind::kInvalidInput, "comprobantes de propuesta: se esperaba una lista");
  items.reserve(j.size());
  for (const auto& e : j) {
    QV_ASSIGN_OR_RETURN(auto item, ProposalItem::FromJSON(e));
    items.push_back(std::move(item));
  }
  return items;
}

const std::vector<std::string>& ItemTableKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& t : kLeadingBefore) k.emplace_back(t.key);
    k.emplace_back("excluded");
    for (const auto& t : kLeadingAfter) k.emplace_back(t.key);
    k.emplace_back("fields");
    for (const auto& t : kNamed) k.emplace_back(t.key);
    return k;
  }();
  return keys;
}

void AppendItemTable(std::string& out, const std::vector<ProposalItem>& items, const JSONDrain& drain) {
  base::JSONWriter j(out);
  j.BeginObject().Key("keys").BeginArray();
  for (const auto& key : ItemTableKeys()) j.String(key);
  j.EndArray().Key("rows").BeginArray();
  for (const auto& item : items) {
    appendRowValues(j.Next(), item);
    if (drain) drain(out);
  }
  j.EndArray().EndObject();
}

void AppendRowIDTable(std::string& out, const std::vector<ProposalItem>& items) {
  base::JSONWriter j(out);
  j.BeginObject().Key("keys").BeginArray().String("draft_row_id").EndArray().Key("rows").BeginArray();
  for (const auto& item : items) j.BeginArray().String(item.DraftRowID).EndArray();
  j.EndArray().EndObject();
}

base::Result<WithItems> DecodeWithItems(std::string_view text, bool skipRows) {
  if (skipRows) {
    // A long table of rows passed over unread: the parser reads the rest,
    // with an empty table in its place.
    if (const auto span = itemsTableSpan(text)) {
      std::string rest;
      rest.reserve(text.size() - (span->second - span->first) + 2);
      rest.append(text.substr(0, span->first)).append("{}").append(text.substr(span->second));
      TableSax sax(rest, false, true);
      Json::sax_parse(rest.begin(), rest.end(), &sax, nlohmann::detail::input_format_t::json, true, true);
      return std::move(sax).Done();
    }
  }
  TableSax sax(text, false, skipRows);
  Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, true);
  return std::move(sax).Done();
}

base::Result<std::vector<ProposalItem>> DecodeItems(std::string_view text, RowValues values) {
  const std::string_view t = base::TrimSpace(text);
  if (t.starts_with('[')) {
    // Written by earlier releases: a list of item objects.
    QV_ASSIGN_OR_RETURN(Json j, base::ParseJSON(t));
    return ItemsFromJSON(j);
  }
  if (auto fast = TableScanner(t, values).Read()) return std::move(*fast);
  TableSax sax(t, true, false);
  Json::sax_parse(t.begin(), t.end(), &sax, nlohmann::detail::input_format_t::json, true, true);
  const bool table = sax.WasTable();
  QV_ASSIGN_OR_RETURN(WithItems out, std::move(sax).Done());
  if (!table) return base::Fail(badTable("se esperaba una tabla de comprobantes"));
  return std::move(out.items);
}

base::Result<std::vector<ProposalItem>> DecodeItemsAt(std::string_view text, std::span<const size_t> wanted,
                                                      size_t* count) {
  const std::string_view t = base::TrimSpace(text);
  // The list of rows, and what a text of the wanted rows alone opens with.
  std::string_view list;
  std::string picked;
  base::JSONWriter pick(picked);
  const bool table = !t.starts_with('[');
  if (!table) {
    list = t;
  } else {
    const auto keys = MemberSpan(t, "keys");
    const auto rows = MemberSpan(t, "rows");
    if (!keys || !rows) return base::Fail(badTable("se esperaba una tabla de comprobantes"));
    list = t.substr(rows->first, rows->second - rows->first);
    pick.BeginObject().Key("keys").Encoded(t.substr(keys->first, keys->second - keys->first)).Key("rows");
  }
  pick.BeginArray();
  const auto space = [&](size_t j) {
    while (j < list.size() && (list[j] == ' ' || list[j] == '\n' || list[j] == '\r' || list[j] == '\t')) ++j;
    return j;
  };
  const auto unreadable = [] { return base::Fail(badTable("la lista de comprobantes no se puede leer")); };
  if (list.empty() || list[0] != '[') return unreadable();
  size_t i = space(1), n = 0, next = 0;
  // Only the rows' brackets and texts are told apart: the rows wanted are
  // read, the others passed over.
  while (i < list.size() && list[i] != ']') {
    if (list[i] != '[' && list[i] != '{') return unreadable();
    const size_t end = compositeEnd(list, i);
    if (end == std::string_view::npos) return unreadable();
    if (next < wanted.size() && wanted[next] == n) {
      pick.Encoded(list.substr(i, end - i));
      ++next;
    }
    ++n;
    if (next == wanted.size() && !count) break;
    i = space(end);
    if (i < list.size() && list[i] == ',') i = space(i + 1);
  }
  if (next != wanted.size()) return base::Fail(badTable("fila fuera de la lista de comprobantes"));
  if (count) *count = n;
  pick.EndArray();
  if (table) pick.EndObject();
  return DecodeItems(picked);
}

base::Result<std::vector<ProposalItem>> DecodeSentItems(std::string_view text, SentRows& sent) {
  sent = {};
  const std::string_view t = base::TrimSpace(text);
  if (t.starts_with('{')) {
    if (auto fast = TableScanner(t, RowValues::kAll, &sent).Read()) return std::move(*fast);
    sent = {};
  }
  QV_ASSIGN_OR_RETURN(Json j, base::ParseJSON(t));
  if (j.is_object()) return tableFromJSON(j, &sent.Kept, &sent.Changed);
  return ItemsFromJSON(j);
}

void ApplyChange(ProposalItem& row, const ProposalItem& change, std::uint64_t keys) {
  const auto& slots = tableSlots();
  for (size_t i = 0; i < slots.size(); ++i) {
    if ((keys >> i & 1) == 0) continue;
    const Slot& s = slots[i];
    if (s.kind == Slot::kText && s.member != &ProposalItem::DraftRowID)
      row.*s.member = change.*s.member;
    else if (s.kind == Slot::kExcluded)
      row.Excluded = change.Excluded;
    else if (s.kind == Slot::kFields)
      row.Fields = change.Fields;
  }
}

std::optional<std::pair<size_t, size_t>> MemberSpan(std::string_view t, std::string_view name) {
  auto space = [&](size_t j) {
    while (j < t.size() && (t[j] == ' ' || t[j] == '\n' || t[j] == '\r' || t[j] == '\t')) ++j;
    return j;
  };
  size_t i = space(0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = space(i + 1);
  while (i < t.size() && t[i] == '"') {
    const size_t keyEnd = textEnd(t, i);
    if (keyEnd == std::string_view::npos) return std::nullopt;
    const std::string_view key = t.substr(i + 1, keyEnd - i - 2);
    i = space(keyEnd);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    const size_t v = space(i + 1);
    if (v >= t.size()) return std::nullopt;
    size_t end = v;
    if (t[v] == '"') {
      end = textEnd(t, v);
    } else if (t[v] == '{' || t[v] == '[') {
      end = compositeEnd(t, v);
    } else {
      while (end < t.size() && t[end] != ',' && t[end] != '}') ++end;
    }
    if (end == std::string_view::npos || end > t.size()) return std::nullopt;
    if (key == name) return std::pair{v, end};
    i = space(end);
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    i = space(i + 1);
  }
  return std::nullopt;
}

// ---- money ----

namespace {

// formatMoney into an item value; the common amount, already in cents and
// without commas, is copied as it is.
void setMoney(ItemText& out, std::string_view value) {
  const std::string_view t = base::TrimSpace(value);
  if (!t.empty() && t.find(',') == std::string_view::npos && alreadyCents(t)) {
    out = t;
    return;
  }
  out = formatMoney(t);
}

}  // namespace

std::string formatMoney(std::string_view value) {
  const std::string_view trimmed = base::TrimSpace(value);
  if (trimmed.empty()) return "0.00";
  if (alreadyCents(trimmed)) return std::string(trimmed);
  if (trimmed == "-") return "-";
  if (plainDecimal(trimmed)) {
    const std::string plain(trimmed);
    const double v = std::strtod(plain.c_str(), nullptr);
    if (!std::isfinite(v)) return plain;  // beyond a double: kept as written
    return fmt::format("{:.2f}", v);
  }
  // What a person typed into a cell, read as every register amount is.
  auto cents = base::ParseRegisterCents(trimmed, "importe");
  return cents ? base::CentsPlain(*cents) : std::string(trimmed);
}

std::string_view ColumnLabel(std::string_view key) {
  // As the register's headings read (the page's list of amounts).
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"bi_ivap", "B.I. IVAP"},
      {"bi_gravada", "B.I. Gravada"},
      {"descuento_base", "Dscto. B.I."},
      {"descuento_igv", "Dscto. IGV"},
      {"bi_gravada_10", "B.I. Gravada 10%"},
      {"bi_grav_y_no_grav", "B.I. Grav y no Grav."},
      {"bi_no_gravada", "B.I. No Gravada"},
      {"adq_no_gravada", "Adq. No Gravada"},
      {"icbper", "ICBPER"},
      {"igv", "IGV"},
      {"grav_y_no_grav_igv", "Grav. y no Grav. IGV"},
      {"igv_10", "IGV 10%"},
      {"importe_total", "Importe Total"},
      {"isc", "ISC"},
      {"no_grav_igv", "no Grav. IGV"},
      {"otros_conceptos", "Otros Conceptos y Cargos"},
      {"otros_tributos", "Otros Tributos"},
      {"valor_adquisiciones", "Valor Adquisiciones"},
      {"tipo_cambio", "T.C."},
  };
  for (const auto& [k, label] : kLabels)
    if (k == key) return label;
  return key;
}

std::optional<base::Error> UnreadableAmount(const ProposalItem& row) {
  // The amounts of the row: bi_ivap and the named run from bi_gravada to
  // valor_adquisiciones.
  static_assert(std::string_view(kNamed[kFirstAmount].key) == "bi_gravada" &&
                std::string_view(kNamed[kFirstAmount + kNamedAmounts - 1].key) == "valor_adquisiciones");
  const TextKey ivap{"bi_ivap", &ProposalItem::BIIVAP};
  auto unread = [&](const TextKey& k) -> std::optional<base::Error> {
    auto v = base::ParseRegisterAmount(row.*k.member, ColumnLabel(k.key));
    if (!v) return v.error();
    return std::nullopt;
  };
  if (auto e = unread(ivap)) return e;
  for (size_t i = kFirstAmount; i < kFirstAmount + kNamedAmounts; ++i)
    if (auto e = unread(kNamed[i])) return e;
  return std::nullopt;
}

// ---- rows ----

namespace {

struct Layout {
  size_t tipo, serie, numero, fecha, tipoDocIdent, ruc, razonSocial, fechaRef, tipoDocRef, serieDocRef, nroDocRef;
  struct Money {
    TextMember member;
    size_t pos;
  };
  std::vector<Money> money;
  std::vector<TextMember> fixedZero;
  std::vector<std::pair<TextMember, size_t>> extraText;
};

const Layout& layoutFor(std::string_view book) {
  static const Layout rvie{
      .tipo = 6,
      .serie = 7,
      .numero = 8,
      .fecha = 4,
      .tipoDocIdent = 10,
      .ruc = 11,
      .razonSocial = 12,
      .fechaRef = 28,
      .tipoDocRef = 29,
      .serieDocRef = 30,
      .nroDocRef = 31,
      .money = {{&ProposalItem::ValorAdquisiciones, 13},
                {&ProposalItem::BIGravada, 14},
                {&ProposalItem::DescuentoBase, 15},
                {&ProposalItem::IGV, 16},
                {&ProposalItem::DescuentoIGV, 17},
                {&ProposalItem::AdqNoGravada, 18},
                {&ProposalItem::BINoGravada, 19},
                {&ProposalItem::ISC, 20},
                {&ProposalItem::BIIVAP, 21},
                {&ProposalItem::OtrosTributos, 22},
                {&ProposalItem::ICBPER, 23},
                {&ProposalItem::OtrosConceptos, 24},
                {&ProposalItem::ImporteTotal, 25}},
      .fixedZero = {&ProposalItem::BIGravYNoGrav, &ProposalItem::GravYNoGravIGV, &ProposalItem::NoGravIGV,
                    &ProposalItem::BIGravada10, &ProposalItem::IGV10},
      .extraText = {{&ProposalItem::Moneda, 26}, {&ProposalItem::TipoCambio, 27}},
  };
  static const Layout rce{
      .tipo = 6,
      .serie = 7,
      .numero = 9,
      .fecha = 4,
      .tipoDocIdent = 11,
      .ruc = 12,
      .razonSocial = 13,
      .fechaRef = 27,
      .tipoDocRef = 28,
      .serieDocRef = 29,
      .nroDocRef = 31,
      .money = {{&ProposalItem::ValorAdquisiciones, 35},
                {&ProposalItem::BIGravada, 14},
                {&ProposalItem::IGV, 15},
                {&ProposalItem::BIGravYNoGrav, 16},
                {&ProposalItem::GravYNoGravIGV, 17},
                {&ProposalItem::AdqNoGravada, 20},
                {&ProposalItem::BINoGravada, 18},
                {&ProposalItem::NoGravIGV, 19},
                {&ProposalItem::ISC, 21},
                {&ProposalItem::ICBPER, 22},
                {&ProposalItem::OtrosConceptos, 23},
                {&ProposalItem::ImporteTotal, 24}},
      .fixedZero = {&ProposalItem::OtrosTributos, &ProposalItem::BIGravada10, &ProposalItem::IGV10},
      .extraText = {{&ProposalItem::Moneda, 25},
                    {&ProposalItem::TipoCambio, 26},
                    {&ProposalItem::ClasifBienesServicios, 32}},
  };
  return book == records::kBookRCE ? rce : rvie;
}

// NormalizeTipo and NormalizeNumero, which leave the common forms (a
// two-digit type; a number of plain digits without a leading zero) as they
// are: those are copied.
void setTipo(ItemText& out, std::string_view tipo) {
  if (tipo.size() == 2 && base::IsDigits(tipo)) {
    out = tipo;
    return;
  }
  out = records::NormalizeTipo(tipo);
}

void setNumero(ItemText& out, std::string_view numero) {
  if (!numero.empty() && numero.size() <= 18 && (numero.size() == 1 || numero[0] != '0') && base::IsDigits(numero)) {
    out = numero;
    return;
  }
  out = records::NormalizeNumero(numero);
}

// "<tipo> <serie>-<numero>", or "<serie>-<numero>" without a type, trimmed.
void setCompPago(ItemText& out, const ItemText& tipo, const ItemText& serie, const ItemText& numero) {
  char small[64];
  std::string large;
  const size_t n = tipo.size() + serie.size() + numero.size() + 2;
  char* label = small;
  if (n > sizeof small) {
    large.resize(n);
    label = large.data();
  }
  char* p = label;
  auto put = [&p](std::string_view v) {
    std::memcpy(p, v.data(), v.size());
    p += v.size();
  };
  if (!tipo.empty()) {
    put(tipo);
    *p++ = ' ';
  }
  put(serie);
  *p++ = '-';
  put(numero);
  out = base::TrimSpace(std::string_view(label, static_cast<size_t>(p - label)));
}

}  // namespace

void buildProposalItem(ProposalItem& it, std::string_view book, std::span<const std::string_view> cells,
                       FieldList row) {
  const Layout& l = layoutFor(book);
  for (TextMember m : l.fixedZero) it.*m = std::string_view("0.00");
  setTipo(it.Tipo, field(cells, l.tipo));
  const std::string_view serie = field(cells, l.serie);
  if (std::none_of(serie.begin(), serie.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    it.Serie = serie;
  } else {
    it.Serie = base::ToUpperASCII(serie);
  }
  setNumero(it.Numero, field(cells, l.numero));
  it.Fecha = field(cells, l.fecha);
  it.TipoDocIdent = field(cells, l.tipoDocIdent);
  it.RUC = field(cells, l.ruc);
  it.RazonSocial = field(cells, l.razonSocial);
  it.FechaRef = field(cells, l.fechaRef);
  it.TipoDocRef = field(cells, l.tipoDocRef);
  it.SerieDocRef = field(cells, l.serieDocRef);
  it.NroDocRef = field(cells, l.nroDocRef);
  for (const auto& [m, pos] : l.money) setMoney(it.*m, field(cells, pos));
  for (const auto& [m, pos] : l.extraText) it.*m = field(cells, pos);
  setCompPago(it.CompPago, it.Tipo, it.Serie, it.Numero);
  it.Fields = std::move(row);
}

ItemFloor LeastItemJSON(std::string_view book) {
  ProposalItem blank;
  buildProposalItem(blank, book, {}, FieldList());
  // As a row of a table: its fields, none here ("[]"), take a byte a field
  // and one more when joined in one text (or more as a list), where the
  // floor counts 11 + 1 a field.
  std::string text;
  appendRowValues(text, blank);
  ItemFloor floor{.Blank = text.size() - 12, .Money = 0};
  for (const auto& m : layoutFor(book).money) {
    if (m.pos < 64) floor.Money |= std::uint64_t{1} << m.pos;
  }
  return floor;
}

ProposalItem ItemFromFields(std::string_view book, const std::vector<std::string>& fields) {
  ProposalItem it;
  const std::vector<std::string_view> cells(fields.begin(), fields.end());
  buildProposalItem(it, book, cells, FieldList::Of(cells));
  return it;
}

}  // namespace qv::sirerow
