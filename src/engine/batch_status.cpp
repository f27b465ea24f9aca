/*
 * Turns the status of a batch into compact JSON and reads it back. For writing, EncodedResults::Of
 * encodes the results first, then AppendJSON opens the object and AppendMembers fills it, taking
 * the results from that argument. FromJSON reads the same keys, so a member added to one side must
 * be added to the other. The state's text goes through one table in both directions.
 */
#include "engine/batch_status.h"

#include <memory>
#include <utility>

#include "records/record_fields.h"

namespace qv::engine {

using base::Json;

namespace {

// A new BatchState needs its row here. Without it the state is written as an empty text, which
// FromJSON then refuses.
constexpr std::pair<BatchState, std::string_view> kStateTexts[] = {
    {BatchState::kInactivo, "inactivo"},
    {BatchState::kProcesando, "procesando"},
    {BatchState::kDetenido, "detenido"},
    {BatchState::kCompletado, "completado"},
};

}  // namespace

std::string_view BatchStateText(BatchState s) {
  for (const auto& [state, text] : kStateTexts)
    if (state == s) return text;
  return {};
}

// The match is exact, including case.
std::optional<BatchState> BatchStateOf(std::string_view text) {
  for (const auto& [state, t] : kStateTexts)
    if (t == text) return state;
  return std::nullopt;
}

// The lambda holds the texts through a shared pointer, so copying the value copies the pointer and
// not the texts. The index is not checked: callers stay below count.
EncodedResults EncodedResults::Of(const std::vector<records::ItemResult>& results) {
  auto texts = std::make_shared<std::vector<std::string>>();
  texts->reserve(results.size());
  for (const auto& r : results) texts->push_back(base::EncodeJSON(r.ToJSON()));
  return {texts->size(), [texts](size_t i) -> std::string_view { return (*texts)[i]; }};
}

void BatchStatus::AppendJSON(std::string& out, const EncodedResults& results) const {
  // Reserves once for a large batch: each result plus its comma, and 528 bytes for the rest. Three
  // results of 400 bytes on an empty string reserve 16 + 3 × 401 + 512 = 1731. Text already in out
  // is kept.
  if (results.count > 0) {
    size_t size = out.size() + 16;
    for (size_t i = 0; i < results.count; ++i) size += results.at(i).size() + 1;
    out.reserve(size + 512);
  }
  base::JSONWriter j(out);
  j.BeginObject();
  AppendMembers(j, results);
  j.EndObject();
}

// Counters and plain texts are written even when zero or empty; the end time, results, paths and
// category summary are left out when they have no value.
void BatchStatus::AppendMembers(base::JSONWriter& j, const EncodedResults& results) const {
  j.Key("batch_id").String(BatchID).Key("estado").String(BatchStateText(Estado));
  j.Key("total_items").Int(TotalItems).Key("procesados").Int(Procesados).Key("exitosos").Int(Exitosos);
  j.Key("errores").Int(Errores).Key("pendientes_reintento").Int(PendientesReintento);
  j.Key("fallidos_definitivos").Int(FallidosDefinitivos).Key("porcentaje").Number(Porcentaje);
  j.Key("mensaje").String(Mensaje).Key("iniciado_en").String(records::InstantText(IniciadoEn));
  if (FinalizadoEn) j.Key("finalizado_en").String(records::InstantText(*FinalizadoEn));
  if (results.count > 0) {
    j.Key("resultados").BeginArray();
    // Each text goes in as it is, so it must already be valid JSON.
    for (size_t i = 0; i < results.count; ++i) j.Encoded(results.at(i));
    j.EndArray();
  }
  j.Key("velocidad_items_seg").Number(VelocidadItemsSeg).Key("tiempo_restante").String(TiempoRestanteEstimado);
  j.Key("hilos_activos").Int(HilosActivos);
  if (!ManifestPath.empty()) j.Key("manifest_path").String(ManifestPath);
  if (!TrafficLogPath.empty()) j.Key("traffic_log_path").String(TrafficLogPath);
  if (!ResumenCategorias.empty()) {
    j.Key("resumen_categorias").BeginObject();
    for (const auto& [k, v] : ResumenCategorias) j.Key(k).Int(v);  // std::map: keys sorted
    j.EndObject();
  }
}

base::Result<BatchStatus> BatchStatus::FromJSON(const Json& j) {
  BatchStatus b;
  records::FieldReader r(j, "lote");
  r.Str("batch_id", b.BatchID);
  // Starts from the default state's text, so an object without "estado" still passes the lookup
  // below as kInactivo.
  std::string estado(BatchStateText(b.Estado));
  r.Str("estado", estado);
  r.Int("total_items", b.TotalItems);
  r.Int("procesados", b.Procesados);
  r.Int("exitosos", b.Exitosos);
  r.Int("errores", b.Errores);
  r.Int("pendientes_reintento", b.PendientesReintento);
  r.Int("fallidos_definitivos", b.FallidosDefinitivos);
  r.Num("porcentaje", b.Porcentaje);
  r.Str("mensaje", b.Mensaje);
  r.Time("iniciado_en", b.IniciadoEn);
  r.OptTime("finalizado_en", b.FinalizadoEn);
  r.List("resultados", b.Resultados);
  r.Num("velocidad_items_seg", b.VelocidadItemsSeg);
  r.Str("tiempo_restante", b.TiempoRestanteEstimado);
  r.Int("hilos_activos", b.HilosActivos);
  r.Str("manifest_path", b.ManifestPath);
  r.Str("traffic_log_path", b.TrafficLogPath);
  r.Counts("resumen_categorias", b.ResumenCategorias);
  // The reader's error is checked once, after the reads and before the state, so a wrong type is
  // reported ahead of an unknown state.
  if (!r.err().ok()) return base::Fail(r.err());
  const auto state = BatchStateOf(estado);
  if (!state) return base::Fail(base::ErrorKind::kInvalidInput, "lote: estado desconocido \"" + estado + "\"");
  b.Estado = *state;
  return b;
}

}  // namespace qv::engine
