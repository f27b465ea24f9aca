/*
 * Turns the cells of a register row into a ProposalItem. A table of positions per book says which
 * cell feeds which member; buildProposalItem follows it, bringing amounts to two-decimal text,
 * normalizing type, series and number, and then joining those three into the voucher label.
 * Amounts that cannot be read are kept as text, and UnreadableAmount later reports the first of
 * them. AppendedText stands apart: it wraps a JSON writer so that its output is measured first and
 * streamed afterwards.
 */
#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>

#include "base/money.h"
#include "base/strings.h"
#include "base/text.h"
#include "records/records.h"
#include "sire/row/proposal_item.h"

namespace qv::sirerow {

namespace {

using base::Json;

// Where the amounts of kNamedKeys run, bi_gravada to valor_adquisiciones.
constexpr size_t kFirstAmount = 9, kNamedAmounts = 17;

// SUNAT's plain number: an optional sign, digits with at most one decimal
// point (at least one digit), an optional exponent.
bool plainDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts the digits on both sides of the point together, so "5." and ".5" pass while "." and "-"
  // do not.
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
    // An exponent mark needs digits after it: "1e" and "1e+" are refused.
    if (exp == 0) return false;
  }
  // The whole text must be used up; "1,234.5" stops at the comma and fails.
  return i == s.size();
}

// "-123.45" with at most 15 digits and no needless leading zero is its own
// two-decimal form: the common case skips the conversion.
bool alreadyCents(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  // Measured without the sign: 4 is "0.00", and 16 is 13 digits, the point and 2 decimals. "12.5"
  // fails because its third character from the end is not the point.
  if (s.size() < 4 || s.size() > 16 || s[s.size() - 3] != '.') return false;
  const std::string_view whole = s.substr(0, s.size() - 3);
  // "0.50" passes; "00.50" is left to the conversion.
  if (whole.size() > 1 && whole[0] == '0') return false;
  return base::IsDigits(whole) && base::IsDigits(s.substr(s.size() - 2));
}

}  // namespace

// ---- JSON ----

void to_json(Json& j, const ItemText& t) { j = std::string(t.view()); }

// Throws nlohmann's type error when j is not a string.
void from_json(const Json& j, ItemText& t) { t = j.get_ref<const std::string&>(); }

