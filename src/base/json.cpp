#include "base/json.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace qv::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, uint32_t cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid.
size_t ValidUTF8At(std::string_view s, size_t i, uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void Encode(std::string& out, const Json& v, std::string_view indent, int depth) {
  auto newline = [&](int d) {
    if (indent.empty()) return;
    out += '\n';
    for (int i = 0; i < d; ++i) out += indent;
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      AppendJSONNumber(out, v.get<double>());
      break;
    case Json::value_t::string:
      AppendJSONString(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      out += "null";
      break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Encode(out, e, indent, depth + 1);
      }
      if (!v.empty()) newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendJSONString(out, it.key());
        out += ':';
        if (!indent.empty()) out += ' ';
        Encode(out, it.value(), indent, depth + 1);
      }
      if (!v.empty()) newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain ASCII go out in one piece.
    size_t run = i;
    while (run < s.size()) {
      auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      if (i == s.size()) break;
    }
    uint32_t cp = 0;
    size_t n = ValidUTF8At(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': AppendU(out, static_cast<unsigned char>(c)); break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) AppendU(out, static_cast<unsigned char>(c));
          else out += c;
      }
    } else if (cp == 0x2028 || cp == 0x2029) {
      AppendU(out, cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendJSONNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no NaN or infinity
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, static_cast<size_t>(res.ptr - buf));
  if (sci) {
    // "1e-07" -> "1e-7"
    auto e = t.find('e');
    std::string mant(t.substr(0, e + 2));
    auto exp = t.substr(e + 2);
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    out += mant;
    out += exp;
  } else {
    out += t;
  }
}

std::string EncodeJSON(const Json& v) {
  std::string out;
  Encode(out, v, "", 0);
  return out;
}

std::string EncodeJSONIndent(const Json& v, std::string_view indent) {
  std::string out;
  Encode(out, v, indent, 0);
  return out;
}

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(std::string("JSON inválido: ") + e.what());
  }
}

}  // namespace qv::base
