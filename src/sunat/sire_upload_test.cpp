#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sunat/sire_client.h"
#include "sunat/sire_internal.h"
#include "sunat/sire_testing.h"

namespace qv::sunat {
namespace {

using namespace std::chrono_literals;
using fakes::FakeRequest;
using fakes::FakeResponse;
using fakes::FakeSIRE;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Rig;
using Secs = std::vector<std::chrono::nanoseconds>;

// The error of a failed upload, or an ok Error.
template <class T>
base::Error errorOf(const base::Result<T>& r) {
  return r.has_value() ? base::Error() : r.error();
}

constexpr const char* kRUC = "20600000001";
constexpr const char* kProposalReceiver =
    "/v1/contribuyente/migeigv/libros/rvierce/receptorpropuesta/web/propuesta/upload";
constexpr const char* kAdjustReceiver =
    "/v1/contribuyente/migeigv/libros/rvierce/receptorajustesposteriores/web/ajustesposteriores/upload";

FakeSIRE::Ticket uploadTicket(std::string number, std::string status = "Terminado", int lookups = 0) {
  FakeSIRE::Ticket t;
  t.number = std::move(number);
  t.processCode.clear();  // the upload's
  t.finalStatus = std::move(status);
  t.lookupsUntilDone = lookups;
  return t;
}

FakeSIRE::TUSOptions tus(const std::function<void(FakeSIRE::TUSOptions&)>& set) {
  FakeSIRE::TUSOptions o;
  set(o);
  return o;
}

std::string content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('A' + (i * 7) % 26);
  s[0] = 'P';
  s[1] = 'K';
  return s;
}

std::vector<std::string> patchOffsets(FakeSIRE& sire) {
  std::vector<std::string> out;
  for (const auto& r : sire.Requests("PATCH", "/tus/files/")) out.push_back(r.Header("Upload-Offset"));
  return out;
}

TEST(SIREUpload, NineMiBGoInThreePatchesAndTheNewTicketIsFollowed) {
  Rig rig;
  FakeSIRE::Ticket old = uploadTicket("20240300000009");
  old.period = "202403";
  old.bookCode = "080000";
  old.processCode = "61";
  rig.sire.AddTicket(old);
  FakeSIRE::Ticket fresh = uploadTicket("20240300000010", "Terminado", 1);
  fresh.informed = 120;
  fresh.errors = 3;
  rig.sire.EnableTUS(tus([&](FakeSIRE::TUSOptions& o) {
    o.location = FakeSIRE::LocationMode::kPath;
    o.ticketsOnComplete = {fresh};
  }));

  std::string data = content(9u << 20);
  auto out = rig.client.UploadReplacement(rig.ctx, "rce", kRUC, "202403", "LE.zip", "LE.txt", data);
  ASSERT_TRUE(out.has_value()) << errorOf(out).message();
  EXPECT_EQ(rig.sire.Uploaded(), data);
  EXPECT_THAT(patchOffsets(rig.sire), ElementsAre("0", "4194304", "8388608"));
  auto creation = rig.sire.Requests("POST", kProposalReceiver);
  ASSERT_EQ(creation.size(), 1u);
  EXPECT_EQ(creation[0].Header("Tus-Resumable"), "1.0.0");
  EXPECT_EQ(creation[0].Header("Upload-Length"), std::to_string(data.size()));
  // The header exactly as sent; values from printf '%s' VALUE | base64.
  EXPECT_EQ(creation[0].Header("Upload-Metadata"),
            "filename TEUuemlw,filetype YXBwbGljYXRpb24vemlw,numRuc MjA2MDAwMDAwMDE=,perTributario MjAyNDAz,"
            "codOrigenEnvio Mg==,codProceso NjE=,codTipoCorrelativo MDE=,nomArchivoImportacion TEUudHh0,"
            "codLibro MDgwMDAw");
  for (const auto& patch : rig.sire.Requests("PATCH", "/tus/files/")) {
    EXPECT_EQ(patch.target, "/tus/files/" + std::to_string(data.size()));
    EXPECT_EQ(patch.Header("Tus-Resumable"), "1.0.0");
    EXPECT_EQ(patch.Header("Content-Type"), "application/offset+octet-stream");
    EXPECT_EQ(patch.Header("Authorization"), "Bearer tok-1");
  }
  EXPECT_THAT(rig.sire.UploadMetadataKeys(),
              ElementsAre("filename", "filetype", "numRuc", "perTributario", "codOrigenEnvio", "codProceso",
                          "codTipoCorrelativo", "nomArchivoImportacion", "codLibro"));
  auto meta = rig.sire.UploadMetadata();
  EXPECT_EQ(meta["codProceso"], "61");
  EXPECT_EQ(meta["codLibro"], "080000");
  EXPECT_EQ(meta["filetype"], "application/zip");

  SIREUploadResult want;
  want.Book = "RCE";
  want.Period = "202403";
  want.ProcessCode = "61";
  want.Ticket = "20240300000010";
  want.Status = "Terminado";
  want.InformedCount = 120;
  want.ErrorCount = 3;
  want.Processing = false;
  EXPECT_EQ(UploadResultOf(out), want);
  EXPECT_EQ(rig.Sleeps(), (Secs{1500ms, 2500ms}));
  EXPECT_EQ(base::EncodeJSON(UploadResultOf(out).ToJSON()),
            R"({"book":"RCE","period":"202403","process_code":"61","ticket":"20240300000010","status":"Terminado",)"
            R"("informed_count":120,"error_count":3,"processing":false})");
}

TEST(SIREUpload, UploadAddressMustStayOnTheReceiversOrigin) {
  struct Case {
    FakeSIRE::LocationMode mode;
    std::string err;
  };
  std::vector<Case> cases = {
      {FakeSIRE::LocationMode::kPath, ""},
      {FakeSIRE::LocationMode::kAbsolute, ""},
      {FakeSIRE::LocationMode::kForeignHost, "SUNAT devolvió una URL de carga fuera del host autorizado"},
      {FakeSIRE::LocationMode::kOtherPort, "SUNAT devolvió una URL de carga fuera del host autorizado"},
      {FakeSIRE::LocationMode::kNone, "la creación TUS no devolvió la cabecera Location"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.mode));
    Rig rig;
    rig.sire.EnableTUS(tus([&](FakeSIRE::TUSOptions& o) { o.location = c.mode; }));
    auto out = rig.client.UploadAdjustment(rig.ctx, "RVIE", kRUC, "202403", "a.zip", "a.txt", content(10));
    EXPECT_EQ(errorOf(out).message(), c.err);
    EXPECT_EQ(rig.sire.Requests("PATCH", "/").size(), c.err.empty() ? 1u : 0u);
    if (c.err.empty()) {
      EXPECT_EQ(rig.sire.UploadMetadata()["indTipoAjustePosterior"], "1");
      EXPECT_EQ(rig.sire.UploadMetadata()["codProceso"], "87");
      // No ticket listed yet: accepted, still processing, no ticket.
      EXPECT_TRUE(UploadResultOf(out).Processing);
      EXPECT_EQ(base::EncodeJSON(UploadResultOf(out).ToJSON()),
                R"({"book":"RVIE","period":"202403","process_code":"87","processing":true})");
    } else {
      EXPECT_EQ(UploadResultOf(out), SIREUploadResult{});
    }
  }
}

