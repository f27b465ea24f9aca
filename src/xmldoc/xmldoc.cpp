/*
 * Turns raw document bytes into a pugixml tree and finds nodes in it by name without prefix.
 * NormalizeUTF8 and NormalizeUTF16 deal with byte-order marks, ToUTF8 then applies the declared
 * character set, and both SourceText and Load start from its result. Load runs ScanRoot before
 * pugixml, to refuse what the parser would let through and to cut off whatever follows the
 * document element. Lookups of a single node or attribute return an empty handle when nothing
 * matches, so they can be nested without a check between them.
 */
#include "xmldoc/xmldoc.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "base/strings.h"
#include "base/text.h"

namespace qv::xmldoc {

namespace {

constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";

// substr clamps to the length of s, so a text shorter than the prefix compares unequal and nothing
// past its end is read.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool IsXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The encoding label of the XML declaration at the start, "" when none.
// Where the declaration's encoding label lies in s (offset, length), or
// nothing when the document declares none.
std::optional<std::pair<size_t, size_t>> declaredEncodingAt(std::string_view s) {
  size_t at = 0;
  while (at < s.size() && IsXMLSpace(s[at])) ++at;
  if (!StartsWith(s.substr(at), "<?xml")) return std::nullopt;
  size_t end = s.find("?>", at);
  // With no closing "?>" the search stops 256 bytes on, so that the word "encoding" far down the
  // text is not taken for the declaration's.
  if (end == std::string_view::npos) end = std::min<size_t>(s.size(), at + 256);
  // Cut from offset 0, not from `at`, so that positions in decl are also positions in s and
  // callers can cut or replace with them directly.
  std::string_view decl = s.substr(0, end);
  size_t p = decl.find("encoding", at);
  if (p == std::string_view::npos) return std::nullopt;
  p += 8;
  while (p < decl.size() && IsXMLSpace(decl[p])) ++p;
  if (p >= decl.size() || decl[p] != '=') return std::nullopt;
  ++p;
  while (p < decl.size() && IsXMLSpace(decl[p])) ++p;
  if (p >= decl.size() || (decl[p] != '"' && decl[p] != '\'')) return std::nullopt;
  char q = decl[p++];
  // The label ends at the same kind of quote that opened it. In <?xml encoding='latin1'?> p is 16
  // and e is 22, which gives {16, 6}.
  size_t e = decl.find(q, p);
  if (e == std::string_view::npos) return std::nullopt;
  return std::pair{p, e - p};
}

// No declaration and an empty label both give "", which ToUTF8 takes as nothing to convert.
std::string DeclaredEncoding(std::string_view s) {
  auto at = declaredEncodingAt(s);
  return at ? std::string(s.substr(at->first, at->second)) : std::string();
}

// Of the control characters below 0x20 only tab, line feed and carriage return pass; the
// surrogates D800 to DFFF, FFFE and FFFF are left out as well.
bool IsXMLChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Checks one reference starting at s[i] == '&'; returns its length or 0.
size_t ReferenceLength(std::string_view s, size_t i) {
  size_t semi = s.find(';', i + 1);
  // Keeps a bare '&' from pairing with a ';' far along the text. The longest form accepted below,
  // "&#x" and eight digits, has its ';' 11 bytes after the '&', so the bound costs nothing.
  if (semi == std::string_view::npos || semi - i > 16) return 0;
  std::string_view name = s.substr(i + 1, semi - i - 1);
  if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") return semi - i + 1;
  if (name.size() < 2 || name[0] != '#') return 0;
  // Only a lower-case x marks hexadecimal: "&#X41;" is read as decimal and fails at the 'X'.
  bool hex = name[1] == 'x';
  std::string_view digits = name.substr(hex ? 2 : 1);
  // Eight digits at most keep v inside 32 bits in either base, so a huge number cannot wrap round
  // to an allowed character.
  if (digits.empty() || digits.size() > 8) return 0;
  uint32_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return 0;
    }
    // For "&#xF1;" v becomes 15 and then 15 * 16 + 1 = 241, the code of ñ; the length returned is
    // 6.
    v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
  }
  return IsXMLChar(v) ? semi - i + 1 : 0;
}

