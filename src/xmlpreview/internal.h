#pragma once
// The reading model of voucher XML and the helpers the invoice, CDR and
// withholding previews share. Private to this module.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "xmlpreview/xmlpreview.h"

namespace qv::xmlpreview {

// ---- reading model: texts untrimmed, as the XML holds them ----

struct amount {
  std::string Text;
  std::string CurrencyID;
};
struct quantity {
  std::string Text;
  std::string UnitCode;
};
struct codeValue {
  std::string Text;
  std::string ListID;
  std::string SchemeID;
};

struct address {
  std::string StreetName, CitySubdivisionName, CityName, District, CountrySubentity, CountryName;
  std::vector<std::string> Lines;  // AddressLine/Line, one per AddressLine
};
struct legalEntity {
  std::string RegistrationName;
  address RegistrationAddress;
};
struct partyTaxScheme {
  std::string RegistrationName;
  std::string CompanyID;
};
struct party {
  // CustomerAssignedAccountID of the role element (AccountingSupplierParty,
  // AccountingCustomerParty): where UBL 2.0 vouchers carry the RUC.
  std::string AssignedAccountID;
  std::vector<std::string> Identifications;  // PartyIdentification/ID
  std::vector<std::string> Names;            // PartyName/Name
  std::vector<legalEntity> LegalEntities;
  std::vector<partyTaxScheme> TaxSchemes;
  address PostalAddress;
};
// A CDR party: the lists of a party on the element itself, or a nested Party.
struct cdrParty {
  party Own;
  party Nested;
};

struct itemProperty {
  std::string NameCode, Name, Value;
};
struct item {
  std::vector<std::string> Descriptions;
  std::string Name;
  std::string SellersID;
  std::vector<itemProperty> Properties;
};
struct taxSubtotal {
  amount TaxableAmount;
  amount TaxAmount;
  std::string SchemeID;
  std::string SchemeName;
};
struct taxTotal {
  amount TaxAmount;
  std::vector<taxSubtotal> Subtotals;
};
struct allowanceCharge {
  std::string ID, Reason, ChargeIndicator;
  amount Amount;
};
struct ublLine {
  std::string ID;
  quantity Invoiced, Credited, Debited;
  amount LineExtension;
  std::vector<taxTotal> TaxTotals;
  item Item;
  std::vector<item> SubLineItems;  // the Item of each SubInvoiceLine
  std::vector<allowanceCharge> Charges;
  amount Price;
  std::vector<amount> AlternativePrices;
  amount PriceExtension;
};
struct monetaryTotal {
  amount LineExtension, TaxExclusive, TaxInclusive, Allowance, Charge, Prepaid, Rounding, Payable;
};
struct documentReference {
  std::string ID, IssueDate, DocumentTypeCode;
};
struct billingReference {
  documentReference Invoice;  // InvoiceDocumentReference
  documentReference Other;    // DocumentReference
};
struct discrepancy {
  std::string ReferenceID, ResponseCode, Description;
};
struct paymentTerm {
  std::string ID, PaymentMeansID;
  amount Amount;
  std::string PaymentPercent, PaymentDueDate;
};
struct paymentMeans {
  std::string ID, PaymentMeansCode, AccountID;
};
struct documentResponse {
  std::string ReferenceID, ResponseCode, Description;
  std::vector<std::string> Notes;
  std::string DocumentID, DocumentTypeCode;
  cdrParty Recipient;
};

struct ublDocument {
  std::string RootName;
  std::string ID, IssueDate, IssueTime, DueDate;
  codeValue InvoiceTypeCode;
  std::string DocumentCurrencyCode;
  std::vector<std::string> Notes;
  party Supplier, Customer;
  std::vector<ublLine> InvoiceLines, CreditLines, DebitLines;
  std::vector<taxTotal> TaxTotals;
  monetaryTotal LegalTotal, RequestedTotal;
  std::vector<billingReference> BillingReferences;
  std::vector<discrepancy> Discrepancies;
  cdrParty Sender, Receiver;
  std::vector<documentResponse> DocumentResponses;
  std::vector<paymentTerm> PaymentTerms;
  std::vector<paymentMeans> PaymentMeans;
  // The bases SUNAT's extension of older (UBL 2.0) vouchers states, each by
  // the tax scheme it belongs to: (scheme, amount as written).
  std::vector<std::pair<std::string, std::string>> ExtensionBases;
};

struct withholdingReference {
  codeValue ID;
  std::string IssueDate;
  amount TotalInvoiceAmount;
  std::string PaymentID;
  amount PaidAmount;
  amount RetentionAmount, NetTotalPaid;
  std::string RetentionDate;
  amount PerceptionAmount, NetTotalCashed;
  std::string PerceptionDate;
};

struct withholdingDocument {
  std::string RootName;
  std::string ID, IssueDate;
  party Agent, Receiver;
  std::string RetentionPercent, PerceptionPercent;
  amount TotalPaid, TotalRetention, TotalCashed, TotalPerception;
  std::vector<withholdingReference> RetentionReferences, PerceptionReferences;
};

// ---- decoding (the strict reader of the xmldoc layer) ----

base::Result<ublDocument> decodeUBL(std::string_view data);
base::Result<withholdingDocument> decodeWithholding(std::string_view data);

// ---- shared functions ----

base::Result<std::string> normalizeEncoding(std::string_view data);
Preview applicationResponsePreview(const ublDocument& doc);
base::Result<Preview> withholdingPreview(std::string_view data, std::string_view root);
// RUC and name of a party by the order of tax scheme, identification,
// the role's assigned account (UBL 2.0), legal entity and party name;
// previewParty adds the address.
Party partyIdentity(const party& p);
Party previewParty(const party& p);
Party previewCDRParty(const cdrParty& p);
std::string cdrResponseStatus(std::string_view code, const std::vector<std::string>& notes);
std::string documentType(std::string_view root, std::string_view code);
std::string normalizeDocumentCode(std::string_view code);
std::vector<std::string> cleanStrings(const std::vector<std::string>& values);
std::string firstNonEmpty(std::initializer_list<std::string_view> values);
std::optional<double> parseAmount(std::string_view text);
std::string formatAmount(double v);

}  // namespace qv::xmlpreview
