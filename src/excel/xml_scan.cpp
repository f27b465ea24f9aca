/*
 * A pull scanner for XML that is either whole in memory or read through a sliding window from a
 * source. Callers take start, end and end-of-document tokens, then read the last start tag's
 * attributes, gather an element's text or skip it; all of these share one cursor, a stack of open
 * element names and a flag for the end that a self-closing tag still owes. The step functions see
 * just the bytes between p_ and end_; with a source, a step that runs short is rewound, the window
 * refilled and the step run again. AsUTF8 stands apart and turns a document's bytes into UTF-8.
 */
#include "excel/xml_scan.h"

#include <fmt/format.h>

#include <cstring>
#include <type_traits>

#include "base/strings.h"
#include "base/text.h"

namespace qv::excel {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "x:row" gives "row", and a name without a colon comes back whole. The result is a view of the
// argument and lives no longer than it.
std::string_view localOf(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// Jumps to each occurrence of the first byte and compares there. last is the final place where
// what still fits, so neither memchr nor memcmp reads past end. what must not be empty.
const char* find(const char* p, const char* end, std::string_view what) {
  if (what.size() > static_cast<size_t>(end - p)) return nullptr;
  const char* last = end - what.size();
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, what[0], static_cast<size_t>(last - p) + 1));
    if (!p) return nullptr;
    if (std::memcmp(p, what.data(), what.size()) == 0) return p;
    ++p;
  }
  return nullptr;
}

bool startsWith(const char* p, const char* end, std::string_view what) {
  return static_cast<size_t>(end - p) >= what.size() && std::memcmp(p, what.data(), what.size()) == 0;
}

// A character reference's code point, or 0 when it is not one.
char32_t charRef(std::string_view body) {
  char32_t cp = 0;
  if (body.size() < 2 || body[0] != '#') return 0;
  const bool hex = body[1] == 'x';
  std::string_view digits = body.substr(hex ? 2 : 1);
  // Eight digits at most keep cp within 32 bits, 0xFFFFFFFF being the largest, so the range test
  // below never sees a wrapped value.
  if (digits.empty() || digits.size() > 8) return 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (hex && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return 0;
    // For "#x41": 4, then 4 * 16 + 1 = 65, the letter A.
    cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
  }
  // Surrogate halves and values past Unicode's end have no UTF-8 form. "#0" yields 0 as well, so
  // the caller treats it as no reference.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return cp;
}

}  // namespace

XmlScanner::XmlScanner(std::string_view doc) : begin_(doc.data()), p_(doc.data()), end_(doc.data() + doc.size()) {}

// Starts with an empty window and reads nothing yet; the source is first asked when a step runs
// short.
XmlScanner::XmlScanner(Source source) : source_(std::move(source)), begin_(window_.data()), p_(begin_), end_(begin_) {}

// dropped_ counts the bytes already slid out of the window, so the position is one in the whole
// document: 65536 dropped and p_ at 10 report byte 65546.
base::Status XmlScanner::fail(std::string_view what) const {
  return base::Fail(base::ErrorKind::kInvalidInput,
                    fmt::format("{} (byte {})", what, dropped_ + static_cast<size_t>(p_ - begin_)));
}

