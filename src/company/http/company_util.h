#pragma once
// The route group of the company endpoints (list and save, select, token,
// SUNAT sign-in, declaration status, exercises, deletion), and the small
// pieces its handlers share.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/route_group.h"
#include "api/server.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "net/server.h"
#include "records/records.h"

namespace qv::auth {
class TokenService;
}
namespace qv::engine {
class DownloadEngine;
}
namespace qv::sunat {
class ProposalClient;
}
namespace qv::taxcalendar {
class Service;
}

namespace qv::company {

class Store;

// What the company routes use of their workspace: its company store, the
// token service of its SUNAT identity, its download engine (no switch while
// a batch runs), its SIRE client (whose address the declaration check
// follows) and the due-date schedule.
struct CompanyServices {
  std::shared_ptr<Store> store;
  std::shared_ptr<auth::TokenService> tokens;
  std::shared_ptr<engine::DownloadEngine> engine;
  std::shared_ptr<sunat::ProposalClient> proposals;
  std::shared_ptr<taxcalendar::Service> calendar;
};

api::RouteGroup CompanyRoutes();

// The largest bodies the company routes read.
inline constexpr std::size_t kSaveBodyLimit = 64 * 1024;
inline constexpr std::size_t kSmallBodyLimit = 8 * 1024;
inline constexpr std::size_t kListBodyLimit = 16 * 1024;
inline constexpr std::size_t kSelectBodyLimit = 8192;

void HandleCompanies(api::Server& s, const CompanyServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleCompanySelect(api::Server& s, const CompanyServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleCompanyToken(api::Server& s, const CompanyServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleCompanyDeclarationStatus(api::Server& s, const CompanyServices& d, net::ServerRequest& r,
                                    net::ResponseWriter& w);
void HandleCompanyExercises(api::Server& s, const CompanyServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleCompanyDelete(api::Server& s, const CompanyServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleCompanyDeleteMultiple(api::Server& s, const CompanyServices& d, net::ServerRequest& r,
                                 net::ResponseWriter& w);
void HandleAuthToken(api::Server& s, const CompanyServices& d, net::ServerRequest& r, net::ResponseWriter& w);
void HandleAuthStatus(api::Server& s, const CompanyServices& d, net::ServerRequest& r, net::ResponseWriter& w);

// The request context scoped to the Server's current account, the one
// every company store call of these handlers works under.
base::Context accountContext(const api::Server& s, const base::Context& ctx);

// The clock of the company endpoints.
std::shared_ptr<base::Clock> CompanyClock(const api::Server& s);

// The body of the company select, token and delete requests: "id" (a
// number, or a text holding one) above 0 and the optional "ejercicio".
struct CompanySelectRequest {
  std::int64_t ID = 0;
  int Ejercicio = 0;
  // "lote": true: one company of a lot run, not the person's own try on it.
  bool Lot = false;
};
base::Result<CompanySelectRequest> decodeCompanySelectRequest(const net::ServerRequest& r);

// "24/12/2026" from local calendar parts.
std::string FormatDMY(int year, int month, int day);
// "24/12/2026 17:05:09" and "17:05:09", local time.
std::string FormatLocalDateTime(base::SysTime t);
std::string FormatLocalClock(base::SysTime t);

// The period a request names ("2026-03" or "202603"), else the month
// before the current one, counted on the month number.
std::string ResolvePeriod(std::string_view requested, base::SysTime now);

}  // namespace qv::company
