#pragma once
// A forward-only reader of one XML part: start and end tags with their
// attributes, and the text of an element, references decoded and line ends
// normalised. No tree is built, so a sheet of a million cells costs one
// pass over its bytes and nothing per element but what the caller keeps.
// Tags must nest (an end tag must close the element it ends); comments,
// processing instructions and the document type are passed over.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::excel {

class XmlScanner {
 public:
  // doc must outlive the scanner; it is read as UTF-8 (see AsUTF8).
  explicit XmlScanner(std::string_view doc);

  enum class Token { kStart, kEnd, kEof };
  // Moves to the next start or end tag, passing over the text before it. A
  // self-closing tag gives kStart and then its kEnd.
  base::Result<Token> Next();

  // The local name (without prefix) of the tag just read.
  std::string_view Name() const { return local_; }
  // Elements open, the one just started included.
  size_t Depth() const { return stack_.size(); }

  // The value of the current start tag's attribute by its local name, or
  // nullopt. The view points into the document, or into scratch when the
  // value holds references.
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
  // the cells of a sheet, nearly all of which are written that way.
  std::optional<std::string_view> PlainChildText(std::string_view name);

 private:
  base::Status fail(std::string_view what) const;
  base::Result<bool> passMarkup();  // at "<!" or "<?": passes it; false when it is CDATA
  void appendDecoded(std::string& out, const char* b, const char* e) const;

  const char* begin_;
  const char* p_;
  const char* end_;
  std::vector<std::string_view> stack_;  // qualified names of the open elements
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
