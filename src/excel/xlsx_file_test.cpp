// Workbooks as files: written by a real spreadsheet library, read back from
// disk and from a stream, and refused when they are not workbooks or pass
// the caps.

#include <gtest/gtest.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "archive/zip.h"
#include "excel/number_format.h"
#include "excel/reader.h"
#include "excel/xlsx.h"

namespace qv::excel {
namespace {

namespace fs = std::filesystem;

// Opened in binary so the package's bytes arrive unaltered; a file that cannot be opened gives an
// empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file name of its own for one test: the process id keeps parallel runs apart, the counter keeps
// instances within one run apart. Nothing is created here; whoever uses path() writes the file,
// and the destructor removes it.
class TempFile {
 public:
  explicit TempFile(std::string_view ext)
      : path_((fs::temp_directory_path() /
               ("qv-xlsx-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + std::string(ext)))
                  .string()) {}
  ~TempFile() {
    // The error_code overload reports a missing or locked file through ec instead of throwing,
    // which a destructor must not do.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

// Displayed texts: each case is written in column A of "Formatos" with its
// number format, in row order.
struct Shown {
  double value;
  const char* format;  // nullptr: no format (General)
  const char* want;
};
// Entry i lands in cell A(i+1), and the test below also reads entries 0 and 11 by index, so new
// cases belong at the end. 2.675 is stored as slightly less than that, so "2.68" needs rounding on
// its decimal digits. Serial 60 must show as 29/02/1900, a day the real calendar lacks, with 61
// following as 01/03/1900. 2958465 is the last date with a four-digit year; 1e300 is no date and
// falls back to plain number text.
const Shown kShown[] = {
    {1234567.891, "#,##0.00", "1,234,567.89"},
    {2.675, "0.00", "2.68"},
    {-1500, "#,##0.00;(#,##0.00)", "(1,500.00)"},
    {-1500.5, "#,##0.00", "-1,500.50"},
    {0.185, "0.00%", "18.50%"},
    {5, "\"S/ \"#,##0.00", "S/ 5.00"},
    {0.5, "#.00", ".50"},
    {202403, "0", "202403"},
    {20512345678, nullptr, "20512345678"},
    {1180.5, nullptr, "1180.5"},
    {0.1 + 0.2, nullptr, "0.3"},
    {45306, "dd/mm/yyyy", "15/01/2024"},
    {45306, "yyyy-mm-dd", "2024-01-15"},
    {45306, "d-mmm-yy", "15-ene-24"},
    {45306, "mmmm \\d\\e yyyy", "enero de 2024"},
    {45306.75, "dd/mm/yyyy hh:mm", "15/01/2024 18:00"},
    {0.5625, "h:mm AM/PM", "1:30 p.m."},
    {60, "dd/mm/yyyy", "29/02/1900"},
    {61, "dd/mm/yyyy", "01/03/1900"},
    {2958465, "dd/mm/yyyy", "31/12/9999"},
    {1e300, "dd/mm/yyyy", "1e+300"},
    {1.7e308, "0%", "inf%"},
};

// A workbook as the spreadsheet library writes it: an RVIE report whose
// company facts sit in its header cells, a plain list with a header row,
// and a sheet of formatted numbers.
void writeWorkbook(const std::string& path) {
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "dd/mm/yyyy");
  lxw_format* amount = workbook_add_format(wb);
  format_set_num_format(amount, "#,##0.00");

  // Rows and columns count from 0 here. The header goes on row 2, below two empty rows, so the
  // only voucher is on row 3, which is row 4 of the sheet and the RowIndex the test expects.
  lxw_worksheet* list = workbook_add_worksheet(wb, "Lista");
  const char* heads[] = {"Tipo", "Serie", "Número", "RUC Emisor", "Fecha", "Importe Total", "Razón Social"};
  for (int c = 0; c < 7; ++c) worksheet_write_string(list, 2, static_cast<lxw_col_t>(c), heads[c], nullptr);
  worksheet_write_number(list, 3, 0, 1, nullptr);
  // Padded and in lower case on purpose: the voucher's ID must come back with "F001". Likewise the
  // type written as the number 1 must become "01".
  worksheet_write_string(list, 3, 1, " f001 ", nullptr);
  worksheet_write_number(list, 3, 2, 12, nullptr);
  worksheet_write_string(list, 3, 3, "20100070970", nullptr);
  lxw_datetime d{2024, 1, 15, 0, 0, 0};
  worksheet_write_datetime(list, 3, 4, &d, date);
  worksheet_write_number(list, 3, 5, 1180.5, amount);
  // The bytes C2 A0 are a no-break space in UTF-8; the reader is expected to drop it and give
  // "ACMESAC".
  worksheet_write_string(list, 3, 6, "ACME\xC2\xA0SAC", nullptr);

  lxw_worksheet* rvie = workbook_add_worksheet(wb, "Reporte RVIE");
  // No header texts are written on this sheet, so its values matter by position: the company in E1
  // and E2, the period in K6, and one voucher on row 8 in columns I, J, O, P, Q and X. Moving any
  // of them changes what the reader finds.
  worksheet_write_string(rvie, 0, 4, "EMPRESA DEMO SAC", nullptr);
  worksheet_write_string(rvie, 1, 4, "RUC: 20512345678", nullptr);
  lxw_format* period = workbook_add_format(wb);
  format_set_num_format(period, "yyyymm");
  lxw_datetime p{2024, 3, 1, 0, 0, 0};
  worksheet_write_datetime(rvie, 5, 10, &p, period);  // shows 202403
  worksheet_write_string(rvie, 7, 8, "20100070970", nullptr);
  worksheet_write_datetime(rvie, 7, 9, &d, date);
  worksheet_write_string(rvie, 7, 14, "01", nullptr);
  worksheet_write_string(rvie, 7, 15, "F001", nullptr);
  worksheet_write_number(rvie, 7, 16, 123, nullptr);
  worksheet_write_number(rvie, 7, 23, 1180.5, amount);

  lxw_worksheet* fmts = workbook_add_worksheet(wb, "Formatos");
  lxw_row_t row = 0;
  // The row advances once per entry, formatted or not, which keeps kShown's index in step with the
  // sheet's rows. A null format leaves the cell unformatted.
  for (const auto& s : kShown) {
    lxw_format* f = nullptr;
    if (s.format) {
      f = workbook_add_format(wb);
      format_set_num_format(f, s.format);
    }
    worksheet_write_number(fmts, row++, 0, s.value, f);
  }
  // Closing writes the file and frees the workbook with its sheets and formats, so no pointer
  // above may be used afterwards. ASSERT_EQ returns from the enclosing function, which therefore
  // has to return void; as SetUp makes the call, a failure also keeps the test body from running.
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

// Each test gets a freshly written workbook under its own name, removed when the fixture is
// destroyed.
class WorkbookFile : public ::testing::Test {
 protected:
  void SetUp() override { writeWorkbook(file_.path()); }
  TempFile file_{".xlsx"};
};

TEST_F(WorkbookFile, ShowsNumbersAndDatesAsTheSpreadsheetDoes) {
  auto wb = Workbook::OpenFile(file_.path());
  ASSERT_TRUE(wb) << wb.error().message();
  EXPECT_EQ(wb->SheetNames(), (std::vector<std::string>{"Lista", "Reporte RVIE", "Formatos"}));
  for (size_t i = 0; i < std::size(kShown); ++i) {
    auto v = wb->CellDisplay("Formatos", "A" + std::to_string(i + 1));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, kShown[i].want) << kShown[i].format;
  }
  // Rows keep the stored values.
  auto rows = wb->Rows("Formatos");
  ASSERT_TRUE(rows);
  // The same cells that CellDisplay showed as "1,234,567.89" and "15/01/2024": Rows must ignore
  // the number format and give the number and the date serial.
  EXPECT_EQ((*rows)[0][0], "1234567.891");
  EXPECT_EQ((*rows)[11][0], "45306");
}

TEST_F(WorkbookFile, ReadsVoucherListsFromFileAndStream) {
  ExcelReader reader;
  // The sheet is called "Lista"; asking for "lista" checks that letter case does not matter.
  auto fromFile = reader.ReadComprobantesFromFile(file_.path(), "lista");
  ASSERT_TRUE(fromFile) << fromFile.error().message();
  ASSERT_EQ(fromFile->comprobantes.size(), 1u);
  const auto& c = fromFile->comprobantes[0];
  // The ID joins the issuer's RUC, the type, the series and the number after each has been
  // normalised.
  EXPECT_EQ(c.ID, "20100070970-01-F001-12");
  EXPECT_EQ(c.RowIndex, 4);
  EXPECT_EQ(c.FechaEmision, "45306");  // the stored serial
  EXPECT_EQ(c.Monto, "1180.5");        // without the thousands format
  EXPECT_EQ(c.RazonSocial, "ACMESAC");
  EXPECT_EQ(c.Libro, "1");

  // Without a sheet asked for, the RVIE report is preferred; its period
  // cell is read as displayed.
  std::istringstream in(slurp(file_.path()));
  auto rvie = reader.ReadComprobantesFromStream(in);
  ASSERT_TRUE(rvie) << rvie.error().message();
  EXPECT_EQ(rvie->metadata, (Metadata{{"hoja", "Reporte RVIE"},
                                      {"ruc", "20512345678"},
                                      {"razon_social", "EMPRESA DEMO SAC"},
                                      {"periodo", "202403"}}));
  ASSERT_EQ(rvie->comprobantes.size(), 1u);
  EXPECT_EQ(rvie->comprobantes[0].ID, "20100070970-01-F001-123");
  EXPECT_EQ(rvie->comprobantes[0].Periodo, "202403");

  // A new stream over the same bytes, since the previous call has already read from the first one.
  std::istringstream again(slurp(file_.path()));
  auto sheets = reader.GetAvailableSheets(again);
  ASSERT_TRUE(sheets);
  EXPECT_EQ(*sheets, (std::vector<std::string>{"Lista", "Reporte RVIE", "Formatos"}));
}

TEST_F(WorkbookFile, CapsEntriesAndInflatedSize) {
  // Three sheets, the workbook part and the styles already make more than three entries, so
  // opening must fail before any sheet is asked for.
  auto fewEntries = Workbook::OpenFile(file_.path(), WorkbookLimits{.maxEntries = 3});
  ASSERT_FALSE(fewEntries);
  EXPECT_NE(fewEntries.error().message().find("más de 3 entradas"), std::string::npos) << fewEntries.error().message();

  // Parts inflate past the cap (the styles alone take a few kilobytes),
  // and a stream longer than the cap is not even read whole.
  auto small = Workbook::OpenFile(file_.path(), WorkbookLimits{.maxInflated = 2048});
  ASSERT_FALSE(small);
  EXPECT_NE(small.error().message().find("excede"), std::string::npos) << small.error().message();
  std::istringstream in(slurp(file_.path()));
  ExcelReader tiny;
  // 1024 bytes is less than the packed file itself, so the refusal concerns the stream's own
  // length and not what its parts inflate to.
  tiny.limits.maxInflated = 1024;
  auto r = tiny.ReadComprobantesFromStream(in);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("error abriendo archivo Excel: el archivo excede"))
      << r.error().message();
}

TEST(WorkbookOpen, RefusesWhatIsNotAWorkbook) {
  // The eight signature bytes of an OLE compound file, padded with zeros to 512 bytes, the size of
  // its header. The signature alone has to be enough to pick the old-format message.
  const std::string ole = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
  const std::string oldFormat =
      "el archivo es un libro de Excel en formato antiguo (.xls), que no se puede leer; guárdelo como .xlsx y vuelva "
      "a intentarlo";
  const std::string notXlsx =
      "el archivo no es un libro de Excel (.xlsx); ábralo en Excel, guárdelo como .xlsx y vuelva a intentarlo";
  const std::string ods =
      "el archivo es una hoja de cálculo OpenDocument (.ods), que no se puede leer; guárdela como .xlsx y vuelva a "
      "intentarlo";
  ExcelReader reader;
  struct Case {
    std::string bytes, want;
  };
  // The refusal depends on what the bytes look like. OLE and OpenDocument content each get their
  // own advice; a PDF, an empty stream and a ZIP holding only a Word part share the general
  // message. Only the start is compared, so further detail may follow it.
  for (const auto& c : std::vector<Case>{
           {ole, "error abriendo archivo Excel: " + oldFormat},
           {"%PDF-1.4\n%\xE2\xE3\xCF\xD3\n", "error abriendo archivo Excel: " + notXlsx},
           {"", "error abriendo archivo Excel: " + notXlsx},
           {*archive::ZipEntries(
                {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", "<x/>"}}),
            "error abriendo archivo Excel: " + ods},
           {*archive::ZipEntries({{"word/document.xml", "<x/>"}}), "error abriendo archivo Excel: " + notXlsx},
       }) {
    std::istringstream in(c.bytes);
    auto r = reader.ReadComprobantesFromStream(in);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }

  TempFile xls(".xls");
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before
  // the reader opens the file.
  std::ofstream(xls.path(), std::ios::binary) << ole;
  auto fromFile = reader.ReadComprobantesFromFile(xls.path());
  ASSERT_FALSE(fromFile);
  // Reading by path adds the path to the message, and here the whole text is compared, not just
  // its start.
  EXPECT_EQ(fromFile.error().message(), "error abriendo archivo Excel en " + xls.path() + ": " + oldFormat);

  std::istringstream in(ole);
  auto sheets = reader.GetAvailableSheets(in);
  ASSERT_FALSE(sheets);
  // Listing sheets reports the same cause behind a shorter prefix than reading vouchers does.
  EXPECT_EQ(sheets.error().message(), "error abriendo Excel: " + oldFormat);
}

}  // namespace
}  // namespace qv::excel
