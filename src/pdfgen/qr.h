#pragma once
// SUNAT's QR code as a square grey image for the PDF writer.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qv::pdfgen {

// The text as a QR code with error correction M, drawn black on white in a
// pixels x pixels bitmap (one bit per pixel, 1 white, rows padded to whole
// bytes) with the standard quiet zone of four modules. Nothing when the
// encoder cannot take the text.
std::optional<std::vector<std::uint8_t>> EncodeQR(std::string_view text, int pixels);

}  // namespace qv::pdfgen
