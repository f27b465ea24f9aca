#pragma once
// The JSON answers of the API: one encoder, one error envelope.

#include <string_view>

#include "base/json.h"
#include "net/server.h"

namespace qv::api {

// Writes status and v as JSON ("application/json; charset=utf-8"),
// HTML-sensitive characters escaped, a newline at the end.
void respondJSON(net::ResponseWriter& w, int status, const base::Json& v);
// respondJSON with {"success": false, "error": message}.
void respondError(net::ResponseWriter& w, int status, std::string_view message);

}  // namespace qv::api
