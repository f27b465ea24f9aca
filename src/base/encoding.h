#pragma once
// Byte encodings shared by every module: Base64 (standard and URL-safe
// alphabets) and hexadecimal.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::base {

enum class Base64Alphabet { kStandard, kURL };  // "+/" or "-_"

struct Base64Options {
  Base64Alphabet alphabet = Base64Alphabet::kStandard;
  // Encoding: write "=" padding. Decoding: padding is required; when false
  // it may be absent (but, when present, must still be well placed).
  bool padding = true;
  // Decoding only: CR and LF anywhere in the text are ignored (MIME-style
  // line breaks, as SUNAT sends them).
  bool skipLineBreaks = false;
};

std::string Base64Encode(std::string_view bytes, Base64Options opts = {});
// Base64Encode appending to out (large answers are built in one buffer).
void AppendBase64(std::string& out, std::string_view bytes, Base64Options opts = {});
std::string Base64Encode(std::span<const std::uint8_t> bytes, Base64Options opts = {});

// Strict decoding: only characters of the chosen alphabet, padding only at
// the end and of the right length, and no stray bits in the last symbol,
// so every accepted text is the one encoding of its bytes.
Result<std::string> Base64Decode(std::string_view text, Base64Options opts = {});

// Lower-case hexadecimal of bytes.
std::string HexEncode(std::string_view bytes);
std::string HexEncode(std::span<const std::uint8_t> bytes);
// Appends "%XX" for one byte.
void AppendPercentByte(std::string& out, unsigned char c);
bool IsHexDigit(char c);

}  // namespace qv::base
