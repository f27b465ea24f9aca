/*
 * Checks the SUNAT client from the outside: a scripted HTTP fake plays the server, and the
 * assertions read what came back, what the fake received, how long the client asked to sleep and
 * how often it asked for a token. The fixture joins fake, token provider and fake clock into one
 * client, so retry timing is tested without real waiting. A test scripts the answers for a path
 * before it calls the client, because the requests are served from that script. The plain tests at
 * the end need no server: they feed settings, errors or response bodies straight to the code under
 * test.
 */
#include "sunat/sunat_client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fakes/sunat_fake.h"
#include "fakes/zip_builder.h"
#include "net/hosts.h"
#include "sunat/voucher_format.h"

namespace qv::sunat {
namespace {

using namespace std::chrono_literals;
using fakes::SunatFake;

// Hands out a fixed token and counts the requests for it. A non-empty fail turns GetValidToken
// into a kUnauthorized error with that text; ForceRefresh ignores fail and still succeeds.
class StaticTokens : public TokenProvider {
 public:
  base::Result<std::string> ForceRefresh(const base::Context&) override {
    ++refreshes;
    return token;
  }
  base::Result<std::string> GetValidToken(const base::Context&) override {
    // Counted before the failure check, so a refused request for a token shows up in gets as well.
    ++gets;
    if (!fail.empty()) return base::Fail(base::ErrorKind::kUnauthorized, fail);
    return token;
  }
  void InvalidateToken(const std::string&) override {}
  std::string token = "tok-1";
  std::string fail;
  // Two separate counts let a test tell an ordinary download, which raises gets, from a forced
  // renewal, which raises refreshes.
  std::atomic<int> gets{0}, refreshes{0};
};

// Cuts nanoseconds down to whole milliseconds, so a recorded sleep can be compared with plain
// integers such as 737.
std::vector<int64_t> Millis(const std::vector<std::chrono::nanoseconds>& v) {
  std::vector<int64_t> out;
  for (auto d : v) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  return out;
}

// Builds a voucher that passes validation unless an argument breaks it. The empty libro is
// deliberate: the client then asks for book "1", which is why kPDFPath holds a "1" that no test
// voucher sets.
records::Comprobante Voucher(std::string tipo = "01", std::string serie = "F001", std::string numero = "123",
                             std::string libro = "") {
  records::Comprobante c;
  c.RUC = "20100066603";
  c.Tipo = std::move(tipo);
  c.Serie = std::move(serie);
  c.Numero = std::move(numero);
  c.Libro = std::move(libro);
  return c;
}

// One client wired to the fake server, with tokens and clock kept as shared pointers so a test can
// change or read them after the client has been built.
class SunatClientTest : public ::testing::Test {
 protected:
  SunatClientTest() {
    tokens = std::make_shared<StaticTokens>();
    clock = std::make_shared<base::FakeClock>();
    // Built in the constructor body because it needs fake.APIURL(), and therefore a fake that
    // already exists.
    client = std::make_unique<SunatClient>(tokens, SunatClientOptions{5s, fake.APIURL(), clock, 0});
  }
  // Declared first so that it is destroyed last: the client goes away while the server it talks to
  // is still there.
  SunatFake fake;
  std::shared_ptr<StaticTokens> tokens;
  std::shared_ptr<base::FakeClock> clock;
  std::unique_ptr<SunatClient> client;
};

// Must agree with the default Voucher(): same RUC, type, series and number, book "1" for the empty
// libro, and the "/01" ending that DownloadPDF requests. Change one and the scripted answers no
// longer match the requests.
const std::string kPDFPath = SunatFake::VoucherPath("20100066603", "01", "F001", "123", "1", "/01");

// Runs DownloadPDF against scripted failures and checks three things together: the number of
// requests, the exact waits between them, and the final file or error. Five attempts are the
// limit, so four waits are the most a case can show.
TEST_F(SunatClientTest, RetryingRequestSchedule) {
  auto pdf = SunatFake::Bytes("%PDF-1.4 documento", "application/pdf");
  fakes::FakeResponse drop;
  drop.close_connection = true;
  struct Case {
    const char* what;
    // A script may be shorter than the number of attempts: the last answer is then served again.
    // "503 five times" lists a single 503 and still expects five requests.
    std::vector<fakes::FakeResponse> answers;
    size_t attempts;
    // One entry fewer than attempts, since there is no wait before the first request or after the
    // last. Two 503-like answers and then a PDF give 3 attempts and the waits 737 and 1374.
    std::vector<int64_t> sleeps;
    const char* err;  // nullptr: the PDF comes back
    int status;       // HTTPStatusError along the chain, 0 none
    bool transient;
  };
  // The HTML page case expects status 0 although its text says "ultimo status 200": a 200 answer
  // with an error page is retried, yet it leaves no HTTPStatusError in the chain. The first case
  // also shows the body trimmed, from "  ocupado \n" to "ocupado".
  const std::vector<Case> cases = {
      {"503 five times",
       {SunatFake::Status(503, "  ocupado \n")},
       5,
       {737, 1374, 2111, 4248},
       "error descargando PDF de SUNAT (20100066603-F001-123): fallo tras 5 reintentos (ultimo status 503): SUNAT "
       "respondio HTTP 503: ocupado",
       503,
       true},
      {"401 is not retried",
       {SunatFake::Status(401, "invalid_token")},
       1,
       {},
       "error descargando PDF de SUNAT (20100066603-F001-123): SUNAT respondio HTTP 401: invalid_token",
       401,
       false},
      {"404 is not retried",
       {SunatFake::Status(404, "")},
       1,
       {},
       "error descargando PDF de SUNAT (20100066603-F001-123): SUNAT respondio HTTP 404: ",
       404,
       false},
      {"503 then the PDF", {SunatFake::Status(503), pdf}, 2, {737}, nullptr, 0, false},
      {"429 and 504 then the PDF",
       {SunatFake::Status(429), SunatFake::Status(504), pdf},
       3,
       {737, 1374},
       nullptr,
       0,
       false},
      {"200 HTML error page then the PDF",
       {SunatFake::Bytes("<!DOCTYPE HTML><html><body>Ha ocurrido un error</body></html>", "text/html"), pdf},
       2,
       {737},
       nullptr,
       0,
       false},
      {"dropped connections then the PDF", {drop, drop, pdf}, 3, {737, 1374}, nullptr, 0, false},
      {"HTML error page five times",
       {SunatFake::Bytes("<html>Servicio no disponible</html>", "text/html")},
       5,
       {737, 1374, 2111, 4248},
       "error descargando PDF de SUNAT (20100066603-F001-123): fallo tras 5 reintentos (ultimo status 200): SUNAT "
       "devolvió mensaje HTML de error temporal con código 200",
       0,
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Clears the script and the request count of the case before, as attempts is compared with an
    // absolute count.
    fake.api().Reset();
    // A new clock starts with no recorded sleeps, and a new client restarts the jitter sequence.
    // With a reused client the first wait of the second case would no longer be 737 ms.
    clock = std::make_shared<base::FakeClock>();
    client = std::make_unique<SunatClient>(tokens, SunatClientOptions{5s, fake.APIURL(), clock, 0});
    fake.api().Script("GET", kPDFPath, tc.answers);
    auto r = client->DownloadPDF(base::Context::Background(), Voucher());
    EXPECT_EQ(fake.api().Count("GET", kPDFPath), tc.attempts);
    EXPECT_EQ(Millis(clock->Sleeps()), tc.sleeps);
    // A null err marks success, so the error checks below run only for cases that must fail.
    if (!tc.err) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->Content, "%PDF-1.4 documento");
      EXPECT_EQ(r->FileName, "20100066603-01-F001-123.pdf");
      EXPECT_EQ(r->ContentType, "application/pdf");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), tc.err);
    const HTTPStatusError* h = AsHTTPStatusError(r.error());
    // Zero stands for no HTTPStatusError in the chain, which keeps a missing status from being
    // dereferenced.
    EXPECT_EQ(h ? h->StatusCode : 0, tc.status);
    EXPECT_EQ(IsTransientDownloadError(r.error()), tc.transient);
  }
}

