/*
 * Sends authorized requests to SUNAT's voucher API and sorts the outcomes into files, final errors
 * and errors worth repeating. A request takes a token from the provider and the current HTTP
 * client, and its answer is then judged by status and, for a 200, by whether the body is an error
 * page. ParseJsonResponse turns a good body into a file, and IsTransientDownloadError tells from
 * an error whether another attempt makes sense. Threads share the HTTP client, swapped under
 * clientMu_, and the atomic jitter counter.
 */
#include "sunat/sunat_client.h"

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/member_reader.h"
#include "base/strings.h"
#include "base/text.h"
#include "net/http_date.h"
#include "sunat/inspect.h"
#include "sunat/voucher_format.h"

namespace qv::sunat {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

constexpr std::string_view kHTMLPage200 = "SUNAT devolvió mensaje HTML de error temporal con código 200";

// An answer body must never carry the bearer token it was asked with into
// an error text.
std::string Redact(std::string body, const std::string& token) {
  // The check keeps an empty search text away from ReplaceAll.
  if (!token.empty()) body = base::ReplaceAll(std::move(body), token, "[token]");
  return body;
}

// The retry loop and IsTransientDownloadError both ask here, so a status added to the list changes
// both decisions.
bool RetryableStatus(int64_t s) {
  return s == 408 || s == 425 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
}

// Reads a text member: absent and null are "", other non-texts fail.
bool TextMember(const base::Json& j, const char* key, std::string& out, std::string& err) {
  auto st = base::ReadMember(j, key, out);
  if (!st) err = st.error().message();
  return st.has_value();
}

// Absent members stay empty and do not fail, so {} decodes well; ParseJsonResponse decides what
// the emptiness means.
base::Result<ApiResponseCpe> DecodeApiResponse(const base::Json& j) {
  if (!j.is_object()) return base::Fail(base::ErrorKind::kUnavailable, "se esperaba un objeto JSON");
  ApiResponseCpe r;
  std::string err;
  if (!TextMember(j, "nomArchivo", r.NomArchivo, err) || !TextMember(j, "valArchivo", r.ValArchivo, err) ||
      !TextMember(j, "msgRespuesta", r.MsgRespuesta, err)) {
    return base::Fail(base::ErrorKind::kUnavailable, err);
  }
  // The response code is read but not used; SUNAT writes it as text or number.
  if (auto it = j.find("codRespuesta"); it != j.end() && !it->is_null()) {
    // ParseJsonResponse compares this text with "301", so a numeric 301 has to become the same
    // three characters as the text form.
    r.CodRespuesta = it->is_string() ? it->get<std::string>() : it->dump();
  }
  return r;
}

}  // namespace

SunatClient::SunatClient(std::shared_ptr<TokenProvider> tokens, SunatClientOptions opts)
    : timeout_(opts.timeout <= std::chrono::milliseconds::zero() ? kDefaultTimeout : opts.timeout),
      tokenProvider_(std::move(tokens)),
      clock_(opts.clock ? std::move(opts.clock) : base::SystemClock()),
      jitterSeq_(opts.jitter_seed) {
  // Removing the trailing slash keeps a double slash out of the addresses built on this base.
  baseURL_ = std::string(base::TrimRight(opts.origin, '/')) + "/v1/contribuyente";
  // Built in the body because newHTTPClient reads timeout_. Members are initialized in declaration
  // order and httpClient_ is declared before timeout_, so the initializer list would read it too
  // early.
  httpClient_ = newHTTPClient();
}

std::shared_ptr<net::HttpClient> SunatClient::newHTTPClient() const {
  net::ClientOptions o;
  // These stage limits sit inside the overall one: 8 + 10 + 15 = 33 s, just under the default of
  // 35 s. A shorter timeout_ can end a request before a stage reaches its own limit.
  o.connect_timeout = 8s;
  o.tls_timeout = 10s;
  o.response_header_timeout = 15s;
  o.timeout = timeout_;
  o.keep_alive = false;
  o.max_conns_per_host = 6;
  o.http1_only = true;
  // A redirect therefore arrives as an ordinary status; a 302 is neither 200 nor retryable and
  // ends as an HTTPStatusError.
  o.follow_redirects = false;
  o.user_agent = std::string(kBrowserUserAgent);
  return std::make_shared<net::HttpClient>(o);
}

