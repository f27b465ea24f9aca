/*
 * Decides whether a link sent by the page may be opened and, for a request from the local desktop,
 * has the server open it in a browser. The handler reads the link from the body and passes it to
 * the validator, which trims and parses it, checks scheme and host, and rebuilds it from the
 * parsed parts. Only the rebuilt text goes to the browser and into the answer. Nothing is kept
 * between calls.
 */
#include "accountstate/http/external_links.h"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "accountstate/http/account_routes.h"
#include "api/handler_kit.h"
#include "api/helpers.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/encoding.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "net/url.h"

namespace qv::accountstate {

using namespace api::kit;
using api::isLocalDesktopRequest;

namespace {

constexpr std::size_t kMaxLinkBytes = 2048;

// Fixed at build time and only read: concurrent checks need no lock.
constexpr std::array<std::string_view, 7> kAllowedExternalHosts = {
    "sunat.gob.pe", "www.sunat.gob.pe", "orientacion.sunat.gob.pe", "e-menu.sunat.gob.pe", "api-seguridad.sunat.gob.pe",
    "wa.me",        "api.whatsapp.com",
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

// Writes a path, query or fragment with every byte the grammar does not
// allow there percent-encoded; existing escapes must be well formed.
bool escapeComponent(std::string_view in, std::string_view extra, std::string& out) {
  // On a malformed escape this returns false with part of the text already appended, so the caller
  // must drop out.
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      if (!base::IsHexDigit(in[i + 1]) || !base::IsHexDigit(in[i + 2])) return false;
      // A well-formed escape is copied whole: %20 stays %20 and does not become %2520.
      out.append(in.substr(i, 3));
      i += 2;
      continue;
    }
    // extra holds what one component allows beyond the common set: the slash in a path, slash and
    // question mark in a query or fragment. A # is in neither and gets escaped.
    if (isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || extra.find(c) != std::string_view::npos) {
      out.push_back(c);
      continue;
    }
    base::AppendPercentByte(out, static_cast<unsigned char>(c));
  }
  return true;
}

}  // namespace

bool isAllowedExternalHost(std::string_view host) {
  for (auto h : kAllowedExternalHosts)
    if (h == host) return true;
  return false;
}

ExternalLink validateAllowedExternalHTTPS(std::string_view raw) {
  const std::string_view link = base::TrimSpace(raw);
  // The limit counts the input before blanks grow from one byte to three, so the rebuilt link can
  // be longer than 2,048 bytes.
  if (link.empty() || link.size() > kMaxLinkBytes) return {};
  std::string text;
  for (char c : link) {
    // Where char is signed, a byte from 0x80 up would compare as negative and be refused as a
    // control character.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return {};  // control characters never reach the browser
    // A blank inside a component is written escaped (the parser takes none).
    if (c == ' ') {
      text += "%20";
    } else {
      text.push_back(c);
    }
  }

  const std::optional<net::URL> u = net::ParseURL(text);
  if (!u || u->scheme != "https" || !u->hasAuthority || u->hasUserinfo) return {};
  if (u->host.starts_with('[')) return {};  // address literals are never allowed hosts
  for (char c : u->host)
    if (!(isAlpha(c) || isDigit(c) || c == '.' || c == '-')) return {};
  // Lower case serves the comparison only; the rebuilt link keeps the host's own letter case and
  // its port.
  if (!isAllowedExternalHost(base::ToLowerASCII(u->host))) return {};

  ExternalLink out;
  out.url = "https://" + u->Authority();
  if (!escapeComponent(u->path, "/", out.url)) return {};
  if (!u->query.empty()) {
    out.url.push_back('?');
    if (!escapeComponent(u->query, "/?", out.url)) return {};
  }
  if (!u->fragment.empty()) {
    out.url.push_back('#');
    if (!escapeComponent(u->fragment, "/?", out.url)) return {};
  }
  out.ok = true;
  return out;
}

void HandleOpenExternalURL(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto body = decodeJSONPrefix(r.body, kOpenExternalBodyLimit);
  if (!body) {
    respondError(w, base::ErrorKind::kInvalidInput, "URL inválida");
    return;
  }
  // Decoded as into a record with one text field: null leaves it empty,
  // any other kind of value does not decode.
  std::string raw;
  if (!body->is_null()) {
    if (!body->is_object()) {
      respondError(w, base::ErrorKind::kInvalidInput, "URL inválida");
      return;
    }
    if (auto st = base::ReadMember(*body, "url", raw); !st) {
      respondError(w, base::Wrap(st.error(), "URL inválida"));
      return;
    }
  }
  ExternalLink link = validateAllowedExternalHTTPS(raw);
  if (!link.ok) {
    respondError(w, base::ErrorKind::kForbidden, "Enlace externo no permitido por política de seguridad");
    return;
  }
  bool opened = false;
  // A browser that fails to open is no error for the page: the answer is still 200, with
  // opened_natively false.
  if (isLocalDesktopRequest(&r) && s.CanOpenBrowser()) opened = static_cast<bool>(s.OpenInBrowser(link.url));
  base::Json out = base::Json::object();
  out["success"] = true;
  out["url"] = link.url;
  out["opened_natively"] = opened;
  respondJSON(w, 200, out);
}

}  // namespace qv::accountstate