// Drops what was passed and reads at least as much again as the window
// keeps, so a step taken again over it costs no more, all runs together,
// than twice its bytes. The last tag's attributes, asked for right after
// it, go too.
base::Status XmlScanner::refill() {
  // Everything before p_ is lost here, so p_ must already stand at the first byte that will be
  // read again.
  const size_t from = static_cast<size_t>(p_ - begin_);
  const size_t live = window_.size() - from;
  capped_ = live >= kMaxWindow;
  if (capped_) return fail(fmt::format("un elemento XML excede el tamaño máximo permitido ({} MB)", kMaxWindow >> 20));
  window_.erase(0, from);
  dropped_ += from;
  attrs_ = attrsEnd_ = nullptr;
  // With 10 KiB kept, 64 KiB more are read; with 100 KiB kept, 100 more, so a long element doubles
  // the window instead of growing it in small steps.
  const size_t want = std::min(std::max<size_t>(64 * 1024, live), kMaxWindow);
  size_t got = 0, old = window_.size();
  window_.resize(old + want);
  base::Status st;
  // A source may deliver less than asked; reading goes on until the request is filled, it returns
  // 0 for the end, or it fails.
  while (got < want) {
    auto n = source_(window_.data() + old + got, want - got);
    if (!n) {
      st = base::Fail(n.error());
      break;
    }
    if (*n == 0) {
      exhausted_ = true;
      break;
    }
    got += *n;
  }
  // Trimmed to what arrived, also after a failure. Erasing and resizing may move the buffer, so
  // the three pointers are taken anew.
  window_.resize(old + got);
  begin_ = p_ = window_.data();
  end_ = begin_ + window_.size();
  return st;
}

// Runs step on the bytes at hand. If it fails or reaches the window's end while more() holds, the
// cursor, stack and flag go back, undo reverts the caller's output, and the step runs again on a
// larger window. An error is not final until then, because a tag cut at the window's edge looks
// just like a broken one.
template <class Step, class Undo>
auto XmlScanner::retry(Step step, Undo undo, bool resumable) -> decltype(step()) {
  while (true) {
    const size_t at = static_cast<size_t>(p_ - begin_);
    const size_t depth = stack_.size();
    const bool pending = pendingEnd_;
    mark_ = nullptr;
    auto r = step();
    if (!more()) return r;
    if constexpr (std::is_same_v<decltype(r), base::Result<Token>>) {
      // With more bytes to come, kEof means merely that the window ran out.
      if (r && *r != Token::kEof) return r;
    } else {
      if (r) return r;
    }
    // Ran out of bytes, or failed where more bytes may mend it: taken
    // again from where it started.
    p_ = resumable && mark_ ? mark_ : begin_ + at;
    // Names pushed by the unfinished run come off, or the next run would push them twice. Names
    // popped below depth need no restoring: the steps return success right after such a pop.
    if (stack_.size() > depth) stack_.resize(depth);
    pendingEnd_ = pending;
    undo();
    if (auto st = refill(); !st) {
      // Past the window, the step's own failure says more than the window's.
      if (capped_ && !r) return r;
      return base::Fail(st.error());
    }
  }
}

base::Result<XmlScanner::Token> XmlScanner::Next() {
  if (!source_) return nextStep();
  return retry([this] { return nextStep(); }, [] {}, true);
}

base::Status XmlScanner::AppendText(std::string& out) {
  if (!source_) return appendTextStep(out);
  const size_t size = out.size();
  // The rerun starts at the step's first byte, not at mark_, since undo has cut off the text
  // gathered before it.
  return retry([&] { return appendTextStep(out); }, [&] { out.resize(size); }, false);
}

// A shortcut for an element whose whole content is one child holding plain text. For another shape
// it returns nothing and leaves the reading position where it was, so the caller can go on with
// the other methods. The view points into the document or window; with a source, a refill
// invalidates it.
std::optional<std::string_view> XmlScanner::PlainChildText(std::string_view name) {
  while (true) {
    bool short_ = false;
    const char* at = p_;
    auto text = plainChildStep(name, short_);
    if (text || !short_ || !more()) return text;
    p_ = at;
    if (!refill()) return std::nullopt;
  }
}

// Streaming, each token is a step of its own: an element of any length
// passes through the window.
base::Status XmlScanner::Skip() { return skipBy(source_ ? &XmlScanner::Next : &XmlScanner::nextStep); }

