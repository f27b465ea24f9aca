/*
 * Writes times as HTTP dates, reads them back, and turns a Retry-After value into a bounded wait.
 * Reading splits the text on spaces and tries three strict parsers in turn; each checks shape and
 * names, then hands plain numbers to makeTime, which refuses impossible days. The weekday must be
 * a known name but is not compared with the date. Malformed text ends as nullopt or as a zero
 * wait.
 */
#include "net/http_date.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "base/strings.h"

namespace qv::net {

namespace {

// Index 0 is Sunday, as std::chrono::weekday counts.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Months count from 1, which leaves 0 to mean "no such name"; the parsers rely on that when they
// test !monthOf. The match is case-sensitive.
int monthOf(std::string_view s) {
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == s) return static_cast<int>(i) + 1;
  return 0;
}

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& names, std::string_view s) {
  for (auto n : names)
    if (n == s) return true;
  return false;
}

// Checks length and digits, not the value's range. Callers ask for at most four digits, so the int
// can't overflow; on failure out is left untouched.
bool num(std::string_view s, size_t min_len, size_t max_len, int& out) {
  if (s.size() < min_len || s.size() > max_len || !base::IsDigits(s)) return false;
  out = 0;
  for (char c : s) out = out * 10 + (c - '0');
  return true;
}

bool clock3(std::string_view s, int& h, int& m, int& sec) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return false;
  // The range checks come last, so they read the numbers only once all three are set. Second 60 is
  // let through for leap seconds.
  return num(s.substr(0, 2), 2, 2, h) && num(s.substr(3, 2), 2, 2, m) && num(s.substr(6, 2), 2, 2, sec) && h < 24 &&
         m < 60 && sec < 61;
}

std::optional<base::SysTime> makeTime(int y, int mo, int d, int h, int m, int s) {
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Refuses days the month lacks, such as 30 Feb, as well as day 0.
  if (!ymd.ok()) return std::nullopt;
  // Plain addition lets a second of 60 roll over: 23:59:60 becomes midnight of the next day.
  return std::chrono::time_point_cast<base::SysTime::duration>(std::chrono::sys_days(ymd) + std::chrono::hours(h) +
                                                               std::chrono::minutes(m) + std::chrono::seconds(s));
}

// Runs of spaces count as one separator, so no field is empty. The fields are views into s and
// must not outlive its text.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<base::SysTime> parseIMFFixdate(std::string_view s) {
  auto f = fields(s);
  int d, y, h, m, sec;
  // The length is checked before the comma at index 3 is read.
  if (f.size() != 6 || f[0].size() != 4 || f[0][3] != ',' || !oneOf(kDays, f[0].substr(0, 3))) return std::nullopt;
  if (!num(f[1], 2, 2, d) || !monthOf(f[2]) || !num(f[3], 4, 4, y) || !clock3(f[4], h, m, sec) || f[5] != "GMT")
    return std::nullopt;
  return makeTime(y, monthOf(f[2]), d, h, m, sec);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<base::SysTime> parseRFC850(std::string_view s) {
  auto f = fields(s);
  int d, y, h, m, sec;
  if (f.size() != 4 || f[0].empty() || f[0].back() != ',' || !oneOf(kLongDays, f[0].substr(0, f[0].size() - 1)))
    return std::nullopt;
  // "06-Nov-94" gives day, month and year; the year must have exactly two digits.
  auto parts = base::Split(f[1], "-");
  if (parts.size() != 3 || !num(parts[0], 2, 2, d) || !monthOf(parts[1]) || !num(parts[2], 2, 2, y))
    return std::nullopt;
  if (!clock3(f[2], h, m, sec) || f[3] != "GMT") return std::nullopt;
  // Two-digit years: 69 and later are the 1900s.
  y += y >= 69 ? 1900 : 2000;
  return makeTime(y, monthOf(parts[1]), d, h, m, sec);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<base::SysTime> parseAsctime(std::string_view s) {
  auto f = fields(s);
  int d, y, h, m, sec;
  // The day may have one digit, as the padding in "Nov  6" vanishes in the split. This form names
  // no zone and is read as UTC like the others.
  if (f.size() != 5 || !oneOf(kDays, f[0]) || !monthOf(f[1]) || !num(f[2], 1, 2, d) || !clock3(f[3], h, m, sec) ||
      !num(f[4], 4, 4, y))
    return std::nullopt;
  return makeTime(y, monthOf(f[1]), d, h, m, sec);
}

}  // namespace

std::string FormatHTTPDate(base::SysTime t) {
  using namespace std::chrono;
  // Rounds down rather than toward zero, so times before 1970 keep a time of day that isn't
  // negative.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  const unsigned wd = weekday{day}.c_encoding();
  char buf[64];
  // Passing data() to %s works because the name tables view string literals, which end in a null
  // byte.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd].data(),
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1].data(),
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<base::SysTime> ParseHTTPDate(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  // The forms need 6, 4 and 5 fields, so at most one can match a given text.
  for (auto parse : {parseIMFFixdate, parseRFC850, parseAsctime}) {
    if (auto when = parse(t)) return when;
  }
  return std::nullopt;
}

std::chrono::milliseconds ParseRetryAfter(std::string_view header, base::SysTime now, RetryAfterForms forms) {
  std::string_view t = base::TrimSpace(header);
  if (t.empty()) return {};
  std::string_view digits = t;
  bool neg = false;
  // Only digits loses the sign; t keeps it for the date attempt below. "+5" means five seconds,
  // while "-5" gives no wait.
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (base::IsDigits(digits)) {
    if (neg) return {};
    // More digits than a day has seconds can only mean "a long time".
    if (digits.size() > 9) return kMaxRetryAfter;
    // At most nine digits get here, so neither the sum nor its conversion to milliseconds can
    // overflow. "120" gives 120000 ms; "100000" exceeds the 86400 seconds of a day and is cut to
    // 24 hours.
    int64_t secs = 0;
    for (char c : digits) secs = secs * 10 + (c - '0');
    return std::min<std::chrono::milliseconds>(std::chrono::seconds(secs), kMaxRetryAfter);
  }
  if (forms == RetryAfterForms::kSecondsOnly) return {};
  // A date equal to now or earlier falls through to zero, just like unreadable text.
  if (auto when = ParseHTTPDate(t); when && *when > now) {
    return std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(*when - now),
                                               kMaxRetryAfter);
  }
  return {};
}

}  // namespace qv::net
