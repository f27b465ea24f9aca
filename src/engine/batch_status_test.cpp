/*
 * Checks the JSON of a batch status in both directions, and the manifest file that
 * SaveBatchManifest writes from it. The JSON tests compare exact text and then parse it back into
 * an equal status. The manifest tests save into a temporary root and read the file again after
 * each save, because whether a save replaces the file depends on the progress already stored
 * there.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "base/fileutil.h"
#include "base/json.h"
#include "engine/batch_status.h"
#include "engine/download_engine.h"
#include "filemanager/file_manager.h"
#include "support/fixed_zone.h"
#include "support/temp_dir.h"

namespace qv::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir : testutil::TempDir {
  TempDir() : testutil::TempDir("qv_batch_") {}
};

// A file that cannot be read gives "<absent>", so the comparison fails with a visible text.
std::string readAll(const fs::path& p) { return base::ReadFile(p).value_or("<absent>"); }

// The status's JSON with its own results.
std::string encode(const BatchStatus& b) {
  std::string out;
  b.AppendJSON(out, EncodedResults::Of(b.Resultados));
  return out;
}

TEST(BatchStatusJSON, MinimalAndFull) {
  testutil::FixedLocalZone zone;  // instants are written in local time
  BatchStatus b;
  b.BatchID = "b1";
  b.Estado = BatchState::kProcesando;
  b.TotalItems = 4;
  b.Porcentaje = 50;
  b.VelocidadItemsSeg = 1.25;
  // The fixed zone is five hours behind UTC, so the expected text falls on the evening before, and
  // 120 ms is written as .12 without the trailing zero.
  b.IniciadoEn = base::SysTime(std::chrono::seconds(1767225600)) + 120ms;  // 2026-01-01T00:00:00.12Z
  // Zero counters and empty texts are present, while the end time, results, paths and categories
  // are absent because they are unset.
  EXPECT_EQ(
      encode(b),
      R"({"batch_id":"b1","estado":"procesando","total_items":4,"procesados":0,"exitosos":0,"errores":0,)"
      R"("pendientes_reintento":0,"fallidos_definitivos":0,"porcentaje":50,"mensaje":"",)"
      R"("iniciado_en":"2025-12-31T19:00:00.12-05:00","velocidad_items_seg":1.25,"tiempo_restante":"","hilos_activos":0})");

  b.FinalizadoEn = base::SysTime(std::chrono::seconds(1767225660));
  // One default result is enough to make the "resultados" key appear.
  b.Resultados.push_back(records::ItemResult{});
  b.ManifestPath = "/m.json";
  b.TrafficLogPath = "/t.log";
  b.ResumenCategorias = {{"sin_cdr", 1}, {"ok", 3}};
  std::string s = encode(b);
  EXPECT_NE(
      s.find(
          R"("iniciado_en":"2025-12-31T19:00:00.12-05:00","finalizado_en":"2025-12-31T19:01:00-05:00","resultados":[{)"),
      std::string::npos)
      << s;
  EXPECT_NE(
      s.find(
          R"("hilos_activos":0,"manifest_path":"/m.json","traffic_log_path":"/t.log","resumen_categorias":{"ok":3,"sin_cdr":1}})"),
      std::string::npos)
      << s;
  // The defaulted comparison covers each member, so a value set above that either direction
  // dropped would fail here.
  auto back = BatchStatus::FromJSON(base::ParseJSON(s).value());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, b);
}

// The literals are well-formed JSON, so each refusal comes from a field: a time that is not an
// instant, a text where a nested result needs a boolean, and a state missing from the table.
TEST(BatchStatusJSON, FromJSONRejectsWrongTypes) {
  EXPECT_FALSE(BatchStatus::FromJSON(base::Json::parse(R"({"iniciado_en":"ayer"})")).has_value());
  EXPECT_FALSE(BatchStatus::FromJSON(base::Json::parse(R"({"resultados":[{"exito":"si"}]})")).has_value());
  EXPECT_FALSE(BatchStatus::FromJSON(base::Json::parse(R"({"estado":"pausado"})")).has_value());
}

TEST(BatchStatusJSON, StatesKeepTheirTexts) {
  // The texts are spelled out again on purpose of the check: renaming one in the table fails here,
  // since stored manifests could no longer be read.
  for (const auto& [state, text] : {std::pair{BatchState::kInactivo, "inactivo"},
                                    {BatchState::kProcesando, "procesando"},
                                    {BatchState::kDetenido, "detenido"},
                                    {BatchState::kCompletado, "completado"}}) {
    BatchStatus st;
    st.Estado = state;
    std::string out;
    st.AppendJSON(out, EncodedResults::Of({}));
    EXPECT_NE(out.find(std::string("\"estado\":\"") + text + "\""), std::string::npos) << out;
    auto back = BatchStatus::FromJSON(base::ParseJSON(out).value());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->Estado, state) << text;
  }
}

// The saves below share one file, so their order matters: 75 processed is written, 50 is skipped,
// 75 again replaces, 80 with an unwritable number fails, and 90 replaces.
TEST(BatchManifest, ManifestNeverGoesBackAndCarriesItsPath) {
  TempDir root;
  auto fm = filemanager::FileManager::New(root.path());
  BatchStatus st;
  // Both kinds of separator are cut from the file name, which keeps only "batch-1", while the JSON
  // keeps the whole identifier.
  st.BatchID = "a/b\\batch-1";
  st.Estado = BatchState::kProcesando;
  st.Procesados = 75;
  st.Mensaje = "<75>";
  auto path = SaveBatchManifest(*fm, st);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, (root.path() / "APP DESCARGAS" / "LOTES" / "batch-1.json").string());
  // The path goes into the file, but the caller's status is left unchanged.
  EXPECT_TRUE(st.ManifestPath.empty());
  const std::string first = readAll(*path);
  EXPECT_TRUE(first.starts_with("{\n  \"batch_id\": \"a/b\\\\batch-1\",\n  \"estado\""));
  EXPECT_FALSE(first.ends_with("\n"));
  EXPECT_NE(first.find("\\u003c75\\u003e"), std::string::npos);
  auto j = nlohmann::json::parse(first);
  EXPECT_EQ(j["manifest_path"], *path);

  st.Procesados = 50;
  st.Mensaje = "older";
  // A lower count is not an error: the path comes back as usual and the file keeps its newer
  // content.
  ASSERT_EQ(SaveBatchManifest(*fm, st), *path);
  EXPECT_EQ(readAll(*path), first);
  // An equal count does replace the file, so a change of message or state without further progress
  // still reaches it.
  st.Procesados = 75;
  ASSERT_TRUE(SaveBatchManifest(*fm, st));
  EXPECT_NE(readAll(*path).find("older"), std::string::npos);

  // JSON has no form for NaN, so encoding fails. The manifest saved before must survive, hence the
  // look for "older" afterwards.
  st.Porcentaje = std::nan("");
  st.Procesados = 80;
  auto bad = SaveBatchManifest(*fm, st);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("serializando manifiesto: "));
  EXPECT_NE(readAll(*path).find("older"), std::string::npos);

  // Results handed over already encoded give the same file as results
  // encoded here.
  st.Porcentaje = 50;
  // Must not be below the 75 in the file, or the save would be skipped.
  st.Procesados = 90;
  for (int i = 0; i < 3; ++i) {
    records::ItemResult r;
    r.Comprobante.Serie = "F00" + std::to_string(i);
    r.Tipo = "XML";
    r.Exito = i != 1;
    r.Error = i == 1 ? "SUNAT respondio HTTP 404: \"<no>\"" : "";
    st.Resultados.push_back(r);
  }
  ASSERT_TRUE(SaveBatchManifest(*fm, st));
  const std::string plain = readAll(*path);
  std::vector<std::string> encoded;
  for (const auto& r : st.Resultados) encoded.push_back(base::EncodeJSON(r.ToJSON()));
  BatchStatus head = st;
  // With its own results cleared, head can match the earlier file only through the texts handed
  // over.
  head.Resultados.clear();
  // The lambda refers to encoded without copying it, so the vector must stay alive and unchanged
  // until the save returns.
  const EncodedResults given{encoded.size(), [&](size_t i) -> std::string_view { return encoded[i]; }};
  ASSERT_TRUE(SaveBatchManifest(*fm, head, &given));
  EXPECT_EQ(readAll(*path), plain);
  EXPECT_NE(plain.find("\"resultados\": [\n    {\n      \"comprobante\": {"), std::string::npos);

  // None of these leaves a usable file name after the last separator, so the save is refused with
  // an error.
  for (const char* id : {"", ".", "x/"}) {
    st.BatchID = id;
    auto r = SaveBatchManifest(*fm, st);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "identificador de lote inválido");
  }
}

// The manifest splices each result's indented text into the indented
// status: the file must be what indenting the whole status at once gives.
TEST(BatchManifest, IsTheWholeStatusIndented) {
  testutil::FixedLocalZone zone;
  TempDir root;
  auto fm = filemanager::FileManager::New(root.path());
  records::ItemResult failed;
  failed.Comprobante.Serie = "F001";
  failed.Tipo = "XML";
  failed.Error = "SUNAT respondio HTTP 404: \"<no>\" & más";
  failed.Categoria = "error_sunat";
  records::ItemResult done;
  done.Comprobante.Serie = "E001";
  done.Tipo = "PDF";
  done.Exito = true;
  done.TamanoBytes = 1234;
  // The cases cover the optional parts of the file: no results at all, one result with characters
  // that need escaping, and several results with an end time.
  struct Case {
    const char* name;
    std::vector<records::ItemResult> results;
    std::map<std::string, int64_t> categories;
    bool finished;
  } cases[] = {
      {"sin resultados", {}, {}, false},
      {"uno con escapes", {failed}, {{"error_sunat", 1}}, false},
      {"varios, terminado", {done, failed, done}, {{"descargado", 2}, {"error_sunat", 1}}, true},
  };
  // The cases save under the same batch identifier, so the count rises from 1 to 3 to keep a later
  // case from being skipped as older.
  int64_t processed = 0;
  for (const auto& c : cases) {
    BatchStatus st;
    st.BatchID = "lote-1";
    st.Estado = c.finished ? BatchState::kCompletado : BatchState::kProcesando;
    st.Procesados = ++processed;
    st.Porcentaje = 12.5;
    st.Mensaje = "<lote>";
    st.IniciadoEn = base::SysTime(std::chrono::seconds(1767225600));
    if (c.finished) st.FinalizadoEn = st.IniciadoEn + 90s;
    st.Resultados = c.results;
    st.ResumenCategorias = c.categories;
    auto path = SaveBatchManifest(*fm, st);
    ASSERT_TRUE(path) << c.name << ": " << path.error().message();
    // The file holds its own path, so the status must be given it before the two are compared.
    st.ManifestPath = *path;
    std::string compact;
    st.AppendJSON(compact, EncodedResults::Of(st.Resultados));
    // The expected text comes from indenting the whole parsed status in one go, so key order,
    // escapes and the indentation of nested results must agree byte for byte.
    EXPECT_EQ(readAll(*path), base::EncodeJSONIndent(base::ParseJSON(compact).value())) << c.name;
  }
}

}  // namespace
}  // namespace qv::engine
