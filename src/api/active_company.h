#pragma once
// The guard of the routes that work on the active company: they read it
// once, here, and answer 409 when there is none.

#include <string>
#include <string_view>

#include "api/server.h"
#include "base/error.h"
#include "net/server.h"

namespace qv::api {

// What a route answers when it needs the active company and none is
// selected. A route whose page says more passes its own text instead.
inline constexpr std::string_view kNoCompany = "No hay una empresa activa";

// kNoCompany followed by the route's own words (" para exportar RxH").
std::string NoCompanyMessage(std::string_view more);

// What a route that works on the company the request names, or else on the
// active one, answers when it has neither: "Seleccione una empresa activa
// con RUC válido", then " antes de " and purpose when the route gives one.
std::string NoCompanyRUCMessage(std::string_view purpose = {});

// The active company, or a conflict error with message as its text.
base::Result<companySession> ActiveCompany(const Server& s, std::string_view message = kNoCompany);

// Handlers read the active company into session before anything that
// needs it; without one, the request gets 409 with message and false.
bool RequireActiveCompany(const Server& s, net::ResponseWriter& w, companySession& session,
                          std::string_view message = kNoCompany);

}  // namespace qv::api
