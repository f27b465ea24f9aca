#pragma once
// Instants as the system writes them: RFC 3339 with the zone offset
// ("Z" for UTC), optionally with up to nine fraction digits, trailing zeros
// dropped.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::base {

using SysTime = std::chrono::system_clock::time_point;

enum class Zone { kLocal, kUTC };

// "2026-03-05T14:07:09-05:00"
std::string FormatRFC3339(SysTime t, Zone z = Zone::kLocal);
// "2026-03-05T14:07:09.1234-05:00" (fraction only when not zero)
std::string FormatRFC3339Nano(SysTime t, Zone z = Zone::kLocal);
// Accepts both forms, any offset or "Z".
Result<SysTime> ParseRFC3339(std::string_view text);

// A moment as the machine's own clock shows it, in the machine's zone: for
// stamps a person at this machine reads. Tax days and months are Peru's
// whatever the zone (PeruDate in base/calendar.h).
struct LocalTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};
LocalTime MachineLocalTime(SysTime t);

// "2026/03/05 14:07:09", local time, as in the log.
std::string FormatLogStamp(SysTime t);

}  // namespace qv::base
