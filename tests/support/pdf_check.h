#pragma once
// Looking at a PDF the way a reader program would: poppler's pdfinfo,
// pdftotext and pdffonts, and zbarimg for QR codes on a page rendered by
// pdftoppm. Each helper writes the bytes to a temporary file first.

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace qv::testing {

// Text with every run of blanks made one: the layout mode spreads a table's
// cells apart by as many blanks as their positions ask.
inline std::string SquashBlanks(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  return out;
}

class PdfFile {
 public:
  explicit PdfFile(const std::string& bytes) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-pdf-XXXXXX").string();
    int fd = mkstemp(tmpl.data());
    if (fd >= 0) close(fd);
    path_ = tmpl;
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~PdfFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    std::filesystem::remove(path_ + "-1.png", ec);
    std::filesystem::remove(path_ + "-01.png", ec);
  }
  PdfFile(const PdfFile&) = delete;
  PdfFile& operator=(const PdfFile&) = delete;

  const std::string& path() const { return path_; }

  // Standard output of a command run on the file ("" when it failed).
  static std::string Run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    if (pclose(p) != 0) return "";
    return out;
  }

  std::string Info() const { return Run("pdfinfo '" + path_ + "' 2>/dev/null"); }
  std::string Fonts() const { return Run("pdffonts '" + path_ + "' 2>/dev/null"); }
  // Text of the whole document (or of one page), laid out as printed.
  std::string Text(int page = 0) const {
    std::string range = page > 0 ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
    return Run("pdftotext -layout -enc UTF-8" + range + " '" + path_ + "' - 2>/dev/null");
  }
  // The QR codes zbarimg finds on one page rendered at 200 dpi.
  std::string QRCodes(int page) const {
    std::string p = std::to_string(page);
    Run("pdftoppm -r 200 -png -f " + p + " -l " + p + " -singlefile '" + path_ + "' '" + path_ + "-1' 2>/dev/null");
    return Run("zbarimg -q --raw '" + path_ + "-1.png' 2>/dev/null");
  }

 private:
  std::string path_;
};

}  // namespace qv::testing
