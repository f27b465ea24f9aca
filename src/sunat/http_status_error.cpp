#include "sunat/http_status_error.h"

#include "base/strings.h"
#include "net/http_client.h"

namespace qv::sunat {

std::string HTTPStatusError::Message() const {
  return "SUNAT respondio HTTP " + std::to_string(StatusCode) + ": " + Body;
}

base::Error NewHTTPStatusError(int status, std::string_view body, std::chrono::milliseconds retry_after) {
  HTTPStatusError e;
  e.StatusCode = status;
  e.Body = std::string(base::TrimSpace(body));
  e.RetryAfter = retry_after < std::chrono::milliseconds::zero() ? std::chrono::milliseconds::zero() : retry_after;
  std::string msg = e.Message();
  return base::Error::WithPayload(net::KindOfStatus(status), std::move(msg), std::move(e));
}

const HTTPStatusError* AsHTTPStatusError(const base::Error& err) { return err.Find<HTTPStatusError>(); }

}  // namespace qv::sunat
