#pragma once
// The client of SUNAT's SIRE API, through which the electronic registers
// (sales RVIE, purchases RCE) are worked: proposal downloads, resumable
// uploads, period status, register operations, reports, export tickets and
// RCE post-adjustments.
//
// The client keeps no SIRE state: every operation asks the token provider
// for a bearer token, talks to SUNAT and returns a value. Only read-only
// queries are retried; writes are sent once (with one token refresh on
// 401), because a repeated write may take effect twice at SUNAT. Every wait
// goes through the injected clock and ends with the caller's context.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "net/http_client.h"
#include "sunat/sire_records.h"
#include "sunat/token_provider.h"

namespace qv::sunat {

struct ProposalDefinition;
struct ProposalTicket;
struct ReportFile;

// Text-to-text tables of options, metadata and extra query parameters.
using TextTable = std::map<std::string, std::string>;

// The upload operations answer SUNAT's result, or an error. An upload that
// failed once its file was at SUNAT (a rejection, a cancellation while
// waiting for the ticket) carries the result it reached as the error's
// payload; UploadResultOf gives that result whatever the outcome (empty
// when the file never reached SUNAT).
SIREUploadResult UploadResultOf(const base::Result<SIREUploadResult>& upload);

class ProposalClient {
 public:
  // Time limits of one HTTP exchange.
  static constexpr std::chrono::seconds kWorkspaceTimeout{300};
  static constexpr std::chrono::seconds kStatusCheckTimeout{25};

  // baseURL: the SIRE API's origin (net::Host::kSunatSIRE); clock null means
  // the system clock.
  ProposalClient(std::shared_ptr<TokenProvider> tokens, std::chrono::milliseconds timeout, std::string baseURL = {},
                 std::shared_ptr<base::Clock> clock = nullptr);
  ProposalClient(const ProposalClient&) = delete;
  ProposalClient& operator=(const ProposalClient&) = delete;

  const std::string& BaseURL() const { return baseURL_; }

  // Installs a fresh HTTP client and drops the old one's idle connections;
  // requests in flight finish on their own.
  void ResetTransport();

  // ---- proposals ----
  base::Result<ProposalDownload> Download(const base::Context& ctx, std::string_view book, std::string_view period,
                                          bool reuseExisting);

  // ---- resumable uploads ----
  base::Result<SIREUploadResult> UploadTUSStage(const base::Context& ctx, std::string_view targetStage,
                                                std::string_view book, std::string_view ruc, std::string_view period,
                                                std::string_view processCode, std::string_view correlativo,
                                                std::string_view zipName, std::string_view txtName,
                                                const std::string& content, const TextTable& extraMeta);
  base::Result<SIREUploadResult> UploadReplacement(const base::Context& ctx, std::string_view book,
                                                   std::string_view ruc, std::string_view period,
                                                   std::string_view zipName, std::string_view txtName,
                                                   const std::string& content);
  base::Result<SIREUploadResult> UploadAdjustment(const base::Context& ctx, std::string_view book, std::string_view ruc,
                                                  std::string_view period, std::string_view zipName,
                                                  std::string_view txtName, const std::string& content);

  // ---- period status ----
  // At most attempts tries (a person waiting at the screen asks for fewer).
  base::Result<SIREPeriodStatus> PeriodStatus(const base::Context& ctx, std::string_view book, std::string_view period,
                                              int attempts = 5);

  // ---- register operations ----
  base::Result<SIRERegistrationResult> AcceptProposal(const base::Context& ctx, std::string_view book,
                                                      std::string_view period, const TextTable& options);
  base::Result<SIRERegistrationResult> RegisterPreliminary(const base::Context& ctx, std::string_view book,
                                                           std::string_view period);
  base::Result<SIRERegistrationResult> RegisterRVIEPreliminary(const base::Context& ctx, std::string_view period);
  base::Result<SIRERegistrationResult> RegisterRCEPreliminary(const base::Context& ctx, std::string_view period);
  base::Result<std::string> DeletePreliminaryInElaboration(const base::Context& ctx, std::string_view book,
                                                           std::string_view period, std::string_view indEliminar);
  base::Result<std::string> ListRegisteredPreliminaries(const base::Context& ctx, std::string_view perIni,
                                                        std::string_view perFin, int page, int perPage);
  base::Result<std::string> DeleteRegisteredPreliminary(const base::Context& ctx, std::string_view book,
                                                        std::string_view period, std::string_view id,
                                                        std::string_view codTipoRegistro);
  base::Result<std::string> QueryTickets(const base::Context& ctx, std::string_view perIni, std::string_view perFin,
                                         std::string_view numTicket, std::string_view codLibro,
                                         std::string_view codOrigenEnvio, int page, int perPage);
  base::Result<std::string> ExcludeRVIEVoucher(const base::Context& ctx, std::string_view period,
                                               std::string_view codCar, std::string_view codSituacion);
  base::Result<std::string> DeleteProposalVouchers(const base::Context& ctx, std::string_view book,
                                                   std::string_view period, const std::vector<SIREVoucherRef>& refs);
  base::Result<std::string> DeletePreliminaryVouchers(const base::Context& ctx, std::string_view book,
                                                      std::string_view period, const std::vector<SIREVoucherRef>& refs);
  base::Result<std::string> DeleteNoDomPreliminaryVouchersRCE(const base::Context& ctx, std::string_view period,
                                                              const std::vector<SIREVoucherRef>& refs);
  base::Result<std::string> BulkExchangeRateRVIE(const base::Context& ctx, std::string_view period,
                                                 const std::vector<SIREExchangeRateMassItem>& items);
  base::Result<std::string> SingleExchangeRateRVIE(const base::Context& ctx, std::string_view period,
                                                   const SIREExchangeRateSingleItem& item);
  base::Result<std::string> QueryExchangeRateSummaryRCE(const base::Context& ctx, std::string_view period);
  base::Result<std::string> UpdateFV0621RCE(const base::Context& ctx, std::string_view period,
                                            std::string_view fieldType, double value);
  base::Result<std::string> QueryFV0621RCE(const base::Context& ctx, std::string_view period);

