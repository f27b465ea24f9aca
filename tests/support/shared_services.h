#pragma once
// The services every workspace of a process shares, built as start-up
// builds them for the route groups' tests: the stores on the test's
// database, the SSCO list and the good-taxpayer register under its folder,
// and every client pointed at the hosts of the test environment (loopback).
// The exchange rates are left out, as start-up leaves them when their table
// cannot be prepared. A test replaces the members it needs otherwise.

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "api/shared_services.h"
#include "base/context.h"
#include "buencontribuyente/register.h"
#include "cpe/client.h"
#include "db/db.h"
#include "net/hosts.h"
#include "platform/environment.h"
#include "rer/store.h"
#include "sire/draft/store.h"
#include "ssco/padron.h"
#include "taxcalendar/calendar.h"
#include "taxes/store.h"

namespace qv::testsupport {

inline api::SharedServices TestSharedServices(const std::shared_ptr<db::Database>& database,
                                              const std::filesystem::path& dir) {
  api::SharedServices s;
  s.settings.hosts = net::Hosts::FromVariables(platform::EnvironmentVariable);
  const net::Hosts& hosts = s.settings.hosts;
  const base::Context ctx = base::Context::Background();
  auto must = [](auto made) {
    if (!made) throw std::runtime_error(made.error().message());
    return std::move(*made);
  };
  s.rer = must(rer::Store::New(database));
  s.taxes = must(taxes::Store::New(ctx, database));
  s.sireDrafts = must(siredraft::Store::New(database));
  s.taxCalendar = must(taxcalendar::NewService(
      ctx, database, nullptr,
      {.schedule_url_template = taxcalendar::ScheduleURLTemplateAt(hosts.URL(net::Host::kSunatWeb)),
       .register_url = taxcalendar::RegisterURLAt(hosts.URL(net::Host::kSunatDownload))}));
  s.ssco = ssco::Service::New(dir / "ssco", {.url = ssco::ListURLAt(hosts.URL(net::Host::kSunatWeb))});
  s.cpe = std::make_shared<cpe::Client>(cpe::ClientConfig{.security_url = hosts.URL(net::Host::kSunatSecurity),
                                                          .api_url = hosts.URL(net::Host::kSunatAPI)});
  s.GoodTaxpayers = std::make_shared<buencontribuyente::Registers>(buencontribuyente::ServiceOptions{
      .folder = dir.string(), .url = buencontribuyente::RegisterURLAt(hosts.URL(net::Host::kSunatDownload))});
  return s;
}

}  // namespace qv::testsupport