// A 502 forces a second attempt, so two requests can be compared. gets must be 2: the token is
// asked for again before the retry and not carried over, which lets a token renewed during the
// wait be used.
TEST_F(SunatClientTest, RequestHeadersCarryAFreshTokenEachAttempt) {
  fake.api().Script("GET", kPDFPath, {SunatFake::Status(502), SunatFake::Bytes("%PDF-1", "application/pdf")});
  ASSERT_TRUE(client->DownloadPDF(base::Context::Background(), Voucher()).has_value());
  auto got = fake.api().Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(tokens->gets.load(), 2);
  for (const auto& r : got) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.Header("Accept"), "*/*");
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
    EXPECT_NE(r.Header("User-Agent").find("Mozilla/5.0 (Windows NT 10.0; Win64; x64)"), std::string::npos);
  }
  // No keep-alive: every attempt came on its own connection.
  EXPECT_NE(got[0].remote, got[1].remote);
}

// A clock whose first sleep cancels the request, as a user would mid-wait.
class CancellingClock : public base::Clock {
 public:
  explicit CancellingClock(base::Context::CancelFunc c) : cancel_(std::move(c)) {}
  base::SysTime Now() override { return std::chrono::system_clock::now(); }
  // Ignores the requested duration and cancels first, so ctx is already done when it is tested and
  // the result is false, meaning the wait was cut short. This holds because the test passes the
  // cancel function of the same context it gives to DownloadPDF.
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds) override {
    cancel_();
    return !ctx.Done();
  }
  base::Context::CancelFunc cancel_;
};