std::shared_ptr<net::HttpClient> SunatClient::currentHTTPClient() const {
  // The lock covers just the copy of the pointer. The caller's copy keeps the client alive through
  // a long request, while ResetTransport can swap the member without waiting for it.
  base::ReaderLock lk(clientMu_);
  return httpClient_;
}

void SunatClient::ResetTransport() {
  // Built before the lock is taken, so readers are held up for no more than the pointer exchange.
  auto fresh = newHTTPClient();
  std::shared_ptr<net::HttpClient> old;
  {
    base::WriterLock lk(clientMu_);
    old = std::exchange(httpClient_, std::move(fresh));
  }
  // Outside the lock; requests still running keep the old client alive.
  old->ResetTransport();
}

// Resets the connections of the installed client and leaves it in place, whereas
// SunatClient::ResetTransport replaces it.
void SunatClient::CloseIdleConnections() { currentHTTPClient()->ResetTransport(); }

net::Request SunatClient::buildRequest(std::string_view method, const std::string& url,
                                       const std::string& token) const {
  net::Request req;
  req.method = std::string(method);
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + token},
                 {"Accept", "*/*"},
                 {"Cache-Control", "no-cache"},
                 {"User-Agent", std::string(kBrowserUserAgent)}};
  // A 64 MiB file grows by a third in Base64, to about 85.3 MiB, which fits under the 96 MiB
  // limit. A body over it gives an error the retry loop treats as final.
  req.max_body = kMaxCPEAnswerBytes;
  return req;
}

base::Result<net::Response> SunatClient::DoRequestOnce(const base::Context& ctx, std::string_view method,
                                                       const std::string& url) {
  auto token = tokenProvider_->GetValidToken(ctx);
  if (!token) return base::Fail(base::Wrap(token.error(), "error obteniendo token SUNAT"));
  auto resp = currentHTTPClient()->Do(ctx, buildRequest(method, url, *token));
  if (!resp) return base::Fail(resp.error());
  if (resp->status == 200) {
    if (IsHTMLErrorPage(resp->body)) return base::Fail(base::ErrorKind::kUnavailable, std::string(kHTMLPage200));
    return resp;
  }
  // The token is removed before the body enters the error. The current time is passed along
  // because Retry-After may be a date as well as a number of seconds.
  return base::Fail(NewHTTPStatusError(resp->status, Redact(std::move(resp->body), *token),
                                       net::ParseRetryAfter(resp->Header("Retry-After"), clock_->Now())));
}

// Makes at most five attempts with four waits between them. The waits add up to 7.9 s before
// jitter (600 + 1100 + 2100 + 4100 ms), on top of the time the requests take. Token errors, 401
// and statuses outside RetryableStatus end the loop at once.
base::Result<net::Response> SunatClient::DoRequestWithRetries(const base::Context& ctx, std::string_view method,
                                                              const std::string& url) {
  base::Error lastErr;
  // Stays 0 when no attempt got an HTTP answer. It is not cleared by a transport failure, so a 503
  // followed by failed connections is still reported as 503.
  int lastStatus = 0;
  for (int n = 1; n <= kMaxRetries; ++n) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    // Asked for again on each attempt, so a token renewed during the wait is used by the next
    // request.
    auto token = tokenProvider_->GetValidToken(ctx);
    if (!token) return base::Fail(base::Wrap(token.error(), "error obteniendo token SUNAT"));
    auto resp = currentHTTPClient()->Do(ctx, buildRequest(method, url, *token));
    if (!resp) {
      // An oversized answer will not shrink on another attempt.
      if (resp.error().Is(net::ErrBodyTooLarge())) return base::Fail(resp.error());
      lastErr = resp.error();
    } else {
      lastStatus = resp->status;
      if (resp->status == 401) return base::Fail(NewHTTPStatusError(401, Redact(std::move(resp->body), *token)));
      if (resp->status == 200) {
        if (!IsHTMLErrorPage(resp->body)) return resp;
        lastErr = base::Error::New(base::ErrorKind::kUnavailable, std::string(kHTMLPage200));
      } else if (RetryableStatus(resp->status)) {
        lastErr = NewHTTPStatusError(resp->status, Redact(std::move(resp->body), *token));
      } else {
        return base::Fail(NewHTTPStatusError(resp->status, Redact(std::move(resp->body), *token)));
      }
    }
    // Leaves before the wait, since no attempt would follow it.
    if (n == kMaxRetries) break;
    QV_TRY(WaitForRetry(*clock_, ctx, CalculateBackoff(n)));
  }
  return base::Fail(base::Wrap(lastErr, "fallo tras " + std::to_string(kMaxRetries) + " reintentos (ultimo status " +
                                            std::to_string(lastStatus) + ")"));
}

