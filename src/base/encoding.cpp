#include "base/encoding.h"

namespace qv::base {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

int symbolValue(unsigned char c, Base64Alphabet a) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (a == Base64Alphabet::kURL ? '-' : '+')) return 62;
  if (c == (a == Base64Alphabet::kURL ? '_' : '/')) return 63;
  return -1;
}

Error illegalAt(size_t i) { return Error::New("datos base64 ilegales en el byte " + std::to_string(i)); }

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

std::string Base64Encode(std::string_view bytes, Base64Options opts) {
  const char* abc = opts.alphabet == Base64Alphabet::kURL ? kURL : kStd;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(abc[n >> 18 & 63]);
    out.push_back(abc[n >> 12 & 63]);
    out.push_back(abc[n >> 6 & 63]);
    out.push_back(abc[n & 63]);
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(abc[n >> 18 & 63]);
    out.push_back(abc[n >> 12 & 63]);
    if (rest == 2) out.push_back(abc[n >> 6 & 63]);
    if (opts.padding) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::string Base64Encode(std::span<const std::uint8_t> bytes, Base64Options opts) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), opts);
}

Result<std::string> Base64Decode(std::string_view text, Base64Options opts) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int symbols = 0;  // symbols of the current quantum
  size_t pads = 0;
  size_t pos = 0;  // position among the significant characters
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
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
  if (symbols == 1) return std::unexpected(illegalAt(pos - pads - 1));
  if (symbols > 0) {
    if (pads > 0 ? symbols + pads != 4 : opts.padding) return std::unexpected(illegalAt(pos));
    // Two symbols carry one byte and four spare bits; three carry two bytes
    // and two spare bits. Spare bits must be zero.
    const int spare = symbols == 2 ? 4 : 2;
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
std::string HexEncodeUpper(std::span<const std::uint8_t> bytes) { return hexOf(bytes.data(), bytes.size(), kUpperHex); }

void AppendPercentByte(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 15]);
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace qv::base
