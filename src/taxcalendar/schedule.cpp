// Reading SUNAT's schedule page: the table of due dates by tax period (rows)
// and RUC group (columns).

#include <gumbo.h>

#include <charconv>
#include <map>
#include <tuple>

#include "base/strings.h"
#include "taxcalendar/calendar.h"
#include "taxcalendar/text.h"

namespace qv::taxcalendar {
namespace {

const GumboVector* childrenOf(const GumboNode* n) {
  switch (n->type) {
    case GUMBO_NODE_DOCUMENT:
      return &n->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &n->v.element.children;
    default:
      return nullptr;
  }
}

bool isElement(const GumboNode* n, GumboTag tag) {
  return (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) && n->v.element.tag == tag;
}

const GumboNode* childAt(const GumboVector* kids, unsigned i) { return static_cast<const GumboNode*>(kids->data[i]); }

// Bounds of a page the walks accept; a hostile page (thousands of nested
// or unclosed elements) is refused instead of exhausting time or memory.
// The real schedule page has a few hundred tags and a depth below 30.
constexpr size_t kMaxStartTags = 30000;
constexpr size_t kMaxNodes = 100000;
constexpr size_t kMaxDepth = 256;
constexpr size_t kCheckEvery = 1024;  // nodes between looks at the time limit
// SUNAT's page that does not read as a schedule: a later copy may.
constexpr auto kPeer = base::ErrorKind::kUnavailable;

// A page refused for its size: the person reads what was refused and why.
base::Error tooComplex() {
  return base::Explain(
      base::Error::New(base::ErrorKind::kUnavailable, "la página excede los límites de anidamiento o tamaño"),
      "interpretando HTML del cronograma: la página excede los límites de anidamiento o tamaño");
}

// Every node under n (n included), depth-first in document order, without
// recursion; fails past the node or depth cap or once ctx has ended.
base::Status descendants(const base::Context& ctx, const GumboNode* n, std::vector<const GumboNode*>& out) {
  struct Frame {
    const GumboNode* node;
    unsigned next;
  };
  std::vector<Frame> stack{{n, 0}};
  out.push_back(n);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboVector* kids = childrenOf(f.node);
    if (!kids || f.next >= kids->length) {
      stack.pop_back();
      continue;
    }
    const GumboNode* c = childAt(kids, f.next++);
    out.push_back(c);
    if (out.size() > kMaxNodes || stack.size() >= kMaxDepth) return base::Fail(tooComplex());
    if (out.size() % kCheckEvery == 0 && ctx.Done()) return base::Fail(ctx.Err());
    stack.push_back({c, 0});
  }
  return base::Ok();
}

// The text under n; the caller has already walked n within the caps.
std::string nodeText(const GumboNode* n) {
  std::string raw;
  std::vector<std::pair<const GumboNode*, unsigned>> stack{{n, 0}};
  auto visit = [&](const GumboNode* c) {
    switch (c->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA:
        raw += c->v.text.text;
        raw.push_back(' ');
        return false;
      default:
        if (isElement(c, GUMBO_TAG_BR)) raw.push_back(' ');
        return childrenOf(c) != nullptr;
    }
  };
  if (!visit(n)) return base::CollapseSpace(raw);
  while (!stack.empty()) {
    auto& [node, next] = stack.back();
    const GumboVector* kids = childrenOf(node);
    if (next >= kids->length) {
      stack.pop_back();
      continue;
    }
    const GumboNode* c = childAt(kids, next++);
    if (visit(c) && stack.size() < kMaxDepth) stack.push_back({c, 0});
  }
  return base::CollapseSpace(raw);
}

std::vector<std::string> cellTexts(const GumboNode* row) {
  std::vector<std::string> out;
  const GumboVector* kids = childrenOf(row);
  if (!kids) return out;
  for (unsigned i = 0; i < kids->length; ++i) {
    auto* c = childAt(kids, i);
    if (isElement(c, GUMBO_TAG_TD) || isElement(c, GUMBO_TAG_TH)) out.emplace_back(base::TrimSpace(nodeText(c)));
  }
  return out;
}

base::Result<const GumboNode*> findCalendarTable(const base::Context& ctx, const std::vector<const GumboNode*>& all) {
  for (size_t i = 0; i < all.size(); ++i) {
    const GumboNode* n = all[i];
    if (i % kCheckEvery == 0 && ctx.Done()) return base::Fail(ctx.Err());
    if (!isElement(n, GUMBO_TAG_TABLE)) continue;
    std::string t = normalizeText(nodeText(n));
    if (t.find("PERIODO TRIBUTARIO") != std::string::npos && t.find("ULTIMO DIGITO DEL RUC") != std::string::npos) {
      return n;
    }
  }
  return static_cast<const GumboNode*>(nullptr);
}

// Start tags of a page ("<" and a letter), counted before parsing: the
// parser's work grows with the square of the open elements, so a page
// with too many tags is refused before the parser sees it.
size_t startTags(std::string_view page) {
  size_t n = 0;
  for (size_t i = page.find('<'); i != std::string_view::npos && i + 1 < page.size(); i = page.find('<', i + 1)) {
    const char c = page[i + 1];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ++n;
  }
  return n;
}

// A whole word read as a decimal integer with an optional sign.
bool parseInt(std::string_view s, long long& out) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The parser keeps no error list: on a broken page it would grow without
// bound, and nothing here reads it.
GumboOptions parserOptions() {
  GumboOptions o = kGumboDefaultOptions;
  o.max_errors = 0;
  return o;
}

struct GumboDoc {
  GumboOptions options;
  GumboOutput* out;
  ~GumboDoc() {
    if (out) gumbo_destroy_output(&options, out);
  }
};

}  // namespace

