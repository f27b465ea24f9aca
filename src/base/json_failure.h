#pragma once
// The words for a JSON reader's refusal.

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::base {

// A reader's refusal as a person reads it ("el JSON tiene un número mal
// escrito en la línea 2, columna 7"): position is the count of bytes read
// when the reader stopped, library the reader's own (English) text, used
// only to choose the words.
std::string JSONParseFailureText(std::string_view text, std::size_t position, std::string_view library);

}  // namespace qv::base
