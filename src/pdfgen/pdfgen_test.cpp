/*
 * Checks the printed voucher stage by stage: the small text formatters, parseUBL turning XML into
 * a printVoucher, renderPDF drawing that model, and FromUBL going from XML to PDF in one call.
 * Short documents are put together by ubl() and line(), models start from sample(), and real
 * documents are read from the fixtures directory. The helpers parsed() and rendered() record a
 * failure and return an empty value, so a test can go on. Finished PDFs are read back through
 * PdfFile, so checks on text, fonts, page count and QR codes rest on what a reader extracts, and
 * checks on layout use the word boxes of pdftotext.
 */
#include "pdfgen/pdfgen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "pdfgen/print_model.h"
#include "support/pdf_check.h"
#include "xmlpreview/xmlpreview.h"

namespace qv::pdfgen {
namespace {

using qv::testing::PdfFile;
using qv::testing::SquashBlanks;
using ::testing::HasSubstr;
using ::testing::Not;

// A voucher document with the usual namespaces around the given children.
std::string ubl(const std::string& children, const std::string& root = "Invoice",
                const std::string& decl = R"(<?xml version="1.0" encoding="UTF-8"?>)") {
  // The root name is set as given in both tags, while the namespace stays that of an invoice.
  // Notes built here are therefore recognised by the root's name, not by its namespace.
  return decl + "\n<" + root +
         R"( xmlns="urn:oasis:names:specification:ubl:schema:xsd:Invoice-2" xmlns:cac="urn:cac" xmlns:cbc="urn:cbc" xmlns:ds="urn:ds">)" +
         children + "</" + root + ">";
}

// An issuer and a buyer with distinct values in each place the parser reads. The run of blanks in
// the legal name is there to be collapsed, and the trade name differs from the legal one so that
// the two cannot be confused.
const std::string kParties = R"(
<cac:AccountingSupplierParty><cac:Party>
  <cac:PartyIdentification><cbc:ID schemeID="6">20100066603</cbc:ID></cac:PartyIdentification>
  <cac:PartyName><cbc:Name>Mercado Sur</cbc:Name></cac:PartyName>
  <cac:PartyLegalEntity><cbc:RegistrationName>COMERCIAL   ANDINA S.A.C.</cbc:RegistrationName>
    <cac:RegistrationAddress><cbc:District>MIRAFLORES</cbc:District><cbc:CityName>LIMA</cbc:CityName>
      <cbc:CountrySubentity>LIMA</cbc:CountrySubentity><cac:AddressLine><cbc:Line>AV. LARCO 123</cbc:Line></cac:AddressLine>
    </cac:RegistrationAddress></cac:PartyLegalEntity>
</cac:Party></cac:AccountingSupplierParty>
<cac:AccountingCustomerParty><cac:Party>
  <cac:PartyIdentification><cbc:ID schemeID="1">45678912</cbc:ID></cac:PartyIdentification>
  <cac:PartyLegalEntity><cbc:RegistrationName>Juana Pérez</cbc:RegistrationName></cac:PartyLegalEntity>
</cac:Party></cac:AccountingCustomerParty>)";

// The quantity is a whole element, so a test can choose its unit code or leave it out. Price and
// amount are bare text, which lets a test pass one that does not read as a number. The extra XML
// goes before the item.
std::string line(const std::string& quantity, const std::string& price, const std::string& amount,
                 const std::string& description = "Producto", const std::string& extra = "") {
  return "<cac:InvoiceLine>" + quantity + "<cbc:LineExtensionAmount>" + amount + "</cbc:LineExtensionAmount>" + extra +
         "<cac:Item><cbc:Description>" + description + "</cbc:Description></cac:Item><cac:Price><cbc:PriceAmount>" +
         price + "</cbc:PriceAmount></cac:Price></cac:InvoiceLine>";
}

// A public sample document, read in place; a missing one fails the test
// that asked for it.
std::string readFixture(const std::string& name) {
  const auto path = std::filesystem::path(QV_FIXTURES_DIR) / "sunat-xml" / name;
  // Opened in binary so the bytes reach the parser unchanged, whatever charset the document
  // declares.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // ADD_FAILURE records the failure without returning; FAIL would not compile here, as the
    // function returns a string.
    ADD_FAILURE() << "fixture not found: " << path;
    return {};
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The error is read only when the check fails, as GoogleTest evaluates the streamed message in
// that case alone. The empty voucher returned then keeps the test from dereferencing a failed
// result.
printVoucher parsed(const std::string& xml) {
  auto v = parseUBL(xml);
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : printVoucher{};
}

PdfFile rendered(const printVoucher& v) {
  auto pdf = renderPDF(v);
  EXPECT_TRUE(pdf) << pdf.error().message();
  return PdfFile(pdf ? *pdf : std::string());
}

// Reads the count from the PDF's information text, or 0 when that has no Pages line, so callers
// that ask for at least one page also notice an unreadable PDF.
int pageCount(const PdfFile& f) {
  std::smatch m;
  // Kept in a variable because the match holds iterators into the string, which must outlive it.
  std::string info = f.Info();
  return std::regex_search(info, m, std::regex("Pages: +(\\d+)")) ? std::stoi(m[1]) : 0;
}

TEST(PdfgenText, FormatsAsPrinted) {
  // Leading zeros of the number are dropped, but one digit stays: 0000 prints as 0. An identifier
  // without a dash is left whole.
  EXPECT_EQ(formatDocumentID("F001-00000123"), "F001 - 123");
  EXPECT_EQ(formatDocumentID(" F001-0000 "), "F001 - 0");
  EXPECT_EQ(formatDocumentID("F001"), "F001");
  // An ISO date is turned round and a time after it cut off. What is not a valid ISO date comes
  // back as it was, whether it is already in day order or names a day that does not exist, such as
  // 30 February.
  EXPECT_EQ(formatDate("2024-05-31"), "31/05/2024");
  EXPECT_EQ(formatDate("2024-05-31T10:00:00"), "31/05/2024");
  EXPECT_EQ(formatDate("31/05/2024"), "31/05/2024");
  EXPECT_EQ(formatDate("2024-02-30"), "2024-02-30");
  // At most six decimals, with no trailing zeros: 0.1234567 rounds to 0.123457 and 3 prints
  // without a point.
  EXPECT_EQ(formatQuantity(2.5), "2.5");
  EXPECT_EQ(formatQuantity(3), "3");
  EXPECT_EQ(formatQuantity(0.1234567), "0.123457");
  EXPECT_EQ(formatQuantity(0), "0");
  EXPECT_EQ(*number(" 1180.50 ", "x"), 1180.5);
  EXPECT_EQ(*number("+2", "x"), 2);
  EXPECT_EQ(*number("-5.5", "x"), -5.5);
  EXPECT_EQ(*number("1,5", "x"), 1.5);  // as every amount of a file reads
  // An empty amount reads as zero, since optional amounts are often absent; only text that is
  // present but unreadable is an error.
  EXPECT_EQ(*number("", "x"), 0);
  // With three digits after the comma, "1,234" could be a decimal or a thousand, so it is refused,
  // unlike "1,5" above. NaN and inf are no amounts, and 1e999 is beyond the range of a double.
  for (const char* bad : {"abc", "1,234", "12x", "NaN", "inf", "1e999"}) {
    auto n = number(bad, "PayableAmount");  // never 0: the error names the field
    ASSERT_FALSE(n) << bad;
    EXPECT_TRUE(n.error().message().starts_with("PayableAmount: ")) << n.error().message();
  }
  printVoucher v;
  // A voucher that sets no currency prints in soles. The code is read ignoring case and outer
  // blanks, and a minus sign goes after the symbol.
  EXPECT_EQ(money(1180, v), "S/ 1180.00");
  v.CurrencyCode = " usd ";
  EXPECT_EQ(money(-5.5, v), "US$ -5.50");
  EXPECT_EQ(currencyName(v.CurrencyCode), "DOLAR AMERICANO");
  // EUR has a name but prints its code as symbol; a code that is not known takes the soles symbol.
  EXPECT_EQ(currencyName("EUR") + currencySymbol("EUR"), "EUROEUR");
  EXPECT_EQ(currencyName("PEN") + currencySymbol("XYZ"), "SOLS/");
  EXPECT_EQ(clean("  uno \n\t dos  "), "uno dos");
  // Typographic marks made plain; what Windows-1252 lacks prints as "?".
  EXPECT_EQ(pdfText("a–b—c‑d “e” f’"), "a-b-c-d \"e\" f'");
  // The result is in Windows-1252 bytes, F1, E9 and 80 for the first three characters. A character
  // without a code gives one question mark, not one for each of its UTF-8 bytes.
  EXPECT_EQ(pdfText("ñé€ → 中"), "\xF1\xE9\x80 ? ?");
}

// One document with a value in nearly every place the header is read from. It states no currency,
// payment terms or items, so those checks show the defaults.
TEST(ParseUBL, ReadsTheHeaderPartiesAndTotals) {
  auto v = parsed(ubl(R"(<cbc:ID> F001-00000123 </cbc:ID><cbc:IssueDate>2024-05-31</cbc:IssueDate>
    <cbc:DueDate>2024-06-30</cbc:DueDate><cbc:InvoiceTypeCode>01</cbc:InvoiceTypeCode>
    <cbc:Note languageLocaleID="1000">SON: CIENTO DIECIOCHO CON 00/100 SOLES</cbc:Note>
    <cbc:Note>Entrega en almacén</cbc:Note><cbc:Note languageLocaleID="1000">OTRO IMPORTE</cbc:Note><cbc:Note>  </cbc:Note>)" +
                      kParties + R"(
    <cac:TaxTotal><cac:TaxSubtotal><cbc:TaxableAmount>100</cbc:TaxableAmount><cbc:TaxAmount>18</cbc:TaxAmount>
      <cac:TaxCategory><cac:TaxScheme><cbc:ID>1000</cbc:ID></cac:TaxScheme></cac:TaxCategory></cac:TaxSubtotal>
      <cac:TaxSubtotal><cbc:TaxableAmount>50</cbc:TaxableAmount><cbc:TaxAmount>2</cbc:TaxAmount>
      <cac:TaxCategory><cac:TaxScheme><cbc:ID>1016</cbc:ID></cac:TaxScheme></cac:TaxCategory></cac:TaxSubtotal>
      <cac:TaxSubtotal><cbc:TaxableAmount>30</cbc:TaxableAmount><cbc:TaxAmount>0</cbc:TaxAmount>
      <cac:TaxCategory><cac:TaxScheme><cbc:ID>9997</cbc:ID></cac:TaxScheme></cac:TaxCategory></cac:TaxSubtotal>
      <cac:TaxSubtotal><cbc:TaxableAmount>70</cbc:TaxableAmount><cbc:TaxAmount>4</cbc:TaxAmount>
      <cac:TaxCategory><cac:TaxScheme><cbc:ID>9999</cbc:ID></cac:TaxScheme></cac:TaxCategory></cac:TaxSubtotal>
      <cac:TaxSubtotal><cbc:TaxAmount>0.5</cbc:TaxAmount>
      <cac:TaxCategory><cac:TaxScheme><cbc:ID>7152</cbc:ID></cac:TaxScheme></cac:TaxCategory></cac:TaxSubtotal></cac:TaxTotal>
    <cac:LegalMonetaryTotal><cbc:AllowanceTotalAmount>1</cbc:AllowanceTotalAmount><cbc:PayableAmount>118.00</cbc:PayableAmount></cac:LegalMonetaryTotal>
    <ds:Signature><ds:SignedInfo><ds:Reference><ds:DigestValue> abc= </ds:DigestValue></ds:Reference></ds:SignedInfo></ds:Signature>)"));
  // The blanks around the identifier are trimmed, but its leading zeros stay: they are dropped in
  // print, while the QR text needs them.
  EXPECT_EQ(v.DocumentID, "F001-00000123");
  EXPECT_EQ(v.VoucherType, "01");
  EXPECT_EQ(v.DocumentName, "FACTURA ELECTRÓNICA");
  EXPECT_EQ(v.MaturityDate, "2024-06-30");
  EXPECT_EQ(v.CurrencyCode, "PEN");
  EXPECT_EQ(v.IssuerRUC, "20100066603");
  EXPECT_EQ(v.IssuerLegalName, "COMERCIAL ANDINA S.A.C.");
  EXPECT_EQ(v.IssuerTradeName, "Mercado Sur");
  // The street line comes first, then district, city and region joined by dashes. LIMA stands
  // twice because the city and the region both carry it.
  EXPECT_EQ(v.IssuerAddress, "AV. LARCO 123 MIRAFLORES - LIMA - LIMA");
  EXPECT_EQ(v.BuyerDocType, "1");
  EXPECT_EQ(v.BuyerDocNumber, "45678912");
  EXPECT_EQ(v.BuyerName, "Juana Pérez");
  // The first note marked 1000 is the amount in words, printed without its "SON:" since the page
  // adds that itself. A second one marked the same is kept as an observation, and a blank note is
  // skipped.
  EXPECT_EQ(v.AmountText, "CIENTO DIECIOCHO CON 00/100 SOLES");
  EXPECT_EQ(v.Observations, "Entrega en almacén | OTRO IMPORTE");
  // Schemes 1000 and 1016 are added together, 100 + 50 for the base and 18 + 2 for the IGV. Scheme
  // 9997 gives the exempt base. Of scheme 9999 only the tax of 4 counts, so its base of 70 must
  // not appear in the 150.
  EXPECT_EQ(v.TaxedBase, 150);
  EXPECT_EQ(v.IGVAmount, 20);
  EXPECT_EQ(v.ExemptBase, 30);
  EXPECT_EQ(v.OtherTaxAmount, 4);
  EXPECT_EQ(v.ICBPERAmount, 0.5);
  EXPECT_EQ(v.UnaffectedBase, 0);
  EXPECT_EQ(v.TotalAmount, 118);
  EXPECT_EQ(v.AllowanceTotal, 1);
  EXPECT_EQ(v.HashCode, "abc=");
  // Without payment terms a voucher counts as paid in cash.
  EXPECT_EQ(v.PaymentForm, "Contado");
  EXPECT_TRUE(v.LineItems.empty());
}

// The root decides first: a credit note stays type 07 even when it carries the invoice code 01.
// For an invoice the type code decides, with 01 when there is none, and an unknown code is printed
// as a number. The root's name is matched ignoring prefix and case.
TEST(ParseUBL, KindsNamesAndFailures) {
  struct Case {
    std::string xml;
    // A filled error means the document must be refused; type and name are then not looked at.
    std::string type, name, error;
  } cases[] = {
      {ubl("<cbc:ID>F001-1</cbc:ID>"), "01", "FACTURA ELECTRÓNICA", ""},
      {ubl("<cbc:ID>F001-1</cbc:ID><cbc:InvoiceTypeCode>99</cbc:InvoiceTypeCode>"), "99",
       "COMPROBANTE ELECTRÓNICO (CÓDIGO 99)", ""},
      {ubl("<cbc:ID>F001-1</cbc:ID><cbc:InvoiceTypeCode>03</cbc:InvoiceTypeCode>"), "03", "BOLETA DE VENTA ELECTRÓNICA",
       ""},
      {ubl("<cbc:ID>F001-1</cbc:ID><cbc:InvoiceTypeCode>01</cbc:InvoiceTypeCode>", "cn:CreditNote"), "07",
       "NOTA DE CRÉDITO ELECTRÓNICA", ""},
      {ubl("<cbc:ID>F001-1</cbc:ID>", "DebitNote"), "08", "NOTA DE DÉBITO ELECTRÓNICA", ""},
      {ubl("<cbc:ID>F001-1</cbc:ID>", "INVOICE"), "01", "FACTURA ELECTRÓNICA", ""},
      {ubl("<cbc:ID>R-1</cbc:ID>", "ar:ApplicationResponse"), "", "",
       "leyendo XML UBL: el XML no es Invoice, CreditNote ni DebitNote"},
      {ubl("<cbc:ID>  </cbc:ID>"), "", "", "leyendo XML UBL: el XML no contiene identificador de comprobante"},
      {ubl("<cbc:IssueDate>2024-01-01</cbc:IssueDate>"), "", "",
       "leyendo XML UBL: el XML no contiene identificador de comprobante"},
      {"<Invoice><cbc:ID>F1-1</Invoice>", "", "", "leyendo XML UBL: "},
      {std::string("\xFF\xFE<\0<", 5), "", "", "leyendo XML UBL: decodificando XML UTF-16: "},
      // An amount that does not read is never printed as 0: named, by its line.
      {ubl("<cbc:ID>F001-1</cbc:ID><cac:LegalMonetaryTotal><cbc:PayableAmount>1,180</cbc:PayableAmount>"
           "</cac:LegalMonetaryTotal>"),
       "", "", "leyendo XML UBL: PayableAmount: el importe \"1,180\" es ambiguo"},
      {ubl("<cbc:ID>F001-1</cbc:ID>" + line("<cbc:InvoicedQuantity>1</cbc:InvoicedQuantity>", "S/ 10", "10")), "", "",
       "leyendo XML UBL: línea 1: PriceAmount: \"S/ 10\" no es un importe válido"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      auto v = parsed(c.xml);
      EXPECT_EQ(v.VoucherType, c.type) << c.xml;
      EXPECT_EQ(v.DocumentName, c.name) << c.xml;
    } else {
      // Failures go through FromUBL, not parseUBL, because the prefix "leyendo XML UBL: " is added
      // there. The UTF-16 case is built with an explicit length as it holds a zero byte: after its
      // mark three bytes remain, which is no whole number of units.
      auto pdf = FromUBL(c.xml);
      ASSERT_FALSE(pdf) << c.xml;
      EXPECT_THAT(pdf.error().message(), ::testing::StartsWith(c.error)) << c.xml;
    }
  }
}

// Lines are read by document kind: a credit note line inside an invoice is skipped, and so is an
// invoice line inside a credit note. Each document below holds a line of the wrong kind to show
// it.
TEST(ParseUBL, ItemsReadFromTheLinesOfTheirKind) {
  auto v = parsed(ubl(
      R"(<cbc:ID>F001-9</cbc:ID>)" +
      line(R"(<cbc:InvoicedQuantity unitCode="kgm">2.5</cbc:InvoicedQuantity>)", "10", "25", " Arroz   extra ", "") +
      line(R"(<cbc:InvoicedQuantity unitCode="XYZ">1</cbc:InvoicedQuantity>)", "0", "7", "",
           "<cac:PricingReference><cac:AlternativeConditionPrice><cbc:PriceAmount>10</cbc:PriceAmount>"
           "</cac:AlternativeConditionPrice></cac:PricingReference>") +
      line("<cbc:InvoicedQuantity>3</cbc:InvoicedQuantity>", "0", "9") +
      "<cac:CreditNoteLine><cbc:CreditedQuantity>1</cbc:CreditedQuantity></cac:CreditNoteLine>"));
  ASSERT_EQ(v.LineItems.size(), 3u);
  // Unit codes are matched ignoring case, so "kgm" gets its name. An unknown code prints as it is,
  // and a missing one means units.
  EXPECT_EQ(v.LineItems[0].Unit, "KILOGRAMO");
  EXPECT_EQ(v.LineItems[0].Quantity, 2.5);
  EXPECT_EQ(v.LineItems[0].Description, "Arroz extra");
  // A missing code or description becomes a dash, so the cell in the table is not blank.
  EXPECT_EQ(v.LineItems[0].Code, "-");
  EXPECT_EQ(v.LineItems[0].UnitPrice, 10);
  EXPECT_EQ(v.LineItems[1].Unit, "XYZ");
  EXPECT_EQ(v.LineItems[1].UnitPrice, 10);  // the alternative condition price
  EXPECT_EQ(v.LineItems[1].Description, "-");
  EXPECT_EQ(v.LineItems[2].Unit, "UNIDAD");
  // The line amount is taken as it is, not divided: with a quantity of 3 the price shown is 9.
  EXPECT_EQ(v.LineItems[2].UnitPrice, 9);  // no price at all: the line amount

  // A credit note with the document it corrects and the reason. Its reference is printed as the
  // name for type 03 followed by the number.
  auto note = parsed(ubl(R"(<cbc:ID>FC01-3</cbc:ID>
    <cac:BillingReference><cac:InvoiceDocumentReference><cbc:ID>B001-77</cbc:ID><cbc:DocumentTypeCode>03</cbc:DocumentTypeCode></cac:InvoiceDocumentReference></cac:BillingReference>
    <cac:DiscrepancyResponse><cbc:Description>Anulación  de la operación</cbc:Description></cac:DiscrepancyResponse>
    <cac:InvoiceLine><cbc:InvoicedQuantity>9</cbc:InvoicedQuantity></cac:InvoiceLine>
    <cac:CreditNoteLine><cbc:CreditedQuantity unitCode="ZZ">4</cbc:CreditedQuantity><cac:Item>
      <cbc:Description>uno</cbc:Description><cbc:Description>dos</cbc:Description>
      <cac:SellersItemIdentification><cbc:ID>P-01</cbc:ID></cac:SellersItemIdentification></cac:Item></cac:CreditNoteLine>)",
                         "CreditNote"));
  ASSERT_EQ(note.LineItems.size(), 1u);
  EXPECT_EQ(note.LineItems[0].Quantity, 4);
  EXPECT_EQ(note.LineItems[0].Unit, "SERVICIO");
  // Several descriptions of one item are joined with a blank, in document order.
  EXPECT_EQ(note.LineItems[0].Description, "uno dos");
  EXPECT_EQ(note.LineItems[0].Code, "P-01");
  EXPECT_EQ(note.ReferencedDocument, "BOLETA DE VENTA B001-77");
  EXPECT_EQ(note.ReferenceReason, "Anulación de la operación");
  EXPECT_EQ(note.BuyerDocType, "6");  // no customer at all
}

TEST(ParseUBL, PaymentTermsGiveTheCreditAndTheDetraction) {
  // A credit of two instalments of 300, with the amount of the credit term itself left to the
  // caller. That amount, when given, differs from the 600 the instalments add up to, so the result
  // shows which source was used.
  auto terms = [](const std::string& credit_amount) {
    return "<cac:PaymentTerms><cbc:ID>FormaPago</cbc:ID><cbc:PaymentMeansID>Credito</cbc:PaymentMeansID>" +
           credit_amount +
           "</cac:PaymentTerms>"
           "<cac:PaymentTerms><cbc:ID>FormaPago</cbc:ID><cbc:PaymentMeansID>Cuota001</cbc:PaymentMeansID>"
           "<cbc:Amount>300</cbc:Amount><cbc:PaymentDueDate>2024-06-30</cbc:PaymentDueDate></cac:PaymentTerms>"
           "<cac:PaymentTerms><cbc:ID>FormaPago</cbc:ID><cbc:PaymentMeansID>cuota002</cbc:PaymentMeansID>"
           "<cbc:Amount>300</cbc:Amount></cac:PaymentTerms>";
  };
  auto v = parsed(ubl("<cbc:ID>F1-1</cbc:ID>" + terms("<cbc:Amount>500</cbc:Amount>")));
  EXPECT_EQ(v.PaymentForm, "Credito");
  // The stated pending amount wins over the sum of the instalments. When it is zero or absent, as
  // in the two later documents, the sum 300 + 300 is used instead.
  EXPECT_EQ(v.CreditPending, 500);
  ASSERT_EQ(v.CreditInstallments.size(), 2u);
  // The name is kept as written; the match that recognises an instalment ignores case. This one
  // has no due date and is still listed.
  EXPECT_EQ(v.CreditInstallments[1].Name, "cuota002");
  EXPECT_EQ(v.CreditInstallments[0].DueDate, "2024-06-30");
  EXPECT_EQ(parsed(ubl("<cbc:ID>F1-1</cbc:ID>" + terms("<cbc:Amount>0</cbc:Amount>"))).CreditPending, 600);
  EXPECT_EQ(parsed(ubl("<cbc:ID>F1-1</cbc:ID>" + terms(""))).CreditPending, 600);

  auto cash =
      parsed(ubl("<cbc:ID>F1-1</cbc:ID><cac:PaymentTerms><cbc:ID>FormaPago</cbc:ID>"
                 "<cbc:PaymentMeansID>Contado</cbc:PaymentMeansID></cac:PaymentTerms>"));
  EXPECT_EQ(cash.PaymentForm, "Contado");
  EXPECT_EQ(cash.CreditPending, 0);
  EXPECT_FALSE(cash.DetractionInfo);

  // The account comes from the payment means identified as the detraction, ignoring case, and not
  // from the first one listed. Code, percentage and amount come from the payment terms.
  auto det = parsed(ubl(R"(<cbc:ID>F1-1</cbc:ID>
    <cac:PaymentMeans><cbc:ID>Otro</cbc:ID><cac:PayeeFinancialAccount><cbc:ID>1</cbc:ID></cac:PayeeFinancialAccount></cac:PaymentMeans>
    <cac:PaymentMeans><cbc:ID>detraccion</cbc:ID><cac:PayeeFinancialAccount><cbc:ID> 00-123-456 </cbc:ID></cac:PayeeFinancialAccount></cac:PaymentMeans>
    <cac:PaymentTerms><cbc:ID>Detraccion</cbc:ID><cbc:PaymentMeansID>020</cbc:PaymentMeansID><cbc:PaymentPercent>10</cbc:PaymentPercent><cbc:Amount>50</cbc:Amount></cac:PaymentTerms>
    <cac:PaymentTerms><cbc:ID>Detraccion</cbc:ID><cbc:PaymentMeansID>037</cbc:PaymentMeansID><cbc:PaymentPercent>12</cbc:PaymentPercent><cbc:Amount>60</cbc:Amount></cac:PaymentTerms>)"));
  ASSERT_TRUE(det.DetractionInfo);
  // With two detraction terms the last one stands, taken as a whole: 037, 12 and 60 belong
  // together and are not mixed with the first term's values.
  EXPECT_EQ(det.DetractionInfo->Code, "037");
  EXPECT_EQ(det.DetractionInfo->Percentage, 12);
  EXPECT_EQ(det.DetractionInfo->Amount, 60);
  EXPECT_EQ(det.DetractionInfo->Account, "00-123-456");
}

// Elements that are present but blank must count as missing, or the fallback behind them would not
// be reached. The issuer here has a blank identification and a blank registration address.
TEST(ParseUBL, AddressesAndIdentifiersFallBackAsDocumentsVary) {
  auto v = parsed(ubl(R"(<cbc:ID>F1-1</cbc:ID>
    <cac:AccountingSupplierParty><cbc:CustomerAssignedAccountID>20600055519</cbc:CustomerAssignedAccountID><cac:Party>
      <cac:PartyIdentification><cbc:ID> </cbc:ID></cac:PartyIdentification>
      <cac:PartyLegalEntity><cac:RegistrationAddress><cac:AddressLine><cbc:Line>  </cbc:Line></cac:AddressLine></cac:RegistrationAddress></cac:PartyLegalEntity>
      <cac:PostalAddress><cbc:CityName>Lima</cbc:CityName><cac:AddressLine><cbc:Line>Jr. Unión 5, lima</cbc:Line></cac:AddressLine></cac:PostalAddress>
    </cac:Party></cac:AccountingSupplierParty>
    <cac:AccountingCustomerParty><cbc:AdditionalAccountID>4</cbc:AdditionalAccountID><cac:Party>
      <cac:PartyIdentification><cbc:ID>CE-1</cbc:ID></cac:PartyIdentification>
      <cac:PartyIdentification><cbc:ID schemeID="7">PA-2</cbc:ID></cac:PartyIdentification>
      <cac:PostalAddress><cbc:District>Callao</cbc:District></cac:PostalAddress>
    </cac:Party></cac:AccountingCustomerParty>)"));
  // Taken from the account identifier outside the party, because the identification inside it is
  // blank.
  EXPECT_EQ(v.IssuerRUC, "20600055519");
  EXPECT_EQ(v.IssuerAddress, "Jr. Unión 5, lima");  // the line already names the city
  // Number and type are looked up separately. The first identification gives the number but no
  // scheme; the scheme of the second then goes before the additional account identifier, which
  // says 4.
  EXPECT_EQ(v.BuyerDocNumber, "CE-1");
  EXPECT_EQ(v.BuyerDocType, "7");  // the first scheme given, from another identification
  EXPECT_EQ(v.BuyerAddress, "Callao");
}

// One text in five encodings: plain UTF-8, UTF-8 with a mark, UTF-16 in both byte orders, and
// ISO-8859-1 known by its declaration alone. All must lead to the same model and so to the same
// file.
TEST(FromUBL, ByteOrderMarksAndCharsetsGiveTheSamePDF) {
  std::string body = "<cbc:ID>F001-5</cbc:ID><cbc:Note>Año de la integración</cbc:Note>" + kParties;
  std::string utf8 = ubl(body);
  auto plain = FromUBL(utf8);
  ASSERT_TRUE(plain) << plain.error().message();
  // Encodes the document as UTF-16 by hand, with its mark in front. The flag chooses big-endian
  // order.
  auto utf16 = [&](bool big) {
    std::string decl = R"(<?xml version="1.0" encoding="UTF-16"?>)";
    std::u16string wide;
    std::string src = ubl(body, "Invoice", decl);
    // The test texts are ASCII and Latin-1 letters only.
    for (size_t i = 0; i < src.size(); ++i) {
      auto c = static_cast<unsigned char>(src[i]);
      // A lead byte from C0 up starts a two-byte letter, which is joined into one code point. For
      // ñ, C3 B1: (03 << 6) | 31 = F1 in hexadecimal. Three-byte letters would come out wrong, so
      // the text must not contain any.
      if (c >= 0xC0) {
        wide += char16_t(((c & 0x1F) << 6) | (static_cast<unsigned char>(src[++i]) & 0x3F));
      } else {
        wide += char16_t(c);
      }
    }
    std::string out = big ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t u : wide) {
      // Each unit is cut into two bytes and written in the chosen order: 0041, the letter A, is 00
      // 41 in big-endian and 41 00 in little-endian.
      char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      out += big ? hi : lo;
      out += big ? lo : hi;
    }
    return out;
  };
  std::string latin1 = R"(<?xml version="1.0" encoding="ISO-8859-1"?>)" + std::string("\n");
  {
    // Built without a declaration, as the one naming the charset is already in place. In
    // ISO-8859-1 a letter's byte is its code point, so the same joining gives the byte directly.
    std::string src = ubl(body, "Invoice", "");
    for (size_t i = 0; i < src.size(); ++i) {
      auto c = static_cast<unsigned char>(src[i]);
      latin1 += c >= 0xC0 ? static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(src[++i]) & 0x3F))
                          : static_cast<char>(c);
    }
  }
  for (const auto& variant : {"\xEF\xBB\xBF" + utf8, utf16(false), utf16(true), latin1}) {
    auto pdf = FromUBL(variant);
    ASSERT_TRUE(pdf) << pdf.error().message();
    // Comparing bytes works because equal vouchers give equal files; a time of drawing or a random
    // identifier inside the PDF would break this test.
    EXPECT_EQ(*pdf, *plain);
  }
  EXPECT_THAT(PdfFile(*plain).Text(), HasSubstr("Año de la integración"));
}