std::chrono::milliseconds SunatClient::CalculateBackoff(int attempt) {
  int64_t base_ms = 500;
  // Stopping at the cap keeps a large attempt number from overflowing: the steps are 500, 1000,
  // 2000, 4000, 8000, then 16000 cut to 12000.
  for (int i = 1; i < attempt && base_ms < 12000; ++i) base_ms *= 2;
  if (base_ms > 12000) base_ms = 12000;
  // fetch_add returns the old value, so 137 is added again to get this call's own number. From
  // seed 0 the jitters run 137, 274, 11 (411 % 400), making the first wait 737 ms. As 137 and 400
  // share no factor, 400 calls in a row spread over all 400 values. Relaxed order is enough
  // because the counter guards no other data.
  uint64_t seq = jitterSeq_.fetch_add(137, std::memory_order_relaxed) + 137;
  return std::chrono::milliseconds(base_ms + 100 + static_cast<int64_t>(seq % 400));
}

// The new token is not kept here; later requests get theirs from the provider.
base::Status SunatClient::RefreshToken(const base::Context& ctx) {
  auto t = tokenProvider_->ForceRefresh(ctx);
  if (!t) return base::Fail(base::Wrap(t.error(), "renovando token SUNAT"));
  return base::Ok();
}

base::Status WaitForRetry(base::Clock& clock, const base::Context& ctx, std::chrono::nanoseconds delay) {
  // Checked before sleeping, so an ended context gives its error even when the delay is zero.
  if (ctx.Done()) return base::Fail(ctx.Err());
  if (!clock.Sleep(ctx, delay)) return base::Fail(ctx.Err());
  return base::Ok();
}

// A function-local static is built once, on first use and thread-safely, so callers compare
// against one shared error. The three functions below work the same way.
const base::Error& ErrCredentialsRefused() {
  static const base::Error e = base::Error::Sentinel(
      base::ErrorKind::kUnauthorized, "SUNAT rechazó las credenciales SOL de la empresa; no se vuelven a enviar");
  return e;
}

const base::Error& ErrNotAtSunat() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kNotFound, "SUNAT no tiene el documento de este comprobante");
  return e;
}

const base::Error& ErrNoDescription() {
  static const base::Error e =
      base::Error::Sentinel(base::ErrorKind::kNotFound, "SUNAT no devolvió descripción para el comprobante");
  return e;
}

const base::Error& ErrNoCDR() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kNotFound, "comprobante sin CDR en SUNAT");
  return e;
}

