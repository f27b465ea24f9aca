#include "engine/batch_status.h"

#include <memory>

#include "records/record_fields.h"

namespace qv::engine {

using base::Json;

namespace {

// The members before the results, and those after them.
Json batchHead(const BatchStatus& s) {
  Json j = Json::object();
  j["batch_id"] = s.BatchID;
  j["estado"] = s.Estado;
  j["total_items"] = s.TotalItems;
  j["procesados"] = s.Procesados;
  j["exitosos"] = s.Exitosos;
  j["errores"] = s.Errores;
  j["pendientes_reintento"] = s.PendientesReintento;
  j["fallidos_definitivos"] = s.FallidosDefinitivos;
  j["porcentaje"] = s.Porcentaje;
  j["mensaje"] = s.Mensaje;
  j["iniciado_en"] = records::InstantText(s.IniciadoEn);
  if (s.FinalizadoEn) j["finalizado_en"] = records::InstantText(*s.FinalizadoEn);
  return j;
}

void putBatchTail(Json& j, const BatchStatus& s) {
  j["velocidad_items_seg"] = s.VelocidadItemsSeg;
  j["tiempo_restante"] = s.TiempoRestanteEstimado;
  j["hilos_activos"] = s.HilosActivos;
  records::PutIfNotEmpty(j, "manifest_path", s.ManifestPath);
  records::PutIfNotEmpty(j, "traffic_log_path", s.TrafficLogPath);
  if (!s.ResumenCategorias.empty()) {
    Json m = Json::object();
    for (const auto& [k, v] : s.ResumenCategorias) m[k] = v;  // std::map: keys sorted
    j["resumen_categorias"] = std::move(m);
  }
}

}  // namespace

EncodedResults EncodedResults::Of(const std::vector<records::ItemResult>& results) {
  auto texts = std::make_shared<std::vector<std::string>>();
  texts->reserve(results.size());
  for (const auto& r : results) texts->push_back(base::EncodeJSON(r.ToJSON()));
  return {texts->size(), [texts](size_t i) -> std::string_view { return (*texts)[i]; }};
}

void BatchStatus::AppendJSON(std::string& out, const EncodedResults& results) const {
  const std::string head = base::EncodeJSON(batchHead(*this));
  out.append(head, 0, head.size() - 1);  // without its '}'
  if (results.count > 0) {
    size_t size = out.size() + 16;
    for (size_t i = 0; i < results.count; ++i) size += results.at(i).size() + 1;
    out.reserve(size + 512);
    out += ",\"resultados\":[";
    for (size_t i = 0; i < results.count; ++i) {
      if (i) out += ',';
      out += results.at(i);
    }
    out += ']';
  }
  Json tail = Json::object();
  putBatchTail(tail, *this);
  const std::string rest = base::EncodeJSON(tail);
  out += ',';
  out.append(rest, 1);  // without its '{'
}

base::Result<BatchStatus> BatchStatus::FromJSON(const Json& j) {
  BatchStatus b;
  records::FieldReader r(j, "lote");
  r.Str("batch_id", b.BatchID);
  r.Str("estado", b.Estado);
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
  if (!r.err().ok()) return base::Fail(r.err());
  return b;
}

}  // namespace qv::engine
