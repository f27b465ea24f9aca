#pragma once
// The display summary of one electronic voucher file (invoices, boletas and
// other Invoice-rooted types, credit and debit notes, SUNAT's receipt CDR,
// retention and perception documents) for the file viewer. Pure functions:
// no files, no logging, no state; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qv::xmlpreview {

// Every amount is a text: as written in the XML (trimmed) or computed here
// with two decimals.

struct Party {
  std::string RUC;
  std::string Name;
  std::string Address;
};

struct ItemProperty {
  std::string Code;
  std::string Name;
  std::string Value;
};

struct Line {
  std::string Number;
  std::string Code;
  std::string Description;
  std::string Quantity;
  std::string UnitCode;
  std::string UnitPrice;
  std::string TaxAmount;
  std::string Amount;
  std::string AdjustmentAmount;
  std::string AlternativePrice;
  std::vector<ItemProperty> Properties;
};

struct Totals {
  std::string LineExtension;
  std::string TaxExclusive;
  std::string TaxInclusive;
  std::string Allowance;
  std::string Charge;
  std::string Prepaid;
  std::string Rounding;
  std::string Tax;
  std::string Payable;
};

struct TaxBreakdown {
  std::string Code;
  std::string Name;
  std::string TaxableAmount;
  std::string TaxAmount;
};

struct Installment {
  std::string Number;
  std::string Amount;
  std::string DueDate;
};

struct PaymentSummary {
  std::string Mode;  // "Contado" or "Crédito"
  std::string OutstandingAmount;
  std::vector<Installment> Installments;
  std::string DetractionCode;
  std::string DetractionPercent;
  std::string DetractionAmount;
  std::string DetractionAccount;
};

// Settlement of the financial documents (types 30 and 42).
struct FinancialSummary {
  std::string GrossSettlement;
  std::string RegistryBase;
  std::string Tax;
  std::string RegistryTotal;
  std::string NetSettlement;
  bool Reconciles = false;
};

// One voucher paid (retention) or cashed (perception).
struct RelatedDocument {
  std::string Number;
  std::string DocumentTypeCode;
  std::string DocumentType;
  std::string IssueDate;
  std::string InvoiceAmount;
  std::string PaymentID;
  std::string PaidAmount;
  std::string Rate;
  std::string AdjustmentAmount;
  std::string NetAmount;
  std::string AdjustmentDate;
  std::string Currency;
};

struct Preview {
  std::string Kind;    // "document", "cdr" or "withholding"
  std::string Family;  // "invoice", "note", "financial", "cdr", "retention", "perception"
  std::string DocumentType;
  std::string DocumentTypeCode;
  std::string Number;
  std::string IssueDate;
  std::string IssueTime;
  std::string DueDate;
  std::string Currency;
  std::string OperationType;
  Party Supplier;
  Party Customer;
  std::vector<Line> Lines;
  bool HasLines = false;  // false: "lines" is null (CDR and withholding previews)
  xmlpreview::Totals Totals;
  bool HasFinancial = false;
  FinancialSummary Financial;
  std::string Reference;
  std::string ReferenceType;
  std::string ReferenceDate;
  std::string ReasonCode;
  std::string Reason;
  std::vector<TaxBreakdown> Taxes;
  bool HasPayment = false;
  PaymentSummary Payment;
  std::vector<RelatedDocument> RelatedDocuments;
  std::vector<std::string> Warnings;  // reconciliation warnings, at most two
  std::vector<std::string> Notes;
  std::string ResponseCode;
  std::string ResponseStatus;
  std::string ResponseMessage;

  // The keys of the file viewer, in order, empty optional ones left out.
  base::Json ToJSON() const;
};

// Reads one voucher file. On failure the error text is meant for the user.
base::Result<Preview> Parse(std::string_view data);

// The document's own text in UTF-8 for the raw view: UTF-16 (by its mark)
// converted with its declaration rewritten, a UTF-8 mark dropped, and a
// document declaring another character set (ISO-8859-1, Windows-1252, any
// label of the WHATWG Encoding Standard) converted from it; the
// declaration's label then names UTF-8. An unknown label fails.
base::Result<std::string> NormalizeSource(std::string_view data);

}  // namespace qv::xmlpreview
