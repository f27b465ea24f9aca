/*
 * Finds, checks and rewrites the head of an HTTP request ahead of the transport library.
 * FindHeadEnd tells when enough bytes have arrived, InspectRequestHead turns the complete head
 * into a RequestHead or a refusal with its status, and HeadForTransport produces the text to pass
 * on. The functions share no state. The rewrite does no checking of its own, so it relies on a
 * head that has passed inspection.
 */
#include "net/request_head.h"

#include <charconv>
#include <vector>

#include "base/strings.h"

namespace qv::net {
namespace {

// The characters HTTP allows in a token, used here for methods and header names. Blanks, colons
// and bytes above 0x7f are not among them.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// The head's lines without their line ends (the blank last line left out).
std::vector<std::string_view> headLines(std::string_view head) {
  // The views point into head, so they are valid only while its buffer is. A head that starts with
  // a blank line gives no lines at all, which InspectRequestHead refuses.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < head.size()) {
    size_t nl = head.find('\n', start);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

// Status 400 maps to kInvalidInput and the others, 414 and 431, to kTooLarge; the payload keeps
// the exact status, which the kind alone cannot tell.
std::unexpected<base::Error> refuse(int status, std::string message) {
  const auto kind = status == 400 ? base::ErrorKind::kInvalidInput : base::ErrorKind::kTooLarge;
  return base::Fail(base::Error::WithPayload(kind, std::move(message), HeadRefusal{status}));
}

std::unexpected<base::Error> bad(std::string_view what) {
  return refuse(400, "Solicitud HTTP mal formada: " + std::string(what));
}

// The name is compared untrimmed: InspectRequestHead refuses a blank before the colon.
bool isDroppedForTransport(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  return base::EqualFoldASCII(name, "Range") || base::EqualFoldASCII(name, "Expect");
}

}  // namespace

size_t FindHeadEnd(std::string_view buf) {
  size_t start = 0;
  while (true) {
    size_t nl = buf.find('\n', start);
    if (nl == std::string_view::npos) return std::string_view::npos;
    const size_t len = nl - start;
    // A blank line counts only after a first line, hence start > 0. In "GET / HTTP/1.1\r\nHost:
    // a\r\n\r\n" the blank line starts at 25 and the result is 27.
    if (start > 0 && (len == 0 || (len == 1 && buf[start] == '\r'))) return nl + 1;
    start = nl + 1;
  }
}

// Line lengths are checked before anything is parsed, so an overlong line gets 414 or 431 even
// when it is malformed too. The 2 added stands for CR LF, also when the line ended in a bare LF:
// 8190 bytes pass and 8191 do not.
base::Result<RequestHead> InspectRequestHead(std::string_view head) {
  const auto lines = headLines(head);
  if (lines.empty()) return bad("falta la línea de petición");
  // Each line with its line end, as the transport library counts it.
  if (lines[0].size() + 2 > kMaxHeadLine) {
    return refuse(414, "La dirección solicitada excede el tamaño máximo permitido (" +
                           std::to_string(kMaxHeadLine / 1024) + " KiB)");
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].size() + 2 > kMaxHeadLine) {
      return refuse(431, "Una cabecera de la solicitud excede el tamaño máximo permitido (" +
                             std::to_string(kMaxHeadLine / 1024) + " KiB por línea)");
    }
  }

