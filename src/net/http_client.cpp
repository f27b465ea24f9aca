#include "net/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "base/encoding.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "net/curl_api.h"
#include "net/url.h"

namespace qv::net {

const base::Error& ErrBodyTooLarge() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kTooLarge, "respuesta excede el tamaño máximo permitido");
  return e;
}

const TransportError* AsTransportError(const base::Error& e) { return e.Find<TransportError>(); }

namespace {

// The link that names the request ("Get \"https://...\"") before its cause.
struct RequestLabel {};

std::string_view plainTransportWords(const TransportError& te) {
  switch (te.failure) {
    case TransportFailure::kTimeout:
      return "el servicio remoto no respondió a tiempo";
    case TransportFailure::kConnect:
      return "no se pudo conectar con el servicio remoto";
    case TransportFailure::kResolve:
      return "no se encontró la dirección del servicio remoto";
    case TransportFailure::kTLS:
      return "falló la conexión segura con el servicio remoto";
    case TransportFailure::kReset:
    case TransportFailure::kEarlyEOF:
      return te.phase == TransportPhase::kConnecting || te.phase == TransportPhase::kHandshake
                 ? "el servicio remoto cortó la conexión"
                 : "el servicio remoto cortó la conexión sin completar su respuesta";
    case TransportFailure::kOther:
      break;
  }
  return "falló la comunicación con el servicio remoto";
}

bool userFacingLink(const base::Error& link, std::string& out) {
  if (const TransportError* te = link.Own<TransportError>()) {
    out = plainTransportWords(*te);
    return true;
  }
  // The request's method and address, the link above the marked one, are
  // not for the user.
  if (const base::Error cause = link.Unwrap(); !cause.ok() && cause.Own<RequestLabel>()) {
    out = cause.MessageWith(userFacingLink);
    return true;
  }
  return false;
}

// cause named by the request it belongs to: "Get \"https://...\": cause".
base::Error labelled(const std::string& prefix, const base::Error& cause) {
  return base::Wrap(base::Error::WithPayload(cause, RequestLabel{}), prefix);
}

}  // namespace

std::string UserFacingText(const base::Error& e) { return e.MessageWith(userFacingLink); }

base::ErrorKind KindOfStatus(int status) {
  using K = base::ErrorKind;
  switch (status) {
    case 400:
    case 422:
      return K::kInvalidInput;
    case 401:
      return K::kUnauthorized;
    case 403:
      return K::kForbidden;
    case 404:
    case 410:
      return K::kNotFound;
    case 409:
    case 412:
      return K::kConflict;
    case 413:
      return K::kTooLarge;
    case 408:
    case 425:
    case 429:
      return K::kUnavailable;
    default:
      return status >= 500 && status <= 599 ? K::kUnavailable : K::kInternal;
  }
}

std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// "GET" -> "Get", as the messages name the method.
std::string methodTitle(std::string_view m) {
  std::string out = base::ToLowerASCII(m);
  if (!out.empty()) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Per-exchange state shared with the curl callbacks.
struct Transfer {
  const base::Context* ctx = nullptr;
  size_t max_body = 0;
  Response* resp = nullptr;
  const std::function<bool(const Response&, std::string_view)>* sink = nullptr;
  bool sink_stopped = false;
  bool too_large = false;
  bool truncate = false;      // cut at max_body instead of failing
  bool truncated = false;     // the body was cut there
  bool headers_seen = false;  // a first header line arrived
  bool headers_done = false;  // the final answer's headers are complete
  int last_status = 0;        // of the latest status line
  bool request_sent = false;  // connected (TLS included) and sending
  std::vector<int> sockets;   // opened for this exchange (the connect's)
  SteadyClock::time_point sent_at{};
  std::chrono::milliseconds header_timeout{0};
  enum class Abort { kNone, kContext, kHeaderTimeout, kConnectTimeout, kTLSTimeout } abort = Abort::kNone;

  // Decides whether to stop the exchange now; called from the progress
  // callback and from the wait loop.
  bool ShouldAbort() {
    if (abort != Abort::kNone) return true;
    if (ctx->Done()) {
      abort = Abort::kContext;
      return true;
    }
    if (header_timeout.count() > 0 && request_sent && !headers_seen && SteadyClock::now() - sent_at >= header_timeout) {
      abort = Abort::kHeaderTimeout;
      return true;
    }
    return false;
  }
};

size_t onBody(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->sink) {
    if (!(*t->sink)(*t->resp, std::string_view(data, len))) {
      t->sink_stopped = true;
      return 0;
    }
    return len;
  }
  if (t->resp->body.size() + len > t->max_body) {
    if (t->truncate) {
      t->resp->body.append(data, t->max_body - t->resp->body.size());
      t->truncated = true;
    } else {
      t->too_large = true;
    }
    return 0;  // aborts with CURLE_WRITE_ERROR
  }
  t->resp->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  t->headers_seen = true;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // End of a header block; interim (1xx) answers are followed by another.
    if (t->last_status >= 200) {
      t->headers_done = true;
      t->resp->status = t->last_status;
    }
    return len;
  }
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer or a redirect hop came before.
    t->resp->headers.clear();
    t->headers_done = false;
    auto sp = line.find(' ');
    t->last_status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string name(base::TrimSpace(line.substr(0, colon)));
  std::string value(base::TrimSpace(line.substr(colon + 1)));
  t->resp->headers.emplace_back(std::move(name), std::move(value));
  return len;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->request_sent && !t->headers_seen && ultotal > 0 && ulnow < ultotal) {
    t->sent_at = SteadyClock::now();  // still uploading: the wait for headers starts after
  }
  return t->ShouldAbort() ? 1 : 0;
}

