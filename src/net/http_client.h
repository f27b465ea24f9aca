#pragma once
// Outbound HTTP over libcurl. One HttpClient is one transport: its options
// (time limits, pooling, redirects, cookies) hold for every request sent
// through it. Every request honours the caller's Context: cancellation or
// the deadline aborts the transfer at once.
//
// A failure to get an answer carries a TransportError (AsTransportError):
// what went wrong and at which step, so callers decide retries and messages
// by type. Its texts keep the usual words ("timeout", "connection reset",
// "connection refused", "unexpected EOF", "no such host", "TLS") for logs.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of the first header of that name ("" when absent).
std::string HeaderValue(const Headers& h, std::string_view name);

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10000};      // name lookup and TCP connect
  std::chrono::milliseconds tls_timeout{10000};          // TLS handshake, counted from the TCP connect
  std::chrono::milliseconds response_header_timeout{0};  // from request sent to first answer byte; 0 = none
  std::chrono::milliseconds timeout{0};                  // whole exchange; 0 = only the Context
  bool keep_alive = true;                                // reuse connections between requests
  int max_conns_per_host = 0;                            // 0 = unlimited; otherwise callers wait for a free slot
  int max_idle_conns = 0;                                // 0 = library default
  int max_idle_per_host = 0;  // idle connections kept per host:port; 0 = no cap beyond max_idle_conns
  // A pooled connection idle longer than this is closed, not reused
  // (0 = the library's default).
  std::chrono::seconds idle_timeout{0};
  bool follow_redirects = false;
  int max_redirects = 10;
  bool http1_only = false;
  bool cookie_jar = false;            // keep cookies between requests of this client
  bool insecure_skip_verify = false;  // tests only; never set in production code
  // Never go through a proxy, whatever the environment says.
  bool no_proxy = false;
  // Fixed addresses for host names, as "host:port:address" (the form of an
  // /etc/hosts line per port). A host named here never goes through a proxy.
  std::vector<std::string> resolve;
  std::string user_agent;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Largest answer body accepted; a longer one fails with ErrBodyTooLarge(),
  // unless the status is not 2xx: that answer is returned, body cut at the cap.
  size_t max_body = 64u << 20;
  // Cut a longer body at max_body and go on as if it had ended there (pages
  // read for a part of their content), instead of failing.
  bool truncate_body = false;
  // A write that must reach the peer at most once: it goes out on a new
  // connection, never on a pooled one, as the transport silently sends a
  // request again when a reused connection drops before any answer.
  bool once = false;
  // Per-request override of ClientOptions::timeout (0 = use the client's).
  std::chrono::milliseconds timeout{0};
  // When set, the answer body is handed over here piece by piece as it
  // arrives (with the status and headers already known) instead of being
  // collected in Response::body, and max_body does not apply. Returning
  // false stops the exchange, which then fails.
  std::function<bool(const struct Response& head, std::string_view chunk)> on_body;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::string effective_url;  // after redirects
  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

// Sentinels.
const base::Error& ErrBodyTooLarge();  // "respuesta excede el tamaño máximo permitido" (kind too large)

// What kept an exchange from completing.
enum class TransportFailure {
  kResolve,   // the host name did not resolve
  kConnect,   // the TCP connection was refused or could not be made
  kTLS,       // the TLS handshake failed (certificate, protocol, broken off)
  kTimeout,   // a time limit of the client ran out
  kReset,     // the peer reset the connection or the pipe broke
  kEarlyEOF,  // the peer closed before the answer was complete
  kOther,     // anything else (bad address, too many redirects, ...)
};

// How far the exchange had come when it failed.
enum class TransportPhase {
  kConnecting,       // name lookup and TCP connect
  kHandshake,        // TLS handshake
  kAwaitingHeaders,  // request being sent or answer headers awaited
  kReadingBody,      // the answer's headers had arrived
};

// The payload of a transport failure (errors of kind unavailable).
struct TransportError {
  TransportFailure failure = TransportFailure::kOther;
  TransportPhase phase = TransportPhase::kConnecting;
  std::string detail;  // the transport library's own words
  std::string said;    // the whole message the client gave (method, address, words)
  // For a TLS or other failure: whether another attempt may go through (a
  // handshake broken off, a read that failed), as against a refused
  // certificate or a bad address. Told by the transport's own code.
  bool Retryable = false;
  // The answer's headers had arrived and reading its body failed.
  bool AfterHeaders() const { return phase == TransportPhase::kReadingBody; }
};
// The kind of an error made from a peer's HTTP answer status: 400 and 422
// invalid input, 401 unauthorised, 403 forbidden, 404 and 410 not found,
// 409 and 412 conflict, 413 too large, 408, 425, 429 and 5xx unavailable,
// anything else internal.
base::ErrorKind KindOfStatus(int status);

// The transport failure along the chain, or nullptr (also for a cancelled
// or expired context, which keeps the context's own error).
const TransportError* AsTransportError(const base::Error& e);

// The message of a client failure as a user may read it: a transport
// failure in Spanish words, and no request's method and address (internal
// addresses included). Logs keep the whole message.
std::string UserFacingText(const base::Error& e);

// Loads the outbound transport now: it is loaded with the first transfer
// otherwise, and start-up does this on a thread of its own once it serves.
void WarmUpTransport();

class HttpClient {
 public:
  explicit HttpClient(ClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer (up to req.max_body).
  // Any HTTP status is a success here; callers judge the status.
  base::Result<Response> Do(const base::Context& ctx, const Request& req);

  // Drops pooled connections; requests in flight finish on their own.
  void ResetTransport();

  // Cookies of the jar (cookie_jar on) in Netscape format lines; for tests
  // and diagnostics.
  std::vector<std::string> Cookies();

  const ClientOptions& options() const { return opts_; }

 private:
  struct Impl;
  ClientOptions opts_;
  std::unique_ptr<Impl> impl_;
};

// Percent-escapes one path segment (RFC 3986 unreserved kept).
std::string PathEscape(std::string_view s);
// Percent-escapes a query component (blank as "+").
std::string QueryEscape(std::string_view s);
// application/x-www-form-urlencoded body with keys sorted.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace qv::net
