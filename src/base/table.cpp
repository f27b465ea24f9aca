/*
 * Reads tab-separated text without copying it: ForEachTableRow cuts each line into trimmed views
 * and hands them to the callback, which can turn fields into values with the two number parsers.
 */
#include "base/table.h"

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

namespace qv::base {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

}  // namespace

void ForEachTableRow(std::string_view text, const std::function<void(TableFields)>& fn) {
  std::vector<std::string_view> fields;
  fields.reserve(16);
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) nl = end;
    // Tabs at either end go too, so empty fields survive only between others: "\tA\t\tB\t" gives
    // "A", "", "B".
    const std::string_view line = trim(std::string_view(p, static_cast<size_t>(nl - p)));
    p = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    // One pass over the line: a field ends at each tab and at the line's end.
    fields.clear();
    const char* from = line.data();
    const char* const last = from + line.size();
    for (const char* c = from;; ++c) {
      if (c == last || *c == '\t') {
        fields.push_back(trim(std::string_view(from, static_cast<size_t>(c - from))));
        if (c == last) break;
        from = c + 1;
      }
    }
    // The vector is reused for the next row: a callback may keep the views, but not the span.
    fn(fields);
  }
}

bool ParseTableNumber(std::string_view field, double& out) {
  // std::from_chars does not accept a leading plus sign.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return false;
  double v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  // A leftover character ("12abc") or a value out of range fails, and out keeps its former value.
  if (ec != std::errc() || end != field.data() + field.size()) return false;
  out = v;
  return true;
}

bool ParseTableInt(std::string_view field, int& out) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return false;
  int v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size()) return false;
  out = v;
  return true;
}

}  // namespace qv::base