base::TextPieces AppendedText(JSONAppender append) {
  // Large enough that the writer is called seldom, small beside the text.
  constexpr std::size_t kPieceBytes = std::size_t{256} << 10;
  std::size_t size = 0;
  std::string piece;
  // The counting run discards the text at each drain, so measuring does not hold it whole either.
  append(piece, [&size](std::string& t) {
    size += t.size();
    t.clear();
  });
  // What was written after the last drain, such as a closing bracket.
  size += piece.size();
  // The size is fixed by the first run, so append must produce the same text on every later one.
  return base::TextPieces(size, [append = std::move(append)](const base::TextPieces::Sink& sink) {
    std::string piece;
    append(piece, [&sink](std::string& t) {
      // A piece is cut only where the writer calls its drain, so it can exceed kPieceBytes by the
      // length of what was written since the previous call.
      if (t.size() < kPieceBytes) return;
      sink(t);
      t.clear();
    });
    // The remainder goes out whatever its length, even when it is empty.
    sink(piece);
  });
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
  // A lone dash is kept as a value of its own and not read as a number.
  if (trimmed == "-") return "-";
  if (plainDecimal(trimmed)) {
    // strtod needs a terminating NUL, which a view does not promise.
    const std::string plain(trimmed);
    const double v = std::strtod(plain.c_str(), nullptr);
    // "1e999" overflows to infinity and comes back as "1e999".
    if (!std::isfinite(v)) return plain;  // beyond a double: kept as written
    // "1234.5" becomes "1234.50" and "1e3" becomes "1000.00".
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
  // Here the result views the caller's own text, so it lasts only as long as that does.
  return key;
}

std::optional<base::Error> UnreadableAmount(const ProposalItem& row) {
  // The amounts of the row: bi_ivap and the named run from bi_gravada to
  // valor_adquisiciones.
  static_assert(std::string_view(kNamedKeys[kFirstAmount].Key) == "bi_gravada" &&
                std::string_view(kNamedKeys[kFirstAmount + kNamedAmounts - 1].Key) == "valor_adquisiciones");
  // Sits in kExclusionKeys, outside the named run, so it is checked on its own and before the
  // others.
  const TextKey ivap{"bi_ivap", &ProposalItem::BIIVAP};
  auto unread = [&](const TextKey& k) -> std::optional<base::Error> {
    auto v = base::ParseRegisterAmount(row.*k.Member, ColumnLabel(k.Key));
    if (!v) return v.error();
    return std::nullopt;
  };
  if (auto e = unread(ivap)) return e;
  // Indices 9 to 25 of kNamedKeys. The rate, tipo_cambio, is at 27 and so is not checked. The
  // assertion above breaks the build if a key added before or inside the run shifts its end.
  for (size_t i = kFirstAmount; i < kFirstAmount + kNamedAmounts; ++i)
    if (auto e = unread(kNamedKeys[i])) return e;
  return std::nullopt;
}

// ---- rows ----

namespace {

// Where one book keeps each value, as zero-based positions in the row.
struct Layout {
  size_t tipo, serie, numero, fecha, tipoDocIdent, ruc, razonSocial, fechaRef, tipoDocRef, serieDocRef, nroDocRef;
  struct Money {
    TextMember member;
    size_t pos;
  };
  std::vector<Money> money;
  // Amounts set to "0.00" without reading a cell.
  std::vector<TextMember> fixedZero;
  // Values copied trimmed, with no money formatting.
  std::vector<std::pair<TextMember, size_t>> extraText;
};

const Layout& layoutFor(std::string_view book) {
  // Built once, on the first call, and constant afterwards, so the returned reference stays valid
  // and threads can share it.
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
  // The number is at 9 here, not 8, and the referenced number at 31 does not directly follow its
  // series at 29. Position 35 is the highest read in either layout, which is why kRowPositions is
  // 36. BIIVAP is in none of the lists, so in a new item it stays empty.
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
  // "01" is copied; "1" goes through NormalizeTipo.
  if (tipo.size() == 2 && base::IsDigits(tipo)) {
    out = tipo;
    return;
  }
  out = records::NormalizeTipo(tipo);
}

void setNumero(ItemText& out, std::string_view numero) {
  // "0" alone and "123" are copied, while "00123", an empty text or anything with a letter is
  // normalized.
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
  // The 2 is for the space and the dash: "01", "F001" and "123" need 2 + 4 + 3 + 2 = 11 bytes for
  // "01 F001-123". Labels of up to 64 bytes are put together on the stack.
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
  // The length comes from p, since without a type one counted byte goes unused. Three empty parts
  // give "-".
  out = base::TrimSpace(std::string_view(label, static_cast<size_t>(p - label)));
}

}  // namespace

// Expects a new item: members the book's layout does not mention are left as they were. The values
// are copied out of cells, which need to last only for the call.
void buildProposalItem(ProposalItem& it, std::string_view book, std::span<const std::string_view> cells,
                       FieldList row) {
  const Layout& l = layoutFor(book);
  for (TextMember m : l.fixedZero) it.*m = std::string_view("0.00");
  setTipo(it.Tipo, field(cells, l.tipo));
  const std::string_view serie = field(cells, l.serie);
  // Only a series with a lowercase letter pays for the extra string of the conversion.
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
  // A position beyond a short row reads as empty, so its amount becomes "0.00".
  for (const auto& [m, pos] : l.money) setMoney(it.*m, field(cells, pos));
  for (const auto& [m, pos] : l.extraText) it.*m = field(cells, pos);
  // Must follow the three assignments it reads, so that the label shows the normalized forms.
  setCompPago(it.CompPago, it.Tipo, it.Serie, it.Numero);
  it.Fields = std::move(row);
}

std::uint64_t AmountPositions(std::string_view book) {
  std::uint64_t positions = 0;
  for (const auto& m : layoutFor(book).money) {
    // Shifting a 64-bit value by 64 or more is undefined. The RVIE layout sets bits 13 to 25, the
    // RCE layout bits 14 to 24 and 35.
    if (m.pos < 64) positions |= std::uint64_t{1} << m.pos;
  }
  return positions;
}

ProposalItem ItemFromFields(std::string_view book, const std::vector<std::string>& fields) {
  ProposalItem it;
  // These views point into fields, but FieldList::Of copies the text, so the item does not depend
  // on fields after the return.
  const std::vector<std::string_view> cells(fields.begin(), fields.end());
  buildProposalItem(it, book, cells, FieldList::Of(cells));
  return it;
}

}  // namespace qv::sirerow
