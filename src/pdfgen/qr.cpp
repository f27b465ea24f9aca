/*
 * Turns a text into a packed one-bit bitmap: libqrencode computes the modules, then every image
 * pixel is mapped back to the module under it, and its bit is cleared where that module is dark.
 */
#include "pdfgen/qr.h"

#include <qrencode.h>

#include <memory>
#include <string>

namespace qv::pdfgen {

std::optional<std::vector<std::uint8_t>> EncodeQR(std::string_view text, int pixels) {
  // The encoder reads a C string, so a NUL inside the text would end it early and encode only its
  // start.
  if (text.empty() || pixels <= 0 || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                       QRcode_free);
  if (!code || code->width <= 0) return std::nullopt;
  constexpr int kQuiet = 4;
  const int modules = code->width + 2 * kQuiet;
  const size_t side = static_cast<size_t>(pixels);
  const size_t stride = (side + 7) / 8;
  std::vector<std::uint8_t> img(stride * side, 0xFF);
  // Nearest module for every pixel, so any image size keeps square modules
  // within one pixel.
  std::vector<int> moduleOf(side);
  // A 21-module code spans 29 with its margins; at 256 pixels, pixel 35 maps to -1, still margin,
  // and pixel 36 to module 0.
  for (size_t p = 0; p < side; ++p) moduleOf[p] = static_cast<int>(p * modules / side) - kQuiet;
  for (size_t py = 0; py < side; ++py) {
    int my = moduleOf[py];
    if (my < 0 || my >= code->width) continue;
    const unsigned char* row = code->data + static_cast<size_t>(my) * code->width;
    for (size_t px = 0; px < side; ++px) {
      int mx = moduleOf[px];
      if (mx >= 0 && mx < code->width && (row[mx] & 1))
        img[py * stride + px / 8] &= static_cast<std::uint8_t>(~(0x80u >> (px % 8)));
    }
  }
  return img;
}

}  // namespace qv::pdfgen
