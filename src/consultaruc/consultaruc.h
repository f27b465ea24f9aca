#pragma once
// Who stands behind a tax number: an 11-character RUC or an 8-character DNI
// looked up at the public data lookup service (a newer and an older version
// of its interface, tried in a fixed order). Successful answers stay in a
// process-wide cache; a RUC answer without an economic activity gets one
// guessed from the business name.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"

namespace qv::net {
class HttpClient;
}

namespace qv::consultaruc {

inline constexpr std::string_view kFuenteRUC = "SUNAT Padrón Oficial";
inline constexpr std::string_view kFuenteDNI = "RENIEC / Padrón Oficial";
inline constexpr std::string_view kFuentePadron = "SUNAT Padrón Buenos Contribuyentes";
inline constexpr std::string_view kFuenteDirectorio = "Directorio Local de Empresas";

struct DocumentoResult {
  bool Success = false;
  std::string TipoDocumento;  // "RUC" or "DNI"
  std::string Documento;
  std::string RazonSocial;
  std::string Nombres;
  std::string ApellidoPaterno;
  std::string ApellidoMaterno;
  std::string Estado;
  std::string Condicion;
  std::string Direccion;
  std::string Ubigeo;
  std::string Departamento;
  std::string Provincia;
  std::string Distrito;
  std::string ActividadEconomica;
  bool CIIUInferido = false;
  bool CIIUGenerico = false;
  bool EsAgenteRetencion = false;
  bool EsBuenContrib = false;
  std::string Fuente;
};

// Every field, the optional ones left out when empty or false.
base::Json ToJSON(const DocumentoResult& r);
// The endpoint's answer: exactly its fifteen keys, in order.
base::Json ToAnswerJSON(const DocumentoResult& r);

// The activity guessed from the business name (first keyword of the first
// rule found in it) and whether it fell back to the generic one.
std::pair<std::string, bool> inferirActividadCIIU(std::string_view ruc, std::string_view razon_social);

// Successful lookups by trimmed number, the least recently used dropped past
// the capacity. Safe for any number of threads; lookups share the lock.
class DocCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 10000;
  explicit DocCache(std::size_t capacity = kDefaultCapacity);

  std::optional<DocumentoResult> Get(const std::string& number) const;
  void Put(const std::string& number, DocumentoResult r);
  std::size_t Size() const;

 private:
  struct Entry {
    DocumentoResult result;
    mutable std::atomic<std::uint64_t> used{0};
  };
  std::size_t capacity_;
  mutable base::SharedMutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries_ QV_GUARDED_BY(mu_);
  mutable std::atomic<std::uint64_t> tick_{0};
};

// The cache every workspace of the process shares.
DocCache& SharedDocCache();

struct ServiceOptions {
  std::string base_url;  // the lookup service (net::Host::kLookup)
  std::chrono::milliseconds timeout{10000};
  std::size_t max_body = 1u << 20;
  DocCache* cache = nullptr;  // null: SharedDocCache()
  // The bearer token (REFDATA_API_TOKEN), asked when a client is made;
  // null: none.
  std::function<std::string()> token;
};

class Service {
 public:
  // Asks the token now (trimmed).
  explicit Service(ServiceOptions opts = {});
  ~Service();

  base::Result<DocumentoResult> ConsultarDocumento(std::string_view numero);
  base::Result<DocumentoResult> ConsultarRUC(std::string_view ruc);
  base::Result<DocumentoResult> ConsultarDNI(std::string_view dni);

 private:
  std::optional<base::Json> get(const std::string& path_and_query, bool with_token, std::string_view user_agent,
                                bool accept_json);

  ServiceOptions opts_;
  std::string baseURL_;
  std::string token_;
  DocCache* cache_;
  std::unique_ptr<net::HttpClient> client_;
};

}  // namespace qv::consultaruc
