// The encoding normalisation every reading starts with, the preview of
// SUNAT's receipt (CDR) and the previews of retention and perception
// documents.

#include "base/strings.h"
#include "xmldoc/xmldoc.h"
#include "xmlpreview/internal.h"

namespace qv::xmlpreview {

base::Result<std::string> normalizeEncoding(std::string_view data) { return xmldoc::NormalizeUTF16(data); }

// Decoded by its declaration with the same table the reader uses, so an
// ISO-8859-1 voucher reads the same here as in the preview; the declaration
// then names UTF-8, so a saved copy is read as what it now is.
base::Result<std::string> NormalizeSource(std::string_view data) { return xmldoc::SourceText(data); }

// Exactly "0" is the only code that means acceptance, and then the notes decide the wording. They
// must arrive with blank ones already removed, since a single blank entry would report
// observations. "98" ends as PROCESADO and an empty code as SIN ESTADO.
std::string cdrResponseStatus(std::string_view code, const std::vector<std::string>& notes) {
  std::string_view c = base::TrimSpace(code);
  if (c == "0") return notes.empty() ? "ACEPTADO" : "ACEPTADO CON OBSERVACIONES";
  // Just the first character counts, so "2017" and a bare "2" are both rejections.
  if (c.starts_with('2') || c.starts_with('3')) return "RECHAZADO";
  if (c.starts_with('4')) return "OBSERVADO";
  if (!c.empty()) return "PROCESADO";
  return "SIN ESTADO";
}

// The nested party is chosen as soon as one of these four lists has an entry, even one with blank
// text. An address alone does not select it; the identity then comes from the party's own
// elements.
Party previewCDRParty(const cdrParty& p) {
  const party& n = p.Nested;
  if (!n.TaxSchemes.empty() || !n.Identifications.empty() || !n.LegalEntities.empty() || !n.Names.empty()) {
    return previewParty(n);
  }
  return partyIdentity(p.Own);  // never an address
}

Preview applicationResponsePreview(const ublDocument& doc) {
  // A CDR without responses runs through the same steps with this empty one, which yields no
  // reference and the status SIN ESTADO. It is static because r refers to it.
  static const documentResponse kNone;
  const documentResponse& r = doc.DocumentResponses.empty() ? kNone : doc.DocumentResponses.front();
  Preview p;
  p.Reference = firstNonEmpty({r.DocumentID, r.ReferenceID});
  p.Customer = previewCDRParty(doc.Receiver);
  // The recipient replaces the receiver as a whole, and only when the receiver has neither RUC nor
  // name.
  if (p.Customer.RUC.empty() && p.Customer.Name.empty()) p.Customer = previewCDRParty(r.Recipient);
  p.ResponseCode = base::Trim(r.ResponseCode);
  p.ResponseMessage = base::Trim(r.Description);
  p.Reason = p.ResponseMessage;
  // A copy, because doc is const; root notes go before those of the response.
  std::vector<std::string> notes = doc.Notes;
  notes.insert(notes.end(), r.Notes.begin(), r.Notes.end());
  p.Notes = cleanStrings(notes);
  p.DocumentTypeCode = base::Trim(r.DocumentTypeCode);
  p.Number = base::Trim(doc.ID);
  p.IssueDate = base::Trim(doc.IssueDate);
  p.IssueTime = base::Trim(doc.IssueTime);
  p.Supplier = previewCDRParty(doc.Sender);
  // Needs ResponseCode and Notes filled in above: the cleaned notes, not the raw ones, choose
  // between the two accepted wordings.
  p.ResponseStatus = cdrResponseStatus(p.ResponseCode, p.Notes);
  p.Kind = "cdr";
  p.Family = "cdr";
  p.DocumentType = "Constancia de recepción SUNAT";
  return p;
}

base::Result<Preview> withholdingPreview(std::string_view data, std::string_view root) {
  auto decoded = decodeWithholding(data);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "interpretando comprobante de retención o percepción"));
  const withholdingDocument& d = *decoded;
  // Any other root takes the perception side of every choice below.
  const bool retention = root == "Retention";

  Preview p;
  p.DocumentType = retention ? "Comprobante de retención" : "Comprobante de percepción";
  p.DocumentTypeCode = retention ? "20" : "40";
  const std::string rate = base::Trim(retention ? d.RetentionPercent : d.PerceptionPercent);
  const auto& refs = retention ? d.RetentionReferences : d.PerceptionReferences;
  const amount& operation = retention ? d.TotalPaid : d.TotalCashed;
  const amount& adjustment = retention ? d.TotalRetention : d.TotalPerception;

  p.Currency = firstNonEmpty({operation.CurrencyID, adjustment.CurrencyID});
  for (const auto& ref : refs) {
    const amount& adj = retention ? ref.RetentionAmount : ref.PerceptionAmount;
    const amount& net = retention ? ref.NetTotalPaid : ref.NetTotalCashed;
    RelatedDocument r;
    r.Number = base::Trim(ref.ID.Text);
    r.DocumentTypeCode = normalizeDocumentCode(ref.ID.SchemeID);
    r.DocumentType = documentType("Invoice", r.DocumentTypeCode);
    r.IssueDate = base::Trim(ref.IssueDate);
    r.InvoiceAmount = base::Trim(ref.TotalInvoiceAmount.Text);
    r.PaymentID = base::Trim(ref.PaymentID);
    r.PaidAmount = base::Trim(ref.PaidAmount.Text);
    // The rate is stated once for the document, so each row repeats the same text.
    r.Rate = rate;
    r.AdjustmentAmount = base::Trim(adj.Text);
    r.NetAmount = base::Trim(net.Text);
    r.AdjustmentDate = base::Trim(retention ? ref.RetentionDate : ref.PerceptionDate);
    r.Currency =
        firstNonEmpty({ref.TotalInvoiceAmount.CurrencyID, ref.PaidAmount.CurrencyID, adj.CurrencyID, net.CurrencyID});
    // Totals without a currency borrow the first one found among the rows. This has to read r
    // before it is moved from below.
    if (p.Currency.empty()) p.Currency = r.Currency;
    p.RelatedDocuments.push_back(std::move(r));
  }
  p.Kind = "withholding";
  p.Family = base::ToLowerASCII(root);
  p.Number = base::Trim(d.ID);
  p.IssueDate = base::Trim(d.IssueDate);
  p.Supplier = previewParty(d.Agent);
  p.Customer = previewParty(d.Receiver);
  p.Totals.LineExtension = base::Trim(operation.Text);
  p.Totals.Tax = base::Trim(adjustment.Text);
  // The same figure as LineExtension, the total paid or cashed; the retention or perception itself
  // is kept apart in Tax.
  p.Totals.Payable = base::Trim(operation.Text);
  return p;
}

}  // namespace qv::xmlpreview
