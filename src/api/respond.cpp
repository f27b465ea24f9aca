/*
 * Turns results and failures into HTTP answers. A JSON value is encoded whole before its status is
 * written, so a value that cannot be encoded still becomes a proper 500. A failure gets its status
 * from its kind and its text from the first source that has one, and ends in the respondError that
 * takes a status and a text. The streaming functions send bytes while they are being made, so a
 * late failure can only abort the answer.
 */
#include "api/respond.h"

#include <malloc.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/http_client.h"

namespace qv::api {

namespace {

// Encodes v; an object's own keys in byte order when sort_keys.
base::Result<std::string> encode(const base::Json& v, bool sort_keys) {
  if (!sort_keys || !v.is_object()) return base::TryEncodeJSON(v);
  // Iterators are sorted, not the values, so nothing is copied and v keeps its own order.
  std::vector<base::Json::const_iterator> members;
  members.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) members.push_back(it);
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
  std::string out = "{";
  for (const auto& it : members) {
    // The opening brace makes the size 1, so a comma goes before each member but the first:
    // {"b":1,"a":2} becomes {"a":2,"b":1}.
    if (out.size() > 1) out += ',';
    base::AppendJSONString(out, it.key());
    out += ':';
    if (auto st = base::TryAppendJSON(out, it.value()); !st) return base::Fail(st.error());
  }
  out += '}';
  return out;
}

void writeJSON(net::ResponseWriter& w, int status, const base::Json& v, bool sort_keys) {
  // Encode first so a failure can still answer with a proper error.
  auto body = encode(v, sort_keys);
  if (!body) {
    base::Log("Respuesta " + std::to_string(status) + " no codificable: " + body.error().message());
    status = 500;
    // Made of a bool and a fixed text, so it can be encoded; the line after the block uses the
    // result without checking it again.
    body = encode(base::Json{{"success", false}, {"error", std::string(kEncodeFailedMessage)}}, true);
  }
  respondEncodedJSON(w, status, std::move(*body));
}

}  // namespace

void respondEncodedJSON(net::ResponseWriter& w, int status, std::string body) {
  body += '\n';
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.WriteOwned(std::move(body));
}

// Top level only: the values inside are records or maps already in form.
void respondJSON(net::ResponseWriter& w, int status, const base::Json& v) { writeJSON(w, status, v, true); }

void respondRecord(net::ResponseWriter& w, int status, const base::Json& record) {
  writeJSON(w, status, record, false);
}

void respondError(net::ResponseWriter& w, int status, std::string_view message) {
  base::Json v = base::Json::object();
  v["success"] = false;
  v["error"] = std::string(message);
  respondJSON(w, status, v);
}

void respondFileRefusal(net::ResponseWriter& w, int status, std::string_view message) {
  // With the file's attachment header left in place, a browser would save the error JSON under the
  // file's name.
  w.DelHeader("Content-Disposition");
  respondError(w, status, message);
}

// The switch has no default, so a compiler that warns about unhandled enum values points out a new
// kind here. Until it is given a case, it answers 500.
int StatusOf(base::ErrorKind k) {
  switch (k) {
    case base::ErrorKind::kInvalidInput:
      return 400;
    case base::ErrorKind::kUnauthorized:
      return 401;
    case base::ErrorKind::kForbidden:
      return 403;
    case base::ErrorKind::kNotFound:
      return 404;
    case base::ErrorKind::kConflict:
      return 409;
    case base::ErrorKind::kTooLarge:
      return 413;
    case base::ErrorKind::kUnavailable:
    case base::ErrorKind::kCanceled:
      return 503;
    case base::ErrorKind::kDeadline:
      return 504;
    case base::ErrorKind::kStorageFull:
      return 507;
    case base::ErrorKind::kInternal:
      break;
  }
  return 500;
}

