#include "api/respond.h"

#include <nlohmann/json.hpp>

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

}  // namespace qv::api
