#pragma once
// Character-set conversions to and from UTF-8 shared by every reader of
// outside documents.

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::base {

// Appends the UTF-8 form of one code point (no checks: callers pass valid
// scalar values or U+FFFD).
void AppendUTF8(std::string& out, char32_t cp);

// UTF-16 without its byte-order mark to UTF-8. Unpaired surrogates become
// U+FFFD, as decoders commonly do; a dangling odd byte cannot be decoded.
Result<std::string> UTF16ToUTF8(std::string_view s, bool big_endian);

// Windows-1252 as the WHATWG Encoding Standard defines it (the labels
// ISO-8859-1, latin1 and US-ASCII mean it too): the five bytes the code page
// leaves undefined map to the C1 control of the same value.
std::string Windows1252ToUTF8(std::string_view s);

// ISO-8859-15: Latin-1 with eight positions replaced (the euro sign among them).
std::string Latin9ToUTF8(std::string_view s);

// The encoding a label of the WHATWG Encoding Standard names, by its name
// there ("cp1250" -> "windows-1250", "latin1" -> "windows-1252", "utf-16" ->
// "UTF-16LE", "iso-2022-kr" -> "replacement"); the label is matched trimmed
// of ASCII white space and ignoring ASCII case. "" for any other text.
std::string_view EncodingOfLabel(std::string_view label);

// Bytes in an encoding named as EncodingOfLabel answers, as UTF-8. A byte
// sequence the encoding does not define becomes U+FFFD; "replacement" gives
// one U+FFFD for any input but the empty one. UTF-8 and UTF-16 come back
// unchanged (a text whose label could be read is not UTF-16).
Result<std::string> DecodeToUTF8(std::string_view bytes, std::string_view encoding);

// UTF-8 to Windows-1252 for what the code page shows: a character it
// lacks, a C1 control or a malformed byte becomes `replacement`.
std::string UTF8ToWindows1252(std::string_view s, char replacement);

// The character at s[i], advancing i past it. A malformed or cut sequence
// (overlong forms, surrogates, values past U+10FFFF included) answers
// kInvalidUTF8 and advances one byte.
inline constexpr char32_t kInvalidUTF8 = 0xFFFFFFFF;
char32_t NextUTF8(std::string_view s, size_t& i);

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool ValidUTF8(std::string_view s);

// Equal under Unicode simple case folding (code point by code point);
// texts that are not valid UTF-8 compare byte for byte.
bool EqualFold(std::string_view a, std::string_view b);

// Every character in lower case (Unicode simple mapping); bytes that are
// not valid UTF-8 are lowered as ASCII only.
std::string ToLowerUTF8(std::string_view s);
// The same in upper case.
std::string ToUpperUTF8(std::string_view s);

// The longest prefix of at most max bytes that does not split a character.
std::string CutUTF8(std::string_view s, size_t max);
// The characters of a UTF-8 text (bytes that start one).
size_t CountUTF8(std::string_view s);

// The text in printable ASCII, for where only ASCII is read: a letter with
// accents as its base letter ("Ñ" -> "N", "é" -> "e"), a compatibility form
// as its plain one ("ﬁ" -> "fi"), and any other character, a control or a
// malformed byte as `replacement` (one per character).
std::string FoldToASCII(std::string_view s, char replacement);

// The decimal digits of an identity number read from outside (a RUC, a
// document number), in order: digits of any script count and are kept as
// written; everything else, invalid UTF-8 included, is dropped.
std::string OnlyDigits(std::string_view text);

}  // namespace qv::base
