#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/respond.h"
#include "api/security.h"
#include "base/json.h"
#include "base/log.h"

namespace qv::api {
namespace {

TEST(Security, LoopbackTests) {
  struct Case {
    const char* text;
    bool loopback_remote;
    bool allowed_host;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", true, true},
      {"127.8.9.10:1", true, false},
      {"[::1]:80", true, true},
      {"::1", true, true},
      {"[::1]", false, true},
      {" 127.0.0.1 ", true, true},
      {"LOCALHOST:8085", false, true},
      {"localhost", false, true},
      {"10.0.0.1:80", false, false},
      {"evil.example:8085", false, false},
      {"localhost.evil:8085", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLoopbackRemote(c.text), c.loopback_remote) << c.text;
    EXPECT_EQ(isAllowedLoopbackHost(c.text), c.allowed_host) << c.text;
  }
}

TEST(Security, SameOriginDecisionTable) {
  struct Case {
    bool server_mode;
    std::string method, remote, host, origin, fetch_site;
    int status;
  };
  const Case cases[] = {
      {false, "GET", "127.0.0.1:1", "127.0.0.1:8085", "", "", 200},
      {false, "GET", "127.0.0.1:1", "127.0.0.1:8085", "", " CROSS-SITE ", 403},
      {false, "GET", "127.0.0.1:1", "quorvane.example:8085", "", "", 403},
      {true, "GET", "127.0.0.1:1", "quorvane.example:8085", "", "", 200},
      {false, "GET", "192.168.1.5:1", "quorvane.example:8085", "", "", 200},  // not loopback: no host rule
      {false, "POST", "127.0.0.1:1", "127.0.0.1:8085", "http://127.0.0.1:8085", "", 200},
      {false, "POST", "127.0.0.1:1", "127.0.0.1:8085", "https://127.0.0.1:8085", "", 200},
      {false, "POST", "127.0.0.1:1", "127.0.0.1:8085", "http://localhost:8085", "", 403},
      {false, "HEAD", "127.0.0.1:1", "127.0.0.1:8085", "http://evil.example", "", 200},
      {true, "DELETE", "10.0.0.2:1", "app.example", "https://app.example", "same-origin", 200},
      {true, "PUT", "10.0.0.2:1", "app.example", "https://evil.example", "", 403},
  };
  for (const auto& c : cases) {
    bool reached = false;
    net::Handler h = SameOriginWithMode(
        [&](net::ServerRequest&, net::ResponseWriter& w) {
          reached = true;
          w.WriteHeader(200);
        },
        c.server_mode);
    net::ServerRequest r;
    r.method = c.method;
    r.remote_addr = c.remote;
    r.host = c.host;
    if (!c.origin.empty()) r.headers.push_back({"Origin", c.origin});
    if (!c.fetch_site.empty()) r.headers.push_back({"Sec-Fetch-Site", c.fetch_site});
    net::ResponseWriter w;
    h(r, w);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.host << " " << c.origin;
    EXPECT_EQ(reached, c.status == 200);
  }
}

TEST(Respond, EnvelopeAndEscaping) {
  net::ResponseWriter w;
  respondError(w, 409, "No hay una empresa activa <x>");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "{\"error\":\"No hay una empresa activa \\u003cx\\u003e\",\"success\":false}\n");
  EXPECT_EQ(w.GetHeader("Content-Type"), "application/json; charset=utf-8");
}

// Every kind answers its status. A 4xx carries the error's own text; a 5xx
// carries the route's text (or a generic one) and its chain goes to the log
// only; a time limit or a cancellation answers its fixed text.
TEST(Respond, ErrorKindsAnswerTheirStatus) {
  using K = base::ErrorKind;
  constexpr std::string_view route = "No se pudo guardar la empresa";
  const std::string chain = "guardando empresa: disk I/O error en /datos/quorvane.db";
  struct Case {
    K kind;
    int status;
    std::string_view routeText;
    std::string_view body;
  };
  const std::vector<Case> cases = {
      {K::kInvalidInput, 400, route, chain},
      {K::kUnauthorized, 401, route, chain},
      {K::kForbidden, 403, route, chain},
      {K::kNotFound, 404, route, chain},
      {K::kConflict, 409, route, chain},
      {K::kTooLarge, 413, route, chain},
      {K::kInternal, 500, route, route},
      {K::kInternal, 500, "", kInternalFailureMessage},
      {K::kUnavailable, 503, route, route},
      {K::kCanceled, 503, route, kCanceledMessage},
      {K::kDeadline, 504, route, kBusyTimeoutMessage},
      {K::kStorageFull, 507, route, kStorageFullMessage},
  };
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  base::SetLogOutput(log, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(base::KindName(c.kind)) + " " + std::string(c.routeText));
    EXPECT_EQ(StatusOf(c.kind), c.status);
    net::ResponseWriter w;
    respondError(w, base::Error::New(c.kind, chain), c.routeText);
    EXPECT_EQ(w.status(), c.status);
    auto body = base::ParseJSON(w.body());
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)["error"], std::string(c.body));
    EXPECT_EQ((*body)["success"], false);

    // The route's text carried by the failure itself answers alike.
    net::ResponseWriter carried;
    respondError(carried, base::Refuse(base::Error::New(c.kind, chain), c.routeText).error());
    EXPECT_EQ(carried.status(), c.status);
    EXPECT_EQ(carried.body(), w.body());

    // A failure the handler finds itself answers its own text.
    net::ResponseWriter own;
    respondError(own, c.kind, "Campo inválido");
    EXPECT_EQ(own.status(), c.status);
    EXPECT_EQ(own.body(), "{\"error\":\"Campo inválido\",\"success\":false}\n");
  }
  base::SetLogOutput(nullptr, false);
  std::string logged(4096, '\0');
  std::rewind(log);
  logged.resize(std::fread(logged.data(), 1, logged.size(), log));
  std::fclose(log);
  EXPECT_NE(logged.find(chain), std::string::npos);

  // A route's own kind for a failure keeps its text; a time limit stays one.
  EXPECT_EQ(AsKind(K::kConflict, base::Error::New(base::ErrorKind::kInternal, chain)).kind(), K::kConflict);
  EXPECT_EQ(AsKind(K::kConflict, base::Error::New(base::ErrorKind::kInternal, chain)).message(), chain);
  EXPECT_EQ(AsKind(K::kConflict, base::Error::New(K::kDeadline, chain)).kind(), K::kDeadline);
}

