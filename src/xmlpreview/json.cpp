// The JSON form of the preview for the file viewer: keys in their given
// order, optional ones left out when empty.

#include <nlohmann/json.hpp>

#include "xmlpreview/xmlpreview.h"

namespace qv::xmlpreview {

namespace {

using base::Json;

// Emptiness is judged on the text alone: "0.00" is still written, and so would be a text of
// blanks. Values are expected to be trimmed before they get here.
void optional(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// The ruc and name keys are present even when their texts are empty; only the address may be
// missing.
Json partyJSON(const Party& p) {
  Json j = Json::object();
  j["ruc"] = p.RUC;
  j["name"] = p.Name;
  optional(j, "address", p.Address);
  return j;
}

// Quantities and amounts go out as texts, not JSON numbers. That keeps the decimals as written and
// lets an amount that does not read reach the viewer unchanged.
Json lineJSON(const Line& l) {
  Json j = Json::object();
  j["number"] = l.Number;
  optional(j, "code", l.Code);
  j["description"] = l.Description;
  j["quantity"] = l.Quantity;
  optional(j, "unit_code", l.UnitCode);
  j["unit_price"] = l.UnitPrice;
  optional(j, "tax_amount", l.TaxAmount);
  j["amount"] = l.Amount;
  optional(j, "adjustment_amount", l.AdjustmentAmount);
  optional(j, "alternative_price", l.AlternativePrice);
  if (!l.Properties.empty()) {
    Json props = Json::array();
    for (const auto& p : l.Properties) {
      Json pj = Json::object();
      optional(pj, "code", p.Code);
      optional(pj, "name", p.Name);
      // The value is written without a test because itemProperties has already dropped properties
      // with a blank one; code and name can still be empty there.
      pj["value"] = p.Value;
      props.push_back(std::move(pj));
    }
    j["properties"] = std::move(props);
  }
  return j;
}

Json totalsJSON(const Totals& t) {
  Json j = Json::object();
  optional(j, "line_extension", t.LineExtension);
  optional(j, "tax_exclusive", t.TaxExclusive);
  optional(j, "tax_inclusive", t.TaxInclusive);
  optional(j, "allowance", t.Allowance);
  optional(j, "charge", t.Charge);
  optional(j, "prepaid", t.Prepaid);
  optional(j, "rounding", t.Rounding);
  optional(j, "tax", t.Tax);
  // Payable is the one total with a fixed key: a voucher without it gives an empty text, while the
  // other totals lose their keys.
  j["payable"] = t.Payable;
  return j;
}

// Mode may be missing even though there is a payment, since paymentSummary also returns a result
// for a detraction alone.
Json paymentJSON(const PaymentSummary& p) {
  Json j = Json::object();
  optional(j, "mode", p.Mode);
  optional(j, "outstanding_amount", p.OutstandingAmount);
  if (!p.Installments.empty()) {
    Json list = Json::array();
    for (const auto& i : p.Installments) {
      Json ij = Json::object();
      // The number is the text the voucher gives the installment, for example "Cuota001", and not
      // a counter.
      ij["number"] = i.Number;
      ij["amount"] = i.Amount;
      optional(ij, "due_date", i.DueDate);
      list.push_back(std::move(ij));
    }
    j["installments"] = std::move(list);
  }
  optional(j, "detraction_code", p.DetractionCode);
  optional(j, "detraction_percent", p.DetractionPercent);
  optional(j, "detraction_amount", p.DetractionAmount);
  optional(j, "detraction_account", p.DetractionAccount);
  return j;
}

Json relatedJSON(const RelatedDocument& r) {
  Json j = Json::object();
  j["number"] = r.Number;
  optional(j, "document_type_code", r.DocumentTypeCode);
  optional(j, "document_type", r.DocumentType);
  optional(j, "issue_date", r.IssueDate);
  optional(j, "invoice_amount", r.InvoiceAmount);
  optional(j, "payment_id", r.PaymentID);
  optional(j, "paid_amount", r.PaidAmount);
  optional(j, "rate", r.Rate);
  optional(j, "adjustment_amount", r.AdjustmentAmount);
  optional(j, "net_amount", r.NetAmount);
  optional(j, "adjustment_date", r.AdjustmentDate);
  optional(j, "currency", r.Currency);
  return j;
}

// An empty list leaves the key out altogether instead of writing an empty array, so a reader of
// the JSON has to take a missing key as no items.
template <class T, class F>
void optionalList(Json& j, const char* key, const std::vector<T>& items, F toJSON) {
  if (items.empty()) return;
  Json list = Json::array();
  for (const auto& it : items) list.push_back(toJSON(it));
  j[key] = std::move(list);
}

}  // namespace

Json Preview::ToJSON() const {
  Json j = Json::object();
  j["kind"] = Kind;
  optional(j, "family", Family);
  j["document_type"] = DocumentType;
  j["document_type_code"] = DocumentTypeCode;
  j["number"] = Number;
  j["issue_date"] = IssueDate;
  optional(j, "issue_time", IssueTime);
  optional(j, "due_date", DueDate);
  j["currency"] = Currency;
  optional(j, "operation_type", OperationType);
  j["supplier"] = partyJSON(Supplier);
  j["customer"] = partyJSON(Customer);
  // HasLines separates a document that has no line concept from one whose list is empty.
  // documentPreview sets the flag before it adds lines, so an invoice without lines gives an empty
  // array and not null.
  if (HasLines) {
    Json lines = Json::array();
    for (const auto& l : Lines) lines.push_back(lineJSON(l));
    j["lines"] = std::move(lines);
  } else {
    j["lines"] = nullptr;
  }
  // Inside this method Totals names the member, which hides the type of the same name; the same
  // holds for Payment and Financial below.
  j["totals"] = totalsJSON(Totals);
  // The block is written whole. Its registry texts are empty when financialSummary could not count
  // the lines, and reconciles is then false, which means not confirmed and not necessarily a
  // mismatch.
  if (HasFinancial) {
    Json f = Json::object();
    f["gross_settlement"] = Financial.GrossSettlement;
    f["registry_base"] = Financial.RegistryBase;
    f["tax"] = Financial.Tax;
    f["registry_total"] = Financial.RegistryTotal;
    f["net_settlement"] = Financial.NetSettlement;
    f["reconciles"] = Financial.Reconciles;
    j["financial"] = std::move(f);
  }
  optional(j, "reference", Reference);
  optional(j, "reference_type", ReferenceType);
  optional(j, "reference_date", ReferenceDate);
  optional(j, "reason_code", ReasonCode);
  optional(j, "reason", Reason);
  optionalList(j, "taxes", Taxes, [](const TaxBreakdown& t) {
    Json tj = Json::object();
    tj["code"] = t.Code;
    tj["name"] = t.Name;
    optional(tj, "taxable_amount", t.TaxableAmount);
    optional(tj, "tax_amount", t.TaxAmount);
    return tj;
  });
  // The flag decides, not the contents: documentPreview sets it when paymentSummary returned a
  // value.
  if (HasPayment) j["payment"] = paymentJSON(Payment);
  optionalList(j, "related_documents", RelatedDocuments, relatedJSON);
  optionalList(j, "warnings", Warnings, [](const std::string& s) { return Json(s); });
  optionalList(j, "notes", Notes, [](const std::string& s) { return Json(s); });
  optional(j, "response_code", ResponseCode);
  optional(j, "response_status", ResponseStatus);
  optional(j, "response_message", ResponseMessage);
  return j;
}

}  // namespace qv::xmlpreview
