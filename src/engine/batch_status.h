#pragma once
// The progress and results of one download batch, as the engine reports
// them and writes them into the batch's manifest.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "records/records.h"

namespace qv::engine {

// The results of a batch already encoded: the compact JSON of each
// ItemResult, by position.
struct EncodedResults {
  size_t count = 0;
  std::function<std::string_view(size_t)> at;

  // The given results encoded here, each once; the texts live as long as
  // the value (and its copies).
  static EncodedResults Of(const std::vector<records::ItemResult>& results);
};

// Where a batch stands. Its text, the "estado" the page and the manifest
// read, is written only by BatchStateText and read back by BatchStateOf.
enum class BatchState { kInactivo, kProcesando, kDetenido, kCompletado };
std::string_view BatchStateText(BatchState s);
std::optional<BatchState> BatchStateOf(std::string_view text);

// Progress and results of one download batch.
struct BatchStatus {
  std::string BatchID;
  BatchState Estado = BatchState::kInactivo;
  int64_t TotalItems = 0;
  int64_t Procesados = 0;
  int64_t Exitosos = 0;
  int64_t Errores = 0;
  int64_t PendientesReintento = 0;
  int64_t FallidosDefinitivos = 0;
  double Porcentaje = 0;
  std::string Mensaje;
  base::SysTime IniciadoEn{};
  std::optional<base::SysTime> FinalizadoEn;
  std::vector<records::ItemResult> Resultados;
  double VelocidadItemsSeg = 0;
  std::string TiempoRestanteEstimado;
  int64_t HilosActivos = 0;
  std::string ManifestPath;
  std::string TrafficLogPath;
  std::map<std::string, int64_t> ResumenCategorias;

  // Appends the status's compact JSON object with `results` as its
  // results: Resultados is not read (EncodedResults::Of encodes them). A
  // thousand results are encoded once each, not again for every status
  // that carries them.
  void AppendJSON(std::string& out, const EncodedResults& results) const;
  // The same members written into an object the caller opened, which may
  // add members of its own after them.
  void AppendMembers(base::JSONWriter& j, const EncodedResults& results) const;
  static base::Result<BatchStatus> FromJSON(const base::Json& j);
  bool operator==(const BatchStatus&) const = default;
};

}  // namespace qv::engine