// The 503 would normally lead to a retry. As the first wait is cancelled, the request count must
// stay at 1 and the error must be the cancellation, not the 503, and must not count as transient,
// or a caller might start the download again.
TEST_F(SunatClientTest, CancelDuringWaitEndsAtOnce) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  SunatClient c(tokens, SunatClientOptions{5s, fake.APIURL(), std::make_shared<CancellingClock>(cancel), 0});
  fake.api().Script("GET", kPDFPath, {SunatFake::Status(503)});
  auto r = c.DownloadPDF(ctx, Voucher());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled())) << r.error().message();
  EXPECT_FALSE(IsTransientDownloadError(r.error()));
  EXPECT_EQ(fake.api().Count("GET", kPDFPath), 1u);
}

// Covers both request routes: DownloadPDF goes through the retry loop and DownloadCDR makes a
// single attempt. The exact PDF message has no "fallo tras 5 reintentos", so a token failure ends
// the loop at once.
TEST_F(SunatClientTest, TokenFailureSendsNothing) {
  tokens->fail = "no hay credenciales configuradas para renovar el token";
  auto r = client->DownloadPDF(base::Context::Background(), Voucher());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "error descargando PDF de SUNAT (20100066603-F001-123): error obteniendo token SUNAT: no hay credenciales "
            "configuradas para renovar el token");
  auto once = client->DownloadCDR(base::Context::Background(), Voucher());
  ASSERT_FALSE(once.has_value());
  EXPECT_NE(once.error().message().find("error obteniendo token SUNAT: "), std::string::npos);
  EXPECT_TRUE(fake.api().Received().empty());
}

// The server's body repeats the token, and the error text must not contain it, since messages may
// end up in logs. The Retry-After header "7" has to survive as 7 seconds on the typed error.
TEST_F(SunatClientTest, SingleAttemptKeepsRetryAfterAndHidesTheToken) {
  auto busy = SunatFake::Status(429, "token tok-1 rechazado");
  busy.headers = {{"Retry-After", "7"}};
  fake.api().Script("GET", "/x", {busy});
  // Cuts the base URL at "/v1" to get back to the origin, because the fake is scripted for the
  // bare path "/x".
  auto r = client->DoRequestOnce(base::Context::Background(), "GET",
                                 client->BaseURL().substr(0, client->BaseURL().find("/v1")) + "/x");
  ASSERT_FALSE(r.has_value());
  const HTTPStatusError* h = AsHTTPStatusError(r.error());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->StatusCode, 429);
  EXPECT_EQ(h->RetryAfter, 7s);
  EXPECT_EQ(r.error().message().find("tok-1"), std::string::npos) << r.error().message();
}

// The waits also hold a constant 100 ms: attempt 1 is 500 + 100 + 137 = 737, attempt 3 is 2000 +
// 100 + 11 = 2111, as 411 % 400 = 11. Attempts 6 and 7 share the 12000 base and differ only in
// jitter, 22 and 159. The order of calls matters, because k advances with the client's calls.
TEST_F(SunatClientTest, BackoffSequenceAndSharedJitter) {
  std::vector<int64_t> got;
  for (int n = 1; n <= 7; ++n) got.push_back(client->CalculateBackoff(n).count());
  // jitter = (137 * k) % 400; base doubles from 500 ms up to the 12 s cap
  EXPECT_EQ(got, (std::vector<int64_t>{737, 1374, 2111, 4248, 8385, 12122, 12259}));
}

