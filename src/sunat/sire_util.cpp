/*
 * Builds export paths for the purchase and sales books, reads SUNAT's ticket list out of JSON, and
 * prepares the text that goes into queries, headers and resumable uploads. The functions keep no
 * state between calls; within one parseTicketList call a single TicketReader carries the first
 * type error from field to field. The tickets it yields are of the kind ticketTerminal and
 * downloadableFile judge: whether SUNAT has finished, and which report to take. Answers of unknown
 * shape go through the more lenient helpers, which search, shorten or wrap a body instead of
 * refusing it.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/period.h"
#include "base/strings.h"
#include "net/url.h"
#include "sunat/sire_internal.h"

namespace qv::sunat {

using base::Json;

base::Error wrapf(const base::Error& cause, std::string_view phrase) {
  return base::WrapKeep(cause, std::string(phrase) + ": " + cause.message());
}

// ---- book table ----

base::Result<ProposalDefinition> proposalDefinitionFor(std::string_view book, std::string_view period) {
  // Only ASCII digits: the period goes into request paths unescaped.
  if (auto p = base::Period::Read(period); !p) return base::Fail(base::InputError(p.error().message()));
  // Upper-casing makes the book match in any letter case, and this upper-cased spelling is also
  // what the returned definition carries.
  std::string b = base::ToUpperASCII(book);
  std::string p(period);
  if (b == kBookRCE) {
    return ProposalDefinition{b, std::string(kBookCodeRCE),
                              "/v1/contribuyente/migeigv/libros/rce/propuesta/web/propuesta/" + p +
                                  "/exportacioncomprobantepropuesta?codTipoArchivo=0&codOrigenEnvio=2",
                              15};
  }
  if (b == kBookRVIE) {
    return ProposalDefinition{
        b, std::string(kBookCodeRVIE),
        "/v1/contribuyente/migeigv/libros/rvie/propuesta/web/propuesta/" + p + "/exportapropuesta?codTipoArchivo=0",
        25};
  }
  // A bad period has already been reported by now, so this error means the period was valid and
  // the book was not.
  return base::Fail(base::InputError("tipo de propuesta inválido; use RCE o RVIE"));
}

// ---- ticket list ----

namespace {

// Reads members by name in any letter case; a later spelling of the same
// name overrides an earlier one, as a streaming decoder would.
class TicketReader {
 public:
  // Stays set for the rest of the parse, so parseTicketList has to look at it before it accepts a
  // ticket.
  base::Error err;

  // Null leaves out as it was, so "numTicket":"1" beside "NUMTICKET":null still gives "1". A wrong
  // type is recorded and the scan goes on, which lets callers read several fields before checking
  // err.
  void Text(const Json& obj, std::string_view name, std::string& out) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (!base::EqualFoldASCII(it.key(), name)) continue;
      if (it->is_null()) continue;
      if (!it->is_string()) {
        fail(std::string(name) + ": se esperaba texto");
        continue;
      }
      out = it->get<std::string>();
    }
  }
  void Count(const Json& obj, std::string_view name, std::optional<int64_t>& out) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (!base::EqualFoldASCII(it.key(), name)) continue;
      if (it->is_null()) {
        // Unlike in Text, null clears a number taken from another spelling, so the field goes back
        // to "not given" rather than 0.
        out.reset();
      } else if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
        // Reached only by integers that fit int64_t. 9223372036854775808, one above the maximum,
        // is refused instead of turning negative, and a floating-point 5.0 is refused as well.
        out = it->get<int64_t>();
      } else {
        fail(std::string(name) + ": se esperaba un número entero");
      }
    }
  }
  // The value of the last member with that name, or nullptr.
  const Json* Member(const Json& obj, std::string_view name) {
    // The pointer leads into obj and lives no longer than the parsed document. A member that is
    // present but null gives a pointer to a null value, so callers test for both cases.
    const Json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (base::EqualFoldASCII(it.key(), name)) found = &*it;
    }
    return found;
  }
  void fail(std::string msg) {
    if (err.ok()) err = base::Error::New(base::ErrorKind::kUnavailable, std::move(msg));
  }
};

}  // namespace

// The list is all or nothing: one malformed entry fails the whole call, and tickets already read
// are dropped. A null document, or one whose "registros" is absent or null, is an empty list and
// not an error.
base::Result<std::vector<ProposalTicket>> parseTicketList(std::string_view body) {
  QV_ASSIGN_OR_RETURN(auto parsed, base::ParseJSON(body));
  const Json& root = parsed;
  std::vector<ProposalTicket> out;
  if (root.is_null()) return out;
  if (!root.is_object()) return base::Fail(base::ErrorKind::kUnavailable, "se esperaba un objeto JSON");
  TicketReader r;
  const Json* regs = r.Member(root, "registros");
  if (!regs || regs->is_null()) return out;
  if (!regs->is_array()) return base::Fail(base::ErrorKind::kUnavailable, "registros: se esperaba una lista");
  for (const Json& item : *regs) {
    ProposalTicket t;
    if (item.is_null()) {
      // A null entry keeps its place as an empty ticket, so the result has as many elements as
      // SUNAT's list.
      out.push_back(std::move(t));
      continue;
    }
    if (!item.is_object()) return base::Fail(base::ErrorKind::kUnavailable, "registros: se esperaba un objeto");
    r.Text(item, "numTicket", t.Number);
    r.Text(item, "codProceso", t.ProcessCode);
    r.Text(item, "codEstadoProceso", t.StatusCode);
    r.Text(item, "desEstadoProceso", t.Status);
    r.Text(item, "fecInicioProceso", t.StartedAt);
    if (const Json* files = r.Member(item, "archivoReporte"); files && !files->is_null()) {
      if (!files->is_array()) return base::Fail(base::ErrorKind::kUnavailable, "archivoReporte: se esperaba una lista");
      for (const Json& f : *files) {
        // A null file entry likewise stays as an empty ReportFile; downloadableFile passes over it
        // because it has no name.
        ReportFile rf;
        if (!f.is_null()) {
          if (!f.is_object()) return base::Fail(base::ErrorKind::kUnavailable, "archivoReporte: se esperaba un objeto");
          r.Text(f, "nomArchivoReporte", rf.Name);
          r.Text(f, "codTipoArchivoReporte", rf.Type);
          // This key lacks the "r" of "Archivo". It has its own field, so neither spelling
          // overwrites the other.
          r.Text(f, "codTipoAchivoReporte", rf.Typo);
        }
        t.Files.push_back(std::move(rf));
      }
    }
    if (const Json* d = r.Member(item, "detalleTicket"); d && !d->is_null()) {
      if (!d->is_object()) return base::Fail(base::ErrorKind::kUnavailable, "detalleTicket: se esperaba un objeto");
      r.Text(*d, "fecCargaImportacion", t.Detail.LoadDate);
      r.Text(*d, "horaCargaImportacion", t.Detail.LoadTime);
      r.Count(*d, "cntCPInformados", t.Detail.InformedCount);
      r.Count(*d, "cntCPError", t.Detail.ErrorCount);
    }
    // Type errors noted by Text and Count surface here, before the ticket is added. A structural
    // error in the same entry returns earlier and so takes precedence over them.
    if (!r.err.ok()) return base::Fail(r.err);
    out.push_back(std::move(t));
  }
  return out;
}

// Two passes: the first .zip whose name lacks "PCW" wins wherever it stands, and failing that the
// first file with a name. From "a.txt", "xPCW.zip", "b.ZIP" the choice is "b.ZIP"; without the
// last one it is "a.txt". An empty Name in the result means there was nothing to choose.
ReportFile downloadableFile(const std::vector<ReportFile>& files) {
  for (const auto& f : files) {
    std::string lower = base::ToLowerASCII(f.Name);
    if (lower.size() >= 4 && lower.ends_with(".zip") && base::ToUpperASCII(f.Name).find("PCW") == std::string::npos) {
      return f;
    }
  }
  for (const auto& f : files) {
    if (!f.Name.empty()) return f;
  }
  return {};
}

// Searches depth first and returns on the first hit. Since "" also stands for "not found", an
// empty match ends the search of its own object while the enclosing list or object goes on:
// [{"a":""},{"a":"x"}] gives "x". A matching key that holds an object or list is searched inside.
std::string findStringField(const Json& v, std::string_view name) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (base::EqualFoldASCII(it.key(), name) && it->is_string()) return it->get<std::string>();
      std::string r = findStringField(*it, name);
      if (!r.empty()) return r;
    }
    return "";
  }
  if (v.is_array()) {
    for (const auto& e : v) {
      std::string r = findStringField(e, name);
      if (!r.empty()) return r;
    }
  }
  return "";
}

std::string limitedMessage(std::string_view body) {
  std::string_view t = base::TrimSpace(body);
  if (t.size() <= 300) return std::string(t);
  return std::string(t.substr(0, 300)) + "…";
}

// Checks the syntax without throwing or building a value. Bare scalars count, so the text 12 is
// valid.
bool isValidJSON(std::string_view text) { return Json::accept(text.begin(), text.end()); }

std::string normalizeJSONRaw(std::string_view body) {
  std::string_view t = base::TrimSpace(body);
  if (t.empty()) {
    std::string out;
    base::JSONWriter(out).BeginObject().Key("ok").Bool(true).EndObject();
    return out;
  }
  // Valid text is returned as written, not re-encoded, which keeps its key order and number
  // spelling.
  if (isValidJSON(t)) return std::string(t);
  Json j = Json::object();
  j["message"] = std::string(t);
  return base::EncodeJSON(j);
}

std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    // Testing out is enough to place the separators, because even an empty key and value leave a
    // "=" behind.
    if (!out.empty()) out.push_back('&');
    out += net::QueryEscape(k);
    out.push_back('=');
    out += net::QueryEscape(v);
  }
  return out;
}

// A signature test, not proof that the archive opens. An archive without entries, which begins
// with PK and the bytes 5 and 6, passes too.
bool isZipContent(std::string_view content) { return content.size() >= 4 && content.starts_with("PK"); }

// The fallback is cleaned like the name itself, and the fixed last resort means the result is
// never empty.
std::string safeBaseName(std::string_view name, std::string_view fallback) {
  std::string n = base::SafeBaseName(name);
  if (n.empty()) n = base::SafeBaseName(fallback);
  return n.empty() ? std::string("archivo") : n;
}

// Gives "Content-Type" for "content-TYPE". A key with a character not allowed in an HTTP header
// name, such as a space, comes back unchanged.
std::string canonicalHeaderKey(std::string_view key) {
  std::string out(key);
  for (char c : out) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return std::string(key);
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// ---- resumable uploads ----

std::string uploadMetadata(const std::map<std::string, std::string>& meta, const std::vector<std::string>& keys) {
  // The order follows keys, not the map. A key missing from meta is still written, with an empty
  // value: keys a and b with only a="hi" give "a aGk=,b " including the final space.
  std::string out;
  for (const auto& k : keys) {
    auto it = meta.find(k);
    if (!out.empty()) out.push_back(',');
    out += k;
    out.push_back(' ');
    out += base::Base64Encode(it == meta.end() ? std::string_view() : std::string_view(it->second));
  }
  return out;
}

base::Result<std::string> resolveSameOrigin(std::string_view receiver, std::string_view location) {
  auto base = net::ParseURL(receiver);
  // A bad receiver is the caller's input error, whereas a bad location below is blamed on SUNAT's
  // answer; the two error kinds keep them apart.
  if (!base || base->scheme.empty() || !base->hasAuthority) {
    return base::Fail(base::ErrorKind::kInvalidInput, "dirección del receptor SIRE inválida");
  }
  auto ref = net::ParseURL(location);
  if (!ref) return base::Fail(base::ErrorKind::kUnavailable, "SUNAT devolvió una URL de carga inválida");
  net::URL t = net::ResolveReference(*base, *ref);
  // The comparison has to follow the resolution, because a relative location such as /files/7 has
  // no host until it takes the receiver's. A location naming another scheme or host is refused
  // here. Case is ignored in the authority, as host names have none.
  if (!t.hasAuthority || t.scheme != base->scheme || !base::EqualFoldASCII(t.Authority(), base->Authority())) {
    return base::Fail(base::ErrorKind::kUnavailable, "SUNAT devolvió una URL de carga fuera del host autorizado");
  }
  return t.String();
}

bool ticketTerminal(const ProposalTicket& t) {
  std::string s = base::ToLowerASCII(t.Status);
  // Word stems cover several endings, and lower-casing ASCII alone suffices because the stems hold
  // no accented letters.
  if (s.find("termin") != std::string::npos || s.find("error") != std::string::npos ||
      s.find("rechaz") != std::string::npos) {
    return true;
  }
  // A count of 0 beside a status that does not say it ended is SUNAT's
  // placeholder while the file is still being read.
  return (t.Detail.InformedCount && *t.Detail.InformedCount > 0) || (t.Detail.ErrorCount && *t.Detail.ErrorCount > 0);
}

// Orders digit strings by value without converting them, so length cannot overflow a number: "99"
// comes before "100" because it is shorter. This holds for numbers without leading zeros; "007"
// would sort after "12".
bool ticketNumberLess(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace qv::sunat