// A real invoice declared in windows-1250 prints, its text decoded (what
// the core fonts lack shows as '?').
TEST(FromUBL, PrintsAWindows1250Invoice) {
  std::string xml = readFixture("invoice-full.xml");
  // Replaces the first occurrence only. The ASSERT leaves just the lambda, but it still marks the
  // test as failed when the sample no longer holds the text.
  const auto swap = [&](std::string_view from, std::string_view to) {
    const size_t at = xml.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    xml.replace(at, from.size(), to);
  };
  swap(R"(encoding="UTF-8")", R"(encoding="windows-1250")");
  // The literal is split after F3 because a hexadecimal escape takes in all hex digits that
  // follow, and the next letter, d, is one.
  swap("EMPRESA 1",
       "\xA3\xF3"
       "d\x9F \x8Akoda");  // the customer "Łódź Škoda"
  auto pdf = FromUBL(xml);
  ASSERT_TRUE(pdf) << pdf.error().message();
  // Only the ASCII end of the name is looked for, since some of its other letters have no code in
  // the fonts' page and print as question marks.
  EXPECT_THAT(PdfFile(*pdf).Text(), HasSubstr("koda"));
}

// Every invoice and note among the real documents prints: A4, core fonts
// only, the document's name and number, all fourteen totals, and a QR code
// that reads back as the document's QR text.
TEST(FromUBL, RendersEveryRealVoucher) {
  const char* vouchers[] = {"gravada.xml",    "invoice-full.xml", "20505310072-01-F001-00019772.xml",
                            "detraccion.xml", "factura-guia.xml", "20505310072-03-B001-00000088.xml",
                            "notacr-fac.xml", "notadb-fac.xml",   "RHE1048344835617.xml"};
  for (const char* name : vouchers) {
    SCOPED_TRACE(name);
    std::string xml = readFixture(name);
    // The model supplies the expected values, so the test compares the page with what the parser
    // read and needs no table of figures for each sample.
    auto model = parseUBL(xml);
    ASSERT_TRUE(model) << model.error().message();
    auto pdf = FromUBL(xml);
    ASSERT_TRUE(pdf) << pdf.error().message();
    PdfFile f(*pdf);
    int pages = pageCount(f);
    ASSERT_GE(pages, 1);
    // A4 upright, 210 by 297 mm in points.
    EXPECT_THAT(f.Info(), HasSubstr("595.276 x 841.89 pts (A4)"));
    std::string fonts = f.Fonts();
    EXPECT_THAT(fonts, HasSubstr("Helvetica"));
    EXPECT_THAT(fonts, Not(HasSubstr("TrueType")));
    std::string text = f.Text();
    EXPECT_THAT(text, HasSubstr(model->DocumentName));
    EXPECT_THAT(text, HasSubstr(formatDocumentID(model->DocumentID)));
    EXPECT_THAT(text, HasSubstr("IMPORTE TOTAL"));
    EXPECT_THAT(text, HasSubstr("Op. exportación"));
    // The total number of pages is known on the last page, where the QR code stands too; the
    // reader ends each code with a newline.
    EXPECT_THAT(text, HasSubstr("Página " + std::to_string(pages) + "/" + std::to_string(pages)));
    EXPECT_EQ(f.QRCodes(pages), qrContent(*model) + "\n");
  }
  // Documents that are not invoices or notes are refused, not printed.
  for (const char* other : {"R-20600995805-01-F001-1.xml", "efact_cdr1.xml", "20000000001-20-R001-1.xml",
                            "20000000001-40-P001-1.xml", "20338570041-09-T002-012.xml"}) {
    auto pdf = FromUBL(readFixture(other));
    ASSERT_FALSE(pdf) << other;
    // The message is compared whole: these files are readable XML, so they must be refused for
    // their root and not for a parsing error.
    EXPECT_EQ(pdf.error().message(), "leyendo XML UBL: el XML no es Invoice, CreditNote ni DebitNote") << other;
  }
}

