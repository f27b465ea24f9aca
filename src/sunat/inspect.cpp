#include "sunat/inspect.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <pugixml.hpp>

#include "archive/zip.h"
#include "base/strings.h"
#include "xmldoc/xmldoc.h"

namespace qv::sunat {

namespace {

constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Walks the document as its tokens came: the local name of the latest start
// tag is the current name; each non-blank run of character data goes to fn
// until fn returns false. A reading error ends the walk after what was read
// before it.
template <class Fn>
void WalkCharData(std::string_view data, Fn&& fn) {
  auto text = XMLBytesForReading(data);
  if (!text) return;
  pugi::xml_document doc;
  // On a reading error the document keeps what was read before it, which
  // is exactly what a token reader would have handed out.
  doc.load_buffer(text->data(), text->size(), pugi::parse_default, pugi::encoding_utf8);
  std::string_view current;
  struct Walker : pugi::xml_tree_walker {
    std::string_view* current;
    Fn* fn;
    bool for_each(pugi::xml_node& n) override {
      switch (n.type()) {
        case pugi::node_element:
          *current = xmldoc::LocalName(n.name());
          return true;
        case pugi::node_pcdata:
        case pugi::node_cdata: {
          std::string_view v = base::TrimSpace(n.value());
          if (v.empty()) return true;
          return (*fn)(*current, v);
        }
        default:
          return true;
      }
    }
  } w;
  w.current = &current;
  w.fn = &fn;
  doc.traverse(w);
}

}  // namespace

base::Result<std::string> NormalizeXMLUTF8(std::string_view data) { return xmldoc::NormalizeUTF8(data); }

bool IsXMLContent(std::string_view data) {
  std::string_view t = base::TrimSpace(data);
  if (StartsWith(t, kUTF8BOM)) t = base::TrimSpace(t.substr(3));
  if (!t.empty() && t[0] == '<') return true;
  if (data.size() >= 4 && (StartsWith(data, "\xFF\xFE") || StartsWith(data, "\xFE\xFF"))) {
    bool be = data[0] == '\xFE';
    for (size_t i = 2; i + 1 < data.size(); i += 2) {
      auto a = static_cast<unsigned char>(data[i]), b = static_cast<unsigned char>(data[i + 1]);
      unsigned u = be ? (unsigned(a) << 8 | b) : (unsigned(b) << 8 | a);
      if (u == 9 || u == 10 || u == 13 || u == 32) continue;
      return u == '<';
    }
  }
  return false;
}

bool IsZipContent(std::string_view data) { return data.size() > 3 && StartsWith(data, "PK"); }

base::Result<std::string> XMLBytesForReading(std::string_view data) {
  // A UTF-16 mark whose text does not decode is left for the reader to reject.
  auto norm = NormalizeXMLUTF8(data);
  if (!norm) return std::string(data);
  return xmldoc::ToUTF8(*norm);
}

CDRSummary InspectCDR(std::string_view xml) {
  CDRSummary out;
  WalkCharData(xml, [&](std::string_view name, std::string_view text) {
    if (name == "ResponseCode") {
      if (out.ResponseCode.empty()) out.ResponseCode = std::string(text);
    } else if (name == "Description") {
      if (out.Description.empty()) out.Description = std::string(text);
    }
    return true;
  });
  if (out.ResponseCode.empty()) {
    out.Estado = "DESCONOCIDO";
  } else if (out.ResponseCode == "0") {
    out.Estado = "ACEPTADO";
  } else if (out.ResponseCode[0] == '2' || out.ResponseCode[0] == '3') {
    out.Estado = "RECHAZADO";
  } else if (out.ResponseCode[0] == '4') {
    out.Estado = "OBSERVADO";
  } else {
    out.Estado = "PROCESADO";
  }
  return out;
}

std::string ExtractDigestValue(std::string_view xml) {
  std::string out;
  WalkCharData(xml, [&](std::string_view name, std::string_view text) {
    if (name != "DigestValue") return true;
    out = std::string(text);
    return false;
  });
  return out;
}

base::Status ValidateContentIntegrity(std::string_view data, std::string_view expected) {
  if (data.empty()) return base::Fail(base::ErrorKind::kUnavailable, "contenido vacío recibido de SUNAT");
  std::string head = base::ToLowerASCII(data.substr(0, 512));
  for (std::string_view marker : {"<!doctype html", "<html", "ha ocurrido un error", "servicio no disponible",
                                  "502 bad gateway", "500 internal server error"}) {
    if (head.find(marker) != std::string::npos) {
      return base::Fail(base::ErrorKind::kUnavailable, "SUNAT devolvió página HTML de error en lugar del comprobante");
    }
  }
  bool zip = data.size() >= 4 && StartsWith(data, "PK");
  if (expected == "CDR") {
    if (zip) {
      auto entry = ExtractFileFromZip(data, ".xml");
      if (!entry) return base::Fail(base::Wrap(entry.error(), "el ZIP del CDR no se puede abrir"));
      if (!IsXMLContent(entry->Content))
        return base::Fail(base::ErrorKind::kUnavailable, "el ZIP del CDR no contiene un XML válido");
      return base::Ok();
    }
    if (IsXMLContent(data)) return base::Ok();
    return base::Fail(base::ErrorKind::kUnavailable, "el CDR no contiene estructura válida de ZIP o XML");
  }
  if (expected == "PDF") {
    if (StartsWith(data, "%PDF") || zip) return base::Ok();
    return base::Fail(base::ErrorKind::kUnavailable, "el archivo no tiene la cabecera válida de PDF (%PDF)");
  }
  if (expected == "XML") {
    if (zip || IsXMLContent(data)) return base::Ok();
    return base::Fail(base::ErrorKind::kUnavailable, "el archivo no contiene estructura válida de XML ni ZIP");
  }
  return base::Ok();
}

base::Result<ZipEntry> ExtractFileFromZip(std::string_view zip, std::string_view extension) {
  return ExtractFileFromZip(zip, extension, kMaxZipEntrySize);
}

namespace {

// A package that cannot be read arrived damaged: another attempt may bring
// it whole. Limits and unsafe entries keep their own kinds.
base::Error damaged(const base::Error& err, std::string_view context) {
  return base::Wrap(err, err.kind() == base::ErrorKind::kInternal ? base::ErrorKind::kUnavailable : err.kind(),
                    context);
}

}  // namespace

base::Result<ZipEntry> ExtractFileFromZip(std::string_view data, std::string_view extension, size_t limit) {
  auto zip = archive::Reader::Open(std::string(data), {.maxEntrySize = limit});
  if (!zip) return base::Fail(damaged(zip.error(), "error leyendo archivo ZIP"));
  const std::string ext = base::ToLowerASCII(extension);
  const auto& entries = zip->Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!base::ToLowerASCII(entries[i].name).ends_with(ext)) continue;
    auto content = zip->Read(i);
    // An entry past its limit is too large however often it is fetched,
    // a damaged one invalid input: the reader gives both their kinds.
    if (!content) return base::Fail(content.error());
    return ZipEntry{base::SafeBaseName(entries[i].name), std::move(*content)};
  }
  if (!entries.empty()) {
    if (auto content = zip->Read(0)) return ZipEntry{base::SafeBaseName(entries[0].name), std::move(*content)};
  }
  return base::Fail(base::ErrorKind::kUnavailable, "no se encontró ningún archivo válido dentro del ZIP");
}

}  // namespace qv::sunat
