/*
 * Runs authenticated exchanges with SUNAT's SIRE API and, on top of them, the download of a
 * proposal. Download requests a ticket, polls it until a file is listed, optionally falls back to
 * an earlier ticket, then fetches the ZIP. These steps are GETs through getWithRetries, while
 * sendOnce serves requests that must report their status and may be writes. Both ask the token
 * provider for a token before each send and allow one forced refresh per call. The HTTP client is
 * the state shared under a lock, since ResetTransport may swap it while requests run.
 */
#include "sunat/sire_client.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "net/http_date.h"
#include "records/records.h"
#include "sunat/http_status_error.h"
#include "sunat/sire_internal.h"

namespace qv::sunat {

using namespace std::chrono_literals;

namespace {

std::shared_ptr<net::HttpClient> newSIREHTTPClient(std::chrono::milliseconds timeout) {
  net::ClientOptions opts;
  opts.timeout = timeout;
  opts.keep_alive = true;
  return std::make_shared<net::HttpClient>(opts);
}

constexpr std::string_view kWriteAnswerLost =
    "SUNAT no respondió y la operación pudo haber llegado a SUNAT; consulte su estado antes de repetirla";

// A transport failure once the request could have left: its answer, not
// the request, may be what was lost.
bool answerLost(const base::Error& e) {
  // An error that did not come from the transport gives null here and counts as not lost. While
  // connecting or in the handshake the request has not left yet, so repeating it is harmless; any
  // other phase leaves its outcome unknown.
  const net::TransportError* te = net::AsTransportError(e);
  return te && te->phase != net::TransportPhase::kConnecting && te->phase != net::TransportPhase::kHandshake;
}

// Statuses worth another try of the same GET. Any other one, such as 404 or 501, ends
// getWithRetries at once.
bool transientStatus(int s) { return s == 408 || s == 425 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504; }

}  // namespace

// The HTTP client is built from the parameter and not from timeout_, because httpClient_ is
// declared first and so is initialized before it. timeout_ is kept for the clients that
// ResetTransport builds later.
ProposalClient::ProposalClient(std::shared_ptr<TokenProvider> tokens, std::chrono::milliseconds timeout,
                               std::string baseURL, std::shared_ptr<base::Clock> clock)
    : httpClient_(newSIREHTTPClient(timeout)),
      timeout_(timeout),
      tokenProvider_(std::move(tokens)),
      baseURL_(std::move(baseURL)),
      clock_(clock ? std::move(clock) : base::SystemClock()) {
  // url() joins base and path by plain concatenation, so trailing slashes are dropped here and
  // each path must bring its own leading one.
  baseURL_ = std::string(base::TrimRight(baseURL_, '/'));
}

void ProposalClient::ResetTransport() {
  std::shared_ptr<net::HttpClient> old;
  {
    // Only the swap happens under the lock; the old client is reset after its release, so callers
    // of currentHTTPClient don't wait for connections to close.
    base::WriterLock lk(clientMu_);
    old = std::move(httpClient_);
    httpClient_ = newSIREHTTPClient(timeout_);
  }
  if (old) old->ResetTransport();
}

// Returns a shared owner rather than a reference: the lock is released before the request starts,
// and the client stays alive for that request even if ResetTransport replaces it meanwhile.
std::shared_ptr<net::HttpClient> ProposalClient::currentHTTPClient() const {
  base::ReaderLock lk(clientMu_);
  return httpClient_;
}

std::string ProposalClient::url(std::string_view path) const { return baseURL_ + std::string(path); }

base::Status ProposalClient::waitForRetry(const base::Context& ctx, std::chrono::nanoseconds d) {
  if (!clock_->Sleep(ctx, d)) {
    // The sleep may be cut short while the context reports no error yet; ErrCanceled then stands
    // in, so an interrupted wait is never taken for a success.
    base::Error e = ctx.Err();
    return base::Fail(e.ok() ? base::ErrCanceled() : e);
  }
  return base::Ok();
}

base::Result<std::string> ProposalClient::getWithRetries(const base::Context& ctx, const std::string& endpoint,
                                                         int maxAttempts) {
  if (maxAttempts < 1) maxAttempts = 1;
  // Without a Retry-After the waits run 4, 8, 16 and 30 seconds (32 capped), so five attempts
  // spend up to 58 seconds waiting.
  std::chrono::seconds delay = 4s;
  // Declared outside both loops: one refresh is allowed for the whole call, not one per attempt.
  bool refreshed = false;
  base::Error last;
  for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
    // The inner loop exists for the 401 case: after a refresh the GET is sent again without using
    // up an attempt. Every other outcome returns or breaks out to the wait below.
    for (;;) {
      auto token = tokenProvider_->GetValidToken(ctx);
      if (!token) return base::Fail(wrapf(token.error(), "obteniendo token SUNAT"));
      net::Request req;
      req.method = "GET";
      req.url = endpoint;
      req.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "*/*"}, {"Content-Type", "application/json"}};
      req.max_body = kFileAnswerLimit;
      auto resp = currentHTTPClient()->Do(ctx, req);
      if (!resp) {
        // An answer over the size limit would be just as long next time.
        if (resp.error().Is(net::ErrBodyTooLarge())) return base::Fail(resp.error());
        // Transport failures are retried whatever their phase, since repeating a GET changes
        // nothing at SUNAT. The error is kept in case this was the last attempt.
        last = ExplainFailure(resp.error());
        break;
      }
      if (resp->status == 200) return std::move(resp->body);
      if (resp->status == 401 && !refreshed) {
        // The rejected token is named so that the provider can discard that one before it is asked
        // for another. A second 401 skips this block and fails below as a non-transient status.
        tokenProvider_->InvalidateToken(*token);
        auto fresh = tokenProvider_->ForceRefresh(ctx);
        if (!fresh) return base::Fail(wrapf(fresh.error(), "renovando token SIRE"));
        refreshed = true;
        continue;
      }
      base::Error statusErr = NewHTTPStatusError(resp->status, resp->body);
      if (!transientStatus(resp->status)) return base::Fail(statusErr);
      // SIRE's Retry-After is read in whole seconds only; a date leaves the delay alone.
      auto ra = std::chrono::duration_cast<std::chrono::seconds>(
          net::ParseRetryAfter(resp->Header("Retry-After"), clock_->Now(), net::RetryAfterForms::kSecondsOnly));
      // A positive Retry-After replaces the current delay even above the 30 second cap, which
      // applies only to the next doubling: 60 is waited in full, then followed by 30.
      if (ra > 0s) delay = ra;
      last = statusErr;
      break;
    }
    if (attempt == maxAttempts) break;
    // A wait that would outlast the caller's time ends here with SUNAT's
    // own answer, not as a time-out it was not.
    if (auto deadline = ctx.Deadline(); deadline && base::Context::Clock::now() + delay >= *deadline) break;
    QV_TRY(waitForRetry(ctx, delay));
    delay = std::min<std::chrono::seconds>(delay * 2, 30s);
  }
  return base::Fail(wrapf(last, "SUNAT SIRE falló tras " + std::to_string(maxAttempts) + " intentos"));
}

