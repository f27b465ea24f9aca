// Reading a UBL invoice, credit note or debit note (2.1, or 2.0 with SUNAT's
// extension) into the print model.
// Elements are matched by local name in any namespace; a missing element
// reads as empty text or 0, so only unreadable XML, another kind of
// document or a missing identifier fail.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "pdfgen/pdfgen.h"
#include "pdfgen/print_model.h"
#include "xmldoc/xmldoc.h"

namespace qv::pdfgen {
namespace {

using pugi::xml_node;

// The element reached by following child names from n; empty when any is missing.
// The amounts of one voucher: the first that does not read is kept and the
// voucher is not printed, never printed with a 0 in its place.
struct Amounts {
  std::optional<base::Error> bad;
  double operator()(std::string_view text, std::string_view field) {
    auto v = number(text, field);
    if (v) return *v;
    if (!bad) bad = v.error();
    return 0;
  }
};

xml_node at(xml_node n, std::initializer_list<std::string_view> path) {
  for (auto name : path) {
    if (!n) break;
    n = xmldoc::Child(n, name);
  }
  return n;
}

std::string textAt(xml_node n, std::initializer_list<std::string_view> path) {
  xml_node e = at(n, path);
  return e ? xmldoc::OwnText(e) : std::string();
}

std::string partyID(xml_node party) {
  for (auto pi : xmldoc::Children(at(party, {"Party"}), "PartyIdentification")) {
    std::string id = clean(textAt(pi, {"ID"}));
    if (!id.empty()) return id;
  }
  return clean(textAt(party, {"CustomerAssignedAccountID"}));
}

// The scheme may come from another identification than the one that gave
// the number; "6" (RUC) when the document names none.
std::string partyDocumentType(xml_node party) {
  for (auto pi : xmldoc::Children(at(party, {"Party"}), "PartyIdentification")) {
    std::string scheme = clean(xmldoc::Attr(at(pi, {"ID"}), "schemeID"));
    if (!scheme.empty()) return scheme;
  }
  std::string additional = clean(textAt(party, {"AdditionalAccountID"}));
  return additional.empty() ? "6" : additional;
}

// The registration address, else the postal one, in one line: the address
// line and its district, city and region, the latter left out when the
// line already names the first of them.
std::string formatAddress(xml_node party) {
  xml_node p = at(party, {"Party"});
  for (xml_node addr : {at(p, {"PartyLegalEntity", "RegistrationAddress"}), at(p, {"PostalAddress"})}) {
    std::string line = clean(textAt(addr, {"AddressLine", "Line"}));
    std::vector<std::string> parts;
    for (auto name : {"District", "CityName", "CountrySubentity"}) {
      std::string part = clean(textAt(addr, {name}));
      if (!part.empty()) parts.push_back(std::move(part));
    }
    std::string tail = base::Join(parts, " - ");
    if (line.empty() && tail.empty()) continue;
    if (tail.empty()) return line;
    if (line.empty()) return tail;
    if (foldCase(line).find(foldCase(parts.front())) != std::string::npos) return line;
    return std::string(base::TrimSpace(line + " " + tail));
  }
  return {};
}

// The amount in words without its leading "SON:" or "SON ".
std::string amountInWords(std::string_view text) {
  if (text.size() >= 4 && text.starts_with("SON:")) text.remove_prefix(4);
  if (text.size() >= 4 && text.starts_with("SON ")) text.remove_prefix(4);
  return std::string(base::TrimSpace(text));
}

void parseNotes(xml_node root, printVoucher& v) {
  std::vector<std::string> others;
  for (auto note : xmldoc::Children(root, "Note")) {
    std::string text = clean(xmldoc::OwnText(note));
    if (text.empty()) continue;
    bool in_words = clean(xmldoc::Attr(note, "languageLocaleID")) == "1000" || text.find("/100") != std::string::npos;
    if (in_words && v.AmountText.empty()) {
      v.AmountText = amountInWords(text);
      continue;
    }
    others.push_back(std::move(text));
  }
  v.Observations = base::Join(others, " | ");
}

void parseTaxTotals(xml_node root, printVoucher& v, Amounts& number) {
  for (auto total : xmldoc::Children(root, "TaxTotal")) {
    for (auto sub : xmldoc::Children(total, "TaxSubtotal")) {
      double taxable = number(textAt(sub, {"TaxableAmount"}), "TaxableAmount");
      double tax = number(textAt(sub, {"TaxAmount"}), "TaxAmount");
      std::string scheme = clean(textAt(sub, {"TaxCategory", "TaxScheme", "ID"}));
      if (scheme == "1000" || scheme == "1016") {
        v.TaxedBase += taxable;
        v.IGVAmount += tax;
      } else if (scheme == "2000") {
        v.ISCAmount += tax;
      } else if (scheme == "7152") {
        v.ICBPERAmount += tax;
      } else if (scheme == "9995") {
        v.ExportBase += taxable;
      } else if (scheme == "9996") {
        v.FreeBase += taxable;
      } else if (scheme == "9997") {
        v.ExemptBase += taxable;
      } else if (scheme == "9998") {
        v.UnaffectedBase += taxable;
      } else {
        v.OtherTaxAmount += tax;
      }
    }
  }
}

void parsePaymentTerms(xml_node root, printVoucher& v, Amounts& number) {
  std::optional<detraction> det;
  for (auto term : xmldoc::Children(root, "PaymentTerms")) {
    std::string id = clean(textAt(term, {"ID"}));
    std::string means = clean(textAt(term, {"PaymentMeansID"}));
    if (base::EqualFoldASCII(id, "FormaPago") && base::EqualFoldASCII(means, "Credito")) {
      v.PaymentForm = "Credito";
      double amount = number(textAt(term, {"Amount"}), "Amount");
      if (amount > 0) v.CreditPending = amount;
    } else if (base::EqualFoldASCII(id, "FormaPago") && base::ToLowerASCII(means).starts_with("cuota")) {
      v.PaymentForm = "Credito";
      v.CreditInstallments.push_back(
          {means, number(textAt(term, {"Amount"}), "Amount"), clean(textAt(term, {"PaymentDueDate"}))});
    } else if (base::EqualFoldASCII(id, "Detraccion")) {
      const double percent = number(textAt(term, {"PaymentPercent"}), "PaymentPercent");
      det = detraction{means, percent, number(textAt(term, {"Amount"}), "Amount"), ""};
    }
  }
  if (v.CreditPending == 0) {
    for (const auto& i : v.CreditInstallments) v.CreditPending += i.Amount;
  }
  if (det) {
    for (auto pm : xmldoc::Children(root, "PaymentMeans")) {
      if (base::EqualFoldASCII(clean(textAt(pm, {"ID"})), "Detraccion")) {
        det->Account = clean(textAt(pm, {"PayeeFinancialAccount", "ID"}));
        break;
      }
    }
    v.DetractionInfo = std::move(det);
  }
}

// Vouchers in UBL 2.0 (issued until 2018) state their bases, detraction
// and amount in words in SUNAT's extension, not in the tax subtotals,
// payment terms and notes that UBL 2.1 uses. Both are read: what the newer
// places give stands and the extension fills the rest, so an older invoice
// never prints a base of 0.00 beside its IGV.
void parseAdditionalInformation(xml_node root, printVoucher& v, Amounts& number) {
  const xmldoc::AdditionalInformation info = xmldoc::ReadAdditionalInformation(root);
  auto baseOf = [&v](std::string_view scheme) -> double* {
    if (scheme == "1000") return &v.TaxedBase;
    if (scheme == "9998") return &v.UnaffectedBase;
    if (scheme == "9997") return &v.ExemptBase;
    return &v.FreeBase;  // 9996
  };
  for (const auto& [id, scheme] : xmldoc::kAdditionalBases) {
    const xmldoc::AdditionalTotal* total = info.Total(id);
    double* field = baseOf(scheme);
    if (*field == 0 && total) *field = number(total->Payable, "AdditionalMonetaryTotal " + std::string(id));
  }
  if (v.AmountText.empty()) v.AmountText = amountInWords(clean(info.Property("1000")));
  const xmldoc::AdditionalTotal* det = info.Total("2003");
  if (!v.DetractionInfo && det) {
    // The good or service code and the payee's account are properties 3000 and 3001.
    v.DetractionInfo = detraction{clean(info.Property("3000")), number(det->Percent, "AdditionalMonetaryTotal 2003"),
                                  number(det->Payable, "AdditionalMonetaryTotal 2003"), clean(info.Property("3001"))};
  }
}

void parseReferences(xml_node root, printVoucher& v) {
  xml_node ref = xmldoc::Child(root, "BillingReference");
  std::string id = clean(textAt(ref, {"InvoiceDocumentReference", "ID"}));
  if (!id.empty()) {
    bool boleta = clean(textAt(ref, {"InvoiceDocumentReference", "DocumentTypeCode"})) == "03";
    v.ReferencedDocument = (boleta ? "BOLETA DE VENTA " : "FACTURA ") + id;
  }
  v.ReferenceReason = clean(textAt(xmldoc::Child(root, "DiscrepancyResponse"), {"Description"}));
}

documentLine parseLine(xml_node line, size_t index, Amounts& read) {
  documentLine d;
  xml_node q;
  for (auto name : {"InvoicedQuantity", "CreditedQuantity", "DebitedQuantity"}) {
    q = xmldoc::Child(line, name);
    if (!clean(xmldoc::OwnText(q)).empty()) break;
  }
  const std::string at0 = "línea " + std::to_string(index + 1) + ": ";
  auto number = [&](std::string_view text, std::string_view field) { return read(text, at0 + std::string(field)); };
  d.Quantity = number(xmldoc::OwnText(q), "cantidad");
  std::string unit = base::ToUpperASCII(clean(xmldoc::Attr(q, "unitCode")));
  std::string_view name = unitName(unit);
  d.Unit = unit.empty() ? "UNIDAD" : name.empty() ? unit : std::string(name);

  d.Amount = number(textAt(line, {"LineExtensionAmount"}), "LineExtensionAmount");
  d.UnitPrice = number(textAt(line, {"Price", "PriceAmount"}), "PriceAmount");
  if (d.UnitPrice == 0) {
    xml_node alt = at(line, {"PricingReference", "AlternativeConditionPrice"});
    if (alt) d.UnitPrice = number(textAt(alt, {"PriceAmount"}), "PriceAmount");
  }
  if (d.UnitPrice == 0) d.UnitPrice = d.Amount;

  xml_node item = xmldoc::Child(line, "Item");
  d.Code = clean(textAt(item, {"SellersItemIdentification", "ID"}));
  if (d.Code.empty()) d.Code = "-";
  std::vector<std::string> parts;
  for (auto desc : xmldoc::Children(item, "Description")) {
    std::string t = clean(xmldoc::OwnText(desc));
    if (!t.empty()) parts.push_back(std::move(t));
  }
  d.Description = parts.empty() ? "-" : base::Join(parts, " ");
  return d;
}

}  // namespace

base::Result<printVoucher> parseUBL(std::string_view xml) {
  QV_ASSIGN_OR_RETURN(auto doc, xmldoc::Load(xml));
  xml_node root = xmldoc::Root(doc);

  std::string kind = base::ToLowerASCII(base::TrimSpace(xmldoc::LocalName(root)));
  if (kind != "invoice" && kind != "creditnote" && kind != "debitnote") {
    return base::Fail(base::ErrorKind::kInvalidInput, "el XML no es Invoice, CreditNote ni DebitNote");
  }
  std::string id = textAt(root, {"ID"});
  if (base::TrimSpace(id).empty())
    return base::Fail(base::ErrorKind::kInvalidInput, "el XML no contiene identificador de comprobante");

  printVoucher v;
  if (kind == "creditnote") {
    v.VoucherType = "07";
  } else if (kind == "debitnote") {
    v.VoucherType = "08";
  } else {
    v.VoucherType = std::string(base::TrimSpace(textAt(root, {"InvoiceTypeCode"})));
    if (v.VoucherType.empty()) v.VoucherType = "01";
  }
  v.DocumentID = clean(id);
  v.DocumentName = documentName(v.VoucherType);
  v.EmissionDate = clean(textAt(root, {"IssueDate"}));
  v.MaturityDate = clean(textAt(root, {"DueDate"}));
  v.CurrencyCode = clean(textAt(root, {"DocumentCurrencyCode"}));
  if (v.CurrencyCode.empty()) v.CurrencyCode = "PEN";

  xml_node supplier = xmldoc::Child(root, "AccountingSupplierParty");
  v.IssuerRUC = partyID(supplier);
  v.IssuerTradeName = clean(textAt(supplier, {"Party", "PartyName", "Name"}));
  v.IssuerLegalName = clean(textAt(supplier, {"Party", "PartyLegalEntity", "RegistrationName"}));
  v.IssuerAddress = formatAddress(supplier);

  xml_node customer = xmldoc::Child(root, "AccountingCustomerParty");
  v.BuyerDocNumber = partyID(customer);
  v.BuyerDocType = partyDocumentType(customer);
  v.BuyerName = clean(textAt(customer, {"Party", "PartyLegalEntity", "RegistrationName"}));
  v.BuyerAddress = formatAddress(customer);

  xml_node totals = xmldoc::Child(root, "LegalMonetaryTotal");
  // A UBL debit note has no legal total: its amounts are the requested one.
  if (!totals && kind == "debitnote") totals = xmldoc::Child(root, "RequestedMonetaryTotal");
  Amounts number;
  v.TotalAmount = number(textAt(totals, {"PayableAmount"}), "PayableAmount");
  v.AllowanceTotal = number(textAt(totals, {"AllowanceTotalAmount"}), "AllowanceTotalAmount");
  v.ChargeTotal = number(textAt(totals, {"ChargeTotalAmount"}), "ChargeTotalAmount");
  v.PrepaidTotal = number(textAt(totals, {"PrepaidAmount"}), "PrepaidAmount");
  v.RoundingAmount = number(textAt(totals, {"PayableRoundingAmount"}), "PayableRoundingAmount");

  // The signature's digest: the first DigestValue anywhere in the document.
  v.HashCode = clean(xmldoc::OwnText(xmldoc::Descendant(root, "DigestValue")));

  parseNotes(root, v);
  parseTaxTotals(root, v, number);
  parsePaymentTerms(root, v, number);
  parseAdditionalInformation(root, v, number);
  parseReferences(root, v);

  const char* lines = kind == "creditnote" ? "CreditNoteLine" : kind == "debitnote" ? "DebitNoteLine" : "InvoiceLine";
  for (auto line : xmldoc::Children(root, lines)) v.LineItems.push_back(parseLine(line, v.LineItems.size(), number));
  if (number.bad) return base::Fail(*number.bad);
  return v;
}

base::Result<std::string> FromUBL(std::string_view xml) {
  auto model = parseUBL(xml);
  if (!model) return base::Fail(base::Wrap(model.error(), "leyendo XML UBL"));
  auto pdf = renderPDF(*model);
  if (!pdf) return base::Fail(base::Wrap(pdf.error(), "renderizando representación impresa"));
  return pdf;
}

}  // namespace qv::pdfgen
