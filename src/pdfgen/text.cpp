// Text and number helpers of the printed voucher, and its two vocabularies.

#include <fmt/format.h>
#include <utf8proc.h>
#include <charconv>
#include <cmath>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/calendar_date.h"
#include "base/money.h"
#include "base/strings.h"
#include "pdfgen/print_model.h"
#include "pdfwriter/pdf_writer.h"

namespace qv::pdfgen {
namespace {

constexpr std::pair<std::string_view, std::string_view> kDocumentNames[] = {
    {"01", "FACTURA ELECTRÓNICA"},
    {"02", "RECIBO POR HONORARIOS ELECTRÓNICO"},
    {"03", "BOLETA DE VENTA ELECTRÓNICA"},
    {"04", "LIQUIDACIÓN DE COMPRA ELECTRÓNICA"},
    {"07", "NOTA DE CRÉDITO ELECTRÓNICA"},
    {"08", "NOTA DE DÉBITO ELECTRÓNICA"},
    {"12", "TICKET DE MÁQUINA REGISTRADORA"},
    {"14", "RECIBO DE SERVICIOS PÚBLICOS"},
    {"20", "COMPROBANTE DE RETENCIÓN ELECTRÓNICO"},
    {"30", "DOCUMENTO DEL ADQUIRENTE - TARJETAS"},
    {"40", "COMPROBANTE DE PERCEPCIÓN ELECTRÓNICO"},
    {"87", "NOTA DE CRÉDITO ESPECIAL"},
    {"88", "NOTA DE DÉBITO ESPECIAL"},
    {"91", "COMPROBANTE DE NO DOMICILIADO"},
};

// Matched exactly, so keys stay in upper case; parseLine upper-cases the unitCode before looking
// it up. Several codes may share one printed name, as NIU, H87 and C62 do.
constexpr std::pair<std::string_view, std::string_view> kUnitNames[] = {
    {"NIU", "UNIDAD"},       {"H87", "UNIDAD"},   {"C62", "UNIDAD"}, {"ZZ", "SERVICIO"},    {"KGM", "KILOGRAMO"},
    {"GRM", "GRAMO"},        {"TNE", "TONELADA"}, {"MTR", "METRO"},  {"CMT", "CENTÍMETRO"}, {"MTK", "METRO CUADRADO"},
    {"MTQ", "METRO CÚBICO"}, {"LTR", "LITRO"},    {"GLL", "GALÓN"},  {"BX", "CAJA"},        {"PK", "PAQUETE"},
    {"BG", "BOLSA"},         {"DZN", "DOCENA"},   {"PR", "PAR"},     {"SET", "JUEGO"},      {"MIL", "MILLAR"},
    {"CEN", "CIENTO"},       {"HUR", "HORA"},     {"DAY", "DÍA"},
};

}  // namespace

std::string documentName(std::string_view code) {
  for (const auto& [c, name] : kDocumentNames) {
    if (c == code) return std::string(name);
  }
  // An unlisted code stays visible in the title: "99" gives "COMPROBANTE ELECTRÓNICO (CÓDIGO 99)".
  return "COMPROBANTE ELECTRÓNICO (CÓDIGO " + std::string(code) + ")";
}

std::string_view unitName(std::string_view code) {
  for (const auto& [c, name] : kUnitNames) {
    if (c == code) return name;
  }
  // The empty view tells parseLine to print the code itself. Names found above point into string
  // literals, so the views stay valid for the whole run.
  return {};
}

std::string clean(std::string_view s) { return base::CollapseSpace(s); }

std::string foldCase(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  // The length is passed explicitly, so the view needs no terminator. utf8proc allocates the
  // result with malloc, and it must be released with free once copied.
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                        &out, UTF8PROC_CASEFOLD);
  if (n < 0) return base::ToLowerASCII(s);  // not UTF-8: ASCII letters at least
  std::string r(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return r;
}

base::Result<double> number(std::string_view s, std::string_view field) { return base::ParseRegisterAmount(s, field); }

std::string plainPunctuation(std::string_view s) {
  std::string out(s);
  out = base::ReplaceAll(std::move(out), "\u2013", "-");
  out = base::ReplaceAll(std::move(out), "\u2014", "-");
  // The non-breaking hyphen has no place in Windows-1252; left as it is, it would print as "?".
  out = base::ReplaceAll(std::move(out), "\u2011", "-");
  out = base::ReplaceAll(std::move(out), "\u201C", "\"");
  out = base::ReplaceAll(std::move(out), "\u201D", "\"");
  out = base::ReplaceAll(std::move(out), "\u2019", "'");
  return out;
}

// The punctuation goes first, while the text is still UTF-8: the replacements search for UTF-8
// sequences, which no longer exist after encoding.
std::string pdfText(std::string_view s) { return pdfwriter::EncodeWinAnsi(plainPunctuation(s), '?'); }

std::string currencyName(std::string_view code) {
  std::string c = base::ToUpperASCII(clean(code));
  if (c == "USD") return "DOLAR AMERICANO";
  if (c == "EUR") return "EURO";
  return "SOL";
}

std::string currencySymbol(std::string_view code) {
  std::string c = base::ToUpperASCII(clean(code));
  if (c == "USD") return "US$";
  if (c == "EUR") return "EUR";
  return "S/";
}

std::string money(double amount, const printVoucher& v) {
  // The sign follows the symbol: -5 in soles prints as "S/ -5.00".
  return fmt::format("{} {:.2f}", currencySymbol(v.CurrencyCode), amount);
}

std::string formatDocumentID(std::string_view id) {
  std::string c = clean(id);
  size_t dash = c.find('-');
  if (dash == std::string::npos) return c;
  // Only the first dash separates series from number. This view points into c, which must stay
  // alive and unchanged until the result is built.
  std::string_view number = std::string_view(c).substr(dash + 1);
  while (!number.empty() && number.front() == '0') number.remove_prefix(1);
  // A number made only of zeros has lost every digit by now, so "F001-000" prints as "F001 - 0".
  return c.substr(0, dash) + " - " + (number.empty() ? std::string("0") : std::string(number));
}

std::string formatDate(std::string_view s) {
  // Cleaning first brings the date to the front, so the ten bytes taken below cover exactly
  // "2024-05-31" in "2024-05-31T10:00:00". A shorter text is simply taken whole.
  std::string c = clean(s);
  // The day of a text that begins with one; what follows (a time, a zone)
  // is not shown.
  if (auto d = base::ParseCivilDate(std::string_view(c).substr(0, 10), base::kDateISO | base::kDateAsWritten))
    return base::FormatDayMonthYear(*d);
  // A text that does not start with a readable date is shown in full instead of being dropped.
  return c;
}

std::string formatQuantity(double q) {
  // Fixed notation always writes a decimal point for a finite value, and that point stops the zero
  // stripping: 100 becomes "100.000000", then "100.", then "100", never "1".
  std::string s = fmt::format("{:.6f}", q);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s.empty() || s == "-") return "0";
  return s;
}

}  // namespace qv::pdfgen