// Opens the connection's sockets ourselves only to learn their numbers:
// curl reports the TCP connect as done only once TLS is done as well.
curl_socket_t onOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* addr) {
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Transfer*>(ud)->sockets.push_back(fd);
  return fd;
}

// True once one of the exchange's sockets stands connected to its peer.
bool tcpConnected(const Transfer& t) {
  for (int fd : t.sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

int onPrereq(void* ud, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(ud);
  t->request_sent = true;
  t->sent_at = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

// One reusable transport: a multi handle, which holds the connection cache
// (and so the kept-alive connections). Each exchange runs a fresh easy
// handle on it.
struct Slot {
  CURLM* multi = nullptr;
  uint64_t generation = 0;
  std::string host;  // scheme://host:port of the connection it keeps
  SteadyClock::time_point idle_since{};
  ~Slot() {
    if (multi) curl_multi_cleanup(multi);
  }
};

struct EasyHandle {
  CURL* e = curl_easy_init();
  ~EasyHandle() {
    if (e) curl_easy_cleanup(e);
  }
};

bool isTLSCode(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// The typed failure of a finished exchange and its text.
std::pair<TransportError, std::string> describeFailure(CURLcode rc, long os_errno, const char* errbuf, const URL& u,
                                                       const ClientOptions& opts, TransportPhase phase) {
  TransportError te;
  te.phase = phase;
  te.detail = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  const std::string& detail = te.detail;
  std::string dial = "dial tcp " + u.HostPort();
  auto out = [&](TransportFailure f, std::string text) {
    te.failure = f;
    return std::pair{te, std::move(text)};
  };
  const int err = static_cast<int>(os_errno);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      if (phase == TransportPhase::kConnecting) return out(TransportFailure::kTimeout, dial + ": i/o timeout");
      if (phase == TransportPhase::kHandshake) return out(TransportFailure::kTimeout, "TLS handshake timeout");
      return out(TransportFailure::kTimeout, "timeout exceeded while awaiting response (" + detail + ")");
    case CURLE_COULDNT_CONNECT:
      if (err == ECONNREFUSED) return out(TransportFailure::kConnect, dial + ": connect: connection refused");
      if (err == ETIMEDOUT) return out(TransportFailure::kTimeout, dial + ": i/o timeout");
      if (err != 0) return out(TransportFailure::kConnect, dial + ": connect: " + std::strerror(err));
      return out(TransportFailure::kConnect, dial + ": connect: " + detail);
    case CURLE_COULDNT_RESOLVE_HOST:
      return out(TransportFailure::kResolve, "dial tcp: lookup " + u.host + ": no such host");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return out(TransportFailure::kResolve, "proxyconnect tcp: lookup proxy: no such host (" + detail + ")");
    case CURLE_RECV_ERROR:
      if (err == ETIMEDOUT) return out(TransportFailure::kTimeout, std::string("read: ") + std::strerror(err));
      if (err == ECONNABORTED || err == EPIPE)
        return out(TransportFailure::kReset, std::string("read: ") + std::strerror(err));
      if (err != 0 && err != ECONNRESET) {
        te.Retryable = true;
        return out(TransportFailure::kOther, std::string("read: ") + std::strerror(err));
      }
      return out(TransportFailure::kReset, "read tcp " + u.HostPort() + ": read: connection reset by peer");
    case CURLE_SEND_ERROR:
      if (err == EPIPE) return out(TransportFailure::kReset, "write tcp " + u.HostPort() + ": write: broken pipe");
      return out(TransportFailure::kReset, "write tcp " + u.HostPort() + ": write: connection reset by peer");
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return out(TransportFailure::kEarlyEOF, "unexpected EOF");
    case CURLE_TOO_MANY_REDIRECTS:
      return out(TransportFailure::kOther, "stopped after " + std::to_string(opts.max_redirects) + " redirects");
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return out(TransportFailure::kOther, "invalid URL: " + detail);
    default:
      if (isTLSCode(rc)) {
        te.phase = phase == TransportPhase::kConnecting ? TransportPhase::kHandshake : phase;
        // A handshake broken off may go through next time; a refused
        // certificate or cipher will not.
        te.Retryable = rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_SSL_SHUTDOWN_FAILED;
        return out(TransportFailure::kTLS, "TLS handshake error: " + detail);
      }
      return out(TransportFailure::kOther, detail);
  }
}

// The lists a transfer's options point at, freed once it has run.
struct TransferLists {
  curl_slist* resolve = nullptr;
  curl_slist* hdrs = nullptr;
};

// Sets the easy handle up for one exchange: address, limits, TLS, proxy,
// headers, method and body, and the callbacks that fill t.
TransferLists setUpTransfer(CURL* e, const ClientOptions& opts, CURLSH* share, const Request& req,
                            const std::string& method, const URL& url, Transfer& t, char (&errbuf)[CURL_ERROR_SIZE]) {
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (opts.insecure_skip_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((opts.connect_timeout + opts.tls_timeout).count()));
  auto whole = req.timeout.count() > 0 ? req.timeout : opts.timeout;
  if (whole.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(whole.count()));
  if (!opts.keep_alive) {
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  } else if (req.once) {
    // Only a reused connection is ever resent on.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (opts.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opts.max_redirects));
  }
  if (opts.http1_only) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (share) curl_easy_setopt(e, CURLOPT_SHARE, share);
  if (opts.cookie_jar) curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // engine on, nothing read from disk
  if (!opts.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());
  // Loopback, pinned hosts and clients told so never go through a proxy;
  // other hosts follow the environment (http_proxy, https_proxy, no_proxy).
  curl_slist* resolve = nullptr;
  bool pinned = false;
  for (const auto& entry : opts.resolve) {
    resolve = curl_slist_append(resolve, entry.c_str());
    if (base::EqualFoldASCII(entry.substr(0, entry.find(':')), url.Hostname())) pinned = true;
  }
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  if (opts.no_proxy || pinned || IsLoopbackHost(url.Hostname())) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (opts.idle_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idle_timeout.count()));
  }
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

  curl_slist* hdrs = nullptr;
  bool has_ct = false;
  for (const auto& [k, v] : req.headers) {
    if (base::EqualFoldASCII(k, "Content-Type")) has_ct = true;
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    hdrs = curl_slist_append(hdrs, line.c_str());
  }
  // No implicit form content type and no 100-continue round trip.
  if (!has_ct) hdrs = curl_slist_append(hdrs, "Content-Type:");
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);

  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  return {resolve, hdrs};
}

