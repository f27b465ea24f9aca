#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "sunat/sire_internal.h"

namespace qv::sunat {

using base::Json;

namespace {

// Standard Base64 alphabet.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out.push_back(kB64[(n >> 18) & 63]);
    out.push_back(kB64[(n >> 12) & 63]);
    out.push_back(kB64[(n >> 6) & 63]);
    out.push_back(kB64[n & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    out.push_back(kB64[(n >> 18) & 63]);
    out.push_back(kB64[(n >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out.push_back(kB64[(n >> 18) & 63]);
    out.push_back(kB64[(n >> 12) & 63]);
    out.push_back(kB64[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Decodes standard Base64, padded or (padded=false) without padding; line
// breaks inside are skipped.
std::optional<std::string> base64Decode(std::string_view in, bool padded) {
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  size_t pad = 0;
  if (padded) {
    if (s.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  } else if (s.size() % 4 == 1) {
    return std::nullopt;
  }
  size_t n = s.size() - pad;
  std::string out;
  out.reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int v = b64Value(static_cast<unsigned char>(s[i]));
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  if (padded && pad > 0 && (n % 4) + pad != 4) return std::nullopt;
  return out;
}

base::Error wrapf(const base::Error& cause, std::string_view phrase) {
  return base::WrapKeep(cause, std::string(phrase) + ": " + cause.message());
}

// ---- book table ----

base::Result<ProposalDefinition> proposalDefinitionFor(std::string_view book, std::string_view period) {
  // Only ASCII digits: the period goes into request paths unescaped.
  if (period.size() != 6 || !base::IsDigits(period)) return base::Fail("el periodo debe tener formato AAAAMM");
  int month = (period[4] - '0') * 10 + (period[5] - '0');
  if (month < 1 || month > 12) return base::Fail("el periodo debe tener formato AAAAMM");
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
        "/v1/contribuyente/migeigv/libros/rvie/propuesta/web/propuesta/" + p + "/exportapropuesta?codTipoArchivo=0", 25};
  }
  return base::Fail("tipo de propuesta inválido; use RCE o RVIE");
}

// ---- ticket list ----

namespace {

// Reads members by name in any letter case; a later spelling of the same
// name overrides an earlier one, as a streaming decoder would.
class TicketReader {
 public:
  base::Error err;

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
        out.reset();
      } else if (it->is_number_integer() &&
                 !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
        out = it->get<int64_t>();
      } else {
        fail(std::string(name) + ": se esperaba un número entero");
      }
    }
  }
  // The value of the last member with that name, or nullptr.
  const Json* Member(const Json& obj, std::string_view name) {
    const Json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (base::EqualFoldASCII(it.key(), name)) found = &*it;
    }
    return found;
  }
  void fail(std::string msg) {
    if (err.ok()) err = base::Error::New(std::move(msg));
  }
};

}  // namespace

base::Result<std::vector<ProposalTicket>> parseTicketList(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed) return base::Fail(parsed.error());
  const Json& root = *parsed;
  std::vector<ProposalTicket> out;
  if (root.is_null()) return out;
  if (!root.is_object()) return base::Fail("se esperaba un objeto JSON");
  TicketReader r;
  const Json* regs = r.Member(root, "registros");
  if (!regs || regs->is_null()) return out;
  if (!regs->is_array()) return base::Fail("registros: se esperaba una lista");
  for (const Json& item : *regs) {
    ProposalTicket t;
    if (item.is_null()) {
      out.push_back(std::move(t));
      continue;
    }
    if (!item.is_object()) return base::Fail("registros: se esperaba un objeto");
    r.Text(item, "numTicket", t.Number);
    r.Text(item, "codProceso", t.ProcessCode);
    r.Text(item, "codEstadoProceso", t.StatusCode);
    r.Text(item, "desEstadoProceso", t.Status);
    r.Text(item, "fecInicioProceso", t.StartedAt);
    if (const Json* files = r.Member(item, "archivoReporte"); files && !files->is_null()) {
      if (!files->is_array()) return base::Fail("archivoReporte: se esperaba una lista");
      for (const Json& f : *files) {
        ReportFile rf;
        if (!f.is_null()) {
          if (!f.is_object()) return base::Fail("archivoReporte: se esperaba un objeto");
          r.Text(f, "nomArchivoReporte", rf.Name);
          r.Text(f, "codTipoArchivoReporte", rf.Type);
          r.Text(f, "codTipoAchivoReporte", rf.Typo);
        }
        t.Files.push_back(std::move(rf));
      }
    }
    if (const Json* d = r.Member(item, "detalleTicket"); d && !d->is_null()) {
      if (!d->is_object()) return base::Fail("detalleTicket: se esperaba un objeto");
      r.Text(*d, "fecCargaImportacion", t.Detail.LoadDate);
      r.Text(*d, "horaCargaImportacion", t.Detail.LoadTime);
      r.Count(*d, "cntCPInformados", t.Detail.InformedCount);
      r.Count(*d, "cntCPError", t.Detail.ErrorCount);
    }
    if (!r.err.ok()) return base::Fail(r.err);
    out.push_back(std::move(t));
  }
  return out;
}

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

std::chrono::seconds retryAfter(const net::Response& resp) {
  std::string header = resp.Header("Retry-After");
  std::string_view v = base::TrimSpace(header);
  if (v.empty() || v.size() > 9 || !base::IsDigits(v)) return std::chrono::seconds(0);
  return std::chrono::seconds(std::stol(std::string(v)));
}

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

bool isValidJSON(std::string_view text) { return Json::accept(text.begin(), text.end()); }

std::string normalizeJSONRaw(std::string_view body) {
  std::string_view t = base::TrimSpace(body);
  if (t.empty()) return R"({"ok":true})";
  if (isValidJSON(t)) return std::string(t);
  Json j = Json::object();
  j["message"] = std::string(t);
  return base::EncodeJSON(j);
}

std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out.push_back('&');
    out += net::QueryEscape(k);
    out.push_back('=');
    out += net::QueryEscape(v);
  }
  return out;
}

bool isZipContent(std::string_view content) { return content.size() >= 4 && content.starts_with("PK"); }

std::string safeBaseName(std::string_view name, std::string_view fallback) {
  auto clean = [](std::string_view n) {
    auto slash = n.find_last_of("/\\");
    if (slash != std::string_view::npos) n = n.substr(slash + 1);
    std::string out;
    for (unsigned char c : n) {
      if (c < 0x20 || c == 0x7f) continue;
      if (std::string_view("<>:\"|?*").find(char(c)) != std::string_view::npos) {
        out.push_back('_');
      } else {
        out.push_back(char(c));
      }
    }
    // Windows drops trailing dots and blanks; leading blanks only confuse.
    std::string_view t = base::TrimSpace(out);
    while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.remove_suffix(1);
    return std::string(t);
  };
  std::string n = clean(name);
  if (!n.empty()) return n;
  n = clean(fallback);
  return n.empty() ? std::string("archivo") : n;
}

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
  std::string out;
  for (const auto& k : keys) {
    auto it = meta.find(k);
    if (!out.empty()) out.push_back(',');
    out += k;
    out.push_back(' ');
    out += base64Encode(it == meta.end() ? std::string_view() : std::string_view(it->second));
  }
  return out;
}