// Comments, processing instructions, the declaration and the document type
// are passed over; CDATA is left for the caller.
base::Result<bool> XmlScanner::passMarkup() {
  // The search starts behind the four opening characters, so "<!-->" does not pass as a complete
  // comment.
  if (startsWith(p_, end_, "<!--")) {
    const char* e = find(p_ + 4, end_, "-->");
    if (!e) return base::Fail(fail("comentario sin cerrar").error());
    p_ = e + 3;
    return true;
  }
  if (startsWith(p_, end_, "<?")) {
    const char* e = find(p_ + 2, end_, "?>");
    if (!e) return base::Fail(fail("instrucción sin cerrar").error());
    p_ = e + 2;
    return true;
  }
  if (startsWith(p_, end_, "<![CDATA[")) return false;
  // <!DOCTYPE ...>, with an internal subset in brackets.
  int brackets = 0;
  // Declarations in the subset have a '>' of their own: in <!DOCTYPE a [<!ELEMENT b ANY>]> the
  // first comes at bracket depth 1 and is passed, the second at depth 0 ends it.
  for (const char* q = p_ + 2; q < end_; ++q) {
    if (*q == '[')
      ++brackets;
    else if (*q == ']')
      --brackets;
    else if (*q == '>' && brackets <= 0) {
      p_ = q + 1;
      return true;
    }
  }
  return base::Fail(fail("declaración sin cerrar").error());
}

base::Result<XmlScanner::Token> XmlScanner::nextStep() {
  // The end owed by a self-closing tag, given without reading a byte. The name moves to ended_ so
  // that local_ can still point at it after the pop.
  if (pendingEnd_) {
    pendingEnd_ = false;
    ended_ = std::move(stack_.back());
    stack_.pop_back();
    local_ = localOf(ended_);
    return Token::kEnd;
  }
  while (true) {
    // What was passed so far (text, comments) need not be read again.
    mark_ = p_;
    // Tags mostly follow one another with nothing between.
    const char* lt =
        p_ < end_ && *p_ == '<' ? p_ : static_cast<const char*>(std::memchr(p_, '<', static_cast<size_t>(end_ - p_)));
    if (!lt) {
      p_ = end_;
      // No '<' in the rest, so a rerun may start behind it.
      mark_ = p_;
      if (!stack_.empty()) return base::Fail(fail(fmt::format("falta el cierre de <{}>", stack_.back())).error());
      return Token::kEof;
    }
    p_ = lt;
    if (lt + 1 >= end_) return base::Fail(fail("etiqueta incompleta").error());
    if (lt[1] == '!' || lt[1] == '?') {
      auto passed = passMarkup();
      if (!passed) return base::Fail(passed.error());
      if (!*passed) {  // CDATA between tags: text, passed over here
        const char* e = find(p_ + 9, end_, "]]>");
        if (!e) return base::Fail(fail("CDATA sin cerrar").error());
        p_ = e + 3;
      }
      continue;
    }
    if (lt[1] == '/') {
      const char* q = lt + 2;
      const char* nameEnd = q;
      while (nameEnd < end_ && !isSpace(*nameEnd) && *nameEnd != '>') ++nameEnd;
      const char* gt = static_cast<const char*>(std::memchr(nameEnd, '>', static_cast<size_t>(end_ - nameEnd)));
      if (!gt) return base::Fail(fail("etiqueta de cierre incompleta").error());
      for (const char* s = nameEnd; s < gt; ++s)
        if (!isSpace(*s)) return base::Fail(fail("etiqueta de cierre inválida").error());
      const std::string_view name(q, static_cast<size_t>(nameEnd - q));
      // The end must match the innermost open name, prefix included; on a mismatch the stack stays
      // untouched.
      if (stack_.empty() || stack_.back() != name)
        return base::Fail(fail(fmt::format("cierre </{}> inesperado", name)).error());
      stack_.pop_back();
      local_ = localOf(name);
      p_ = gt + 1;
      return Token::kEnd;
    }
    // A start tag: its name, then attributes up to the '>' outside quotes.
    const char* q = lt + 1;
    const char* nameEnd = q;
    while (nameEnd < end_ && !isSpace(*nameEnd) && *nameEnd != '>' && *nameEnd != '/') ++nameEnd;
    if (nameEnd == q) return base::Fail(fail("etiqueta sin nombre").error());
    const char* s = nameEnd;
    char quote = 0;
    while (s < end_) {
      if (quote) {
        while (s < end_ && *s != quote) ++s;  // values are short: a loop beats a call
        if (s == end_) break;
        ++s;
        quote = 0;
        continue;
      }
      if (*s == '"' || *s == '\'')
        quote = *s;
      else if (*s == '>' || *s == '<')
        break;
      ++s;
    }
    // Reached with another character when a '<' turns up outside quotes or the bytes end first,
    // perhaps inside a value.
    if (s >= end_ || *s != '>') return base::Fail(fail("etiqueta de apertura incompleta").error());
    // In <a/> the name stops at the '/', so s - 1 equals nameEnd.
    const bool selfClosing = s[-1] == '/' && s - 1 >= nameEnd;
    stack_.emplace_back(q, static_cast<size_t>(nameEnd - q));
    local_ = localOf(stack_.back());
    // The attributes are just delimited here and parsed when asked for. The range describes this
    // tag until the next start tag or refill.
    attrs_ = nameEnd;
    attrsEnd_ = selfClosing ? s - 1 : s;
    // The name stays on the stack until the owed end is taken, so <a/> gives the same tokens as
    // <a></a>.
    pendingEnd_ = selfClosing;
    p_ = s + 1;
    return Token::kStart;
  }
}