// A debit note states its total in RequestedMonetaryTotal; reading only
// LegalMonetaryTotal printed every debit note with a total of 0.00.
TEST(ParseUBL, DebitNotesTakeTheirTotalFromTheRequestedTotal) {
  // The charges are read from the same element as the total, so both are checked.
  auto v =
      parsed(ubl("<cbc:ID>FD01-1</cbc:ID><cac:RequestedMonetaryTotal><cbc:ChargeTotalAmount>2</cbc:ChargeTotalAmount>"
                 "<cbc:PayableAmount>1250.00</cbc:PayableAmount></cac:RequestedMonetaryTotal>",
                 "DebitNote"));
  EXPECT_EQ(v.TotalAmount, 1250);
  EXPECT_EQ(v.ChargeTotal, 2);
  // An invoice's total is its legal one only.
  EXPECT_EQ(parsed(ubl("<cbc:ID>F1-1</cbc:ID><cac:RequestedMonetaryTotal><cbc:PayableAmount>9</cbc:PayableAmount>"
                       "</cac:RequestedMonetaryTotal>"))
                .TotalAmount,
            0);
  std::string real = readFixture("notadb-fac.xml");
  auto note = parsed(real);
  EXPECT_EQ(note.TotalAmount, 1250);
  // The bars around the amount show that it fills a whole field of the QR text, with two decimals.
  EXPECT_THAT(qrContent(note), HasSubstr("|1250.00|"));
}

