#pragma once
// The JSON answers of the API: one encoder, one error envelope.

#include <functional>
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
// The answer of a failure: {"success": false, "error": text} with the
// status of the error's kind (StatusOf). An error explained where it was made
// (a SUNAT failure) answers its sentence, its chain going to the log. A 4xx
// tells the caller what to mend: it answers the error's own text. A full disk
// answers 507 with its sentence (base::ExplainStorageFull) or
// kStorageFullMessage. A 5xx answers message, the route's Spanish text (or
// the one the failure carries, base::Refuse), and logs the chain,
// which can hold database or file text and never reaches the client. A time
// limit that ran out (the database busy past the request's limit) answers
// kBusyTimeoutMessage and a cancelled request kCanceledMessage.
void respondError(net::ResponseWriter& w, const base::Error& err, std::string_view message = {});
// A failure the handler finds itself (a field it checks, a service not
// configured): answered under its kind's status with message as its text.
void respondError(net::ResponseWriter& w, base::ErrorKind kind, std::string_view message);
// A failure of an outside peer (SUNAT, a lookup service) that the route
// passes on: 502 with the error's sentence (or, for a peer that could not
// be reached, that failure in plain words; any other text only the log
// keeps), or with the route's own text about it. The caller's own input refused
// before the peer was asked (base::InputError) answers 400.
void respondPeerFailure(net::ResponseWriter& w, const base::Error& err);
// The text of a peer's failure as respondPeerFailure answers it.
std::string PeerFailureText(const base::Error& err);
void respondPeerFailure(net::ResponseWriter& w, std::string_view message);
// A request refused because a fixed cap is reached (open streams, guest
// workspaces): 429 with message.
void respondTooManyRequests(net::ResponseWriter& w, std::string_view message);
// A feature this build does not offer yet: 501 with message.
void respondNotImplemented(net::ResponseWriter& w, std::string_view message);
// A file the route was asked to show that cannot be read as what it is
// (a damaged XML, a ZIP without its document): 422 with UnreadableText.
void respondUnreadable(net::ResponseWriter& w, const base::Error& err);
// The error's sentence when it has one, else what could not be read (its
// outermost words) and why (its innermost cause, a transport failure in
// plain words): never the whole chain, which goes to the log.
std::string UnreadableText(const base::Error& err);
// An answer whose status no error kind names (the helpers above and 405);
// an error value is always answered by its kind instead.
void respondError(net::ResponseWriter& w, int status, std::string_view message);

// A refusal of the file server (an unsatisfiable range) inside the JSON
// envelope: a net::RefusalWriter for the API's file answers.
void respondFileRefusal(net::ResponseWriter& w, int status, std::string_view message);

// The status that answers an error of kind k.
int StatusOf(base::ErrorKind k);
// err as the route answers it: the kind the route gives this failure (a
// check that fails here is a conflict with the current state, say).
using base::AsKind;

// Handlers check the method before anything else: a request with another
// method gets 405 "Método no permitido" and false.
bool RequireMethod(const net::ServerRequest& r, net::ResponseWriter& w, std::string_view method);
bool RequireMethod(const net::ServerRequest& r, net::ResponseWriter& w,
                   std::initializer_list<std::string_view> methods);
void RespondMethodNotAllowed(net::ResponseWriter& w);
// The same check where a route's refusal is given otherwise (a plain text,
// an empty answer): refuse writes it instead.
bool RequireMethod(const net::ServerRequest& r, net::ResponseWriter& w, std::initializer_list<std::string_view> methods,
                   void (*refuse)(net::ResponseWriter&));

inline constexpr std::string_view kBusyTimeoutMessage =
    "El sistema está ocupado y la operación no terminó a tiempo; intente nuevamente en unos segundos";
inline constexpr std::string_view kEncodeFailedMessage = "No se pudo preparar la respuesta";
inline constexpr std::string_view kCanceledMessage = "La operación fue cancelada antes de terminar; intente nuevamente";
// A full disk or a file at its size limit, where the route gave no text.
inline constexpr std::string_view kStorageFullMessage =
    "No hay espacio en el disco para guardar los cambios; libere espacio e intente nuevamente";
// A peer's failure whose own text is not for people.
inline constexpr std::string_view kPeerFailureMessage =
    "El servicio externo no pudo atender la solicitud; intente nuevamente en unos minutos";
// A 5xx whose route gave no text of its own.
inline constexpr std::string_view kInternalFailureMessage = "No se pudo completar la operación; vuelva a intentarlo";

// Streams a ZIP built by write into the answer as an attachment named
// filename; a failure once bytes are out aborts the answer.
using ZipWriterFn = std::function<base::Status(const std::function<base::Status(std::string_view)>&)>;
void streamZip(net::ResponseWriter& w, std::string_view filename, ZipWriterFn write);

// A JSON answer written as it is produced, for answers of long lists: the
// text goes out in chunks, so the answer costs a chunk, not its size.
class JSONStream {
 public:
  explicit JSONStream(net::StreamSink& sink) : sink_(sink) {}
  // Appends encoded JSON text; false once the client has gone.
  bool Raw(std::string_view text);
  // The buffer to append to directly (base::AppendJSONString, ...); Flush
  // after each piece.
  std::string& Buffer() { return buf_; }
  bool Flush(bool force = false);

 private:
  net::StreamSink& sink_;
  std::string buf_;
  bool gone_ = false;
};
// Answers 200 with the JSON text write produces through its stream, a
// newline at its end as respondJSON ends. Whatever can fail must be checked
// before: a failure once bytes are out ends the answer as broken. The
// memory the answer's making left free is given back to the system.
void streamJSON(net::ResponseWriter& w, std::function<base::Status(JSONStream&)> write);

}  // namespace qv::api
