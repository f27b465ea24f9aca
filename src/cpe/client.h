#pragma once
// The voucher validity client: asks SUNAT's validity service about one
// electronic voucher at a time, authenticating with a company's API client
// id and secret. One client serves the whole process; its bearer tokens are
// kept in memory per client id, never written or shown.
//
// Safe from any number of threads: the token cache lock is held for one
// lookup or one store, never across a request.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "net/http_client.h"

namespace qv::cpe {

struct VoucherQuery {
  std::string NumRUC;  // issuer
  std::string CodComp;
  std::string NumeroSerie;
  std::string Numero;
  std::string FechaEmision;  // dd/mm/yyyy
  double Monto = 0;          // 0 or less: not sent
};

struct ValidationResult {
  bool Success = false;
  std::string EstadoComprobante;
  std::string EstadoRuc;
  std::string CondicionDomi;
  std::vector<std::string> Observaciones;
  std::string ObservacionTexto;
  std::string ErrorCode;
  std::string Message;
  std::string RawResponse;
};

struct ClientConfig {
  std::string security_url;            // SUNAT's security API (net::Host::kSunatSecurity)
  std::string api_url;                 // SUNAT's voucher API (net::Host::kSunatAPI)
  std::shared_ptr<base::Clock> clock;  // empty: the system clock
};

class Client {
 public:
  explicit Client(ClientConfig cfg = {});

  // A bearer token for the client id (trimmed), served from the cache until
  // 120 s before it runs out.
  base::Result<std::string> GetToken(const base::Context& ctx, std::string_view clientId,
                                     std::string_view clientSecret);

  // Any answer that arrives becomes a result; an error is a local or
  // transport failure. The consulting RUC must be 11 ASCII digits.
  base::Result<ValidationResult> ValidateVoucher(const base::Context& ctx, std::string_view consultingRUC,
                                                 const VoucherQuery& q, std::string_view token);

 private:
  struct CachedToken {
    std::string token;
    base::SysTime expiresAt;
  };
  base::Result<CachedToken> requestToken(const base::Context& ctx, const std::string& clientId,
                                         const std::string& secret);

  std::string securityURL_;
  std::string apiURL_;
  std::shared_ptr<base::Clock> clock_;
  net::HttpClient http_;
  base::Mutex tokensMu_;
  std::map<std::string, CachedToken> tokens_ QV_GUARDED_BY(tokensMu_);
};

// The validity answer as the audit reads it, whatever its status; never fails.
ValidationResult ParseValidationResponse(int status, std::string_view body);

// The validity request body: texts in key order, "monto" only above 0.
std::string EncodeVoucherQuery(const VoucherQuery& q);

}  // namespace qv::cpe
