// The engine against the loopback SUNAT fake, through the real voucher
// query client, with documents filed in a temporary folder.

#include "engine/download_engine.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/db.h"
#include "engine/engine_internal.h"
#include "fakes/sunat_fake.h"
#include "fakes/zip_builder.h"
#include "filemanager/file_manager.h"
#include "sunat/sunat_client.h"
#include "support/engine_test_util.h"
#include "voucherdesc/store.h"

namespace qv::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::FakeResponse;
using fakes::SunatFake;
using ::testing::HasSubstr;

const std::string kRUC = "20505310072";

std::string fixture(const std::string& name) { return testutil::ReadFixture("sunat-xml/" + name); }

using testutil::FixedTokens;
using testutil::FolderFiler;

records::Comprobante V(std::string serie, std::string numero, int64_t row = 0) {
  records::Comprobante c;
  c.RUC = kRUC;
  c.Tipo = "01";
  c.Serie = std::move(serie);
  c.Numero = std::move(numero);
  c.Libro = "2";
  c.RowIndex = row;
  return c;
}

std::string xmlPath(const records::Comprobante& c, std::string_view suffix = "/02") {
  return SunatFake::VoucherPath(kRUC, "01", c.Serie, c.Numero, "2", suffix);
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    dir = fs::temp_directory_path() / ("qv_engine_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    fake.RequireBearer("tok");
    filer = std::make_shared<FolderFiler>(dir);
    engine = testutil::FastEngine(fake.APIURL(), filer, tokens);
  }
  ~EngineTest() override {
    engine.reset();
    fs::remove_all(dir);
  }

  // Every voucher's XML (and its CDR when cdr is set) answers.
  void ServeAll(const std::vector<records::Comprobante>& vs, bool cdr = false) {
    for (const auto& c : vs) {
      fake.api().Script("GET", xmlPath(c), {SunatFake::Bytes(xml, "application/xml")});
      if (cdr)
        fake.api().Script("GET", xmlPath(c, "/03"),
                          {SunatFake::Bytes(fakes::BuildZip({{"R-" + c.Serie + ".xml", fixture("efact_cdr1.xml")}}),
                                            "application/zip")});
    }
  }

  // Waits (bounded) for the batch to end: its final message is the last
  // line of its log once its manifest and traffic log are written.
  SnapshotPtr WaitDone(std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto cur = engine->GetCurrentStatus();
      const auto& st = cur.snapshot->status;
      if (st.Estado != BatchState::kProcesando && cur.logs && !cur.logs->empty() &&
          cur.logs->back().ends_with(st.Mensaje))
        return cur.snapshot;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the batch did not end";
    return engine->GetCurrentStatus().snapshot;
  }

  // Starts a batch whose every answer takes 300 ms and cancels it once its
  // first document is in; returns the batch once ended.
  SnapshotPtr CancelAfterFirst(std::vector<records::Comprobante> vs, std::vector<std::string> tipos, int concurrency) {
    FakeResponse slow = SunatFake::Bytes(xml, "application/xml");
    slow.delay = 300ms;
    fake.api().Script("GET", "/v1/contribuyente/consultacpe/comprobantes/*", {slow});
    auto q = engine->Subscribe();
    DownloadRequest req;
    req.Comprobantes = std::move(vs);
    req.Tipos = std::move(tipos);
    req.Concurrency = concurrency;
    EXPECT_TRUE(engine->StartBatch(req));
    for (;;) {
      auto got = q->Pop(base::Context::Background(), 10s);
      if (!got) {
        ADD_FAILURE() << "no first document";
        break;
      }
      if ((*got)->status.Procesados >= 1) break;
    }
    EXPECT_TRUE(engine->CancelCurrentBatch());
    auto s = WaitDone();
    engine->Unsubscribe(q);
    return s;
  }

  // Seven XML documents with 3 workers: waves of 3, 3 and 1.
  static DownloadRequest SevenXMLInWavesOfThree() {
    DownloadRequest req;
    for (int i = 1; i <= 7; ++i) req.Comprobantes.push_back(V("F001", std::to_string(i)));
    req.Tipos = {"XML"};
    req.Concurrency = 3;
    return req;
  }

  const records::ItemResult* Find(const SnapshotPtr& s, std::string_view serie, std::string_view kind) {
    for (const auto& r : s->results)
      if (r->item.Comprobante.Serie == serie && r->item.Tipo == kind) return &r->item;
    return nullptr;
  }

  fs::path dir;
  const std::string xml = fixture("20505310072-01-F001-00019772.xml");
  SunatFake fake;
  std::shared_ptr<FixedTokens> tokens = std::make_shared<FixedTokens>();
  std::shared_ptr<FolderFiler> filer;
  std::shared_ptr<DownloadEngine> engine;
};