// Drives the transfer ourselves so cancellation and the header timeout are
// noticed within a few milliseconds, not at the progress callback's pace.
// tcp_up is set when the TCP connection stood.
CURLcode performTransfer(CURLM* multi, CURL* e, const ClientOptions& opts, bool tls, Transfer& t,
                         char (&errbuf)[CURL_ERROR_SIZE], std::optional<SteadyClock::time_point>& tcp_up) {
  CURLcode rc = CURLE_OK;
  bool finished = false;
  // Name lookup and TCP connect have their own limit; the TLS handshake
  // gets its own from the moment the TCP connection stands. curl's connect
  // limit covers both and only backs these up.
  const auto started = SteadyClock::now();
  auto checkConnectLimits = [&] {
    if (t.request_sent) return false;
    if (!tcp_up && tcpConnected(t)) tcp_up = SteadyClock::now();
    const auto now = SteadyClock::now();
    if (!tcp_up) {
      if (opts.connect_timeout.count() > 0 && now - started >= opts.connect_timeout) {
        t.abort = Transfer::Abort::kConnectTimeout;
        return true;
      }
    } else if (tls && opts.tls_timeout.count() > 0 && now - *tcp_up >= opts.tls_timeout) {
      t.abort = Transfer::Abort::kTLSTimeout;
      return true;
    }
    return false;
  };
  curl_multi_add_handle(multi, e);
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof(errbuf), "%s", curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == e) {
        rc = m->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (t.ShouldAbort() || checkConnectLimits()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 10, nullptr);
  }
  curl_multi_remove_handle(multi, e);
  return rc;
}

