#pragma once
// The HTTP server side: requests and answers as handlers see them, a mux
// with exact and subtree patterns, middleware as Handler -> Handler, and a
// server with the given time and size limits. The transport library stays
// inside server.cpp.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/timeutil.h"
#include "net/http_client.h"  // Headers

namespace qv::net {

// The server's places for endless streams (event streams). They are served
// by workers of their own, apart from the request workers, so open streams
// never keep requests waiting: at most max at once, and at most a key's
// share (a session's) of them.
class StreamBudget : public std::enable_shared_from_this<StreamBudget> {
 public:
  explicit StreamBudget(size_t max) : max_(max) {}

  struct Place {
    std::shared_ptr<void> hold;  // held while the stream lives; null: refused
    bool key_full = false;       // refused for the key's share, not the whole
  };
  // A place for a stream of key, whose share is per_key (0 = no share).
  Place Acquire(std::string_view key, size_t per_key);
  size_t Open() const;

 private:
  void release(const std::string& key) QV_EXCLUDES(mu_);

  const size_t max_;
  mutable base::Mutex mu_;
  size_t open_ QV_GUARDED_BY(mu_) = 0;
  std::map<std::string, size_t, std::less<>> per_key_ QV_GUARDED_BY(mu_);
};

// How a route takes a body longer than its limit.
enum class BodyRead {
  // Only the body's first JSON value counts: the handler gets the first
  // `limit` bytes and the rest is left unread (body_cut), so a value that
  // ends within the limit is read whatever trails it (blanks, say), and one
  // that runs past the limit fails the handler's own decoding, which
  // answers with the route's own message.
  kFirstJSONValue,
  // The whole body is the content: a longer one is refused with the
  // route's too-large answer, unread when its length is declared.
  kWhole,
};

// A route's own answer to a body over its limit.
struct TooLargeAnswer {
  std::string content_type;
  std::string body;
  int status = 413;
};

// The answer envelope of a refusal, {"success":false,"error":message} and
// a line feed ('"', '\\' and control characters escaped; '<', '>' and '&'
// as \u003c, \u003e, \u0026).
std::string ErrorJSON(std::string_view message);
inline constexpr std::string_view kJSONType = "application/json; charset=utf-8";
// The Spanish JSON 413 of the answer envelope, naming the limit.
TooLargeAnswer TooLargeJSON(size_t limit);
// "8 KiB", "64 MiB", "1500 bytes".
std::string SizeText(size_t bytes);

// How a handler's body is read: at most limit bytes (0 = the server's
// ceiling), kept as read says.
struct BodyRule {
  size_t limit = 0;
  BodyRead read = BodyRead::kFirstJSONValue;
  std::optional<TooLargeAnswer> too_large;  // kWhole; default TooLargeJSON(limit)
};

enum class BodyOutcome {
  kRead,      // req.body holds it (cut at the limit when body_cut)
  kTooLarge,  // longer than the limit (kWhole)
  kBusy,      // the server holds as many body bytes as it takes at once
  kBroken,    // the client stopped sending, or sent a malformed chunk
};

// The unread body of a request as the server offers it: nothing is read
// from the connection until a handler asks, so routing and the session
// checks come first and a refusal leaves the body unread.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the body into out within limit (0 = the server's ceiling). With
  // cut, a longer body leaves out holding its first limit bytes and sets
  // *was_cut; without, it is kTooLarge. Only the first call reads.
  virtual BodyOutcome Read(std::string& out, size_t limit, bool cut, bool* was_cut) = 0;
};

// An incoming request as handlers see it (named apart from the outbound
// client's Request).
class ServerRequest {
 public:
  std::string method;       // "GET", "POST", ...
  std::string path;         // decoded
  std::string raw_query;    // without '?'
  std::string remote_addr;  // "ip:port"; IPv6 as "[::1]:port"
  std::string host;         // the Host header
  // Empty until read (ReadBody, WithBody); set directly where no server
  // serves the request (tests).
  std::string body;
  // The body ran past its route's limit: body holds its first limit bytes.
  bool body_cut = false;
  // The server's unread body (null when there is none, or outside a
  // server); valid while the request is served.
  BodySource* body_source = nullptr;
  Headers headers;
  // The request's context: cancelled when the server gives up on it
  // (shutdown past its grace). Middleware may replace it (WithValue).
  base::Context ctx;
  // For subtree routes: the part of the path after the matched pattern.
  std::string path_value_after_prefix;
  // The serving server's stream places (null outside a server: no budget).
  std::shared_ptr<StreamBudget> streams;