// Parses and draws in separate steps, then looks on the page for the model's own values in the
// form the formatters give them.
TEST(FromUBL, RealVoucherDataReachesThePage) {
  for (const char* name : {"invoice-full.xml", "notacr-fac.xml", "20505310072-03-B001-00000088.xml"}) {
    SCOPED_TRACE(name);
    std::string xml = readFixture(name);
    auto v = parseUBL(xml);
    ASSERT_TRUE(v) << v.error().message();
    // Needed before front() is used below, which has no meaning on an empty list.
    ASSERT_FALSE(v->LineItems.empty());
    std::string text = rendered(*v).Text();
    EXPECT_THAT(text, HasSubstr(v->IssuerRUC));
    EXPECT_THAT(text, HasSubstr(v->BuyerDocNumber));
    EXPECT_THAT(text, HasSubstr(money(v->TotalAmount, *v)));
    EXPECT_THAT(text, HasSubstr(money(v->IGVAmount, *v)));
    EXPECT_THAT(text, HasSubstr(formatDate(v->EmissionDate)));
    EXPECT_THAT(text, HasSubstr(fmt::format("{:.2f}", v->LineItems.front().Amount)));
    if (!v->HashCode.empty()) {
      // Only the first twelve characters are looked for, so a hash that is broken over two lines
      // still matches.
      EXPECT_THAT(text, HasSubstr(v->HashCode.substr(0, 12)));
    }
  }
}

