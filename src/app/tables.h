#pragma once
// The packages that keep tables per company, gathered once: start-up creates
// their tables and the company store purges their rows. A new package adds
// its module here.

#include <memory>

#include "company/tables.h"

namespace qv::app {

std::shared_ptr<const company::TableRegistry> PackageTables();

}  // namespace qv::app