void respondError(net::ResponseWriter& w, const base::Error& err, std::string_view message) {
  // An error value that holds no error counts as internal and answers 500.
  const base::ErrorKind kind = err.ok() ? base::ErrorKind::kInternal : err.kind();
  if (kind == base::ErrorKind::kStorageFull) {
    const std::string_view text = err.sentence().empty() ? kStorageFullMessage : std::string_view(err.sentence());
    base::Log("Respuesta 507 \"" + std::string(text) + "\": " + err.message());
    return respondError(w, 507, text);
  }
  if (!err.ok() && !err.sentence().empty()) {
    const int status = StatusOf(kind);
    // A mistake in the caller's own input is answered but not logged.
    if (!err.callerInput())
      base::Log("Respuesta " + std::to_string(status) + " \"" + err.sentence() + "\": " + err.message());
    return respondError(w, status, err.sentence());
  }
  if (kind == base::ErrorKind::kDeadline) return respondError(w, 504, kBusyTimeoutMessage);
  if (kind == base::ErrorKind::kCanceled) return respondError(w, 503, kCanceledMessage);
  const int status = StatusOf(kind);
  // The route's message is not used below 500: a kNotFound without a sentence answers 404 with the
  // error's own text, unlogged. Past this line only kInternal and kUnavailable are left.
  if (status < 500) return respondError(w, status, net::UserFacingText(err));
  if (message.empty()) message = err.Shown();
  const std::string_view text = message.empty() ? kInternalFailureMessage : message;
  base::Log("Respuesta " + std::to_string(status) + " \"" + std::string(text) + "\": " + err.message());
  respondError(w, status, text);
}

void respondError(net::ResponseWriter& w, base::ErrorKind kind, std::string_view message) {
  respondError(w, StatusOf(kind), message);
}

void respondPeerFailure(net::ResponseWriter& w, const base::Error& err) {
  if (err.callerInput()) return respondError(w, 400, err.sentence());
  // A full disk or a cancelled request is not the peer's doing, so they keep 507 and 503. A time
  // limit that ran out goes on below and answers 502, not 504.
  if (err.kind() == base::ErrorKind::kStorageFull || err.kind() == base::ErrorKind::kCanceled)
    return respondError(w, err);
  const std::string text = PeerFailureText(err);
  base::Log("Respuesta 502 \"" + text + "\": " + err.message());
  respondPeerFailure(w, text);
}

std::string PeerFailureText(const base::Error& err) {
  if (!err.sentence().empty()) return err.sentence();
  // A peer that could not be reached is told in plain words; any other
  // failure made without a sentence keeps its text for the log.
  if (net::AsTransportError(err)) return net::UserFacingText(err);
  return std::string(kPeerFailureMessage);
}

void respondPeerFailure(net::ResponseWriter& w, std::string_view message) { respondError(w, 502, message); }

void respondTooManyRequests(net::ResponseWriter& w, std::string_view message) { respondError(w, 429, message); }

void respondNotImplemented(net::ResponseWriter& w, std::string_view message) { respondError(w, 501, message); }

std::string UnreadableText(const base::Error& err) {
  if (!err.sentence().empty()) return err.sentence();
  // A link that only adds a payload repeats its cause's message: it is the
  // same step, not another.
  auto same = [](const base::Error& e) { return !e.Unwrap().ok() && e.Unwrap().message() == e.message(); };
  base::Error top = err;
  while (same(top)) top = top.Unwrap();
  const base::Error cause = top.Unwrap();
  const std::string& whole = top.message();
  const std::string& rest = cause.ok() ? whole : cause.message();
  // Cutting needs a text of the form "what: cause". The length check also keeps the subtraction
  // below from wrapping under zero. When the cause's text is not the tail, the error is told as a
  // whole.
  if (cause.ok() || whole.size() < rest.size() + 2 || !whole.ends_with(rest)) return net::UserFacingText(top);
  // What could not be read (the outermost words) and why (the innermost
  // cause); the links between name our own steps and are the log's.
  base::Error root = cause;
  while (!root.Unwrap().ok() && !same(root)) root = root.Unwrap();
  // With "leer ZIP: abrir entrada: dato dañado", the cause is "abrir entrada: dato dañado" and the
  // root "dato dañado". Cutting the cause and the two characters of ": " leaves "leer ZIP", which
  // is joined to the root's text.
  return whole.substr(0, whole.size() - rest.size() - 2) + ": " + net::UserFacingText(root);
}

