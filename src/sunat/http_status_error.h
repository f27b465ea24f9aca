#pragma once
// SUNAT's answers that are not a success, as an error payload.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::sunat {

// The payload of a SUNAT answer that is not a success. It rides in a
// base::Error (Error::WithPayload) so any later wrap keeps it reachable.
struct HTTPStatusError {
  int64_t StatusCode = 0;
  std::string Body;  // trimmed
  std::chrono::milliseconds RetryAfter{0};

  // "SUNAT respondio HTTP %d: %s"
  std::string Message() const;
};

// An error carrying an HTTPStatusError, explained for a person
// (FailureSentence); the body is trimmed here.
base::Error NewHTTPStatusError(int status, std::string_view body,
                               std::chrono::milliseconds retry_after = std::chrono::milliseconds{0});

// The first HTTPStatusError along err's chain of causes, or nullptr.
const HTTPStatusError* AsHTTPStatusError(const base::Error& err);

// What a SUNAT answer that is not a success means: the one reading of its
// status and of SUNAT's error codes that every sentence about it rests on.
enum class StatusMeaning {
  kMissing,      // 404, or the error code 301: SUNAT has no such thing
  kNotAdmitted,  // 400, 422, or the error code 302: SUNAT refused the query as asked
  kCredentials,  // 401: the credentials were refused
  kForbidden,    // 403
  kThrottled,    // 429
  kUnavailable,  // 408 and 5xx: SUNAT cannot serve now
  kOther,
};
StatusMeaning MeaningOf(int status, std::string_view body);

// SUNAT's own message in an error answer's body (its "msg", "mensaje",
// "error_description", ... member) when it is a sentence that may be shown:
// no secret, no JSON, no bare code; cut at 300 bytes. Empty otherwise.
std::string OwnMessage(std::string_view body);

// The sentence a person reads for a SUNAT answer that is not a success in
// an operation of the register or the account: SUNAT's own message when
// its answer has one (unless SUNAT is down, whose pages are not meant for
// people), else what happened and what to do.
std::string FailureSentence(int status, std::string_view body);

// Sentences of failures to reach SUNAT at all.
inline constexpr std::string_view kUnreachableSentence =
    "No se pudo conectar con SUNAT; intente nuevamente en unos minutos";
inline constexpr std::string_view kTooSlowSentence = "SUNAT no respondió a tiempo; intente nuevamente en unos minutos";

// err, a failure of an exchange with SUNAT, with the sentence a person
// reads for it: the answer's (an HTTPStatusError along the chain), or that
// SUNAT could not be reached or did not answer in time. An error that
// already has a sentence, or tells of a cancellation, is returned as is.
base::Error ExplainFailure(const base::Error& err);
// A failure made from SUNAT's answer with our own message (its status and
// body in the text for the log), explained as FailureSentence.
base::Error NewStatusFailure(std::string message, int status, std::string_view body);

}  // namespace qv::sunat