TEST_F(EngineTest, BatchRunsStagesWithRetriesAndFallback) {
  std::vector<records::Comprobante> vs = {V("F001", "1"), V("F002", "2"), V("E001", "3"), V("F004", "4")};
  ServeAll(vs, true);
  // F002's XML fails once with a transient 503, then answers.
  fake.api().Script("GET", xmlPath(vs[1]),
                    {SunatFake::Status(503, "ocupado"), SunatFake::Bytes(xml, "application/xml")});
  fake.api().Script("GET", SunatFake::FallbackPath(kRUC, "01", "F002", "2"), {SunatFake::Status(503, "ocupado")});
  // PDFs: F001 answers only after its five tries failed (a sweep takes it);
  // the others are missing and get rendered from the XML.
  std::vector<FakeResponse> busy(5, SunatFake::Status(503, "ocupado"));
  busy.push_back(SunatFake::Bytes("%PDF-1.4 fake", "application/pdf"));
  fake.api().Script("GET", xmlPath(vs[0], "/01"), busy);
  fake.api().Script("GET", "/v1/contribuyente/consultacpe/comprobantes/*", {SunatFake::Status(404, "no existe")});
  // The F004 CDR is never there.
  fake.api().Script("GET", xmlPath(vs[3], "/03"), {SunatFake::Status(404, "sin CDR")});

  DownloadRequest req;
  req.Comprobantes = vs;
  req.Tipos = {"CDR", "XML", "PDF"};
  req.Concurrency = 2;
  auto id = engine->StartBatch(req);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_THAT(*id, ::testing::StartsWith("batch-"));
  EXPECT_TRUE(engine->IsRunning());
  auto s = WaitDone();
  const auto& st = s->status;
  EXPECT_EQ(st.Estado, BatchState::kCompletado);
  EXPECT_EQ(st.TotalItems, 11);  // 4 XML, 4 PDF, 3 CDR (E001 has none)
  EXPECT_EQ(st.Procesados, 11);
  EXPECT_EQ(st.Exitosos, 10);
  EXPECT_EQ(st.Errores, 1);
  EXPECT_EQ(st.PendientesReintento, 0);
  EXPECT_EQ(st.FallidosDefinitivos, 1);
  EXPECT_EQ(st.HilosActivos, 0);
  EXPECT_DOUBLE_EQ(st.Porcentaje, 100);
  EXPECT_THAT(st.Mensaje, ::testing::StartsWith("Lote completado en "));
  ASSERT_EQ(s->results.size(), 11u);
  // Stage order XML, PDF, CDR whatever the request's order.
  EXPECT_EQ(s->results.front()->item.Tipo, "XML");
  EXPECT_EQ(s->results.back()->item.Tipo, "CDR");

  const auto* x2 = Find(s, "F002", "XML");
  ASSERT_TRUE(x2);
  EXPECT_TRUE(x2->Exito) << x2->Error;
  EXPECT_EQ(x2->Reintentos, 1);
  EXPECT_EQ(x2->Origen, "descargado de SUNAT");
  EXPECT_FALSE(x2->DigestValue.empty());
  EXPECT_EQ(Find(s, "F001", "PDF")->Origen, "descargado de SUNAT");
  EXPECT_EQ(Find(s, "F001", "PDF")->Reintentos, 1);
  const auto* p3 = Find(s, "E001", "PDF");
  ASSERT_TRUE(p3 && p3->Exito) << (p3 ? p3->Error : "");
  EXPECT_EQ(p3->Origen, "generado desde XML");
  EXPECT_EQ(p3->NomArchivo, kRUC + "-01-E001-3.pdf");
  const auto* c1 = Find(s, "F001", "CDR");
  EXPECT_EQ(c1->EstadoCDR, "ACEPTADO");
  EXPECT_EQ(c1->Categoria, "descargado");
  EXPECT_EQ(p3->Categoria, "generado_desde_xml");
  const auto* c4 = Find(s, "F004", "CDR");
  EXPECT_FALSE(c4->Exito);
  EXPECT_EQ(c4->Categoria, "no_disponible_sunat");
  EXPECT_EQ(Find(s, "E001", "CDR"), nullptr);
  // Three PDFs were printed from the XML: counted apart from SUNAT's own.
  EXPECT_EQ(st.ResumenCategorias.at("descargado"), 7);
  EXPECT_EQ(st.ResumenCategorias.at("generado_desde_xml"), 3);

  // One traffic line per attempt; the 503 is transient, a CDR ZIP is valid.
  auto traffic = filer->Traffic();
  EXPECT_EQ(traffic.size(), 13u);  // 4 XML and one retry, 4 PDF and one sweep, 3 CDR
  auto has = [&](std::string_view needle) {
    return std::any_of(traffic.begin(), traffic.end(),
                       [&](const auto& l) { return l.find(needle) != std::string::npos; });
  };
  EXPECT_TRUE(has("XML F002-2 | intento 1 | HTTP 503 |"));
  EXPECT_TRUE(has("| transitorio"));
  EXPECT_TRUE(has("XML F002-2 | intento 2 | OK |"));
  EXPECT_TRUE(has("PDF F001-1 | intento 2 | OK |"));
  EXPECT_TRUE(has("CDR F001-1 | intento 1 | OK |"));
  auto logs = engine->GetCurrentStatus().logs.value();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
    return l.find("Etapa PDF: barrido 1/3 para 1 pendientes") != std::string::npos;
  }));
  EXPECT_TRUE(has("| ZIP válido"));
  EXPECT_EQ(st.TrafficLogPath, (dir / (*id + ".log")).string());
  ASSERT_FALSE(filer->Manifests().empty());
  EXPECT_EQ(filer->Manifests().back(), 11);

  // The next batch reuses what was filed.
  req.Tipos = {"XML"};
  ASSERT_TRUE(engine->StartBatch(req));
  s = WaitDone();
  EXPECT_EQ(s->status.ResumenCategorias.at("ya_existente"), 4);
  EXPECT_EQ(Find(s, "F001", "XML")->Origen, "archivo existente");
}

// A PDF answer whose package cannot be unpacked is a missing PDF, rendered
// from the XML; the name SUNAT's answer carries names no file.
TEST_F(EngineTest, UnreadablePDFPackageIsRenderedFromTheXML) {
  const auto c = V("F001", "1");
  ServeAll({c});
  fake.api().Script("GET", xmlPath(c, "/01"), {SunatFake::JsonFile("../../evil.pdf", "PK\x03\x04 no es un zip")});
  DownloadRequest req;
  req.Comprobantes = {c};
  req.Tipos = {"XML", "PDF"};
  ASSERT_TRUE(engine->StartBatch(req));
  auto s = WaitDone();
  const auto* pdf = Find(s, "F001", "PDF");
  ASSERT_TRUE(pdf && pdf->Exito) << (pdf ? pdf->Error : "");
  EXPECT_EQ(pdf->Origen, "generado desde XML");
  EXPECT_EQ(pdf->NomArchivo, kRUC + "-01-F001-1.pdf");
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    EXPECT_NE(it->path().filename(), "evil.pdf") << it->path();
  }
}

TEST_F(EngineTest, CancelGivesEveryDocumentAResult) {
  std::vector<records::Comprobante> vs;
  for (int i = 1; i <= 12; ++i) vs.push_back(V("F001", std::to_string(i)));
  auto s = CancelAfterFirst(vs, {"XML", "CDR"}, 2);
  EXPECT_EQ(s->status.Estado, BatchState::kDetenido);
  EXPECT_EQ(s->status.Procesados, 24);
  int canceled = 0;
  for (const auto& r : s->results) {
    canceled += r->item.Error == "Descarga cancelada";
    // Stopped documents are counted apart from failures.
    if (!r->item.Exito) {
      EXPECT_EQ(r->item.Categoria, "cancelado") << r->item.Error;
    }
  }
  EXPECT_GE(canceled, 12);
  EXPECT_EQ(s->status.ResumenCategorias.at("cancelado"), canceled);
  EXPECT_EQ(s->status.ResumenCategorias.count("fallo_tecnico_recuperable"), 0u);
  EXPECT_EQ(s->status.Mensaje, fmt::format("Descarga detenida: {} exitosos, 0 fallidos y {} cancelados de 24",
                                           s->status.Exitosos, canceled));
  EXPECT_FALSE(engine->IsRunning());
  // A finished batch can still be cancelled (nothing changes); a reset forgets it.
  EXPECT_TRUE(engine->CancelCurrentBatch());
  EXPECT_EQ(engine->GetCurrentStatus().snapshot->status.Estado, BatchState::kDetenido);
  ASSERT_TRUE(engine->ResetSession());
  EXPECT_EQ(engine->GetCurrentStatus().snapshot->status.Estado, BatchState::kInactivo);
  EXPECT_FALSE(engine->GetCurrentStatus().logs.has_value());
  auto cancel = engine->CancelCurrentBatch();
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().message(), "no hay lote activo");
}

