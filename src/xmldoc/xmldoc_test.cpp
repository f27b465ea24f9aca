/*
 * Checks the reading layer from raw bytes to text and nodes, with tables of small documents. UTF16
 * builds the two-byte inputs, and RootText reduces a Load to one string, either the root's name
 * and text or the error, so that good and bad inputs share a table. The later tests call the
 * normalizing functions and SourceText directly, to pin down the exact bytes each stage returns
 * before any parsing.
 */
#include "xmldoc/xmldoc.h"

#include <gtest/gtest.h>

namespace qv::xmldoc {
namespace {

// Encodes the text as UTF-16 behind a byte-order mark of the chosen order. It decodes only
// one-byte characters and pairs led by 0xC3, that is U+00C0 to U+00FF; other characters would come
// out wrong.
std::string UTF16(std::string_view ascii_or_utf8_latin, bool big_endian) {
  // Test inputs hold ASCII plus "ñ" only.
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (size_t i = 0; i < ascii_or_utf8_latin.size(); ++i) {
    unsigned char c = ascii_or_utf8_latin[i];
    char16_t u = c;
    // ñ is C3 B1 in UTF-8: 0xB1 & 0x3F is 0x31, and 0xC0 | 0x31 gives 0xF1, its code. The ++i
    // consumes the second byte, so the loop does not encode it again.
    if (c == 0xC3) u = 0xC0 | (static_cast<unsigned char>(ascii_or_utf8_latin[++i]) & 0x3F);
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    // The order of the pair must agree with the mark: '<' is 00 3C in big-endian and 3C 00 in
    // little-endian.
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
  return out;
}

// A failed Load becomes "ERROR: " and the exact message, so the tables also fix the wording and
// the byte positions that users see.
std::string RootText(std::string_view data) {
  auto doc = Load(data);
  if (!doc) return "ERROR: " + doc.error().message();
  return std::string(LocalName(Root(*doc))) + "=" + OwnText(Root(*doc));
}

// `in` is a std::string, not a pointer, so that it can hold the zero bytes of UTF-16 input.
struct LoadCase {
  const char* what;
  std::string in;
  std::string want;  // root local name "=" its text, or "ERROR: " and the message
};

TEST(XmlDocLoad, CharacterSets) {
  // Some literals are split in two because a hex escape takes every hex digit after it: "\xF3"
  // followed by "d" would be read as one escape. The last case gives its length, 5, because of the
  // embedded zero; without the mark 3 bytes remain, an odd number.
  const LoadCase cases[] = {
      {"utf-8 without declaration", "<a>ñ</a>", "a=ñ"},
      {"utf-8 mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>ñ</a>", "a=ñ"},
      {"utf-16 le mark", UTF16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>ñ</a>", false), "a=ñ"},
      {"utf-16 be mark, lower-case label",
       UTF16("<?xml version='1.0' encoding='utf-16'?><b:a xmlns:b='u'>ñ</b:a>", true), "a=ñ"},
      {"windows-1252 declared", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\x80 \xF1\x93</a>", "a=€ ñ“"},
      {"iso-8859-1 declared means windows-1252", "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xD1\x80</a>", "a=Ñ€"},
      {"declaration after blanks", "\n <?xml version=\"1.0\" encoding=\"windows-1252\"?><a>\xF1</a>", "a=ñ"},
      {"iso-8859-15 declared", "<?xml version=\"1.0\" encoding=\"iso-8859-15\"?><a>\xA4</a>", "a=€"},
      {"windows-1250",
       "<?xml version=\"1.0\" encoding=\"windows-1250\"?><a>\xA3\xF3"
       "d\x9F</a>",
       "a=Łódź"},
      {"its label cp1250, any case, blanks around", "<?xml version='1.0' encoding=' CP1250 '?><a>\x8A</a>", "a=Š"},
      {"iso-8859-2",
       "<?xml version='1.0' encoding='latin2'?><a>\xA3\xF3"
       "d\xBC</a>",
       "a=Łódź"},
      {"windows-1251", "<?xml version='1.0' encoding='windows-1251'?><a>\xCC\xE8\xF0</a>", "a=Мир"},
      {"koi8-r", "<?xml version='1.0' encoding='koi8-r'?><a>\xED\xC9\xD2</a>", "a=Мир"},
      {"shift_jis", "<?xml version='1.0' encoding='Shift_JIS'?><a>\x93\xFA\x96\x7B</a>", "a=日本"},
      {"gbk reads as gb18030", "<?xml version='1.0' encoding='gb2312'?><a>\xD6\xD0</a>", "a=中"},
      {"x-user-defined", "<?xml version='1.0' encoding='x-user-defined'?><a>\x80</a>", "a=\xEF\x9E\x80"},
      {"a byte the encoding leaves undefined", "<?xml version='1.0' encoding='windows-1253'?><a>\xAA</a>",
       "a=\xEF\xBF\xBD"},
      {"utf-16 label in 8-bit text means utf-8", "<?xml version='1.0' encoding='UTF-16LE'?><a>ñ</a>", "a=ñ"},
      {"unknown label", "<?xml version=\"1.0\" encoding=\"x-nada\"?><a/>",
       "ERROR: juego de caracteres no soportado: \"x-nada\""},
      {"latin-1 bytes without a declaration", "<a>\xF1</a>",
       "ERROR: el documento contiene bytes que no son UTF-8 válido"},
      {"utf-16 that does not decode", std::string("\xFF\xFE<\0a", 5),
       "ERROR: decodificando XML UTF-16: longitud impar de datos UTF-16"},
  };
  // `what` names the failing row, as all rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(RootText(c.in), c.want) << c.what;
}

// The labels the standard sends to its replacement decoder give one
// U+FFFD, never the bytes read as something else.
TEST(XmlDocLoad, ReplacementLabels) {
  for (const char* label : {"replacement", "iso-2022-kr", "hz-gb-2312"}) {
    // ToUTF8 is called directly because a lone U+FFFD has no root element, so Load would refuse
    // it.
    auto text = ToUTF8(std::string("<?xml version='1.0' encoding='") + label + "'?><a/>");
    ASSERT_TRUE(text) << label;
    EXPECT_EQ(*text, "\xEF\xBF\xBD") << label;
  }
}

// Covers both sides of ScanRoot: what it must refuse, and the places where '&', '<' or '>' must
// not be taken for markup.
TEST(XmlDocLoad, StrictAboutWhatXMLForbids) {
  // Byte positions count from 0 in the converted text: in <a k='&bad;'/> the '&' is byte 6. For
  // <a>x</a><b>&nope;< the scan ends at byte 8, so neither the bad reference nor the open tag is
  // seen.
  const LoadCase cases[] = {
      {"predefined and character references", "<a>&amp;&lt;&#241;&#xF1;&apos;</a>", "a=&<ññ'"},
      {"ampersands inside CDATA, comments and instructions", "<a><!-- & --><?pi & ?><![CDATA[&x]]></a>", "a=&x"},
      {"doctype with an internal subset is skipped", "<!DOCTYPE a [<!ENTITY e \"&#38;\">]><a>x</a>", "a=x"},
      {"empty input", "", "ERROR: documento XML vacío"},
      {"blank input", " \n", "ERROR: documento XML vacío"},
      {"undeclared entity", "<a>&nbsp;</a>", "ERROR: referencia de entidad no válida &nbsp; (byte 3)"},
      {"bare ampersand", "<a>x & y</a>", "ERROR: referencia de entidad no válida & (byte 5)"},
      {"reference to a non-character", "<a>&#0;</a>", "ERROR: referencia de entidad no válida &#0; (byte 3)"},
      {"raw control character", std::string("<a>\x01</a>"), "ERROR: carácter de control no permitido en XML (byte 3)"},
      {"mismatched tags", "<a><b></a>",
       "ERROR: XML mal formado (byte 8): etiqueta de cierre que no corresponde o elemento sin cerrar"},
      {"unclosed root", "<a><b/>",
       "ERROR: XML mal formado (byte 6): etiqueta de cierre que no corresponde o elemento sin cerrar"},
      {"what follows the document element is not read", "<a>x</a><b>&nope;<", "a=x"},
      {"nor after an empty one", "<?xml version='1.0'?><a k='>'/>junk<", "a="},
      {"quoted '>' and '/>' inside attributes", "<a k='/>' j=\"a>b\">y</a>", "a=y"},
      {"entity inside an attribute", "<a k='&bad;'/>", "ERROR: referencia de entidad no válida &bad; (byte 6)"},
      {"text only", "hola", "ERROR: XML mal formado (byte 4): el documento no tiene elemento raíz"},
  };
  for (const auto& c : cases) EXPECT_EQ(RootText(c.in), c.want) << c.what;
}

TEST(XmlDocNodes, LocalNamesOwnTextAndAttributes) {
  // Mixes prefixed and plain names, a name differing only in case, text broken up by a comment and
  // an element, and a name that exists only deeper down, so one document serves all the lookups.
  auto doc = Load(
      "<Invoice xmlns:cbc='c' xmlns:x='y'>"
      "<cbc:ID>F001-1</cbc:ID><ID>  </ID><x:ID>last</x:ID><id>no</id>"
      "<cbc:Note>a<!-- c --><b>nested</b><![CDATA[ z]]></cbc:Note>"
      "<Line><Item><cbc:Name>deep</cbc:Name></Item></Line>"
      "<cbc:PayableAmount cbc:currencyID='PEN'>10.00</cbc:PayableAmount>"
      "</Invoice>");
  ASSERT_TRUE(doc) << doc.error().message();
  pugi::xml_node root = Root(*doc);
  auto ids = Children(root, "ID");
  ASSERT_EQ(ids.size(), 3u);  // "id" differs in case
  EXPECT_EQ(OwnText(ids[0]), "F001-1");
  EXPECT_EQ(OwnText(ids[1]), "  ");  // white space kept
  EXPECT_EQ(OwnText(ids[2]), "last");
  // "a" and the CDATA " z" are joined; "nested" belongs to the inner element and the comment is
  // dropped.
  EXPECT_EQ(OwnText(Child(root, "Note")), "a z");
  // Name sits under Line and Item, so Child, which looks one level down, misses it and Descendant
  // finds it.
  EXPECT_FALSE(Child(root, "Name"));
  EXPECT_EQ(OwnText(Descendant(root, "Name")), "deep");
  EXPECT_EQ(Attr(Child(root, "PayableAmount"), "currencyID"), "PEN");
  // An absent attribute reads as "" and needs no check first.
  EXPECT_EQ(Attr(Child(root, "PayableAmount"), "unitCode"), "");
}

TEST(XmlDocNormalizeUTF8, DropsTheMarkOrDecodesUTF16) {
  EXPECT_EQ(NormalizeUTF8("\xEF\xBB\xBF<a/>").value(), "<a/>");
  // Two bytes of the three-byte mark are not a mark, so they stay.
  EXPECT_EQ(NormalizeUTF8("\xEF\xBB").value(), "\xEF\xBB");
  // The single quotes of the source come back double, as the whole encoding='UTF-16' is replaced
  // by one fixed text.
  EXPECT_EQ(NormalizeUTF8(UTF16("<?xml encoding='UTF-16'?><a/>", true)).value(), "<?xml encoding=\"UTF-8\"?><a/>");
  // The declared character set is left to ToUTF8.
  EXPECT_EQ(NormalizeUTF8("<?xml encoding='latin1'?><a>\xF1</a>").value(), "<?xml encoding='latin1'?><a>\xF1</a>");
}

TEST(XmlDocNormalizeUTF16, RewritesOnlyTheExactForms) {
  EXPECT_EQ(NormalizeUTF16(UTF16("<?xml encoding=\"UTF-16\"?><a/>", false)).value(), "<?xml encoding=\"UTF-8\"?><a/>");
  // The blanks around '=' keep the declaration from matching any of the four forms, so it still
  // says UTF-16 although the text is now UTF-8.
  EXPECT_EQ(NormalizeUTF16(UTF16("<?xml encoding = \"UTF-16\"?><a/>", true)).value(),
            "<?xml encoding = \"UTF-16\"?><a/>");
  // Everything else byte for byte, a UTF-8 mark included.
  for (std::string in : {"\xEF\xBB\xBF<a/>", "<?xml encoding=\"utf-8\"?><a/>", "\xFF", ""}) {
    // "\xFF" is half a UTF-16 mark: the length test must let it through without looking for a
    // second byte.
    EXPECT_EQ(NormalizeUTF16(in).value(), in);
  }
}

// The text to show or save says what it is: UTF-8, whatever the label was.
TEST(XmlDocSourceText, DeclaresTheUTF8ItIs) {
  // The UTF-16LE row gets past NormalizeUTF16's fixed forms, so the new label there is
  // SourceText's own work. The cp1252 row has blanks before the declaration, which must survive
  // while the label's offset moves with them.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>Pe\xF1"
       "a</a>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>Peña</a>"},
      {"<?xml version='1.0' encoding = 'windows-1250' standalone='no'?><a>\xA3\xF3"
       "d\x9F</a>",
       "<?xml version='1.0' encoding = 'UTF-8' standalone='no'?><a>Łódź</a>"},
      {" \n<?xml version=\"1.0\" encoding=\"cp1252\"?><a>\x80</a>",
       " \n<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>€</a>"},
      {UTF16("<?xml version=\"1.0\" encoding=\"UTF-16LE\"?><a>ñ</a>", false),
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>ñ</a>"},
      {"<?xml version=\"1.0\" encoding=\"utf-8\"?><a>ñ</a>", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a>ñ</a>"},
      {"<?xml version=\"1.0\"?><a>ñ</a>", "<?xml version=\"1.0\"?><a>ñ</a>"},
      // Only the declaration: the same words in the text stay.
      {"<?xml encoding='latin1'?><a>encoding='latin1'</a>", "<?xml encoding='UTF-8'?><a>encoding='latin1'</a>"},
  };
  // The comparison is exact, so quotes, blanks and other attributes of the declaration must come
  // back untouched, as must a lower-case "utf-8".
  for (const auto& c : cases) EXPECT_EQ(SourceText(c.in).value(), c.want) << c.in;
  // An unknown label fails as a whole; no text is returned under a false UTF-8 label.
  EXPECT_FALSE(SourceText("<?xml version=\"1.0\" encoding=\"x-nada\"?><a/>"));
}

}  // namespace
}  // namespace qv::xmldoc
