#pragma once
// The services start-up builds once for the process and every workspace
// Server shares, with the settings it read from the environment. The
// composition root puts them in each Server's ServerServices; route groups
// take the ones they use when they are built.

#include <functional>
#include <memory>
#include <string>
#include <vector>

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
namespace qv::buencontribuyente {
class Registers;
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

// Every member is present unless it says otherwise: a group refuses to be
// built without a service it uses (route_group.h, Require).
struct SharedServices {
  std::shared_ptr<rer::Store> rer;      // the RER dossiers
  std::shared_ptr<taxes::Store> taxes;  // the liquidation's history
  // SUNAT's exchange rates; absent when start-up could not prepare their
  // table (the rate audit then finds no rates).
  std::shared_ptr<exchangerate::Service> exchangeRates;
  std::shared_ptr<ssco::Service> ssco;
  std::shared_ptr<taxcalendar::Service> taxCalendar;
  std::shared_ptr<siredraft::Store> sireDrafts;
  std::shared_ptr<cpe::Client> cpe;  // the voucher validity client
  // The cached good-taxpayer register (under the data folder), read by
  // the lookup and register routes.
  std::shared_ptr<buencontribuyente::Registers> GoodTaxpayers;
  // The multi-user web server: nothing is started on the serving computer.
  bool serverMode = false;
  Settings settings;
};

}  // namespace qv::api