// A large batch cancelled early keeps the documents it never tried packed
// together: its status, its event and its manifest read as if each had its
// own result.
TEST_F(EngineTest, CancelledDocumentsReadAsResultsOfTheirOwn) {
  std::vector<records::Comprobante> vs;
  for (int i = 0; i < 1300; ++i) {
    auto c = V(i % 2 ? "F001" : "F002", std::to_string(i + 1), i);
    c.RazonSocial = "PROVEEDOR \"ÑANDÚ\" <S.A.C.>\n" + std::to_string(i);
    c.Monto = std::to_string(i * 7) + ".50";
    vs.push_back(std::move(c));
  }
  auto s = CancelAfterFirst(vs, {"XML"}, 1);
  ASSERT_EQ(s->status.Procesados, 1300);
  ASSERT_EQ(s->results.size(), 1300u);

  // Each result as it would have been recorded on its own.
  std::vector<std::string> expected;
  std::set<int64_t> rows;
  std::set<uint64_t> changes;
  ResultList::JSONReader reader(s->results);
  int canceled = 0;
  for (size_t i = 0; i < s->results.size(); ++i) {
    const auto e = s->results[i];
    const auto& c = e->item.Comprobante;
    ASSERT_TRUE(c.RowIndex >= 0 && c.RowIndex < 1300);
    EXPECT_TRUE(rows.insert(c.RowIndex).second) << c.RowIndex;
    EXPECT_EQ(reader(i), e->json);
    EXPECT_EQ(s->results.ChangeAt(i), e->change);
    EXPECT_TRUE(changes.insert(e->change).second);
    EXPECT_LE(e->change, s->changes);
    if (e->item.Exito) {
      EXPECT_EQ(e->json, base::EncodeJSON(e->item.ToJSON()));
    } else {
      records::ItemResult want;
      want.Comprobante = vs[static_cast<size_t>(c.RowIndex)];
      want.Tipo = "XML";
      want.Error = "Descarga cancelada";
      want.Categoria = "cancelado";
      EXPECT_EQ(e->item, want);
      EXPECT_EQ(e->json, base::EncodeJSON(want.ToJSON()));
      ++canceled;
    }
    expected.push_back(e->json);
  }
  EXPECT_GE(canceled, 1200);
  EXPECT_EQ(s->status.ResumenCategorias.at("cancelado"), canceled);
  EXPECT_EQ(s->status.Mensaje, fmt::format("Descarga detenida: {} exitosos, 0 fallidos y {} cancelados de 1300",
                                           s->status.Exitosos, canceled));
  // A traffic line for each try, and one for the documents never begun.
  std::size_t tried = 0, notBegun = 0;
  for (const auto& line : filer->Traffic()) {
    const auto at = line.find("XML ");
    const auto none = line.find(" comprobantes no iniciados | intento 1 | cancelado | 0 ms | definitivo");
    if (none == std::string::npos) {
      ++tried;
    } else {
      ASSERT_NE(at, std::string::npos) << line;
      notBegun += std::stoul(line.substr(at + 4, none - at - 4));
    }
  }
  EXPECT_LT(filer->Traffic().size(), 650u);
  EXPECT_EQ(tried + notBegun, 1300u);

  const EncodedResults byHand{expected.size(), [&](size_t i) -> std::string_view { return expected[i]; }};
  std::string want;
  s->status.AppendJSON(want, byHand);
  std::string got;
  s->AppendJSON(got);
  EXPECT_EQ(got, want);
  // A stream that saw nothing yet gets every result, with its place.
  std::string event;
  EventCursor cursor{.started = true, .batchID = s->status.BatchID};
  ASSERT_TRUE(engine->AppendStatusEvent(event, s, cursor, false));
  auto parsed = base::ParseJSON(event);
  ASSERT_TRUE(parsed);
  ASSERT_EQ((*parsed)["posiciones"].size(), 1300u);
  EXPECT_EQ(base::EncodeJSON((*parsed)["status"]["resultados"][1299]), expected[1299]);

  // The manifest: the whole status indented at once, the results the
  // cancellation ended listed by their voucher under their kind.
  auto fm = filemanager::FileManager::New(dir / "dl");
  ASSERT_TRUE(fm);
  const EncodedResults encoded = s->Encoded();
  auto path = SaveBatchManifest(*fm, s->status, &encoded);
  ASSERT_TRUE(path) << path.error().message();
  BatchStatus st = s->status;
  st.ManifestPath = *path;
  std::vector<std::string> shown;
  std::vector<std::string> canceledIDs;
  for (size_t i = 0; i < s->results.size(); ++i) {
    if (s->results[i]->item.Categoria == "cancelado")
      canceledIDs.push_back(s->results[i]->item.Comprobante.ID);
    else
      shown.push_back(expected[i]);
  }
  std::string compact;
  st.AppendJSON(compact, EncodedResults{shown.size(), [&](size_t i) -> std::string_view { return shown[i]; }});
  base::Json ids = base::Json::object();
  ids["XML"] = canceledIDs;
  compact.pop_back();
  compact += ",\"cancelados\":" + base::EncodeJSON(ids) + "}";
  std::ifstream in(*path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), base::IndentJSON(compact));
  EXPECT_LE(text.str().size(), 200u * 1300u) << "bytes a voucher";
}

// A downloads folder on a full disk: each document says so, and so does
// the batch's final message.
TEST_F(EngineTest, FullDiskIsToldInTheFinalMessage) {
  struct FullFiler : FolderFiler {
    using FolderFiler::FolderFiler;
    base::Result<std::string> SaveDownloadedFile(const records::Comprobante&, const records::DownloadedFile&,
                                                 std::string_view) override {
      return base::Fail(base::Error::New(base::KindOfWriteErrno(ENOSPC), "escribiendo archivo temporal: sin espacio"));
    }
  };
  engine = testutil::FastEngine(fake.APIURL(), std::make_shared<FullFiler>(dir), tokens);
  std::vector<records::Comprobante> vs = {V("F001", "1")};
  ServeAll(vs);
  DownloadRequest req;
  req.Comprobantes = vs;
  req.Tipos = {"XML"};
  ASSERT_TRUE(engine->StartBatch(req));
  auto s = WaitDone();
  ASSERT_EQ(s->results.size(), 1u);
  EXPECT_EQ(s->results.at(0)->item.Error,
            "No hay espacio en el disco para guardar el archivo; libere espacio e intente nuevamente");
  EXPECT_THAT(s->status.Mensaje, HasSubstr("El disco está lleno"));
}

