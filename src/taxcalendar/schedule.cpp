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

// Every node under n (n included), depth-first in document order.
void descendants(const GumboNode* n, std::vector<const GumboNode*>& out) {
  out.push_back(n);
  if (const GumboVector* kids = childrenOf(n)) {
    for (unsigned i = 0; i < kids->length; ++i) descendants(static_cast<const GumboNode*>(kids->data[i]), out);
  }
}

void collectText(const GumboNode* n, std::string& out) {
  switch (n->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      out += n->v.text.text;
      out.push_back(' ');
      return;
    default:
      break;
  }
  if (isElement(n, GUMBO_TAG_BR)) out.push_back(' ');
  if (const GumboVector* kids = childrenOf(n)) {
    for (unsigned i = 0; i < kids->length; ++i) collectText(static_cast<const GumboNode*>(kids->data[i]), out);
  }
}

std::string nodeText(const GumboNode* n) {
  std::string raw;
  collectText(n, raw);
  return base::CollapseSpace(raw);
}

std::vector<std::string> cellTexts(const GumboNode* row) {
  std::vector<std::string> out;
  const GumboVector* kids = childrenOf(row);
  if (!kids) return out;
  for (unsigned i = 0; i < kids->length; ++i) {
    auto* c = static_cast<const GumboNode*>(kids->data[i]);
    if (isElement(c, GUMBO_TAG_TD) || isElement(c, GUMBO_TAG_TH)) out.emplace_back(base::TrimSpace(nodeText(c)));
  }
  return out;
}

const GumboNode* findCalendarTable(const GumboNode* root) {
  std::vector<const GumboNode*> all;
  descendants(root, all);
  for (const GumboNode* n : all) {
    if (!isElement(n, GUMBO_TAG_TABLE)) continue;
    std::string t = normalizeText(nodeText(n));
    if (t.find("PERIODO TRIBUTARIO") != std::string::npos && t.find("ULTIMO DIGITO DEL RUC") != std::string::npos) {
      return n;
    }
  }
  return nullptr;
}

// A whole word read as a decimal integer with an optional sign.
bool parseInt(std::string_view s, long long& out) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

struct GumboDoc {
  GumboOutput* out;
  ~GumboDoc() {
    if (out) gumbo_destroy_output(&kGumboDefaultOptions, out);
  }
};

}  // namespace

base::Result<Date> parseSUNATDate(std::string_view text, int year, int month) {
  const std::string norm = normalizeText(text);
  auto words = base::Split(norm, " ");
  if (norm.empty() || words.size() < 2) return base::Fail("formato de fecha desconocido");
  long long day = 0;
  if (!parseInt(words[0], day) || day < 1 || day > 31) return base::Fail("día inválido");
  std::vector<std::string> rest(words.begin() + 1, words.end());
  int m = monthFromText(base::Join(rest, " "));
  if (m == 0) return base::Fail("mes inválido");
  long long y = year;
  for (const auto& w : rest) {
    long long v = 0;
    if (parseInt(w, v) && v >= 2000 && v <= 2100) y = v;
  }
  if (y == year && m < month) ++y;
  Date d{std::chrono::year(static_cast<int>(y)), std::chrono::month(static_cast<unsigned>(m)), std::chrono::day(static_cast<unsigned>(day))};
  if (!d.ok()) return base::Fail("fecha calendario inválida");
  return d;
}

base::Result<std::vector<Entry>> ParseHTML(std::string_view page, int year, std::string_view source_url,
                                           base::SysTime fetched_at) {
  GumboDoc doc{gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size())};
  if (!doc.out || !doc.out->document) {
    return base::Fail("interpretando HTML del cronograma: no se pudo leer el documento");
  }
  const GumboNode* table = findCalendarTable(doc.out->document);
  if (!table) return base::Fail("no se encontró la tabla del cronograma SUNAT");

  std::vector<const GumboNode*> nodes;
  descendants(table, nodes);
  std::vector<const GumboNode*> rows;
  for (size_t i = 1; i < nodes.size(); ++i) {
    if (isElement(nodes[i], GUMBO_TAG_TR)) rows.push_back(nodes[i]);
  }
  if (rows.size() < 3) return base::Fail("la tabla del cronograma no tiene la estructura esperada");

  std::vector<std::string> header = cellTexts(rows[1]);
  if (header.size() < 6) return base::Fail("no se pudieron leer los grupos de RUC del cronograma");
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
        return base::Fail(base::Wrap(date.error(), "fecha " + base::Quote(cells[k]) + " del periodo " + cells[0] +
                                                       ", grupo " + group));
      }
      if (!seen.emplace(std::make_pair(month, group), true).second) continue;
      entries.push_back(Entry{year, month, group, *date, std::string(source_url), fetched_at});
    }
  }
  if (entries.size() < 72) {
    return base::Fail("cronograma incompleto: se esperaban al menos 72 fechas y se obtuvieron " +
                      std::to_string(entries.size()));
  }
  return entries;
}

base::Result<std::string> GroupForRUC(std::string_view ruc) {
  std::vector<char32_t> digits;
  for (size_t i = 0; i < ruc.size();) {
    char32_t r = DecodeRune(ruc, i);
    if (IsDigitRune(r)) digits.push_back(r);
  }
  if (digits.size() != 11) return base::Fail("el RUC debe tener 11 dígitos");
  switch (digits.back()) {
    case '0': return std::string("0");
    case '1': return std::string("1");
    case '2': case '3': return std::string("2 y 3");
    case '4': case '5': return std::string("4 y 5");
    case '6': case '7': return std::string("6 y 7");
    case '8': case '9': return std::string("8 y 9");
    default: return base::Fail("último dígito del RUC inválido");
  }
}

}  // namespace qv::taxcalendar
