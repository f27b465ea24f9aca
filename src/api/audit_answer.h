#pragma once
// The answers of the proposal audit routes, which write their JSON
// themselves: "application/json" without a character set, HTML-sensitive
// characters escaped, a line feed at the end; a method other than POST gets
// a plain-text 405.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "net/server.h"

namespace qv::api {

void writeAuditJSON(net::ResponseWriter& w, int status, const base::Json& v);

// The bodies of the audit routes are capped; a longer one is refused with
// 413 and the route's own error answer carrying this text.
inline constexpr std::size_t kAuditBodyLimit = std::size_t{64} << 20;
inline constexpr std::string_view kAuditBodyTooLarge = "El cuerpo de la petición supera el límite de 64 MB";
// An error answer v as the route's refusal of a body over the cap.
net::TooLargeAnswer auditTooLarge(const base::Json& v);

// False (405 already answered) for any method but POST.
bool requireAuditPost(const net::ServerRequest& r, net::ResponseWriter& w);

// What a body that does not read is refused with: the context the request
// reader is given, and the start of invalidAuditBody's text.
inline constexpr std::string_view kInvalidAuditBody = "Cuerpo de petición JSON no válido";

// The error text for a body member that does not read as its type.
std::string invalidAuditBody(std::string_view description);

}  // namespace qv::api