base::Result<net::Response> ProposalClient::sendOnce(const base::Context& ctx, std::string_view method,
                                                     const std::string& endpoint,
                                                     std::optional<std::string_view> payload,
                                                     const net::Headers& headers, size_t limit, bool failWhenLonger) {
  // A write goes out exactly once: an answer lost after it was sent is a
  // failure that says the operation may have been done.
  const bool write = method != "GET" && method != "HEAD";
  bool refreshed = false;
  for (;;) {
    auto token = tokenProvider_->GetValidToken(ctx);
    if (!token) return base::Fail(wrapf(token.error(), "obteniendo token SUNAT"));
    net::Request req;
    req.method = std::string(method);
    // Tells the HTTP client too that a write must not be repeated.
    req.once = write;
    req.url = endpoint;
    if (payload) req.body = std::string(*payload);
    req.headers = {{"Authorization", "Bearer " + *token}};
    for (const auto& [name, value] : headers) {
      std::string key = canonicalHeaderKey(name);
      // A caller's header replaces one of the same name whatever its case, the bearer
      // Authorization included; if the caller repeats a name, the last value stays.
      std::erase_if(req.headers, [&](const auto& h) { return base::EqualFoldASCII(h.first, key); });
      req.headers.emplace_back(key, value);
    }
    // Small answers are cut rather than refused, so that the status of a
    // write that SUNAT took is never lost.
    req.max_body = failWhenLonger ? limit : std::max(limit, kLargeAnswerLimit);
    auto resp = currentHTTPClient()->Do(ctx, req);
    if (!resp) {
      // Only a write needs this warning. A lost answer to a GET, or a write that never left, is
      // reported as an ordinary failure.
      if (write && answerLost(resp.error()))
        return base::Fail(base::Explain(base::Wrap(resp.error(), kWriteAnswerLost), std::string(kWriteAnswerLost)));
      return base::Fail(ExplainFailure(resp.error()));
    }
    // A 401 means that SUNAT refused the request, so sending it again with a new token does not
    // repeat a write that took effect. A second 401 is returned to the caller as an answer.
    if (resp->status == 401 && !refreshed) {
      tokenProvider_->InvalidateToken(*token);
      auto fresh = tokenProvider_->ForceRefresh(ctx);
      if (!fresh) return base::Fail(wrapf(fresh.error(), "renovando token SIRE"));
      refreshed = true;
      continue;
    }
    // For a small request, a 3 MiB answer is read whole and then cut to 1 MiB here. For a large
    // one the client's own limit is the same, so there is nothing left to cut.
    if (resp->body.size() > limit) resp->body.resize(limit);
    return resp;
  }
}

