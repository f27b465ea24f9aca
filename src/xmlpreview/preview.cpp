// The preview of invoice-like documents (Invoice, CreditNote, DebitNote and
// any other root read the same way) and the entry point that dispatches the
// CDR and withholding documents.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <map>

#include "base/money.h"
#include "base/strings.h"
#include "base/text.h"
#include "xmlpreview/internal.h"

namespace qv::xmlpreview {

// ---- small text and number functions ----

namespace {

// Text of white space alone counts as blank. The reading model keeps texts untrimmed, so an
// empty() test on it would let an indented, empty element pass as a value.
bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

// Order and duplicates are kept: " a ", "" and "a" give "a" and "a". Use appendUniqueStrings where
// repeats must go.
std::vector<std::string> cleanStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (!blank(v)) out.push_back(base::Trim(v));
  }
  return out;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!blank(v)) return base::Trim(v);
  }
  return "";
}

// A blank text, a lone "-" and a text that does not read all give nothing. A caller that has to
// tell the last case from the others asks unreadable as well.
std::optional<double> parseAmount(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty() || t == "-") return std::nullopt;
  auto v = base::ParseRegisterAmount(t, "importe");
  if (!v) return std::nullopt;
  return *v;
}

// A written amount that does not read: its error (naming field), for a
// warning; nothing for a blank text or one that reads.
std::optional<std::string> unreadable(std::string_view text, std::string_view field) {
  // This test must stay the same as the one in parseAmount. Together the two functions then tell
  // three cases apart: no amount, a value, or an error to report.
  const std::string_view t = base::TrimSpace(text);
  if (t.empty() || t == "-") return std::nullopt;
  auto v = base::ParseRegisterAmount(t, field);
  if (v) return std::nullopt;
  return v.error().message();
}

std::string formatAmount(double v) {
  // Sums of doubles can leave a tiny remainder, as 0.1 + 0.2 - 0.3 does, and a negative one would
  // print as "-0.00". Such values are shown as a plain zero.
  if (std::fabs(v) < 1e-7) return "0.00";
  return fmt::format("{:.2f}", v);
}

// Pads a single digit only: "1" becomes "01", while "12", "A" and an empty text come back as they
// are apart from trimming. The code tables and comparisons below expect the two-digit form.
std::string normalizeDocumentCode(std::string_view code) {
  std::string c = base::Trim(code);
  if (c.size() == 1 && c[0] >= '0' && c[0] <= '9') return "0" + c;
  return c;
}

std::string documentType(std::string_view root, std::string_view code) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"01", "Factura electrónica"},
      {"02", "Recibo por honorarios"},
      {"03", "Boleta de venta electrónica"},
      {"04", "Liquidación de compra"},
      {"06", "Carta de porte aéreo"},
      {"07", "Nota de crédito electrónica"},
      {"08", "Nota de débito electrónica"},
      {"09", "Guía de remisión remitente"},
      {"12", "Ticket de máquina registradora"},
      {"13", "Documento de entidad financiera o de seguros"},
      {"14", "Recibo de servicios públicos"},
      {"15", "Boleto de transporte urbano o ferroviario"},
      {"16", "Boleto de viaje interprovincial"},
      {"18", "Documento emitido por AFP"},
      {"20", "Comprobante de retención"},
      {"21", "Conocimiento de embarque"},
      {"23", "Póliza de adjudicación"},
      {"24", "Certificado de pago de regalías"},
      {"30", "Documento de adquirente del sistema de pago"},
      {"31", "Guía de remisión transportista"},
      {"34", "Documento del operador"},
      {"37", "Documento de revisión técnica"},
      {"40", "Comprobante de percepción"},
      {"41", "Comprobante de percepción de venta interna"},
      {"42", "Documento de empresa del sistema financiero"},
      {"43", "Boleto de transporte aéreo no regular"},
      {"45", "Documento de entidad educativa o cultural"},
      {"50", "Declaración aduanera o liquidación de cobranza"},
      {"52", "Despacho simplificado"},
      {"53", "Declaración de mensajería o courier"},
      {"56", "Comprobante de pago SEAE"},
      {"91", "Comprobante de no domiciliado"},
  };
  // A known code decides before the root name does. The code is trimmed but not padded here, so
  // "1" would miss the entry "01"; callers pass it through normalizeDocumentCode first.
  if (auto it = kNames.find(base::TrimSpace(code)); it != kNames.end()) return it->second;
  if (root == "DebitNote") return "Nota de débito electrónica";
  if (root == "CreditNote") return "Nota de crédito electrónica";
  return "Comprobante electrónico";
}

