#include "base/json.h"

#include <sodium.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "base/json_failure.h"

namespace qv::base {

uint64_t JsonKeyHash(std::string_view key) noexcept {
  // SipHash under a key drawn once: collisions cannot be chosen from outside.
  static const auto secret = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    // Only fails where no random source exists; randombytes_buf then aborts.
    [[maybe_unused]] const int ready = sodium_init();
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  uint64_t out = 0;
  static_assert(crypto_shorthash_BYTES == sizeof out);
  crypto_shorthash(reinterpret_cast<unsigned char*>(&out), reinterpret_cast<const unsigned char*>(key.data()),
                   key.size(), secret.data());
  return out;
}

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

// Marks a binary value as raw JSON text.
constexpr std::uint64_t kRawJSONSubtype = 0x4A;

// Raw JSON is valid UTF-8 JSON; the bytes that need escaping can only sit
// inside its strings, where a \u escape means the same.
void AppendRaw(std::string& out, std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<' || c == '>' || c == '&') {
      AppendU(out, static_cast<unsigned char>(c));
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      AppendU(out, raw[i + 2] == '\xA8' ? 0x2028 : 0x2029);
      i += 2;
    } else {
      out.push_back(c);
    }
  }
}

// Without recursion: a value nested as deep as memory allows is written
// with a heap stack rather than the thread's. Numbers without a JSON form
// are written null; the result is false when there was such a number.
bool Encode(std::string& out, const Json& root, std::string_view indent) {
  bool finite = true;
  struct Frame {
    const Json* v;
    Json::const_iterator it;
  };
  std::vector<Frame> stack;
  auto newline = [&](size_t d) {
    if (indent.empty()) return;
    out += '\n';
    for (size_t i = 0; i < d; ++i) out += indent;
  };
  auto open = [&](const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out += "null";
        break;
      case Json::value_t::binary:
        if (auto raw = RawJSONText(v)) {
          AppendRaw(out, *raw);
        } else {
          out += "null";
        }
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
        if (!std::isfinite(v.get<double>())) finite = false;
        break;
      case Json::value_t::string:
        AppendJSONString(out, v.get_ref<const std::string&>());
        break;
      case Json::value_t::array:
      case Json::value_t::object:
        out += v.is_array() ? '[' : '{';
        if (v.empty()) {
          out += v.is_array() ? ']' : '}';
        } else {
          stack.push_back({&v, v.cbegin()});
        }
        break;
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.v->cend()) {
      const char close = f.v->is_array() ? ']' : '}';
      stack.pop_back();
      newline(stack.size());
      out += close;
      continue;
    }
    if (f.it != f.v->cbegin()) out += ',';
    newline(stack.size());
    if (f.v->is_object()) {
      AppendJSONString(out, f.it.key());
      out += ':';
      if (!indent.empty()) out += ' ';
    }
    const Json& child = *f.it;
    ++f.it;
    open(child);  // may grow the stack: f is not used past this point
  }
  return finite;
}

// Nesting of the text's arrays and objects beyond limit, found in one pass
// before the parser builds anything.
bool nestedDeeperThan(std::string_view s, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The bytes a string cannot hold as they are: controls, quote, backslash,
// the HTML specials and every byte of a multibyte sequence.
constexpr auto kNotPlain = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 256; ++c)
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  return t;
}();

}  // namespace

bool PlainJSONText(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return kNotPlain[static_cast<unsigned char>(c)]; });
}

std::optional<std::vector<std::string>> PlainTextList(std::string_view t) {
  std::vector<std::string> out;
  const auto space = [&t](size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    return i;
  };
  size_t i = space(0);
  if (i >= t.size() || t[i] != '[') return std::nullopt;
  i = space(i + 1);
  if (i < t.size() && t[i] == ']') return space(i + 1) == t.size() ? std::optional(std::move(out)) : std::nullopt;
  while (i < t.size()) {
    if (t[i] != '"') return std::nullopt;
    size_t end = ++i;
    // Printable ASCII only: the rest (escapes, controls, UTF-8) is the
    // general reader's to check.
    while (end < t.size() && t[end] != '"' && t[end] != '\\' && t[end] >= 0x20 && t[end] < 0x7F) ++end;
    if (end >= t.size() || t[end] != '"') return std::nullopt;
    out.emplace_back(t.substr(i, end - i));
    i = space(end + 1);
    if (i < t.size() && t[i] == ',') {
      i = space(i + 1);
      continue;
    }
    if (i < t.size() && t[i] == ']' && space(i + 1) == t.size()) return out;
    return std::nullopt;
  }
  return std::nullopt;
}

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain ASCII go out in one piece.
    size_t run = i;
    while (run < s.size() && !kNotPlain[static_cast<unsigned char>(s[run])]) ++run;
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
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          AppendU(out, static_cast<unsigned char>(c));
          break;
        default:
          if (static_cast<unsigned char>(c) < 0x20)
            AppendU(out, static_cast<unsigned char>(c));
          else
            out += c;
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
  (void)Encode(out, v, "");
  return out;
}

