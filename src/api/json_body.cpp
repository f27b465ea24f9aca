/*
 * Finds where the first JSON value of a body ends, then parses that slice alone. Both decoders go
 * through firstValue, which skips blanks, scans for the end, checks the limit and only then
 * parses; inContext words a failure last. The scan follows just brackets and strings and leaves
 * the grammar to the parser. parseInt64 stands apart and reads integers from text.
 */
#include "api/json_body.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace qv::api {

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDelimiter(char c) {
  return isJSONSpace(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"';
}

// The index just past the first value starting at `start`, or npos when the
// value is not complete within the text.
std::size_t valueEnd(std::string_view s, std::size_t start) {
  const char first = s[start];
  if (first == '{' || first == '[' || first == '"') {
    // Braces and brackets share one count and are not matched by kind: "[}" ends here and is left
    // to the parser.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = start; i < s.size(); ++i) {
      const char c = s[i];
      if (in_string) {
        // The escaped character is skipped, so \" does not close the string.
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
        if (depth < 0) return std::string_view::npos;
      }
    }
    return std::string_view::npos;
  }
  // A bare value runs to a delimiter or the end of the body. A stray "}" returns start itself,
  // which the caller reports as incomplete.
  std::size_t i = start;
  while (i < s.size() && !isDelimiter(s[i])) ++i;
  return i;
}

base::Result<base::Json> firstValue(std::string_view body, std::size_t limit) {
  std::size_t start = 0;
  while (start < body.size() && isJSONSpace(body[start])) ++start;
  if (start >= body.size()) return base::Fail(base::ErrorKind::kInvalidInput, "cuerpo vacío");
  const std::size_t end = valueEnd(body, start);
  if (end == std::string_view::npos || end == start)
    return base::Fail(base::ErrorKind::kInvalidInput, "JSON incompleto");
  // The end is counted from the start of the body, so leading blanks use up the limit too.
  if (end > limit) return base::Fail(base::ErrorKind::kTooLarge, "el cuerpo supera el límite permitido");
  return base::ParseJSON(body.substr(start, end - start));
}

base::Result<base::Json> inContext(base::Result<base::Json> v, std::string_view context) {
  // Wrapping puts kInvalidInput over the cause's own kind, kTooLarge included; without a context
  // that kind stays.
  if (!v && !context.empty()) return base::Fail(base::Wrap(v.error(), base::ErrorKind::kInvalidInput, context));
  return v;
}

}  // namespace

base::Result<base::Json> decodeJSONPrefix(std::string_view body, std::size_t limit, std::string_view context) {
  return inContext(firstValue(body, limit), context);
}

base::Result<base::Json> DecodeObjectBody(std::string_view body, std::size_t limit, std::string_view context) {
  auto v = firstValue(body, limit);
  if (v && v->is_null()) return base::Json::object();
  if (v && !v->is_object()) v = base::Fail(base::ErrorKind::kInvalidInput, "se esperaba un objeto JSON");
  return inContext(std::move(v), context);
}

bool parseInt64(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  const char* b = text.data();
  const char* e = b + text.size();
  // p == e refuses trailing text. For "12x" out already holds 12, so it counts only when the
  // result is true.
  auto [p, ec] = std::from_chars(b, e, out, 10);
  return ec == std::errc() && p == e;
}

}  // namespace qv::api
