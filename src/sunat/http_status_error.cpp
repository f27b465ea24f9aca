/*
 * Turns a refused or failed exchange with SUNAT into an error that carries two texts: a message
 * for the log and a Spanish sentence for a person. MeaningOf reduces status and body to one
 * StatusMeaning, and FailureSentence picks the sentence from it, preferring the text OwnMessage
 * finds in the body unless SUNAT is down. NewHTTPStatusError and NewStatusFailure attach the
 * sentence as they build the error; ExplainFailure adds one later to an error that came without.
 * Nothing is kept between calls.
 */
#include "sunat/http_status_error.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/strings.h"
#include "base/text.h"
#include "net/http_client.h"

namespace qv::sunat {

std::string HTTPStatusError::Message() const {
  return "SUNAT respondio HTTP " + std::to_string(StatusCode) + ": " + Body;
}

base::Error NewHTTPStatusError(int status, std::string_view body, std::chrono::milliseconds retry_after) {
  HTTPStatusError e;
  e.StatusCode = status;
  e.Body = std::string(base::TrimSpace(body));
  // A negative wait is raised to zero, so readers of RetryAfter need not test for it.
  e.RetryAfter = retry_after < std::chrono::milliseconds::zero() ? std::chrono::milliseconds::zero() : retry_after;
  // Both texts are taken from e before the return statement moves it into the payload.
  std::string msg = e.Message();
  std::string sentence = FailureSentence(status, e.Body);
  return base::Explain(base::Error::WithPayload(net::KindOfStatus(status), std::move(msg), std::move(e)),
                       std::move(sentence));
}

const HTTPStatusError* AsHTTPStatusError(const base::Error& err) { return err.Find<HTTPStatusError>(); }

// The tests run in order and the first match wins, so an error code in the body can outrank the
// status: a 401 whose body has codError "301" is kMissing, not kCredentials.
StatusMeaning MeaningOf(int status, std::string_view body) {
  // Blanks are dropped and letters lowered so that one search finds every spacing: "codError":
  // "301" becomes "coderror":"301". The code must be a quoted string to match.
  std::string compact;
  for (char ch : base::ToLowerASCII(body))
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') compact += ch;
  if (status == 404 || compact.find("\"coderror\":\"301\"") != std::string::npos) return StatusMeaning::kMissing;
  if (status == 400 || status == 422 || compact.find("\"coderror\":\"302\"") != std::string::npos)
    return StatusMeaning::kNotAdmitted;
  if (status == 401) return StatusMeaning::kCredentials;
  if (status == 403) return StatusMeaning::kForbidden;
  if (status == 429) return StatusMeaning::kThrottled;
  if (status >= 500 || status == 408) return StatusMeaning::kUnavailable;
  return StatusMeaning::kOther;
}

namespace {

// A text that may be shown: no secret, no long Base64 run (a token, a file).
bool showable(std::string_view text) {
  // Lowered once, so the marks below must be written in lower case.
  const std::string lower = base::ToLowerASCII(text);
  for (std::string_view m : {"valarchivo", "access_token", "authorization", "bearer ", "client_secret", "clavesol"})
    if (lower.find(m) != std::string::npos) return false;
  size_t run = 0;
  for (unsigned char ch : text) {
    // The ASCII test keeps accented letters out of a run whatever the locale says of them.
    const bool b64 = (ch < 0x80 && std::isalnum(ch)) || ch == '+' || ch == '/' || ch == '=';
    run = b64 ? run + 1 : 0;
    // 79 such characters in a row still pass, the 80th refuses the text; a space or a full stop
    // starts the count again.
    if (run >= 80) return false;
  }
  return true;
}

// SUNAT writes its sentences in Spanish, but some of its gateways answer
// with English stock phrases ("Bad credentials", "Bad Request"); those are
// not shown to an accountant. A text is taken as English when it has one
// of these English words and no letter only Spanish writes nor one of its
// commonest words.
constexpr std::string_view kEnglishWords =
    " the is are was of to and for with not bad failed failure request requests credentials authentication "
    "unauthorized invalid found denied forbidden expired internal server access missing required unavailable "
    "service gateway timeout too many please try again later could cannot wrong ";
// Both lists begin and end with a blank and part their words with one, because hasWordOf searches
// for a word with a blank on each side. A word added without them is not found.
constexpr std::string_view kSpanishWords =
    " de del el la las los en se que por para con sin una su sus al es ha fue y o ";

// Cuts the text into runs of letters and looks each up whole: "Bad credentials" gives " bad ",
// which is in the English list, while "badge" would not match it.
bool hasWordOf(std::string_view text, std::string_view words) {
  const std::string lower = base::ToLowerASCII(text);
  auto letter = [&](size_t i) { return std::isalpha(static_cast<unsigned char>(lower[i])) != 0; };
  for (size_t at = 0; at < lower.size();) {
    while (at < lower.size() && !letter(at)) ++at;
    size_t end = at;
    while (end < lower.size() && letter(end)) ++end;
    if (end > at && words.find(" " + lower.substr(at, end - at) + " ") != std::string_view::npos) return true;
    at = end;
  }
  return false;
}

// "Client authentication failed" is English by two words; "Periodo no valido" has none of the
// English words, so it may be shown even without accents.
bool english(std::string_view text) {
  for (std::string_view mark : {"á", "é", "í", "ó", "ú", "ñ", "Á", "É", "Í", "Ó", "Ú", "Ñ", "¿", "¡"})
    if (text.find(mark) != std::string_view::npos) return false;
  return hasWordOf(text, kEnglishWords) && !hasWordOf(text, kSpanishWords);
}

}  // namespace

std::string OwnMessage(std::string_view body) {
  // With exceptions off, a body that is not JSON, such as an HTML page or an empty one, parses to
  // a discarded value, which is no object.
  auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!j.is_object()) return "";
  // The order of this list decides, not the order in the body: with both "message" and "msg"
  // present, "msg" is tried first.
  for (std::string_view key : {"msg", "mensaje", "message", "desMensaje", "desError", "descripcion", "description",
                               "error_description", "detail"}) {
    // Members are walked one by one because a lookup by name would heed case. Nested objects are
    // not searched.
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!base::EqualFoldASCII(it.key(), key) || !it->is_string()) continue;
      std::string text(base::TrimSpace(it->get_ref<const std::string&>()));
      // A bare word ("invalid_grant", "Unauthorized") is a code, not a sentence.
      if (text.empty() || text.find(' ') == std::string::npos || text.find('{') != std::string::npos ||
          base::ToLowerASCII(text).find("http") != std::string::npos || !showable(text) || english(text))
        continue;
      // The limit counts bytes, and the ellipsis is added on top of it.
      return text.size() > 300 ? base::CutUTF8(text, 300) + "…" : text;
    }
  }
  return "";
}