  // ---- reports and export tickets ----
  base::Result<SIREDirectFile> DownloadSummary(const base::Context& ctx, std::string_view book, std::string_view period,
                                               std::string_view codTipoResumen, std::string_view codTipoArchivo);
  base::Result<std::string> QueryInconsistencySummary(const base::Context& ctx, std::string_view book,
                                                      std::string_view period, std::string_view codTipoResumen);
  base::Result<std::string> RequestExportTicket(const base::Context& ctx, std::string_view book,
                                                std::string_view period, std::string_view reportKind,
                                                const TextTable& extraParams);
  base::Result<SIREDirectFile> DownloadTicketFile(const base::Context& ctx, std::string_view book,
                                                  std::string_view period, std::string_view ticketNumber,
                                                  std::string_view nomArchivoReporte,
                                                  std::string_view codTipoArchivoReporte, std::string_view codProceso);
  base::Result<SIREDirectFile> DownloadCasillasReport(const base::Context& ctx, std::string_view period,
                                                      std::string_view tipoReporte, std::string_view tipoDescarga);
  base::Result<SIREDirectFile> DownloadCasillaInconsistencies(const base::Context& ctx, std::string_view period,
                                                              std::string_view numCas, std::string_view tipoDescarga,
                                                              int cntLimite);
  base::Result<SIREDirectFile> DownloadConstanciaRecepcion(const base::Context& ctx, std::string_view book,
                                                           std::string_view nomArchivo);
  base::Result<SIREDirectFile> DownloadComplianceReport(const base::Context& ctx, std::string_view book,
                                                        std::string_view period);
  base::Result<SIREDirectFile> DownloadStatisticalReport(const base::Context& ctx, std::string_view book,
                                                         std::string_view ruc, std::string_view period,
                                                         std::string_view codTipoReporte,
                                                         std::string_view codTipoArchivo, const TextTable& extraParams);
  base::Result<SIREDirectFile> DownloadExportersReport(const base::Context& ctx, std::string_view period,
                                                       std::string_view codRegistroLibro);
  base::Result<SIREDirectFile> DownloadRCEPeriodInconsistencyFile(const base::Context& ctx, std::string_view nomArchivo,
                                                                  std::string_view codTipoArchivoReporte);

  // ---- RCE post-adjustments ----
  base::Result<std::string> ListRCEAdjustments(const base::Context& ctx, std::string_view period, int page,
                                               int perPage);
  base::Result<std::string> RegisterRCEAdjustment(const base::Context& ctx, std::string_view period,
                                                  std::string_view subType, std::string_view numAjustePosterior,
                                                  std::string_view numTicket, std::string_view codOrigenEnvio,
                                                  std::string_view codFase);
  base::Result<std::string> DeleteRCEAdjustmentVouchers(const base::Context& ctx, std::string_view period,
                                                        std::string_view subType, std::string_view indOrNumAjuste,
                                                        std::string_view codAjustePosterior,
                                                        const std::vector<SIREAdjustmentVoucherRef>& items);
  base::Result<SIREDirectFile> DownloadRCEAdjustment(const base::Context& ctx, std::string_view period,
                                                     std::string_view subType, std::string_view codTipoArchivo,
                                                     std::string_view indAjustePosteriorPle);
  base::Result<std::string> RequestRVIEAdjustmentDownloadTicket(const base::Context& ctx, std::string_view period,
                                                                std::string_view codProceso,
                                                                std::string_view codTipoArchivo);
  base::Result<SIREUploadResult> UploadAdjustmentExtended(const base::Context& ctx, std::string_view book,
                                                          std::string_view ruc, std::string_view period,
                                                          std::string_view adjustmentType, std::string_view pleRegime,
                                                          std::string_view correlativo, std::string_view zipName,
                                                          std::string_view txtName, const std::string& content);

