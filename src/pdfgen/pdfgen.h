#pragma once
// The printed representation of an electronic voucher: an A4 PDF with the
// voucher's data, its totals and SUNAT's QR code, drawn from the voucher's
// signed UBL XML, 2.1 or the older 2.0 (invoices, credit notes and debit
// notes). Used when SUNAT cannot deliver a voucher's PDF. Stateless; safe
// from any thread.

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::pdfgen {

// The PDF of a voucher XML (UTF-8, with or without a byte-order mark,
// UTF-16 with its mark, or a declared single-byte charset). Fails with
// "leyendo XML UBL: ..." when the XML cannot be read as a voucher and
// "renderizando representación impresa: ..." when the PDF cannot be drawn.
base::Result<std::string> FromUBL(std::string_view xml);

}  // namespace qv::pdfgen