std::optional<std::string_view> XmlScanner::Attr(std::string_view local, std::string& scratch) const {
  std::optional<std::string_view> value;
  Attrs(&local, &value, &scratch, 1);
  return value;
}

// Fills all n values in one pass over the tag, comparing names without their prefix; the first
// match wins. Names not found stay unset, and malformed text ends the pass with what was found so
// far. A value without '&' is a view of the tag's own bytes; otherwise it views scratch[i], which
// the caller must keep unchanged while using it.
void XmlScanner::Attrs(const std::string_view* locals, std::optional<std::string_view>* values, std::string* scratch,
                       size_t n) const {
  for (size_t i = 0; i < n; ++i) values[i].reset();
  const char* q = attrs_;
  while (q && q < attrsEnd_) {
    while (q < attrsEnd_ && isSpace(*q)) ++q;
    const char* nameBegin = q;
    while (q < attrsEnd_ && *q != '=' && !isSpace(*q)) ++q;
    const std::string_view name(nameBegin, static_cast<size_t>(q - nameBegin));
    while (q < attrsEnd_ && isSpace(*q)) ++q;
    if (q >= attrsEnd_ || *q != '=') return;
    ++q;
    while (q < attrsEnd_ && isSpace(*q)) ++q;
    if (q >= attrsEnd_ || (*q != '"' && *q != '\'')) return;
    const char quote = *q++;
    const char* valueEnd = q;  // values are short: a loop beats a call
    while (valueEnd < attrsEnd_ && *valueEnd != quote) ++valueEnd;
    if (valueEnd == attrsEnd_) return;
    if (!name.empty()) {
      const std::string_view local = localOf(name);
      for (size_t i = 0; i < n; ++i) {
        if (values[i] || local != locals[i]) continue;
        const std::string_view raw(q, static_cast<size_t>(valueEnd - q));
        if (raw.find('&') == std::string_view::npos) {
          values[i] = raw;
        } else {
          scratch[i].clear();
          appendDecoded(scratch[i], q, valueEnd);
          values[i] = std::string_view(scratch[i]);
        }
        break;
      }
    }
    q = valueEnd + 1;
  }
}