  RequestHead out;
  {
    const std::string_view line = lines[0];
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two blanks must split the line. A missing first blank makes sp2 npos as well, so one
    // test covers both.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
      return bad("línea de petición inválida");
    }
    out.method = std::string(line.substr(0, sp1));
    const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = line.substr(sp2 + 1);
    if (!isToken(out.method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
      return bad("línea de petición inválida");
    }
    // The cast keeps bytes from 0x80 up from reading as negative and being refused as control
    // bytes where char is signed.
    for (char c : target) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return bad("línea de petición inválida");
    }
    out.path = std::string(target.substr(0, target.find('?')));
  }

  // The request line is not counted: 100 header lines pass and 101 are refused.
  if (lines.size() - 1 > kMaxHeadFields) {
    return refuse(431, "La solicitud tiene demasiadas cabeceras (máximo " + std::to_string(kMaxHeadFields) + ")");
  }
  bool has_length = false;
  size_t hosts = 0;
  std::string codings;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t colon = line.find(':');
    // A name, then the colon with no blank before it; continuation lines
    // (obsolete folding) are refused.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      return bad("cabecera inválida");
    }
    const std::string_view name = line.substr(0, colon);
    // A NUL or a CR inside a value ends it for some readers and not for
    // others; no control byte but the tab has a meaning there.
    for (char c : line.substr(colon + 1)) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) return bad("carácter de control en una cabecera");
    }
    const std::string_view value = base::TrimSpace(line.substr(colon + 1));
    if (base::EqualFoldASCII(name, "Host")) {
      // Two hosts would let one check read one and a route the other.
      if (++hosts > 1) return bad("cabecera Host repetida");
    } else if (base::EqualFoldASCII(name, "Content-Length")) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n, 10);
      // from_chars takes no sign, blank or separator for an unsigned number, so "+5" fails at once
      // and "5, 5" stops before the end. A number beyond 64 bits sets ec.
      if (value.empty() || ec != std::errc() || p != value.data() + value.size()) {
        return bad("Content-Length inválido");
      }
      // Repeated lengths pass when they are equal as numbers, so "5" and "05" agree.
      if (has_length && n != out.content_length) return bad("Content-Length contradictorio");
      has_length = true;
      out.content_length = n;
    } else if (base::EqualFoldASCII(name, "Transfer-Encoding")) {
      // Codings on several lines are joined, so "gzip" and then "chunked" becomes "gzip,chunked"
      // and fails the test for chunked alone.
      if (!codings.empty()) codings += ",";
      codings.append(value);
    } else if (base::EqualFoldASCII(name, "Range")) {
      if (out.range.empty()) out.range = std::string(value);
    } else if (base::EqualFoldASCII(name, "Expect")) {
      // Expect is ignored in HTTP/1.0, which has no interim 100 answer. Of several Expect lines
      // the last decides.
      out.expect_continue = base::EqualFoldASCII(value, "100-continue") && lines[0].ends_with("HTTP/1.1");
    }
  }
  if (hosts == 0 && lines[0].ends_with("HTTP/1.1")) return bad("falta la cabecera Host");
  if (!codings.empty()) {
    // Chunked alone is the one coding this server reads; with a length as
    // well, the two could frame the body differently.
    if (!base::EqualFoldASCII(base::TrimSpace(codings), "chunked")) {
      return bad("codificación de transferencia no admitida");
    }
    if (has_length) return bad("Transfer-Encoding y Content-Length a la vez");
    if (lines[0].ends_with("HTTP/1.0")) return bad("Transfer-Encoding en HTTP/1.0");
    out.framing = BodyFraming::kChunked;
  } else if (has_length) {
    out.framing = BodyFraming::kLength;
  }
  return out;
}

std::string HeadForTransport(std::string_view head, bool zero_length) {
  std::string out;
  // The added Content-Length line takes 19 bytes.
  out.reserve(head.size() + 20);
  size_t start = 0;
  bool first = true;
  while (start < head.size()) {
    size_t nl = head.find('\n', start);
    const size_t end = nl == std::string_view::npos ? head.size() : nl + 1;
    std::string_view line = head.substr(start, end - start);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (bare.empty()) {  // the blank line that ends the head
      // The length goes in just before the blank line, as the last header. Whatever follows the
      // blank line is copied unchanged.
      if (zero_length) out += "Content-Length: 0\r\n";
      out.append(line);
      out.append(head.substr(end));
      return out;
    }
    // The request line is always kept; the test for dropped names applies to header lines only.
    if (first || !isDroppedForTransport(bare)) out.append(line);
    first = false;
    start = end;
  }
  // Reached when no blank line was found; in that case no length is added.
  return out;
}

}  // namespace qv::net
