// The line layouts of RVIE (50 positions) and RCE (80): how an item's row
// becomes a line, how each position is written and what is checked.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>

#include "base/calendar_date.h"
#include "base/money.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "records/records.h"
#include "sire/upload/internal.h"

namespace qv::sireupload {

namespace {

using std::string_view;

// Positions (1-based) with a label of their own; the rest are named by
// pattern.
struct named {
  int number;
  const char* name;
  fieldClass cls;
  bool required;
  int decimals;
};

constexpr named kRVIENamed[] = {
    {1, "RUC", classGeneral, true, 0},
    {2, "Razón social", classGeneral, true, 0},
    {3, "Periodo", classGeneral, true, 0},
    {5, "Fecha de emisión", classDate, true, 0},
    {6, "Fecha Vcto/Pago", classDate, false, 0},
    {7, "Tipo CP/Doc.", classGeneral, true, 0},
    {8, "Serie del CDP", classGeneral, true, 0},
    {9, "Nro CP", classGeneral, true, 0},
    {27, "Moneda", classGeneral, true, 0},
    {28, "Tipo de Cambio", classRate, false, 3},
    {29, "Fecha Doc Modificado", classDate, false, 0},
};

constexpr named kRCENamed[] = {
    {1, "RUC", classGeneral, true, 0},
    {2, "Razón social", classGeneral, true, 0},
    {3, "Periodo", classGeneral, true, 0},
    {5, "Fecha de emisión", classDate, true, 0},
    {6, "Fecha Vcto/Pago", classDate, false, 0},
    {7, "Tipo CP/Doc.", classGeneral, true, 0},
    {8, "Serie del CDP", classGeneral, true, 0},
    {10, "Nro CP", classGeneral, true, 0},
    {26, "Moneda", classGeneral, true, 0},
    {27, "Tipo de Cambio", classRate, false, 3},
    {28, "Fecha Doc Modificado", classDate, false, 0},
    {35, "PorcPart", classRate, false, 2},
    {36, "IMB", classAmount, false, 2},
    {37, "CAR Orig", classEmpty, false, 0},
};

struct bookLayout {
  int count;
  std::span<const named> labels;
  int firstAmount, lastAmount, total;  // "Importe n" positions; the required total
  int firstCLU;
  std::vector<int> car;  // CAR positions besides the labelled ones
  int currency, rate;    // positions of the currency and its exchange rate
  int docType;           // identity document type; its number follows
};

const bookLayout& layoutOf(string_view book) {
  static const bookLayout rvie{50, kRVIENamed, 14, 26, 26, 34, {4}, 27, 28, 11};
  static const bookLayout rce{80, kRCENamed, 15, 25, 25, 42, {4, 38, 39, 40, 41}, 26, 27, 12};
  return book == records::kBookRCE ? rce : rvie;
}

bool isBook(string_view book) { return book == records::kBookRVIE || book == records::kBookRCE; }

bool allDigits(string_view s, size_t n) { return s.size() == n && base::IsDigits(s); }

// dd/mm/yyyy of a day that exists.
bool validDate(string_view s) {
  return base::ParseCivilDate(s, base::kDateDMYSlash | base::kDateAsWritten).has_value();
}

// A decimal number written [+-]digits[.digits][(e|E)[+-]digits], at least
// one digit before the exponent.
struct decimalText {
  bool ok = false;
  bool negative = false;
  string_view intDigits, fracDigits;
  long exponent = 0;
};

decimalText readDecimal(string_view s) {
  decimalText d;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) d.negative = s[i++] == '-';
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  d.intDigits = s.substr(start, i - start);
  if (i < s.size() && s[i] == '.') {
    start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    d.fracDigits = s.substr(start, i - start);
  }
  if (d.intDigits.empty() && d.fracDigits.empty()) return d;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    start = i;
    long e = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (e < 100000) e = e * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return d;
    d.exponent = neg ? -e : e;
  }
  d.ok = i == s.size();
  return d;
}