// RUC and name are settled independently, so they may come from different places: a tax scheme
// with a name but no CompanyID gives the name, while the RUC comes from the identification. Only
// the first entry of each list is considered.
Party partyIdentity(const party& p) {
  Party out;
  if (!p.TaxSchemes.empty()) {
    out.RUC = base::Trim(p.TaxSchemes.front().CompanyID);
    out.Name = base::Trim(p.TaxSchemes.front().RegistrationName);
  }
  if (out.RUC.empty() && !p.Identifications.empty()) out.RUC = base::Trim(p.Identifications.front());
  if (out.RUC.empty()) out.RUC = base::Trim(p.AssignedAccountID);
  if (out.Name.empty() && !p.LegalEntities.empty()) out.Name = base::Trim(p.LegalEntities.front().RegistrationName);
  if (out.Name.empty() && !p.Names.empty()) out.Name = base::Trim(p.Names.front());
  return out;
}

Party previewParty(const party& p) {
  Party out = partyIdentity(p);

  const address* a = &p.PostalAddress;
  // The switch to the registration address is made as a whole, so parts of two addresses are not
  // mixed. It depends on the street name alone: a postal address with a city but no street gives
  // way if there is a legal entity.
  if (a->StreetName.empty() && !p.LegalEntities.empty()) a = &p.LegalEntities.front().RegistrationAddress;
  std::string line;  // firstAddressLine
  for (const auto& l : a->Lines) {
    if (!blank(l)) {
      line = base::Trim(l);
      break;
    }
  }
  // The first AddressLine that is not blank stands in for the street, and only when StreetName is
  // blank.
  std::string street = firstNonEmpty({a->StreetName, line});
  // Blank parts are removed before joining so that no empty pieces remain between commas: "A", ""
  // and "B" give "A, B".
  out.Address = base::Join(
      cleanStrings({street, a->CitySubdivisionName, a->District, a->CityName, a->CountrySubentity, a->CountryName}),
      ", ");
  return out;
}

