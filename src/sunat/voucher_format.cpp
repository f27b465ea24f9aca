/*
 * Prepares vouchers for SUNAT's query addresses and reads descriptions and plates out of UBL
 * documents. Validation checks the type as QueryTipo converts it, since that form goes into the
 * address. Extraction converts and parses the bytes, walks one group of lines and gathers texts
 * through appendUnique, so both result strings keep document order without repeats.
 */
#include "sunat/voucher_format.h"

#include <pugixml.hpp>

#include "base/ruc.h"
#include "base/strings.h"
#include "base/text.h"
#include "sunat/inspect.h"
#include "xmldoc/xmldoc.h"

namespace qv::sunat {

namespace {

// True for an empty string, so callers that need a value test for emptiness themselves. Accented
// letters fail because their UTF-8 bytes lie outside these ranges.
bool IsAlnumASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Direct children of n with the given local name, whatever the namespace.
template <class Fn>
void EachChild(const pugi::xml_node& n, std::string_view local, Fn&& fn) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && xmldoc::LocalName(c) == local) fn(c);
  }
}

// Appends to lists shared by all lines of the document, so a text repeated on a later line is
// dropped.
void collectDescriptionItem(const pugi::xml_node& item, std::vector<std::string>& desc,
                            std::vector<std::string>& plates) {
  // A line may have no Item; the lookup then gives a null node and nothing is added.
  if (!item) return;
  EachChild(item, "Description", [&](const pugi::xml_node& d) { appendUnique(desc, xmldoc::OwnText(d)); });
  EachChild(item, "AdditionalItemProperty", [&](const pugi::xml_node& p) {
    std::string code(base::TrimSpace(xmldoc::OwnText(xmldoc::Child(p, "NameCode"))));
    std::string name = base::ToUpperASCII(base::TrimSpace(xmldoc::OwnText(xmldoc::Child(p, "Name"))));
    // Either sign is enough: code 7000 under any name, or a name containing "PLACA" in any letter
    // case under any code.
    if (code == "7000" || name.find("PLACA") != std::string::npos)
      appendUnique(plates, xmldoc::OwnText(xmldoc::Child(p, "Value")));
  });
}

}  // namespace

std::string QueryTipo(std::string_view tipo, std::string_view serie) {
  std::string t = records::NormalizeTipo(tipo);
  std::string s = base::ToUpperASCII(base::TrimSpace(serie));
  if (t.size() != 2) return t;
  // EB has to be excluded explicitly, as it also starts with E: E001 gives F7 for type 07, while
  // EB01 gives B7. A series with neither prefix, even an empty one, also takes the B form.
  bool factura = s.starts_with("F") || (s.starts_with("E") && !s.starts_with("EB"));
  if (t == "07") return factura ? "F7" : "B7";
  if (t == "08") return factura ? "F8" : "B8";
  return t;
}

namespace {

// A voucher that cannot be asked for, told as it is: the text is the
// sentence a person reads.
std::unexpected<base::Error> invalidVoucher(std::string text) {
  return base::Fail(base::Explain(base::Error::New(base::ErrorKind::kInvalidInput, text), text));
}

}  // namespace

base::Status ValidateVoucherForQuery(const records::Comprobante& c, bool trimLibro) {
  if (!base::Ruc::Valid(c.RUC)) {
    return invalidVoucher("comprobante inválido: el RUC del emisor debe tener 11 dígitos");
  }
  std::string tipo = QueryTipo(c.Tipo, c.Serie);
  // The length is measured after conversion, so a note is checked as "F7" and not as the "07" or
  // "7" it was given as.
  if (tipo.empty() || tipo.size() > 4 || !IsAlnumASCII(tipo)) {
    return invalidVoucher("comprobante inválido: el tipo de comprobante solo admite letras y dígitos");
  }
  if (c.Serie.empty() || c.Serie.size() > 20 || !IsAlnumASCII(c.Serie)) {
    return invalidVoucher("comprobante inválido: la serie solo admite letras y dígitos");
  }
  if (c.Numero.empty() || c.Numero.size() > 20 || !IsAlnumASCII(c.Numero)) {
    return invalidVoucher("comprobante inválido: el número solo admite letras y dígitos");
  }
  // Without trimLibro a book of " 1 " is refused, because the blanks would go into the address.
  std::string_view libro = trimLibro ? base::TrimSpace(c.Libro) : std::string_view(c.Libro);
  if (!libro.empty() && libro != "1" && libro != "2") {
    return invalidVoucher("comprobante inválido: el libro debe ser \"1\" o \"2\"");
  }
  return base::Ok();
}

void appendUnique(std::vector<std::string>& list, std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (v.empty()) return;
  for (const auto& existing : list) {
    if (base::EqualFold(existing, v)) return;
  }
  list.emplace_back(v);
}

base::Result<UBLDescription> ExtractUBLDescription(std::string_view xml) {
  QV_ASSIGN_OR_RETURN(auto text, XMLBytesForReading(xml));
  pugi::xml_document doc;
  // The encoding is fixed to UTF-8, so the parser ignores the one the document declares; the text
  // must already have been converted by the step above.
  pugi::xml_parse_result pr = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!pr) return base::Fail(base::ErrorKind::kInvalidInput, std::string("XML inválido: ") + pr.description());
  pugi::xml_node root = doc.document_element();
  if (!root) return base::Fail(base::ErrorKind::kInvalidInput, "XML inválido: no tiene elemento raíz");

  std::vector<std::string> desc, plates;
  // The first group present in this order wins, even if its lines yield no text.
  for (std::string_view group : {"InvoiceLine", "CreditNoteLine", "DebitNoteLine"}) {
    if (!xmldoc::Child(root, group)) continue;
    EachChild(root, group, [&](const pugi::xml_node& line) {
      collectDescriptionItem(xmldoc::Child(line, "Item"), desc, plates);
      EachChild(line, "SubInvoiceLine",
                [&](const pugi::xml_node& sub) { collectDescriptionItem(xmldoc::Child(sub, "Item"), desc, plates); });
      EachChild(line, "AllowanceCharge", [&](const pugi::xml_node& ac) {
        appendUnique(desc, xmldoc::OwnText(xmldoc::Child(ac, "ID")));
        appendUnique(desc, xmldoc::OwnText(xmldoc::Child(ac, "AllowanceChargeReason")));
      });
    });
    break;  // only one group is read
  }
  // A document with no lines still succeeds, with both strings empty.
  return UBLDescription{base::Join(desc, "; "), base::Join(plates, "; ")};
}

}  // namespace qv::sunat