TEST_F(EngineTest, XMLAccessRefusedFailsEveryCountedDocument) {
  std::vector<records::Comprobante> vs = {V("F001", "1"), V("E001", "2")};
  fake.api().Script("GET", "/v1/contribuyente/consultacpe/comprobantes/*", {SunatFake::Status(403, "prohibido")});
  fake.api().Script("GET", "/v1/contribuyente/controlcpe/consultaxml/*", {SunatFake::Status(403, "prohibido")});
  DownloadRequest req;
  req.Comprobantes = vs;
  req.Tipos = {"PDF", "XML", "CDR"};
  ASSERT_TRUE(engine->StartBatch(req));
  auto s = WaitDone();
  EXPECT_EQ(s->status.Estado, BatchState::kCompletado);
  EXPECT_EQ(s->status.TotalItems, 5);
  EXPECT_EQ(s->status.Procesados, 5);
  EXPECT_EQ(s->status.Errores, 5);
  for (const auto& r : s->results)
    EXPECT_EQ(r->item.Error,
              "SUNAT rechazo el acceso XML: habilite los permisos CPE de la credencial API y genere un token nuevo");
  auto logs = engine->GetCurrentStatus().logs.value();
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) {
    return l.find("Preflight consultacpe recibio 403; XML probara controlcpe") != std::string::npos;
  }));
}

TEST_F(EngineTest, SubscriberThatNeverReadsStillEndsOnTheFinalState) {
  std::vector<records::Comprobante> vs;
  for (int i = 1; i <= 30; ++i) vs.push_back(V("F001", std::to_string(i)));
  ServeAll(vs);
  auto idle = engine->Subscribe();
  auto skipper = engine->Subscribe();
  auto reader = engine->Subscribe();
  DownloadRequest req;
  req.Comprobantes = vs;
  req.Tipos = {"XML"};
  ASSERT_TRUE(engine->StartBatch(req));
  BatchState last{};
  for (;;) {
    auto got = reader->Pop(base::Context::Background(), 20s);
    ASSERT_TRUE(got);
    last = (*got)->status.Estado;
    if (last != BatchState::kProcesando) break;
  }
  EXPECT_EQ(last, BatchState::kCompletado);
  WaitDone();
  // Leaving waits for a publication in flight; what was queued stays.
  engine->Unsubscribe(idle);
  // The idle queue kept only the newest 50, ending with the final state.
  EXPECT_GT(idle->dropped(), 0u);
  SnapshotPtr tail;
  size_t n = 0;
  while (auto got = idle->Pop(base::Context::Background(), 0ms)) {
    tail = *got;
    ++n;
  }
  EXPECT_EQ(n, StatusQueue::kCapacity);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status.Estado, BatchState::kCompletado);
  EXPECT_EQ(tail->status.Procesados, 30);
  // A reader that skips to the newest status gets the final one at once.
  auto newest = skipper->Pop(base::Context::Background(), 0ms, true);
  ASSERT_TRUE(newest);
  EXPECT_EQ((*newest)->status.Estado, BatchState::kCompletado);
  EXPECT_FALSE(skipper->Pop(base::Context::Background(), 0ms));
  engine->Unsubscribe(skipper);

  // The encoded snapshot carries each result as the status JSON gives it.
  const std::string current = engine->GetCurrentStatus().EncodeJSON();
  auto j = base::ParseJSON(current).value();
  EXPECT_EQ(j["status"]["resultados"].size(), 30u);
  BatchStatus full = tail->status;
  for (const auto& r : tail->results) full.Resultados.push_back(r->item);
  std::string fresh;
  full.AppendJSON(fresh, EncodedResults::Of(full.Resultados));
  EXPECT_EQ(base::EncodeJSON(j["status"]), fresh);
  // A stream's first event is that same object, marked whole.
  EventCursor cursor;
  std::string event = "data: ";
  ASSERT_TRUE(engine->AppendStatusEvent(event, tail, cursor, false));
  EXPECT_EQ(event, "data: " + current.substr(0, current.size() - 1) + ",\"completo\":true}");
  engine->Unsubscribe(reader);
  EXPECT_TRUE(reader->closed());
}

