#pragma once
// Records of the SIRE client: what its operations take and return. The SIRE
// workflow embeds their JSON forms in its answers and receipt files, so the
// key order and the "left out when empty" rules are part of the contract.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "records/records.h"

namespace qv::sunat {

// A register book: "RCE" (purchases) or "RVIE" (sales). Operations accept
// any letter case and work with the upper-case form.
using ProposalBook = std::string;
using records::kBookCodeRCE;
using records::kBookCodeRVIE;
using records::kBookRCE;
using records::kBookRVIE;

// The result of a proposal download. No JSON form: the workflow copies the
// fields into its own answer.
struct ProposalDownload {
  ProposalBook Book;
  std::string Period;
  std::string Ticket;
  std::string FileName;  // a safe base name (SUNAT's name stripped of any path)
  std::string Content;   // the ZIP bytes
  bool Reused = false;   // an earlier finished proposal was taken
  std::string Generated;
};

// A file returned by a report or adjustment download.
struct SIREDirectFile {
  std::string FileName;  // a safe base name
  std::string MimeType;
  std::string Content;  // never serialised

  base::Json ToJSON() const;  // {"file_name","mime_type"}
};

// The result of accepting a proposal or registering a preliminary.
struct SIRERegistrationResult {
  ProposalBook Book;
  std::string Period;
  std::string Ticket;       // left out of JSON when empty
  std::string RawResponse;  // always a valid JSON text, embedded as such

  base::Json ToJSON() const;
};

// The result of a resumable upload. Meaningful also beside an error.
struct SIREUploadResult {
  ProposalBook Book;
  std::string Period;
  std::string ProcessCode;
  std::string Ticket;  // left out when empty
  std::string Status;  // left out when empty
  std::optional<int64_t> InformedCount;
  std::optional<int64_t> ErrorCount;
  bool Processing = false;  // always written

  base::Json ToJSON() const;
  bool operator==(const SIREUploadResult&) const = default;
};

// Classifications of a period's state at SUNAT.
inline constexpr std::string_view kPeriodGenerated = "generated";
inline constexpr std::string_view kPeriodNotGenerated = "not_generated";
inline constexpr std::string_view kPeriodUnknown = "unknown";
inline constexpr std::string_view kPeriodNotFound = "not_found";

// Whether a register period has been generated (presented) at SUNAT.
struct SIREPeriodStatus {
  ProposalBook Book;
  std::string BookCode;
  std::string Period;
  std::string Year;
  std::string StatusCode;
  std::string Description;
  bool Presented = false;
  std::string Classification;
  bool Confirmed = false;
  bool Conflict = false;  // left out of JSON when false
  base::SysTime QueriedAt{};
  std::string SourceURL;
  std::string Raw;  // SUNAT's answer body as received; never in JSON

  base::Json ToJSON() const;
};

// One voucher named in a deletion from a proposal or preliminary.
struct SIREVoucherRef {
  std::string CodCar;
  std::string CodTipoCDP;
  std::string NumSerieCDP;
  std::string NumCDP;

  base::Json ToJSON() const;
};

// One row of a bulk RVIE exchange-rate complement.
struct SIREExchangeRateMassItem {
  std::string FecEmision;
  std::string CodMoneda;
  std::string MtoTipoCambio;
  std::string MtoCambioMonedaExt;

  base::Json ToJSON() const;
};

// The exchange-rate complement of one RVIE voucher.
struct SIREExchangeRateSingleItem {
  std::string CodCar;
  std::string CodMoneda;
  std::string MtoTipoCambio;
  std::string MtoCambioMonedaExt;

  base::Json ToJSON() const;
};

// One voucher of an RCE post-adjustment to delete.
struct SIREAdjustmentVoucherRef {
  std::string CodTipoCDP;
  std::string NumSerieCDP;
  std::string NumCDP;
  std::string CodCar;
  std::string ID;
  std::string NumTicket;

  base::Json ToJSON() const;
};

}  // namespace qv::sunat