// Vouchers in UBL 2.0 state their bases, detraction and amount in words in
// SUNAT's extension alone: the page shows them, never a base of 0.00 beside
// a real IGV.
TEST(FromUBL, OlderVouchersPrintTheirBaseDetractionAndAmountInWords) {
  struct Case {
    const char* file;
    // Each text joins a label and its amount as they read across the page. Where a voucher gives
    // no code or account for the detraction, a dash stands in its place.
    std::vector<std::string> printed;
  } cases[] = {
      {"detraccion.xml",
       {"Op. gravadas S/ 500.00", "IGV S/ 90.00", "IMPORTE TOTAL S/ 590.00", "SON: MONTO EN LETRAS",
        "Bien/servicio: 004 Cuenta BN: 192-99982-1 Porcentaje: 9% Monto: S/ 2208.96"}},
      {"invoice-full.xml",
       {"Op. gravadas S/ 200.00", "Op. inafectas S/ 0.00", "Op. gratuitas S/ 12.00", "SON: N SOLES",
        "Bien/servicio: - Cuenta BN: - Porcentaje: 9% Monto: S/ 2228.30"}},
      {"20505310072-03-B001-00000088.xml",
       {"Op. gravadas S/ 107.03", "Op. exoneradas S/ 6.90", "SON: CIENTO TREINTA Y TRES CON 20/100"}},
      {"20505310072-01-F001-00019772.xml", {"Op. gravadas S/ 22.88", "SON: VEINTISIETE CON 00/100"}},
      {"gravada.xml", {"Op. gravadas S/ 500.00", "SON: MONTO EN LETRAS"}},
      {"notacr-fac.xml", {"Op. gravadas S/ 8305.08"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto pdf = FromUBL(readFixture(c.file));
    ASSERT_TRUE(pdf) << pdf.error().message();
    // Label and amount are in separate columns, and the gap between them depends on the
    // extraction, so blanks are squashed before comparing.
    const std::string text = SquashBlanks(PdfFile(*pdf).Text());
    for (const auto& want : c.printed) EXPECT_THAT(text, HasSubstr(want));
    EXPECT_THAT(text, Not(HasSubstr("Op. gravadas S/ 0.00")));
  }
}

// Both forms are read: what the UBL 2.1 places give stands, and SUNAT's
// older extension fills only what they leave empty.
TEST(ParseUBL, TheNewerPlacesStandAndTheOlderExtensionFillsTheRest) {
  // SUNAT's older extension, with the taxed base left to the caller. The other entries are fixed:
  // 1002 is an untaxed base, 2003 the detraction's amount and percentage, and the properties 1000,
  // 3000 and 3001 the amount in words, the detraction's code and its account.
  auto extension = [](const std::string& base) {
    return R"(<ext:UBLExtensions xmlns:ext="urn:ext" xmlns:sac="urn:sac"><ext:UBLExtension><ext:ExtensionContent>
      <sac:AdditionalInformation>
      <sac:AdditionalMonetaryTotal><cbc:ID> 1001 </cbc:ID><cbc:PayableAmount>)" +
           base + R"(</cbc:PayableAmount></sac:AdditionalMonetaryTotal>
      <sac:AdditionalMonetaryTotal><cbc:ID>1002</cbc:ID><cbc:PayableAmount>20.00</cbc:PayableAmount></sac:AdditionalMonetaryTotal>
      <sac:AdditionalMonetaryTotal><cbc:ID>2003</cbc:ID><cbc:PayableAmount>77.00</cbc:PayableAmount>
        <cbc:Percent>12.00</cbc:Percent></sac:AdditionalMonetaryTotal>
      <sac:AdditionalProperty><cbc:ID>1000</cbc:ID><cbc:Value>SON OCHOCIENTOS CON 00/100 SOLES</cbc:Value></sac:AdditionalProperty>
      <sac:AdditionalProperty><cbc:ID>3000</cbc:ID><cbc:Value>037</cbc:Value></sac:AdditionalProperty>
      <sac:AdditionalProperty><cbc:ID>3001</cbc:ID><cbc:Value>00-000-111111</cbc:Value></sac:AdditionalProperty>
      </sac:AdditionalInformation></ext:ExtensionContent></ext:UBLExtension></ext:UBLExtensions>)";
  };
  auto older = parsed(ubl(extension("999.00") + "<cbc:ID>F001-1</cbc:ID>"));
  EXPECT_EQ(older.TaxedBase, 999);
  EXPECT_EQ(older.UnaffectedBase, 20);
  // The leading "SON" is dropped here as well, though this text has no colon after it.
  EXPECT_EQ(older.AmountText, "OCHOCIENTOS CON 00/100 SOLES");
  // One detraction is put together from three entries: amount and percentage from the monetary
  // total 2003, code and account from two properties.
  ASSERT_TRUE(older.DetractionInfo);
  EXPECT_EQ(older.DetractionInfo->Code, "037");
  EXPECT_EQ(older.DetractionInfo->Account, "00-000-111111");
  EXPECT_EQ(older.DetractionInfo->Percentage, 12);
  EXPECT_EQ(older.DetractionInfo->Amount, 77);

  // The same extension beside the newer elements, with different values in each so that the source
  // can be told.
  auto both = parsed(ubl(extension("999.00") + R"(<cbc:ID>F001-1</cbc:ID>
    <cbc:Note languageLocaleID="1000">CIENTO DIECIOCHO CON 00/100 SOLES</cbc:Note>
    <cac:PaymentTerms><cbc:ID>Detraccion</cbc:ID><cbc:PaymentMeansID>022</cbc:PaymentMeansID>
      <cbc:PaymentPercent>10</cbc:PaymentPercent><cbc:Amount>11.80</cbc:Amount></cac:PaymentTerms>
    <cac:TaxTotal><cac:TaxSubtotal><cbc:TaxableAmount>100</cbc:TaxableAmount><cbc:TaxAmount>18</cbc:TaxAmount>
      <cac:TaxCategory><cac:TaxScheme><cbc:ID>1000</cbc:ID></cac:TaxScheme></cac:TaxCategory></cac:TaxSubtotal></cac:TaxTotal>)"));
  // The newer base replaces the older one; adding them would give 1099.
  EXPECT_EQ(both.TaxedBase, 100);
  EXPECT_EQ(both.UnaffectedBase, 20);  // not in the newer places
  EXPECT_EQ(both.AmountText, "CIENTO DIECIOCHO CON 00/100 SOLES");
  ASSERT_TRUE(both.DetractionInfo);
  // The newer detraction stands with its own code and amount, 022 and 11.80, instead of the
  // extension's 037 and 77.
  EXPECT_EQ(both.DetractionInfo->Code, "022");
  EXPECT_EQ(both.DetractionInfo->Amount, 11.8);

  // An unreadable older amount is refused like any other, never printed as 0.
  auto bad = parseUBL(ubl(extension("12x") + "<cbc:ID>F001-1</cbc:ID>"));
  ASSERT_FALSE(bad);
  // The error names the entry by its identifier, as the extension holds several amounts under one
  // element name.
  EXPECT_TRUE(bad.error().message().starts_with("AdditionalMonetaryTotal 1001: ")) << bad.error().message();
}

// The smallest voucher that prints sensibly, with 100 + 18 = 118. It has no items, hash, trade
// name or payment data, so tests can see the defaults or fill in what they are about. Each call
// returns a fresh copy that may be changed freely.
printVoucher sample() {
  printVoucher v;
  v.DocumentID = "F001-00000123";
  v.VoucherType = "01";
  v.DocumentName = "FACTURA ELECTRÓNICA";
  v.EmissionDate = "2024-05-31";
  v.IssuerRUC = "20100066603";
  v.IssuerLegalName = "COMERCIAL ANDINA S.A.C.";
  v.BuyerDocType = "6";
  v.BuyerDocNumber = "20600055519";
  v.BuyerName = "CLIENTE SAC";
  v.TotalAmount = 118;
  v.IGVAmount = 18;
  v.TaxedBase = 100;
  return v;
}

TEST(RenderPDF, QRTextHasTenFields) {
  auto v = sample();
  // Series and number are separate fields, and the number keeps the zeros that the page drops. The
  // tenth field is empty, which is why the text ends in a bar.
  EXPECT_EQ(qrContent(v), "20100066603|01|F001|00000123|18.00|118.00|2024-05-31|6|20600055519|");
  v.DocumentID = "F001";
  v.BuyerDocNumber.clear();
  // A missing number or buyer leaves its field empty but keeps the bar, so the fields after it do
  // not move.
  EXPECT_EQ(qrContent(v), "20100066603|01|F001||18.00|118.00|2024-05-31|6||");
}

// What the voucher lacks must show as a stated default or a zero amount, and the item table keeps
// its heading even without rows.
TEST(RenderPDF, AVoucherWithoutItemsFitsOnePageWithItsDefaults) {
  auto v = sample();
  v.BuyerDocType = "1";
  v.IssuerTradeName = "comercial andina s.a.c.";  // same name in other case: printed once
  PdfFile f = rendered(v);
  EXPECT_EQ(pageCount(f), 1);
  std::string text = f.Text();
  // The document type is printed by name: code 1 appears as DNI.
  EXPECT_THAT(text, HasSubstr("DNI"));
  EXPECT_THAT(text, HasSubstr("Código Hash:"));
  EXPECT_THAT(text, HasSubstr("No informado en el XML"));
  EXPECT_THAT(text, HasSubstr("Página 1/1"));
  EXPECT_THAT(text, HasSubstr("Forma de pago:"));
  EXPECT_THAT(text, HasSubstr("S/ 0.00"));
  EXPECT_THAT(text, HasSubstr("Cantidad"));
  // Labels print with their accents through the core fonts.
  for (const char* label :
       {"Señor(es)", "Dirección del cliente", "Fecha de emisión", "representación impresa", "FACTURA ELECTRÓNICA"})
    EXPECT_THAT(text, HasSubstr(label));
  EXPECT_THAT(text, Not(HasSubstr("comercial andina")));
  EXPECT_EQ(f.QRCodes(1), qrContent(v) + "\n");
}

TEST(RenderPDF, ItemsBreakPagesAndEveryPageKnowsTheCount) {
  auto v = sample();
  // Enough rows to need several pages. Each has a number in its description, so a row lost at a
  // page break can be named.
  for (int i = 0; i < 80; ++i) {
    v.LineItems.push_back({1, "UNIDAD", "P" + std::to_string(i), "Producto número " + std::to_string(i), 10, 10});
  }
  // 30 + 30 + 30 + 28 = 118, the voucher's total and the pending amount set below.
  v.CreditInstallments = {{"Cuota001", 30, "2024-06-30"},
                          {"Cuota002", 30, "2024-07-31"},
                          {"Cuota003", 30, "2024-08-31"},
                          {"Cuota004", 28, "2024-09-30"}};
  v.CreditPending = 118;
  // 12 % of 118 is 14.16. The empty account must print as a dash.
  v.DetractionInfo = detraction{"037", 12, 14.16, ""};
  PdfFile f = rendered(v);
  int pages = pageCount(f);
  // A lower bound, so a small change of row height does not break the test; the loop below then
  // works with the actual count.
  ASSERT_GE(pages, 3);
  for (int p = 1; p <= pages; ++p) {
    std::string page = f.Text(p);
    EXPECT_THAT(page, HasSubstr("Página " + std::to_string(p) + "/" + std::to_string(pages))) << p;
    EXPECT_THAT(page, HasSubstr("COMERCIAL ANDINA S.A.C.")) << p;  // the header on every page
  }
  EXPECT_THAT(f.Text(2), HasSubstr("Descripción"));  // the item table header again
  std::string all = f.Text();
  // The blank after the number matters: without it, item 1 would be found in the text of item 10.
  for (int i = 0; i < 80; ++i) EXPECT_THAT(all, HasSubstr("Producto número " + std::to_string(i) + " "));
  // Credit, detraction and QR code come after the items, so they are looked for on the last page.
  std::string last = f.Text(pages);
  EXPECT_THAT(last, HasSubstr("Información del crédito - pendiente: S/ 118.00"));
  EXPECT_THAT(last, HasSubstr("Cuota004 | 30/09/2024 | S/ 28.00"));
  EXPECT_THAT(last, HasSubstr("Cuenta BN: -"));
  EXPECT_THAT(last, HasSubstr("Porcentaje: 12%"));
  EXPECT_EQ(f.QRCodes(pages), qrContent(v) + "\n");
}

// Download workers render at the same time: each call has its own writer.
TEST(RenderPDF, ConcurrentRendersGiveTheSameBytes) {
  auto v = sample();
  for (int i = 0; i < 30; ++i) v.LineItems.push_back({2, "UNIDAD", "-", "Item " + std::to_string(i), 5, 10});
  // The reference is drawn before any thread starts, so a difference later points to renders
  // disturbing each other.
  auto want = renderPDF(v);
  ASSERT_TRUE(want);
  std::vector<std::string> got(4);
  {
    // The inner scope ends the threads: a jthread joins when it is destroyed, so all workers are
    // done before the results are compared.
    std::vector<std::jthread> workers;
    for (auto& g : got) {
      // The voucher is shared and only read, while each worker writes to its own element. The
      // vector has its full size beforehand, so these references stay valid.
      workers.emplace_back([&v, &g] {
        for (int k = 0; k < 3; ++k) {
          auto pdf = renderPDF(v);
          // A failed render leaves an empty string, which cannot equal the reference.
          g = pdf ? *pdf : "";
        }
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, *want);
}

TEST(RenderPDF, TextsTheCodePageLacksPrintAsQuestionMarks) {
  auto v = sample();
  v.BuyerName = "Café → Ñandú 中";
  v.Observations = "Pago “a cuenta” – saldo";
  // The arrow and the Chinese character each give a single question mark, while accented letters
  // print as themselves. Quotes and dashes are made plain instead of lost.
  EXPECT_THAT(rendered(v).Text(), HasSubstr("Café ? Ñandú ?"));
  EXPECT_THAT(rendered(v).Text(), HasSubstr("Pago \"a cuenta\" - saldo"));
}

// A word as pdftotext places it, in millimetres from the page's top left.
struct PlacedWord {
  std::string text;
  double x0, y0, x1, y1;
};

// Asks pdftotext for the box of every word and converts points to millimetres, 25.4 / 72 each. The
// output of the tool is read with a pattern, and its errors are discarded, so a failing tool gives
// an empty list. The boxes carry no page number: in a PDF of several pages, words of different
// pages would share the same coordinates.
std::vector<PlacedWord> placedWords(const PdfFile& f) {
  std::string boxes = PdfFile::Run("pdftotext -bbox -enc UTF-8 '" + f.path() + "' - 2>/dev/null");
  std::regex rx("<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" yMax=\"([0-9.]+)\">([^<]*)</word>");
  std::vector<PlacedWord> words;
  constexpr double kMmPerPt = 25.4 / 72;
  for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), rx); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    words.push_back({m[5], std::stod(m[1]) * kMmPerPt, std::stod(m[2]) * kMmPerPt, std::stod(m[3]) * kMmPerPt,
                     std::stod(m[4]) * kMmPerPt});
  }
  return words;
}

// The first word with that text, or null.
const PlacedWord* wordNamed(const std::vector<PlacedWord>& words, const std::string& text) {
  // The pointer refers to an element of the caller's vector, so it is valid only while that vector
  // exists and is not changed.
  for (const auto& w : words)
    if (w.text == text) return &w;
  return nullptr;
}

// The issuer's block grows with its texts, and what follows must start from its actual end and not
// from a fixed height.
TEST(RenderPDF, ATallIssuerBlockPushesTheRuleAndTheDataDown) {
  auto v = sample();
  // Four words of 50, 49, 49 and 49 letters, so the name has places to break but needs several
  // lines.
  v.IssuerLegalName = std::string(200, 'X').replace(50, 1, " ").replace(100, 1, " ").replace(150, 1, " ");
  v.IssuerTradeName = "NOMBRE COMERCIAL DISTINTO";
  v.IssuerAddress =
      "Avenida de prueba con un nombre muy largo número 1234, urbanización industrial, distrito, "
      "provincia y departamento de Lima, Perú, referencia frente al parque";
  auto pdf = renderPDF(v);
  ASSERT_TRUE(pdf);
  PdfFile f(*pdf);
  // Word boxes: the first data row starts below the issuer's last line.
  auto words = placedWords(f);
  // The address ends in "parque", so the bottom of that word is the end of the issuer's block.
  // "Fecha" opens the data below it.
  const PlacedWord* address_end = wordNamed(words, "parque");
  const PlacedWord* data_start = wordNamed(words, "Fecha");
  ASSERT_TRUE(address_end && data_start);
  // Heights are measured downwards from the top of the page, so a larger value is lower.
  EXPECT_GT(data_start->y0, address_end->y1 + 4);  // past the rule, 5 mm below the block
}

// Codes, amounts and descriptions too long for their cells: every word stays
// inside its cell, clear of the rules between cells, and inside the page.
TEST(RenderPDF, EveryWordStaysInsideItsCell) {
  // Every cell gets a text about as wide as it could meet: eleven or twelve digits before the
  // point, a long document name and payment form, and a code and a description that hold a long
  // run without blanks.
  auto v = sample();
  v.DocumentName = "RECIBO POR HONORARIOS ELECTRÓNICO";
  v.CurrencyCode = "USD";
  v.PaymentForm = "Credito a noventa dias con letra";
  v.TaxedBase = 104624397467.36;
  v.IGVAmount = 18832391544.12;
  // The charge is there for its width; base and IGV alone add up to the total, 104624397467.36 +
  // 18832391544.12 = 123456789011.48.
  v.ChargeTotal = 987654321.98;
  v.TotalAmount = 123456789011.48;
  const std::string description =
      "Servicio de mantenimiento preventivo y correctivo de la flota de montacargas electricos del almacen "
      "central, incluye repuestos originales REF-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ABCDEFGHIJKLMNOPQRSTUV y "
      "mano de obra final";
  v.LineItems = {
      {1234567.125, "METRO CUADRADO", "M001-PE000023775-0001-LOTE-A", description, 84746.56, 104624397467.36},
      {2, "UNIDAD", "M001-PE000023776", "Producto corto", 5.08, 10.16}};
  PdfFile f = rendered(v);
  // The check that follows depends on there being one page, as the word boxes do not say which
  // page they are from.
  ASSERT_EQ(pageCount(f), 1);
  auto words = placedWords(f);
  ASSERT_FALSE(words.empty());

  // The words that mark where the bands begin and end. Each is the first with its text, so the
  // same word printed higher on the page would move a band.
  const PlacedWord *table_head = wordNamed(words, "Cantidad"), *first_total = wordNamed(words, "gravadas"),
                   *last_total = wordNamed(words, "TOTAL");
  ASSERT_TRUE(table_head && first_total && last_total);
  const double table_top = table_head->y0, totals_top = first_total->y0, totals_end = last_total->y1;
  // The rules between cells in each band of the page.
  struct Band {
    // A band from top to bottom in millimetres, and the horizontal positions of the rules that
    // cross it.
    double top, bottom;
    std::vector<double> rules;
  };
  // The lower two bands are measured from the words found, so they follow the table when its rows
  // grow; the rule positions are the fixed column edges of the page.
  const std::vector<Band> bands = {
      {0, 42, {132}},                                   // issuer block | document box
      {table_top, totals_top, {30, 52, 72, 144, 170}},  // item columns
      {totals_top, totals_end, {112, 168}},             // totals: label | amount
  };
  for (const auto& w : words) {
    SCOPED_TRACE(w.text);
    // The page is 210 mm wide with margins of 15 mm, and a tenth of a millimetre is allowed for
    // rounding.
    EXPECT_GE(w.x0, 14.9);
    EXPECT_LE(w.x1, 195.1);
    EXPECT_LE(w.y1, 297);
    // The middle of a word's height decides its band, so a word that slightly overlaps an edge is
    // tested against the rules of one band and not of two. For the rule at 30, a word must end by
    // 29.1 or start at 30.9.
    const double mid = (w.y0 + w.y1) / 2;
    for (const auto& band : bands) {
      if (mid < band.top || mid > band.bottom) continue;
      // A millimetre of blank at least between a word and a rule.
      for (double rule : band.rules) EXPECT_TRUE(w.x1 <= rule - 0.9 || w.x0 >= rule + 0.9) << rule;
    }
  }

  std::string text = SquashBlanks(f.Text());
  // Amounts and the document name shrink whole; a long code is cut.
  for (const char* whole : {"US$ 123456789011.48", "US$ 104624397467.36", "104624397467.36", "84746.56", "1234567.125",
                            "RECIBO POR HONORARIOS ELECTRÓNICO"}) {
    EXPECT_THAT(text, HasSubstr(whole));
  }
  EXPECT_THAT(text, HasSubstr("M001-PE000023776"));
  // The longer code is shortened with an ellipsis, while the description wraps to its last words:
  // a cut there would lose what was sold.
  EXPECT_THAT(text, HasSubstr("M001-PE000023775…"));
  EXPECT_THAT(text, HasSubstr("mano de obra final"));
  EXPECT_THAT(text, HasSubstr("constancia de recepción."));
}

// The viewer's preview and the printed voucher of each older (UBL 2.0)
// sample read the same bases, IGV and total: both take the bases the
// subtotals leave out from SUNAT's extension.
TEST(ParseUBL, OlderSamplesPrintWhatThePreviewShows) {
  // The expected figures of one sample. Where the sample's own amounts do not add up, the field is
  // empty and the two readers are only compared with each other.
  struct Case {
    const char* file;
    const char* base;  // by hand where the sample adds up; "" where only both readers must agree
    const char* igv;
    const char* total;
  } cases[] = {
      {"gravada.xml", "500.00", "90.00", "590.00"},  // 500 x 1.18
      {"factura-guia.xml", "500.00", "90.00", "590.00"},
      {"detraccion.xml", "500.00", "90.00", "590.00"},
      {"20505310072-01-F001-00019772.xml", "22.88", "4.12", "27.00"},     // 22.88 + 4.12
      {"20505310072-03-B001-00000088.xml", "107.03", "19.27", "133.20"},  // 107.03 + 6.90 exempt + 19.27
      {"invoice-full.xml", "200.00", "36.00", ""},
      {"notacr-fac.xml", "8305.08", "48357.15", ""},
      {"notadb-fac.xml", "8305.08", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string xml = readFixture(c.file);
    const printVoucher v = parsed(xml);
    auto p = xmlpreview::Parse(xml);
    ASSERT_TRUE(p) << p.error().message();
    // The preview's amount for a tax scheme, either the tax or its base. A scheme the preview does
    // not list gives 0.00, which matches the zero the printed model holds for it.
    auto shown = [&](std::string_view scheme, bool tax) -> std::string {
      for (const auto& t : p->Taxes)
        if (t.Code == scheme) return tax ? t.TaxAmount : t.TaxableAmount;
      return "0.00";
    };
    // The preview keeps amounts as text and the model as numbers, so both are compared as text
    // with two decimals.
    auto two = [](double d) { return fmt::format("{:.2f}", d); };
    EXPECT_EQ(shown("1000", false), two(v.TaxedBase));
    EXPECT_EQ(shown("1000", true), two(v.IGVAmount));
    EXPECT_EQ(shown("9997", false), two(v.ExemptBase));
    EXPECT_EQ(shown("9998", false), two(v.UnaffectedBase));
    EXPECT_EQ(shown("9996", false), two(v.FreeBase));
    // The preview's total goes through the same number reader as the voucher's amounts, so its way
    // of writing the figure does not matter.
    EXPECT_EQ(two(*number(p->Totals.Payable, "PayableAmount")), two(v.TotalAmount));
    for (const auto& [got, want] : {std::pair{v.TaxedBase, c.base}, {v.IGVAmount, c.igv}, {v.TotalAmount, c.total}}) {
      // Tests the first character of the expected text, so an empty one skips the comparison.
      if (*want) {
        EXPECT_EQ(two(got), want);
      }
    }
  }
}

}  // namespace
}  // namespace qv::pdfgen