// The number s reads as, given its decimal reading d.
parsedNumber valueOf(const decimalText& d, string_view s) {
  parsedNumber out;
  if (!d.ok) return out;
  // Up to 15 digits without exponent: the integer of the digits and the
  // power of ten are exact doubles, and one correctly rounded division
  // gives the double nearest the decimal, as the full reader would.
  if (d.exponent == 0 && d.intDigits.size() + d.fracDigits.size() <= 15) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    std::int64_t n = 0;
    for (char c : d.intDigits) n = n * 10 + (c - '0');
    for (char c : d.fracDigits) n = n * 10 + (c - '0');
    const double v = static_cast<double>(n) / kPow10[d.fracDigits.size()];
    out.value = d.negative ? -v : v;
    out.ok = true;
    return out;
  }
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Past the largest double: an infinity and an error; below the smallest:
    // zero, a value like any other.
    size_t lead = 0;
    while (lead < d.intDigits.size() && d.intDigits[lead] == '0') ++lead;
    const long magnitude = static_cast<long>(d.intDigits.size() - lead) + d.exponent;
    if (magnitude > 0) {
      out.value = d.negative ? -HUGE_VAL : HUGE_VAL;
      return out;
    }
    out.value = d.negative ? -0.0 : 0.0;
    out.ok = true;
    return out;
  }
  if (ec != std::errc() || ptr != s.data() + s.size()) return out;
  out.value = v;
  out.ok = true;
  return out;
}

parsedNumber readFloat(string_view s) { return valueOf(readDecimal(s), s); }

// True when the amount has a non-zero digit past the second decimal (its
// written form, rounded to cents, would differ from it).
bool beyondCents(const decimalText& d) {
  if (!d.ok) return false;
  // Digits of the number in order, the decimal point before index point.
  const long point = static_cast<long>(d.intDigits.size()) + d.exponent;
  const long digits = static_cast<long>(d.intDigits.size() + d.fracDigits.size());
  for (long i = std::max(0L, point + 2); i < digits; ++i) {
    const char c = i < static_cast<long>(d.intDigits.size())
                       ? d.intDigits[static_cast<size_t>(i)]
                       : d.fracDigits[static_cast<size_t>(i) - d.intDigits.size()];
    if (c != '0') return true;
  }
  return false;
}

// Fixed notation, correctly rounded from the double (ties to even), as
// printf's "%.*f" writes it.
void appendFixed(std::string& out, double v, int decimals) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (ec == std::errc()) out.append(buf, static_cast<size_t>(end - buf));
}

void appendSanitized(std::string& out, string_view text) {
  const bool clean = std::none_of(text.begin(), text.end(), [](char c) { return c == '|' || c == '\r' || c == '\n'; });
  if (clean) {
    const string_view trimmed = base::TrimSpace(text);
    out.append(trimmed);
    return;
  }
  const size_t start = out.size();
  for (char c : text) out.push_back(c == '|' || c == '\r' || c == '\n' ? ' ' : c);
  // Trim what the replacement may have left at either end.
  const string_view written(out.data() + start, out.size() - start);
  const string_view trimmed = base::TrimSpace(written);
  if (trimmed.size() != written.size()) {
    const std::string keep(trimmed);
    out.resize(start);
    out += keep;
  }
}

// An amount of at most two decimals and fifteen digits, written with two
// decimals straight from its digits: the double nearest it prints back to
// the same digits, so this is what "%.2f" of the read number gives. False
// (nothing written) for any other text.
bool appendCents(std::string& out, string_view text) {
  const decimalText d = readDecimal(text);
  if (!d.ok || d.exponent != 0 || d.fracDigits.size() > 2 || d.intDigits.size() + d.fracDigits.size() > 15)
    return false;
  string_view whole = d.intDigits;
  while (whole.size() > 1 && whole[0] == '0') whole.remove_prefix(1);
  if (d.negative) out.push_back('-');
  if (whole.empty()) {
    out.push_back('0');
  } else {
    out.append(whole);
  }
  out.push_back('.');
  out.append(d.fracDigits);
  out.append(2 - d.fracDigits.size(), '0');
  return true;
}

string_view at(const std::vector<string_view>& row, int number) {
  return number >= 1 && static_cast<size_t>(number) <= row.size()
             ? base::TrimSpace(row[static_cast<size_t>(number) - 1])
             : string_view();
}

}  // namespace

bool validUtilitySeries(string_view text) {
  const string_view s = base::TrimSpace(text);
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return false;
  }
  if (s[0] == 'S' || s[0] == 's') return s.size() == 4;
  return true;
}

std::string sanitizePipeField(string_view text) {
  std::string out;
  appendSanitized(out, text);
  return out;
}

