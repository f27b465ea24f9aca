#pragma once
// The tax side of closing a month's RER dossier: the one rule both the
// closing and the dossier export apply, so an export never calls complete a
// month the closing would refuse.

#include <string_view>

#include "base/error.h"

namespace qv::taxes {

struct Pdt0621Resumen;
struct PeriodRecords;
struct Version;

// The presented declaration's boxes 188 and 324, in cents, equal the
// version's "igv_a_pagar" and "renta_a_pagar" (absent ones count as 0).
bool DeclarationMatches(const Pdt0621Resumen& d, const Version& v);

// The current declaration reconciles completely with the stored payments;
// false without a current declaration.
bool DeclarationReconciled(const PeriodRecords& recs);

// Ok when the month's tax records let it close: the latest version approved
// and still valid for approval, a presented declaration, that declaration's
// and every payment's evidence intact in the month's dossier, the
// declaration matching the version and settled by the payments. Otherwise
// the first fault found, in that order, as a conflict with the sentence the
// user reads ("Falta una liquidación aprobada y su declaración presentada",
// the approval's or the evidence's own error, "La declaración presentada no
// coincide con la última liquidación aprobada", "La declaración y los pagos
// persistidos no están conciliados"). Reads the evidence files: one that
// cannot be read fails with the kind of that failure.
base::Status TaxRecordsAllowClosing(std::string_view ruc, std::string_view period, const PeriodRecords& recs);

}  // namespace qv::taxes