// A stream's events after the first carry the counters, the results changed
// since the event before with their places, and the new log lines: merged
// in order they give the whole status. A stream that fell behind (its queue
// overflowed) loses nothing: its next change carries all it missed.
TEST_F(EngineTest, EventsCarryWhatChangedAndALaggingStreamWhatItMissed) {
  std::vector<records::Comprobante> vs;
  for (int i = 1; i <= 12; ++i) vs.push_back(V("F001", std::to_string(i)));
  ServeAll(vs, true);
  // Two CDRs fail once and are swept again: their results change twice.
  for (const auto& n : {"3", "8"})
    fake.api().Script(
        "GET", xmlPath(V("F001", n), "/03"),
        {SunatFake::Status(503, "ocupado"),
         SunatFake::Bytes(fakes::BuildZip({{"R-F001.xml", fixture("efact_cdr1.xml")}}), "application/zip")});
  auto reader = engine->Subscribe();
  auto lagging = engine->Subscribe();
  EventCursor cursor;
  base::Json results = base::Json::array();
  std::vector<std::string> logs;
  auto apply = [&](const SnapshotPtr& s, bool whole) -> std::optional<base::Json> {
    std::string out;
    if (!engine->AppendStatusEvent(out, s, cursor, whole)) return std::nullopt;
    base::Json e = base::ParseJSON(out).value();
    const base::Json& got = e["status"].value("resultados", base::Json::array());
    if (e["completo"] == true) {
      results = got;
      logs = e["logs"].is_null() ? std::vector<std::string>{} : e["logs"].get<std::vector<std::string>>();
      return e;
    }
    EXPECT_EQ(e["posiciones"].size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const size_t at = e["posiciones"][i];
      EXPECT_LE(at, results.size());
      if (at == results.size()) {
        results.push_back(got[i]);
      } else {
        EXPECT_NE(results[at], got[i]) << "an unchanged result sent again at " << at;
        results[at] = got[i];
      }
    }
    for (const auto& l : e["logs"]) logs.push_back(l);
    return e;
  };
  // The first event, while idle: whole, no log.
  auto first = apply(engine->GetCurrentStatus().snapshot, false);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["status"]["estado"], "inactivo");
  EXPECT_TRUE((*first)["logs"].is_null());

  DownloadRequest req;
  req.Comprobantes = vs;
  req.Tipos = {"XML", "CDR"};
  req.Concurrency = 3;
  ASSERT_TRUE(engine->StartBatch(req));
  std::optional<base::Json> last;
  size_t deltas = 0, carried = 0;
  std::optional<EventCursor> early;  // where a stream stopped reading
  base::Json earlyResults;
  for (;;) {
    auto got = reader->Pop(base::Context::Background(), 20s);
    ASSERT_TRUE(got);
    if (auto e = apply(*got, false)) {
      if (!early) {
        early = cursor;
        earlyResults = results;
      }
      if ((*e)["completo"] == false) {
        ++deltas;
        carried += (*e)["status"].value("resultados", base::Json::array()).size();
        EXPECT_FALSE((*e)["status"].contains("resumen_categorias") && (*e)["status"]["resumen_categorias"].empty());
      }
      last = e;
    }
    if ((*got)->status.Estado != BatchState::kProcesando) break;
  }
  auto done = WaitDone();
  ASSERT_TRUE(last);
  // The final event lets the page finish: the end state with its counters.
  EXPECT_EQ((*last)["status"]["estado"], "completado");
  EXPECT_EQ((*last)["status"]["procesados"], 24);
  EXPECT_EQ((*last)["status"]["resumen_categorias"]["descargado"], 24);
  EXPECT_GT(deltas, 10u);
  // Every result once, and again only when it changed: far fewer than a
  // whole list per event.
  EXPECT_GE(carried, 24u);
  EXPECT_LT(carried, 24u + deltas);
  const auto whole = base::ParseJSON(engine->GetCurrentStatus().EncodeJSON()).value();
  EXPECT_EQ(results, whole["status"]["resultados"]);
  const auto engineLogs = whole["logs"].get<std::vector<std::string>>();
  ASSERT_LE(engineLogs.size(), 500u);
  // The final message is logged after the final status is published.
  EXPECT_EQ(std::vector<std::string>(engineLogs.begin(), engineLogs.begin() + static_cast<ptrdiff_t>(logs.size())),
            logs);

  // The stream that stopped reading after its first event lost statuses:
  // its next change, from where it stopped, carries all it missed.
  EXPECT_GT(lagging->dropped(), 0u);
  auto newest = lagging->Pop(base::Context::Background(), 0ms, true);
  ASSERT_TRUE(newest);
  ASSERT_TRUE(early);
  EventCursor behind = *early;
  std::string out;
  ASSERT_TRUE(engine->AppendStatusEvent(out, *newest, behind, false));
  auto e = base::ParseJSON(out).value();
  EXPECT_EQ(e["completo"], false);
  base::Json merged = earlyResults;
  for (size_t i = 0; i < e["posiciones"].size(); ++i) {
    const size_t at = e["posiciones"][i];
    ASSERT_LE(at, merged.size());
    if (at == merged.size())
      merged.push_back(e["status"]["resultados"][i]);
    else
      merged[at] = e["status"]["resultados"][i];
  }
  EXPECT_EQ(merged, whole["status"]["resultados"]);
  // Asked for the whole status (a stream's first event), it is whole.
  out.clear();
  EventCursor fresh;
  ASSERT_TRUE(engine->AppendStatusEvent(out, *newest, fresh, true));
  e = base::ParseJSON(out).value();
  EXPECT_EQ(e["completo"], true);
  EXPECT_EQ(e["status"]["resultados"], whole["status"]["resultados"]);
  EXPECT_EQ(e["logs"], whole["logs"]);
  // A stream already up to date is sent the counters alone; a status older
  // than one sent is not sent at all.
  out.clear();
  ASSERT_TRUE(engine->AppendStatusEvent(out, done, behind, false));
  e = base::ParseJSON(out).value();
  EXPECT_EQ(e["completo"], false);
  EXPECT_FALSE(e["status"].contains("resultados"));
  EXPECT_EQ(e["posiciones"], base::Json::array());
  EXPECT_EQ(e["status"]["estado"], "completado");
  EventCursor ahead = behind;
  ahead.changes += 1;
  out.clear();
  EXPECT_FALSE(engine->AppendStatusEvent(out, done, ahead, false));
  EXPECT_TRUE(out.empty());
  engine->Unsubscribe(reader);
  engine->Unsubscribe(lagging);
}

// Each XML wave downloads one document per worker, all of them at once, and
// never more: the fake holds every request until the wave's others arrive
// (or half a second passes, for the lone probe and the last wave).
TEST_F(EngineTest, XMLWavesRunEveryWorkerAtOnceAndNoMore) {
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, most = 0;
  fake.api().Handle("GET", "/v1/contribuyente/consultacpe/comprobantes/*", [&](const fakes::FakeRequest&) {
    std::unique_lock lk(mu);
    most = std::max(most, ++inFlight);
    cv.notify_all();
    cv.wait_for(lk, 500ms, [&] { return inFlight >= 3; });
    --inFlight;
    return SunatFake::Bytes(xml, "application/xml");
  });
  ASSERT_TRUE(engine->StartBatch(SevenXMLInWavesOfThree()));
  auto s = WaitDone();
  EXPECT_EQ(s->status.Exitosos, 7);
  std::lock_guard lk(mu);
  EXPECT_EQ(most, 3);
}

// A wave's documents are filed while the next wave downloads. Each is
// recorded once filed, a failed filing is a failed attempt, and the batch
// ends only after every document was filed: here no document may be filed
// until the second wave has reached SUNAT.
TEST_F(EngineTest, WavesDownloadWhileThePreviousWaveIsFiled) {
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;  // the probe, then one per document
  fake.api().Handle("GET", "/v1/contribuyente/consultacpe/comprobantes/*", [&](const fakes::FakeRequest&) {
    {
      std::lock_guard lk(mu);
      ++asked;
    }
    cv.notify_all();
    return SunatFake::Bytes(xml, "application/xml");
  });
  bool heldTooLong = false;
  class GatedFiler : public FolderFiler {
   public:
    GatedFiler(fs::path root, std::function<void()> gate) : FolderFiler(std::move(root)), gate_(std::move(gate)) {}
    base::Result<std::string> SaveDownloadedFile(const records::Comprobante& c, const records::DownloadedFile& f,
                                                 std::string_view kind) override {
      gate_();
      if (c.Numero == "3") return base::Fail(base::ErrorKind::kInternal, "disco lleno");
      return FolderFiler::SaveDownloadedFile(c, f, kind);
    }

   private:
    std::function<void()> gate_;
  };
  auto gated = std::make_shared<GatedFiler>(dir, [&] {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 10s, [&] { return asked >= 7; })) heldTooLong = true;
  });
  engine = testutil::FastEngine(fake.APIURL(), gated, tokens);
  auto q = engine->Subscribe();
  ASSERT_TRUE(engine->StartBatch(SevenXMLInWavesOfThree()));
  SnapshotPtr last;
  do {
    auto got = q->Pop(base::Context::Background(), 30s);
    ASSERT_TRUE(got);
    last = *got;
  } while (last->status.Estado == BatchState::kProcesando);
  EXPECT_FALSE(heldTooLong);

  // The first status past "procesando" already holds every filed document.
  EXPECT_EQ(last->status.Estado, BatchState::kCompletado);
  EXPECT_EQ(last->status.Procesados, 7);
  EXPECT_EQ(last->status.Exitosos, 6);
  for (const auto& r : last->results) {
    const auto& item = r->item;
    if (item.Comprobante.Numero == "3") {
      EXPECT_FALSE(item.Exito);
      EXPECT_EQ(item.Error, "No se pudo guardar el archivo en la carpeta de descargas");
      EXPECT_TRUE(item.RutaLocal.empty());
    } else {
      EXPECT_TRUE(item.Exito) << item.Error;
      EXPECT_TRUE(fs::exists(item.RutaLocal)) << item.RutaLocal;
    }
  }
  WaitDone();
  auto traffic = gated->Traffic();
  EXPECT_EQ(traffic.size(), 7u);
  EXPECT_TRUE(std::any_of(traffic.begin(), traffic.end(), [](const std::string& l) {
    return l.find("XML F001-3 | intento 1 | error |") != std::string::npos;
  }));
  engine->Unsubscribe(q);
}

