/*
 * Filters a text in one pass: ASCII bytes are tested directly, longer sequences are decoded with
 * utf8proc and kept by Unicode category.
 */
#include "ssco/digits.h"

#include <utf8proc.h>

namespace qv::ssco {

std::string SoloDigitos(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= '0' && c <= '9') out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    // A bad sequence is skipped one byte at a time, so a digit right after it is still found.
    if (n <= 0) {
      ++i;
      continue;
    }
    if (utf8proc_category(cp) == UTF8PROC_CATEGORY_ND) out.append(text.substr(i, static_cast<size_t>(n)));
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace qv::ssco
