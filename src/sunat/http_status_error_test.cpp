/*
 * Checks the two texts of a failed SUNAT answer: the log message, which keeps status and body, and
 * the sentence for a person, which depends on both. The first test follows the payload through
 * wraps, the second runs a table of answers through FailureSentence and NewHTTPStatusError, which
 * must agree.
 */
#include "sunat/http_status_error.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace qv::sunat {
namespace {

using namespace std::chrono_literals;

TEST(HTTPStatusErrorTest, TrimmedBodyAndReachableAlongChain) {
  base::Error e = NewHTTPStatusError(503, "  \r\n Servicio no disponible \n\t", 2s);
  EXPECT_EQ(e.message(), "SUNAT respondio HTTP 503: Servicio no disponible");
  // Two wraps put their context before the message, yet the payload must still be found beneath
  // them.
  base::Error wrapped = base::Wrap(base::Wrap(e, "descargando PDF"), "lote");
  EXPECT_EQ(wrapped.message(), "lote: descargando PDF: SUNAT respondio HTTP 503: Servicio no disponible");
  const HTTPStatusError* h = AsHTTPStatusError(wrapped);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->StatusCode, 503);
  EXPECT_EQ(h->Body, "Servicio no disponible");
  EXPECT_EQ(h->RetryAfter, 2s);
  // Same text as a real one but no payload: the lookup goes by type.
  EXPECT_EQ(AsHTTPStatusError(base::Error::New(base::ErrorKind::kInternal, "SUNAT respondio HTTP 503: x")),
            nullptr);  // never by text
  EXPECT_EQ(AsHTTPStatusError(base::Error()), nullptr);
}

// The sentence a person reads: SUNAT's own message when its answer has a
// sentence, never a body, a code or a gateway's page.
TEST(HTTPStatusErrorTest, SentencesForPeople) {
  // Rows with a fixed sentence show why the body's own text was passed over: "Unauthorized" is a
  // bare word, the 403 text contains "bearer ", and the 503 message is readable but SUNAT is down.
  // The 302 row falls to the general sentence.
  struct Case {
    int status;
    std::string body, sentence;
  } cases[] = {
      {422, R"({"cod": "422", "msg": "No existe propuesta para el periodo 202508", "exc": null})",
       "No existe propuesta para el periodo 202508"},
      {401, R"({"error":"invalid_grant","error_description":"Usuario o clave SOL incorrectos"})",
       "Usuario o clave SOL incorrectos"},
      {401, R"({"error":"invalid_grant"})",
       "SUNAT rechazó las credenciales de la empresa; revise el usuario SOL, la clave SOL y la credencial API"},
      {404, R"({"codError":"301","msg":"Unauthorized"})", "SUNAT no tiene la información solicitada"},
      {400, "<html>Bad Request</html>", "SUNAT no admitió la solicitud; revise los datos e intente nuevamente"},
      {403, R"({"message":"Bearer eyJhbGciOi token expirado"})",
       "SUNAT no autorizó esta operación con las credenciales de la empresa"},
      {429, "", "SUNAT limitó las consultas por un momento; intente nuevamente en unos minutos"},
      {503, R"({"msg":"Servicio no disponible por mantenimiento"})",
       "SUNAT no está atendiendo en este momento; intente nuevamente en unos minutos"},
      {302, "", "SUNAT no pudo atender la solicitud; intente nuevamente en unos minutos"},
      // English stock phrases of SUNAT's gateways are not shown.
      {401, R"({"error":"unauthorized","error_description":"Bad credentials"})",
       "SUNAT rechazó las credenciales de la empresa; revise el usuario SOL, la clave SOL y la credencial API"},
      {400, R"({"message":"Bad Request"})", "SUNAT no admitió la solicitud; revise los datos e intente nuevamente"},
      {401, R"({"error":"invalid_client","error_description":"Client authentication failed"})",
       "SUNAT rechazó las credenciales de la empresa; revise el usuario SOL, la clave SOL y la credencial API"},
      {400, R"({"msg":"Periodo no valido"})", "Periodo no valido"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FailureSentence(c.status, c.body), c.sentence) << c.status << " " << c.body;
    // The sentence must survive a wrap unchanged, while the message gains the context in front.
    const base::Error e = base::Wrap(NewHTTPStatusError(c.status, c.body), "solicitando ticket de propuesta");
    EXPECT_EQ(e.sentence(), c.sentence);
    EXPECT_EQ(e.message(), "solicitando ticket de propuesta: SUNAT respondio HTTP " + std::to_string(c.status) + ": " +
                               std::string(base::TrimSpace(c.body)));
  }
  // The code decides although the status is 200, and the blank after the colon does not hide it.
  EXPECT_EQ(MeaningOf(200, R"({"codError": "302"})"), StatusMeaning::kNotAdmitted);
  // The blank gets this text past the bare-word test; the brace then refuses it.
  EXPECT_EQ(OwnMessage(R"({"msg": "x{y} z"})"), "");
  EXPECT_EQ(OwnMessage(R"({"mensaje": "  Ticket en proceso  "})"), "Ticket en proceso");
}

}  // namespace
}  // namespace qv::sunat
