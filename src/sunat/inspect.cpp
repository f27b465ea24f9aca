#include "sunat/inspect.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <pugixml.hpp>

#include "base/strings.h"

namespace qv::sunat {

namespace {

constexpr std::string_view kUTF8BOM = "\xEF\xBB\xBF";

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-16 without its mark to UTF-8. Unpaired surrogates become U+FFFD, as
// decoders commonly do; a dangling odd byte cannot be decoded.
base::Result<std::string> DecodeUTF16(std::string_view s, bool big_endian) {
  if (s.size() % 2 != 0) return base::Fail("longitud impar de datos UTF-16");
  std::string out;
  out.reserve(s.size());
  auto unit = [&](size_t i) -> uint32_t {
    auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    return big_endian ? (uint32_t(a) << 8 | b) : (uint32_t(b) << 8 | a);
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < s.size()) {
      uint32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendUTF8(out, u);
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool IsAsciiSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// ---- character sets of declared documents ----

constexpr std::array<uint16_t, 32> kCP1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

enum class Charset { kUTF8, kCP1252, kLatin9, kUnknown };

Charset CharsetOfLabel(std::string_view label) {
  std::string l = base::ToLowerASCII(base::TrimSpace(label));
  static constexpr std::string_view kUTF8Labels[] = {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8",
                                                     "utf-8", "utf8", "x-unicode20utf8"};
  static constexpr std::string_view kCP1252Labels[] = {
      "ansi_x3.4-1968", "ascii",    "cp1252",          "cp819",   "csisolatin1", "ibm819",   "iso-8859-1",
      "iso-ir-100",     "iso8859-1", "iso88591",       "iso_8859-1", "iso_8859-1:1987", "l1", "latin1",
      "us-ascii",       "windows-1252", "x-cp1252"};
  static constexpr std::string_view kLatin9Labels[] = {"csisolatin9", "iso-8859-15", "iso8859-15",
                                                       "iso885915", "iso_8859-15", "l9"};
  // Text that still declares UTF-16 here has no mark and is 8-bit already
  // (a declaration written in a form the normaliser leaves alone).
  static constexpr std::string_view kUTF16Labels[] = {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode",
                                                      "unicodefeff", "utf-16", "utf-16le", "unicodefffe",
                                                      "utf-16be"};
  for (auto x : kUTF8Labels) if (l == x) return Charset::kUTF8;
  for (auto x : kUTF16Labels) if (l == x) return Charset::kUTF8;
  for (auto x : kCP1252Labels) if (l == x) return Charset::kCP1252;
  for (auto x : kLatin9Labels) if (l == x) return Charset::kLatin9;
  return Charset::kUnknown;
}

// The encoding label of the XML declaration at the start, "" when none.
std::string DeclaredEncoding(std::string_view s) {
  if (!StartsWith(s, "<?xml")) return "";
  size_t end = s.find("?>");
  if (end == std::string_view::npos) end = std::min<size_t>(s.size(), 256);
  std::string_view decl = s.substr(0, end);
  size_t p = decl.find("encoding");
  if (p == std::string_view::npos) return "";
  p += 8;
  while (p < decl.size() && IsAsciiSpace(static_cast<unsigned char>(decl[p]))) ++p;
  if (p >= decl.size() || decl[p] != '=') return "";
  ++p;
  while (p < decl.size() && IsAsciiSpace(static_cast<unsigned char>(decl[p]))) ++p;
  if (p >= decl.size() || (decl[p] != '"' && decl[p] != '\'')) return "";
  char q = decl[p++];
  size_t e = decl.find(q, p);
  if (e == std::string_view::npos) return "";
  return std::string(decl.substr(p, e - p));
}

std::string Transcode8Bit(std::string_view s, Charset cs) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    uint32_t cp = c;
    if (cs == Charset::kCP1252 && c >= 0x80 && c <= 0x9F) {
      cp = kCP1252High[c - 0x80];
    } else if (cs == Charset::kLatin9) {
      switch (c) {
        case 0xA4: cp = 0x20AC; break;
        case 0xA6: cp = 0x0160; break;
        case 0xA8: cp = 0x0161; break;
        case 0xB4: cp = 0x017D; break;
        case 0xB8: cp = 0x017E; break;
        case 0xBC: cp = 0x0152; break;
        case 0xBD: cp = 0x0153; break;
        case 0xBE: cp = 0x0178; break;
        default: break;
      }
    }
    AppendUTF8(out, cp);
  }
  return out;
}

std::string_view LocalName(const char* qname) {
  std::string_view n(qname);
  auto p = n.rfind(':');
  return p == std::string_view::npos ? n : n.substr(p + 1);
}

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
          *current = LocalName(n.name());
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

// ---- ZIP ----

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string ZipErrorText(zip_error_t* e) {
  const char* s = zip_error_strerror(e);
  return s ? s : "error desconocido";
}

base::Result<std::string> ReadEntry(zip_t* za, zip_uint64_t index, const std::string& name, size_t limit) {
  zip_stat_t st;
  zip_stat_init(&st);
  bool have_size = zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
  if (have_size && st.size > limit) {
    return base::Fail("archivo " + name + " excede el tamaño máximo permitido (64 MB)");
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> zf(zip_fopen_index(za, index, 0));
  if (!zf) {
    return base::Fail("error abriendo archivo " + name + " dentro del zip: " + ZipErrorText(zip_get_error(za)));
  }
  std::string out;
  out.reserve(have_size ? static_cast<size_t>(st.size) : size_t{64} << 10);
  char buf[64 << 10];
  for (;;) {
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    if (want == 0) break;
    zip_int64_t n = zip_fread(zf.get(), buf, want);
    if (n < 0) {
      return base::Fail("error leyendo contenido de " + name + ": " + ZipErrorText(zip_file_get_error(zf.get())));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > limit) {
    return base::Fail("contenido descomprimido de " + name + " excede el límite de seguridad (64 MB)");
  }
  // An entry whose real size differs from its header is broken or hostile.
  if (have_size && out.size() != st.size) {
    return base::Fail("error leyendo contenido de " + name + ": el tamaño descomprimido (" +
                      std::to_string(out.size()) + " bytes) no coincide con el declarado (" +
                      std::to_string(st.size) + " bytes)");
  }
  return out;
}

}  // namespace

base::Result<std::string> NormalizeXMLUTF8(std::string_view data) {
  if (data.size() > 2 && StartsWith(data, kUTF8BOM)) return std::string(data.substr(3));
  if (data.size() > 1 && (StartsWith(data, "\xFF\xFE") || StartsWith(data, "\xFE\xFF"))) {
    bool be = data[0] == '\xFE';
    auto dec = DecodeUTF16(data.substr(2), be);
    if (!dec) return base::Fail(base::Wrap(dec.error(), "decodificando XML UTF-16"));
    std::string s = std::move(*dec);
    for (std::string_view from :
         {"encoding=\"UTF-16\"", "encoding=\"utf-16\"", "encoding='UTF-16'", "encoding='utf-16'"}) {
      s = base::ReplaceAll(std::move(s), from, "encoding=\"UTF-8\"");
    }
    return s;
  }
  return std::string(data);
}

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
  auto norm = NormalizeXMLUTF8(data);
  std::string s = norm ? std::move(*norm) : std::string(data);
  std::string label = DeclaredEncoding(s);
  if (label.empty()) return s;
  switch (CharsetOfLabel(label)) {
    case Charset::kUTF8:
      return s;
    case Charset::kCP1252:
    case Charset::kLatin9:
      return Transcode8Bit(s, CharsetOfLabel(label));
    case Charset::kUnknown:
      break;
  }
  return base::Fail("juego de caracteres no soportado: " + base::Quote(label));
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
  if (data.empty()) return base::Fail("contenido vacío recibido de SUNAT");
  std::string head = base::ToLowerASCII(data.substr(0, 512));
  for (std::string_view marker : {"<!doctype html", "<html", "ha ocurrido un error", "servicio no disponible",
                                  "502 bad gateway", "500 internal server error"}) {
    if (head.find(marker) != std::string::npos) {
      return base::Fail("SUNAT devolvió página HTML de error en lugar del comprobante");
    }
  }
  bool zip = data.size() >= 4 && StartsWith(data, "PK");
  if (expected == "CDR") {
    if (zip) {
      auto entry = ExtractFileFromZip(data, ".xml");
      if (!entry) return base::Fail(base::Wrap(entry.error(), "el ZIP del CDR no se puede abrir"));
      if (!IsXMLContent(entry->Content)) return base::Fail("el ZIP del CDR no contiene un XML válido");
      return base::Ok();
    }
    if (IsXMLContent(data)) return base::Ok();
    return base::Fail("el CDR no contiene estructura válida de ZIP o XML");
  }
  if (expected == "PDF") {
    if (StartsWith(data, "%PDF") || zip) return base::Ok();
    return base::Fail("el archivo no tiene la cabecera válida de PDF (%PDF)");
  }
  if (expected == "XML") {
    if (zip || IsXMLContent(data)) return base::Ok();
    return base::Fail("el archivo no contiene estructura válida de XML ni ZIP");
  }
  return base::Ok();
}

base::Result<ZipEntry> ExtractFileFromZip(std::string_view zip, std::string_view extension) {
  return ExtractFileFromZip(zip, extension, kMaxZipEntrySize);
}

base::Result<ZipEntry> ExtractFileFromZip(std::string_view data, std::string_view extension, size_t limit) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &ze);
  if (!src) {
    std::string msg = ZipErrorText(&ze);
    zip_error_fini(&ze);
    return base::Fail("error leyendo archivo ZIP: " + msg);
  }
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY, &ze));
  if (!za) {
    zip_source_free(src);
    std::string msg = ZipErrorText(&ze);
    zip_error_fini(&ze);
    return base::Fail("error leyendo archivo ZIP: " + msg);
  }
  zip_error_fini(&ze);

  std::string ext = base::ToLowerASCII(extension);
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  auto entry_name = [&](zip_uint64_t i) {
    const char* n = zip_get_name(za.get(), i, ZIP_FL_ENC_GUESS);
    return std::string(n ? n : "");
  };
  for (zip_int64_t i = 0; i < count; ++i) {
    std::string stored = entry_name(static_cast<zip_uint64_t>(i));
    std::string lower = base::ToLowerASCII(stored);
    if (lower.size() < ext.size() || lower.compare(lower.size() - ext.size(), ext.size(), ext) != 0) continue;
    std::string name = SafeBaseName(stored);
    auto content = ReadEntry(za.get(), static_cast<zip_uint64_t>(i), name, limit);
    if (!content) return base::Fail(content.error());
    return ZipEntry{std::move(name), std::move(*content)};
  }
  if (count > 0) {
    std::string name = SafeBaseName(entry_name(0));
    auto content = ReadEntry(za.get(), 0, name, limit);
    if (content) return ZipEntry{std::move(name), std::move(*content)};
  }
  return base::Fail("no se encontró ningún archivo válido dentro del ZIP");
}

std::string SafeBaseName(std::string_view name) {
  std::string_view t = base::TrimSpace(name);
  auto p = t.find_last_of("/\\");
  if (p != std::string_view::npos) t = t.substr(p + 1);
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    out += c;
  }
  if (out == "." || out == "..") return "";
  return out;
}

}  // namespace qv::sunat