// A peer's failure answers its sentence, the caller's own input refused
// before the peer was asked a 400, and a chain holding an answer's body or
// status never leaves the log.
TEST(Respond, PeerFailuresAnswerWhatAPersonReads) {
  struct Case {
    base::Error err;
    int status;
    std::string error;
  } cases[] = {
      {base::Wrap(
           base::Explain(base::Error::New(base::ErrorKind::kInternal, "SUNAT respondio HTTP 422: {\"msg\": \"x y\"}"),
                         "x y"),
           "ticket"),
       502, "x y"},
      {base::Wrap(base::InputError("el periodo debe tener formato AAAAMM"), "perIni inválido"), 400,
       "el periodo debe tener formato AAAAMM"},
      {base::Error::New(base::ErrorKind::kInternal, "leyendo: SUNAT respondio HTTP 500: {}"), 502,
       std::string(kPeerFailureMessage)},
      {base::Error::New(base::ErrorKind::kInternal, "JSON inválido: [json.exception.parse_error.101] parse error"), 502,
       std::string(kPeerFailureMessage)},
      {base::Error::New(base::ErrorKind::kInternal, "SUNAT no devolvió numTicket"), 502,
       std::string(kPeerFailureMessage)},
      {base::Explain(base::Error::New(base::ErrorKind::kInternal, "SUNAT no devolvió numTicket"),
                     "SUNAT no devolvió numTicket"),
       502, "SUNAT no devolvió numTicket"},
      {base::Error::New(base::ErrorKind::kStorageFull, "disk I/O error"), 507, std::string(kStorageFullMessage)},
  };
  for (const auto& c : cases) {
    net::ResponseWriter w;
    respondPeerFailure(w, c.err);
    EXPECT_EQ(w.status(), c.status) << c.err.message();
    auto body = base::ParseJSON(w.body());
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ((*body)["error"], c.error);
  }
}