base::Result<net::Response> ProposalClient::doSIRERequest(const base::Context& ctx, std::string_view method,
                                                          const std::string& endpoint,
                                                          std::optional<std::string_view> payload,
                                                          const net::Headers& headers) {
  return sendOnce(ctx, method, endpoint, payload, headers, kSmallAnswerLimit, false);
}

base::Result<net::Response> ProposalClient::doSIRELargeRequest(const base::Context& ctx, std::string_view method,
                                                               const std::string& endpoint,
                                                               std::optional<std::string_view> payload,
                                                               const net::Headers& headers) {
  return sendOnce(ctx, method, endpoint, payload, headers, kLargeAnswerLimit, true);
}

base::Result<std::string> ProposalClient::requestTicket(const base::Context& ctx, std::string_view path) {
  auto body = getWithRetries(ctx, url(path), 5);
  if (!body) return base::Fail(wrapf(body.error(), "solicitando ticket de propuesta"));
  auto j = base::ParseJSON(*body);
  if (!j) return base::Fail(wrapf(j.error(), "leyendo ticket de SUNAT"));
  std::string ticket = findStringField(*j, "numTicket");
  // An empty number must not leave this method: findTicket reads it as a search for any finished
  // ticket and not for this one.
  if (ticket.empty()) {
    return base::Fail(base::Explain(
        base::Error::New(base::ErrorKind::kInternal, "SUNAT no devolvió numTicket"),
        "SUNAT respondió sin el número de ticket de la solicitud; revise sus tickets antes de volver a pedirla"));
  }
  return ticket;
}

// Works in two ways. With a ticket number it returns that ticket in whatever state it is; without
// one it returns the first listed ticket of process 10 that has a downloadable file, in the order
// SUNAT lists them.
base::Result<ProposalTicket> ProposalClient::findTicket(const base::Context& ctx, std::string_view period,
                                                        std::string_view ticketNumber, std::string_view bookCode) {
  // The period is both ends of the range, and only the first page of 50 tickets is examined.
  Query q{{"perIni", std::string(period)}, {"perFin", std::string(period)}, {"page", "1"}, {"perPage", "50"}};
  if (!ticketNumber.empty()) q["numTicket"] = std::string(ticketNumber);
  if (!bookCode.empty()) {
    q["codLibro"] = std::string(bookCode);
    q["codOrigenEnvio"] = "2";
  }
  auto body = getWithRetries(ctx, url(kTicketListPath) + "?" + encodeQuery(q), 2);
  if (!body) return base::Fail(wrapf(body.error(), "consultando estado del ticket"));
  auto tickets = parseTicketList(*body);
  if (!tickets) return base::Fail(wrapf(tickets.error(), "leyendo estado del ticket"));
  for (auto& t : *tickets) {
    if (!ticketNumber.empty()) {
      if (t.Number == ticketNumber) return std::move(t);
    } else if (t.ProcessCode == "10" && !downloadableFile(t.Files).Name.empty()) {
      return std::move(t);
    }
  }
  return base::Fail(base::ErrorKind::kUnavailable, "SUNAT no devolvió información del ticket");
}