namespace {

struct URL {
  std::string scheme;
  bool hasAuthority = false;
  std::string userinfo;  // with its "@"
  std::string hostport;
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;

  std::string String() const {
    std::string s;
    if (!scheme.empty()) s += scheme + ":";
    if (hasAuthority) s += "//" + userinfo + hostport;
    s += path;
    if (hasQuery) s += "?" + query;
    if (hasFragment) s += "#" + fragment;
    return s;
  }
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<URL> parseURL(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
    if (c == '%' && (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))) return std::nullopt;
  }
  URL u;
  size_t colon = s.find(':');
  size_t stop = s.find_first_of("/?#");
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
    std::string_view sch = s.substr(0, colon);
    bool ok = !sch.empty() && std::isalpha(static_cast<unsigned char>(sch[0]));
    for (char c : sch) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    if (!ok) return std::nullopt;  // a colon in the first segment of a relative path
    u.scheme = std::string(sch);
    s.remove_prefix(colon + 1);
  }
  if (auto h = s.find('#'); h != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(s.substr(h + 1));
    s = s.substr(0, h);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if (s.starts_with("//")) {
    s.remove_prefix(2);
    size_t end = s.find('/');
    std::string_view auth = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
    u.hasAuthority = true;
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(auth.substr(0, at + 1));
      auth.remove_prefix(at + 1);
    }
    std::string_view host = auth, port;
    if (auth.starts_with("[")) {
      size_t close = auth.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = auth.substr(0, close + 1);
      std::string_view rest = auth.substr(close + 1);
      if (!rest.empty()) {
        if (rest[0] != ':') return std::nullopt;
        port = rest.substr(1);
      }
    } else if (auto pc = auth.rfind(':'); pc != std::string_view::npos) {
      host = auth.substr(0, pc);
      port = auth.substr(pc + 1);
    }
    if (!port.empty() && !base::IsDigits(port)) return std::nullopt;
    for (char c : host) {
      if (std::string_view("<>\"{}|\\^`").find(c) != std::string_view::npos) return std::nullopt;
    }
    u.hostport = std::string(auth);
  }
  u.path = std::string(s);
  return u;
}

