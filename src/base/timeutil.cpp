/*
 * Turns clock instants into RFC 3339 text, log stamps and broken-down local time, and reads RFC
 * 3339 text back into an instant. The text formatters share one step that splits an instant into
 * calendar fields, UTC offset and nanoseconds, then print those. Parsing runs the other way: it
 * checks the fixed-position fields, reads an optional fraction and a mandatory zone, and subtracts
 * the offset to reach UTC.
 */
#include "base/timeutil.h"

#include <cstdio>
#include <ctime>

namespace qv::base {

namespace {

struct Broken {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  long nanos = 0;
};

Broken Split(SysTime t, Zone z) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast truncates toward zero, so 0.25 s before the epoch gives second 0; stepping back to -1
  // leaves nanos at 750000000 and never negative.
  if (secs > t) secs -= seconds(1);  // floor for times before the epoch
  Broken b;
  b.nanos = static_cast<long>(duration_cast<nanoseconds>(t - secs).count());
  std::time_t tt = system_clock::to_time_t(secs);
  if (z == Zone::kUTC) {
    gmtime_r(&tt, &b.tm);
    b.offset = 0;
  } else {
    localtime_r(&tt, &b.tm);
    b.offset = b.tm.tm_gmtoff;
  }
  return b;
}

std::string Format(SysTime t, Zone z, bool nano) {
  Broken b = Split(t, z);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                        b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  // Nine padded digits keep the leading zeros: 5000000 ns prints as "005000000" and is trimmed to
  // ".005". A zero fraction is left out, point included.
  if (nano && b.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09ld", b.nanos);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  if (z == Zone::kUTC || b.offset == 0) {
    // A local zone of UTC prints its offset like Go does for time.Local only
    // when it is not UTC; both give "Z" here.
    out += 'Z';
  } else {
    long off = b.offset;
    char sign = off < 0 ? '-' : '+';
    // The sign is printed apart, so the division works on a positive value: -12600 gives "-03:30".
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

// Reads exactly n ASCII digits at pos. ok is only ever cleared, so a caller can chain several
// reads and test it once.
int Digits(std::string_view s, size_t pos, size_t n, bool& ok) {
  int v = 0;
  if (pos + n > s.size()) {
    ok = false;
    return 0;
  }
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatRFC3339(SysTime t, Zone z) { return Format(t, z, false); }
std::string FormatRFC3339Nano(SysTime t, Zone z) { return Format(t, z, true); }

std::string FormatLogStamp(SysTime t) {
  Broken b = Split(t, Zone::kLocal);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", b.tm.tm_year + 1900, b.tm.tm_mon + 1, b.tm.tm_mday,
                b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
  return buf;
}

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(ErrorKind::kInvalidInput, "fecha RFC 3339 inválida: \"" + std::string(s) + "\""); };
  bool ok = true;
  int y = Digits(s, 0, 4, ok), mo = Digits(s, 5, 2, ok), d = Digits(s, 8, 2, ok);
  int h = Digits(s, 11, 2, ok), mi = Digits(s, 14, 2, ok), se = Digits(s, 17, 2, ok);
  // ok must be tested first: it proves that s has at least 19 bytes, which makes the indexing
  // after it valid.
  if (!ok || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' ||
      s[16] != ':')
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t i = 19;
  long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    long scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first digit weighs 100000000, so ".25" gives 250000000. Past the ninth digit scale is
      // 0, and further digits are consumed but dropped.
      if (scale > 0) nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = Digits(s, i + 1, 2, ok), om = Digits(s, i + 4, 2, ok);
    if (!ok || i + 3 >= s.size() || s[i + 3] != ':') return bad();
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  std::time_t tt = timegm(&tm);
  // timegm took the fields as UTC, so the offset comes off: 12:00 at -05:00 has offset -18000 and
  // becomes 17:00 UTC.
  return std::chrono::system_clock::from_time_t(tt - offset) + std::chrono::nanoseconds(nanos);
}

LocalTime MachineLocalTime(SysTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace qv::base