// The order of the checks is the rule, since one error can match several of them. A missing CDR is
// final before all else, and a cut-off answer is retried even if the context has ended too.
bool IsTransientDownloadError(const base::Error& err) {
  if (err.ok()) return false;
  if (err.Is(ErrNoCDR())) return false;
  const net::TransportError* te = net::AsTransportError(err);
  // An answer cut short is worth another attempt wherever it was cut.
  if (te && te->failure == net::TransportFailure::kEarlyEOF) return true;
  if (err.Is(base::ErrDeadlineExceeded())) return true;
  // Stands before the status and transport checks so that a cancelled download is not started
  // again because of the failure the cancelling caused.
  if (err.Is(base::ErrCanceled())) return false;
  // SUNAT's status decides before anything its body says.
  if (const HTTPStatusError* h = AsHTTPStatusError(err)) return RetryableStatus(h->StatusCode);
  if (te) {
    switch (te->failure) {
      case net::TransportFailure::kConnect:
      case net::TransportFailure::kTimeout:
      case net::TransportFailure::kReset:
      case net::TransportFailure::kEarlyEOF:
        return true;
      case net::TransportFailure::kResolve:
        return false;
      // These two kinds cover both passing and lasting faults, so the flag set on the error
      // decides.
      case net::TransportFailure::kTLS:
      case net::TransportFailure::kOther:
        return te->Retryable;
    }
  }
  // Errors with neither status nor transport failure end here, among them the 200 error page and
  // undecodable Base64, both marked unavailable and so retried.
  switch (err.kind()) {
    case base::ErrorKind::kUnavailable:
    case base::ErrorKind::kDeadline:
      return true;
    default:
      return false;
  }
}

// Looks at the first 512 bytes, or fewer if the body is shorter. Two of the markers are phrases,
// not tags, so a plain-text notice is recognized as well. The markers must be written in lower
// case to match.
bool IsHTMLErrorPage(std::string_view body) {
  std::string head = base::ToLowerASCII(body.substr(0, 512));
  for (std::string_view m : {"<!doctype html", "<html", "ha ocurrido un error", "servicio no disponible"}) {
    if (head.find(m) != std::string::npos) return true;
  }
  return false;
}

// Accepts a single object or a list, of which the first element alone is used. A file takes
// precedence over a message when both are present, and an answer with neither is reported as not
// found.
base::Result<records::DownloadedFile> ParseJsonResponse(std::string_view body) {
  base::Error firstErr;
  std::optional<ApiResponseCpe> api;
  auto parsed = base::ParseJSON(body);
  if (!parsed) {
    firstErr = parsed.error();
  } else {
    auto one = DecodeApiResponse(*parsed);
    if (one) {
      api = std::move(*one);
    } else {
      // Kept even when the list is tried next, so if its first element fails too, the error tells
      // about the outer value.
      firstErr = one.error();
      if (parsed->is_array() && !parsed->empty()) {
        if (auto first = DecodeApiResponse((*parsed)[0])) api = std::move(*first);
      }
    }
  }
  if (!api) return base::Fail(base::Wrap(firstErr, base::ErrorKind::kUnavailable, "la respuesta no es un JSON válido"));

  if (!api->ValArchivo.empty()) {
    auto bytes = base::Base64Decode(api->ValArchivo, {.skipLineBreaks = true});
    if (!bytes) {
      return base::Fail(
          base::Wrap(bytes.error(), base::ErrorKind::kUnavailable, "error decodificando base64 de valArchivo"));
    }
    records::DownloadedFile f;
    f.FileName = base::SafeBaseName(api->NomArchivo);
    f.Content = std::move(*bytes);
    // Decided by the decoded bytes, not by the extension in SUNAT's file name.
    f.IsZip = IsZipContent(f.Content);
    return f;
  }
  if (!api->MsgRespuesta.empty()) {
    // SUNAT's own words, read here where they arrive: its code 301 or its
    // "no se encontró" mean it has no such document.
    const std::string said = "SUNAT reportó mensaje: " + api->MsgRespuesta;
    const std::string lower = base::ToLowerUTF8(api->MsgRespuesta);
    // The cut stem matches "no se encontró" as well as "no se encontraron".
    if (base::TrimSpace(api->CodRespuesta) == "301" || lower.find("no se encontr") != std::string::npos)
      return base::Fail(base::Explain(base::WrapKeep(ErrNotAtSunat(), said), said));
    // Other messages count as refused input, a kind IsTransientDownloadError does not retry.
    return base::Fail(base::Explain(base::Error::New(base::ErrorKind::kInvalidInput, said), said));
  }
  return base::Fail(base::ErrorKind::kNotFound, "la respuesta de SUNAT no contiene valArchivo");
}

}  // namespace qv::sunat
