#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/money.h"
#include "base/strings.h"
#include "sire/row/proposal_item.h"
#include "records/records.h"

namespace qv::sirepreview {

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

base::Error badField(std::string_view key, const char* type) {
  return base::Error::New(base::ErrorKind::kInvalidInput,
                          "comprobante de propuesta: el campo \"" + std::string(key) + "\" debe ser " + type);
}

// A text member read from j; absent or null leaves it empty.
base::Status readText(const Json& j, const char* key, ItemText& out) {
  std::string text;
  if (!base::ReadOptionalText(j, key, text)) return base::Fail(badField(key, "texto"));
  out = text;
  return base::Ok();
}

void appendKey(std::string& out, bool& first, const char* key) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;  // keys are plain ASCII
  out += "\":";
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

Json ProposalItem::ToJSON() const {
  Json j = Json::object();
  for (const auto& [key, m] : kLeadingBefore) {
    if (!(this->*m).empty()) j[key] = this->*m;
  }
  if (Excluded) j["excluded"] = true;
  for (const auto& [key, m] : kLeadingAfter) {
    if (!(this->*m).empty()) j[key] = this->*m;
  }
  if (!Fields.empty()) j["fields"] = Fields.ToVector();
  for (const auto& [key, m] : kNamed) j[key] = this->*m;
  return j;
}

void AppendItemJSON(std::string& out, const ProposalItem& item) {
  out += '{';
  bool first = true;
  for (const auto& [key, m] : kLeadingBefore) {
    if ((item.*m).empty()) continue;
    appendKey(out, first, key);
    base::AppendJSONString(out, item.*m);
  }
  if (item.Excluded) {
    appendKey(out, first, "excluded");
    out += "true";
  }
  for (const auto& [key, m] : kLeadingAfter) {
    if ((item.*m).empty()) continue;
    appendKey(out, first, key);
    base::AppendJSONString(out, item.*m);
  }
  if (!item.Fields.empty()) {
    appendKey(out, first, "fields");
    out += '[';
    bool firstField = true;
    for (std::string_view f : item.Fields) {
      if (!firstField) out += ',';
      firstField = false;
      base::AppendJSONString(out, f);
    }
    out += ']';
  }
  for (const auto& [key, m] : kNamed) {
    appendKey(out, first, key);
    base::AppendJSONString(out, item.*m);
  }
  out += '}';
}

void AppendItems(std::string& out, const std::vector<ProposalItem>& items, const JSONDrain& drain) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    AppendItemJSON(out, items[i]);
    if (drain) drain(out);
  }
  out += ']';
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

base::Result<ProposalItem> ProposalItem::FromJSON(const Json& j) {
  if (!j.is_object()) {
    return base::Fail(base::ErrorKind::kInvalidInput, "comprobante de propuesta: se esperaba un objeto JSON");
  }
  ProposalItem it;
  for (const auto& [key, m] : kLeadingBefore) QV_TRY(readText(j, key, it.*m));
  if (!base::ReadOptionalBool(j, "excluded", it.Excluded)) return base::Fail(badField("excluded", "booleano"));
  for (const auto& [key, m] : kLeadingAfter) QV_TRY(readText(j, key, it.*m));
  if (auto f = j.find("fields"); f != j.end() && !f->is_null()) {
    if (!f->is_array()) return base::Fail(badField("fields", "lista de textos"));
    std::vector<std::string_view> fields;
    fields.reserve(f->size());
    for (const auto& v : *f) {
      if (!v.is_string()) return base::Fail(badField("fields", "lista de textos"));
      fields.push_back(v.get_ref<const std::string&>());
    }
    it.Fields = FieldList::Of(fields);
  }
  for (const auto& [key, m] : kNamed) QV_TRY(readText(j, key, it.*m));
  return it;
}

