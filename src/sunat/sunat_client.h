#pragma once
// The client of SUNAT's voucher query API ("consultacpe" and its
// "controlcpe" fallback): each voucher's XML, CDR, PDF and description.
//
// Its transport opens one connection per request (no keep-alive), at most
// six per host with further requests waiting, HTTP/1.1 only. Reads are sent
// once or retried up to five times with a fixed back-off; a 401 is never
// retried here (the caller refreshes the token). Every wait goes through
// the injected clock and ends with the caller's context.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "net/http_client.h"
#include "records/records.h"
#include "sunat/http_status_error.h"
#include "sunat/token_provider.h"

namespace qv::sunat {

// Largest answer read from the voucher query API: a 64 MiB document wrapped
// in Base64 inside a JSON answer, with room to spare.
inline constexpr size_t kMaxCPEAnswerBytes = size_t{96} << 20;

// The JSON answer in which SUNAT returns a file.
struct ApiResponseCpe {
  std::string NomArchivo;
  std::string ValArchivo;
  std::string CodRespuesta;
  std::string MsgRespuesta;
};

struct SunatClientOptions {
  // Overall time limit of one request; zero or less becomes 35 s.
  std::chrono::milliseconds timeout{0};
  // Origin of the voucher query API (net::Host::kSunatAPI).
  std::string origin;
  // Clock of the back-off waits; null means the system clock.
  std::shared_ptr<base::Clock> clock;
  // Starting value of the jitter counter (0 in production).
  uint64_t jitter_seed = 0;
};

class SunatClient {
 public:
  static constexpr int kMaxRetries = 5;
  static constexpr std::chrono::milliseconds kDefaultTimeout{35000};

  SunatClient(std::shared_ptr<TokenProvider> tokens, SunatClientOptions opts = {});
  SunatClient(const SunatClient&) = delete;
  SunatClient& operator=(const SunatClient&) = delete;

  // origin + "/v1/contribuyente"
  const std::string& BaseURL() const { return baseURL_; }
  std::chrono::milliseconds Timeout() const { return timeout_; }

  // ---- transport ----
  // Installs a new HTTP client; requests already running finish on the old.
  void ResetTransport();
  void CloseIdleConnections();

  // One attempt. A status other than 200 gives an HTTPStatusError (with
  // RetryAfter from the answer); a 200 error page is an error too.
  base::Result<net::Response> DoRequestOnce(const base::Context& ctx, std::string_view method, const std::string& url);
  // Up to kMaxRetries attempts with back-off for transport failures, error
  // pages and 408/425/429/500/502/503/504.
  base::Result<net::Response> DoRequestWithRetries(const base::Context& ctx, std::string_view method,
                                                   const std::string& url);
  // The wait after attempt n (from 1): 500 ms * 2^(n-1) capped at 12 s,
  // plus 100 ms, plus a jitter in [0, 400) ms from a shared counter.
  std::chrono::milliseconds CalculateBackoff(int attempt);

  // ---- token and access ----
  base::Status RefreshToken(const base::Context& ctx);
  // One attempt on the voucher's XML address: fine when SUNAT answers, or
  // says 404/422 (the token is accepted, there is just no document).
  base::Status ProbeConsultacpe(const base::Context& ctx, const records::Comprobante& c);

  // ---- documents ----
  base::Result<records::DownloadedFile> DownloadXML(const base::Context& ctx, const records::Comprobante& c);
  base::Result<records::DownloadedFile> DownloadXMLFallback(const base::Context& ctx, const records::Comprobante& c);
  base::Status ProbeXMLFallback(const base::Context& ctx, const records::Comprobante& c);
  base::Result<records::DownloadedFile> DownloadPDF(const base::Context& ctx, const records::Comprobante& c);
  base::Result<records::DownloadedFile> DownloadCDR(const base::Context& ctx, const records::Comprobante& c);
  base::Result<records::DescriptionResult> DownloadDescription(const base::Context& ctx, const records::Comprobante& c);

 private:
  std::shared_ptr<net::HttpClient> currentHTTPClient() const;
  std::shared_ptr<net::HttpClient> newHTTPClient() const;
  net::Request buildRequest(std::string_view method, const std::string& url, const std::string& token) const;
  base::Result<records::DownloadedFile> downloadXMLFallback(const base::Context& ctx, const records::Comprobante& c,
                                                            const base::Error& primary);

  mutable base::SharedMutex clientMu_;
  std::shared_ptr<net::HttpClient> httpClient_ QV_GUARDED_BY(clientMu_);
  std::chrono::milliseconds timeout_;
  std::shared_ptr<TokenProvider> tokenProvider_;
  std::string baseURL_;
  std::shared_ptr<base::Clock> clock_;
  std::atomic<uint64_t> jitterSeq_;
};

// Waits delay through clock; the context's error when it ended first.
base::Status WaitForRetry(base::Clock& clock, const base::Context& ctx, std::chrono::nanoseconds delay);

// The missing-CDR answer (404 or 422 on the CDR address); final, so it
// keeps no status error in its chain.
const base::Error& ErrNoCDR();
// SUNAT said, in a successful answer, that it has no such document.
const base::Error& ErrNotAtSunat();
// SUNAT answered the description query with no description.
const base::Error& ErrNoDescription();

// True when the download failure is worth another attempt, told by its
// type alone (transport failure, context, SUNAT's status, kind): an answer
// that arrived damaged is made unavailable where it is read.
bool IsTransientDownloadError(const base::Error& err);

// A file SUNAT returned inside JSON ({"nomArchivo","valArchivo"} or a list
// of them). FileName is reduced to a safe base name.
base::Result<records::DownloadedFile> ParseJsonResponse(std::string_view body);

// The 200 answers that are really SUNAT error pages.
bool IsHTMLErrorPage(std::string_view body);

}  // namespace qv::sunat