  // A place for an endless stream answer of key (see StreamBudget); always
  // granted without a server.
  StreamBudget::Place AcquireStream(std::string_view key, size_t per_key) const;

  // Case-insensitive; "" when absent.
  std::string Header(std::string_view name) const;
  // The first value of a query parameter (decoded); "" when absent.
  std::string Query(std::string_view name) const;
  // Refuses a query whose names or values, decoded, are not UTF-8 or hold a
  // control byte (no period, RUC, path or search does): invalid input
  // naming the parameter, never repeating its bytes.
  base::Status CheckQuery() const;
  // All query parameters, decoded, in order.
  // The value of a cookie of the Cookie header; "" when absent.
  std::string Cookie(std::string_view name) const;
};

// A query parameter that, when given, must be a period (QueryPeriod, in a
// form NormalizePeriod reads), a RUC (QueryRUC) or a folder's name
// (QueryFolderName): its trimmed value, "" when absent or blank; invalid
// input naming the parameter otherwise, never repeating its bytes.
base::Result<std::string> QueryPeriod(const ServerRequest& r, std::string_view name);
base::Result<std::string> QueryRUC(const ServerRequest& r, std::string_view name);
// A folder's name: no separator, not "." or "..".
base::Result<std::string> QueryFolderName(const ServerRequest& r, std::string_view name);

// Where a streamed answer writes. Write returns false once the client has
// gone (or the write failed): the provider should then stop.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual bool Write(std::string_view data) = 0;
  // True once the server is shutting down: endless streams (events)
  // should finish so the shutdown need not wait for its grace.
  virtual bool Stopping() const = 0;
  // Ends the answer as broken: the connection is cut without the closing
  // chunk, so the client sees a failed download rather than a complete
  // one with missing content. Later writes are refused. The server's sink
  // and DrainStream do so; a sink that cannot (a test's collector) keeps
  // what was written.
  virtual void Abort() {}
};

class ResponseWriter {
 public:
  using StreamProvider = std::function<bool(StreamSink&)>;

  // Header changes made after the status is written have no effect, as
  // the status line and headers are then fixed.
  void SetHeader(std::string_view name, std::string_view value);  // replaces
  void AddHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  std::string GetHeader(std::string_view name) const;

  // The status; only the first call counts. Write without it means 200.
  void WriteHeader(int status);
  // Appends to the buffered answer body.
  void Write(std::string_view body);
  // Write for a body built elsewhere: taken over without a copy when it is
  // the first part of the answer.
  void WriteOwned(std::string&& body);
  // A streamed answer (server-sent events, NDJSON, large files): the
  // provider is called repeatedly on the server's thread, writes through
  // the sink and returns false when done. It should wait for its data
  // (bounded waits) rather than return true with nothing written. The
  // stream is not cut by the read or write time limits.
  void Stream(std::string content_type, StreamProvider provider);

  int status() const { return status_ == 0 ? 200 : status_; }
  bool written() const { return status_ != 0; }

  // What was answered, for the server and for tests.
  const Headers& headers() const { return status_ != 0 ? sent_headers_ : headers_; }
  const std::string& body() const { return body_; }
  // Moves the buffered body out (the server hands it to the transport).
  std::string TakeBody() { return std::move(body_); }
  bool streaming() const { return static_cast<bool>(provider_); }
  const StreamProvider& provider() const { return provider_; }
  // Runs the stream provider to its end into a string (tests); aborted
  // tells whether the provider ended the answer as broken.
  std::string DrainStream(bool* aborted = nullptr);

 private:
  int status_ = 0;
  Headers headers_;
  Headers sent_headers_;
  std::string body_;
  StreamProvider provider_;
};

using Handler = std::function<void(ServerRequest&, ResponseWriter&)>;

// Reads the request's body under rule, answering the refusal itself
// (too large, server busy with 503 and Retry-After, broken body) and
// returning false then. Without a body source, the body already in req
// is held to the same rule.
bool ReadBody(ServerRequest& req, ResponseWriter& w, const BodyRule& rule);
// next, called once the body is read under rule.
Handler WithBody(BodyRule rule, Handler next);

// Routes by path: exact patterns ("/api/x") and subtree patterns ending in
// '/' ("/api/", "/"), the longest matching pattern winning. A request for
// a subtree's root without its slash ("/api") is redirected to it, and
// unclean paths ("//a", "/a/../b") to their clean form, with 301.
class Mux {
 public:
  Mux();
  // Registering a pattern again replaces its handler. Handlers read
  // their bodies themselves (WithBody), after whatever checks wrap them.
  void Handle(std::string pattern, Handler h);
  std::vector<std::string> Patterns() const;  // sorted
  // For paths no pattern matches (default: 404 "404 page not found").
  void NotFound(Handler h);
  // Serves a request through the mux.
  void Serve(ServerRequest& req, ResponseWriter& w) const;
  // A handler that serves through this mux (which must outlive it).
  Handler AsHandler() const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
  Handler not_found_;
};