// What the parser below lets through but XML forbids, in s[from, to):
// references to entities nobody declared (the predefined five aside),
// character references to non-characters and raw control characters.
base::Status CheckText(std::string_view s, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    // char may be signed, hence the cast in the control test below: without it the bytes of a
    // multi-byte UTF-8 character could be negative and count as control characters.
    char c = s[i];
    if (c == '&') {
      // The ';' may be found beyond `to`, but the name would then contain the '<' or '>' that
      // stands there and match no accepted form.
      size_t n = ReferenceLength(s, i);
      if (n == 0) {
        // Only for the message: the excerpt runs through the ';', or stops before a '<' or a blank
        // or at 24 bytes. "&nbsp;" is quoted whole, "& y" as "&".
        size_t end = i + 1;
        while (end < s.size() && end - i < 24 && s[end] != ';' && s[end] != '<' && !IsXMLSpace(s[end])) ++end;
        if (end < s.size() && s[end] == ';') ++end;
        return base::Fail(base::ErrorKind::kInvalidInput,
                          fmt::format("referencia de entidad no válida {} (byte {})", s.substr(i, end - i), i));
      }
      // The loop's own ++i steps over the last byte, the ';'.
      i += n - 1;
    } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      return base::Fail(base::ErrorKind::kInvalidInput,
                        fmt::format("carácter de control no permitido en XML (byte {})", i));
    }
  }
  return {};
}

// Walks the markup up to the end of the first element, checking the text
// and the tags on the way (comments, CDATA sections, processing
// instructions and the document type are passed over whole). Returns where
// the document element ends, or the input's size when it never does; what
// follows it is not the document's and is never read.
base::Result<size_t> ScanRoot(std::string_view s) {
  size_t i = 0, depth = 0;
  // Moves i just past the next `end`, or to the end of the input when there is none; that ends the
  // walk and leaves the complaint to the parser.
  auto skipPast = [&](std::string_view end) {
    size_t e = s.find(end, i);
    i = e == std::string_view::npos ? s.size() : e + end.size();
  };
  while (i < s.size()) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) lt = s.size();
    QV_TRY(CheckText(s, i, lt));
    i = lt;
    if (i >= s.size()) break;
    std::string_view rest = s.substr(i);
    if (StartsWith(rest, "<!--")) {
      skipPast("-->");
    } else if (StartsWith(rest, "<![CDATA[")) {
      skipPast("]]>");
    } else if (StartsWith(rest, "<?")) {
      skipPast("?>");
    } else if (StartsWith(rest, "<!DOCTYPE")) {
      // A '[' before the first '>' opens an internal subset, whose declarations have '>' of their
      // own. In <!DOCTYPE a [<!ENTITY e "x">]> stopping at the first one would leave "]>" to be
      // read as text, so the "]" is passed first.
      size_t gt = s.find('>', i), br = s.find('[', i);
      if (br != std::string_view::npos && br < gt) {
        i = br;
        skipPast("]");
      }
      skipPast(">");
    } else {
      // A start or end tag: find its '>' outside quoted attribute values.
      size_t start = i;
      char quote = 0;
      for (++i; i < s.size(); ++i) {
        if (quote) {
          if (s[i] == quote) quote = 0;
        } else if (s[i] == '"' || s[i] == '\'') {
          quote = s[i];
        } else if (s[i] == '>') {
          break;
        }
      }
      if (i >= s.size()) return s.size();  // unterminated: the parser says where
      QV_TRY(CheckText(s, start, i));
      ++i;
      // i is already past the '>', so s[i - 2] is the byte before it, the '/' of <a/>.
      bool closing = s[start + 1] == '/', empty = s[i - 2] == '/';
      if (closing) {
        // A closing tag with nothing open must not decrement the unsigned depth, which would wrap;
        // it is passed over here and the parser rejects it.
        if (depth > 0 && --depth == 0) return i;
      } else if (!empty) {
        ++depth;
      } else if (depth == 0) {
        return i;
      }
    }
  }
  return s.size();
}