  // ---- shared request routines (for the SIRE client's own files) ----

  std::shared_ptr<net::HttpClient> currentHTTPClient() const;
  // Authenticated GET, retried on transient statuses; the body of a 200.
  base::Result<std::string> getWithRetries(const base::Context& ctx, const std::string& endpoint, int maxAttempts);
  // One authenticated request with one token refresh on 401; the answer
  // whatever its status, its body cut at 1 MiB.
  base::Result<net::Response> doSIRERequest(const base::Context& ctx, std::string_view method,
                                            const std::string& endpoint, std::optional<std::string_view> payload,
                                            const net::Headers& headers);
  // The same with answers up to 64 MiB; a longer one is an error rather
  // than a silently shortened file.
  base::Result<net::Response> doSIRELargeRequest(const base::Context& ctx, std::string_view method,
                                                 const std::string& endpoint, std::optional<std::string_view> payload,
                                                 const net::Headers& headers);
  base::Result<std::string> requestTicket(const base::Context& ctx, std::string_view path);
  base::Result<ProposalTicket> findTicket(const base::Context& ctx, std::string_view period,
                                          std::string_view ticketNumber, std::string_view bookCode);
  // Waits d through the clock; the context's error when it ends first.
  base::Status waitForRetry(const base::Context& ctx, std::chrono::nanoseconds d);

 private:
  base::Result<net::Response> sendOnce(const base::Context& ctx, std::string_view method, const std::string& endpoint,
                                       std::optional<std::string_view> payload, const net::Headers& headers,
                                       size_t limit, bool failWhenLonger);
  base::Result<ProposalTicket> waitForReport(const base::Context& ctx, const ProposalDefinition& def,
                                             std::string_view period, std::string_view ticketNumber);
  base::Result<ProposalTicket> latestFinishedTicket(const base::Context& ctx, const ProposalDefinition& def,
                                                    std::string_view period);
  base::Result<std::string> downloadArchive(const base::Context& ctx, const ProposalDefinition& def,
                                            std::string_view period, const ProposalTicket& ticket,
                                            const ReportFile& file);

  // Uploads.
  struct UploadPlan;
  base::Result<SIREUploadResult> runUpload(const base::Context& ctx, const UploadPlan& plan);
  base::Result<std::string> createTUSUpload(const base::Context& ctx, const std::string& receiver, size_t length,
                                            const std::string& metadata);
  base::Status patchTUSUpload(const base::Context& ctx, const std::string& uploadURL, const std::string& content);
  base::Result<std::vector<ProposalTicket>> listBookTickets(const base::Context& ctx, std::string_view period,
                                                            std::string_view bookCode);
  base::Result<ProposalTicket> latestTicketForProcess(const base::Context& ctx, std::string_view period,
                                                      std::string_view bookCode, std::string_view processCode,
                                                      const std::vector<std::string>& before);

  // Register operations, reports and adjustments.
  struct Operation;
  base::Result<net::Response> sendOperation(const base::Context& ctx, const Operation& op);
  base::Result<std::string> runJSONOperation(const base::Context& ctx, const Operation& op);
  base::Result<SIRERegistrationResult> runRegistration(const base::Context& ctx, const Operation& op,
                                                       std::string_view book, std::string_view period,
                                                       bool requireJSON);

  std::string url(std::string_view path) const;

  mutable base::SharedMutex clientMu_;
  std::shared_ptr<net::HttpClient> httpClient_ QV_GUARDED_BY(clientMu_);
  std::chrono::milliseconds timeout_;
  std::shared_ptr<TokenProvider> tokenProvider_;
  std::string baseURL_;
  std::shared_ptr<base::Clock> clock_;
};

// The caller's input of the two deletions of a preliminary, checked as
// DeletePreliminaryInElaboration and DeleteRegisteredPreliminary check it,
// without asking SUNAT: an InputError when it is refused.
base::Status CheckPreliminaryInElaborationDeletion(std::string_view book, std::string_view period,
                                                   std::string_view indEliminar);
base::Status CheckRegisteredPreliminaryDeletion(std::string_view book, std::string_view period, std::string_view id);

// The caller's input of the register operations, checked as the operations
// themselves check it, without asking SUNAT: an InputError when refused.
base::Status CheckVoucherExclusion(std::string_view period, std::string_view codCar);
enum class VoucherDeletion { kProposal, kPreliminary, kNoDomPreliminary };
base::Status CheckVoucherDeletion(VoucherDeletion from, std::string_view book, std::string_view period,
                                  const std::vector<SIREVoucherRef>& refs);
base::Status CheckBulkExchangeRate(std::string_view period, const std::vector<SIREExchangeRateMassItem>& items);
base::Status CheckSingleExchangeRate(std::string_view period, const SIREExchangeRateSingleItem& item);
base::Status CheckFV0621Update(std::string_view period, std::string_view fieldType, double value);

}  // namespace qv::sunat
