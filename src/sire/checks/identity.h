#pragma once
// What ties every SIRE operation to one company, one book and one period:
// the checks of a book and period pair and of the company a request started
// with, and the guard that lets a register-changing operation go on only
// once SUNAT has confirmed, on file, that the period's register was not
// generated.

#include <chrono>
#include <string_view>

#include "api/server.h"
#include "base/context.h"
#include "base/error.h"

namespace qv::sunat {
class ProposalClient;
struct SIREPeriodStatus;
}  // namespace qv::sunat
namespace qv::filemanager {
class FileManager;
}

namespace qv::sire {

inline constexpr std::chrono::milliseconds kUnpresentedStatusLimit{35000};

// True for the book "RCE" or "RVIE" exactly (callers trim and upper-case
// it) and a period of six ASCII digits whose last two are a month 01-12.
bool validPeriodStateRequest(std::string_view book, std::string_view period);

// True while a company is active with the snapshot's id, RUC and version
// (the business name may have been edited in between).
bool sameSIRECompany(const api::Server& s, const api::companySession& snapshot);

// Whether SUNAT's answer confirms the period's register as not generated:
// what a register-changing operation waits for (the guard below), and what
// the period's state tells the page as the proposal replaceable.
bool ConfirmedUnpresented(const sunat::SIREPeriodStatus& status);

// Asks SUNAT for the book's period through the workspace's proposal client
// (at most limit, within ctx) and succeeds only when it confirms the register
// as not generated and that answer has been archived, through the
// workspace's file manager, in the period's "SIRE"/"ESTADOS" folder.
// Otherwise the error carries the text to show the user (callers answer
// 409); a book or period that cannot be checked is the caller's input
// (400, nothing asked), a full disk stays a full disk (507); a missing
// client or file manager refuses. The caller holds the identity lock.
base::Status requireSIREUnpresented(api::Server& s, sunat::ProposalClient* proposals,
                                    const filemanager::FileManager* files, const base::Context& ctx,
                                    const api::companySession& snapshot, std::string_view book, std::string_view period,
                                    std::chrono::milliseconds limit = kUnpresentedStatusLimit);

}  // namespace qv::sire
