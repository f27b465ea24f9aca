#pragma once
// The one XML reading layer of the voucher readers: bytes in any of the
// character sets vouchers arrive in become a UTF-8 pugixml document, and
// elements and attributes are found by local name whatever their namespace
// prefix. Only the .cpp files of XML readers include this header.
//
// Strict on purpose: malformed XML, bytes that are not UTF-8 after the
// conversion, entities other than the five predefined ones and character
// references that name no character all fail with a Spanish message.

#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qv::xmldoc {

// UTF-16 with a byte-order mark (either order) becomes UTF-8 without the
// mark, its declaration rewritten from the exact forms encoding="UTF-16",
// "utf-16", 'UTF-16' and 'utf-16' to encoding="UTF-8". Anything else comes
// back unchanged, a UTF-8 mark included. Failure: "decodificando XML UTF-16: ...".
base::Result<std::string> NormalizeUTF16(std::string_view data);

// A UTF-8 mark dropped, or NormalizeUTF16: the document's bytes as UTF-8
// whatever its mark said, its declared character set not yet applied.
base::Result<std::string> NormalizeUTF8(std::string_view data);

// The text a reader parses: NormalizeUTF8, then a document that declares
// another character set converted by the label of its declaration, any
// label of the WHATWG Encoding Standard (base::EncodingOfLabel). Any other
// label fails: "juego de caracteres no soportado: ...".
base::Result<std::string> ToUTF8(std::string_view data);

// The document as text to show or save: ToUTF8 with its declaration's
// encoding label, whatever it was, rewritten to "UTF-8", so the text says
// what it is.
base::Result<std::string> SourceText(std::string_view data);

// ToUTF8 and a strict parse. Character data keeps its white space (an
// element holding only blanks is told from an empty one); comments,
// processing instructions and the document type are dropped.
base::Result<pugi::xml_document> Load(std::string_view data);

// The document element (the first element of the document), or an empty
// node.
pugi::xml_node Root(const pugi::xml_document& doc);

// A name without its namespace prefix ("cbc:ID" -> "ID").
std::string_view LocalName(const char* qualified);
inline std::string_view LocalName(const pugi::xml_node& n) { return LocalName(n.name()); }

// The direct children of n whose local name is exactly `local`, in order.
std::vector<pugi::xml_node> Children(const pugi::xml_node& n, std::string_view local);
// The first such child, or an empty node.
pugi::xml_node Child(const pugi::xml_node& n, std::string_view local);
// The first element below n, at any depth, in document order, whose local
// name is `local`; an empty node when none.
pugi::xml_node Descendant(const pugi::xml_node& n, std::string_view local);

// The element's own character data (text and CDATA children joined,
// untrimmed); the text of nested elements is not included.
std::string OwnText(const pugi::xml_node& n);

// The attribute of n whose local name is `local` (the last one when
// several prefixes repeat it): an empty attribute when absent, "" from Attr.
pugi::xml_attribute Attribute(const pugi::xml_node& n, std::string_view local);
std::string Attr(const pugi::xml_node& n, std::string_view local);

// SUNAT's extension of the older (UBL 2.0) vouchers, which state there what
// UBL 2.1 states in its tax subtotals, payment terms and notes: the
// AdditionalMonetaryTotal and AdditionalProperty elements of
// UBLExtensions/UBLExtension/ExtensionContent/AdditionalInformation under
// the document element, in document order. IDs trimmed, amounts as written.
struct AdditionalTotal {
  std::string ID;
  std::string Payable;  // PayableAmount
  std::string Percent;  // Percent (the detraction's, ID 2003)
};
struct AdditionalInformation {
  std::vector<AdditionalTotal> Totals;
  std::vector<std::pair<std::string, std::string>> Properties;  // ID, Value

  // The first total with that ID, or nullptr.
  const AdditionalTotal* Total(std::string_view id) const;
  // The Value of the first property with that ID, or "".
  std::string Property(std::string_view id) const;
};
AdditionalInformation ReadAdditionalInformation(const pugi::xml_node& root);

// The extension's base totals, each with the tax scheme (TaxScheme ID of a
// TaxSubtotal) whose taxable amount it states: 1001 taxed (1000, IGV),
// 1002 unaffected (9998), 1003 exempt (9997), 1004 free (9996).
struct AdditionalBase {
  std::string_view ID;
  std::string_view Scheme;
};
inline constexpr AdditionalBase kAdditionalBases[] = {
    {"1001", "1000"}, {"1002", "9998"}, {"1003", "9997"}, {"1004", "9996"}};

}  // namespace qv::xmldoc