// Plain-text error answer: status and "message\n".
void HttpError(ResponseWriter& w, std::string_view message, int status);

struct ServerLimits {
  // From the first byte of a request head to its blank line.
  std::chrono::seconds read_header{5};
  // Each wait for body bytes, and for the client to take answer bytes.
  std::chrono::seconds read{30};
  std::chrono::seconds write{360};
  // A kept-alive connection with no request.
  std::chrono::seconds idle{5};
  // The whole head, and each of its lines (the transport's own bound):
  // past either, 431 with a Spanish JSON answer.
  size_t max_header_bytes = 1 << 20;
  // The ceiling of every request body (0 = none): a declared length above
  // it is refused before anything else; routes read within their own
  // limits below it (BodyRule).
  size_t max_body_bytes = 0;
  // Body bytes held at once by every request being served (0 = no bound).
  // A body that would go past it is refused with 503 and Retry-After,
  // unread when its length is declared, so memory follows this bound and
  // not the number of connections.
  size_t max_bodies_in_flight = size_t{256} << 20;
  // Workers are started as requests need them, up to this many.
  int threads = 64;
  // Endless streams (event streams) served at once, on workers of their
  // own beyond threads; handlers take their places (AcquireStream).
  int max_streams = 16;
};

class HttpServer {
 public:
  HttpServer(Handler root, ServerLimits limits = {});
  ~HttpServer();  // shuts down (no grace) when still serving
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // port 0 = system chosen. Errors as the OS gives them, e.g.
  // "listen tcp 127.0.0.1:8085: bind: address already in use".
  base::Status Bind(const std::string& host, int port);
  int Port() const;
  // Serves until Shutdown; returns once every connection has ended.
  base::Status Serve();
  // Stops accepting, closes idle connections and lets running requests
  // finish for up to grace; past it, request contexts are cancelled and
  // connections closed, and the result is ErrDeadlineExceeded.
  base::Status Shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Content type by file extension (lower-cased); application/octet-stream
// when unknown.
std::string ContentTypeForPath(std::string_view path);

// How a refusal of the file server is written (status, message); the
// standard short plain-text error when none is given.
using RefusalWriter = void (*)(ResponseWriter& w, int status, std::string_view message);

// Serves content as a static file server does: content type from name
// (unless already set), Accept-Ranges, single and multiple byte ranges
// (206, multipart/byteranges), 416 for unsatisfiable ranges (written by
// refuse), Last-Modified and If-Modified-Since when modtime is given, HEAD.
void ServeContent(ServerRequest& req, ResponseWriter& w, std::string_view name, std::string_view content,
                  std::optional<base::SysTime> modtime, RefusalWriter refuse = nullptr);
// The same for a file, streamed (chunked) as it is read: the answer holds
// a chunk at a time, however large the file. Fails, answering nothing, when
// the file cannot be opened or is no regular file.
base::Status ServeFile(ServerRequest& req, ResponseWriter& w, std::string_view name, const std::string& path,
                       std::optional<base::SysTime> modtime, RefusalWriter refuse = nullptr);

// The Content-Disposition value for a file name (RFC 6266): the disposition
// ("inline" or "attachment"), a quoted ASCII fallback name (accented
// letters as their base letter, base::FoldToASCII; any other character,
// quotes, backslashes and controls as "_") and, when the name is not plain
// ASCII, the exact name UTF-8 percent-encoded in filename*.
std::string ContentDisposition(std::string_view disposition, std::string_view filename);

// Server-sent events: "event: x\ndata: y\n\n" (one data line per line of
// data; no event line when event is empty).
std::string FormatSSE(std::string_view event, std::string_view data);

class SSEWriter {
 public:
  explicit SSEWriter(StreamSink& sink) : sink_(sink) {}
  bool Event(std::string_view event, std::string_view data) { return sink_.Write(FormatSSE(event, data)); }
  bool Stopping() const { return sink_.Stopping(); }

 private:
  StreamSink& sink_;
};

// Sets the headers of an event stream and starts it.
void StartSSE(ResponseWriter& w, ResponseWriter::StreamProvider provider);

}  // namespace qv::net
