/*
 * Each call builds a fresh registry, registers the tables of four modules in a fixed order and
 * hands it out as const.
 */
#include "app/tables.h"

#include "auth/refusals.h"
#include "rer/schema.h"
#include "sire/draft/schema.h"
#include "taxes/schema.h"

namespace qv::app {

std::shared_ptr<const company::TableRegistry> PackageTables() {
  auto tables = std::make_shared<company::TableRegistry>();
  tables->Register(auth::RefusalTables());
  tables->Register(rer::Tables());
  tables->Register(taxes::Tables());
  tables->Register(siredraft::Tables());
  return tables;
}

}  // namespace qv::app
