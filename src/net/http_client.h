#pragma once
// Outbound HTTP over libcurl. One HttpClient is one transport: its options
// (time limits, pooling, redirects, cookies) hold for every request sent
// through it. Every request honours the caller's Context: cancellation or
// the deadline aborts the transfer at once.
//
// Transport failures come back as errors whose texts keep the words callers
// classify by: "timeout", "connection reset", "connection refused",
// "unexpected EOF", "no such host", "TLS".

#include <chrono>
#include <cstddef>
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
  std::chrono::milliseconds connect_timeout{10000};   // TCP connect
  std::chrono::milliseconds tls_timeout{10000};       // TLS handshake (added to connect)
  std::chrono::milliseconds response_header_timeout{0};  // from request sent to first answer byte; 0 = none
  std::chrono::milliseconds timeout{0};               // whole exchange; 0 = only the Context
  bool keep_alive = true;          // reuse connections between requests
  int max_conns_per_host = 0;      // 0 = unlimited; otherwise callers wait for a free slot
  int max_idle_conns = 0;          // 0 = library default
  bool follow_redirects = false;
  int max_redirects = 10;
  bool http1_only = false;
  bool cookie_jar = false;         // keep cookies between requests of this client
  bool insecure_skip_verify = false;  // tests only; never set in production code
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
  // Per-request override of ClientOptions::timeout (0 = use the client's).
  std::chrono::milliseconds timeout{0};
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::string effective_url;  // after redirects
  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

// Sentinels.
const base::Error& ErrBodyTooLarge();  // "respuesta excede el tamaño máximo permitido"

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

// Reads the base address of an outside host: the environment variable
// QUORVANE_<NAME>_URL when set and not blank (trailing "/" removed), else
// the given default.
std::string HostSetting(std::string_view name, std::string_view default_url);

}  // namespace qv::net