// What the finished transfer tells beside the answer it filled in.
struct TransferInfo {
  long os_errno = 0;
  curl_off_t connected_at = 0;
};

// Reads the status, the final address and the connection facts of the
// finished transfer.
TransferInfo readTransferInfo(CURL* e, Response& resp) {
  TransferInfo info;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &info.os_errno);
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &info.connected_at);
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  char* eff = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
  if (eff) resp.effective_url = eff;
  resp.status = static_cast<int>(status);
  return info;
}

auto failWrapped(const std::string& prefix, const base::Error& cause) { return base::Fail(labelled(prefix, cause)); }

// The answer of a finished transfer, or its failure told by kind and phase.
base::Result<Response> transferAnswer(const base::Context& ctx, const std::string& prefix, const URL& url,
                                      const ClientOptions& opts, bool tls, const Transfer& t, CURLcode rc,
                                      const TransferInfo& info, const char* errbuf,
                                      const std::optional<SteadyClock::time_point>& tcp_up, Response resp) {
  auto failWrap = [&](const base::Error& cause) { return failWrapped(prefix, cause); };
  // A refusal is told by its status, whatever its size: a non-2xx answer
  // over the cap comes back with the body cut at the cap.
  if (t.truncated && rc == CURLE_WRITE_ERROR) rc = CURLE_OK;
  if (t.too_large && resp.status >= 100 && (resp.status < 200 || resp.status > 299)) return resp;
  if (t.too_large) return failWrap(ErrBodyTooLarge());
  if (t.abort == Transfer::Abort::kContext) return failWrap(ctx.Err());
  auto transportFail = [&](TransportFailure f, TransportPhase phase, std::string text, std::string detail) {
    TransportError te{f, phase, std::move(detail)};
    te.said = prefix + ": " + text;
    return base::Fail(labelled(prefix, base::Error::WithPayload(base::ErrorKind::kUnavailable, text, std::move(te))));
  };
  switch (t.abort) {
    case Transfer::Abort::kHeaderTimeout:
      return transportFail(TransportFailure::kTimeout, TransportPhase::kAwaitingHeaders,
                           "timeout awaiting response headers", "response header timeout");
    case Transfer::Abort::kConnectTimeout:
      return transportFail(TransportFailure::kTimeout, TransportPhase::kConnecting,
                           "dial tcp " + url.HostPort() + ": i/o timeout", "connect timeout");
    case Transfer::Abort::kTLSTimeout:
      return transportFail(TransportFailure::kTimeout, TransportPhase::kHandshake, "TLS handshake timeout",
                           "TLS handshake timeout");
    default:
      break;
  }
  if (rc != CURLE_OK) {
    if (ctx.Done()) return failWrap(ctx.Err());
    TransportPhase phase = t.headers_done   ? TransportPhase::kReadingBody
                           : t.request_sent ? TransportPhase::kAwaitingHeaders
                           : (info.connected_at > 0 || tcp_up)
                               ? (tls ? TransportPhase::kHandshake : TransportPhase::kAwaitingHeaders)
                               : TransportPhase::kConnecting;
    auto [te, text] = describeFailure(rc, info.os_errno, errbuf, url, opts, phase);
    te.said = prefix + ": " + text;
    return base::Fail(labelled(prefix, base::Error::WithPayload(base::ErrorKind::kUnavailable, text, std::move(te))));
  }
  return resp;
}

}  // namespace

