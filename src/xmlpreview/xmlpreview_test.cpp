/*
 * Checks the voucher preview from XML text to the JSON the viewer receives. Most tests build a
 * small document with the helper functions, or load a fixture, pass it through Parse and ToJSON,
 * and compare the values found at JSON pointers. Tables of cases share one runner in which an
 * expected null means that the key must be absent. Separate tests compare the raw text view byte
 * for byte, the exact error messages, and the amount parser and formatter directly. No state is
 * shared between tests, so they can run in any order, but the fixture directory must be available.
 */
#include "xmlpreview/xmlpreview.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sunat/inspect.h"
#include "xmlpreview/internal.h"

namespace qv::xmlpreview {
namespace {

using base::Json;

// Binary mode keeps the bytes as stored, which the encoding tests depend on. A file that cannot be
// opened gives an empty string and no error, so a caller should check for that before blaming the
// parser.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QV_FIXTURES_DIR) + "/sunat-xml/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A UBL document with the usual prefixes declared.
std::string Doc(std::string_view root, std::string_view inner) {
  // The inner text is inserted as it is, without escaping, so a case can be malformed on purpose.
  // The byte positions in the error tests depend on this exact header: the declaration takes 38
  // bytes and the opening Invoice tag 85, so the inner text starts at byte 123. Adding a prefix
  // here moves those positions.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><" + std::string(root) +
         " xmlns:cbc=\"urn:cbc\" xmlns:cac=\"urn:cac\" xmlns:sac=\"urn:sac\" xmlns:x=\"urn:x\">" + std::string(inner) +
         "</" + std::string(root) + ">";
}

// A failure comes back as a JSON string and a success as an object, so callers tell them apart by
// the JSON type and the message still shows up in the test output.
Json PreviewJSON(std::string_view data) {
  auto p = Parse(data);
  if (!p) return Json("ERROR: " + p.error().message());
  return p->ToJSON();
}

// One document, one JSON pointer into its preview, the value expected
// there (null: the key is left out).
struct Case {
  // The expected value is often written as a braced list. nlohmann::json turns a list of pairs
  // that each begin with a string into an object, and a plain list of strings into an array:
  // {{"mode", "Contado"}} is an object, {"obs"} an array with one text.
  const char* what;
  std::string xml;
  const char* pointer;
  Json want;
};

// Returns void because the ASSERT macros need it. A document that does not parse is recorded and
// the loop goes on, whereas a missing key leaves the function at once, so the later cases of that
// table are not run.
void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Json got = PreviewJSON(c.xml);
    if (got.is_string()) {
      ADD_FAILURE() << c.what << ": " << got.get<std::string>();
      continue;
    }
    Json::json_pointer ptr(c.pointer);
    // Absence is checked with contains, so a key that is present with a JSON null fails here. The
    // value is put in the message to show what was unexpectedly written.
    if (c.want.is_null()) {
      EXPECT_FALSE(got.contains(ptr)) << c.what << ": " << c.pointer << " = " << got.value(ptr, Json()).dump();
    } else {
      // Must come before at(), which throws when the pointer leads nowhere; the dump shows the
      // whole preview instead.
      ASSERT_TRUE(got.contains(ptr)) << c.what << ": no " << c.pointer << " in " << got.dump();
      EXPECT_EQ(got.at(ptr), c.want) << c.what << " at " << c.pointer;
    }
  }
}

// Every public document of the fixtures previews; a few fields of each.
TEST(XmlPreviewFixtures, EveryDocumentPreviews) {
  // Each entry pairs a file with an object whose keys are JSON pointers. Unlike in RunCases, a
  // null here is an ordinary expected value: the CDR entry demands that "/lines" exists and is
  // null, while the dispatch guide demands an empty array.
  struct Want {
    const char* file;
    Json fields;  // JSON pointer -> value
  } wants[] = {
      {"20505310072-01-F001-00019772.xml",
       {{"/kind", "document"},
        {"/family", "invoice"},
        {"/document_type", "Factura electrónica"},
        {"/number", "F001-00019772"},
        {"/currency", "PEN"},
        {"/supplier/name", "MANGUIFAJAS INDUSTRIALES S.A.C."},
        {"/supplier/ruc", "20505310072"},
        {"/customer/ruc", "20535773425"},
        {"/lines/1/unit_price", "5.08"},
        {"/lines/1/alternative_price", "6.00"},
        {"/totals/tax", "4.12"},
        {"/totals/payable", "27.00"},
        {"/taxes/0/name", "IGV"}}},
      {"20505310072-03-B001-00000088.xml",
       {{"/document_type_code", "03"},
        {"/customer/name", "APAZA MAMANI  GUILLERMO"},
        {"/lines/2/amount", "6.90"},
        {"/supplier/ruc", "20505310072"},
        {"/customer/ruc", "41992544"}}},
      {"RHE1048344835617.xml",
       {{"/number", "E001-17"},
        {"/issue_time", "17:55:57"},
        {"/notes/0", "QUINIENTOS Y 00/100 SOLES"},
        {"/warnings/0",
         "El monto pagadero declarado (500.00) difiere del precio de venta menos anticipos más redondeo (0.00)."}}},
      {"detraccion.xml", {{"/number", "FF60-4"}, {"/totals/payable", "590.00"}}},
      {"factura-guia.xml", {{"/number", "FF80-63641768"}, {"/lines/2/number", "3"}}},
      {"gravada.xml", {{"/number", "FF11-63641764"}, {"/lines/0/tax_amount", "18.00"}}},
      {"invoice-full.xml",
       {{"/totals/allowance", "12.00"},
        {"/totals/prepaid", "300.00"},
        {"/taxes/0/name", "ISC"},
        {"/taxes/2/name", "OTROS"},
        {"/lines/0/adjustment_amount", "-71.00"}}},
      {"notacr-fac.xml",
       {{"/family", "note"},
        {"/document_type_code", "07"},
        {"/reference", "F001-4355"},
        {"/reference_type", "01"},
        {"/reason_code", "07"},
        {"/reason", "Unidades defectuosas, no leen CD que contengan archivos MP3"}}},
      // Declared ISO-8859-1, with Latin-1 bytes in its texts.
      {"notadb-fac.xml",
       {{"/document_type", "Nota de débito electrónica"},
        {"/totals/payable", "1250.00"},
        {"/lines/0/description", "Ampliación de garantía de 6 a 12 meses de Memoria DDR-3 B1333 Kingston"}}},
      {"R-20600995805-01-F001-1.xml",
       {{"/kind", "cdr"},
        {"/number", "201656892705188"},
        {"/supplier/ruc", "20131312955"},
        {"/customer/ruc", "20600995805"},
        {"/reference", "F001-1"},
        {"/response_status", "ACEPTADO"},
        {"/lines", nullptr},
        {"/currency", ""},
        {"/totals", {{"payable", ""}}}}},
      {"efact_cdr1.xml",
       {{"/document_type_code", "01"}, {"/reason", "La Factura F001-1 ha sido aceptada."}, {"/response_code", "0"}}},
      {"20000000001-20-R001-1.xml",
       {{"/kind", "withholding"},
        {"/family", "retention"},
        {"/document_type_code", "20"},
        {"/supplier/name", "TECNOMAQ V & L SRL"},
        {"/totals/line_extension", "204.67"},
        {"/related_documents/0/document_type", "Factura electrónica"},
        {"/related_documents/0/rate", "3.0"},
        {"/related_documents/0/net_amount", "204.67"}}},
      {"20000000001-40-P001-1.xml",
       {{"/family", "perception"},
        {"/document_type", "Comprobante de percepción"},
        {"/related_documents/0/adjustment_amount", "0.02"},
        {"/related_documents/0/net_amount", "1.02"}}},
      // A dispatch guide is read as an invoice-like document of unknown type.
      {"20338570041-09-T002-012.xml",
       {{"/family", "invoice"},
        {"/document_type", "Comprobante electrónico"},
        {"/document_type_code", ""},
        {"/lines", Json::array()}}},
  };
  for (const auto& w : wants) {
    std::string data = Fixture(w.file);
    // Stops on a missing or empty fixture here, since Parse would otherwise report an empty XML
    // document and hide the real cause.
    ASSERT_FALSE(data.empty()) << w.file;
    Json got = PreviewJSON(data);
    // An error text from PreviewJSON is a string, on which the pointer checks below would make no
    // sense, so it is printed and the test ends.
    ASSERT_TRUE(got.is_object()) << w.file << ": " << got.dump();
    for (const auto& [ptr, want] : w.fields.items()) {
      Json::json_pointer p(ptr);
      // Every pointer must exist, including those whose expected value is null or an empty text;
      // the comparison after it relies on that.
      ASSERT_TRUE(got.contains(p)) << w.file << ": no " << ptr;
      EXPECT_EQ(got.at(p), want) << w.file << " at " << ptr;
    }
  }
}