void respondUnreadable(net::ResponseWriter& w, const base::Error& err) {
  if (!err.Unwrap().ok()) base::Log("Respuesta 422: " + err.message());
  respondError(w, 422, UnreadableText(err));
}

void RespondMethodNotAllowed(net::ResponseWriter& w) { respondError(w, 405, "Método no permitido"); }

bool RequireMethod(const net::ServerRequest& r, net::ResponseWriter& w, std::string_view method) {
  return RequireMethod(r, w, {method});
}

bool RequireMethod(const net::ServerRequest& r, net::ResponseWriter& w,
                   std::initializer_list<std::string_view> methods) {
  return RequireMethod(r, w, methods, RespondMethodNotAllowed);
}

bool RequireMethod(const net::ServerRequest& r, net::ResponseWriter& w, std::initializer_list<std::string_view> methods,
                   void (*refuse)(net::ResponseWriter&)) {
  for (std::string_view m : methods) {
    // The comparison is exact, so "post" does not match "POST".
    if (r.method == m) return true;
  }
  refuse(w);
  return false;
}

void streamZip(net::ResponseWriter& w, std::string_view filename, ZipWriterFn write) {
  w.SetHeader("Content-Disposition", net::ContentDisposition("attachment", filename));
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.Stream("application/zip", [write = std::move(write)](net::StreamSink& sink) {
    auto st = write([&](std::string_view bytes) -> base::Status {
      // A failed write becomes an error status, which lets the ZIP writer stop early.
      if (!sink.Write(bytes)) return base::Fail(base::ErrorKind::kCanceled, "el cliente cerró la conexión");
      return base::Ok();
    });
    // Covers a lost client and a failure of the writer itself, so that a cut ZIP does not end like
    // a complete one.
    if (!st) sink.Abort();
    return false;
  });
}

namespace {
// The size at which buffered text is sent, not a cap: 262,100 bytes plus a piece of 100 go out as
// one write of 262,200.
constexpr size_t kJSONChunk = 256 * 1024;
}  // namespace

bool JSONStream::Raw(std::string_view text) {
  buf_.append(text);
  return Flush();
}

bool JSONStream::Flush(bool force) {
  // Once a write has failed, each later call returns false and leaves the buffer as it is, so a
  // writer must stop on false or its text piles up.
  if (gone_) return false;
  if (buf_.empty() || (!force && buf_.size() < kJSONChunk)) return true;
  if (!sink_.Write(buf_)) gone_ = true;
  buf_.clear();
  return !gone_;
}

void streamJSON(net::ResponseWriter& w, std::function<base::Status(JSONStream&)> write) {
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  w.Stream("", [write = std::move(write)](net::StreamSink& sink) mutable {
    {
      // The inner block ends the stream's life, and frees its buffer, before malloc_trim runs.
      JSONStream out(sink);
      auto st = write(out);
      if (st) {
        out.Buffer() += '\n';
        // Forced, because the last text is usually smaller than a chunk and would otherwise stay
        // in the buffer.
        if (!out.Flush(true)) st = base::Fail(base::ErrorKind::kCanceled, "el cliente cerró la conexión");
      }
      if (!st) sink.Abort();
    }
    // What the answer was written from goes first; then a long list leaves
    // its many small blocks free but mapped.
    write = nullptr;
    ::malloc_trim(0);
    return false;
  });
}

}  // namespace qv::api
