/*
 * Appends fields to a caller's string, so a whole record can grow in one buffer. Padding is worked
 * out from the count of code points rather than bytes. The numeric writers round first, halves
 * away from zero, and turn a negative zero into a plain one before any digit is written. Variants
 * that return a string call their appending twins on an empty one.
 */
#include "base/fields.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/strings.h"

namespace qv::base {
namespace {

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts
    // characters: "ñ" is two bytes but one character of width.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

double RoundHalfAway(double x, int decimals) {
  if (decimals <= 0) return std::round(x);
  // Powers of ten up to 1e22 are exact doubles: the same scale pow gives.
  static constexpr double kScale[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const double scale = decimals <= 22 ? kScale[decimals] : std::pow(10.0, decimals);
  // With x 0.125 and two decimals, 12.5 rounds to 13 and gives 0.13.
  return std::round(x * scale) / scale;
}

void AppendLeft(std::string& out, std::string_view s, size_t width) {
  out.append(s);
  size_t n = codePoints(s);
  if (n < width) out.append(width - n, ' ');
}

void AppendZeros(std::string& out, std::string_view s, size_t width) {
  size_t n = codePoints(s);
  if (n < width) out.append(width - n, '0');
  out.append(s);
}

void AppendZeroPaddedInteger(std::string& out, double v, size_t width) {
  double r = std::round(v);
  if (r == 0) r = 0;  // no "-0"
  char buf[400];
  // The width includes the sign: -5 at width 4 is "-005". snprintf returns the length it wanted to
  // write, hence the cap on the next line.
  int n = std::snprintf(buf, sizeof buf, "%0*.0f", static_cast<int>(width), r);
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

void AppendDecimal(std::string& out, double v, int decimals) {
  double r = RoundHalfAway(v, decimals);
  if (r == 0) r = 0;
  // Amounts of everyday size are written from their whole count of the
  // last decimal, digit by digit: the digits printf gives, without printf.
  static constexpr std::int64_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  // Below 1e12, six decimals give at most about 1e18 units, which fits in 64 bits. NaN and
  // infinity fail this comparison and go to snprintf.
  if (decimals >= 0 && decimals <= 6 && std::fabs(r) < 1e12) {
    // The product may miss the whole number by a hair, so it is rounded again: 1234.56 becomes
    // 123456, then whole 1234 and frac 56.
    const std::int64_t units = std::llround(r * static_cast<double>(kScale[decimals]));
    std::uint64_t whole = static_cast<std::uint64_t>(units < 0 ? -units : units);
    if (units < 0) out.push_back('-');
    const std::uint64_t frac = whole % static_cast<std::uint64_t>(kScale[decimals]);
    whole /= static_cast<std::uint64_t>(kScale[decimals]);
    char digits[24];
    char* p = digits + sizeof digits;
    do {
      *--p = static_cast<char>('0' + whole % 10);
      whole /= 10;
    } while (whole > 0);
    out.append(p, static_cast<size_t>(digits + sizeof digits - p));
    if (decimals > 0) {
      out.push_back('.');
      const size_t at = out.size();
      // Zeros go in first and digits overwrite them from the right, so a frac of 5 at two decimals
      // reads "05".
      out.append(static_cast<size_t>(decimals), '0');
      std::uint64_t f = frac;
      for (size_t k = out.size(); k > at; --k, f /= 10) out[k - 1] = static_cast<char>('0' + f % 10);
    }
    return;
  }
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, r);
  if (n > 0) out.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

std::string FormatDecimal(double v, int decimals) {
  std::string out;
  AppendDecimal(out, v, decimals);
  return out;
}

void AppendPleField(std::string& out, std::string_view s) {
  out.append(s);
  out.push_back('|');
}

void EndRecord(std::string& out) { out.append("\r\n"); }

std::string PadLeftZeros(std::string_view s, size_t width) {
  std::string out;
  AppendZeros(out, s, width);
  return out;
}

void AppendCleanPipeField(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out.append(s);
  for (size_t i = at; i < out.size(); ++i) {
    if (out[i] == '|' || out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  const std::string_view added(out.data() + at, out.size() - at);
  const std::string_view kept = TrimSpace(added);
  if (kept.size() == added.size()) return;
  // Source and destination overlap inside out, which memcpy would not allow.
  std::memmove(out.data() + at, kept.data(), kept.size());
  out.resize(at + kept.size());
}

std::string CleanPipeField(std::string_view s) {
  std::string out;
  AppendCleanPipeField(out, s);
  return out;
}

}  // namespace qv::base
