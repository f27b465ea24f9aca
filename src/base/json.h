#pragma once
// JSON as the system writes it: keys in insertion order (JsonObjectMap),
// '<' '>' '&' escaped as \u003c \u003e \u0026, U+2028/2029 escaped,
// invalid UTF-8 replaced by U+FFFD, numbers in their shortest form
// (integral doubles without ".0", exponents only for very small or large).
// Only the forward declarations are included here; modules that build
// documents include <nlohmann/json.hpp> in their .cpp files.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_object.h"

namespace qv::base {

// Objects keep their members in the order written and find them by hash.
using Json = nlohmann::basic_json<JsonObjectMap>;

// Compact encoding, no trailing newline. A NaN or infinity, which JSON
// cannot hold, is written null here; TryEncodeJSON refuses it instead.
std::string EncodeJSON(const Json& v);
// Compact encoding that fails on a number JSON cannot hold (NaN, infinity).
Result<std::string> TryEncodeJSON(const Json& v);
// TryEncodeJSON appending to out (large answers are built in one buffer).
// On failure out holds a partial text the caller discards.
Status TryAppendJSON(std::string& out, const Json& v);
// A copy of v whose objects, at every depth, have their keys in byte order:
// the form of a value built as a key-value map.
Json SortedKeys(const Json& v);
// Indented with two blanks per level (as for files meant to be read).
std::string EncodeJSONIndent(const Json& v, std::string_view indent = "  ");
// A JSON text laid out with `indent` per level, each line after the first
// starting with `prefix`; its tokens are kept as they are and the blanks
// between them dropped. For a compact text that EncodeJSON wrote, the same
// bytes as EncodeJSONIndent of the value (unless it holds raw JSON, which
// EncodeJSONIndent leaves as it came): documents assembled from parts
// already encoded are laid out without being parsed.
std::string IndentJSON(std::string_view text, std::string_view indent = "  ", std::string_view prefix = "");
// Appends one JSON string literal for s.
void AppendJSONString(std::string& out, std::string_view s);
// True when AppendJSONString writes s as it is between its quotes (no byte
// to escape): a writer may then copy it.
bool PlainJSONText(std::string_view s);
// Appends a number written the way the system writes doubles.
void AppendJSONNumber(std::string& out, double d);

// A member's name encoded once, for names written again and again (a long
// list's keys): the writer copies it as it is.
class JSONName {
 public:
  explicit JSONName(std::string_view name);

 private:
  friend class JSONWriter;
  std::string text_;  // the name's JSON string and its colon
};

// A JSON text written piece by piece into a string the caller owns, for
// documents too long to build as a value first (lists streamed as they are
// read) or made of parts already encoded. The writer places the commas and
// colons; names and texts are escaped as EncodeJSON escapes them. The
// string may be emptied between pieces (a stream sending what was written):
// the writer keeps its place in the document, not in the string.
class JSONWriter {
 public:
  explicit JSONWriter(std::string& out) : out_(out) {}
  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  // The name of the member whose value is written next.
  inline JSONWriter& Key(std::string_view name);
  inline JSONWriter& Key(const JSONName& name);
  inline JSONWriter& String(std::string_view s);
  JSONWriter& Int(int64_t v);
  // As EncodeJSON writes a double (NaN and infinity as null).
  JSONWriter& Number(double v);
  JSONWriter& Bool(bool v);
  JSONWriter& Null();
  // A value encoded here; a number JSON cannot hold (NaN, infinity) fails
  // the writer (status()), whose text is then to be discarded.
  JSONWriter& Value(const Json& v);
  // A value already encoded as compact JSON, copied as it is.
  JSONWriter& Encoded(std::string_view json);
  // The string at the place of the next value, its separator written: a
  // record's own writer appends the value there.
  std::string& Next();
  bool ok() const { return status_.has_value(); }
  const Status& status() const { return status_; }

 private:
  inline void separate();
  void open();
  void close();
  std::string& out_;
  // Open objects and arrays. Whether the innermost holds nothing yet is
  // fresh_; the same of each one around it is kept while it is open, the
  // first 64 in bits (long lists write a few levels per row and must not
  // allocate for them), deeper ones in deeper_.
  size_t depth_ = 0;
  bool fresh_ = false;
  uint64_t outer_ = 0;
  std::vector<bool> deeper_;
  // A name was written; its value needs no comma.
  bool named_ = false;
  Status status_;
};

// Written here so that the long lists (a register's rows, a few dozen
// values each) pay no call for the separator and the names.
void JSONWriter::separate() {
  if (named_) {
    named_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!fresh_) out_ += ',';
  fresh_ = false;
}

JSONWriter& JSONWriter::Key(std::string_view name) {
  separate();
  // Names are nearly always plain ASCII: copied in one piece.
  if (PlainJSONText(name)) {
    out_ += '"';
    out_.append(name);
    out_.append("\":", 2);
  } else {
    AppendJSONString(out_, name);
    out_ += ':';
  }
  named_ = true;
  return *this;
}

JSONWriter& JSONWriter::Key(const JSONName& name) {
  separate();
  out_.append(name.text_);
  named_ = true;
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view s) {
  separate();
  AppendJSONString(out_, s);
  return *this;
}

// The deepest nesting of arrays and objects a parsed text may have. Values
// are copied recursively by the JSON library, so input never gets deeper.
inline constexpr size_t kMaxJSONDepth = 1000;

// Parses text without throwing; the error says where it failed. Text
// nested deeper than kMaxJSONDepth is refused.
Result<Json> ParseJSON(std::string_view text);
// The same for the first value of the text; whatever follows it is ignored.
Result<Json> ParseJSONPrefix(std::string_view text);

// The texts of a JSON list of strings, read without a document of them (a
// list of a couple of hundred thousand identifiers runs to megabytes), when
// every one is plain ASCII with nothing escaped; none otherwise (the caller
// then reads the list as any other JSON).
std::optional<std::vector<std::string>> PlainTextList(std::string_view text);

// A JSON text received from outside, embedded in a document as it is: the
// encoder writes its bytes unchanged (so 1.50 stays 1.50 and long numbers
// keep every digit), only escaping '<', '>', '&', U+2028 and U+2029, which
// valid JSON can hold only inside strings. Text that is not exactly one
// valid JSON value becomes null.
Json RawJSON(std::string_view text);
// The raw text of a RawJSON value; nothing for any other value.
std::optional<std::string_view> RawJSONText(const Json& v);

}  // namespace qv::base