base::Result<std::vector<fieldDefinition>> definitionsFor(string_view book) {
  if (!isBook(book)) return base::Fail(base::ErrorKind::kInvalidInput, "libro inválido; use RCE o RVIE");
  const bookLayout& l = layoutOf(book);
  std::vector<fieldDefinition> defs(static_cast<size_t>(l.count));
  for (int n = 1; n <= l.count; ++n) {
    fieldDefinition& d = defs[static_cast<size_t>(n) - 1];
    d.number = n;
    if (n >= l.firstCLU) {
      d.name = "CLU" + std::to_string(n - l.firstCLU + 1);
      d.cls = classText;
    } else if (n >= l.firstAmount && n <= l.lastAmount) {
      d.name = "Importe " + std::to_string(n);
      d.cls = classAmount;
      d.decimals = 2;
      d.required = n == l.total;
    } else {
      d.name = "Campo " + std::to_string(n);
      d.cls = std::find(l.car.begin(), l.car.end(), n) != l.car.end() ? classEmpty : classGeneral;
    }
  }
  for (const named& nm : l.labels) {
    fieldDefinition& d = defs[static_cast<size_t>(nm.number) - 1];
    d.name = nm.name;
    d.cls = nm.cls;
    d.required = nm.required;
    d.decimals = nm.decimals;
  }
  return defs;
}

std::vector<string_view> overlayItem(string_view book, string_view ruc, string_view business_name, string_view period,
                                     const ProposalItem& item, size_t count) {
  std::vector<string_view> row;
  overlayInto(row, book, ruc, business_name, period, item, count);
  return row;
}

void overlayInto(std::vector<string_view>& row, string_view book, string_view ruc, string_view business_name,
                 string_view period, const ProposalItem& item, size_t count) {
  row.assign(count, string_view());
  size_t i = 0;
  for (string_view f : item.Fields) {
    if (i == count) break;
    row[i++] = f;
  }
  auto put = [&](int number, string_view value) {
    if (number >= 1 && static_cast<size_t>(number) <= count)
      row[static_cast<size_t>(number) - 1] = base::TrimSpace(value);
  };
  put(1, ruc);
  put(2, business_name);
  put(3, period);
  const ProposalItem& it = item;
  if (book == records::kBookRCE) {
    put(5, it.Fecha);
    put(7, it.Tipo);
    put(8, it.Serie);
    put(10, it.Numero);
    put(12, it.TipoDocIdent);
    put(13, it.RUC);
    put(14, it.RazonSocial);
    put(15, it.BIGravada);
    put(16, it.IGV);
    put(17, it.BIGravYNoGrav);
    put(18, it.GravYNoGravIGV);
    put(19, it.BINoGravada);
    put(20, it.NoGravIGV);
    put(21, it.AdqNoGravada);
    put(22, it.ISC);
    put(23, it.ICBPER);
    put(24, it.OtrosConceptos);
    put(25, it.ImporteTotal);
    put(26, it.Moneda);
    put(27, it.TipoCambio);
    put(28, it.FechaRef);
    put(29, it.TipoDocRef);
    put(30, it.SerieDocRef);
    put(32, it.NroDocRef);
    if (!base::TrimSpace(it.ClasifBienesServicios).empty()) put(33, it.ClasifBienesServicios);
    put(36, it.ValorAdquisiciones);
  } else {
    put(5, it.Fecha);
    put(7, it.Tipo);
    put(8, it.Serie);
    put(9, it.Numero);
    put(11, it.TipoDocIdent);
    put(12, it.RUC);
    put(13, it.RazonSocial);
    put(14, it.ValorAdquisiciones);
    put(15, it.BIGravada);
    put(16, it.DescuentoBase);
    put(17, it.IGV);
    put(18, it.DescuentoIGV);
    put(19, it.AdqNoGravada);
    put(20, it.BINoGravada);
    put(21, it.ISC);
    if (!it.BIIVAP.empty()) put(22, it.BIIVAP);
    put(23, it.OtrosTributos);
    put(24, it.ICBPER);
    put(25, it.OtrosConceptos);
    put(26, it.ImporteTotal);
    put(27, it.Moneda);
    put(28, it.TipoCambio);
    put(29, it.FechaRef);
    put(30, it.TipoDocRef);
    put(31, it.SerieDocRef);
    put(32, it.NroDocRef);
  }
}

void appendFormatted(std::string& out, const fieldDefinition& def, string_view text,
                     const std::vector<string_view>& row, string_view book) {
  switch (def.cls) {
    case classEmpty:
    case classText:
      return;
    case classDate:
      // A readable date is written as it reads; an unreadable one as typed
      // (the validation names it), never with a separator inside.
      appendSanitized(out, text);
      return;
    case classAmount: {
      if (appendCents(out, text)) return;
      // An amount that does not read is named by the row checks and kept
      // as typed: the file never carries a 0 in its place.
      const auto n = base::ParseRegisterAmount(text, "Importe inválido");
      if (!n) {
        appendSanitized(out, text);
        return;
      }
      appendFixed(out, *n, 2);
      return;
    }
    case classRate: {
      const bookLayout& l = layoutOf(book);
      if (def.number == l.rate) {
        const string_view currency = at(row, l.currency);
        if (base::IsSoles(currency)) return;
      }
      if (text.empty()) return;
      const parsedNumber n = readFloat(text);
      if (!n.ok) {
        appendSanitized(out, text);
        return;
      }
      appendFixed(out, n.value, def.decimals);
      return;
    }
    case classGeneral:
      appendSanitized(out, text);
      return;
  }
}