// The rejected CDR comes inside a ZIP and carries no identifier of its own.
TEST(XmlPreviewFixtures, CDRInsideZipWithoutIdentifier) {
  // Goes through the ZIP reader first, choosing the entry by its ".xml" suffix, and asserts that
  // this worked. The refusal checked afterwards therefore comes from Parse and not from the
  // archive: an ApplicationResponse needs its own number just as an invoice does.
  auto entry = sunat::ExtractFileFromZip(Fixture("cdr-rechazo.zip"), ".xml");
  ASSERT_TRUE(entry) << entry.error().message();
  auto p = Parse(entry->Content);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "el XML no contiene el número del comprobante");
}

// "<x>ñ</x>"-style UTF-8 test text as UTF-16 with its mark.
std::string UTF16(std::string_view utf8, bool big_endian) {
  // Handles one-byte and two-byte UTF-8 sequences, which covers characters up to U+07FF and so the
  // Spanish letters used here. Longer sequences are not combined, so test text with the euro sign,
  // for instance, needs more code first. The input must be complete UTF-8, because the second byte
  // is read without a length check.
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    char16_t u = c;
    // Joins five bits of the lead byte with six of the next and moves i past the latter. For ñ,
    // bytes C3 B1, that is 3 << 6 | 0x31 = 0xF1.
    if ((c & 0xE0) == 0xC0) u = char16_t((c & 0x1F) << 6 | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    // The high byte goes first in big-endian order, matching the FE FF mark written above: ñ
    // becomes 00 F1 there and F1 00 in little-endian.
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
  return out;
}

// One document is written in several encodings, and each whole preview must equal that of the
// plain UTF-8 form. The second half checks the raw text that the viewer shows for the same inputs.
TEST(XmlPreviewEncodings, EveryFormPreviewsAlike) {
  const std::string body =
      "<Invoice xmlns:cbc=\"urn:cbc\"><cbc:ID>F001-9</cbc:ID><cbc:Note>Señor Muñoz</cbc:Note></Invoice>";
  const std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body;
  const Json want = PreviewJSON(utf8);
  // Anchors the reference itself. Without this, a decoding mistake shared by all the forms would
  // still compare equal below.
  ASSERT_EQ(want.at("notes").at(0), "Señor Muñoz");
  // The NormalizeSource checks further down pick entries by position: 0 is the marked UTF-8, 1 the
  // lower-case label, 2 the little-endian UTF-16, 4 and 5 the single-byte forms. New entries
  // belong at the end, or those indexes have to be changed as well.
  struct Case {
    const char* what;
    std::string in;
  } cases[] = {
      {"utf-8 mark", "\xEF\xBB\xBF" + utf8},
      {"utf-8 lower-case label", "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + body},
      {"utf-16 le", UTF16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + body, false)},
      {"utf-16 be", UTF16("<?xml version='1.0' encoding='utf-16'?>" + body, true)},
      {"windows-1252",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?><Invoice xmlns:cbc=\"urn:cbc\"><cbc:ID>F001-9"
       "</cbc:ID><cbc:Note>Se\xF1or Mu\xF1oz</cbc:Note></Invoice>"},
      {"iso-8859-1",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Invoice xmlns:cbc=\"urn:cbc\"><cbc:ID>F001-9"
       "</cbc:ID><cbc:Note>Se\xF1or Mu\xF1oz</cbc:Note></Invoice>"},
  };
  // Comparing the complete JSON also catches a difference in a field that no case names.
  for (const auto& c : cases) EXPECT_EQ(PreviewJSON(c.in), want) << c.what;

  // The raw view is UTF-8 text that says so: UTF-16 and single-byte
  // documents decoded and their declaration rewritten, a UTF-8 mark
  // dropped, UTF-8 byte for byte.
  EXPECT_EQ(NormalizeSource(cases[2].in).value(), utf8);
  EXPECT_EQ(NormalizeSource(cases[0].in).value(), utf8);
  // The lower-case label "utf-8" stays as written, since text that is already UTF-8 is not
  // touched; an implementation that always rewrote the declaration would fail here.
  EXPECT_EQ(NormalizeSource(cases[1].in).value(), cases[1].in);
  EXPECT_EQ(NormalizeSource(cases[4].in).value(), utf8);
  EXPECT_EQ(NormalizeSource(cases[5].in).value(), utf8);
  // The raw view does not need well-formed XML. The same single byte makes Parse fail in the error
  // table below, yet its text can still be shown.
  EXPECT_EQ(NormalizeSource("<").value(), "<");
}

// The raw view of a real ISO-8859-1 voucher: every byte is the character
// of the same number, written in UTF-8 (it has no byte in 0x80-0x9F, where
// the WHATWG table reads this label as Windows-1252), under a declaration
// that says UTF-8.
TEST(XmlPreviewEncodings, Latin1VoucherRawText) {
  const std::string latin1 = Fixture("notadb-fac.xml");
  ASSERT_FALSE(latin1.empty()) << "fixtures not found under " << QV_FIXTURES_DIR;
  // The replacement further down searches for this exact spelling and swaps its 21 characters. If
  // the fixture were declared otherwise, find would return npos and replace would throw, so the
  // assertion gives a readable failure first.
  ASSERT_NE(latin1.find("encoding=\"ISO-8859-1\""), std::string::npos);
  auto raw = NormalizeSource(latin1);
  ASSERT_TRUE(raw) << raw.error().message();
  std::string want;
  // Builds the expected text without the library under test. The loop variable is unsigned, so
  // that high bytes compare as 128 to 255 and not as negative numbers.
  for (unsigned char b : latin1) {
    if (b < 0x80) {
      want += static_cast<char>(b);
    } else {
      // Latin-1 bytes from 0x80 up need two bytes in UTF-8. The ó in "Ampliación" is F3: 0xC0 | 3
      // gives C3 and 0x80 | 0x33 gives B3.
      want += static_cast<char>(0xC0 | (b >> 6));
      want += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  // Its declaration names what the text now is.
  want.replace(want.find("encoding=\"ISO-8859-1\""), 21, "encoding=\"UTF-8\"");
  // Equal sizes are required before the loop, which indexes both texts with the same i. Comparing
  // byte by byte then reports the first position that differs, not two complete documents.
  ASSERT_EQ(raw->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ((*raw)[i], want[i]) << "byte " << i;
  // Checks the result against a literal as well, so the test does not rest only on the conversion
  // loop above.
  EXPECT_NE(raw->find("Ampliación de garantía"), std::string::npos);
  EXPECT_EQ(raw->find("\xEF\xBF\xBD"), std::string::npos);  // no U+FFFD
}

// A real invoice declared in windows-1250 previews as its UTF-8 form.
TEST(XmlPreviewEncodings, Windows1250Invoice) {
  const std::string utf8 = Fixture("invoice-full.xml");
  ASSERT_FALSE(utf8.empty()) << "fixtures not found under " << QV_FIXTURES_DIR;
  // Makes a variant of the fixture with another declaration and customer name. The numbers are the
  // lengths of the searched texts: 16 for the declaration's encoding and 9 for "EMPRESA 1". Only
  // the first occurrence of each is replaced. The rest of the file is relabelled and not
  // converted, so any non-ASCII text elsewhere that reached the preview would make the two
  // variants differ.
  auto with = [&](std::string_view decl, std::string_view customer) {
    std::string xml = utf8;
    xml.replace(xml.find(R"(encoding="UTF-8")"), 16, decl);
    xml.replace(xml.find("EMPRESA 1"), 9, customer);
    return xml;
  };
  const Json want = PreviewJSON(with(R"(encoding="UTF-8")", "Łódź Škoda"));
  // Makes sure that the changed name is visible in the preview at all; otherwise the comparison
  // below could pass without testing the character table.
  ASSERT_NE(want.dump().find("Łódź Škoda"), std::string::npos);
  // In windows-1250 the bytes A3, F3, 9F and 8A are Ł, ó, ź and Š. The literal is split before "d"
  // because a hexadecimal escape in C++ takes every hex digit that follows, and "\xF3d" would be
  // read as one number.
  EXPECT_EQ(PreviewJSON(with(R"(encoding="windows-1250")",
                             "\xA3\xF3"
                             "d\x9F \x8Akoda")),
            want);
}

// These texts are shown to the user, so they are compared in full. The table follows the stages of
// Parse: UTF-16 decoding fails with its own prefix, reading the XML fails with the prefix about
// invalid UBL, and a readable document without a number gets the last message. The identifier must
// be a direct child of the root, spelled "ID" in upper case and not empty.
TEST(XmlPreviewErrors, Messages) {
  // The positions count from the start of Doc's output, whose inner text begins at byte 123.
  // "<cbc:ID>" takes 8 bytes, which puts &eacute; at 131. In the malformed case the inner text is
  // 21 bytes long, so "</Invoice>" starts at 144 and its name at 146. The UTF-16 input is given an
  // explicit length of 5 because it contains a zero byte; after the mark three bytes remain, an
  // odd number.
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  } cases[] = {
      {"empty", "", "el comprobante no contiene XML UBL válido: documento XML vacío"},
      {"one byte", "<", "el comprobante no contiene XML UBL válido: XML mal formado (byte 0): etiqueta no reconocida"},
      {"malformed", Doc("Invoice", "<cbc:ID>1</cbc:ID><a>"),
       "el comprobante no contiene XML UBL válido: XML mal formado (byte 146): etiqueta de cierre que no corresponde o "
       "elemento sin cerrar"},
      {"unknown label", "<?xml version=\"1.0\" encoding=\"koi8-x\"?><Invoice><ID>1</ID></Invoice>",
       "el comprobante no contiene XML UBL válido: juego de caracteres no soportado: \"koi8-x\""},
      {"undeclared entity", Doc("Invoice", "<cbc:ID>&eacute;</cbc:ID>"),
       "el comprobante no contiene XML UBL válido: referencia de entidad no válida &eacute; (byte 131)"},
      {"utf-16 that does not decode", std::string("\xFF\xFE<\0I", 5),
       "decodificando XML UTF-16: longitud impar de datos UTF-16"},
      {"no identifier", Doc("Invoice", "<cbc:IssueDate>2024-01-01</cbc:IssueDate>"),
       "el XML no contiene el número del comprobante"},
      {"empty identifier", Doc("Invoice", "<cbc:ID></cbc:ID>"), "el XML no contiene el número del comprobante"},
      {"identifier in a nested element only", Doc("Invoice", "<cac:Signature><cbc:ID>1</cbc:ID></cac:Signature>"),
       "el XML no contiene el número del comprobante"},
      {"lower-case id", Doc("Invoice", "<cbc:id>1</cbc:id>"), "el XML no contiene el número del comprobante"},
      {"CDR without identifier", Doc("ApplicationResponse", "<cbc:IssueDate>2024-01-01</cbc:IssueDate>"),
       "el XML no contiene el número del comprobante"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.in);
    // Ends the test on an unexpected success, since error() below has a meaning only for a failed
    // result.
    ASSERT_FALSE(p) << c.what;
    EXPECT_EQ(p.error().message(), c.want) << c.what;
  }
}

// An invoice line with the given inner elements.
std::string InvoiceLine(std::string_view inner) {
  // Inner text is XML and goes in unescaped, as with the other builders, so they can be nested
  // freely.
  return "<cac:InvoiceLine>" + std::string(inner) + "</cac:InvoiceLine>";
}

// Supplies the number that Parse insists on, so a case can concentrate on the one element it is
// about. Cases about the identifier itself call Doc directly.
std::string Invoice(std::string_view inner) { return Doc("Invoice", "<cbc:ID>F001-1</cbc:ID>" + std::string(inner)); }

// Inside this unnamed namespace the function hides the Totals struct of the header, so a test that
// needs the type has to write xmlpreview::Totals.
std::string Totals(std::string_view inner) {
  return "<cac:LegalMonetaryTotal>" + std::string(inner) + "</cac:LegalMonetaryTotal>";
}

// The declared amount and the subtotals are independent arguments and are not made to agree.
// Several cases pass "0" as the amount because they look only at the breakdown.
std::string TaxTotal(std::string_view amount, std::string_view subtotals = "") {
  return "<cac:TaxTotal><cbc:TaxAmount>" + std::string(amount) + "</cbc:TaxAmount>" + std::string(subtotals) +
         "</cac:TaxTotal>";
}

// An empty name leaves the Name element out, which lets a case reach the name found by code. Empty
// amounts still write their elements, so an amount that is present but blank can be tested too.
std::string Subtotal(std::string_view scheme, std::string_view name, std::string_view taxable, std::string_view tax) {
  return "<cac:TaxSubtotal><cbc:TaxableAmount>" + std::string(taxable) + "</cbc:TaxableAmount><cbc:TaxAmount>" +
         std::string(tax) + "</cbc:TaxAmount><cac:TaxCategory><cac:TaxScheme><cbc:ID>" + std::string(scheme) +
         "</cbc:ID>" + (name.empty() ? "" : "<cbc:Name>" + std::string(name) + "</cbc:Name>") +
         "</cac:TaxScheme></cac:TaxCategory></cac:TaxSubtotal>";
}

// Covers how the root element and the type code together decide family, type code and type name,
// and where the number and the currency come from.
TEST(XmlPreviewDocuments, TypesFamiliesAndNames) {
  // Elements are matched by local name, so "x:ID" counts, and a later ID replaces an earlier one.
  // A blank ID passes with an empty number, while the error table shows that an empty element is
  // refused. Type "1" is padded to "01", but a credit note is "07" by its root even when its own
  // type code says 01. An unknown root falls back to the invoice family with a generic name. The
  // currency comes from the payable amount or, failing that, from the first line that carries one.
  RunCases({
      {"prefixes do not matter", Doc("Invoice", "<x:ID>F001-7</x:ID>"), "/number", "F001-7"},
      {"the last ID wins", Doc("Invoice", "<cbc:ID>A</cbc:ID><ID>B</ID>"), "/number", "B"},
      {"blank ID passes, empty number", Doc("Invoice", "<cbc:ID>   </cbc:ID>"), "/number", ""},
      {"unknown root", Doc("SummaryDocuments", "<cbc:ID>RC-1</cbc:ID>"), "/family", "invoice"},
      {"unknown root, no type", Doc("SummaryDocuments", "<cbc:ID>RC-1</cbc:ID>"), "/document_type",
       "Comprobante electrónico"},
      {"type 1", Invoice("<cbc:InvoiceTypeCode listID=\" 0101 \">1</cbc:InvoiceTypeCode>"), "/document_type_code",
       "01"},
      {"type 1 name", Invoice("<cbc:InvoiceTypeCode>1</cbc:InvoiceTypeCode>"), "/document_type", "Factura electrónica"},
      {"operation type", Invoice("<cbc:InvoiceTypeCode listID=\" 0101 \">01</cbc:InvoiceTypeCode>"), "/operation_type",
       "0101"},
      {"type 03 in blanks", Invoice("<cbc:InvoiceTypeCode> 03 </cbc:InvoiceTypeCode>"), "/document_type",
       "Boleta de venta electrónica"},
      {"type 05 is not in the table", Invoice("<cbc:InvoiceTypeCode>05</cbc:InvoiceTypeCode>"), "/document_type",
       "Comprobante electrónico"},
      {"credit note type from the root",
       Doc("CreditNote", "<cbc:ID>FC01-1</cbc:ID><cbc:CreditNoteTypeCode>01</cbc:CreditNoteTypeCode>"),
       "/document_type_code", "07"},
      {"credit note family", Doc("CreditNote", "<cbc:ID>FC01-1</cbc:ID>"), "/family", "note"},
      {"debit note name", Doc("DebitNote", "<cbc:ID>FD01-1</cbc:ID>"), "/document_type", "Nota de débito electrónica"},
      {"currency from the payable amount",
       Invoice(Totals("<cbc:PayableAmount currencyID=\"USD\">1.00</cbc:PayableAmount>")), "/currency", "USD"},
      {"currency from the first line that has one",
       Invoice(InvoiceLine("<cbc:ID>1</cbc:ID>") +
               InvoiceLine("<cbc:ID>2</cbc:ID><cac:Price><cbc:PriceAmount currencyID=\"EUR\">1</cbc:PriceAmount>"
                           "</cac:Price>")),
       "/currency", "EUR"},
  });
}

TEST(XmlPreviewDocuments, NoteReferencesAndReasons) {
  // Gives the note its required number; the reference and reason elements are supplied by each
  // case.
  auto credit = [](std::string_view inner) {
    return Doc("CreditNote", "<cbc:ID>FC01-1</cbc:ID>" + std::string(inner));
  };
  // The same element carries both the reason and a possible reference, so one helper serves both
  // groups of cases.
  auto discrepancy = [](std::string_view inner) {
    return "<cac:DiscrepancyResponse>" + std::string(inner) + "</cac:DiscrepancyResponse>";
  };
  // A declared description wins over the catalogue. Code "1" finds the name of 01 yet is itself
  // kept as written, and code 13, which finds no name, leaves the reason out. The catalogue is
  // tied to notes, so an invoice with the same element gets none. The referenced number is taken
  // from the billing reference before the discrepancy. Number and date are looked up separately:
  // in the last case F001-8 comes from one reference element and its date from the other.
  RunCases({
      {"catalogue reason", credit(discrepancy("<cbc:ResponseCode>1</cbc:ResponseCode>")), "/reason",
       "Anulación de la operación"},
      {"code kept as written", credit(discrepancy("<cbc:ResponseCode>1</cbc:ResponseCode>")), "/reason_code", "1"},
      {"code without a name", credit(discrepancy("<cbc:ResponseCode>13</cbc:ResponseCode>")), "/reason", nullptr},
      {"declared reason wins",
       credit(discrepancy("<cbc:ResponseCode>01</cbc:ResponseCode><cbc:Description> Error </cbc:Description>")),
       "/reason", "Error"},
      {"debit reason",
       Doc("DebitNote", "<cbc:ID>FD01-1</cbc:ID>" + discrepancy("<cbc:ResponseCode>02</cbc:ResponseCode>")), "/reason",
       "Aumento en el valor"},
      {"an invoice has no catalogue reason", Invoice(discrepancy("<cbc:ResponseCode>01</cbc:ResponseCode>")), "/reason",
       nullptr},
      {"reference from the discrepancy", credit(discrepancy("<cbc:ReferenceID>F001-9</cbc:ReferenceID>")), "/reference",
       "F001-9"},
      {"reference from the billing reference first",
       credit("<cac:BillingReference><cac:DocumentReference><cbc:ID>F001-8</cbc:ID><cbc:IssueDate>2024-02-01"
              "</cbc:IssueDate></cac:DocumentReference></cac:BillingReference>" +
              discrepancy("<cbc:ReferenceID>F001-9</cbc:ReferenceID>")),
       "/reference", "F001-8"},
      {"reference date from the other reference",
       credit("<cac:BillingReference><cac:InvoiceDocumentReference><cbc:ID>F001-8</cbc:ID>"
              "</cac:InvoiceDocumentReference><cac:DocumentReference><cbc:IssueDate>2024-02-01</cbc:IssueDate>"
              "</cac:DocumentReference></cac:BillingReference>"),
       "/reference_date", "2024-02-01"},
  });
}

// Each case reads one field of the first line, chiefly to fix the order in which alternative
// sources are tried when the preferred one is blank or absent.
TEST(XmlPreviewDocuments, Lines) {
  // A blank quantity passes its turn on together with its unit, so the credited 2 brings ZZ.
  // Repeated descriptions of the item stay, but a sub-line's "a" equals "A" without regard to case
  // and is dropped, giving "A · A · B". The alternative price 11.80 is used before the line amount
  // 10.00, after skipping a blank alternative. Tax adds 1.50 and 0.30 and ignores the empty total.
  // Without readable prices the adjustment is the signed sum of discounts and charges: -5 + 2 =
  // -3.00.
  RunCases({
      {"no quantity: key present and empty", Invoice(InvoiceLine("<cbc:ID>1</cbc:ID>")), "/lines/0/quantity", ""},
      {"no quantity: no unit code", Invoice(InvoiceLine("<cbc:ID>1</cbc:ID>")), "/lines/0/unit_code", nullptr},
      {"blank invoiced quantity gives way to the credited one",
       Invoice(InvoiceLine("<cbc:InvoicedQuantity unitCode=\"NIU\"> </cbc:InvoicedQuantity>"
                           "<cbc:CreditedQuantity unitCode=\" ZZ \"> 2 </cbc:CreditedQuantity>")),
       "/lines/0/unit_code", "ZZ"},
      {"repeated descriptions stay, a sub-line repeating one adds nothing",
       Invoice(
           InvoiceLine("<cac:Item><cbc:Description>A</cbc:Description><cbc:Description>A</cbc:Description></cac:Item>"
                       "<cac:SubInvoiceLine><cac:Item><cbc:Description>a</cbc:Description><cbc:Name>B</cbc:Name>"
                       "</cac:Item></cac:SubInvoiceLine>")),
       "/lines/0/description", "A · A · B"},
      {"allowance charge id and reason join the description",
       Invoice(InvoiceLine("<cac:Item><cbc:Description>Servicio</cbc:Description></cac:Item><cac:AllowanceCharge>"
                           "<cbc:ID>01</cbc:ID><cbc:AllowanceChargeReason>Descuento</cbc:AllowanceChargeReason>"
                           "</cac:AllowanceCharge>")),
       "/lines/0/description", "Servicio · 01 · Descuento"},
      {"the item name when there is no description",
       Invoice(InvoiceLine("<cac:Item><cbc:Description> </cbc:Description><cbc:Name> Caja </cbc:Name></cac:Item>")),
       "/lines/0/description", "Caja"},
      {"unit price from the alternative price",
       Invoice(InvoiceLine("<cac:PricingReference><cac:AlternativeConditionPrice><cbc:PriceAmount> </cbc:PriceAmount>"
                           "</cac:AlternativeConditionPrice><cac:AlternativeConditionPrice><cbc:PriceAmount>11.80"
                           "</cbc:PriceAmount></cac:AlternativeConditionPrice></cac:PricingReference>"
                           "<cbc:LineExtensionAmount>10.00</cbc:LineExtensionAmount>")),
       "/lines/0/unit_price", "11.80"},
      {"unit price from the line amount at last",
       Invoice(InvoiceLine("<cbc:LineExtensionAmount>10.00</cbc:LineExtensionAmount>")), "/lines/0/unit_price",
       "10.00"},
      {"line tax sums the line's tax totals", Invoice(InvoiceLine(TaxTotal("1.50") + TaxTotal("0.30") + TaxTotal(""))),
       "/lines/0/tax_amount", "1.80"},
      // One that does not read is shown as written (and warned of), never summed as 0.
      {"line tax that does not read", Invoice(InvoiceLine(TaxTotal("1.50") + TaxTotal("x"))), "/lines/0/tax_amount",
       "x"},
      {"charges without parseable prices: signed sum",
       Invoice(InvoiceLine("<cac:AllowanceCharge><cbc:ChargeIndicator> FALSE </cbc:ChargeIndicator><cbc:Amount>5"
                           "</cbc:Amount></cac:AllowanceCharge><cac:AllowanceCharge><cbc:ChargeIndicator>true"
                           "</cbc:ChargeIndicator><cbc:Amount>2</cbc:Amount></cac:AllowanceCharge>")),
       "/lines/0/adjustment_amount", "-3.00"},
      {"properties with a value only",
       Invoice(InvoiceLine("<cac:Item><cac:AdditionalItemProperty><cbc:Name>Placa</cbc:Name><cbc:NameCode>7000"
                           "</cbc:NameCode><cbc:Value> ABC-123 </cbc:Value></cac:AdditionalItemProperty>"
                           "<cac:AdditionalItemProperty><cbc:Name>Vacía</cbc:Name><cbc:Value> </cbc:Value>"
                           "</cac:AdditionalItemProperty></cac:Item>")),
       "/lines/0/properties", Json::parse(R"([{"code":"7000","name":"Placa","value":"ABC-123"}])")},
      {"credit lines when there are no invoice lines",
       Doc("CreditNote", "<cbc:ID>1</cbc:ID><cac:CreditNoteLine><cbc:ID>7</cbc:ID></cac:CreditNoteLine>"),
       "/lines/0/number", "7"},
  });
}

// The breakdown by scheme, the document totals and the warnings are tested together because the
// warnings are worked out from the first two.
TEST(XmlPreviewDocuments, TotalsTaxesAndWarnings) {
  // The common tax for the reconciliation cases: 18.00 on a base of 100.00. With a line extension
  // of 100.00 and no other amounts, the computed price is 118.00, which is the figure the warnings
  // quote.
  const std::string igv = TaxTotal("18.00", Subtotal("1000", "IGV", "100.00", "18.00"));
  // Scheme 1000 adds up to 10 + 1,000.00 = 1010.00, with tax 1.8 + 180 = 181.80. Scheme 1016
  // shares its name but stays a separate row, and a blank scheme is dropped. Two checks produce
  // warnings: price = extension - allowances + charges + tax, here 100 - 10 + 2 + 18 = 110.00, and
  // payable = price - prepaid + rounding, here 110 - 50 + 0.05 = 60.05. The second uses the
  // declared price when there is one, so 118.02 in both fields warns once. "1,000" is refused as
  // ambiguous, while "1,000.00" and "1.000,00" are both 1000.
  RunCases({
      {"requested total when the legal one has no payable amount",
       Doc("DebitNote", "<cbc:ID>1</cbc:ID>" +
                            Totals("<cbc:LineExtensionAmount>5</cbc:LineExtensionAmount>"
                                   "<cbc:PayableAmount></cbc:PayableAmount>") +
                            "<cac:RequestedMonetaryTotal><cbc:PayableAmount>9.00</cbc:PayableAmount>"
                            "</cac:RequestedMonetaryTotal>"),
       "/totals",
       {{"payable", "9.00"}}},
      {"tax names and the sum of one scheme",
       Invoice(TaxTotal("0", Subtotal("1000", "", "10", "1.8") + Subtotal("1016", "", "5", "0.2") +
                                 Subtotal("1000", "", "1,000.00", "180")) +
               TaxTotal("0", Subtotal("9999", "OTROS", "", "") + Subtotal("9999 ", "", "", "") +
                                 Subtotal("7777", "", "abc", "") + Subtotal(" ", "X", "1", "1"))),
       "/taxes", Json::parse(R"([
         {"code":"1000","name":"IGV","taxable_amount":"1010.00","tax_amount":"181.80"},
         {"code":"1016","name":"IGV","taxable_amount":"5.00","tax_amount":"0.20"},
         {"code":"9999","name":"Otro tributo","taxable_amount":"0.00","tax_amount":"0.00"},
         {"code":"7777","name":"Otro tributo","taxable_amount":"abc","tax_amount":"0.00"}])")},
      // An amount of the taxes or the lines that does not read is named with
      // where it is, and shown as written: never summed as 0.
      {"amounts that do not read are named",
       Invoice(TaxTotal("0", Subtotal("7777", "", "abc", "")) +
               InvoiceLine("<cbc:ID>2</cbc:ID><cbc:LineExtensionAmount>1,000</cbc:LineExtensionAmount>"
                           "<cac:Price><cbc:PriceAmount>S/ 5</cbc:PriceAmount></cac:Price>")),
       "/warnings",
       {"tributo 7777: TaxableAmount: \"abc\" no es un importe válido",
        "Línea 2: LineExtensionAmount: el importe \"1,000\" es ambiguo (¿miles o decimales?); escriba los decimales, "
        "como 1,234.00 o 1.234,00, o el número sin separador, como 1234",
        "Línea 2: PriceAmount: \"S/ 5\" no es un importe válido"}},
      {"a difference of 0.01 is no warning",
       Invoice(igv + Totals("<cbc:LineExtensionAmount>100.00</cbc:LineExtensionAmount><cbc:TaxInclusiveAmount>118.01"
                            "</cbc:TaxInclusiveAmount><cbc:PayableAmount>118.01</cbc:PayableAmount>")),
       "/warnings", nullptr},
      {"a difference of 0.02 is",
       Invoice(igv + Totals("<cbc:LineExtensionAmount>100.00</cbc:LineExtensionAmount><cbc:TaxInclusiveAmount>118.02"
                            "</cbc:TaxInclusiveAmount><cbc:PayableAmount>118.02</cbc:PayableAmount>")),
       "/warnings",
       {"El precio de venta declarado (118.02) no concilia con valor de venta, descuentos, cargos e impuestos "
        "(118.00)."}},
      {"allowances, charges, prepaid and rounding count",
       Invoice(igv + Totals("<cbc:LineExtensionAmount>100.00</cbc:LineExtensionAmount><cbc:AllowanceTotalAmount>10"
                            "</cbc:AllowanceTotalAmount><cbc:ChargeTotalAmount>2</cbc:ChargeTotalAmount>"
                            "<cbc:TaxInclusiveAmount>110.00</cbc:TaxInclusiveAmount><cbc:PrepaidAmount>50"
                            "</cbc:PrepaidAmount><cbc:PayableRoundingAmount>0.05</cbc:PayableRoundingAmount>"
                            "<cbc:PayableAmount>60.05</cbc:PayableAmount>")),
       "/warnings", nullptr},
      {"without a tax-inclusive amount the payable one is checked against the computed price",
       Invoice(igv + Totals("<cbc:LineExtensionAmount>100.00</cbc:LineExtensionAmount><cbc:PayableAmount>120.00"
                            "</cbc:PayableAmount>")),
       "/warnings",
       {"El monto pagadero declarado (120.00) difiere del precio de venta menos anticipos más redondeo (118.00)."}},
      {"both warnings in order",
       Invoice(igv + Totals("<cbc:LineExtensionAmount>100.00</cbc:LineExtensionAmount><cbc:TaxInclusiveAmount>1,000.00"
                            "</cbc:TaxInclusiveAmount><cbc:PayableAmount>5</cbc:PayableAmount>")),
       "/warnings",
       {"El precio de venta declarado (1000.00) no concilia con valor de venta, descuentos, cargos e impuestos "
        "(118.00).",
        "El monto pagadero declarado (5.00) difiere del precio de venta menos anticipos más redondeo (1000.00)."}},
      {"a total that does not read is named, not taken as absent",
       Invoice(igv + Totals("<cbc:LineExtensionAmount>100.00</cbc:LineExtensionAmount><cbc:TaxInclusiveAmount>1,000"
                            "</cbc:TaxInclusiveAmount><cbc:PayableAmount>118.00</cbc:PayableAmount>")),
       "/warnings",
       {"TaxInclusiveAmount: el importe \"1,000\" es ambiguo (¿miles o decimales?); escriba los decimales, como "
        "1,234.00 o 1.234,00, o el número sin separador, como 1234"}},
      {"both warnings in order, thousands and decimal comma",
       Invoice(igv + Totals("<cbc:LineExtensionAmount>100.00</cbc:LineExtensionAmount><cbc:TaxInclusiveAmount>1.000,00"
                            "</cbc:TaxInclusiveAmount><cbc:PayableAmount>5</cbc:PayableAmount>")),
       "/warnings",
       {"El precio de venta declarado (1000.00) no concilia con valor de venta, descuentos, cargos e impuestos "
        "(118.00).",
        "El monto pagadero declarado (5.00) difiere del precio de venta menos anticipos más redondeo (1000.00)."}},
      {"totals as written, tax computed",
       Invoice(igv + TaxTotal("0.50") +
               Totals("<cbc:TaxExclusiveAmount> 1 </cbc:TaxExclusiveAmount>"
                      "<cbc:PayableAmount>118.5</cbc:PayableAmount>")),
       "/totals",
       {{"tax_exclusive", "1"}, {"tax", "18.50"}, {"payable", "118.5"}}},
  });
}

TEST(XmlPreviewDocuments, FinancialDocuments) {
  // Lines and totals are passed separately, so a case can keep the settlement and change what is
  // counted in the lines. The type code decides whether the financial rules apply.
  auto financial = [](std::string_view code, std::string_view lines, std::string_view totals) {
    return Invoice("<cbc:InvoiceTypeCode>" + std::string(code) + "</cbc:InvoiceTypeCode>" + std::string(lines) +
                   Totals(totals));
  };
  // Settlement: gross 100, net 90; the component is 10 with 1.53 tax.
  const std::string lines =
      InvoiceLine("<cbc:LineExtensionAmount>8.47</cbc:LineExtensionAmount>" + TaxTotal("1.53") +
                  "<cac:Price><cbc:PriceAmount>99</cbc:PriceAmount></cac:Price><cac:ItemPriceExtension><cbc:Amount>"
                  "10.00</cbc:Amount></cac:ItemPriceExtension><cac:AllowanceCharge><cbc:Amount>1</cbc:Amount>"
                  "</cac:AllowanceCharge>");
  // Gross less net, 100.00 - 90.00, must equal the 10.00 found in the lines. The tax-inclusive 5
  // cannot be reconciled with an extension of 100, so the case without warnings shows that the
  // ordinary price check is not applied to these types.
  const std::string totals =
      "<cbc:LineExtensionAmount>100.00</cbc:LineExtensionAmount><cbc:TaxInclusiveAmount>5</cbc:TaxInclusiveAmount>"
      "<cbc:PayableAmount>90.00</cbc:PayableAmount>";
  // The settlement reconciles because base 8.47 plus tax 1.53 gives 10.00, the same as gross less
  // net. When the lines contribute nothing, the base, tax and total are empty texts and not
  // "0.00", and the settlement does not count as reconciled. Type 01 has no financial block at
  // all, even with identical lines and totals.
  RunCases({
      {"family", financial("30", lines, totals), "/family", "financial"},
      {"name", financial("42", lines, totals), "/document_type", "Documento de empresa del sistema financiero"},
      {"unit price from the price extension first", financial("30", lines, totals), "/lines/0/unit_price", "10.00"},
      {"adjustment is price less amount less tax", financial("30", lines, totals), "/lines/0/adjustment_amount",
       "0.00"},
      {"no warnings", financial("42", lines, totals), "/warnings", nullptr},
      {"settlement", financial("30", lines, totals), "/financial",
       Json::parse(R"({"gross_settlement":"100.00","registry_base":"8.47","tax":"1.53","registry_total":"10.00",
                       "net_settlement":"90.00","reconciles":true})")},
      {"nothing counted", financial("30", InvoiceLine("<cbc:ID>1</cbc:ID>"), totals), "/financial",
       Json::parse(R"({"gross_settlement":"100.00","registry_base":"","tax":"","registry_total":"",
                       "net_settlement":"90.00","reconciles":false})")},
      {"an invoice has no settlement", financial("01", lines, totals), "/financial", nullptr},
      {"an invoice's unit price comes from its price first", financial("01", lines, totals), "/lines/0/unit_price",
       "99"},
  });
}

TEST(XmlPreviewDocuments, PaymentTerms) {
  // The means value carries the meaning of a term: the payment mode, an instalment's name or the
  // detraction code, depending on the id.
  auto term = [](std::string_view id, std::string_view means, std::string_view extra = "") {
    return "<cac:PaymentTerms><cbc:ID>" + std::string(id) + "</cbc:ID><cbc:PaymentMeansID>" + std::string(means) +
           "</cbc:PaymentMeansID>" + std::string(extra) + "</cac:PaymentTerms>";
  };
  // A detraction can be spread over two elements. This one holds the account and a code, 001, that
  // differs from the 037 of the terms, so a case can tell which source was used.
  const std::string detraction_means =
      "<cac:PaymentMeans><cbc:ID>Detraccion</cbc:ID><cbc:PaymentMeansCode>001</cbc:PaymentMeansCode>"
      "<cac:PayeeFinancialAccount><cbc:ID>00-000-123</cbc:ID></cac:PayeeFinancialAccount></cac:PaymentMeans>";
  // Ids and modes are compared without regard to case. An instalment is recognised by its "Cuota"
  // name under any id, and alone it implies credit. The detraction code of the terms, 037, wins
  // over 001 from the means, which serves only when the terms give none. An unknown mode or an
  // account without a code creates no payment block. A missing instalment amount stays as an empty
  // text, but missing due dates and outstanding amounts are left out.
  RunCases({
      {"credit with instalments",
       Invoice(term("FormaPago", "Credito", "<cbc:Amount currencyID=\"PEN\">100.00</cbc:Amount>") +
               term("FormaPago", "Cuota001",
                    "<cbc:Amount>100.00</cbc:Amount><cbc:PaymentDueDate>2024-03-01"
                    "</cbc:PaymentDueDate>")),
       "/payment", Json::parse(R"({"mode":"Crédito","outstanding_amount":"100.00",
                       "installments":[{"number":"Cuota001","amount":"100.00","due_date":"2024-03-01"}]})")},
      {"an instalment under any id; instalments alone mean credit", Invoice(term("Otro", "cuota002")), "/payment",
       Json::parse(R"({"mode":"Crédito","installments":[{"number":"cuota002","amount":""}]})")},
      {"cash", Invoice(term("formapago", "CONTADO")), "/payment", {{"mode", "Contado"}}},
      {"an unknown mode is nothing", Invoice(term("FormaPago", "Trueque")), "/payment", nullptr},
      {"detraction from the terms and the means",
       Invoice(term("Detraccion", "037", "<cbc:PaymentPercent>12</cbc:PaymentPercent><cbc:Amount>120.00</cbc:Amount>") +
               detraction_means),
       "/payment", Json::parse(R"({"detraction_code":"037","detraction_percent":"12","detraction_amount":"120.00",
                       "detraction_account":"00-000-123"})")},
      {"code from the means when the terms gave none", Invoice(detraction_means), "/payment/detraction_code", "001"},
      {"an account alone is no payment",
       Invoice("<cac:PaymentMeans><cbc:ID>Detraccion</cbc:ID><cac:PayeeFinancialAccount><cbc:ID>1</cbc:ID>"
               "</cac:PayeeFinancialAccount></cac:PaymentMeans>"),
       "/payment", nullptr},
  });
}

TEST(XmlPreviewDocuments, Parties) {
  // In this older layout the identity number is on the role element and not inside Party. The
  // supplier's name is still nested, while the customer has no Party at all, so the two roles test
  // different amounts of missing structure.
  const std::string ubl20 = Invoice(
      "<cac:AccountingSupplierParty><cbc:CustomerAssignedAccountID> 20100000003 </cbc:CustomerAssignedAccountID>"
      "<cbc:AdditionalAccountID>6</cbc:AdditionalAccountID><cac:Party><cac:PartyName><cbc:Name>Antigua</cbc:Name>"
      "</cac:PartyName></cac:Party></cac:AccountingSupplierParty><cac:AccountingCustomerParty>"
      "<cbc:CustomerAssignedAccountID>41992544</cbc:CustomerAssignedAccountID><cbc:AdditionalAccountID>1"
      "</cbc:AdditionalAccountID></cac:AccountingCustomerParty>");
  // Covers the newer layout, where everything is inside Party; cases that need elements on the
  // role write it out in full.
  auto supplier = [](std::string_view party) {
    return Invoice("<cac:AccountingSupplierParty><cac:Party>" + std::string(party) +
                   "</cac:Party></cac:AccountingSupplierParty>");
  };
  // For the RUC the tax scheme is tried first, then the identification of the party, then the
  // account number on the role. For the name the legal entity goes before the party name. A street
  // element selects the postal address even when blank, and its text is then replaced by the first
  // address line that has content; without such an element the registration address is used, hence
  // "Wanchaq, Cusco" and not "Lima". A number without a name still gives a party with an empty
  // name, and an empty address is left out.
  RunCases({
      {"identification and party name",
       supplier("<cac:PartyIdentification><cbc:ID> 20100000001 </cbc:ID></cac:PartyIdentification><cac:PartyName>"
                "<cbc:Name>Tienda</cbc:Name></cac:PartyName>"),
       "/supplier",
       {{"ruc", "20100000001"}, {"name", "Tienda"}}},
      {"tax scheme first, then legal entity",
       supplier(
           "<cac:PartyTaxScheme><cbc:CompanyID>20100000002</cbc:CompanyID></cac:PartyTaxScheme>"
           "<cac:PartyIdentification><cbc:ID>1</cbc:ID></cac:PartyIdentification><cac:PartyName><cbc:Name>Comercial"
           "</cbc:Name></cac:PartyName><cac:PartyLegalEntity><cbc:RegistrationName>Legal S.A.C."
           "</cbc:RegistrationName></cac:PartyLegalEntity>"),
       "/supplier",
       {{"ruc", "20100000002"}, {"name", "Legal S.A.C."}}},
      {"a blank street is still the postal address; the street from its first address line",
       supplier("<cac:PostalAddress><cbc:StreetName>  </cbc:StreetName><cac:AddressLine><cbc:Line> </cbc:Line>"
                "</cac:AddressLine><cac:AddressLine><cbc:Line>Av. Sol 1</cbc:Line></cac:AddressLine><cbc:CityName>"
                "Lima</cbc:CityName><cac:Country><cbc:Name>Perú</cbc:Name></cac:Country></cac:PostalAddress>"
                "<cac:PartyLegalEntity><cac:RegistrationAddress><cbc:CityName>Cusco</cbc:CityName>"
                "</cac:RegistrationAddress></cac:PartyLegalEntity>"),
       "/supplier/address", "Av. Sol 1, Lima, Perú"},
      {"no street at all: the registration address",
       supplier("<cac:PostalAddress><cbc:CityName>Lima</cbc:CityName></cac:PostalAddress><cac:PartyLegalEntity>"
                "<cac:RegistrationAddress><cbc:District>Wanchaq</cbc:District><cbc:CityName>Cusco</cbc:CityName>"
                "</cac:RegistrationAddress></cac:PartyLegalEntity>"),
       "/supplier/address", "Wanchaq, Cusco"},
      {"UBL 2.0: the RUC on the supplier role itself",
       ubl20,
       "/supplier",
       {{"ruc", "20100000003"}, {"name", "Antigua"}}},
      {"UBL 2.0: a customer's DNI on the role itself", ubl20, "/customer", {{"ruc", "41992544"}, {"name", ""}}},
      {"an identification of the party comes before the role's",
       Invoice("<cac:AccountingSupplierParty><cbc:CustomerAssignedAccountID>20100000003</cbc:CustomerAssignedAccountID>"
               "<cac:Party><cac:PartyIdentification><cbc:ID>20100000004</cbc:ID></cac:PartyIdentification></cac:Party>"
               "</cac:AccountingSupplierParty>"),
       "/supplier/ruc", "20100000004"},
  });
}

TEST(XmlPreviewCDR, StatusesPartiesAndNotes) {
  // Includes an ID because a CDR without its own number is refused before any status is worked
  // out.
  auto cdr = [](std::string_view inner) {
    return Doc("ApplicationResponse",
               "<cbc:ID>123</cbc:ID><cbc:IssueDate>2024-01-02</cbc:IssueDate>" + std::string(inner));
  };
  // Suits cases that need only the Response element. Those with a document reference or a
  // recipient, which are its siblings, write the DocumentResponse in full.
  auto response = [](std::string_view inner) {
    return "<cac:DocumentResponse><cac:Response>" + std::string(inner) + "</cac:Response></cac:DocumentResponse>";
  };
  // Follows cdrResponseStatus by first character: 2017 is rejected, 4001 observed, 98 merely
  // processed. Notes of the root and of the response both count, and blank ones are removed first,
  // so " n " and " " leave just "n". The type code stays "1", without the padding that invoices
  // get. A receiver that has only a legal entity number yields neither RUC nor name, so the
  // recipient is used. The address appears only when the party is wrapped in a nested Party
  // element.
  RunCases({
      {"accepted", cdr(response("<cbc:ResponseCode>0</cbc:ResponseCode>")), "/response_status", "ACEPTADO"},
      {"accepted with a root note",
       cdr("<cbc:Note>4252 - obs</cbc:Note>" + response("<cbc:ResponseCode>0</cbc:ResponseCode>")), "/response_status",
       "ACEPTADO CON OBSERVACIONES"},
      {"accepted with a response note",
       cdr(response("<cbc:ResponseCode>0</cbc:ResponseCode><cbc:Note>obs</cbc:Note>")),
       "/notes",
       {"obs"}},
      {"rejected", cdr(response("<cbc:ResponseCode>2017</cbc:ResponseCode>")), "/response_status", "RECHAZADO"},
      {"observed", cdr(response("<cbc:ResponseCode>4001</cbc:ResponseCode>")), "/response_status", "OBSERVADO"},
      {"other code", cdr(response("<cbc:ResponseCode>98</cbc:ResponseCode>")), "/response_status", "PROCESADO"},
      {"no response", cdr("<cbc:Note>n</cbc:Note>"), "/response_status", "SIN ESTADO"},
      {"no response: no reference", cdr(""), "/reference", nullptr},
      {"no response: notes from the root", cdr("<cbc:Note> n </cbc:Note><cbc:Note> </cbc:Note>"), "/notes", {"n"}},
      {"reference from the response when the document reference is blank",
       cdr("<cac:DocumentResponse><cac:Response><cbc:ReferenceID>F001-3</cbc:ReferenceID></cac:Response>"
           "<cac:DocumentReference><cbc:ID> </cbc:ID><cbc:DocumentTypeCode>1</cbc:DocumentTypeCode>"
           "</cac:DocumentReference></cac:DocumentResponse>"),
       "/reference", "F001-3"},
      {"type code as written",
       cdr("<cac:DocumentResponse><cac:DocumentReference><cbc:DocumentTypeCode> 1 </cbc:DocumentTypeCode>"
           "</cac:DocumentReference></cac:DocumentResponse>"),
       "/document_type_code", "1"},
      {"customer from the recipient when the receiver names nobody",
       cdr("<cac:ReceiverParty><cac:PartyLegalEntity><cbc:CompanyID>1</cbc:CompanyID></cac:PartyLegalEntity>"
           "</cac:ReceiverParty><cac:DocumentResponse><cac:RecipientParty><cac:PartyIdentification><cbc:ID>"
           "20100000003</cbc:ID></cac:PartyIdentification></cac:RecipientParty></cac:DocumentResponse>"),
       "/customer",
       {{"ruc", "20100000003"}, {"name", ""}}},
      {"a wrapped party has its address",
       cdr("<cac:SenderParty><cac:Party><cac:PartyName><cbc:Name>SUNAT</cbc:Name></cac:PartyName><cac:PostalAddress>"
           "<cbc:StreetName>Av. Garcilaso</cbc:StreetName></cac:PostalAddress></cac:Party></cac:SenderParty>"),
       "/supplier",
       {{"ruc", ""}, {"name", "SUNAT"}, {"address", "Av. Garcilaso"}}},
      {"an unwrapped one never",
       cdr("<cac:SenderParty><cac:PartyName><cbc:Name>SUNAT</cbc:Name></cac:PartyName><cac:PostalAddress>"
           "<cbc:StreetName>Av. Garcilaso</cbc:StreetName></cac:PostalAddress></cac:SenderParty>"),
       "/supplier",
       {{"ruc", ""}, {"name", "SUNAT"}}},
  });
}

TEST(XmlPreviewWithholding, RetentionAndPerception) {
  // An empty currency omits the attribute altogether, so a case can tell apart rows that declare
  // one and rows that do not. The information block is optional as well, for a reference that
  // carries no payment details.
  auto reference = [](std::string_view scheme, std::string_view currency, std::string_view info) {
    std::string cur = currency.empty() ? "" : " currencyID=\"" + std::string(currency) + "\"";
    return "<sac:SUNATRetentionDocumentReference><cbc:ID schemeID=\"" + std::string(scheme) +
           "\">F001-1</cbc:ID><cbc:TotalInvoiceAmount" + cur + ">100.00</cbc:TotalInvoiceAmount>" + std::string(info) +
           "</sac:SUNATRetentionDocumentReference>";
  };
  // Neither total has a currency, and neither does the first reference, so USD can only come from
  // the second. Its figures agree with the rate: 3.00 % of 100.00 is 3.00, leaving 97.00.
  const std::string retention =
      Doc("Retention",
          "<cbc:ID>R001-5</cbc:ID><sac:SUNATRetentionPercent> 3.00 </sac:SUNATRetentionPercent>"
          "<sac:SUNATTotalRetention>6.00</sac:SUNATTotalRetention><sac:SUNATTotalPaid>194.00</sac:SUNATTotalPaid>" +
              reference("1", "", "") +
              reference("03", "USD",
                        "<sac:SUNATRetentionInformation><sac:SUNATRetentionAmount>3.00</sac:SUNATRetentionAmount>"
                        "<sac:SUNATNetTotalPaid>97.00</sac:SUNATNetTotalPaid><sac:SUNATRetentionDate>2024-01-05"
                        "</sac:SUNATRetentionDate></sac:SUNATRetentionInformation>"));
  // Payable repeats the 194.00 paid, and the 6.00 retained goes to tax. The first row has no
  // information block, so its adjustment, net amount and date are left out, but it still gets the
  // document's rate. Scheme "1" becomes "01" here, unlike in a CDR. The perception case carries a
  // retention block with 9 as a decoy; the row must show the 2 of its own block.
  RunCases({
      {"currency from the first related document that has one", retention, "/currency", "USD"},
      {"totals", retention, "/totals", {{"line_extension", "194.00"}, {"tax", "6.00"}, {"payable", "194.00"}}},
      {"related documents", retention, "/related_documents", Json::parse(R"([
         {"number":"F001-1","document_type_code":"01","document_type":"Factura electrónica","invoice_amount":"100.00",
          "rate":"3.00"},
         {"number":"F001-1","document_type_code":"03","document_type":"Boleta de venta electrónica",
          "invoice_amount":"100.00","rate":"3.00","adjustment_amount":"3.00","net_amount":"97.00",
          "adjustment_date":"2024-01-05","currency":"USD"}])")},
      {"perception rows from its own information",
       Doc("Perception",
           "<cbc:ID>P001-1</cbc:ID><sac:SUNATTotalCashed currencyID=\"PEN\">102</sac:SUNATTotalCashed>"
           "<sac:SUNATPerceptionDocumentReference><cbc:ID schemeID=\"01\">F1-1</cbc:ID><sac:SUNATRetentionInformation>"
           "<sac:SUNATRetentionAmount>9</sac:SUNATRetentionAmount></sac:SUNATRetentionInformation>"
           "<sac:SUNATPerceptionInformation><sac:SUNATPerceptionAmount>2</sac:SUNATPerceptionAmount>"
           "</sac:SUNATPerceptionInformation></sac:SUNATPerceptionDocumentReference>"),
       "/related_documents/0/adjustment_amount", "2"},
  });
  // RunCases treats a null expectation as "left out"; "lines" must be there, as null.
  EXPECT_TRUE(PreviewJSON(retention).at("lines").is_null());
}

// Calls the two helpers directly, because the rest of the preview relies on them to refuse a
// doubtful amount and not to guess its value.
TEST(XmlPreviewAmounts, ParseAndFormat) {
  // With both separators present the last one marks the decimals, so "1,234.50" and "1.234,56"
  // both read. A lone comma followed by one digit is a decimal comma, 12.5, but "1,234" could be
  // either and gives nothing. Exponents, "inf", "nan" and trailing letters are refused, although
  // the usual library conversions accept some of them.
  struct Case {
    const char* in;
    std::optional<double> want;
  } cases[] = {{"1,234.50", 1234.5},
               {"12,5", 12.5},
               {"1.234,56", 1234.56},
               {"1,234", std::nullopt},
               {" 7 ", 7},
               {"+2", 2},
               {"-0.5", -0.5},
               {"1e2", std::nullopt},
               {"12.3456", 12.3456},
               {"-", std::nullopt},
               {"abc", std::nullopt},
               {"", std::nullopt},
               {" , ", std::nullopt},
               {"1.2.3", std::nullopt},
               {"inf", std::nullopt},
               {"nan", std::nullopt},
               {"12abc", std::nullopt}};
  // Compares optionals, so a refused amount and a parsed zero are different results.
  for (const auto& c : cases) EXPECT_EQ(parseAmount(c.in), c.want) << c.in;
  // A tiny negative remainder of floating-point sums would round to "-0.00"; the sign has to
  // disappear, while a real negative such as -3 keeps it. No thousands separator is written, as
  // 1234.50 shows.
  EXPECT_EQ(formatAmount(-0.000000001), "0.00");
  EXPECT_EQ(formatAmount(1234.5), "1234.50");
  EXPECT_EQ(formatAmount(-3), "-3.00");
}

}  // namespace
}  // namespace qv::xmlpreview