// Every result is a string literal, so the view never dangles. pugixml uses one status for a
// mismatched closing tag and for an element left open, hence the double wording of that message.
std::string_view ParseStatusText(pugi::xml_parse_status st) {
  switch (st) {
    case pugi::status_no_document_element:
      return "el documento no tiene elemento raíz";
    case pugi::status_unrecognized_tag:
      return "etiqueta no reconocida";
    case pugi::status_bad_pi:
      return "instrucción de proceso mal formada";
    case pugi::status_bad_comment:
      return "comentario mal formado";
    case pugi::status_bad_cdata:
      return "sección CDATA mal formada";
    case pugi::status_bad_doctype:
      return "declaración de tipo de documento mal formada";
    case pugi::status_bad_pcdata:
      return "texto mal formado";
    case pugi::status_bad_start_element:
      return "etiqueta de apertura mal formada";
    case pugi::status_bad_attribute:
      return "atributo mal formado";
    case pugi::status_bad_end_element:
      return "etiqueta de cierre mal formada";
    case pugi::status_end_element_mismatch:
      return "etiqueta de cierre que no corresponde o elemento sin cerrar";
    case pugi::status_out_of_memory:
      return "memoria insuficiente";
    default:
      return "XML no válido";
  }
}

}  // namespace

base::Result<std::string> NormalizeUTF16(std::string_view data) {
  if (data.size() < 2 || !(StartsWith(data, "\xFF\xFE") || StartsWith(data, "\xFE\xFF"))) {
    return std::string(data);
  }
  // FE FF means big-endian and FF FE little-endian; the mark is cut off before decoding.
  auto dec = base::UTF16ToUTF8(data.substr(2), data[0] == '\xFE');
  if (!dec) return base::Fail(base::Wrap(dec.error(), "decodificando XML UTF-16"));
  std::string s = std::move(*dec);
  // The replacement has double quotes even where the source had single ones. Other spellings, such
  // as one with blanks around the '=', are left for ToUTF8 to read.
  for (std::string_view from :
       {"encoding=\"UTF-16\"", "encoding=\"utf-16\"", "encoding='UTF-16'", "encoding='utf-16'"}) {
    s = base::ReplaceAll(std::move(s), from, "encoding=\"UTF-8\"");
  }
  return s;
}

base::Result<std::string> NormalizeUTF8(std::string_view data) {
  if (data.size() > 2 && StartsWith(data, kUTF8BOM)) return std::string(data.substr(kUTF8BOM.size()));
  return NormalizeUTF16(data);
}

base::Result<std::string> ToUTF8(std::string_view data) {
  QV_ASSIGN_OR_RETURN(auto norm, NormalizeUTF8(data));
  std::string s = std::move(norm);
  // A UTF-16 document may carry a second mark inside.
  if (StartsWith(s, kUTF8BOM)) s.erase(0, kUTF8BOM.size());
  std::string label = DeclaredEncoding(s);
  // Undeclared text goes back with its bytes unchecked; Load does the checking.
  if (label.empty()) return s;
  // A label read from 8-bit text cannot mean UTF-16: such a declaration
  // stands for UTF-8, as it does in a browser.
  const std::string_view encoding = base::EncodingOfLabel(label);
  if (encoding.empty())
    return base::Fail(base::ErrorKind::kInvalidInput, "juego de caracteres no soportado: " + base::Quote(label));
  return base::DecodeToUTF8(s, encoding);
}

base::Result<std::string> SourceText(std::string_view data) {
  QV_ASSIGN_OR_RETURN(auto text, ToUTF8(data));
  // The position is taken in the converted text, the string being edited, and covers only the
  // label, so its quotes stay. "utf-8" in any letter case is kept as written.
  if (auto at = declaredEncodingAt(text); at && !base::EqualFoldASCII(text.substr(at->first, at->second), "UTF-8"))
    text.replace(at->first, at->second, "UTF-8");
  return text;
}

