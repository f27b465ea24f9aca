#pragma once
// The JSON answers of the API: one encoder, one error envelope.

#include <initializer_list>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "net/server.h"

namespace qv::api {

// Writes status and v as JSON ("application/json; charset=utf-8"),
// HTML-sensitive characters escaped, a newline at the end. v is an answer
// envelope built as a key-value map, so its keys go out in byte order; the
// values inside stay as built (records keep their declared field order, a
// nested map is built with base::SortedKeys). A value with no JSON form
// (NaN, an infinity) is never sent: the answer is 500 with the error
// envelope, and a log line.
void respondJSON(net::ResponseWriter& w, int status, const base::Json& v);
// As respondJSON for an answer that is a record: its fields keep their
// declared order.
void respondRecord(net::ResponseWriter& w, int status, const base::Json& record);
// An answer already encoded as JSON by a record's own writer (a long list
// built in one text): sent as respondJSON sends its encoding.
void respondEncodedJSON(net::ResponseWriter& w, int status, std::string body);
// respondJSON with {"success": false, "error": message}.
void respondError(net::ResponseWriter& w, int status, std::string_view message);

// Handlers check the method before anything else: a request with another
// method gets 405 "Método no permitido" and false.
bool RequireMethod(const net::ServerRequest& r, net::ResponseWriter& w, std::string_view method);
bool RequireMethod(const net::ServerRequest& r, net::ResponseWriter& w,
                   std::initializer_list<std::string_view> methods);
void RespondMethodNotAllowed(net::ResponseWriter& w);
// The same check where a route's refusal is given otherwise (a plain text,
// an empty answer): refuse writes it instead.
bool RequireMethod(const net::ServerRequest& r, net::ResponseWriter& w,
                   std::initializer_list<std::string_view> methods, void (*refuse)(net::ResponseWriter&));

// The answer of a failed operation, by the error's kind: a wait that ran out
// of time (the database busy past the request's limit) is 504 and a
// cancelled request 503, each with a Spanish text; any other failure gets
// status and message.
void respondFailure(net::ResponseWriter& w, const base::Error& err, int status, std::string_view message);
inline constexpr std::string_view kBusyTimeoutMessage =
    "El sistema está ocupado y la operación no terminó a tiempo; intente nuevamente en unos segundos";
inline constexpr std::string_view kEncodeFailedMessage = "No se pudo preparar la respuesta";
inline constexpr std::string_view kCanceledMessage = "La operación fue cancelada antes de terminar; intente nuevamente";

}  // namespace qv::api