std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', in.starts_with("/") ? 1 : 0);
      out += in.substr(0, next);
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> resolveSameOrigin(std::string_view receiver, std::string_view location) {
  auto base = parseURL(receiver);
  if (!base || base->scheme.empty() || !base->hasAuthority) {
    return base::Fail("dirección del receptor SIRE inválida");
  }
  auto ref = parseURL(location);
  if (!ref) return base::Fail("SUNAT devolvió una URL de carga inválida");
  URL t;
  if (!ref->scheme.empty()) {
    t = *ref;
    t.path = removeDotSegments(ref->path);
  } else {
    t.scheme = base->scheme;
    if (ref->hasAuthority) {
      t.hasAuthority = true;
      t.userinfo = ref->userinfo;
      t.hostport = ref->hostport;
      t.path = removeDotSegments(ref->path);
      t.hasQuery = ref->hasQuery;
      t.query = ref->query;
    } else {
      t.hasAuthority = true;
      t.userinfo = base->userinfo;
      t.hostport = base->hostport;
      if (ref->path.empty()) {
        t.path = base->path;
        t.hasQuery = ref->hasQuery || base->hasQuery;
        t.query = ref->hasQuery ? ref->query : base->query;
      } else {
        if (ref->path.starts_with("/")) {
          t.path = removeDotSegments(ref->path);
        } else {
          std::string merged;
          if (base->path.empty()) {
            merged = "/" + ref->path;
          } else {
            merged = base->path.substr(0, base->path.rfind('/') + 1) + ref->path;
          }
          t.path = removeDotSegments(merged);
        }
        t.hasQuery = ref->hasQuery;
        t.query = ref->query;
      }
    }
    t.hasFragment = ref->hasFragment;
    t.fragment = ref->fragment;
  }
  if (!t.hasAuthority || !base::EqualFoldASCII(t.scheme, base->scheme) ||
      !base::EqualFoldASCII(t.hostport, base->hostport)) {
    return base::Fail("SUNAT devolvió una URL de carga fuera del host autorizado");
  }
  return t.String();
}

bool ticketTerminal(const ProposalTicket& t) {
  std::string s = base::ToLowerASCII(t.Status);
  if (s.find("termin") != std::string::npos || s.find("error") != std::string::npos ||
      s.find("rechaz") != std::string::npos) {
    return true;
  }
  // A count of 0 beside a status that does not say it ended is SUNAT's
  // placeholder while the file is still being read.
  return (t.Detail.InformedCount && *t.Detail.InformedCount > 0) || (t.Detail.ErrorCount && *t.Detail.ErrorCount > 0);
}

bool ticketNumberLess(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace qv::sunat
