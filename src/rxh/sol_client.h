#pragma once
// SUNAT's SOL web site read the way a browser reads it: sign in with the
// company's SOL credentials, open the fee-receipt query through the SOL
// menu, post the query once per calendar month, page through each month's
// list and read the receipts out of the result table. One client serves one
// sign-in and one search; its session lives only in its cookie jar.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rxh/record.h"

namespace qv::net {
class HttpClient;
}

namespace qv::rxh {

// Where SOL lives and what its sign-in form needs, as start-up read them
// (README: QUORVANE_SUNAT_SOL_LOGIN_URL, else QUORVANE_SUNAT_SECURITY_URL,
// QUORVANE_SUNAT_SOL_MENU_URL, QUORVANE_SUNAT_SOL_RXH_URL,
// QUORVANE_SOL_CLIENT_ID, QUORVANE_SOL_STATE, QUORVANE_SOL_RESOLVE).
struct SOLSettings {
  std::string securityURL;  // the OAuth host
  std::string menuURL;      // the SOL menu host
  std::string reciboURL;    // the fee-receipt host
  std::string clientID;     // SUNAT's identifier of the SOL web client
  std::string state;        // the opaque state of the sign-in form
  std::vector<std::string> resolve;
  std::chrono::milliseconds pageDelay{200};
  std::chrono::milliseconds requestTimeout{60000};
};

struct SearchParams {
  std::string Modo;
  std::chrono::sys_days FechaInicio{};
  std::chrono::sys_days FechaFin{};
  bool HasDates = true;  // false: a date of the range is unset
  std::string RUC;
  std::string EmpresaRazon;
};

struct SearchResult {
  std::string Modo;
  std::string Periodo;
  std::string FechaInicio;
  std::string FechaFin;
  int64_t Total = 0;
  std::vector<ReciboRecord> Items;
  std::vector<TotalMoneda> Totales;
};

struct DateChunk {
  std::chrono::sys_days Inicio;
  std::chrono::sys_days Fin;
};

class SOLClient {
 public:
  explicit SOLClient(SOLSettings settings);
  ~SOLClient();
  SOLClient(const SOLClient&) = delete;
  SOLClient& operator=(const SOLClient&) = delete;

  base::Status Login(const base::Context& ctx, std::string_view ruc, std::string_view user, std::string_view password);
  base::Result<SearchResult> Search(const base::Context& ctx, const SearchParams& p);

 private:
  base::Result<std::string> getText(const base::Context& ctx, const std::string& url);
  base::Result<std::string> postSearchChunk(const base::Context& ctx, const std::string& modo, const DateChunk& c);
  base::Result<std::string> postPage(const base::Context& ctx, int index, int size);

  SOLSettings s_;
  std::string loginURL_, menuRecibidosURL_, menuEmitidosURL_, consultaURL_, listadoURL_, originURL_, originalURL_;
  std::unique_ptr<net::HttpClient> http_;
};

std::vector<DateChunk> SplitByMonth(std::chrono::sys_days from, std::chrono::sys_days to);

struct ParsedPage {
  std::vector<ReciboRecord> rows;
  int64_t total = 0;
};
ParsedPage ParseSearchHTML(std::string_view html);

// The sign-in form and the month query as sent (keys in byte order).
std::string LoginForm(std::string_view ruc, std::string_view user, std::string_view password,
                      std::string_view originalURL, std::string_view state);
std::string SearchChunkForm(std::string_view modo, const DateChunk& c);

}  // namespace qv::rxh
