#pragma once
// The route groups of every subsystem, in the order start-up composes them
// into a Server's route table (desktop, and each tenant of the account
// hub). A new subsystem adds its group here.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/route_group.h"
#include "net/hosts.h"

namespace qv::rer {
class Store;
}
namespace qv::taxes {
class Store;
}
namespace qv::exchangerate {
class Service;
}
namespace qv::ssco {
class Service;
}
namespace qv::taxcalendar {
class Service;
}
namespace qv::siredraft {
class Store;
}
namespace qv::cpe {
class Client;
}

namespace qv::api {

// What start-up read from the environment for the clients the groups build.
struct Settings {
  // Every outside address; start-up reads them, tests point them at fakes.
  net::Hosts hosts;
  // The lookup service's bearer token (REFDATA_API_TOKEN), asked at every
  // RUC or DNI lookup; null or empty: none.
  std::function<std::string()> lookupToken;
  // SOL sign-in: SUNAT's identifier of its web client, the opaque state of
  // its form (QUORVANE_SOL_CLIENT_ID, QUORVANE_SOL_STATE) and host name
  // pins "host:port:address" (QUORVANE_SOL_RESOLVE).
  std::string solClientID;
  std::string solState;
  std::vector<std::string> solResolve;
  // DATABASE_URL or POSTGRES_DSN is set (only reported).
  bool postgresConfigured = false;
};

// The stores and services start-up builds once and every workspace shares;
// a group whose store is absent answers that its persistence is not
// available.
struct SharedStores {
  std::shared_ptr<rer::Store> rer;
  std::shared_ptr<taxes::Store> taxes;
  std::shared_ptr<exchangerate::Service> exchangeRates;
  std::shared_ptr<ssco::Service> ssco;
  std::shared_ptr<taxcalendar::Service> taxCalendar;
  std::shared_ptr<siredraft::Store> sireDrafts;
  std::shared_ptr<cpe::Client> cpe;  // the voucher validity client
  // The data folder, where files every workspace shares live (the cached
  // good-taxpayer register); empty: the working folder.
  std::string dataDir;
  // The multi-user web server: nothing is started on the serving computer.
  bool serverMode = false;
  Settings settings;
};

std::vector<RouteGroup> ApiRouteGroups(const SharedStores& stores);

}  // namespace qv::api