base::Result<std::vector<ProposalItem>> ItemsFromJSON(const Json& j) {
  std::vector<ProposalItem> items;
  if (j.is_null()) return items;
  if (!j.is_array()) return base::Fail(base::ErrorKind::kInvalidInput, "comprobantes de propuesta: se esperaba una lista");
  items.reserve(j.size());
  for (const auto& e : j) {
    QV_ASSIGN_OR_RETURN(auto item, ProposalItem::FromJSON(e));
    items.push_back(std::move(item));
  }
  return items;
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

std::optional<base::Error> UnreadableAmount(const ProposalItem& row) {
  // The amounts of the row: bi_ivap and the named run from bi_gravada to
  // valor_adquisiciones.
  static_assert(std::string_view(kNamed[kFirstAmount].key) == "bi_gravada" &&
                std::string_view(kNamed[kFirstAmount + kNamedAmounts - 1].key) == "valor_adquisiciones");
  const TextKey ivap{"bi_ivap", &ProposalItem::BIIVAP};
  auto unread = [&](const TextKey& k) -> std::optional<base::Error> {
    auto v = base::ParseRegisterAmount(row.*k.member, k.key);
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
      .tipo = 6, .serie = 7, .numero = 8, .fecha = 4, .tipoDocIdent = 10, .ruc = 11, .razonSocial = 12,
      .fechaRef = 28, .tipoDocRef = 29, .serieDocRef = 30, .nroDocRef = 31,
      .money = {{&ProposalItem::ValorAdquisiciones, 13}, {&ProposalItem::BIGravada, 14},
                {&ProposalItem::DescuentoBase, 15}, {&ProposalItem::IGV, 16},
                {&ProposalItem::DescuentoIGV, 17}, {&ProposalItem::AdqNoGravada, 18},
                {&ProposalItem::BINoGravada, 19}, {&ProposalItem::ISC, 20},
                {&ProposalItem::BIIVAP, 21}, {&ProposalItem::OtrosTributos, 22},
                {&ProposalItem::ICBPER, 23}, {&ProposalItem::OtrosConceptos, 24},
                {&ProposalItem::ImporteTotal, 25}},
      .fixedZero = {&ProposalItem::BIGravYNoGrav, &ProposalItem::GravYNoGravIGV, &ProposalItem::NoGravIGV,
                    &ProposalItem::BIGravada10, &ProposalItem::IGV10},
      .extraText = {{&ProposalItem::Moneda, 26}, {&ProposalItem::TipoCambio, 27}},
  };
  static const Layout rce{
      .tipo = 6, .serie = 7, .numero = 9, .fecha = 4, .tipoDocIdent = 11, .ruc = 12, .razonSocial = 13,
      .fechaRef = 27, .tipoDocRef = 28, .serieDocRef = 29, .nroDocRef = 31,
      .money = {{&ProposalItem::ValorAdquisiciones, 35}, {&ProposalItem::BIGravada, 14},
                {&ProposalItem::IGV, 15}, {&ProposalItem::BIGravYNoGrav, 16},
                {&ProposalItem::GravYNoGravIGV, 17}, {&ProposalItem::AdqNoGravada, 20},
                {&ProposalItem::BINoGravada, 18}, {&ProposalItem::NoGravIGV, 19},
                {&ProposalItem::ISC, 21}, {&ProposalItem::ICBPER, 22},
                {&ProposalItem::OtrosConceptos, 23}, {&ProposalItem::ImporteTotal, 24}},
      .fixedZero = {&ProposalItem::OtrosTributos, &ProposalItem::BIGravada10, &ProposalItem::IGV10},
      .extraText = {{&ProposalItem::Moneda, 25}, {&ProposalItem::TipoCambio, 26},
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

void buildProposalItem(ProposalItem& it, std::string_view book, std::span<const std::string_view> cells, FieldList row) {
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
  std::string text;
  AppendItemJSON(text, blank);
  ItemFloor floor{.Blank = text.size(), .Money = 0};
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

}  // namespace qv::sirepreview
