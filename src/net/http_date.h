#pragma once
// HTTP dates (RFC 9110 section 5.6.7) and the "Retry-After" header.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/timeutil.h"

namespace qv::net {

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(base::SysTime t);

// Reads the three forms a recipient must accept, in this order: IMF-fixdate,
// the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and the
// asctime form ("Sun Nov  6 08:49:37 1994"). Surrounding blanks are ignored.
std::optional<base::SysTime> ParseHTTPDate(std::string_view text);

// The longest wait a "Retry-After" can ask for; larger values are cut to it.
inline constexpr std::chrono::milliseconds kMaxRetryAfter = std::chrono::hours(24);

enum class RetryAfterForms {
  kSecondsOrDate,  // delay-seconds or an HTTP date
  kSecondsOnly,    // a date is ignored
};

// The wait a "Retry-After" value asks for: a whole number of seconds, or
// (when accepted) the time from now to an HTTP date. Zero when the value is
// empty, unreadable, not positive or a date not after now; at most
// kMaxRetryAfter.
std::chrono::milliseconds ParseRetryAfter(std::string_view header, base::SysTime now,
                                          RetryAfterForms forms = RetryAfterForms::kSecondsOrDate);

}  // namespace qv::net