std::string FailureSentence(int status, std::string_view body) {
  const StatusMeaning meaning = MeaningOf(status, body);
  if (meaning != StatusMeaning::kUnavailable) {
    if (std::string own = OwnMessage(body); !own.empty()) return own;
  }
  // No default branch, so a compiler can warn when a new StatusMeaning lacks its sentence; kOther
  // leaves for the general one below.
  switch (meaning) {
    case StatusMeaning::kMissing:
      return "SUNAT no tiene la información solicitada";
    case StatusMeaning::kNotAdmitted:
      return "SUNAT no admitió la solicitud; revise los datos e intente nuevamente";
    case StatusMeaning::kCredentials:
      return "SUNAT rechazó las credenciales de la empresa; revise el usuario SOL, la clave SOL y la credencial API";
    case StatusMeaning::kForbidden:
      return "SUNAT no autorizó esta operación con las credenciales de la empresa";
    case StatusMeaning::kThrottled:
      return "SUNAT limitó las consultas por un momento; intente nuevamente en unos minutos";
    case StatusMeaning::kUnavailable:
      return "SUNAT no está atendiendo en este momento; intente nuevamente en unos minutos";
    case StatusMeaning::kOther:
      break;
  }
  return "SUNAT no pudo atender la solicitud; intente nuevamente en unos minutos";
}

base::Error ExplainFailure(const base::Error& err) {
  if (err.ok() || !err.sentence().empty() || err.Is(base::ErrCanceled())) return err;
  // The answer is looked for before the transport failure, as its sentence says more.
  if (const HTTPStatusError* h = AsHTTPStatusError(err))
    return base::Explain(err, FailureSentence(static_cast<int>(h->StatusCode), h->Body));
  const net::TransportError* te = net::AsTransportError(err);
  // A timeout is also a TransportError, so it must be told apart before the general test for one.
  if (err.kind() == base::ErrorKind::kDeadline || (te && te->failure == net::TransportFailure::kTimeout))
    return base::Explain(err, std::string(kTooSlowSentence));
  if (te) return base::Explain(err, std::string(kUnreachableSentence));
  return err;
}

// No HTTPStatusError travels in this error, so AsHTTPStatusError finds none and the sentence has
// to be set here, while status and body are at hand.
base::Error NewStatusFailure(std::string message, int status, std::string_view body) {
  return base::Explain(base::Error::New(net::KindOfStatus(status), std::move(message)), FailureSentence(status, body));
}

}  // namespace qv::sunat