// The probe asks whether the query is permitted, not whether the document exists. So 404 and 422
// pass like a 200, while 401 and 503 fail and keep their status in the error chain.
TEST_F(SunatClientTest, ProbeConsultacpe) {
  const std::string xml = SunatFake::VoucherPath("20100066603", "01", "F001", "123", "1", "/02");
  struct Case {
    fakes::FakeResponse answer;
    const char* err;
    int status;
  };
  const Case cases[] = {
      {SunatFake::Bytes("<Invoice/>", "application/xml"), nullptr, 0},
      {SunatFake::Status(404), nullptr, 0},
      {SunatFake::Status(422, "{}"), nullptr, 0},
      {SunatFake::Status(401, "expired"), "verificando permiso consultacpe: SUNAT respondio HTTP 401: expired", 401},
      {SunatFake::Status(503, "x"), "verificando permiso consultacpe: SUNAT respondio HTTP 503: x", 503},
  };
  for (const auto& tc : cases) {
    // Scripting the same path again puts the new answer in place while the request count runs on,
    // which is why the total after the loop is 5. It also shows that the 503 was not retried.
    fake.api().Script("GET", xml, {tc.answer});
    auto r = client->ProbeConsultacpe(base::Context::Background(), Voucher());
    if (!tc.err) {
      EXPECT_TRUE(r.has_value()) << tc.answer.status << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), tc.err);
    ASSERT_NE(AsHTTPStatusError(r.error()), nullptr);
    EXPECT_EQ(AsHTTPStatusError(r.error())->StatusCode, tc.status);
  }
  EXPECT_TRUE(fake.api().Count("GET", xml) == 5u);
}