base::Result<pugi::xml_document> Load(std::string_view data) {
  QV_ASSIGN_OR_RETURN(auto text, ToUTF8(data));
  if (base::TrimSpace(text).empty()) return base::Fail(base::ErrorKind::kInvalidInput, "documento XML vacío");
  // Must come before ScanRoot and the parse. Latin-1 bytes with no declared character set, for
  // instance, get through ToUTF8 and are stopped here.
  if (!base::ValidUTF8(text))
    return base::Fail(base::ErrorKind::kInvalidInput, "el documento contiene bytes que no son UTF-8 válido");
  QV_ASSIGN_OR_RETURN(auto end, ScanRoot(text));
  pugi::xml_document doc;
  // Only the first `end` bytes are parsed. load_buffer copies them, so the tree does not depend on
  // `text`, and the explicit encoding turns off pugixml's own detection.
  auto res = doc.load_buffer(text.data(), end, pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!res) {
    // The offset counts bytes of the converted text, which can differ from the position in the
    // original file.
    return base::Fail(base::ErrorKind::kInvalidInput,
                      fmt::format("XML mal formado (byte {}): {}", res.offset, ParseStatusText(res.status)));
  }
  // pugixml normally reports a missing root itself, through the status above; this check makes
  // sure that a successful Load has a non-empty Root.
  if (!Root(doc))
    return base::Fail(base::ErrorKind::kInvalidInput, std::string(ParseStatusText(pugi::status_no_document_element)));
  return doc;
}

pugi::xml_node Root(const pugi::xml_document& doc) {
  for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) return n;
  }
  return {};
}

// The view points into `qualified`, so for a node's name it lasts only as long as the document.
// The last colon decides: "a:b:c" gives "c".
std::string_view LocalName(const char* qualified) {
  std::string_view n(qualified);
  auto p = n.rfind(':');
  return p == std::string_view::npos ? n : n.substr(p + 1);
}

// The nodes are handles into the document and must not outlive it; the vector owns nothing but the
// handles.
std::vector<pugi::xml_node> Children(const pugi::xml_node& n, std::string_view local) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) out.push_back(c);
  }
  return out;
}

pugi::xml_node Child(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) return c;
  }
  return {};
}

// find_node goes depth first and does not test n itself.
pugi::xml_node Descendant(const pugi::xml_node& n, std::string_view local) {
  return n.find_node([&](const pugi::xml_node& c) { return c.type() == pugi::node_element && LocalName(c) == local; });
}

std::string OwnText(const pugi::xml_node& n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Keeps overwriting `found` to the end, so the last match wins, whereas Child stops at the first.
pugi::xml_attribute Attribute(const pugi::xml_node& n, std::string_view local) {
  pugi::xml_attribute found;
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    if (LocalName(a.name()) == local) found = a;
  }
  return found;
}

std::string Attr(const pugi::xml_node& n, std::string_view local) { return Attribute(n, local).value(); }

// The pointer leads into Totals: adding or removing totals, or destroying the object, invalidates
// it.
const AdditionalTotal* AdditionalInformation::Total(std::string_view id) const {
  for (const auto& t : Totals)
    if (t.ID == id) return &t;
  return nullptr;
}

// A missing property and one with an empty Value look the same to the caller.
std::string AdditionalInformation::Property(std::string_view id) const {
  for (const auto& [k, v] : Properties)
    if (k == id) return v;
  return {};
}

AdditionalInformation ReadAdditionalInformation(const pugi::xml_node& root) {
  AdditionalInformation out;
  // A missing child comes out as "", since OwnText of an empty node finds nothing to join.
  auto own = [](const pugi::xml_node& n, std::string_view name) { return OwnText(Child(n, name)); };
  // Every level is looped over in full, so entries spread over several extensions end up in the
  // same two lists.
  for (auto exts : Children(root, "UBLExtensions"))
    for (auto ext : Children(exts, "UBLExtension"))
      for (auto content : Children(ext, "ExtensionContent"))
        for (auto info : Children(content, "AdditionalInformation")) {
          // IDs are trimmed because Total and Property compare them exactly. The braces fill
          // AdditionalTotal by position: ID, Payable, Percent.
          for (auto t : Children(info, "AdditionalMonetaryTotal"))
            out.Totals.push_back({base::Trim(own(t, "ID")), own(t, "PayableAmount"), own(t, "Percent")});
          for (auto p : Children(info, "AdditionalProperty"))
            out.Properties.emplace_back(base::Trim(own(p, "ID")), own(p, "Value"));
        }
  return out;
}

}  // namespace qv::xmldoc
