#pragma once
// Pins the machine's local time zone to a fixed -05:00 (no zone database
// needed) for one test, so instants written in local time have fixed bytes.

#include <cstdlib>
#include <ctime>
#include <string>

namespace qv::testutil {

class FixedLocalZone {
 public:
  FixedLocalZone() {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    if (tz) old_ = tz;
    setenv("TZ", "<-05>5", 1);
    tzset();
  }
  ~FixedLocalZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  FixedLocalZone(const FixedLocalZone&) = delete;
  FixedLocalZone& operator=(const FixedLocalZone&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace qv::testutil
