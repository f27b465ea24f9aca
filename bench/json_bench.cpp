// Encoding a batch status the size the page receives at the end of a large
// batch: 3,000 results. Parsing a 4 MB body of one flat object against a
// 4 MB array of the same values: objects must cost time linear in their
// members, as arrays do.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "engine/batch_status.h"
#include "machine_load.h"
#include "records/records.h"

namespace {

qv::engine::BatchStatus LargeBatch() {
  qv::engine::BatchStatus b;
  b.BatchID = "lote-20261214-0001";
  b.Estado = qv::engine::BatchState::kCompletado;
  b.TotalItems = b.Procesados = 3000;
  b.Exitosos = 2950;
  b.Errores = 50;
  b.Porcentaje = 100;
  b.Mensaje = "Descarga completada <3000 documentos> & listos";
  b.IniciadoEn = std::chrono::system_clock::now();
  for (int i = 0; i < 3000; ++i) {
    qv::records::ItemResult r;
    r.Comprobante.ID = "20123456789-01-F001-" + std::to_string(i + 1);
    r.Comprobante.RUC = "20123456789";
    r.Comprobante.Tipo = "01";
    r.Comprobante.Serie = "F001";
    r.Comprobante.Numero = std::to_string(i + 1);
    r.Comprobante.Periodo = "202611";
    r.Comprobante.RazonSocial = "Comercial Andina S.A.C.";
    r.Comprobante.Monto = "1180.00";
    r.Comprobante.Moneda = "PEN";
    r.Tipo = "XML";
    r.Exito = i % 60 != 0;
    r.NomArchivo = "20123456789-01-F001-" + std::to_string(i + 1) + ".xml";
    r.RutaLocal = "/home/ana/APP DESCARGAS/CPE/20123456789 COMERCIAL ANDINA/COMPRAS/202611/" + r.NomArchivo;
    r.TamanoBytes = 18000 + i;
    if (!r.Exito) r.Error = "SUNAT respondio HTTP 503: servicio no disponible";
    r.Categoria = r.Exito ? "descargado" : "error_sunat";
    r.DigestValue = "k3Qm0c7v8x3o6Zq1yX0b5W2e9Q4=";
    b.Resultados.push_back(std::move(r));
  }
  b.ResumenCategorias = {{"descargado", 2950}, {"error_sunat", 50}};
  return b;
}

void BM_EncodeBatchStatus(benchmark::State& state) {
  const auto batch = LargeBatch();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    batch.AppendJSON(out, qv::engine::EncodedResults::Of(batch.Resultados));
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_EncodeBatchStatus)->Unit(benchmark::kMillisecond);

void BM_EncodeOnly(benchmark::State& state) {
  const auto batch = LargeBatch();
  std::string text;
  batch.AppendJSON(text, qv::engine::EncodedResults::Of(batch.Resultados));
  const auto doc = qv::base::ParseJSON(text).value();
  for (auto _ : state) benchmark::DoNotOptimize(qv::base::EncodeJSON(doc));
}
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMillisecond);

constexpr size_t kBodyBytes = 4u << 20;

// {"k0":0,"k1":1,...} up to 4 MB, or [0,1,...] up to 4 MB.
std::string flatBody(bool object) {
  std::string out(1, object ? '{' : '[');
  for (size_t i = 0; out.size() < kBodyBytes; ++i) {
    if (i) out += ',';
    if (object) out += "\"k" + std::to_string(i) + "\":";
    out += std::to_string(i);
  }
  out += object ? '}' : ']';
  return out;
}

double secondsToParse(const std::string& body, size_t& members) {
  const auto t0 = std::chrono::steady_clock::now();
  auto v = qv::base::ParseJSON(body);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  members = v ? v->size() : 0;
  return s;
}

void BM_ParseFlatObjectAgainstArray(benchmark::State& state) {
  const std::string object = flatBody(true), array = flatBody(false);
  size_t keys = 0, values = 0;
  double objectS = 0, arrayS = 0;
  // Each side's quickest of the runs: on a busy machine one run of either
  // may lose the processor, and the last run's pair told that more than it
  // told the parser.
  objectS = arrayS = 1e9;
  for (auto _ : state) {
    objectS = std::min(objectS, secondsToParse(object, keys));
    arrayS = std::min(arrayS, secondsToParse(array, values));
  }
  state.counters["object_keys"] = static_cast<double>(keys);
  state.counters["array_values"] = static_cast<double>(values);
  state.counters["object_s"] = objectS;
  state.counters["array_s"] = arrayS;
  state.counters["ratio"] = objectS / arrayS;
  qv::bench::ReportMachineLoad(state);
}
BENCHMARK(BM_ParseFlatObjectAgainstArray)->Iterations(5)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