TEST_F(EngineTest, StartValidation) {
  struct Case {
    std::vector<std::string> tipos;
    size_t vouchers;
    int64_t concurrency;
    std::string error;  // empty: starts, with hilos_activos = threads
    int64_t threads;
  } cases[] = {
      {{"XML"}, 0, 0, "no se enviaron comprobantes para descargar", 0},
      {{}, 1, 0, "debe seleccionar al menos un tipo de descarga (PDF, XML, CDR o descripción)", 0},
      {{"XML", "pdf"}, 1, 0, "tipo de descarga desconocido: pdf", 0},
      {{"XML", "ZIP"}, 1, 0, "tipo de descarga desconocido: ZIP", 0},
      {{"XML", "PDF", "XML"}, 1, 0, "tipo de descarga repetido: XML", 0},
      {{"XML"}, 1, 0, "", 6},
      {{"XML"}, 1, 1, "", 1},
      {{"XML"}, 1, 16, "", 6},
  };
  // Slow enough that each batch is still running when it is looked at.
  FakeResponse slow = SunatFake::Bytes(xml, "application/xml");
  slow.delay = 200ms;
  fake.api().Script("GET", "/v1/contribuyente/consultacpe/comprobantes/*", {slow});
  for (const auto& tc : cases) {
    DownloadRequest req;
    for (size_t i = 0; i < tc.vouchers; ++i) req.Comprobantes.push_back(V("F001", "1"));
    req.Tipos = tc.tipos;
    req.Concurrency = tc.concurrency;
    auto id = engine->StartBatch(req);
    if (!tc.error.empty()) {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), tc.error);
      continue;
    }
    ASSERT_TRUE(id) << id.error().message();
    auto first = engine->GetCurrentStatus().snapshot->status;
    EXPECT_EQ(first.HilosActivos, tc.threads);
    auto again = engine->StartBatch(req);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "ya existe un proceso de descarga en ejecución");
    WaitDone();
    auto logs = engine->GetCurrentStatus().logs.value();
    EXPECT_THAT(logs.front(),
                HasSubstr("Motor por etapas iniciado con hasta " + std::to_string(tc.threads) + " hilos"));
  }
}

TEST_F(EngineTest, DescriptionStageUsesXMLCacheAndJSONQuery) {
  auto path = dir / "desc.db";
  auto database = db::Database::Open(path.string()).value();
  auto cache = voucherdesc::Store::New(base::Context::Background(), database).value();
  engine->SetDescriptionStore(cache);
  auto ctx = base::Context::Background();

  // F001-1: its XML answers; F001-2: no XML, SUNAT's description query
  // answers; F001-3: nothing from SUNAT, a cached row from an earlier day.
  std::vector<records::Comprobante> vs = {V("F001", "1"), V("F001", "2"), V("F001", "3")};
  fake.api().Script("GET", xmlPath(vs[0]), {SunatFake::Bytes(xml, "application/xml")});
  fake.api().Script("GET", xmlPath(vs[1], ""),
                    {SunatFake::Bytes(R"({"comprobantes":[{"placaVehicular":"ABC-123","desConcepto":"Flete"}]})",
                                      "application/json")});
  fake.api().Script("GET", "/v1/contribuyente/consultacpe/comprobantes/*", {SunatFake::Status(404, "no")});
  fake.api().Script("GET", "/v1/contribuyente/controlcpe/consultaxml/*", {SunatFake::Status(404, "no")});
  ASSERT_TRUE(cache->Upsert(ctx, vs[2], "Alquiler", "", "consulta JSON de respaldo"));

  DownloadRequest req;
  req.Comprobantes = vs;
  req.Tipos = {"DESC"};
  ASSERT_TRUE(engine->StartBatch(req));
  auto s = WaitDone();
  ASSERT_EQ(s->results.size(), 3u);
  std::map<std::string, records::ItemResult> by;
  for (const auto& r : s->results) by[r->item.Comprobante.Numero] = r->item;
  EXPECT_EQ(by["1"].Origen, "extraído del XML descargado");
  EXPECT_THAT(by["1"].Descripcion, HasSubstr("AJUARES"));
  EXPECT_FALSE(by["1"].XMLRuta.empty());
  EXPECT_EQ(by["2"].Origen, "consulta JSON de respaldo");
  EXPECT_EQ(by["2"].Descripcion, "Flete");
  EXPECT_EQ(by["2"].Placa, "ABC-123");
  EXPECT_EQ(by["3"].Origen, "consulta JSON de respaldo");
  EXPECT_EQ(by["3"].Descripcion, "Alquiler");
  EXPECT_EQ(cache->Get(ctx, vs[0]).value()->Source, "extraído del XML descargado");
  EXPECT_EQ(cache->Get(ctx, vs[1]).value()->VehiclePlate, "ABC-123");

  // Again: the filed XML with its cached row answers without SUNAT.
  const size_t asked = fake.api().Received().size();
  req.Comprobantes = {vs[0]};
  ASSERT_TRUE(engine->StartBatch(req));
  s = WaitDone();
  EXPECT_EQ(s->results.at(0)->item.Origen, "extraído del XML local");
  EXPECT_THAT(s->results.at(0)->item.Descripcion, HasSubstr("AJUARES"));
  EXPECT_EQ(fake.api().Received().size(), asked + 1);  // the preflight probe only
  (void)database->Close();
}