// Polls until the ticket offers a file, reaches a state that is not a running one, or the polls
// run out. A failed lookup uses up a poll but does not end the wait unless the context has ended.
base::Result<ProposalTicket> ProposalClient::waitForReport(const base::Context& ctx, const ProposalDefinition& def,
                                                           std::string_view period, std::string_view ticketNumber) {
  std::string lastStatus;
  for (int poll = 1; poll <= def.pollAttempts; ++poll) {
    auto t = findTicket(ctx, period, ticketNumber, "");
    if (t) {
      lastStatus = t->StatusCode;
      // The file is looked for before the status, so a ticket that has one is accepted whatever
      // its code.
      if (!downloadableFile(t->Files).Name.empty()) return std::move(*t);
      std::string_view code = base::TrimSpace(t->StatusCode);
      // A blank code counts as running, because the ticket may be listed before its state is
      // filled in.
      bool running = code.empty() || code == "00" || code == "01" || code == "02" || code == "05";
      if (!running) {
        return base::Fail(base::ErrorKind::kUnavailable, "SUNAT terminó el ticket " + std::string(ticketNumber) +
                                                             " en estado " + t->StatusCode + " sin generar archivo");
      }
    } else if (ctx.Done()) {
      return base::Fail(ctx.Err());
    }
    // No wait follows the last poll: three polls make two waits of 2 seconds.
    if (poll < def.pollAttempts) {
      QV_TRY(waitForRetry(ctx, 2s));
    }
  }
  return base::Fail(base::ErrorKind::kUnavailable, "SUNAT no terminó de generar la propuesta (ticket " +
                                                       std::string(ticketNumber) + ", estado " + lastStatus + ")");
}

base::Result<ProposalTicket> ProposalClient::latestFinishedTicket(const base::Context& ctx,
                                                                  const ProposalDefinition& def,
                                                                  std::string_view period) {
  // The empty number selects findTicket's search by book, which accepts only tickets with a file.
  return findTicket(ctx, period, "", def.bookCode);
}

base::Result<std::string> ProposalClient::downloadArchive(const base::Context& ctx, const ProposalDefinition& def,
                                                          std::string_view period, const ProposalTicket& ticket,
                                                          const ReportFile& file) {
  // The file's type is taken from Type, then from Typo, and is "00" when both are empty.
  std::string type = !file.Type.empty() ? file.Type : (!file.Typo.empty() ? file.Typo : "00");
  std::string process(base::TrimSpace(ticket.ProcessCode));
  if (process.empty()) process = "10";
  Query q{{"nomArchivoReporte", file.Name},       {"codTipoArchivoReporte", type}, {"codLibro", def.bookCode},
          {"perTributario", std::string(period)}, {"codProceso", process},         {"numTicket", ticket.Number}};
  auto body = getWithRetries(ctx, url(kReportArchivePath) + "?" + encodeQuery(q), 5);
  if (!body) return base::Fail(wrapf(body.error(), "descargando ZIP de propuesta " + def.book));
  // A 200 alone does not prove that the file came, so the body is checked before it is handed on
  // as an archive.
  if (!isZipContent(*body))
    return base::Fail(base::ErrorKind::kUnavailable, "SUNAT respondió sin un archivo ZIP válido");
  return std::move(*body);
}

base::Result<ProposalDownload> ProposalClient::Download(const base::Context& ctx, std::string_view book,
                                                        std::string_view period, bool reuseExisting) {
  QV_ASSIGN_OR_RETURN(auto def, proposalDefinitionFor(book, period));
  QV_ASSIGN_OR_RETURN(auto ticketNumber, requestTicket(ctx, def.ticketPath));
  bool reused = false;
  auto ticket = waitForReport(ctx, def, period, ticketNumber);
  if (!ticket) {
    // The fallback covers only a failed wait; when the ticket request itself fails, Download has
    // already returned.
    if (!reuseExisting) return base::Fail(ticket.error());
    auto earlier = latestFinishedTicket(ctx, def, period);
    if (!earlier) {
      return base::Fail(
          wrapf(earlier.error(), ticket.error().message() + "; tampoco se encontró una propuesta anterior"));
    }
    ticket = std::move(earlier);
    reused = true;
  }
  // Both ways of getting the ticket require a named downloadable file, so the result here is not
  // empty.
  ReportFile file = downloadableFile(ticket->Files);
  QV_ASSIGN_OR_RETURN(auto content, downloadArchive(ctx, def, period, *ticket, file));
  ProposalDownload out;
  out.Book = def.book;
  out.Period = std::string(period);
  // For a reused proposal this is the earlier ticket's number, not that of the ticket just
  // requested.
  out.Ticket = ticket->Number;
  out.FileName = safeBaseName(file.Name, "propuesta-" + def.book + "-" + std::string(period) + ".zip");
  out.Content = std::move(content);
  out.Reused = reused;
  // Trimming removes the joining space when date or time is missing; when both are, the text
  // becomes empty and the ticket's start time is used.
  out.Generated = std::string(base::TrimSpace(ticket->Detail.LoadDate + " " + ticket->Detail.LoadTime));
  if (out.Generated.empty()) out.Generated = ticket->StartedAt;
  return out;
}

}  // namespace qv::sunat
