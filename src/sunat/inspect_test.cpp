/*
 * Runs the byte-level helpers for SUNAT downloads over tables of inputs: character sets, kinds of
 * content, CDR states, digests, error pages and ZIP entries. Inputs are built in place by UTF16,
 * CDR and BuildZip, or read from the fixtures folder, without which the fixture tests fail.
 * Expected errors are mostly compared by their beginning, since the reader below may add its own
 * detail.
 */
#include "sunat/inspect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/zip_builder.h"

namespace qv::sunat {
namespace {

using fakes::BuildZip;
using fakes::ZipItem;

// Widens each byte to two by adding a zero, which is right for ASCII only; text with other
// characters has to be spelled out in bytes, as NormalizeXMLUTF8Test does.
std::string UTF16(std::string_view ascii, bool big_endian, bool bom = true) {
  std::string out;
  if (bom) out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    if (big_endian) {
      out += '\0';
      out += c;
    } else {
      out += c;
      out += '\0';
    }
  }
  return out;
}

// A missing file gives an empty string, which REQUIRE_FIXTURE turns into a failure. Binary mode
// keeps line ends and ZIP bytes as they are.
std::string Fixture(const std::string& name) {
  std::filesystem::path p = std::filesystem::path(QV_FIXTURES_DIR) / "sunat-xml" / name;
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A macro and not a function, because ASSERT_FALSE returns only from the function it stands in:
// here it must end the test itself. It also declares the variable, so it needs a name not yet used
// in that scope.
#define REQUIRE_FIXTURE(var, name) \
  std::string var = Fixture(name); \
  ASSERT_FALSE(var.empty()) << "fixture " << name << " not found under " << QV_FIXTURES_DIR

TEST(NormalizeXMLUTF8Test, Cases) {
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  // Built by hand in little-endian order, low byte first: U+00F1 is F1 00.
  std::string le = "\xFF\xFE";
  // "<a>ñ</a>" with ñ = U+00F1, and a supplementary character (U+1F600) as a surrogate pair.
  for (char c : std::string("<a>")) le += c, le += '\0';
  le += "\xF1";
  // Added as a character, since a zero inside a plain literal would end the string.
  le += '\0';
  // U+1F600 is the pair D83D DE00, stored as 3D D8 00 DE. The length is given because the third
  // byte is zero and would cut the string short.
  le += std::string("\x3D\xD8\x00\xDE", 4);
  for (char c : std::string("</a>")) le += c, le += '\0';
  // The declaration is rewritten only when the input was UTF-16: the second row names UTF-16 in
  // plain bytes and stays as it is. Single quotes come out as double ones, and a spelling with
  // blanks around the equals sign is left alone.
  const Case cases[] = {
      {"utf8 bom removed", "\xEF\xBB\xBF<a/>", "<a/>"},
      {"plain unchanged", "<a encoding=\"UTF-16\"/>", "<a encoding=\"UTF-16\"/>"},
      {"utf16 le, declaration rewritten", UTF16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", false),
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a/>"},
      {"utf16 be, single quotes lower case", UTF16("<?xml version='1.0' encoding='utf-16'?>\r\n<a/>", true),
       "<?xml version='1.0' encoding=\"UTF-8\"?>\r\n<a/>"},
      {"other spellings stay", UTF16("<?xml encoding = \"UTF-16\"?><a/>", false), "<?xml encoding = \"UTF-16\"?><a/>"},
      {"non-ascii and surrogates", le, "<a>\xC3\xB1\xF0\x9F\x98\x80</a>"},
      {"bare mark is too short", "\xFF", "\xFF"},
  };
  for (const auto& tc : cases) {
    auto r = NormalizeXMLUTF8(tc.in);
    ASSERT_TRUE(r.has_value()) << tc.what << ": " << r.error().message();
    EXPECT_EQ(*r, tc.want) << tc.what;
  }
  // Five bytes: the mark, one whole unit for "<", and half a unit, which cannot be decoded. The
  // length is given because of the zero inside.
  auto bad = NormalizeXMLUTF8(std::string("\xFF\xFE<\0a", 5));
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 can match only at the start, so this tests a prefix; what follows it is
  // left open.
  EXPECT_EQ(bad.error().message().rfind("decodificando XML UTF-16: ", 0), 0u) << bad.error().message();
}

TEST(ContentKindTest, IsXMLAndIsZip) {
  struct Case {
    const char* what;
    std::string in;
    bool xml;
    bool zip;
  };
  // The two answers are independent and may both be false, as for PDF and JSON. "PK" with one more
  // byte is three long, and IsZipContent wants more than three. In UTF-16 blanks are skipped by
  // unit, so "  {}" is judged by its brace.
  const Case cases[] = {
      {"xml after blanks and utf8 mark", "  \xEF\xBB\xBF \n<Invoice/>", true, false},
      {"utf16 le with mark after line breaks", UTF16("\r\n\t <Invoice/>", false), true, false},
      {"utf16 be with mark", UTF16("<a/>", true), true, false},
      {"utf16 without a tag", UTF16("  {}", false), false, false},
      {"pdf", "%PDF-1.4\n...", false, false},
      {"json", "{\"valArchivo\":\"\"}", false, false},
      {"empty", "", false, false},
      {"zip", "PK\x03\x04rest", false, true},
      {"PK too short", "PK\x03", false, false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(IsXMLContent(tc.in), tc.xml) << tc.what;
    EXPECT_EQ(IsZipContent(tc.in), tc.zip) << tc.what;
  }
}

// Makes a CDR with two descriptions; "segunda" stands last so that a reader taking the latest one
// instead of the first would be caught. An empty code leaves the ResponseCode element out
// altogether.
std::string CDR(std::string_view code, std::string_view desc = "La Factura ha sido aceptada") {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ar:ApplicationResponse xmlns:ar=\"urn:ar\" xmlns:cac=\"urn:cac\" xmlns:cbc=\"urn:cbc\">"
      "<cbc:ID>1</cbc:ID><cac:DocumentResponse><cac:Response><cbc:ReferenceID>F001-1</cbc:ReferenceID>";
  // The attribute must not reach the result, as only character data is read.
  if (!code.empty()) s += "<cbc:ResponseCode listAgencyName=\"PE:SUNAT\">" + std::string(code) + "</cbc:ResponseCode>";
  s += "<cbc:Description>" + std::string(desc) + "</cbc:Description>";
  s += "</cac:Response></cac:DocumentResponse><cbc:Description>segunda</cbc:Description></ar:ApplicationResponse>";
  return s;
}

TEST(InspectCDRTest, StatesFromResponseCode) {
  struct Case {
    const char* what;
    std::string xml;
    CDRSummary want;
  };
  // Kept in a variable because the cut-off row below needs both the text and a position in it.
  std::string cdr0 = CDR("0");
  // The first digit gives the state, except that "0" must be the whole code. The cut-off row keeps
  // six characters of the end tag, "</cbc:", so the code has been read but no description follows.
  // An unknown character set yields nothing even though a code is plainly there. In the last row
  // byte 80 becomes the euro sign, because the ISO-8859-1 label is read as windows-1252.
  const Case cases[] = {
      {"accepted", cdr0, {"0", "La Factura ha sido aceptada", "ACEPTADO"}},
      {"rejected 2xxx", CDR("2324", "rechazo"), {"2324", "rechazo", "RECHAZADO"}},
      {"rejected 3xxx", CDR(" 3105 ", "rechazo"), {"3105", "rechazo", "RECHAZADO"}},
      {"observed 4xxx", CDR("4252", "obs"), {"4252", "obs", "OBSERVADO"}},
      {"processed 1xxx", CDR("1033", "proc"), {"1033", "proc", "PROCESADO"}},
      {"no code", CDR("", "nada"), {"", "nada", "DESCONOCIDO"}},
      {"cut off after its code", cdr0.substr(0, cdr0.find("</cbc:ResponseCode>") + 6), {"0", "", "ACEPTADO"}},
      {"utf16 with mark", UTF16(CDR("4001", "obs16"), false), {"4001", "obs16", "OBSERVADO"}},
      {"not xml at all", "%PDF-1.4", {"", "", "DESCONOCIDO"}},
      {"empty", "", {"", "", "DESCONOCIDO"}},
      {"unknown charset declared",
       "<?xml version=\"1.0\" encoding=\"x-klingon\"?><ResponseCode>0</ResponseCode>",
       {"", "", "DESCONOCIDO"}},
      {"latin1 description",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><R><ResponseCode>0</ResponseCode><Description>Se acept\xF3 "
       "\x80</Description></R>",
       {"0", "Se acept\xC3\xB3 \xE2\x82\xAC", "ACEPTADO"}},
  };
  for (const auto& tc : cases) {
    // Each field is compared by itself, so a failure names the one that differs.
    CDRSummary got = InspectCDR(tc.xml);
    EXPECT_EQ(got.ResponseCode, tc.want.ResponseCode) << tc.what;
    EXPECT_EQ(got.Description, tc.want.Description) << tc.what;
    EXPECT_EQ(got.Estado, tc.want.Estado) << tc.what;
  }
}

TEST(InspectCDRTest, Fixtures) {
  REQUIRE_FIXTURE(latin1, "R-20600995805-01-F001-1.xml");
  CDRSummary s = InspectCDR(latin1);
  EXPECT_EQ(s.ResponseCode, "0");
  EXPECT_EQ(s.Estado, "ACEPTADO");
  EXPECT_EQ(s.Description, "La Factura numero F001-00000001, ha sido aceptada");

  REQUIRE_FIXTURE(plain, "efact_cdr1.xml");
  s = InspectCDR(plain);
  EXPECT_EQ(s.Estado, "ACEPTADO");
  EXPECT_EQ(s.Description, "La Factura F001-1 ha sido aceptada.");

  REQUIRE_FIXTURE(zipped, "cdr-rechazo.zip");
  auto entry = ExtractFileFromZip(zipped, ".xml");
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  EXPECT_EQ(entry->Name, "R-20600995805-01-F001-2.xml");
  s = InspectCDR(entry->Content);
  // "0109" begins with a zero but is not "0", so the state is PROCESADO and not ACEPTADO.
  EXPECT_EQ(s.ResponseCode, "0109");
  EXPECT_EQ(s.Estado, "PROCESADO");
  EXPECT_EQ(s.Description, "El sistema no pudo procesar su solicitud");
  // Only the form of the content is checked: a CDR that brings bad news is still a whole document.
  EXPECT_TRUE(ValidateContentIntegrity(zipped, "CDR").has_value());
}

TEST(ExtractDigestValueTest, Cases) {
  // The prefix "ds:" is ignored, the line breaks are trimmed, and the walk stops at the first
  // value, so "zzz" is not reached.
  EXPECT_EQ(ExtractDigestValue("<a><ds:DigestValue>\n abc= \n</ds:DigestValue><DigestValue>zzz</DigestValue></a>"),
            "abc=");
  // Blank text is skipped, and by the time "x" is met the current element is b, so it is not taken
  // for the digest.
  EXPECT_EQ(ExtractDigestValue("<a><DigestValue>   </DigestValue><b>x</b></a>"), "");
  // The wrong end tag stops the reading before the digest is reached.
  EXPECT_EQ(ExtractDigestValue("<a><b>x</c><DigestValue>late</DigestValue></a>"), "");  // reading error first
  EXPECT_EQ(ExtractDigestValue(UTF16("<a><DigestValue>u16</DigestValue></a>", true)), "u16");
  REQUIRE_FIXTURE(inv, "20505310072-01-F001-00019772.xml");
  EXPECT_EQ(ExtractDigestValue(inv), "QopX8PilAQ07gETkbx8SN5NFvng=");
}

TEST(ValidateContentIntegrityTest, Cases) {
  std::string zip_xml = BuildZip({{"R-1.xml", "<ApplicationResponse/>"}});
  std::string zip_pdf = BuildZip({{"doc.pdf", "%PDF-1.4"}});
  // 600 blanks push the HTML mark past the 512 bytes that are searched for error pages.
  std::string late_html = std::string(600, ' ') + "<html>";
  struct Case {
    const char* what;
    std::string data;
    const char* kind;
    const char* err;  // nullptr: accepted
  };
  // The error page test comes before the kind, so "%PDF <HTML>" is refused despite its PDF header.
  // A CDR package is opened, but one expected as XML is accepted by its first bytes, which is why
  // the same broken ZIP fails in one row and passes in another. With no XML entry the first one is
  // taken, so the PDF package fails on its content. "xml" in lower case matches no kind and gets
  // only the general checks.
  const Case cases[] = {
      {"empty", "", "XML", "contenido vacío recibido de SUNAT"},
      {"html page as xml", "<!DOCTYPE HTML><html>", "XML",
       "SUNAT devolvió página HTML de error en lugar del comprobante"},
      {"html page as pdf", "%PDF <HTML>", "PDF", "SUNAT devolvió página HTML de error en lugar del comprobante"},
      {"html page as desc", "Servicio No Disponible", "DESC",
       "SUNAT devolvió página HTML de error en lugar del comprobante"},
      {"gateway text", "502 Bad Gateway", "CDR", "SUNAT devolvió página HTML de error en lugar del comprobante"},
      {"marker beyond 512 bytes", "<x/>" + late_html, "XML", nullptr},
      {"zip as pdf", zip_pdf, "PDF", nullptr},
      {"pdf", "%PDF-1.7", "PDF", nullptr},
      {"json as pdf", "{}", "PDF", "el archivo no tiene la cabecera válida de PDF (%PDF)"},
      {"zip with xml as cdr", zip_xml, "CDR", nullptr},
      {"zip with pdf only as cdr", zip_pdf, "CDR", "el ZIP del CDR no contiene un XML válido"},
      {"broken zip as cdr", "PK\x03\x04garbage", "CDR",
       "el ZIP del CDR no se puede abrir: error leyendo archivo ZIP: "},
      {"xml as cdr", "<ApplicationResponse/>", "CDR", nullptr},
      {"text as cdr", "hola", "CDR", "el CDR no contiene estructura válida de ZIP o XML"},
      {"zip as xml unopened", "PK\x03\x04garbage", "XML", nullptr},
      {"text as xml", "hola", "XML", "el archivo no contiene estructura válida de XML ni ZIP"},
      {"anything as desc", "hola", "DESC", nullptr},
      {"kinds are exact", "hola", "xml", nullptr},
  };
  for (const auto& tc : cases) {
    auto r = ValidateContentIntegrity(tc.data, tc.kind);
    if (!tc.err) {
      // The error is read only when the expectation fails, so a successful result is not asked for
      // one.
      EXPECT_TRUE(r.has_value()) << tc.what << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << tc.what;
    // A prefix is enough, as the broken ZIP's message ends with the reader's own words.
    EXPECT_EQ(r.error().message().rfind(tc.err, 0), 0u) << tc.what << ": " << r.error().message();
  }
}

TEST(ExtractFileFromZipTest, EntrySelection) {
  // The XML entry comes second and in a folder, so finding it proves that the search goes by
  // extension and that the name is reduced.
  std::string zip = BuildZip({{"leeme.txt", "hola"}, {"sub/F001-1.XML", "<Invoice/>", true}});
  struct Case {
    const char* ext;
    const char* name;
    const char* content;
  };
  // An empty extension ends every name, so it picks the first entry by matching; ".pdf" reaches
  // the same entry by falling back.
  const Case cases[] = {
      {".xml", "F001-1.XML", "<Invoice/>"},  // upper-case entry, reduced to its base name
      {".XML", "F001-1.XML", "<Invoice/>"},
      {".pdf", "leeme.txt", "hola"},  // no match: the first entry
      {"", "leeme.txt", "hola"},
  };
  for (const auto& tc : cases) {
    auto r = ExtractFileFromZip(zip, tc.ext);
    ASSERT_TRUE(r.has_value()) << tc.ext << ": " << r.error().message();
    EXPECT_EQ(r->Name, tc.name) << tc.ext;
    EXPECT_EQ(r->Content, tc.content) << tc.ext;
  }
}

TEST(ExtractFileFromZipTest, HostileAndBrokenArchives) {
  // One buffer of exactly the limit and one a byte longer, to test both sides of the boundary.
  const std::string big(kMaxZipEntrySize, '\0');
  std::string over = big + '\0';
  struct Case {
    const char* what;
    std::string zip;
    const char* err;  // prefix; nullptr: accepted
  };
  // Two size checks are told apart by their messages. An entry declaring 64 MB plus one byte is
  // refused for what it declares; one declaring 1000 bytes passes that check and is stopped while
  // its content is inflated. Smaller lies, in either direction, count as damaged content. Names
  // that leave their folder or hold a backslash refuse the whole archive, not just the entry.
  const Case cases[] = {
      {"exactly the limit", BuildZip({{"a.xml", big, true}}), nullptr},
      {"declares a byte more", BuildZip({{"a.xml", "<a/>", false, static_cast<uint32_t>(kMaxZipEntrySize + 1)}}),
       "archivo a.xml excede el tamaño máximo permitido (64 MB)"},
      {"deflate bomb declaring a small size", BuildZip({{"a.xml", over, true, 1000u}}),
       "contenido descomprimido de a.xml excede el límite de seguridad (64 MB)"},
      {"crc mismatch", BuildZip({{"a.xml", "<Invoice>contenido</Invoice>", true, std::nullopt, 0xDEADBEEFu}}),
       "error leyendo contenido de a.xml: "},
      {"size lie, real content longer", BuildZip({{"a.xml", std::string(5000, 'x'), true, 100u}}),
       "error leyendo contenido de a.xml: "},
      {"size lie, real content shorter", BuildZip({{"a.xml", std::string(50, 'x'), true, 5000u}}),
       "error leyendo contenido de a.xml: "},
      {"not a zip", "PK\x03\x04 esto no es un zip", "error leyendo archivo ZIP: "},
      {"entry name leaving its folder", BuildZip({{"../F001-1.xml", "<a/>"}}),
       "error leyendo archivo ZIP: nombre de entrada ZIP no permitido: ../F001-1.xml"},
      {"entry name with a backslash", BuildZip({{"sub\\F001-1.xml", "<a/>"}}),
       "error leyendo archivo ZIP: nombre de entrada ZIP no permitido: sub\\F001-1.xml"},
      {"no entries", BuildZip({}), nullptr},
  };
  for (const auto& tc : cases) {
    // The call without a limit is used, so kMaxZipEntrySize applies.
    auto r = ExtractFileFromZip(tc.zip, ".xml");
    if (!tc.err) {
      // This row has no expected error in the table but must fail, so it is picked out by its
      // label; changing the label there means changing it here.
      if (std::string(tc.what) == "no entries") {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message().rfind("no se encontró ningún archivo válido dentro del ZIP", 0), 0u)
            << r.error().message();
        // An empty archive may not even open; either way it is refused.
        continue;
      }
      ASSERT_TRUE(r.has_value()) << tc.what << ": " << r.error().message();
      // Holds for the one accepted row, whose content fills the limit. Another accepted row of a
      // different size would need its own expectation.
      EXPECT_EQ(r->Content.size(), kMaxZipEntrySize) << tc.what;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << tc.what;
    EXPECT_EQ(r.error().message().rfind(tc.err, 0), 0u) << tc.what << ": " << r.error().message();
  }
}

TEST(ExtractFileFromZipTest, FallbackToFirstEntryFailsCleanly) {
  // No ".xml" entry and the first one cannot be read: the generic message.
  std::string zip = BuildZip({{"a.txt", std::string(10, 'x'), true, 20u}});
  // The entry holds 10 bytes but declares 20. As it was only the fallback, its reading error is
  // dropped, whereas an entry chosen by its extension returns its own error.
  auto r = ExtractFileFromZip(zip, ".xml");
  ASSERT_FALSE(r.has_value());
  // The whole message is compared here, to show that no detail of the failed entry is added.
  EXPECT_EQ(r.error().message(), "no se encontró ningún archivo válido dentro del ZIP");
}

}  // namespace
}  // namespace qv::sunat