// Copies plain runs whole and halts at '&' and CR alone.
void XmlScanner::appendDecoded(std::string& out, const char* b, const char* e) const {
  while (b < e) {
    const char* special = b;
    while (special < e && *special != '&' && *special != '\r') ++special;
    out.append(b, static_cast<size_t>(special - b));
    if (special >= e) return;
    if (*special == '\r') {
      out += '\n';  // CR LF and a lone CR read as LF
      b = special + 1;
      if (b < e && *b == '\n') ++b;
      continue;
    }
    // The ';' is sought within 12 bytes, so a stray '&' costs a short look; "&#x10FFFF;" takes 10.
    const char* semi =
        static_cast<const char*>(std::memchr(special, ';', static_cast<size_t>(std::min<ptrdiff_t>(e - special, 12))));
    if (!semi) {
      out += '&';
      b = special + 1;
      continue;
    }
    const std::string_view body(special + 1, static_cast<size_t>(semi - special - 1));
    if (body == "lt")
      out += '<';
    else if (body == "gt")
      out += '>';
    else if (body == "amp")
      out += '&';
    else if (body == "quot")
      out += '"';
    else if (body == "apos")
      out += '\'';
    else if (char32_t cp = charRef(body))
      base::AppendUTF8(out, cp);
    else {  // not a reference this reader knows: kept as written
      out += '&';
      // Going on behind the '&', not behind the ';', lets "& b&lt;" still decode to "& b<".
      b = special + 1;
      continue;
    }
    b = semi + 1;
  }
}

// Appends the current element's own text and consumes its end tag; child elements are skipped
// along with their text. An element must be open on entry, as the error message reads
// stack_.back().
base::Status XmlScanner::appendTextStep(std::string& out) {
  if (pendingEnd_) {
    pendingEnd_ = false;
    stack_.pop_back();
    return base::Ok();
  }
  const size_t depth = stack_.size();
  while (true) {
    const char* lt = static_cast<const char*>(std::memchr(p_, '<', static_cast<size_t>(end_ - p_)));
    if (!lt) {
      p_ = end_;
      return fail(fmt::format("falta el cierre de <{}>", stack_.back()));
    }
    appendDecoded(out, p_, lt);
    p_ = lt;
    if (lt + 1 < end_ && (lt[1] == '!' || lt[1] == '?')) {
      auto passed = passMarkup();
      if (!passed) return base::Fail(passed.error());
      if (!*passed) {
        const char* e = find(p_ + 9, end_, "]]>");
        if (!e) return fail("CDATA sin cerrar");
        const std::string_view raw(p_ + 9, static_cast<size_t>(e - p_ - 9));
        if (raw.find('\r') == std::string_view::npos) {
          out.append(raw);
        } else {
          // References are not decoded in CDATA, but line ends are: the CR of a CR LF is dropped
          // and a lone CR becomes LF.
          for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '\r')
              out += raw[i];
            else if (i + 1 >= raw.size() || raw[i + 1] != '\n')
              out += '\n';
          }
        }
        p_ = e + 3;
      }
      continue;
    }
    auto t = nextStep();
    if (!t) return base::Fail(t.error());
    // Children are skipped whole below, so a stack shorter than on entry means this element's own
    // end.
    if (*t == Token::kEnd && stack_.size() < depth) return base::Ok();
    if (*t == Token::kStart) {
      // skipStep stays within the bytes at hand. Skip would refill in mid-step when streaming and
      // drop the bytes that retry must go back to.
      if (auto st = skipStep(); !st) return st;
    }
  }
}

