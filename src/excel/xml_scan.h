#pragma once
// A forward-only reader of one XML part: start and end tags with their
// attributes, and the text of an element, references decoded and line ends
// normalised. No tree is built, so a sheet of a million cells costs one
// pass over its bytes and nothing per element but what the caller keeps.
// Tags must nest (an end tag must close the element it ends); comments,
// processing instructions and the document type are passed over.
//
// A scanner over a source reads the part as a stream: it holds a window of
// the bytes not yet passed, which each step refills as it needs, so a part
// of any size costs the window (the largest tag, text or cell) rather than
// its size. A step that runs out of bytes is taken again over a window
// twice as large; a window beyond kMaxWindow is refused.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::excel {

class XmlScanner {
 public:
  // Fills buf with up to n bytes of the part and gives how many; 0 at its end.
  using Source = std::function<base::Result<size_t>(char* buf, size_t n)>;
  static constexpr size_t kMaxWindow = size_t{16} << 20;

  // doc must outlive the scanner; it is read as UTF-8 (see AsUTF8).
  explicit XmlScanner(std::string_view doc);
  // The part read from source, already UTF-8.
  explicit XmlScanner(Source source);

  enum class Token { kStart, kEnd, kEof };
  // Moves to the next start or end tag, passing over the text before it. A
  // self-closing tag gives kStart and then its kEnd.
  base::Result<Token> Next();

  // The local name (without prefix) of the tag just read.
  std::string_view Name() const { return local_; }
  // Elements open, the one just started included.
  size_t Depth() const { return stack_.size(); }

  // The value of the current start tag's attribute by its local name, or
  // nullopt; asked right after Next gave the tag. The view points into the
  // document, or into scratch when the value holds references, until the
  // next step.
  std::optional<std::string_view> Attr(std::string_view local, std::string& scratch) const;
  // Several attributes in one pass over the tag: values[i] is the value of
  // locals[i] (the first one met, as Attr gives it), decoded into scratch[i]
  // when it holds references.
  void Attrs(const std::string_view* locals, std::optional<std::string_view>* values, std::string* scratch,
             size_t n) const;

  // Appends the text of the element just started and moves past its end
  // tag. Text inside child elements is not part of it.
  base::Status AppendText(std::string& out);
  // Moves past the end of the element just started, content and all.
  base::Status Skip();
  // When the element just started holds exactly one child, unprefixed
  // <name>, and that child nothing but text needing no decoding (no
  // reference, no CR, no markup), gives that text and moves past the
  // element's end tag. Otherwise nullopt, and nothing moves. A shortcut for
  // the cells of a sheet, nearly all of which are written that way. The
  // view holds until the next step.
  std::optional<std::string_view> PlainChildText(std::string_view name);

 private:
  base::Status fail(std::string_view what) const;
  base::Result<bool> passMarkup();  // at "<!" or "<?": passes it; false when it is CDATA
  void appendDecoded(std::string& out, const char* b, const char* e) const;
  base::Result<Token> nextStep();
  base::Status appendTextStep(std::string& out);
  base::Status skipStep();
  base::Status skipBy(base::Result<Token> (XmlScanner::*next)());
  std::optional<std::string_view> plainChildStep(std::string_view name, bool& short_);
  // Runs a step; when it ran out of bytes, puts the scanner back as it was
  // (or, when resumable, where the step marked it may go on from), reads
  // more and runs it again. undo puts back what the step changed outside
  // the scanner.
  template <class Step, class Undo>
  auto retry(Step step, Undo undo, bool resumable) -> decltype(step());
  base::Status refill();
  bool more() const { return source_ && !exhausted_; }

  Source source_;
  std::string window_;  // the source's bytes not yet passed, when streaming
  size_t dropped_ = 0;  // bytes of the source before the window
  bool exhausted_ = false;
  bool capped_ = false;         // the last refill found the window at its largest
  const char* mark_ = nullptr;  // within a step, where it may be taken up again
  const char* begin_;
  const char* p_;
  const char* end_;
  std::vector<std::string> stack_;  // qualified names of the open elements
  std::string ended_;               // the name of the element last ended from the stack
  std::string_view local_;
  const char* attrs_ = nullptr;  // the current start tag's attributes
  const char* attrsEnd_ = nullptr;
  bool pendingEnd_ = false;  // a self-closing tag's end is still to be given
};

// The part's bytes as UTF-8: a UTF-8 byte-order mark dropped, UTF-16 with
// its mark converted, and a document declared ISO-8859-1 (or latin1)
// converted. Returns a view of bytes or of holder.
base::Result<std::string_view> AsUTF8(std::string_view bytes, std::string& holder);

}  // namespace qv::excel
