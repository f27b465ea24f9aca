#pragma once
// SUNAT's answers that are not a success, as an error payload.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::sunat {

// The payload of a SUNAT answer that is not a success. It rides in a
// base::Error (Error::WithPayload) so any later wrap keeps it reachable.
struct HTTPStatusError {
  int64_t StatusCode = 0;
  std::string Body;  // trimmed
  std::chrono::milliseconds RetryAfter{0};

  // "SUNAT respondio HTTP %d: %s"
  std::string Message() const;
};

// An error carrying an HTTPStatusError; the body is trimmed here.
base::Error NewHTTPStatusError(int status, std::string_view body,
                               std::chrono::milliseconds retry_after = std::chrono::milliseconds{0});

// The first HTTPStatusError along err's chain of causes, or nullptr.
const HTTPStatusError* AsHTTPStatusError(const base::Error& err);

}  // namespace qv::sunat
