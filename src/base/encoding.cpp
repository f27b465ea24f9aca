/*
 * Turns bytes into Base64, hexadecimal or percent-escaped text, and reads Base64 back. Base64
 * encoding has one core, AppendBase64, which works out the final length first and then writes
 * three bytes as four symbols. Decoding gathers four symbols at a time into 24 bits, and judges an
 * incomplete last group only after the loop, reporting failures by position.
 */
#include "base/encoding.h"

namespace qv::base {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Gives 0 to 63, or -1 outside the chosen alphabet. The alphabets do not mix: '-' fails under
// kStandard.
int symbolValue(unsigned char c, Base64Alphabet a) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (a == Base64Alphabet::kURL ? '-' : '+')) return 62;
  if (c == (a == Base64Alphabet::kURL ? '_' : '/')) return 63;
  return -1;
}

Error illegalAt(size_t i) {
  return Error::New(ErrorKind::kInvalidInput, "datos base64 ilegales en el byte " + std::to_string(i));
}

// The high half of the byte comes first: 0x4D gives "4d" with lower-case digits.
std::string hexOf(const unsigned char* p, size_t n, const char* digits) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

}  // namespace

void AppendBase64(std::string& out, std::string_view bytes, Base64Options opts) {
  const char* abc = opts.alphabet == Base64Alphabet::kURL ? kURL : kStd;
  const size_t whole = bytes.size() / 3;
  const size_t rest = bytes.size() - whole * 3;
  // 5 bytes make one whole group with 2 left over: 4 + 4 characters with padding, 4 + 3 without.
  const size_t tail = rest == 0 ? 0 : (opts.padding ? 4 : rest + 1);
  // Written in place, without first filling the new room with zeros. The
  // size handed to the callback is not relied on: some standard libraries
  // pass the grown capacity there.
  const size_t from = out.size();
  const size_t total = from + whole * 4 + tail;
  out.resize_and_overwrite(total, [&](char* buf, size_t) {
    // The first characters, up to from, still hold the earlier content of out, so writing starts
    // after them.
    char* o = buf + from;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t k = 0; k < whole; ++k, in += 3, o += 4) {
      const uint32_t n = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
      o[0] = abc[n >> 18 & 63];
      o[1] = abc[n >> 12 & 63];
      o[2] = abc[n >> 6 & 63];
      o[3] = abc[n & 63];
    }
    if (rest > 0) {
      // Missing bytes count as zero bits. The single byte 0x4D gives 0x4D0000, whose top two
      // groups are 19 and 16: "TQ", followed by "==" when padding is on.
      const uint32_t n = uint32_t{in[0]} << 16 | (rest == 2 ? uint32_t{in[1]} << 8 : 0);
      *o++ = abc[n >> 18 & 63];
      *o++ = abc[n >> 12 & 63];
      if (rest == 2) *o++ = abc[n >> 6 & 63];
      if (opts.padding) {
        *o++ = '=';
        if (rest == 1) *o++ = '=';
      }
    }
    return total;
  });
}

std::string Base64Encode(std::string_view bytes, Base64Options opts) {
  std::string out;
  AppendBase64(out, bytes, opts);
  return out;
}

std::string Base64Encode(std::span<const std::uint8_t> bytes, Base64Options opts) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), opts);
}

Result<std::string> Base64Decode(std::string_view text, Base64Options opts) {
  std::string out;
  // An upper bound for the result: 7 characters carry at most 3 + 2 bytes.
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int symbols = 0;  // symbols of the current quantum
  size_t pads = 0;
  size_t pos = 0;  // position among the significant characters
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Skipped line breaks do not advance pos, so reported positions count only the other
    // characters.
    if (opts.skipLineBreaks && (c == '\r' || c == '\n')) continue;
    if (c == '=') {
      // Padding completes a quantum of two or three symbols, and nothing
      // but more padding (or line breaks) may follow it.
      if (symbols < 2 || symbols + pads >= 4) return std::unexpected(illegalAt(pos));
      ++pads;
      ++pos;
      continue;
    }
    int v = symbolValue(c, opts.alphabet);
    if (v < 0 || pads > 0) return std::unexpected(illegalAt(pos));
    acc = acc << 6 | static_cast<uint32_t>(v);
    ++pos;
    if (++symbols == 4) {
      out.push_back(static_cast<char>(acc >> 16 & 0xFF));
      out.push_back(static_cast<char>(acc >> 8 & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      symbols = 0;
    }
  }
  // One symbol holds 6 bits, too few for a byte, so no valid text can end this way.
  if (symbols == 1) return std::unexpected(illegalAt(pos - pads - 1));
  if (symbols > 0) {
    // Padding once begun must be complete even where it is optional, so "TQ=" fails under both
    // settings. The position reported is one past the last significant character.
    if (pads > 0 ? symbols + pads != 4 : opts.padding) return std::unexpected(illegalAt(pos));
    // Two symbols carry one byte and four spare bits; three carry two bytes
    // and two spare bits. Spare bits must be zero.
    const int spare = symbols == 2 ? 4 : 2;
    // "TR==" gathers 19 * 64 + 17 = 1233, whose low four bits are 1, so it is refused at position
    // 1. "TQ==" gathers 1232, and 1232 >> 4 is 0x4D.
    if (acc & ((1u << spare) - 1)) return std::unexpected(illegalAt(pos - pads - 1));
    acc >>= spare;
    if (symbols == 2) {
      out.push_back(static_cast<char>(acc & 0xFF));
    } else {
      out.push_back(static_cast<char>(acc >> 8 & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
    }
  } else if (pads > 0) {
    return std::unexpected(illegalAt(pos - pads));
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  return hexOf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), kLowerHex);
}
std::string HexEncode(std::span<const std::uint8_t> bytes) { return hexOf(bytes.data(), bytes.size(), kLowerHex); }

// c is unsigned, so bytes from 0x80 up still give a valid index: 0xF1 becomes "%F1".
void AppendPercentByte(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 15]);
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace qv::base