Result<std::string> TryEncodeJSON(const Json& v) {
  std::string out;
  if (auto st = TryAppendJSON(out, v); !st) return Fail(st.error());
  return out;
}

JSONName::JSONName(std::string_view name) {
  AppendJSONString(text_, name);
  text_ += ':';
}

void JSONWriter::open() {
  if (depth_ > 0) {
    const size_t at = depth_ - 1;
    if (at < 64) {
      outer_ = (outer_ & ~(uint64_t{1} << at)) | (uint64_t{fresh_} << at);
    } else {
      deeper_.push_back(fresh_);
    }
  }
  ++depth_;
  fresh_ = true;
}

void JSONWriter::close() {
  if (depth_ == 0) return;
  if (--depth_ == 0) return;
  const size_t at = depth_ - 1;
  if (at < 64) {
    fresh_ = (outer_ >> at) & 1;
  } else {
    fresh_ = deeper_.back();
    deeper_.pop_back();
  }
}

JSONWriter& JSONWriter::BeginObject() {
  separate();
  out_ += '{';
  open();
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  out_ += '}';
  close();
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  separate();
  out_ += '[';
  open();
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  out_ += ']';
  close();
  return *this;
}

JSONWriter& JSONWriter::Int(int64_t v) {
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JSONWriter& JSONWriter::Number(double v) {
  separate();
  AppendJSONNumber(out_, v);
  return *this;
}

JSONWriter& JSONWriter::Bool(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

JSONWriter& JSONWriter::Null() {
  separate();
  out_ += "null";
  return *this;
}

JSONWriter& JSONWriter::Value(const Json& v) {
  if (!ok()) return *this;
  separate();
  status_ = TryAppendJSON(out_, v);
  return *this;
}

JSONWriter& JSONWriter::Encoded(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

std::string& JSONWriter::Next() {
  separate();
  return out_;
}

Status TryAppendJSON(std::string& out, const Json& v) {
  if (!Encode(out, v, "")) return Fail(ErrorKind::kInternal, "JSON no admite números infinitos ni NaN");
  return {};
}

std::string EncodeJSONIndent(const Json& v, std::string_view indent) {
  std::string out;
  (void)Encode(out, v, indent);
  return out;
}

std::string IndentJSON(std::string_view text, std::string_view indent, std::string_view prefix) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  size_t depth = 0;
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (size_t i = 0; i < depth; ++i) out += indent;
  };
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto nextSignificant = [&](size_t from) {
    while (from < text.size() && blank(text[from])) ++from;
    return from;
  };
  bool inString = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (blank(c)) continue;
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[': {
        out += c;
        const size_t next = nextSignificant(i + 1);
        if (next < text.size() && text[next] == (c == '{' ? '}' : ']')) {
          out += text[next];  // an empty object or list stays on its line
          i = next;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        if (depth > 0) --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Json SortedKeys(const Json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    keys.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = SortedKeys(v.at(k));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(SortedKeys(e));
    return out;
  }
  return v;
}

namespace {

Status checkDepth(std::string_view text) {
  if (nestedDeeperThan(text, kMaxJSONDepth)) {
    return Fail(ErrorKind::kInvalidInput,
                "el JSON está anidado a más de " + std::to_string(kMaxJSONDepth) + " niveles");
  }
  return {};
}

}  // namespace

// What went wrong, in words, and where (line and column, counted in
// characters), in place of the library's English text, which only picks
// the words here and never reaches an answer.
std::string JSONParseFailureText(std::string_view text, std::size_t position, std::string_view library) {
  std::string_view what = "tiene un carácter inesperado";
  if (library.find("end of input") != std::string_view::npos) {
    what = "termina antes de completar su valor";
  } else if (library.find("UTF-8") != std::string_view::npos) {
    what = "tiene bytes que no son texto UTF-8 válido";
  } else if (library.find("control character") != std::string_view::npos) {
    what = "tiene un carácter de control sin escapar dentro de un texto";
  } else if (library.find("invalid string") != std::string_view::npos) {
    what = "tiene un texto entre comillas mal escrito";
  } else if (library.find("invalid number") != std::string_view::npos) {
    what = "tiene un número mal escrito";
  } else if (library.find("invalid literal") != std::string_view::npos) {
    what = "tiene una palabra que no es un valor JSON";
  }
  // The library counts the characters it read; the failing one is the last.
  const std::size_t at = std::min(position > 0 ? position - 1 : 0, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  if (at >= text.size() && what == std::string_view("tiene un carácter inesperado"))
    what = "termina antes de completar su valor";
  return "el JSON " + std::string(what) + " en la línea " + std::to_string(line) + ", columna " +
         std::to_string(column);
}

namespace {

// An object of this many members or more gets its room before its first
// member is read.
constexpr size_t kManyMembers = 64;
// Below this size a text is read without counting its objects first.
constexpr size_t kCountedText = 64 * 1024;

// The objects of text with kManyMembers members or more, as (the object's
// place among the text's objects in the order they open, its members), in
// that order; one pass over the bytes. An object's names are const, so an
// object that grows member by member copies every name and value each time
// its room doubles: counted first, it is built in place. For a text that is
// not valid JSON the counts are only wrong; its reading fails anyway.
std::vector<std::pair<size_t, size_t>> largeObjects(std::string_view s) {
  struct OpenValue {
    size_t Ordinal;  // objects only
    size_t Commas;
    bool Object;
  };
  std::vector<OpenValue> open;
  std::vector<std::pair<size_t, size_t>> out;
  size_t objects = 0;
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p != end) {
    const char c = *p++;
    switch (c) {
      case '"':
        // To the closing quote, escapes skipped.
        while (p != end && *p != '"') p += (*p == '\\' && p + 1 != end) ? 2 : 1;
        if (p != end) ++p;
        break;
      case '{':
      case '[':
        if (open.size() >= kMaxJSONDepth) return out;  // refused when read
        open.push_back({c == '{' ? objects++ : 0, 0, c == '{'});
        break;
      case '}':
      case ']':
        if (!open.empty()) {
          const OpenValue v = open.back();
          open.pop_back();
          if (v.Object && v.Commas + 1 >= kManyMembers) out.emplace_back(v.Ordinal, v.Commas + 1);
        }
        break;
      case ',':
        if (!open.empty()) ++open.back().Commas;
        break;
      default:
        break;
    }
  }
  // Inner objects close first.
  std::sort(out.begin(), out.end());
  return out;
}

// Builds the document as the library's own builder does, but an object's
// members are appended as read and indexed once when it closes (an index
// kept up member by member costs a cache miss each in a long object), a
// long object gets its room first (largeObjects), and nesting beyond
// kMaxJSONDepth stops the reading where it is met.
class documentBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(nullptr) != nullptr; }
  bool boolean(bool v) { return put(v) != nullptr; }
  bool number_integer(number_integer_t v) { return put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(v) != nullptr; }
  bool string(string_t& v) { return put(std::move(v)) != nullptr; }
  bool binary(binary_t& v) { return put(Json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) {
    if (!open(Json::value_t::object)) return false;
    const size_t ordinal = objects_++;
    if (next_ < large_.size() && large_[next_].first == ordinal)
      open_.back()->get_ref<Json::object_t&>().reserve(large_[next_++].second);
    return true;
  }
  bool key(string_t& k) {
    member_ = &open_.back()->get_ref<Json::object_t&>().AppendUnindexed(std::move(k));
    return true;
  }
  bool end_object() {
    open_.back()->get_ref<Json::object_t&>().IndexAppended();
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  explicit documentBuilder(std::string_view text) : text_(text) {
    if (text.size() >= kCountedText) large_ = largeObjects(text);
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    error_ = JSONParseFailureText(text_, position, e.what());
    return false;
  }

  Result<Json> Take(bool parsed) {
    if (!parsed) return Fail(ErrorKind::kInvalidInput, error_);
    return std::move(root_);
  }

 private:
  template <class V>
  Json* put(V&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      auto& a = top.get_ref<Json::array_t&>();
      a.emplace_back(std::forward<V>(v));
      return &a.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }
  bool open(Json::value_t t) {
    if (open_.size() >= kMaxJSONDepth) {
      error_ = "el JSON está anidado a más de " + std::to_string(kMaxJSONDepth) + " niveles";
      return false;
    }
    open_.push_back(put(t));
    return true;
  }

  std::string_view text_;
  std::vector<std::pair<size_t, size_t>> large_;
  size_t next_ = 0, objects_ = 0;
  Json root_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  std::string error_;
};

Result<Json> parseText(std::string_view text, bool whole) {
  documentBuilder b(text);
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, whole);
  return b.Take(parsed);
}

}  // namespace

Result<Json> ParseJSON(std::string_view text) { return parseText(text, true); }

Result<Json> ParseJSONPrefix(std::string_view text) { return parseText(text, false); }

Json RawJSON(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
    t.remove_suffix(1);
  if (t.empty() || !checkDepth(t) || !Json::accept(t.begin(), t.end())) return Json();
  return Json::binary(std::vector<std::uint8_t>(t.begin(), t.end()), kRawJSONSubtype);
}

std::optional<std::string_view> RawJSONText(const Json& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kRawJSONSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace qv::base