struct HttpClient::Impl {
  ClientOptions opts;
  // Made with the first transfer (libcurl is loaded then, not at start);
  // std::call_once orders its making before every use, outside the locks.
  std::once_flag shareOnce;
  std::atomic<CURLSH*> share{nullptr};

  // TLS sessions are shared so fresh easy handles still resume them; the
  // cookie engine only when the client keeps a jar.
  CURLSH* Share() {
    std::call_once(shareOnce, [this] {
      CURLSH* sh = curl_share_init();
      if (!sh) return;
      curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Impl::lockCb);
      curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Impl::unlockCb);
      curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      if (opts.cookie_jar) curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
      share = sh;
    });
    return share;
  }
  // Serialise libcurl's shared TLS sessions and cookies, one per kind of data.
  base::Mutex share_mu[CURL_LOCK_DATA_LAST];

  base::Mutex mu;
  base::CondVar slot_cv;
  std::vector<std::unique_ptr<Slot>> idle QV_GUARDED_BY(mu);
  uint64_t generation QV_GUARDED_BY(mu) = 0;
  std::map<std::string, int> in_use QV_GUARDED_BY(mu);  // per host:port, when max_conns_per_host > 0

  // libcurl takes a share lock in one callback and gives it back in
  // another, which the analysis cannot pair.
  static void lockCb(CURL*, curl_lock_data data, curl_lock_access, void* ud) QV_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Impl*>(ud)->share_mu[data].Lock();
  }
  static void unlockCb(CURL*, curl_lock_data data, void* ud) QV_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Impl*>(ud)->share_mu[data].Unlock();
  }

  // An idle slot that last spoke to the host, else any idle one, else a
  // new one. Slots idle past the idle limit are closed on the way. Without
  // keep-alive slots are reused too: every exchange then opens its own
  // connection and closes it at the end, so only the handle carries over,
  // which spares its set-up and tear-down on every request.
  std::unique_ptr<Slot> TakeSlot(const std::string& host) {
    std::vector<std::unique_ptr<Slot>> expired;  // closed outside the lock
    {
      base::MutexLock lk(mu);
      DropExpired(expired);
      if (!idle.empty()) {
        auto it = std::find_if(idle.rbegin(), idle.rend(), [&](const auto& s) { return s->host == host; });
        auto pick = it != idle.rend() ? std::prev(it.base()) : std::prev(idle.end());
        auto s = std::move(*pick);
        idle.erase(pick);
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    s->multi = curl_multi_init();
    if (!s->multi) return nullptr;
    base::MutexLock lk(mu);
    s->generation = generation;
    return s;
  }

  void ReturnSlot(std::unique_ptr<Slot> s, const std::string& host) {
    std::vector<std::unique_ptr<Slot>> expired;
    base::MutexLock lk(mu);
    DropExpired(expired);
    size_t cap = opts.max_idle_conns > 0 ? static_cast<size_t>(opts.max_idle_conns) : 16;
    if (s->generation != generation || idle.size() >= cap) return;
    if (opts.max_idle_per_host > 0) {
      auto same = std::count_if(idle.begin(), idle.end(), [&](const auto& i) { return i->host == host; });
      if (same >= opts.max_idle_per_host) return;
    }
    s->host = host;
    s->idle_since = SteadyClock::now();
    idle.push_back(std::move(s));
  }

  // Moves the slots idle longer than the idle limit out of the pool (mu held).
  void DropExpired(std::vector<std::unique_ptr<Slot>>& out) QV_REQUIRES(mu) {
    if (opts.idle_timeout.count() <= 0) return;
    const auto oldest = SteadyClock::now() - opts.idle_timeout;
    for (auto it = idle.begin(); it != idle.end();) {
      if ((*it)->idle_since < oldest) {
        out.push_back(std::move(*it));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Waits (cancellably) for a connection slot of the host.
  base::Status AcquireHost(const base::Context& ctx, const std::string& key) {
    if (opts.max_conns_per_host <= 0) return base::Ok();
    base::MutexLock lk(mu);
    while (in_use[key] >= opts.max_conns_per_host) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      slot_cv.WaitFor(mu, std::chrono::milliseconds(10));
    }
    ++in_use[key];
    return base::Ok();
  }
  void ReleaseHost(const std::string& key) {
    if (opts.max_conns_per_host <= 0) return;
    {
      base::MutexLock lk(mu);
      if (--in_use[key] <= 0) in_use.erase(key);
    }
    slot_cv.NotifyAll();
  }
};

void WarmUpTransport() { (void)curlapi::Get(); }

HttpClient::HttpClient(ClientOptions opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {
  impl_->opts = opts_;
}

HttpClient::~HttpClient() {
  {
    base::MutexLock lk(impl_->mu);
    impl_->idle.clear();  // handles go before the share they use
  }
  if (CURLSH* sh = impl_->share.load()) curl_share_cleanup(sh);
}

void HttpClient::ResetTransport() {
  std::vector<std::unique_ptr<Slot>> drop;
  {
    base::MutexLock lk(impl_->mu);
    ++impl_->generation;
    drop.swap(impl_->idle);
  }
}

std::vector<std::string> HttpClient::Cookies() {
  std::vector<std::string> out;
  // No share yet: no transfer has run, so no cookie was kept.
  CURLSH* sh = impl_->share.load();
  if (!sh || !opts_.cookie_jar) return out;
  CURL* e = curl_easy_init();
  if (!e) return out;
  curl_easy_setopt(e, CURLOPT_SHARE, sh);  // the share's cookies become this handle's
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
    for (curl_slist* p = list; p; p = p->next) out.emplace_back(p->data);
    curl_slist_free_all(list);
  }
  curl_easy_cleanup(e);
  return out;
}

base::Result<Response> HttpClient::Do(const base::Context& ctx, const Request& req) {
  const std::string method = base::ToUpperASCII(req.method.empty() ? "GET" : req.method);
  const std::string prefix = methodTitle(method) + " " + base::Quote(req.url);
  auto fail = [&](base::ErrorKind kind, std::string reason) {
    return base::Fail(labelled(prefix, base::Error::New(kind, std::move(reason))));
  };
  auto failWrap = [&](const base::Error& cause) { return failWrapped(prefix, cause); };

  if (ctx.Done()) return failWrap(ctx.Err());
  URL url = ParseURL(req.url).value_or(URL{});
  url.host = base::ToLowerASCII(url.host);
  if (url.scheme != "http" && url.scheme != "https") {
    return fail(base::ErrorKind::kInvalidInput,
                url.scheme.empty() ? "invalid URL" : "unsupported protocol scheme " + base::Quote(url.scheme));
  }
  const std::string host_key = url.scheme + "://" + url.HostPort();

  if (auto st = impl_->AcquireHost(ctx, host_key); !st) return failWrap(st.error());
  struct HostRelease {
    Impl* im;
    const std::string& key;
    ~HostRelease() { im->ReleaseHost(key); }
  } host_release{impl_.get(), host_key};

  std::unique_ptr<Slot> slot = impl_->TakeSlot(host_key);
  EasyHandle easy;
  if (!slot || !easy.e) return fail(base::ErrorKind::kInternal, "cannot create transfer");
  CURL* e = easy.e;

  Response resp;
  Transfer t;
  t.ctx = &ctx;
  t.max_body = req.max_body;
  t.truncate = req.truncate_body;
  t.resp = &resp;
  if (req.on_body) {
    resp.status = 0;
    t.sink = &req.on_body;
  }
  t.header_timeout = opts_.response_header_timeout;
  char errbuf[CURL_ERROR_SIZE] = {};
  TransferLists lists = setUpTransfer(e, opts_, impl_->Share(), req, method, url, t, errbuf);

  const bool tls = url.scheme == "https";
  std::optional<SteadyClock::time_point> tcp_up;
  CURLcode rc = performTransfer(slot->multi, e, opts_, tls, t, errbuf, tcp_up);
  curl_slist_free_all(lists.hdrs);
  curl_easy_setopt(e, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(lists.resolve);

  const TransferInfo info = readTransferInfo(e, resp);

  // An aborted or failed exchange leaves its connection unusable; curl
  // closes it, and the slot keeps the healthy ones.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  impl_->ReturnSlot(std::move(slot), host_key);

  return transferAnswer(ctx, prefix, url, opts_, tls, t, rc, info, errbuf, tcp_up, std::move(resp));
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      base::AppendPercentByte(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      base::AppendPercentByte(out, c);
    }
  }
  return out;
}

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::vector<std::pair<std::string, std::string>> sorted = fields;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace qv::net
