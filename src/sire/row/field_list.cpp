/*
 * Packs a row's fields into one buffer, or cuts a single field from a shared line. cut hands back
 * the next start, which iteration feeds into the following call.
 */
#include "sire/row/field_list.h"

#include "base/strings.h"

namespace qv::sirerow {

FieldList FieldList::Of(const std::vector<std::string_view>& fields) {
  FieldList f;
  if (fields.empty()) return f;
  auto buf = std::make_shared<Buffer>();
  size_t bytes = 0;
  for (std::string_view v : fields) bytes += v.size();
  buf->text.reserve(bytes);
  buf->ends.reserve(fields.size());
  for (std::string_view v : fields) {
    buf->text.append(v);
    // Ends are running totals: "ab", "", "c" give 2, 2, 3.
    buf->ends.push_back(static_cast<uint32_t>(buf->text.size()));
  }
  f.count_ = static_cast<uint32_t>(fields.size());
  f.len_ = static_cast<uint32_t>(bytes);
  f.buf_ = std::move(buf);
  return f;
}

std::string_view FieldList::cut(size_t from, size_t& next) const {
  const char* text = buf_->text.data();
  const size_t lineEnd = size_t{off_} + len_;
  if (from >= lineEnd) {
    // Past the end, so further cuts also give empty fields when the row's count exceeds what its
    // line holds.
    next = lineEnd + 1;
    return {};
  }
  // Fields are short, most of them empty: a plain loop beats a search call.
  size_t stop = from;
  while (stop < lineEnd && text[stop] != sep_) ++stop;
  next = stop + 1;
  std::string_view v(text + from, stop - from);
  if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
  return base::TrimSpace(v);
}

}  // namespace qv::sirerow