// Matches the child and the parent's end tag with nothing between: inside <c>, asked for "v", the
// bytes "<v>12</v></c>" give "12". short_ reports that the bytes ran out before the match was
// settled. No member changes until the whole shape has matched.
std::optional<std::string_view> XmlScanner::plainChildStep(std::string_view name, bool& short_) {
  if (pendingEnd_ || stack_.empty()) return std::nullopt;
  const char* q = p_;
  auto take = [&](std::string_view a, std::string_view b, std::string_view c) {
    const size_t n = a.size() + b.size() + c.size();
    if (static_cast<size_t>(end_ - q) < n) {
      short_ = true;
      return false;
    }
    if (std::memcmp(q, a.data(), a.size()) != 0 || std::memcmp(q + a.size(), b.data(), b.size()) != 0 ||
        std::memcmp(q + a.size() + b.size(), c.data(), c.size()) != 0)
      return false;
    q += n;
    return true;
  };
  if (!take("<", name, ">")) return std::nullopt;
  const char* text = q;
  const char* lt = static_cast<const char*>(std::memchr(q, '<', static_cast<size_t>(end_ - q)));
  if (!lt) {
    short_ = true;
    return std::nullopt;
  }
  // Text that needs decoding cannot be returned as a view of the raw bytes, so it is left to the
  // slower path.
  for (const char* c = text; c < lt; ++c)
    if (*c == '&' || *c == '\r') return std::nullopt;
  q = lt;
  if (!take("</", name, ">") || !take("</", stack_.back(), ">")) return std::nullopt;
  // Both end tags are consumed at once, leaving the scanner as if Next had just returned the
  // parent's end.
  ended_ = std::move(stack_.back());
  stack_.pop_back();
  local_ = localOf(ended_);
  p_ = q;
  return std::string_view(text, static_cast<size_t>(lt - text));
}

base::Status XmlScanner::skipStep() { return skipBy(&XmlScanner::nextStep); }

// Reads on until the innermost open element is closed: entered with two names on the stack, it
// stops when one is left. A self-closing tag needs just its owed end. With no element open, the
// loop runs to the end of the document and fails.
base::Status XmlScanner::skipBy(base::Result<Token> (XmlScanner::*next)()) {
  const size_t depth = stack_.size();
  while (stack_.size() >= depth) {
    auto t = (this->*next)();
    if (!t) return base::Fail(t.error());
    if (*t == Token::kEof) return fail("documento incompleto");
  }
  return base::Ok();
}

// The result views either bytes or holder, so both must outlive it. A byte order mark is tried
// first and decides alone; the declaration counts only without one.
base::Result<std::string_view> AsUTF8(std::string_view bytes, std::string& holder) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  const bool le = bytes.starts_with("\xFF\xFE"), be = bytes.starts_with("\xFE\xFF");
  if (le || be) {
    auto text = base::UTF16ToUTF8(bytes.substr(2), be);
    if (!text) return base::Fail(text.error());
    holder = std::move(*text);
    return std::string_view(holder);
  }
  if (bytes.starts_with("<?xml")) {
    const std::string_view decl = bytes.substr(0, bytes.find("?>"));
    auto at = decl.find("encoding");
    if (at != std::string_view::npos) {
      // Skips the 8 letters of "encoding", then the '=', spaces and opening quote, so
      // encoding="latin1" leaves the name up to the closing quote.
      std::string_view rest = decl.substr(at + 8);
      while (!rest.empty() && (isSpace(rest[0]) || rest[0] == '=' || rest[0] == '"' || rest[0] == '\''))
        rest.remove_prefix(1);
      std::string_view name = rest.substr(0, rest.find_first_of("\"' "));
      const std::string lower = base::ToLowerASCII(name);
      if (lower == "iso-8859-1" || lower == "latin1" || lower == "iso_8859-1") {
        holder.clear();
        holder.reserve(bytes.size() + bytes.size() / 8);
        // Latin-1 byte values are their own code points: 0xF1 becomes ñ in two bytes. unsigned
        // char keeps values above 0x7F from turning negative.
        for (unsigned char c : bytes) base::AppendUTF8(holder, c);
        return std::string_view(holder);
      }
    }
  }
  // Another declared encoding, or none, returns the bytes unchanged and unchecked.
  return bytes;
}

}  // namespace qv::excel
