#pragma once
// The print model of one voucher, read from its UBL XML, and the text and
// number helpers the reading and the drawing share. Internal to pdfgen.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::pdfgen {

struct documentLine {
  double Quantity = 0;
  std::string Unit;         // unit name, or the code when it has none
  std::string Code;         // seller's item code or "-"
  std::string Description;  // or "-"
  double UnitPrice = 0;
  double Amount = 0;
};

struct paymentInstallment {
  std::string Name;  // the installment's own label, such as Cuota001
  double Amount = 0;
  std::string DueDate;  // as in the XML
};

struct detraction {
  std::string Code;  // good or service code
  double Percentage = 0;
  double Amount = 0;
  std::string Account;  // payee's account; may be empty
};

struct printVoucher {
  std::string DocumentID;  // F001-00000123
  std::string VoucherType;
  std::string DocumentName;
  std::string EmissionDate;
  std::string MaturityDate;
  std::string CurrencyCode = "PEN";
  std::string IssuerRUC;
  std::string IssuerTradeName;
  std::string IssuerLegalName;
  std::string IssuerAddress;
  std::string BuyerDocNumber;
  std::string BuyerDocType;
  std::string BuyerName;
  std::string BuyerAddress;
  std::string PaymentForm = "Contado";
  std::string Observations;
  std::string AmountText;
  std::string ReferencedDocument;
  std::string ReferenceReason;
  double TotalAmount = 0;
  double TaxedBase = 0;
  double UnaffectedBase = 0;
  double ExemptBase = 0;
  double FreeBase = 0;
  double ExportBase = 0;
  double IGVAmount = 0;
  double ISCAmount = 0;
  double ICBPERAmount = 0;
  double OtherTaxAmount = 0;
  double AllowanceTotal = 0;
  double ChargeTotal = 0;
  double PrepaidTotal = 0;
  double RoundingAmount = 0;
  std::string HashCode;
  std::vector<documentLine> LineItems;
  std::vector<paymentInstallment> CreditInstallments;
  double CreditPending = 0;
  std::optional<detraction> DetractionInfo;
};

base::Result<printVoucher> parseUBL(std::string_view xml);
base::Result<std::string> renderPDF(const printVoucher& v);
// The text of SUNAT's QR code: ten fields joined by "|".
std::string qrContent(const printVoucher& v);

// The printed document name of a voucher type code.
std::string documentName(std::string_view code);
// The printed unit name of a UN/ECE unit code (already upper-cased), or ""
// when the table has none.
std::string_view unitName(std::string_view code);

// Trimmed, inner runs of white space as one blank.
std::string clean(std::string_view s);
// Unicode case folding, for finding one text in another ignoring case.
std::string foldCase(std::string_view s);
// The text as an amount of a file (base::ParseRegisterAmount; a blank
// text is 0); one that does not read is the error, naming field.
base::Result<double> number(std::string_view s, std::string_view field);
// Typographic dashes and quotes made plain, then Windows-1252 for the core
// font; characters the code page lacks print as "?".
std::string pdfText(std::string_view s);
// The typographic step of pdfText alone (the writer encodes).
std::string plainPunctuation(std::string_view s);
std::string currencyName(std::string_view code);
std::string currencySymbol(std::string_view code);
// "S/ 1180.00": the model's currency symbol and two decimals.
std::string money(double amount, const printVoucher& v);
// F001-00000123 -> F001 - 123.
std::string formatDocumentID(std::string_view id);
// 2024-05-31 (with or without a time) -> 31/05/2024; anything else cleaned.
std::string formatDate(std::string_view s);
// Six decimals at most, no trailing zeros: 2.5, 3, 0.123457.
std::string formatQuantity(double q);

}  // namespace qv::pdfgen
