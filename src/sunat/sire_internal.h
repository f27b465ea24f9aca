#pragma once
// Pieces shared by the SIRE client's source files (and their tests): the
// book table, SUNAT's mass-process ticket list, and the small text and JSON
// helpers every SIRE operation uses. Not for use outside the sunat module.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "net/http_client.h"
#include "sunat/http_status_error.h"
#include "sunat/sire_records.h"

namespace qv::sunat {

// Fixed facts of one register book.
struct ProposalDefinition {
  ProposalBook book;
  std::string bookCode;
  std::string ticketPath;  // asks SUNAT to prepare the proposal export
  int pollAttempts = 0;    // polls of the prepared report
};

// One report file of a mass-process ticket.
struct ReportFile {
  std::string Name;  // nomArchivoReporte
  std::string Type;  // codTipoArchivoReporte
  std::string Typo;  // codTipoAchivoReporte (SUNAT's second spelling)
};

struct TicketDetail {
  std::string LoadDate;                  // fecCargaImportacion
  std::string LoadTime;                  // horaCargaImportacion
  std::optional<int64_t> InformedCount;  // cntCPInformados
  std::optional<int64_t> ErrorCount;     // cntCPError
};

// One mass process of SUNAT's ticket list.
struct ProposalTicket {
  std::string Number;             // numTicket
  std::string ProcessCode;        // codProceso
  std::string StatusCode;         // codEstadoProceso
  std::string Status;             // desEstadoProceso
  std::string StartedAt;          // fecInicioProceso
  std::vector<ReportFile> Files;  // archivoReporte
  TicketDetail Detail;            // detalleTicket
};

// Query parameters: one value per key, encoded with the keys in ascending
// byte order.
using Query = std::map<std::string, std::string>;

inline constexpr std::string_view kSIREPathPrefix = "/v1/contribuyente/migeigv/libros";
inline constexpr std::string_view kTicketListPath =
    "/v1/contribuyente/migeigv/libros/rvierce/gestionprocesosmasivos/web/masivo/consultaestadotickets";
inline constexpr std::string_view kReportArchivePath =
    "/v1/contribuyente/migeigv/libros/rvierce/gestionprocesosmasivos/web/masivo/archivoreporte";

// Answer size limits.
inline constexpr size_t kSmallAnswerLimit = size_t(1) << 20;   // doSIRERequest
inline constexpr size_t kLargeAnswerLimit = size_t(64) << 20;  // doSIRELargeRequest
inline constexpr size_t kFileAnswerLimit = size_t(256) << 20;  // getWithRetries
inline constexpr size_t kTUSChunkSize = size_t(4) << 20;

// "phrase: cause" with the cause kept reachable; the phrase is taken
// literally (values inside it may hold anything).
base::Error wrapf(const base::Error& cause, std::string_view phrase);

// base::kPeriodFormatMessage / "tipo de propuesta inválido; use RCE o RVIE".
base::Result<ProposalDefinition> proposalDefinitionFor(std::string_view book, std::string_view period);

// Decodes SUNAT's ticket list ("registros"); member names in any letter case.
base::Result<std::vector<ProposalTicket>> parseTicketList(std::string_view body);

// The file to download among a ticket's report files; Name is empty when none.
ReportFile downloadableFile(const std::vector<ReportFile>& files);

// Depth-first search for a text member named name (any letter case).
std::string findStringField(const base::Json& v, std::string_view name);

// SUNAT's answer for a message: trimmed, cut to 300 bytes plus "…".
std::string limitedMessage(std::string_view body);

// A valid JSON text for any answer: {"ok":true} when empty, the trimmed
// text when it is JSON, {"message": text} otherwise.
std::string normalizeJSONRaw(std::string_view body);

// True when text is one complete JSON value.
bool isValidJSON(std::string_view text);

std::string encodeQuery(const Query& q);

// At least 4 bytes beginning with "PK".
bool isZipContent(std::string_view content);

// A name from SUNAT made fit for a file name (base::SafeBaseName), else the
// fallback made so, else "archivo".
std::string safeBaseName(std::string_view name, std::string_view fallback);

// "upload-offset" -> "Upload-Offset".
std::string canonicalHeaderKey(std::string_view key);

// --- resumable uploads ---

// "key base64(value),key base64(value)" in the order of keys.
std::string uploadMetadata(const std::map<std::string, std::string>& meta, const std::vector<std::string>& keys);

// The upload address from a creation's "Location", refused unless it has
// the receiver's scheme, host and port.
base::Result<std::string> resolveSameOrigin(std::string_view receiver, std::string_view location);

// A ticket whose processing has ended at SUNAT.
bool ticketTerminal(const ProposalTicket& t);

// Ticket numbers compared as whole numbers: shorter is smaller, then bytes.
bool ticketNumberLess(std::string_view a, std::string_view b);

// --- period status ---

std::string classifySIREPeriod(std::string_view description);
std::string firstJSONText(const base::Json& obj, const std::vector<std::string_view>& names);
base::Result<std::vector<SIREPeriodStatus>> parseSIREPeriodStatuses(std::string_view body, std::string_view book,
                                                                    std::string_view bookCode,
                                                                    std::string_view sourceURL, base::SysTime at);

// --- file answers ---

std::string firstStringInMap(const base::Json& m, const std::vector<std::string_view>& keys);
base::Result<SIREDirectFile> decodeSIREFileResponse(std::string_view body, std::string_view fallbackName,
                                                    std::string_view fallbackMime);

}  // namespace qv::sunat