namespace {

// Compares the two-digit code exactly. The answer changes the order of prices in previewLine,
// turns off monetaryWarnings and turns on financialSummary, so a code added here affects all
// three.
bool financialCode(std::string_view code) { return code == "30" || code == "42"; }

// For these four roots the root decides and the type code in the voucher is ignored. Other roots
// use their own code, padded to two digits, or an empty text if there is none.
std::string documentTypeCode(std::string_view root, std::string_view code) {
  if (root == "DebitNote") return "08";
  if (root == "Retention") return "20";
  if (root == "CreditNote") return "07";
  if (root == "Perception") return "40";
  return normalizeDocumentCode(code);
}

std::string documentFamily(std::string_view root, std::string_view code) {
  if (root == "CreditNote" || root == "DebitNote") return "note";
  if (financialCode(code)) return "financial";
  return "invoice";
}

// Only one of the lists is used, the first that has entries; they are not joined. With no lines at
// all the empty debit list is returned. The result refers into d and must not outlive it.
const std::vector<ublLine>& firstLines(const ublDocument& d) {
  if (!d.InvoiceLines.empty()) return d.InvoiceLines;
  if (!d.CreditLines.empty()) return d.CreditLines;
  return d.DebitLines;
}

// The pointer refers into l, and null means that no quantity was written; previewLine then leaves
// both quantity and unit empty.
const quantity* firstQuantity(const ublLine& l) {
  for (const quantity* q : {&l.Invoiced, &l.Credited, &l.Debited}) {
    if (!blank(q->Text)) return q;
  }
  return nullptr;
}

std::string firstAlternativePrice(const ublLine& l) {
  for (const auto& p : l.AlternativePrices) {
    if (!blank(p.Text)) return base::Trim(p.Text);
  }
  return "";
}

// Appends each non-blank candidate, trimmed, unless an equal text (ignoring
// case) is already there.
void appendUniqueStrings(std::vector<std::string>& values, const std::vector<std::string>& candidates) {
  // The comparison relies on the texts in values being trimmed already, as cleanStrings and this
  // function leave them. With "Flete" present, " FLETE " adds nothing, and the spelling that came
  // first is kept.
  for (const auto& c : candidates) {
    if (blank(c)) continue;
    std::string t = base::Trim(c);
    bool seen = false;
    for (const auto& v : values) {
      if (base::EqualFold(v, t)) {
        seen = true;
        break;
      }
    }
    if (!seen) values.push_back(std::move(t));
  }
}

std::vector<ItemProperty> itemProperties(const item& it) {
  std::vector<ItemProperty> out;
  for (const auto& p : it.Properties) {
    if (blank(p.Value)) continue;
    out.push_back({base::Trim(p.NameCode), base::Trim(p.Name), base::Trim(p.Value)});
  }
  return out;
}

// The sum of the tax totals; one that does not read is given back as
// written (it is warned of), never summed as 0.
std::string totalTaxAmount(const std::vector<taxTotal>& totals) {
  // The any flag keeps "no tax stated" apart from a sum of zero: the first gives an empty text,
  // the second "0.00". Totals of 10.00 and 8.00 give "18.00"; with a further total "x" the result
  // is "x".
  double sum = 0;
  bool any = false;
  for (const auto& t : totals) {
    if (unreadable(t.TaxAmount.Text, "TaxAmount")) return base::Trim(t.TaxAmount.Text);
    if (auto v = parseAmount(t.TaxAmount.Text)) {
      sum += *v;
      any = true;
    }
  }
  return any ? formatAmount(sum) : "";
}

std::string lineAdjustmentAmount(const std::vector<allowanceCharge>& charges) {
  double sum = 0;
  bool any = false;
  for (const auto& c : charges) {
    if (unreadable(c.Amount.Text, "Amount")) return base::Trim(c.Amount.Text);  // warned of, never 0
    auto v = parseAmount(c.Amount.Text);
    if (!v) continue;
    any = true;
    // Only "false", in any case, marks a discount. A missing or different indicator counts as a
    // charge, so 5.00 with "true" and 2.00 with "false" give "3.00".
    if (base::EqualFold(base::TrimSpace(c.ChargeIndicator), "false")) {
      sum -= *v;
    } else {
      sum += *v;
    }
  }
  return any ? formatAmount(sum) : "";
}

// Without charges there is no adjustment to show. Otherwise it is what remains of the price after
// amount and tax: 1180.00 - 990.00 - 180.00 gives "10.00". If price or amount cannot be parsed,
// the charges themselves are summed instead.
std::string financialLineAdjustment(std::string_view unit_price, const ublLine& l) {
  if (l.Charges.empty()) return "";
  auto price = parseAmount(unit_price);
  auto amount = parseAmount(l.LineExtension.Text);
  if (price && amount) {
    const std::string taxText = totalTaxAmount(l.TaxTotals);
    // No tax stated counts as 0 here, whereas a tax text that cannot be parsed must not, hence the
    // separate test before parsing.
    const auto tax = base::TrimSpace(taxText).empty() ? std::optional<double>(0) : parseAmount(taxText);
    if (!tax) return "";  // a tax that does not read is warned of; no adjustment is made of it
    return formatAmount(*price - *amount - *tax);
  }
  return lineAdjustmentAmount(l.Charges);
}

std::string firstLineCurrency(const std::vector<ublLine>& lines) {
  for (const auto& l : lines) {
    std::string c = firstNonEmpty({l.LineExtension.CurrencyID, l.Price.CurrencyID, l.PriceExtension.CurrencyID});
    if (!c.empty()) return c;
  }
  return "";
}

Line previewLine(const ublLine& l, std::string_view type_code) {
  Line out;
  if (const quantity* q = firstQuantity(l)) {
    out.Quantity = base::Trim(q->Text);
    out.UnitCode = base::Trim(q->UnitCode);
  }
  // The description gathers the line's own descriptions, then those of its sub-lines, then the
  // identifiers and reasons of its charges, dropping later repeats. The item name is used only
  // when all of these are blank.
  std::vector<std::string> parts = cleanStrings(l.Item.Descriptions);
  for (const auto& sub : l.SubLineItems) {
    appendUniqueStrings(parts, sub.Descriptions);
    if (!sub.Name.empty()) appendUniqueStrings(parts, {sub.Name});
  }
  for (const auto& c : l.Charges) appendUniqueStrings(parts, {c.ID, c.Reason});
  out.Description = parts.empty() ? base::Trim(l.Item.Name) : base::Join(parts, " · ");

  out.AlternativePrice = firstAlternativePrice(l);
  // Documents with a financial code take the price extension first, because financialSummary sums
  // UnitPrice as the full figure of the line. Other documents show the unit price proper first.
  // Both orders end in the line amount, so a price is shown where any of the four is written.
  if (financialCode(type_code)) {
    out.UnitPrice = firstNonEmpty({l.PriceExtension.Text, l.Price.Text, out.AlternativePrice, l.LineExtension.Text});
  } else {
    out.UnitPrice = firstNonEmpty({l.Price.Text, out.AlternativePrice, l.PriceExtension.Text, l.LineExtension.Text});
  }
  out.Number = base::Trim(l.ID);
  out.Code = base::Trim(l.Item.SellersID);
  out.Amount = base::Trim(l.LineExtension.Text);
  out.TaxAmount = totalTaxAmount(l.TaxTotals);
  // Has to follow the choice of UnitPrice above, since the adjustment is worked out from the price
  // that is shown.
  out.AdjustmentAmount = financialLineAdjustment(out.UnitPrice, l);
  out.Properties = itemProperties(l.Item);
  return out;
}

std::string noteReason(std::string_view root, std::string_view code, std::string_view declared) {
  // A reason the voucher states itself wins over the name in the table.
  if (!blank(declared)) return base::Trim(declared);
  static const std::map<std::string, std::string, std::less<>> kCredit = {
      {"01", "Anulación de la operación"},
      {"02", "Anulación por error en el RUC"},
      {"03", "Corrección por error en la descripción"},
      {"04", "Descuento global"},
      {"05", "Descuento por ítem"},
      {"06", "Devolución total"},
      {"07", "Devolución por ítem"},
      {"08", "Bonificación"},
      {"09", "Disminución en el valor"},
      {"10", "Otros conceptos"},
      {"11", "Ajustes de operaciones de exportación"},
  };
  static const std::map<std::string, std::string, std::less<>> kDebit = {
      {"01", "Intereses por mora"},
      {"02", "Aumento en el valor"},
      {"03", "Penalidades u otros conceptos"},
      {"10", "Ajustes de operaciones de exportación"},
  };
  // The same code means different things in the two kinds of note: "03" is a corrected description
  // on a credit note but a penalty on a debit note. Other roots have no table and give no reason.
  const std::map<std::string, std::string, std::less<>>* table = nullptr;
  if (root == "CreditNote") table = &kCredit;
  if (root == "DebitNote") table = &kDebit;
  if (!table) return "";
  auto it = table->find(normalizeDocumentCode(code));
  return it == table->end() ? "" : it->second;
}

std::string taxName(std::string_view code, std::string_view fallback) {
  static const std::map<std::string, std::string, std::less<>> kNames = {
      {"1000", "IGV"},
      {"1016", "IGV"},
      {"2000", "ISC"},
      {"7152", "ICBPER"},
      {"9995", "Operación de exportación"},
      {"9996", "Operación gratuita"},
      {"9997", "Operación exonerada"},
      {"9998", "Operación inafecta"},
  };
  // A listed code gets the name from the table even if the voucher gives another; the voucher's
  // name serves for unlisted codes only.
  if (auto it = kNames.find(base::TrimSpace(code)); it != kNames.end()) return it->second;
  return blank(fallback) ? "Otro tributo" : base::Trim(fallback);
}

// The tax breakdown by scheme, in the order the schemes first appear. An
// older (UBL 2.0) voucher states its bases in SUNAT's extension, not in its
// subtotals: a base the subtotals leave at 0 is taken from there, and an
// extension base without a subtotal of its own is listed after them, as the
// printed voucher shows them.
std::vector<TaxBreakdown> taxBreakdown(const std::vector<taxTotal>& totals,
                                       const std::vector<std::pair<std::string, std::string>>& extensionBases) {
  struct aggregate {
    std::string name;
    double taxable = 0;
    double tax = 0;
    // A subtotal that does not read: shown as written, never summed as 0.
    std::string badTaxable, badTax;
  };
  // The map sorts by key, so the order of first appearance is kept in a list beside it. Whatever
  // adds a key to by_key must add it here too, or that scheme will not be shown.
  std::vector<std::string> order;
  std::map<std::string, aggregate, std::less<>> by_key;
  for (const auto& t : totals) {
    for (const auto& s : t.Subtotals) {
      std::string key = base::Trim(s.SchemeID);
      if (key.empty()) continue;
      auto [it, fresh] = by_key.try_emplace(key);
      if (fresh) order.push_back(key);
      it->second.name = taxName(key, s.SchemeName);
      aggregate& a = it->second;
      // The first text that does not read is remembered and replaces the sum in the output, even
      // if other subtotals of the scheme could be added up. A partial sum would look like a
      // complete one.
      if (unreadable(s.TaxableAmount.Text, "TaxableAmount")) {
        if (a.badTaxable.empty()) a.badTaxable = base::Trim(s.TaxableAmount.Text);
      } else {
        a.taxable += parseAmount(s.TaxableAmount.Text).value_or(0);  // blank: none
      }
      if (unreadable(s.TaxAmount.Text, "TaxAmount")) {
        if (a.badTax.empty()) a.badTax = base::Trim(s.TaxAmount.Text);
      } else {
        a.tax += parseAmount(s.TaxAmount.Text).value_or(0);
      }
    }
  }
  for (const auto& [scheme, text] : extensionBases) {
    // One that does not read is shown as written, as a subtotal's is.
    const bool bad = unreadable(text, "AdditionalMonetaryTotal").has_value();
    const double v = bad ? 0 : parseAmount(text).value_or(0);
    auto it = by_key.find(scheme);
    if (it == by_key.end()) {
      // A zero base for a scheme without subtotals is not listed, so "0.00" adds no row, while
      // 50.00 adds one with a tax of "0.00".
      if (!bad && v == 0) continue;
      it = by_key.try_emplace(scheme).first;
      order.push_back(scheme);
      it->second.name = taxName(scheme, "");
    }
    aggregate& a = it->second;
    // A base already known is not overwritten. With a subtotal base of 0, tax of 18.00 and an
    // extension base of 100.00 the row shows 100.00 and 18.00; had the subtotal stated 90.00, it
    // would remain. This also keeps the first non-zero value if a scheme is repeated.
    if (a.taxable != 0 || !a.badTaxable.empty()) continue;
    if (bad)
      a.badTaxable = base::Trim(text);
    else
      a.taxable = v;
  }
  std::vector<TaxBreakdown> out;
  for (const auto& key : order) {
    const aggregate& a = by_key.at(key);
    out.push_back({key, a.name, a.badTaxable.empty() ? formatAmount(a.taxable) : a.badTaxable,
                   a.badTax.empty() ? formatAmount(a.tax) : a.badTax});
  }
  return out;
}

std::vector<std::string> monetaryWarnings(std::string_view code, const std::vector<taxTotal>& taxes,
                                          const monetaryTotal& total) {
  std::vector<std::string> out;
  // For the financial codes these sums are not checked; financialSummary compares their gross, net
  // and registry figures instead.
  if (financialCode(code)) return out;
  // A total written but unreadable is told, not taken as absent or 0.
  for (const auto& [name, text] : {std::pair{"LineExtensionAmount", &total.LineExtension.Text},
                                   {"TaxInclusiveAmount", &total.TaxInclusive.Text},
                                   {"PayableAmount", &total.Payable.Text},
                                   {"AllowanceTotalAmount", &total.Allowance.Text},
                                   {"ChargeTotalAmount", &total.Charge.Text},
                                   {"PrepaidAmount", &total.Prepaid.Text},
                                   {"PayableRoundingAmount", &total.Rounding.Text}}) {
    if (base::TrimSpace(*text).empty()) continue;
    if (auto v = base::ParseRegisterAmount(*text, name); !v) out.push_back(v.error().message());
  }
  // Parts left blank count as none; a part that does not read (told above)
  // leaves the totals unjudged rather than judged with it as 0.
  auto part = [](const std::string& text) -> std::optional<double> {
    if (base::TrimSpace(text).empty()) return 0.0;
    return parseAmount(text);
  };
  const auto partA = part(total.Allowance.Text), partC = part(total.Charge.Text), partPre = part(total.Prepaid.Text),
             partR = part(total.Rounding.Text);
  if (!partA || !partC || !partPre || !partR) return out;
  auto L = parseAmount(total.LineExtension.Text);
  // The tax comes back as text, so a sum that cannot be read, or no tax total at all, leaves T
  // empty. The expected price is then not computed and the first check is skipped.
  auto T = parseAmount(totalTaxAmount(taxes));
  auto I = parseAmount(total.TaxInclusive.Text);
  auto P = parseAmount(total.Payable.Text);
  const double A = *partA, C = *partC, Pre = *partPre, R = *partR;
  std::optional<double> E;
  // The expected price is net value less discounts plus charges plus tax: 1000.00 - 100.00 + 20.00
  // + 165.60 gives 1085.60.
  if (L && T) E = *L - A + C + *T;
  // The limit lies slightly above one cent so that a one-cent rounding difference passes despite
  // the inexactness of doubles. Against 1085.60 a declared 1085.61 is accepted and 1085.62 is
  // warned of.
  if (E && I && std::fabs(*E - *I) > 0.011) {
    out.push_back(fmt::format(
        "El precio de venta declarado ({}) no concilia con valor de venta, descuentos, cargos e impuestos ({}).",
        formatAmount(*I), formatAmount(*E)));
  }
  // The declared price is preferred over the computed one, so a mismatch already reported above
  // does not cause a second warning here. With 1180.00 declared, 180.00 prepaid and no rounding,
  // the payable must be 1000.00.
  std::optional<double> B = I ? I : E;
  if (B && P && std::fabs((*B - Pre + R) - *P) > 0.011) {
    out.push_back(
        fmt::format("El monto pagadero declarado ({}) difiere del precio de venta menos anticipos más redondeo ({}).",
                    formatAmount(*P), formatAmount(*B - Pre + R)));
  }
  return out;
}

// Works on the finished preview lines and not on the raw ones, so it must run after previewLine
// has chosen UnitPrice and the adjustment. Nothing is returned for codes that are not financial.
std::optional<FinancialSummary> financialSummary(std::string_view code, const std::vector<Line>& lines,
                                                 const monetaryTotal& total) {
  if (!financialCode(base::TrimSpace(code))) return std::nullopt;
  auto G = parseAmount(total.LineExtension.Text);
  auto N = parseAmount(total.Payable.Text);
  double registry = 0, tax_sum = 0;
  bool counted = false;
  // A line amount that does not read (warned of) leaves the registry
  // figures out rather than counted as 0.
  bool readable = true;
  // A blank text counts as 0, but one that cannot be parsed also clears readable, which withdraws
  // the registry figures for the whole document and not just for this line.
  auto part = [&](const std::string& text) {
    if (base::TrimSpace(text).empty()) return 0.0;
    auto v = parseAmount(text);
    if (!v) readable = false;
    return v.value_or(0);
  };
  for (const auto& l : lines) {
    const double tax = part(l.TaxAmount);
    tax_sum += tax;
    // The price is taken as including tax. Only when it cannot be parsed is the figure put
    // together from amount, adjustment and tax.
    if (auto price = parseAmount(l.UnitPrice)) {
      registry += *price;
      counted = true;
    } else if (auto amount = parseAmount(l.Amount)) {
      registry += *amount + part(l.AdjustmentAmount) + tax;
      counted = true;
    } else if (unreadable(l.UnitPrice, "PriceAmount") || unreadable(l.Amount, "LineExtensionAmount")) {
      readable = false;
    }
  }
  // A single unreadable figure is enough to drop the result, since a sum over the remaining lines
  // would be too low. A document without lines stays uncounted as well.
  if (!readable) counted = false;
  FinancialSummary out;
  out.GrossSettlement = base::Trim(total.LineExtension.Text);
  out.NetSettlement = base::Trim(total.Payable.Text);
  if (counted) {
    out.RegistryBase = formatAmount(registry - tax_sum);
    out.Tax = formatAmount(tax_sum);
    out.RegistryTotal = formatAmount(registry);
  }
  // What was withheld from the gross must equal the registry total: gross 1000.00, net 882.00 and
  // registry 118.00 reconcile, and with a tax of 18.00 the base is 100.00. If any of the figures
  // is missing the answer is false.
  out.Reconciles = G && N && counted && std::fabs(*G - *N - registry) < 0.011;
  return out;
}

std::optional<PaymentSummary> paymentSummary(const std::vector<paymentTerm>& terms,
                                             const std::vector<paymentMeans>& means) {
  PaymentSummary out;
  for (const auto& t : terms) {
    std::string id = base::Trim(t.ID), value = base::Trim(t.PaymentMeansID);
    if (base::EqualFold(id, "Detraccion")) {
      out.DetractionCode = value;
      out.DetractionPercent = base::Trim(t.PaymentPercent);
      out.DetractionAmount = base::Trim(t.Amount.Text);
    } else if (base::ToLowerASCII(value).starts_with("cuota")) {
      out.Installments.push_back({value, base::Trim(t.Amount.Text), base::Trim(t.PaymentDueDate)});
    } else if (base::EqualFold(id, "FormaPago")) {
      if (base::EqualFold(value, "Credito")) {
        out.Mode = "Crédito";
        out.OutstandingAmount = base::Trim(t.Amount.Text);
      } else if (base::EqualFold(value, "Contado")) {
        out.Mode = "Contado";
      }
    }
  }
  // Runs after the terms so that a code given there has precedence; the means supplies the code
  // only if it is still empty. The account comes from here alone.
  for (const auto& m : means) {
    if (!base::EqualFold(base::TrimSpace(m.ID), "Detraccion")) continue;
    if (out.DetractionCode.empty()) out.DetractionCode = base::Trim(m.PaymentMeansCode);
    out.DetractionAccount = base::Trim(m.AccountID);
  }
  // Installments without a stated mode imply credit. If there is no mode, no detraction code and
  // no installment, nothing is returned and the payment block is left out of the preview.
  if (out.Mode.empty() && !out.Installments.empty()) out.Mode = "Crédito";
  if (out.Mode.empty() && out.DetractionCode.empty() && out.Installments.empty()) return std::nullopt;
  return out;
}

// Every amount of the taxes and the lines that is written but does not
// read, named with where it is: a figure shown or summed without it is
// never taken for one with it as 0.
void appendUnreadableAmounts(const std::vector<taxTotal>& taxes, const std::vector<ublLine>& lines,
                             std::vector<std::string>& out) {
  // The same check serves the document, with an empty prefix, and each line, with the line's name
  // in front, so that a warning tells where the amount stands.
  auto taxWarnings = [&](const std::vector<taxTotal>& totals, const std::string& where) {
    for (const auto& t : totals) {
      if (auto e = unreadable(t.TaxAmount.Text, "TaxAmount")) out.push_back(where + *e);
      for (const auto& sub : t.Subtotals) {
        const std::string at = where + "tributo " + base::Trim(sub.SchemeID) + ": ";
        if (auto e = unreadable(sub.TaxableAmount.Text, "TaxableAmount")) out.push_back(at + *e);
        if (auto e = unreadable(sub.TaxAmount.Text, "TaxAmount")) out.push_back(at + *e);
      }
    }
  };
  taxWarnings(taxes, "");
  for (size_t i = 0; i < lines.size(); ++i) {
    const ublLine& l = lines[i];
    const std::string id = base::Trim(l.ID);
    // A line without an ID is named by its position counted from 1, so the third line becomes
    // "Línea 3: ".
    const std::string where = "Línea " + (id.empty() ? std::to_string(i + 1) : id) + ": ";
    for (const auto& [field, text] : {std::pair{"LineExtensionAmount", &l.LineExtension.Text},
                                      {"PriceAmount", &l.Price.Text},
                                      {"ItemPriceExtension", &l.PriceExtension.Text}}) {
      if (auto e = unreadable(*text, field)) out.push_back(where + *e);
    }
    for (const auto& c : l.Charges)
      if (auto e = unreadable(c.Amount.Text, "Amount")) out.push_back(where + *e);
    taxWarnings(l.TaxTotals, where);
  }
}

Preview documentPreview(const ublDocument& d) {
  Preview p;
  const std::string& root = d.RootName;
  // The normalized code is fixed first because the lines, the warnings, the family and the
  // financial summary all depend on it.
  std::string code = documentTypeCode(root, d.InvoiceTypeCode.Text);
  p.OperationType = base::Trim(d.InvoiceTypeCode.ListID);

  const std::vector<ublLine>& raw_lines = firstLines(d);
  p.HasLines = true;
  for (const auto& l : raw_lines) p.Lines.push_back(previewLine(l, code));

  // One total is chosen as a whole, so figures of the two are not mixed. The requested total
  // serves when the legal one has no payable text, as in debit notes that carry only
  // RequestedMonetaryTotal.
  const monetaryTotal& total = d.LegalTotal.Payable.Text.empty() ? d.RequestedTotal : d.LegalTotal;
  p.Currency = base::Trim(d.DocumentCurrencyCode);
  if (p.Currency.empty()) {
    p.Currency =
        firstNonEmpty({total.Payable.CurrencyID, total.LineExtension.CurrencyID, firstLineCurrency(raw_lines)});
  }

  if (!d.BillingReferences.empty()) {
    // Only the first billing reference is shown. Each field is chosen separately, so the number
    // may come from the invoice reference and the date from the other.
    const billingReference& b = d.BillingReferences.front();
    p.Reference = firstNonEmpty({b.Invoice.ID, b.Other.ID});
    p.ReferenceType = firstNonEmpty({b.Invoice.DocumentTypeCode, b.Other.DocumentTypeCode});
    p.ReferenceDate = firstNonEmpty({b.Invoice.IssueDate, b.Other.IssueDate});
  }
  std::string declared_reason;
  if (!d.Discrepancies.empty()) {
    const discrepancy& x = d.Discrepancies.front();
    // The discrepancy supplies the number only if the billing reference gave none, but its code
    // and description are taken in either case, and noteReason below needs both.
    if (p.Reference.empty()) p.Reference = base::Trim(x.ReferenceID);
    p.ReasonCode = base::Trim(x.ResponseCode);
    declared_reason = base::Trim(x.Description);
  }
  p.Reason = noteReason(root, p.ReasonCode, declared_reason);
  p.Taxes = taxBreakdown(d.TaxTotals, d.ExtensionBases);
  // This assignment replaces the list and the next call appends to it, so their order must stay.
  // The warnings on totals come first, then those on taxes and lines.
  p.Warnings = monetaryWarnings(code, d.TaxTotals, total);
  appendUnreadableAmounts(d.TaxTotals, raw_lines, p.Warnings);

  p.Kind = "document";
  p.Family = documentFamily(root, code);
  p.DocumentType = documentType(root, code);
  p.DocumentTypeCode = code;
  p.Number = base::Trim(d.ID);
  p.IssueDate = base::Trim(d.IssueDate);
  p.IssueTime = base::Trim(d.IssueTime);
  p.DueDate = base::Trim(d.DueDate);
  p.Supplier = previewParty(d.Supplier);
  p.Customer = previewParty(d.Customer);
  if (auto f = financialSummary(code, p.Lines, total)) {
    p.HasFinancial = true;
    p.Financial = std::move(*f);
  }
  if (auto pay = paymentSummary(d.PaymentTerms, d.PaymentMeans)) {
    p.HasPayment = true;
    p.Payment = std::move(*pay);
  }
  // The values are matched to the fields of Totals by position. All are texts, so a changed field
  // order would shift them without an error from the compiler.
  p.Totals = {
      base::Trim(total.LineExtension.Text), base::Trim(total.TaxExclusive.Text), base::Trim(total.TaxInclusive.Text),
      base::Trim(total.Allowance.Text),     base::Trim(total.Charge.Text),       base::Trim(total.Prepaid.Text),
      base::Trim(total.Rounding.Text),      totalTaxAmount(d.TaxTotals),         base::Trim(total.Payable.Text)};
  p.Notes = cleanStrings(d.Notes);
  return p;
}

}  // namespace

base::Result<Preview> Parse(std::string_view data) {
  // Everything after this works on the normalized text, including the second reading of
  // withholding documents below.
  QV_ASSIGN_OR_RETURN(auto normalized, normalizeEncoding(data));
  auto doc = decodeUBL(normalized);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "el comprobante no contiene XML UBL válido"));
  // The number is required before the kinds are told apart, so responses and withholding documents
  // without an ID are refused as well.
  if (doc->ID.empty())
    return base::Fail(base::ErrorKind::kInvalidInput, "el XML no contiene el número del comprobante");
  if (doc->RootName == "ApplicationResponse") return applicationResponsePreview(*doc);
  // The first decoding serves only to learn the root and the number here, as ublDocument has no
  // fields for SUNAT's retention and perception data. The text itself is therefore passed on, not
  // the decoded document.
  if (doc->RootName == "Retention" || doc->RootName == "Perception") {
    return withholdingPreview(normalized, doc->RootName);
  }
  return documentPreview(*doc);
}

}  // namespace qv::xmlpreview