// The shown text follows the error's kind and sentence, never its words: a
// fault of ours without a sentence answers the generic text whatever it
// says, a caller's mistake its own text whatever it holds.
TEST(Respond, ShownTextFollowsTheKindNotTheWords) {
  using K = base::ErrorKind;
  const std::string_view texts[] = {
      "leyendo: SUNAT respondio HTTP 500: {\"cod\":\"1\"}",
      "Get \"https://api-sire.sunat.gob.pe/v1/x\": fin de archivo inesperado",
      "JSON inválido: [json.exception.parse_error.101] parse error",
      "el periodo 202413 no existe",
  };
  struct Case {
    K kind;
    int status;
    bool ownText;  // the error's text is answered as it stands
  } cases[] = {
      {K::kInternal, 500, false}, {K::kUnavailable, 503, false}, {K::kInvalidInput, 400, true},
      {K::kNotFound, 404, true},  {K::kConflict, 409, true},
  };
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  base::SetLogOutput(log, false);
  for (std::string_view text : texts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(base::KindName(c.kind)) + ": " + std::string(text));
      const base::Error err = base::Error::New(c.kind, std::string(text));
      net::ResponseWriter w;
      respondError(w, err);
      EXPECT_EQ(w.status(), c.status);
      auto body = base::ParseJSON(w.body());
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ((*body)["error"], c.ownText ? std::string(text) : std::string(kInternalFailureMessage));

      // Passed on from a peer, a failure without a sentence is never told
      // in its own words; with one, the sentence is.
      EXPECT_EQ(PeerFailureText(err), kPeerFailureMessage);
      EXPECT_EQ(PeerFailureText(base::Explain(err, "SUNAT no atendió")), "SUNAT no atendió");
    }
  }
  base::SetLogOutput(nullptr, false);
  std::fclose(log);
}

// A number with no JSON form is never sent as null with the handler's
// status: the answer becomes a 500 error envelope. Nested values keep the
// order they were built in; only the envelope's own keys are sorted.
TEST(Respond, NonFiniteNumbersAnswer500) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<base::Json> bad(3, base::Json::object());
  bad[0]["success"] = true;
  bad[0]["total"] = inf;
  bad[1]["success"] = true;
  bad[1]["rows"] = base::Json::array();
  bad[1]["rows"].push_back(base::Json::object());
  bad[1]["rows"][0]["monto"] = std::nan("");
  bad[2]["total"] = -inf;
  for (const base::Json& v : bad) {
    net::ResponseWriter w;
    respondJSON(w, 200, v);
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "{\"error\":\"No se pudo preparar la respuesta\",\"success\":false}\n");
  }
  base::Json good = base::Json::object();
  good["success"] = true;
  good["b"] = base::Json::object();
  good["b"]["z"] = 1;
  good["b"]["a"] = 2;
  good["a"] = 0.5;
  net::ResponseWriter ok;
  respondJSON(ok, 201, good);
  EXPECT_EQ(ok.status(), 201);
  EXPECT_EQ(ok.body(), "{\"a\":0.5,\"b\":{\"z\":1,\"a\":2},\"success\":true}\n");
  base::Json record = base::Json::object();
  record["version"] = "1";
  record["built_at"] = "";
  net::ResponseWriter rec;
  respondRecord(rec, 200, record);
  EXPECT_EQ(rec.body(), "{\"version\":\"1\",\"built_at\":\"\"}\n");
}

}  // namespace
}  // namespace qv::api
