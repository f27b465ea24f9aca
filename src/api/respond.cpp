#include "api/respond.h"

#include <nlohmann/json.hpp>

#include "base/context.h"

namespace qv::api {

void respondJSON(net::ResponseWriter& w, int status, const base::Json& v) {
  // Encode first so a failure can still answer with a proper error.
  std::string body = base::EncodeJSON(v);
  body += '\n';
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

void respondError(net::ResponseWriter& w, int status, std::string_view message) {
  base::Json v = base::Json::object();
  v["success"] = false;
  v["error"] = std::string(message);
  respondJSON(w, status, v);
}

void respondFailure(net::ResponseWriter& w, const base::Error& err, int status, std::string_view message) {
  if (err.Is(base::ErrDeadlineExceeded())) {
    respondError(w, 504, kBusyTimeoutMessage);
  } else if (err.Is(base::ErrCanceled())) {
    respondError(w, 503, kCanceledMessage);
  } else {
    respondError(w, status, message);
  }
}

}  // namespace qv::api
