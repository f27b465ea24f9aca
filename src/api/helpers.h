#pragma once
// Small request helpers shared by the handlers of several subsystems: the
// guest-name test, whether a request comes from the local desktop window,
// the cleaning of a download file name, and the file-name patterns of the
// archive and the fee-receipt downloads.
// (The request's account name is Server::currentAccountUsername.)

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/server.h"

namespace re2 {
class RE2;
}

namespace qv::api {

// True for "guest" and "guest:<device>", ignoring blanks and letter case.
bool isGuestAccountName(std::string_view name);

// True when the request comes from the application window on this computer:
// no request at all; or not marked as a web client (X-Quorvane-Client or the
// query parameter client equal to "web"), a loopback peer address and no
// X-Forwarded-For.
bool isLocalDesktopRequest(const net::ServerRequest* r);

// A file name safe between double quotes in a Content-Disposition header:
// the last path element ("/" or "\", drive dropped), without quotes and
// control characters, ";" "/" "\" replaced by "_"; "archivo-sire.bin" when
// nothing usable remains.
std::string sanitizeHeaderFilename(std::string_view name);

// The archive file-name patterns, compiled on first use and shared.
// Groups: RUC, type, series, number, extension.
const re2::RE2& rxStandardDoc();
// A SUNAT receipt (CDR): the standard name behind "R-".
const re2::RE2& rxCdrDoc();
// Groups: document word, series, number (all digits but the last eleven),
// RUC (the last eleven digits), extension.
const re2::RE2& rxAltDoc();
// A six-digit period "YYYYMM" (no month check).
const re2::RE2& rxRxhPeriodo();

}  // namespace qv::api