// What a cell or a dialog shows for a failed document: a sentence, SUNAT's
// own message when its answer has one; no body, status line or library
// words. The category still follows the technical text.
TEST(EngineTexts, ResultErrorTextForPeople) {
  const records::Comprobante c = V("F001", "1");
  auto pdfWrap = [&](base::Error e) { return base::Wrap(e, "error descargando PDF de SUNAT (" + kRUC + "-F001-1)"); };
  struct Case {
    std::string kind;
    base::Error err;
    std::string shown, category;
  } cases[] = {
      // Stopped by the user's cancellation: counted apart, not as a failure.
      {"XML", base::Wrap(base::ErrCanceled(), "descargando XML desde consultacpe"), "Descarga cancelada", "cancelado"},
      {"CDR", base::ErrDeadlineExceeded(), "SUNAT no respondió dentro del tiempo disponible; puedes reintentar",
       "fallo_tecnico_recuperable"},
      {"PDF", pdfWrap(sunat::NewHTTPStatusError(404, R"({"codError":"301","msg":"El comprobante no existe"})")),
       "SUNAT no tiene el PDF de este comprobante. SUNAT indica: El comprobante no existe", "no_disponible_sunat"},
      {"XML", sunat::NewHTTPStatusError(400, R"({ "codError" : "302", "desError":"Consulta inválida"})"),
       "SUNAT no admitió la consulta del XML de este comprobante. SUNAT indica: Consulta inválida",
       "consulta_no_admitida"},
      {"DESC", sunat::NewHTTPStatusError(422, R"({"errors":[{"cod":"1"}]})"),
       "SUNAT no admitió la consulta de la descripción de este comprobante", "consulta_no_admitida"},
      {"CDR", sunat::NewHTTPStatusError(403, "<html>Forbidden</html>"),
       "La credencial API no tiene permiso para consultar el CDR en SUNAT", "consulta_no_admitida"},
      {"XML", pdfWrap(sunat::NewHTTPStatusError(503, "servicio no disponible")),
       "SUNAT no está atendiendo en este momento y no entregó el XML; puedes reintentar", "fallo_tecnico_recuperable"},
      // SUNAT's own words in English are not a sentence for the person.
      {"XML", sunat::NewHTTPStatusError(400, R"({"message":"Bad Request"})"),
       "SUNAT no admitió la consulta del XML de este comprobante", "consulta_no_admitida"},
      // A message holding a secret is not repeated.
      {"PDF", sunat::NewHTTPStatusError(401, R"({"msg":"Bearer abc rechazado"})"),
       "SUNAT rechazó el acceso de la credencial API; vuelve a conectar la empresa", "fallo_tecnico_recuperable"},
      {"CDR", base::WrapKeep(sunat::ErrNoCDR(), "comprobante sin CDR en SUNAT (HTTP 404)"),
       "Comprobante sin CDR en SUNAT", "no_disponible_sunat"},
      // The sentence given where the failure was made is shown, whatever
      // the wraps around it say; a text without one is not.
      {"XML",
       base::Wrap(base::Explain(base::Error::New(base::ErrorKind::kInternal, "open: Permission denied"),
                                "No se pudo guardar el archivo en la carpeta de descargas"),
                  "otra redacción"),
       "No se pudo guardar el archivo en la carpeta de descargas", "fallo_tecnico_recuperable"},
      {"XML", base::Wrap(base::Error::New(base::ErrorKind::kInternal, "open: Permission denied"), "guardando archivo"),
       "No se pudo obtener el XML de SUNAT", "fallo_tecnico_recuperable"},
      {"DESC",
       base::Explain(base::WrapKeep(sunat::ErrNoDescription(), "sin descripción"),
                     "SUNAT no devolvió descripción para el comprobante"),
       "SUNAT no devolvió descripción para el comprobante", "consulta_no_admitida"},
      {"DESC",
       base::Error::New(base::ErrorKind::kInternal, "SUNAT no devolvió descripción para el comprobante (HTTP 422)"),
       "No se pudo obtener la descripción de SUNAT", "fallo_tecnico_recuperable"},
      {"XML", base::Wrap(base::WrapKeep(sunat::ErrNotAtSunat(), "SUNAT reportó mensaje: x"), "cualquier contexto"),
       "No se pudo obtener el XML de SUNAT", "no_disponible_sunat"},
      {"DESC", base::Error::New(base::ErrorKind::kInternal, "{\"x\": 1}"), "No se pudo obtener la descripción de SUNAT",
       "fallo_tecnico_recuperable"},
      {"PDF", pdfWrap(base::Error::New(base::ErrorKind::kUnavailable, "Get \"x\": dial tcp: lookup x: no such host")),
       "No se pudo conectar con SUNAT para obtener el PDF; puedes reintentar", "fallo_tecnico_recuperable"},
  };
  for (const auto& tc : cases) {
    Attempt a = FailedAttempt(c, tc.kind, tc.err);
    EXPECT_EQ(a.item.Error, tc.shown) << tc.err.message();
    EXPECT_EQ(a.item.Categoria, tc.category) << tc.err.message();
    for (std::string_view raw : {"context", "HTTP", "{"}) EXPECT_EQ(a.item.Error.find(raw), std::string::npos) << raw;
  }
}

TEST(EngineTexts, SafeResultErrorAndCategories) {
  struct Case {
    base::Error err;
    std::string shown;
  } cases[] = {
      {base::Error::New(base::ErrorKind::kInternal, "  fallo simple "), "fallo simple"},
      {base::Error::New(base::ErrorKind::kInternal, "x " + std::string(80, 'A')),
       "detalle técnico omitido por seguridad"},
      {base::Error::New(base::ErrorKind::kInternal, "x " + std::string(79, 'A')), "x " + std::string(79, 'A')},
      {base::Error::New(base::ErrorKind::kInternal, "cabecera bearerXYZ"), "cabecera bearerXYZ"},
      {base::Wrap(sunat::NewHTTPStatusError(401, "{\"access_token\":\"x\"}"), "consulta"),
       "SUNAT respondió HTTP 401 (detalle omitido por seguridad)"},
      {base::Error::New(base::ErrorKind::kInternal, std::string(801, '.') + " "), ""},
  };
  for (const auto& tc : cases) {
    std::string got = SafeResultError(tc.err);
    if (tc.shown.empty()) {
      EXPECT_EQ(got, std::string(800, '.') + "...");
    } else {
      EXPECT_EQ(got, tc.shown);
    }
  }
  // A failure's text decides nothing: its category comes with its error.
  struct Cat {
    bool ok;
    std::string origen, error, category;
  } cats[] = {
      {true, " Archivo Existente ", "", "ya_existente"},
      {true, "descargado de SUNAT", "", "descargado"},
      {true, "Generado desde XML ", "", "generado_desde_xml"},
      {false, "", "SUNAT respondio HTTP 404: x (http 403)", "fallo_tecnico_recuperable"},
      {false, "", "{\"codError\":\"302\"}", "fallo_tecnico_recuperable"},
  };
  for (const auto& c : cats) {
    records::ItemResult r;
    r.Exito = c.ok;
    r.Origen = c.origen;
    r.Error = c.error;
    EXPECT_EQ(ClassifyResult(r), c.category) << c.error;
  }
}