std::string formatField(const fieldDefinition& def, string_view text, const std::vector<string_view>& row,
                        string_view book) {
  std::string out;
  appendFormatted(out, def, text, row, book);
  return out;
}

std::vector<ValidationIssue> validateRow(string_view book, const std::vector<string_view>& row,
                                         const std::vector<fieldDefinition>& defs, int row_number, string_view /*ruc*/,
                                         string_view /*period*/) {
  std::vector<ValidationIssue> issues;
  auto add = [&](int field, std::string name, std::string message) {
    issues.push_back({row_number, field, std::move(name), std::move(message)});
  };
  const bookLayout& l = layoutOf(book);
  // The amounts of the total's check as read here (0 when empty); the
  // check is left out when one of them did not read (that one is named).
  double amounts[32] = {};
  bool amountsRead = true;
  for (const fieldDefinition& d : defs) {
    const string_view text = at(row, d.number);
    if (d.required && text.empty()) add(d.number, d.name, "No debe estar vacío.");
    if (text.empty()) continue;
    if (d.cls == classDate && !validDate(text)) add(d.number, d.name, "Fecha inválida; use dd/mm/aaaa.");
    if (d.cls == classAmount) {
      // Read as every register amount is; only a plain decimal can hold
      // more than two decimals.
      const auto n = base::ParseRegisterAmount(text, "Importe inválido");
      if (d.number >= l.firstAmount && d.number <= l.total) {
        if (n) {
          amounts[d.number - l.firstAmount] = *n;
        } else {
          amountsRead = false;
        }
      }
      if (!n) {
        add(d.number, d.name, n.error().message());
      } else if (beyondCents(readDecimal(text))) {
        add(d.number, d.name, "Importe con más de dos decimales; corríjalo antes de enviar.");
      }
    }
  }

  const int typePos = l.docType, numberPos = l.docType + 1;
  const string_view type = at(row, typePos), number = at(row, numberPos);
  if (!type.empty() && type != "0" && number.empty()) {
    add(numberPos, "Nro Doc Identidad", "No debe estar vacío cuando hay Tipo de Documento.");
  }
  if (type == "6" && !base::Ruc::Valid(number))
    add(numberPos, "Nro Doc Identidad", "El tipo 6 (RUC) requiere 11 dígitos.");
  if (type == "1" && !allDigits(number, 8)) add(numberPos, "Nro Doc Identidad", "El tipo 1 (DNI) requiere 8 dígitos.");
  if (type.empty() && !number.empty()) {
    add(typePos, "Tipo Doc Identidad", "Indique el tipo de documento del número ingresado.");
  }

  const string_view voucherType = at(row, 7);
  if (book == records::kBookRCE && voucherType == "01" && type != "6") {
    add(typePos, "Tipo Doc Identidad", "La factura de compra requiere Tipo 6 (RUC).");
  }
  if (voucherType == "14") {
    if (at(row, 6).empty()) add(6, "Fecha Vcto/Pago", "Obligatoria para recibos de servicios públicos.");
    if (!validUtilitySeries(at(row, 8))) add(8, "Serie del CDP", "Serie inválida para comprobante tipo 14.");
  }

  if (!amountsRead) return issues;
  // RVIE's two discounts (positions 16 and 18) always reduce the sale,
  // whatever sign they are written with, as the liquidation reads them: a
  // credit note written in them (-200.00, -36.00, total -236.00) adds up.
  double sum = 0;
  for (int n = l.firstAmount; n < l.total; ++n) {
    const double v = amounts[n - l.firstAmount];
    sum += book == records::kBookRVIE && (n == 16 || n == 18) ? -std::fabs(v) : v;
  }
  const double total = amounts[l.total - l.firstAmount];
  if (std::fabs(sum - total) > 0.01) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "No cuadra con la suma de componentes (%.2f).", sum);
    add(l.total, "Total CP", buf);
  }
  return issues;
}

}  // namespace qv::sireupload