// Values that would change the request path or query, such as "F001/../../x" or "12?x=1", must be
// refused before anything happens: no request reaches the fake and no token is asked for. Five
// entry points are tried with each voucher, so a new download method belongs in this loop too.
TEST_F(SunatClientTest, InvalidVouchersSendNothing) {
  struct Case {
    records::Comprobante c;
    const char* err;
  };
  const Case cases[] = {
      {[] {
         // Starts from a valid voucher and breaks only the RUC, here to 10 digits, so the message
         // can come from no other field.
         auto c = Voucher();
         c.RUC = "2010006660";
         return c;
       }(),
       "comprobante inválido: el RUC del emisor debe tener 11 dígitos"},
      {[] {
         auto c = Voucher();
         c.RUC = "20100066603/../x";
         return c;
       }(),
       "comprobante inválido: el RUC del emisor debe tener 11 dígitos"},
      {Voucher("01", "F001/../../x"), "comprobante inválido: la serie solo admite letras y dígitos"},
      {Voucher("01", ""), "comprobante inválido: la serie solo admite letras y dígitos"},
      {Voucher("01", "F001", "12?x=1"), "comprobante inválido: el número solo admite letras y dígitos"},
      {Voucher("0 1"), "comprobante inválido: el tipo de comprobante solo admite letras y dígitos"},
      {Voucher("01", "F001", "123", "3"), "comprobante inválido: el libro debe ser \"1\" o \"2\""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(client->DownloadXML(base::Context::Background(), tc.c).error().message(), tc.err);
    EXPECT_EQ(client->DownloadCDR(base::Context::Background(), tc.c).error().message(), tc.err);
    EXPECT_EQ(client->DownloadPDF(base::Context::Background(), tc.c).error().message(), tc.err);
    EXPECT_EQ(client->DownloadDescription(base::Context::Background(), tc.c).error().message(), tc.err);
    EXPECT_EQ(client->ProbeConsultacpe(base::Context::Background(), tc.c).error().message(), tc.err);
  }
  EXPECT_TRUE(fake.api().Received().empty());
  EXPECT_EQ(tokens->gets.load(), 0);
}

// Dropping the transport and its idle connections must not make the client unusable: the same
// download succeeds before and after. The single scripted PDF serves both requests.
TEST_F(SunatClientTest, ResetTransportKeepsWorking) {
  fake.api().Script("GET", kPDFPath, {SunatFake::Bytes("%PDF-1", "application/pdf")});
  ASSERT_TRUE(client->DownloadPDF(base::Context::Background(), Voucher()).has_value());
  client->ResetTransport();
  client->CloseIdleConnections();
  ASSERT_TRUE(client->DownloadPDF(base::Context::Background(), Voucher()).has_value());
  EXPECT_TRUE(client->RefreshToken(base::Context::Background()).has_value());
  // Only the explicit RefreshToken counts here; the two downloads went through GetValidToken.
  EXPECT_EQ(tokens->refreshes.load(), 1);
  EXPECT_EQ(client->BaseURL(), fake.APIURL() + "/v1/contribuyente");
  // Default options give a timeout of 35 seconds, against the 5 seconds the fixture sets.
  EXPECT_EQ(SunatClient(tokens, {}).Timeout(), 35s);
}

// The origin comes from the host table, and the client adds "/v1/contribuyente". The value set
// through the variable ends in a slash, and the expected result shows that it does not turn into a
// double slash.
TEST(SettingsTest, APIOriginFromEnvironment) {
  auto tokens = std::make_shared<StaticTokens>();
  auto client = [&](const net::Hosts& hosts) {
    return SunatClient(tokens, {.origin = hosts.URL(net::Host::kSunatAPI)});
  };
  EXPECT_EQ(client(net::Hosts()).BaseURL(), "https://api-cpe.sunat.gob.pe/v1/contribuyente");
  const net::Hosts set = net::Hosts::FromVariables(
      [](std::string_view name) { return name == "QUORVANE_SUNAT_API_URL" ? "http://127.0.0.1:9001/" : ""; });
  EXPECT_EQ(client(set).BaseURL(), "http://127.0.0.1:9001/v1/contribuyente");
}

// Fixes which errors are worth another attempt. What decides is typed: the HTTP status, the
// transport failure or the error kind, found even under several wraps. Each group therefore has a
// case whose text points the wrong way, such as a 401 whose body says "unexpected EOF".
TEST(IsTransientDownloadErrorTest, Cases) {
  const base::Error h503 = NewHTTPStatusError(503, "x");
  struct Case {
    const char* what;
    base::Error err;
    bool want;
  };
  // The two kTLS cases share failure and phase but differ in outcome: a refused certificate would
  // be refused again, while a handshake broken off may succeed next time. Likewise a passed
  // deadline is transient and a cancellation is not, since the caller asked to stop.
  const Case cases[] = {
      {"no error", base::Error(), false},
      {"503 wrapped twice", base::Wrap(base::Wrap(h503, "a"), "b"), true},
      {"401", NewHTTPStatusError(401, ""), false},
      {"404", NewHTTPStatusError(404, "timeout"), false},  // the status decides, not the body
      {"401 whose body says unexpected EOF", base::Wrap(NewHTTPStatusError(401, "unexpected EOF"), "x"), false},
      {"404 whose body says unexpected eof", NewHTTPStatusError(404, "read: unexpected eof"), false},
      {"408", NewHTTPStatusError(408, ""), true},
      {"missing CDR", base::WrapKeep(ErrNoCDR(), "comprobante sin CDR en SUNAT (HTTP 404)"), false},
      {"typed early EOF",
       base::Error::WithPayload(base::ErrorKind::kUnavailable, "Get \"x\": cortado",
                                net::TransportError{net::TransportFailure::kEarlyEOF}),
       true},
      {"typed reset in other words",
       base::Error::WithPayload(base::ErrorKind::kUnavailable, "Get \"x\": roto",
                                net::TransportError{net::TransportFailure::kReset}),
       true},
      {"TLS certificate refused",
       base::Error::WithPayload(base::ErrorKind::kUnavailable, "Get \"x\": TLS handshake error: conexión",
                                net::TransportError{net::TransportFailure::kTLS, net::TransportPhase::kHandshake,
                                                    "SSL certificate problem: self-signed certificate"}),
       false},
      {"TLS broken off",
       base::Error::WithPayload(base::ErrorKind::kUnavailable, "Get \"x\": TLS handshake error",
                                net::TransportError{net::TransportFailure::kTLS, net::TransportPhase::kHandshake,
                                                    "SSL_ERROR_SYSCALL in connection to x:443", "", true}),
       true},
      {"unusable answer in other words", base::Error::New(base::ErrorKind::kUnavailable, "respuesta rara"), true},
      {"bad input holding a word", base::Error::New(base::ErrorKind::kInvalidInput, "json de entrada malo"), false},
      {"deadline", base::Wrap(base::ErrDeadlineExceeded(), "Get \"x\""), true},
      {"canceled", base::Wrap(base::ErrCanceled(), "Get \"x\""), false},
      // Words decide nothing: an untyped failure of ours is not retried
      // whatever its text says, a damaged answer is made unavailable.
      {"words of a lost connection",
       base::Error::New(base::ErrorKind::kInternal, "Get \"x\": unexpected EOF; conexión; timeout"), false},
      {"words of a bad package", base::Error::New(base::ErrorKind::kInternal, "zip json base64 vacío"), false},
      {"damaged package reworded",
       base::Wrap(base::Error::New(base::ErrorKind::kUnavailable, "x"), "cualquier redacción"), true},
      {"plain", base::Error::New(base::ErrorKind::kInternal, "SUNAT reportó mensaje: no existe"), false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsTransientDownloadError(tc.err), tc.want) << tc.what;
}

// Covers the JSON envelope around a document: valArchivo holds the content in Base64, so
// "PGEvPg==" must come back as "<a/>". Line breaks inside the Base64 are tolerated, but missing
// padding or a foreign character is an error.
TEST(ParseJsonResponseTest, Cases) {
  std::string zip = fakes::BuildZip({{"a.xml", "<a/>"}});
  struct Case {
    const char* what;
    std::string body;
    const char* err;  // prefix; nullptr: ok
    // Left null in failing cases, where the loop continues before reading it.
    const char* name;
    std::string content;
    bool is_zip;
  };
  // In the ZIP case "../../r.zip" must shrink to "r.zip", so directories in the answer's name are
  // dropped. Without valArchivo, a msgRespuesta becomes the error text; with neither, a general
  // message is given.
  const std::vector<Case> cases = {
      {"object", R"({"nomArchivo":"F001-1.xml","valArchivo":"PGEvPg==","codRespuesta":"0"})", nullptr, "F001-1.xml",
       "<a/>", false},
      {"line breaks inside base64", "{\"nomArchivo\":\"x\",\"valArchivo\":\"PGEv\\r\\nPg==\"}", nullptr, "x", "<a/>",
       false},
      {"list takes the first", R"([{"nomArchivo":"a","valArchivo":"PGEvPg=="},{"nomArchivo":"b"}])", nullptr, "a",
       "<a/>", false},
      {"zip content", R"({"nomArchivo":"../../r.zip","valArchivo":")" + SunatFake::Base64Std(zip) + R"("})", nullptr,
       "r.zip", zip, true},
      {"numeric response code", R"({"valArchivo":"PGEvPg==","codRespuesta":0})", nullptr, "", "<a/>", false},
      {"empty list", "[]", "la respuesta no es un JSON válido: ", nullptr, "", false},
      {"not json", "<html>", "la respuesta no es un JSON válido: ", nullptr, "", false},
      {"bad base64", R"({"valArchivo":"PGEv*g=="})", "error decodificando base64 de valArchivo: ", nullptr, "", false},
      {"unpadded base64", R"({"valArchivo":"PGEvPg"})", "error decodificando base64 de valArchivo: ", nullptr, "",
       false},
      {"message only", R"({"msgRespuesta":"El comprobante no existe"})",
       "SUNAT reportó mensaje: El comprobante no existe", nullptr, "", false},
      {"nothing", R"({"codRespuesta":"98"})", "la respuesta de SUNAT no contiene valArchivo", nullptr, "", false},
  };
  for (const auto& tc : cases) {
    auto r = ParseJsonResponse(tc.body);
    if (tc.err) {
      ASSERT_FALSE(r.has_value()) << tc.what;
      // rfind with position 0 can match only at the start, so this is a prefix test. It leaves
      // room for parser details after the fixed words.
      EXPECT_EQ(r.error().message().rfind(tc.err, 0), 0u) << tc.what << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << tc.what << ": " << r.error().message();
    EXPECT_EQ(r->FileName, tc.name) << tc.what;
    EXPECT_EQ(r->Content, tc.content) << tc.what;
    EXPECT_EQ(r->IsZip, tc.is_zip) << tc.what;
    // The parser leaves the type empty; the download methods fill it in, because they know which
    // document they asked for.
    EXPECT_EQ(r->ContentType, "") << tc.what;
  }
}

}  // namespace
}  // namespace qv::sunat