// Rewording a wrap changes no decision: the same failure under other
// words keeps its retry, its category and its sentence.
TEST(EngineTexts, RewordedWrapsDecideAlike) {
  const base::Error cases[] = {
      sunat::NewHTTPStatusError(404, R"({"codError":"301"})"),
      sunat::NewHTTPStatusError(503, "zip json base64 conexión"),
      sunat::NewHTTPStatusError(400, "timeout"),
      base::WrapKeep(sunat::ErrNoCDR(), "sin CDR"),
      base::Error::New(base::ErrorKind::kUnavailable, "el ZIP no abre"),
      base::Error::New(base::ErrorKind::kInternal, "zip json base64 conexión timeout"),
      base::Explain(base::Error::New(base::ErrorKind::kStorageFull, "write: No space left on device"),
                    "No hay espacio en el disco para guardar el archivo"),
      base::ErrDeadlineExceeded(),
  };
  for (const auto& cause : cases) {
    const base::Error a = base::Wrap(cause, "descargando XML desde consultacpe");
    const base::Error b = base::Wrapf(cause, "otra forma de decirlo (zip, json, http 404, no se encontró el xml): %w");
    EXPECT_EQ(IsRecoverableAttempt(a), IsRecoverableAttempt(b)) << cause.message();
    EXPECT_EQ(IsRecoverableAttempt(a), IsRecoverableAttempt(cause)) << cause.message();
    EXPECT_EQ(FailureCategory(a), FailureCategory(b)) << cause.message();
    EXPECT_EQ(FailureCategory(a), FailureCategory(cause)) << cause.message();
    EXPECT_EQ(ResultErrorText("XML", a), ResultErrorText("XML", b)) << cause.message();
  }
  // Words alone retry nothing.
  EXPECT_FALSE(IsRecoverableAttempt(base::Error::New(base::ErrorKind::kInternal, "zip json base64 conexión timeout")));
}

// Each published list keeps the results it saw while later ones are added
// and earlier ones replaced, across the levels the tree grows (64, 4096).
TEST(ResultLogTest, PublishedListsKeepWhatTheySaw) {
  auto entry = [](size_t n, int form) {
    auto e = std::make_shared<ResultEntry>();
    e->json = fmt::format("{}.{}", n, form);
    return std::shared_ptr<const ResultEntry>(std::move(e));
  };
  ResultLog log;
  std::vector<std::pair<ResultList, std::vector<std::string>>> seen;  // a list and what it held
  auto publish = [&] {
    std::vector<std::string> now;
    for (size_t i = 0; i < log.size(); ++i) now.push_back(log[i]->json);
    seen.emplace_back(log.Published(), std::move(now));
  };
  for (size_t n = 0; n < 5000; ++n) {
    log.Append(entry(n, 0));
    if (n % 997 == 0 || n == 63 || n == 64 || n == 4095 || n == 4096) publish();
    if (n % 7 == 3) log.Replace(n / 2, entry(n / 2, static_cast<int>(n)));
  }
  log.Replace(0, entry(0, -1));
  log.Replace(4999, entry(4999, -1));
  publish();
  for (const auto& [list, held] : seen) {
    ASSERT_EQ(list.size(), held.size());
    size_t i = 0;
    for (const auto& e : list) EXPECT_EQ(e->json, held[i++]);
  }
  EXPECT_EQ(seen.back().first.front()->json, "0.-1");
  EXPECT_EQ(seen.back().first.back()->json, "4999.-1");
}

// A thread the system refuses while the crew grows: what the crew made is
// stopped and joined before Run returns, neither the work nor the collect
// runs (then or later, once the caller has dropped them), and the crew
// serves the next run.
TEST(WorkerCrewTest, RefusedThreadRunsNoWorkAfterTheCrewReturned) {
  struct Case {
    size_t before;  // threads a first run left in the crew
    int refuseAt;   // the k-th thread made is refused
  } cases[] = {{0, 1}, {0, 3}, {2, 3}, {2, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} before, refused at {}", c.before, c.refuseAt));
    std::atomic<int> made{0}, ended{0};
    std::atomic<bool> refusing{false};
    WorkerCrew crew([&](std::function<void()> fn) -> base::Result<std::thread> {
      if (refusing && ++made == c.refuseAt) return base::Fail(base::ThreadRefused());
      return std::thread([fn = std::move(fn), &ended] {
        fn();
        ++ended;
      });
    });
    std::atomic<int> worked{0};
    if (c.before > 0) {
      ASSERT_TRUE(crew.Run(
          c.before, [&] { ++worked; }, [] {}));
      ASSERT_EQ(worked.load(), static_cast<int>(c.before));
    }
    worked = 0;
    made = static_cast<int>(c.before);
    refusing = true;
    bool collected = false;
    {
      // Owned here and gone once Run returns, as a stage's own work is.
      auto work = std::make_unique<std::function<void()>>([&] { ++worked; });
      auto ran = crew.Run(5, *work, [&] { collected = true; });
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().kind(), base::ErrorKind::kUnavailable);
      EXPECT_EQ(ran.error().message(), base::ThreadRefused().message());
      // Every thread made, the first run's too, has ended.
      EXPECT_EQ(ended.load(), c.refuseAt - 1);
    }
    EXPECT_EQ(worked.load(), 0);
    EXPECT_FALSE(collected);

    refusing = false;
    ASSERT_TRUE(crew.Run(
        3, [&] { ++worked; }, [&] { collected = true; }));
    EXPECT_EQ(worked.load(), 3);
    EXPECT_TRUE(collected);
  }
}

// Filing threads the system refuses are not waited for: the jobs go to the
// threads that were made, or, with none at all, to the caller of
// WaitPending; every job is filed once and its attempt kept.
TEST(FilingQueueTest, RefusedThreadsLeaveNoJobUnfiled) {
  for (const int allowed : {0, 1}) {
    SCOPED_TRACE(fmt::format("{} threads allowed", allowed));
    std::atomic<int> made{0};
    std::atomic<int> filed{0};
    std::vector<size_t> tickets;
    {
      FilingQueue q(4, [&](std::function<void()> fn) -> base::Result<std::thread> {
        if (made >= allowed) return base::Fail(base::ThreadRefused());
        ++made;
        return base::NewThread(std::move(fn));
      });
      for (int i = 0; i < 6; ++i) {
        tickets.push_back(q.Submit([&filed, i] {
          ++filed;
          Attempt a;
          a.item.NomArchivo = std::to_string(i);
          return a;
        }));
      }
      q.Start();
      q.WaitPending(0);
      EXPECT_EQ(filed.load(), 6);
      for (size_t i = 0; i < tickets.size(); ++i) EXPECT_EQ(q.Take(tickets[i]).item.NomArchivo, std::to_string(i));
    }
    EXPECT_EQ(made.load(), allowed);
  }
}

}  // namespace
}  // namespace qv::engine
