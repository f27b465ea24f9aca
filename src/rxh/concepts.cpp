/*
 * Finds what a fee receipt was issued for, reading its XML either directly or from inside a ZIP.
 * ExtractConceptFromFile has readRxHXMLBytes pick the bytes and passes them to
 * ExtractConceptFromXML, which brings them to UTF-8, parses them and walks the tree for line
 * descriptions and notes. Failures come back as results with Spanish texts, and a receipt with
 * neither text is reported as not found.
 */
#include "rxh/concepts.h"

#include <fmt/format.h>

#include <filesystem>
#include <pugixml.hpp>
#include <vector>

#include "archive/zip.h"
#include "base/fileutil.h"
#include "base/strings.h"
#include "base/text.h"
#include "records/records.h"
#include "rxh/import.h"
#include "sunat/inspect.h"

namespace qv::rxh {

namespace {

// 20,971,520 bytes, passed to ReadPrefix for the one entry chosen; the limits given to the ZIP
// reader are wider.
constexpr size_t kEntryCap = 20 * 1024 * 1024;

// Namespace prefixes may differ between issuers, so "cbc:Description" is compared as
// "Description". The result is a view into the argument.
std::string_view localName(std::string_view n) {
  auto c = n.rfind(':');
  return c == std::string_view::npos ? n : n.substr(c + 1);
}

// Only the end of the path counts: in Invoice, InvoiceLine, Item, Description the comparison
// starts at index 4 - 3 = 1.
bool hasPathSuffix(const std::vector<std::string_view>& stack, std::initializer_list<std::string_view> suffix) {
  if (stack.size() < suffix.size()) return false;
  size_t i = stack.size() - suffix.size();
  for (auto s : suffix)
    if (!base::EqualFoldASCII(stack[i++], s)) return false;
  return true;
}

// Repeats are found without regard to case, and the first spelling and the order are kept:
// "Consulta" followed by "CONSULTA" leaves "Consulta".
void addUnique(std::vector<std::string>& parts, std::string text) {
  const std::string key = base::ToLowerUTF8(text);
  for (const auto& p : parts)
    if (base::ToLowerUTF8(p) == key) return;
  parts.push_back(std::move(text));
}

// The stack holds the element names above the current node as views into the document, which must
// outlive it. Each push has its pop, so on a text node the top is the element containing it. A
// note counts only directly under InvoiceLine, not at invoice level.
void walk(const pugi::xml_node& n, std::vector<std::string_view>& stack, std::vector<std::string>& desc,
          std::vector<std::string>& notes) {
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) {
      stack.push_back(localName(c.name()));
      walk(c, stack, desc, notes);
      stack.pop_back();
    } else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
      std::string text = cleanConceptText(c.value());
      if (text.empty()) continue;
      if (hasPathSuffix(stack, {"InvoiceLine", "Item", "Description"}))
        addUnique(desc, std::move(text));
      else if (hasPathSuffix(stack, {"InvoiceLine", "Note"}))
        addUnique(notes, std::move(text));
    }
  }
}

}  // namespace

std::string cleanConceptText(std::string_view s) {
  std::string t = base::CollapseSpace(s);
  // Only a text that is nothing but one of these marks counts as empty; "- Consulta" is kept.
  if (t == "-" || t == "." || t == "--") return {};
  return t;
}

base::Result<Concept> ExtractConceptFromXML(std::string_view data) {
  std::string utf8;
  auto norm = sunat::NormalizeXMLUTF8(data);
  // Failed or empty normalisation is not an error yet: the raw bytes get a second chance through
  // decodeTextBytes.
  if (norm && !norm->empty())
    utf8 = std::move(*norm);
  else
    utf8 = decodeTextBytes(data);
  auto readable = sunat::XMLBytesForReading(utf8);
  if (!readable) return base::Fail(base::Wrap(readable.error(), "XML de RxH ilegible"));
  pugi::xml_document doc;
  // The bytes are UTF-8 by now, so the encoding is fixed here rather than left for the parser to
  // detect.
  auto pr = doc.load_buffer(readable->data(), readable->size(), pugi::parse_default, pugi::encoding_utf8);
  if (!pr) return base::Fail(base::ErrorKind::kInvalidInput, fmt::format("XML de RxH ilegible: {}", pr.description()));
  std::vector<std::string_view> stack;
  std::vector<std::string> desc, notes;
  walk(doc, stack, desc, notes);
  Concept c{base::Join(desc, "; "), base::Join(notes, "; ")};
  // A receipt with only a note still gives a description: {"", "Consulta"} becomes {"Consulta",
  // ""}.
  if (c.Descripcion.empty() && !c.Observacion.empty()) std::swap(c.Descripcion, c.Observacion);
  if (c.Descripcion.empty())
    return base::Fail(base::ErrorKind::kNotFound, "el XML no contiene descripción del servicio");
  return c;
}

base::Result<std::string> readRxHXMLBytes(std::string_view path, std::string_view ruc, std::string_view numero) {
  const std::filesystem::path p{std::string(path)};
  // Anything without an .xml extension, in either case, is opened as a ZIP.
  if (base::ToLowerASCII(p.extension().string()) == ".xml") return base::ReadFile(p);
  archive::ReaderLimits limits;
  limits.maxEntries = 2000;
  limits.maxEntrySize = uint64_t(256) << 20;
  limits.maxTotalSize = uint64_t(256) << 20;
  auto zip = archive::Reader::OpenFile(p.string(), limits);
  if (!zip) return base::Fail(base::Wrap(zip.error(), fmt::format("abriendo ZIP {}", p.filename().string())));
  const std::string wantRUC = base::ToUpperASCII(base::TrimSpace(ruc));
  const std::string wantNum = records::NormalizeNumero(numero);
  std::optional<size_t> first, chosen;
  const auto& entries = zip->Entries();
  for (size_t i = 0; i < entries.size() && !chosen; ++i) {
    if (entries[i].isDir) continue;
    const std::string base = std::filesystem::path(entries[i].name).filename().string();
    const std::string lower = base::ToLowerASCII(base);
    // Names starting with "r-" are passed over completely, so they cannot become the fallback
    // either.
    if (!lower.ends_with(".xml") || lower.starts_with("r-")) continue;
    if (!first) first = i;
    const std::string stem = base::ToUpperASCII(std::filesystem::path(base).stem().string());
    // The RUC may stand anywhere in the name, but the number must end it. Without a number the RUC
    // is enough; without a RUC nothing is chosen here and the first XML is used.
    if (!wantRUC.empty() && stem.find(wantRUC) != std::string::npos && (wantNum.empty() || stem.ends_with(wantNum)))
      chosen = i;
  }
  if (!chosen) chosen = first;
  if (!chosen) return base::Fail(base::ErrorKind::kNotFound, "el ZIP no contiene el XML del recibo");
  auto bytes = zip->ReadPrefix(*chosen, kEntryCap);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "abriendo XML interno del ZIP"));
  return bytes;
}

base::Result<Concept> ExtractConceptFromFile(std::string_view path, std::string_view ruc, std::string_view numero) {
  if (base::TrimSpace(path).empty()) return base::Fail(base::ErrorKind::kInvalidInput, "ruta de XML vacía");
  QV_ASSIGN_OR_RETURN(std::string bytes, readRxHXMLBytes(path, ruc, numero));
  return ExtractConceptFromXML(bytes);
}

}  // namespace qv::rxh