base::Result<Date> parseSUNATDate(std::string_view text, int year, int month) {
  const std::string norm = normalizeText(text);
  auto words = base::Split(norm, " ");
  if (norm.empty() || words.size() < 2) return base::Fail(kPeer, "formato de fecha desconocido");
  long long day = 0;
  if (!parseInt(words[0], day) || day < 1 || day > 31) return base::Fail(kPeer, "día inválido");
  std::vector<std::string> rest(words.begin() + 1, words.end());
  int m = monthFromText(base::Join(rest, " "));
  if (m == 0) return base::Fail(kPeer, "mes inválido");
  long long y = year;
  for (const auto& w : rest) {
    long long v = 0;
    if (parseInt(w, v) && v >= 2000 && v <= 2100) y = v;
  }
  if (y == year && m < month) ++y;
  Date d{std::chrono::year(static_cast<int>(y)), std::chrono::month(static_cast<unsigned>(m)),
         std::chrono::day(static_cast<unsigned>(day))};
  if (!d.ok()) return base::Fail(kPeer, "fecha calendario inválida");
  return d;
}

base::Result<std::vector<Entry>> ParseHTML(std::string_view page, int year, std::string_view source_url,
                                           base::SysTime fetched_at) {
  return ParseHTML(base::Context::Background(), page, year, source_url, fetched_at);
}

base::Result<std::vector<Entry>> ParseHTML(const base::Context& ctx, std::string_view page, int year,
                                           std::string_view source_url, base::SysTime fetched_at) {
  constexpr std::string_view kPrefix = "interpretando HTML del cronograma";
  if (startTags(page) > kMaxStartTags) return base::Fail(base::Wrap(tooComplex(), kPrefix));
  if (ctx.Done()) return base::Fail(ctx.Err());
  GumboDoc doc{parserOptions(), nullptr};
  doc.out = gumbo_parse_with_options(&doc.options, page.data(), page.size());
  if (!doc.out || !doc.out->document) return base::Fail(kPeer, std::string(kPrefix) + ": no se pudo leer el documento");
  if (ctx.Done()) return base::Fail(ctx.Err());

  // One capped walk of the whole tree; every later walk stays inside it.
  std::vector<const GumboNode*> all;
  if (auto st = descendants(ctx, doc.out->document, all); !st) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    return base::Fail(base::Wrap(st.error(), kPrefix));
  }
  QV_ASSIGN_OR_RETURN(auto found, findCalendarTable(ctx, all));
  const GumboNode* table = found;
  if (!table) return base::Fail(kPeer, "no se encontró la tabla del cronograma SUNAT");

  std::vector<const GumboNode*> nodes;
  QV_TRY(descendants(ctx, table, nodes));
  std::vector<const GumboNode*> rows;
  for (size_t i = 1; i < nodes.size(); ++i) {
    if (isElement(nodes[i], GUMBO_TAG_TR)) rows.push_back(nodes[i]);
  }
  if (rows.size() < 3) return base::Fail(kPeer, "la tabla del cronograma no tiene la estructura esperada");

  std::vector<std::string> header = cellTexts(rows[1]);
  if (header.size() < 6) return base::Fail(kPeer, "no se pudieron leer los grupos de RUC del cronograma");
  std::vector<std::string> groups;
  groups.reserve(header.size());
  for (const auto& h : header) groups.push_back(normalizeGroup(h));

  std::vector<Entry> entries;
  entries.reserve(72);
  std::map<std::pair<int, std::string>, bool> seen;  // (month, group)
  for (size_t r = 2; r < rows.size(); ++r) {
    std::vector<std::string> cells = cellTexts(rows[r]);
    if (cells.size() < 2) continue;
    int month = monthFromText(cells[0]);
    if (month == 0) continue;
    for (size_t k = 1; k < cells.size() && k - 1 < groups.size(); ++k) {
      const std::string& group = groups[k - 1];
      if (group.empty()) continue;
      auto date = parseSUNATDate(cells[k], year, month);
      if (!date) {
        return base::Fail(base::Wrap(
            date.error(), "fecha " + base::Quote(cells[k]) + " del periodo " + cells[0] + ", grupo " + group));
      }
      if (!seen.emplace(std::make_pair(month, group), true).second) continue;
      entries.push_back(Entry{year, month, group, *date, std::string(source_url), fetched_at});
    }
  }
  if (entries.size() < 72) {
    return base::Fail(kPeer, "cronograma incompleto: se esperaban al menos 72 fechas y se obtuvieron " +
                                 std::to_string(entries.size()));
  }
  return entries;
}

base::Result<std::string_view> GroupForRUC(std::string_view ruc) {
  size_t count = 0;
  char32_t last = 0;
  for (size_t i = 0; i < ruc.size();) {
    // ASCII, as RUCs are, is read a byte at a time.
    if (const auto b = static_cast<unsigned char>(ruc[i]); b < 0x80) {
      if (b >= '0' && b <= '9') {
        ++count;
        last = b;
      }
      ++i;
      continue;
    }
    char32_t r = DecodeRune(ruc, i);
    if (IsDigitRune(r)) {
      ++count;
      last = r;
    }
  }
  if (count != 11) return base::Fail(base::ErrorKind::kInvalidInput, "el RUC debe tener 11 dígitos");
  switch (last) {
    case '0':
      return "0";
    case '1':
      return "1";
    case '2':
    case '3':
      return "2 y 3";
    case '4':
    case '5':
      return "4 y 5";
    case '6':
    case '7':
      return "6 y 7";
    case '8':
    case '9':
      return "8 y 9";
    default:
      return base::Fail(base::ErrorKind::kInvalidInput, "último dígito del RUC inválido");
  }
}

}  // namespace qv::taxcalendar