TEST(SIREUpload, ResolveSameOrigin) {
  const std::string recv = "https://api-sire.sunat.gob.pe/v1/x/upload";
  struct Case {
    std::string location, want, err;
  };
  std::vector<Case> cases = {
      {"/files/1", "https://api-sire.sunat.gob.pe/files/1", ""},
      {"files/1", "https://api-sire.sunat.gob.pe/v1/x/files/1", ""},
      {"../y/2?a=b", "https://api-sire.sunat.gob.pe/v1/y/2?a=b", ""},
      {"HTTPS://API-SIRE.sunat.gob.pe/f", "https://API-SIRE.sunat.gob.pe/f", ""},  // scheme in its canonical case
      {"//api-sire.sunat.gob.pe/f", "https://api-sire.sunat.gob.pe/f", ""},
      {"http://api-sire.sunat.gob.pe/f", "", "SUNAT devolvió una URL de carga fuera del host autorizado"},
      {"https://api-sire.sunat.gob.pe:8443/f", "", "SUNAT devolvió una URL de carga fuera del host autorizado"},
      {"https://evil.example/f", "", "SUNAT devolvió una URL de carga fuera del host autorizado"},
      {"//evil.example/f", "", "SUNAT devolvió una URL de carga fuera del host autorizado"},
      {"https://api-sire.sunat.gob.pe@evil.example/f", "", "SUNAT devolvió una URL de carga fuera del host autorizado"},
      {"https://api-sire.sunat.gob.pe/a b", "", "SUNAT devolvió una URL de carga inválida"},
      {"https://api-sire.sunat.gob.pe/%zz", "", "SUNAT devolvió una URL de carga inválida"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto got = resolveSameOrigin(recv, c.location);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(SIREUpload, PartialOffsetsResendFromSUNATsOffset) {
  {
    Rig rig;
    rig.sire.EnableTUS(tus([&](FakeSIRE::TUSOptions& o) { o.accept = {1000}; }));
    auto out = rig.client.UploadTUSStage(rig.ctx, "preliminar", "RCE", kRUC, "202403", "56", "", "a.zip", "a.txt",
                                         content(5000), {});
    ASSERT_TRUE(out.has_value()) << errorOf(out).message();
    EXPECT_THAT(patchOffsets(rig.sire), ElementsAre("0", "1000"));
    EXPECT_EQ(rig.sire.Uploaded(), content(5000));
  }
  {
    Rig rig;
    rig.sire.EnableTUS(tus([&](FakeSIRE::TUSOptions& o) { o.omitOffset = true; }));
    auto out = rig.client.UploadTUSStage(rig.ctx, "preliminar", "RCE", kRUC, "202403", "56", "", "a.zip", "a.txt",
                                         content(5u << 20), {});
    ASSERT_TRUE(out.has_value()) << errorOf(out).message();
    EXPECT_THAT(patchOffsets(rig.sire), ElementsAre("0", "4194304"));
  }
}

TEST(SIREUpload, BadPatchAnswers) {
  struct Case {
    std::string name;
    std::function<FakeResponse(const FakeRequest&)> answer;
    std::string err;
  };
  auto withOffset = [](std::string v, int status = 204) {
    return [v, status](const FakeRequest&) {
      FakeResponse r;
      r.status = status;
      r.headers.emplace_back("Upload-Offset", v);
      return r;
    };
  };
  std::vector<Case> cases = {
      {"offset not moved", withOffset("0"), "SUNAT devolvió un Upload-Offset inválido"},
      {"offset past the size", withOffset("11"), "SUNAT devolvió un Upload-Offset inválido"},
      {"offset not a number", withOffset("diez"), "SUNAT devolvió un Upload-Offset inválido"},
      {"refused",
       [](const FakeRequest&) {
         FakeResponse r;
         r.status = 409;
         r.body = " conflicto ";
         return r;
       },
       "cargando contenido TUS: HTTP 409: conflicto"},
      {"created is not a patch answer", withOffset("10", 201), "cargando contenido TUS: HTTP 201: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.sire.EnableTUS({});
    rig.sire.Server().Handle("PATCH", "/tus/files/*", c.answer);
    auto out = rig.client.UploadReplacement(rig.ctx, "RVIE", kRUC, "202403", "a.zip", "a.txt", content(10));
    EXPECT_EQ(errorOf(out).message(), c.err);
    EXPECT_EQ(UploadResultOf(out), SIREUploadResult{});
  }
}

TEST(SIREUpload, CreationRefusedQuotesTheStartOfTheAnswer) {
  Rig rig;
  FakeResponse r;
  r.status = 400;
  r.body = std::string(1000, 'x');
  rig.sire.Server().Script("POST", kProposalReceiver, {r});
  rig.sire.Server().Handle("POST", kProposalReceiver, [r](const FakeRequest&) { return r; });
  auto out = rig.client.UploadReplacement(rig.ctx, "RVIE", kRUC, "202403", "a.zip", "a.txt", content(10));
  EXPECT_EQ(errorOf(out).message(), "iniciando carga TUS: HTTP 400: " + std::string(300, 'x') + "…");
}

TEST(SIREUpload, ArgumentChecksComeBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::function<base::Result<SIREUploadResult>(Rig&)> call;
    std::string err;
  };
  std::string data = content(10);
  std::vector<Case> cases = {
      {"replacement with blanks around the RUC",
       [&](Rig& r) {
         return r.client.UploadReplacement(r.ctx, "RCE", " 20600000001 ", "202403", "a.zip", "a.txt", data);
       },
       "reemplazo SIRE incompleto"},
      {"adjustment without txt",
       [&](Rig& r) { return r.client.UploadAdjustment(r.ctx, "RCE", kRUC, "202403", "a.zip", "", data); },
       "ajuste posterior SIRE incompleto"},
      {"empty content",
       [&](Rig& r) { return r.client.UploadReplacement(r.ctx, "RCE", kRUC, "202403", "a.zip", "a.txt", ""); },
       "reemplazo SIRE incompleto"},
      {"bad period first", [&](Rig& r) { return r.client.UploadReplacement(r.ctx, "XX", kRUC, "202413", "", "", ""); },
       "el periodo debe tener formato AAAAMM"},
      {"missing process code with a bad stage",
       [&](Rig& r) {
         return r.client.UploadTUSStage(r.ctx, "ajuste", "RCE", kRUC, "202403", " ", "", "a.zip", "a.txt", data, {});
       },
       "parámetros de carga TUS SIRE incompletos"},
      {"bad stage",
       [&](Rig& r) {
         return r.client.UploadTUSStage(r.ctx, "ajuste", "RCE", kRUC, "202403", "59", "", "a.zip", "a.txt", data, {});
       },
       "targetStage TUS inválido; use propuesta, preliminar o ajustes"},
      {"extended RVIE no_domiciliado",
       [&](Rig& r) {
         return r.client.UploadAdjustmentExtended(r.ctx, "RVIE", kRUC, "202403", "no_domiciliado", "", "", "a.zip",
                                                  "a.txt", data);
       },
       "tipo de ajuste posterior RVIE inválido; use sire_domiciliado o ple_domiciliado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.sire.EnableTUS({});
    auto out = c.call(rig);
    EXPECT_EQ(errorOf(out).message(), c.err);
    EXPECT_EQ(UploadResultOf(out), SIREUploadResult{});
    EXPECT_TRUE(rig.sire.Server().Received().empty());
  }
}

TEST(SIREUpload, StageUploadTrimsAndMergesMetadata) {
  Rig rig;
  rig.sire.EnableTUS({});
  auto out =
      rig.client.UploadTUSStage(rig.ctx, " Ajustes ", "rce", " 20600000001 ", "202403", " 59 ", "", " a.zip ", "a.txt",
                                content(10), {{"codTipoCorrelativo", " 02 "}, {"vacío", "  "}, {"zExtra", "v"}});
  ASSERT_TRUE(out.has_value()) << errorOf(out).message();
  ASSERT_EQ(rig.sire.Requests("POST", kAdjustReceiver).size(), 1u);
  EXPECT_THAT(rig.sire.UploadMetadataKeys(),
              ElementsAre("filename", "filetype", "numRuc", "perTributario", "codOrigenEnvio", "codProceso",
                          "codTipoCorrelativo", "nomArchivoImportacion", "codLibro", "zExtra"));
  auto meta = rig.sire.UploadMetadata();
  EXPECT_EQ(meta["numRuc"], kRUC);
  EXPECT_EQ(meta["filename"], "a.zip");
  EXPECT_EQ(meta["codProceso"], "59");
  EXPECT_EQ(meta["codTipoCorrelativo"], "02");
  EXPECT_EQ(UploadResultOf(out).ProcessCode, "59");

  // The typed adjustment upload picks process and indicator.
  Rig rig2;
  rig2.sire.EnableTUS({});
  out = rig2.client.UploadAdjustmentExtended(rig2.ctx, "RCE", kRUC, "202403", "PLE", "simplificado", "", "a.zip",
                                             "a.txt", content(10));
  ASSERT_TRUE(out.has_value()) << errorOf(out).message();
  EXPECT_EQ(rig2.sire.UploadMetadata()["codProceso"], "93");
  EXPECT_EQ(rig2.sire.UploadMetadata()["indTipoAjustePosterior"], "4");
}

TEST(SIREUpload, OnlyATicketNewerThanTheUploadIsItsTicket) {
  struct Case {
    std::string name;
    std::vector<std::string> before;  // listed before the upload
    std::vector<std::string> after;   // appear when the upload completes
    std::string want;
  };
  std::vector<Case> cases = {
      {"old ticket only", {"20240300000009"}, {}, ""},
      {"greatest new of equal length", {"20240300000009"}, {"20240300000012", "20240300000011"}, "20240300000012"},
      {"numbers compare as numbers", {}, {"9", "10"}, "10"},
      {"an older number that shows up late is not ours", {"20240300000009"}, {"20240300000008"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    for (const auto& n : c.before) {
      auto t = uploadTicket(n);
      t.period = "202403";
      t.bookCode = "140000";
      t.processCode = "3";
      rig.sire.AddTicket(t);
    }
    FakeSIRE::TUSOptions opts;
    for (const auto& n : c.after) opts.ticketsOnComplete.push_back(uploadTicket(n));
    rig.sire.EnableTUS(opts);
    auto out = rig.client.UploadReplacement(rig.ctx, "RVIE", kRUC, "202403", "a.zip", "a.txt", content(10));
    ASSERT_TRUE(out.has_value()) << errorOf(out).message();
    EXPECT_EQ(UploadResultOf(out).Ticket, c.want);
    EXPECT_EQ(UploadResultOf(out).Processing, c.want.empty());
  }
}

TEST(SIREUpload, TicketStatesDecideTheOutcome) {
  struct Case {
    std::string name;
    FakeSIRE::Ticket ticket;
    std::string err;
    bool processing;
    size_t sleeps;
  };
  auto running = [](std::optional<int64_t> informed) {
    auto t = uploadTicket("20240300000020", "Terminado", 1000);
    t.runningInformed = informed;
    return t;
  };
  auto withErrors = uploadTicket("20240300000020");
  withErrors.errors = 3;
  std::vector<Case> cases = {
      {"rejected", uploadTicket("20240300000020", "Rechazado"), "SUNAT rechazó el reemplazo: Rechazado", false, 1},
      {"finished with errors", uploadTicket("20240300000020", "Terminado con errores"),
       "SUNAT rechazó el reemplazo: Terminado con errores", false, 1},
      {"finished, three vouchers in error", withErrors, "", false, 1},
      {"running through every poll", running(std::nullopt), "", true, 20},
      {"a count of 0 while running is still running", running(0), "", true, 20},
      {"a positive count ends it", running(5), "", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.sire.EnableTUS(tus([&](FakeSIRE::TUSOptions& o) { o.ticketsOnComplete = {c.ticket}; }));
    auto out = rig.client.UploadReplacement(rig.ctx, "RVIE", kRUC, "202403", "a.zip", "a.txt", content(10));
    EXPECT_EQ(errorOf(out).message(), c.err);
    EXPECT_EQ(UploadResultOf(out).Ticket, "20240300000020");
    EXPECT_EQ(UploadResultOf(out).Processing, c.processing);
    EXPECT_FALSE(UploadResultOf(out).Status.empty());
    EXPECT_EQ(rig.Sleeps().size(), c.sleeps);  // the 1.5 s pause, then 2.5 s between polls
  }
}

TEST(SIREUpload, NothingIsSentWhenTheTicketSnapshotFails) {
  Rig rig;
  rig.sire.EnableTUS({});
  rig.sire.Server().Handle("GET", std::string(kTicketListPath), [](const FakeRequest&) {
    FakeResponse r;
    r.status = 500;
    return r;
  });
  auto out = rig.client.UploadReplacement(rig.ctx, "RVIE", kRUC, "202403", "a.zip", "a.txt", content(10));
  EXPECT_THAT(errorOf(out).message(),
              HasSubstr("consultando tickets previos a la carga: SUNAT SIRE falló tras 2 intentos"));
  EXPECT_TRUE(rig.sire.Requests("POST", "/").empty());
}

TEST(SIREUpload, CancellationBetweenPollsKeepsTheResult) {
  Rig rig;
  rig.sire.EnableTUS({});
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::atomic<int> listings{0}, polls{0};
  // Empty before the upload; then the upload's ticket, running; the caller
  // gives up during the second poll.
  rig.sire.Server().Handle("GET", std::string(kTicketListPath), [&](const FakeRequest& r) {
    FakeResponse resp;
    resp.body = listings++ == 0 ? R"({"registros":[]})"
                                : R"({"registros":[{"numTicket":"20240300000020","codProceso":"3",)"
                                  R"("desEstadoProceso":"En proceso"}]})";
    if (!r.Param("numTicket").empty() && ++polls == 2) cancel();
    return resp;
  });
  auto out = rig.client.UploadReplacement(ctx, "RVIE", kRUC, "202403", "a.zip", "a.txt", content(10));
  EXPECT_TRUE(errorOf(out).Is(base::ErrCanceled())) << errorOf(out).message();
  EXPECT_EQ(UploadResultOf(out).Ticket, "20240300000020");
  EXPECT_EQ(UploadResultOf(out).Status, "En proceso");
  EXPECT_TRUE(UploadResultOf(out).Processing);
}

}  // namespace
}  // namespace qv::sunat
