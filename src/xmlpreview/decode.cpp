// Reading voucher XML into the reading model. Elements are matched by local
// name among the direct children only; a text field takes the own character
// data of its element (the last occurrence wins), a list collects every
// occurrence in order, and a repeated nested record is read again into the
// same record, its texts taking the later values and its lists growing.

#include <initializer_list>
#include <span>

#include "base/strings.h"
#include "xmldoc/xmldoc.h"
#include "xmlpreview/internal.h"

namespace qv::xmlpreview {

namespace {

using pugi::xml_node;
using xmldoc::OwnText;

// Calls fn(local name, child) for every element child, in order.
template <class Fn>
void eachElement(const xml_node& n, Fn&& fn) {
  // Nodes that are not elements, such as text and comments, are skipped here, so the readers built
  // on this loop see child elements only. Names arrive as local names, which lets ID match
  // whatever prefix the voucher declares.
  for (xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) fn(xmldoc::LocalName(c), c);
  }
}

// Calls fn(node) for every element reached along the path of local names,
// in document order.
template <class Fn>
void eachAlongSpan(const xml_node& n, std::span<const std::string_view> path, Fn&& fn) {
  // The empty path ends the recursion: n itself is the match. For TaxCategory, TaxScheme, ID the
  // calls go down three levels and fn runs on the ID. Every matching branch is followed, so two
  // TaxCategory siblings both deliver their IDs, the later one last.
  if (path.empty()) {
    fn(n);
    return;
  }
  eachElement(n, [&](std::string_view name, const xml_node& c) {
    // fn is handed on as an lvalue and not forwarded, because it may be called for many matches
    // and must not be moved from after the first.
    if (name == path.front()) eachAlongSpan(c, path.subspan(1), fn);
  });
}

// Taking an initializer_list lets callers write the path in braces. The span merely views that
// list, so the path is valid during the call and must not be kept by fn.
template <class Fn>
void eachAlong(const xml_node& n, std::initializer_list<std::string_view> path, Fn&& fn) {
  eachAlongSpan(n, std::span<const std::string_view>(path.begin(), path.size()), fn);
}

// A text field on a path: the last occurrence wins; untouched when absent.
void textAt(const xml_node& n, std::initializer_list<std::string_view> path, std::string& out) {
  // Assigning instead of appending is what makes the last occurrence win: matches "A" and then "B"
  // leave "B" in out. Without a match the lambda does not run.
  eachAlong(n, path, [&](const xml_node& c) { out = OwnText(c); });
}

// An attribute by local name; untouched when absent.
void attrInto(const xml_node& n, std::string_view local, std::string& out) {
  // A missing attribute tests false, so out keeps what it had. A found value is copied into the
  // string, which therefore outlives the parsed document.
  if (pugi::xml_attribute a = xmldoc::Attribute(n, local)) out = a.value();
}

// The text is replaced on each reading, the currency only when the attribute is there. Reading 100
// with currencyID USD and then 200 without one into the same amount gives 200 with USD.
void readAmount(const xml_node& n, amount& a) {
  a.Text = OwnText(n);
  attrInto(n, "currencyID", a.CurrencyID);
}

// All matches write into the same amount. Where each occurrence must be kept, the caller has to
// add a new amount per match, as readLine does for alternative prices.
void amountAt(const xml_node& n, std::initializer_list<std::string_view> path, amount& out) {
  eachAlong(n, path, [&](const xml_node& c) { readAmount(c, out); });
}

void readQuantity(const xml_node& n, quantity& q) {
  q.Text = OwnText(n);
  attrInto(n, "unitCode", q.UnitCode);
}

// Used for InvoiceTypeCode, whose listID documentPreview shows as the operation type, and for the
// ID of a withholding reference. An attribute that is absent leaves its field as it was.
void readCodeValue(const xml_node& n, codeValue& v) {
  v.Text = OwnText(n);
  attrInto(n, "listID", v.ListID);
  attrInto(n, "schemeID", v.SchemeID);
}

// An AddressLine adds an entry to Lines even when it has no Line child, so the list can hold empty
// texts; previewParty skips them when it looks for a street.
void readAddress(const xml_node& n, address& a) {
  eachElement(n, [&](std::string_view name, const xml_node& c) {
    if (name == "StreetName")
      a.StreetName = OwnText(c);
    else if (name == "CitySubdivisionName")
      a.CitySubdivisionName = OwnText(c);
    else if (name == "CityName")
      a.CityName = OwnText(c);
    else if (name == "District")
      a.District = OwnText(c);
    else if (name == "CountrySubentity")
      a.CountrySubentity = OwnText(c);
    else if (name == "Country")
      textAt(c, {"Name"}, a.CountryName);
    else if (name == "AddressLine")
      textAt(c, {"Line"}, a.Lines.emplace_back());
  });
}

// Each list gets one entry per element, filled or not, so front() in partyIdentity stands for the
// first such element of the voucher. Party children are not followed here; readRole and
// readCDRParty go down to them.
void readParty(const xml_node& n, party& p) {
  eachElement(n, [&](std::string_view name, const xml_node& c) {
    if (name == "PartyIdentification") {
      textAt(c, {"ID"}, p.Identifications.emplace_back());
    } else if (name == "PartyName") {
      textAt(c, {"Name"}, p.Names.emplace_back());
    } else if (name == "PartyLegalEntity") {
      // The reference stays valid because nothing is appended to LegalEntities while this entry is
      // being filled. Code added here must keep to that, since growing the vector may move its
      // elements.
      legalEntity& e = p.LegalEntities.emplace_back();
      textAt(c, {"RegistrationName"}, e.RegistrationName);
      eachAlong(c, {"RegistrationAddress"}, [&](const xml_node& a) { readAddress(a, e.RegistrationAddress); });
    } else if (name == "PartyTaxScheme") {
      partyTaxScheme& s = p.TaxSchemes.emplace_back();
      textAt(c, {"RegistrationName"}, s.RegistrationName);
      textAt(c, {"CompanyID"}, s.CompanyID);
    } else if (name == "PostalAddress") {
      readAddress(c, p.PostalAddress);
    }
  });
}

// A voucher's supplier or customer role: its Party, and the identifier
// UBL 2.0 puts on the role itself.
void readRole(const xml_node& n, party& p) {
  // readParty does not touch AssignedAccountID, so the account and the Party may come in either
  // order without one overwriting the other.
  eachElement(n, [&](std::string_view name, const xml_node& c) {
    if (name == "CustomerAssignedAccountID")
      p.AssignedAccountID = OwnText(c);
    else if (name == "Party")
      readParty(c, p);
  });
}

// The same element is read in two ways: as a party in its own right, then through its Party
// children. Since readParty ignores a Party child, the two results stay apart, and whoever shows
// the party can choose between them.
void readCDRParty(const xml_node& n, cdrParty& p) {
  readParty(n, p.Own);
  eachAlong(n, {"Party"}, [&](const xml_node& c) { readParty(c, p.Nested); });
}

void readItem(const xml_node& n, item& it) {
  eachElement(n, [&](std::string_view name, const xml_node& c) {
    if (name == "Description") {
      it.Descriptions.push_back(OwnText(c));
    } else if (name == "Name") {
      it.Name = OwnText(c);
    } else if (name == "SellersItemIdentification") {
      textAt(c, {"ID"}, it.SellersID);
    } else if (name == "AdditionalItemProperty") {
      // A property is kept here even when it has no value; itemProperties drops those when the
      // preview is built.
      itemProperty& p = it.Properties.emplace_back();
      textAt(c, {"NameCode"}, p.NameCode);
      textAt(c, {"Name"}, p.Name);
      textAt(c, {"Value"}, p.Value);
    }
  });
}

// Only direct children are looked at, so the TaxAmount inside a TaxSubtotal is not mistaken for
// the amount of the total. A total of 18.00 with one subtotal of 18.00 keeps both figures in their
// own places.
void readTaxTotal(const xml_node& n, taxTotal& t) {
  eachElement(n, [&](std::string_view name, const xml_node& c) {
    if (name == "TaxAmount") {
      readAmount(c, t.TaxAmount);
    } else if (name == "TaxSubtotal") {
      taxSubtotal& s = t.Subtotals.emplace_back();
      amountAt(c, {"TaxableAmount"}, s.TaxableAmount);
      amountAt(c, {"TaxAmount"}, s.TaxAmount);
      // The scheme sits three levels down. Its ID is the key by which taxBreakdown groups the
      // subtotals, and a subtotal without one is left out of that breakdown.
      textAt(c, {"TaxCategory", "TaxScheme", "ID"}, s.SchemeID);
      textAt(c, {"TaxCategory", "TaxScheme", "Name"}, s.SchemeName);
    }
  });
}

// One reader serves invoice, credit note and debit note lines. The three quantities go to separate
// fields, and firstQuantity later takes the first one that is not blank.
void readLine(const xml_node& n, ublLine& l) {
  eachElement(n, [&](std::string_view name, const xml_node& c) {
    if (name == "ID")
      l.ID = OwnText(c);
    else if (name == "InvoicedQuantity")
      readQuantity(c, l.Invoiced);
    else if (name == "CreditedQuantity")
      readQuantity(c, l.Credited);
    else if (name == "DebitedQuantity")
      readQuantity(c, l.Debited);
    else if (name == "LineExtensionAmount")
      readAmount(c, l.LineExtension);
    else if (name == "TaxTotal")
      readTaxTotal(c, l.TaxTotals.emplace_back());
    else if (name == "Item")
      readItem(c, l.Item);
    else if (name == "SubInvoiceLine") {
      // One item is added per SubInvoiceLine, even if it has no Item child. Several Item children
      // would be read into this same item, their descriptions accumulating.
      item& sub = l.SubLineItems.emplace_back();
      eachAlong(c, {"Item"}, [&](const xml_node& i) { readItem(i, sub); });
    } else if (name == "AllowanceCharge") {
      allowanceCharge& ac = l.Charges.emplace_back();
      textAt(c, {"ID"}, ac.ID);
      textAt(c, {"AllowanceChargeReason"}, ac.Reason);
      // The indicator stays text at this point. lineAdjustmentAmount gives it its meaning: "false"
      // subtracts the amount and other values add it.
      textAt(c, {"ChargeIndicator"}, ac.ChargeIndicator);
      amountAt(c, {"Amount"}, ac.Amount);
    } else if (name == "Price") {
      amountAt(c, {"PriceAmount"}, l.Price);
    } else if (name == "PricingReference") {
      // The new amount is added inside the lambda, once per AlternativeConditionPrice, so two
      // prices make two entries. One without a PriceAmount leaves a blank entry, which
      // firstAlternativePrice passes over.
      eachAlong(c, {"AlternativeConditionPrice"},
                [&](const xml_node& acp) { amountAt(acp, {"PriceAmount"}, l.AlternativePrices.emplace_back()); });
    } else if (name == "ItemPriceExtension") {
      amountAt(c, {"Amount"}, l.PriceExtension);
    }
  });
}

// Fills both the legal and the requested total. The two are kept apart in the document, and
// documentPreview picks one of them as a whole.
void readMonetaryTotal(const xml_node& n, monetaryTotal& t) {
  eachElement(n, [&](std::string_view name, const xml_node& c) {
    if (name == "LineExtensionAmount")
      readAmount(c, t.LineExtension);
    else if (name == "TaxExclusiveAmount")
      readAmount(c, t.TaxExclusive);
    else if (name == "TaxInclusiveAmount")
      readAmount(c, t.TaxInclusive);
    else if (name == "AllowanceTotalAmount")
      readAmount(c, t.Allowance);
    else if (name == "ChargeTotalAmount")
      readAmount(c, t.Charge);
    else if (name == "PrepaidAmount")
      readAmount(c, t.Prepaid);
    else if (name == "PayableRoundingAmount")
      readAmount(c, t.Rounding);
    else if (name == "PayableAmount")
      readAmount(c, t.Payable);
  });
}

void readDocumentReference(const xml_node& n, documentReference& r) {
  textAt(n, {"ID"}, r.ID);
  textAt(n, {"IssueDate"}, r.IssueDate);
  textAt(n, {"DocumentTypeCode"}, r.DocumentTypeCode);
}

// ReferenceID comes from the Response, DocumentID from the DocumentReference; they are separate
// fields and may differ. A repeated Description replaces the earlier one, while the notes are all
// collected.
void readDocumentResponse(const xml_node& n, documentResponse& r) {
  eachElement(n, [&](std::string_view name, const xml_node& c) {
    if (name == "Response") {
      eachElement(c, [&](std::string_view rn, const xml_node& rc) {
        if (rn == "ReferenceID")
          r.ReferenceID = OwnText(rc);
        else if (rn == "ResponseCode")
          r.ResponseCode = OwnText(rc);
        else if (rn == "Description")
          r.Description = OwnText(rc);
        else if (rn == "Note")
          r.Notes.push_back(OwnText(rc));
      });
    } else if (name == "DocumentReference") {
      textAt(c, {"ID"}, r.DocumentID);
      textAt(c, {"DocumentTypeCode"}, r.DocumentTypeCode);
    } else if (name == "RecipientParty") {
      readCDRParty(c, r.Recipient);
    }
  });
}

// The root name is recorded but not checked, so a document with another root still decodes, with
// the elements it shares. Parse relies on this: it learns the root name and the ID of a Retention
// or Perception from here before it dispatches.
void readUBL(const xml_node& root, ublDocument& d) {
  d.RootName = std::string(xmldoc::LocalName(root));
  const xmldoc::AdditionalInformation info = xmldoc::ReadAdditionalInformation(root);
  // The bases are taken in the order of kAdditionalBases, not of the voucher, and an identifier
  // the voucher lacks adds nothing. The amounts stay as text so that taxBreakdown can show one
  // that does not read as it was written.
  for (const auto& [id, scheme] : xmldoc::kAdditionalBases)
    if (const xmldoc::AdditionalTotal* t = info.Total(id)) d.ExtensionBases.emplace_back(scheme, t->Payable);
  eachElement(root, [&](std::string_view name, const xml_node& c) {
    if (name == "ID")
      d.ID = OwnText(c);
    else if (name == "IssueDate")
      d.IssueDate = OwnText(c);
    else if (name == "IssueTime")
      d.IssueTime = OwnText(c);
    else if (name == "DueDate")
      d.DueDate = OwnText(c);
    else if (name == "InvoiceTypeCode")
      readCodeValue(c, d.InvoiceTypeCode);
    else if (name == "DocumentCurrencyCode")
      d.DocumentCurrencyCode = OwnText(c);
    else if (name == "Note")
      d.Notes.push_back(OwnText(c));
    else if (name == "AccountingSupplierParty")
      readRole(c, d.Supplier);
    else if (name == "AccountingCustomerParty")
      readRole(c, d.Customer);
    else if (name == "InvoiceLine")
      readLine(c, d.InvoiceLines.emplace_back());
    else if (name == "CreditNoteLine")
      readLine(c, d.CreditLines.emplace_back());
    else if (name == "DebitNoteLine")
      readLine(c, d.DebitLines.emplace_back());
    else if (name == "TaxTotal")
      readTaxTotal(c, d.TaxTotals.emplace_back());
    else if (name == "LegalMonetaryTotal")
      readMonetaryTotal(c, d.LegalTotal);
    else if (name == "RequestedMonetaryTotal")
      readMonetaryTotal(c, d.RequestedTotal);
    else if (name == "BillingReference") {
      // The invoice reference and the general one are stored separately because documentPreview
      // prefers the first, field by field.
      billingReference& b = d.BillingReferences.emplace_back();
      eachAlong(c, {"InvoiceDocumentReference"}, [&](const xml_node& r) { readDocumentReference(r, b.Invoice); });
      eachAlong(c, {"DocumentReference"}, [&](const xml_node& r) { readDocumentReference(r, b.Other); });
    } else if (name == "DiscrepancyResponse") {
      discrepancy& x = d.Discrepancies.emplace_back();
      textAt(c, {"ReferenceID"}, x.ReferenceID);
      textAt(c, {"ResponseCode"}, x.ResponseCode);
      textAt(c, {"Description"}, x.Description);
    } else if (name == "SenderParty") {
      readCDRParty(c, d.Sender);
    } else if (name == "ReceiverParty") {
      readCDRParty(c, d.Receiver);
    } else if (name == "DocumentResponse") {
      readDocumentResponse(c, d.DocumentResponses.emplace_back());
    } else if (name == "PaymentTerms") {
      paymentTerm& t = d.PaymentTerms.emplace_back();
      textAt(c, {"ID"}, t.ID);
      textAt(c, {"PaymentMeansID"}, t.PaymentMeansID);
      amountAt(c, {"Amount"}, t.Amount);
      textAt(c, {"PaymentPercent"}, t.PaymentPercent);
      textAt(c, {"PaymentDueDate"}, t.PaymentDueDate);
    } else if (name == "PaymentMeans") {
      // The account is matched to its detraction by the ID read here: paymentSummary ignores means
      // whose ID is not "Detraccion".
      paymentMeans& m = d.PaymentMeans.emplace_back();
      textAt(c, {"ID"}, m.ID);
      textAt(c, {"PaymentMeansCode"}, m.PaymentMeansCode);
      textAt(c, {"PayeeFinancialAccount", "ID"}, m.AccountID);
    }
  });
}

// Serves both retention and perception references. Only the information block that is present
// fills its fields; the others stay empty. With several Payment children, the later values replace
// the earlier.
void readWithholdingReference(const xml_node& n, withholdingReference& r) {
  eachElement(n, [&](std::string_view name, const xml_node& c) {
    if (name == "ID") {
      readCodeValue(c, r.ID);
    } else if (name == "IssueDate") {
      r.IssueDate = OwnText(c);
    } else if (name == "TotalInvoiceAmount") {
      readAmount(c, r.TotalInvoiceAmount);
    } else if (name == "Payment") {
      textAt(c, {"ID"}, r.PaymentID);
      amountAt(c, {"PaidAmount"}, r.PaidAmount);
    } else if (name == "SUNATRetentionInformation") {
      amountAt(c, {"SUNATRetentionAmount"}, r.RetentionAmount);
      amountAt(c, {"SUNATNetTotalPaid"}, r.NetTotalPaid);
      textAt(c, {"SUNATRetentionDate"}, r.RetentionDate);
    } else if (name == "SUNATPerceptionInformation") {
      amountAt(c, {"SUNATPerceptionAmount"}, r.PerceptionAmount);
      amountAt(c, {"SUNATNetTotalCashed"}, r.NetTotalCashed);
      textAt(c, {"SUNATPerceptionDate"}, r.PerceptionDate);
    }
  });
}

// The agent and the receiver carry their party data on the element itself, so readParty is called
// directly, without the Party level that readRole expects. The percentage belongs to the whole
// document and not to a single reference.
void readWithholding(const xml_node& root, withholdingDocument& d) {
  d.RootName = std::string(xmldoc::LocalName(root));
  eachElement(root, [&](std::string_view name, const xml_node& c) {
    if (name == "ID")
      d.ID = OwnText(c);
    else if (name == "IssueDate")
      d.IssueDate = OwnText(c);
    else if (name == "AgentParty")
      readParty(c, d.Agent);
    else if (name == "ReceiverParty")
      readParty(c, d.Receiver);
    else if (name == "SUNATRetentionPercent")
      d.RetentionPercent = OwnText(c);
    else if (name == "SUNATPerceptionPercent")
      d.PerceptionPercent = OwnText(c);
    else if (name == "SUNATTotalPaid")
      readAmount(c, d.TotalPaid);
    else if (name == "SUNATTotalRetention")
      readAmount(c, d.TotalRetention);
    else if (name == "SUNATTotalCashed")
      readAmount(c, d.TotalCashed);
    else if (name == "SUNATTotalPerception")
      readAmount(c, d.TotalPerception);
    else if (name == "SUNATRetentionDocumentReference")
      readWithholdingReference(c, d.RetentionReferences.emplace_back());
    else if (name == "SUNATPerceptionDocumentReference")
      readWithholdingReference(c, d.PerceptionReferences.emplace_back());
  });
}

// A failed load returns its error before any reader runs. The nodes passed to read belong to doc,
// which ends with this function, so a reader must copy texts into out and must not keep nodes or
// views.
template <class Doc, class Reader>
base::Result<Doc> decode(std::string_view data, Reader read) {
  QV_ASSIGN_OR_RETURN(auto doc, xmldoc::Load(data));
  Doc out;
  read(xmldoc::Root(doc), out);
  return out;
}

}  // namespace

base::Result<ublDocument> decodeUBL(std::string_view data) { return decode<ublDocument>(data, readUBL); }

base::Result<withholdingDocument> decodeWithholding(std::string_view data) {
  return decode<withholdingDocument>(data, readWithholding);
}

}  // namespace qv::xmlpreview
