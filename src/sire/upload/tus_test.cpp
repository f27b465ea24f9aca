/*
 * Checks the upload plans and the packing of user content through the two public functions. Two
 * table-driven tests run ResolveTUSUploadSpec over accepted and refused input, comparing each
 * field of the plan or the exact message. Two more feed BuildCustomArtifact text and then
 * archives, the latter made in memory with archive::ZipEntries. The tests share only a constant
 * RUC and touch no files or network.
 */
#include <gtest/gtest.h>

#include "archive/zip.h"
#include "base/hash.h"
#include "sire/upload/tus.h"

namespace qv::sireupload {
namespace {

// Has to satisfy base::Ruc::Valid, or every plan would stop at the first check. Refusals uses it
// without its last digit as the invalid RUC.
constexpr const char* kRUC = "20100047223";

TEST(TUSUploadSpec, Plans) {
  struct Case {
    const char* book;
    const char* kind;
    const char* corr;
    const char* regime;
    const char* stage;
    const char* process;
    // The expected correlative, as against corr, the one passed in: "1234567" goes in and "34567"
    // comes out.
    const char* sentCorr;
    // A std::string because the rows build it by joining R to literals.
    std::string base;
    const char* indicator;  // nullptr: no extra metadata
  };
  const std::string R = kRUC;
  // Between them the rows reach all ten kinds, some through their second spelling. " CPF " shows
  // that case and blanks are ignored, "000" that a name never ends in a bare zero, and "99" that
  // preliminar_nuevos keeps "01".
  for (const auto& c : std::vector<Case>{
           {"RVIE", " CPF ", "7", "", "propuesta", "1", "00007", R + "-CPF-202401-00007", nullptr},
           {"RCE", "propuesta_nuevos", "1234567", "", "propuesta", "1", "34567", R + "-CPF-202401-34567", nullptr},
           {"RCE", "rcecom", "007", "", "propuesta", "54", "07", R + "-RCECOM-202401-7", nullptr},
           {"RCE", "icomprop", "000", "", "propuesta", "54", "00", R + "-RCECOM-202401-1", nullptr},
           {"RVIE", "preliminar_nuevos", "99", "", "preliminar", "4", "01", "LE" + R + "20240100140400021112", nullptr},
           {"RCE", "itc", "", "", "propuesta", "40", "00001", R + "-Itc-202401-00001", nullptr},
           {"RCE", "comp", "12", "", "propuesta", "55", "00012", R + "-COMP-202401-00012", nullptr},
           {"RCE", "no_domiciliados", "5", "", "preliminar", "56", "01", "LE" + R + "20240100080200021112", nullptr},
           {"RCE", "ajuste_ple_domiciliado", "", "s", "ajustes", "93", "01", "LE" + R + "20240100080400041112" + "01",
            "4"},
           {"RCE", "ple_domiciliado", "", " SIMPLIFICADO ", "ajustes", "93", "01",
            "LE" + R + "20240100080400041112" + "01", "4"},
           {"RCE", "ple_domiciliado", "", "GENERAL", "ajustes", "94", "01", "LE" + R + "20240100080400041112" + "01",
            "3"},
           {"RVIE", "ple_domiciliado", "3", "S", "ajustes", "89", "03", "LE" + R + "20240100140400041112" + "03", "4"},
           {"RVIE", "ple_domiciliado", "3", "", "ajustes", "88", "03", "LE" + R + "20240100140400041112" + "03", "3"},
           {"RVIE", "sire_domiciliado", "2", "", "ajustes", "87", "02", "LE" + R + "20240100140400031112" + "02", "1"},
           {"RCE", "ajuste_sire_no_domiciliado", "", "", "ajustes", "60", "01",
            "LE" + R + "20240100080200031112" + "01", "2"},
           {"RCE", "ple_no_domiciliado", "4", "", "ajustes", "95", "04", "LE" + R + "20240100080200041112" + "04", "5"},
       }) {
    SCOPED_TRACE(std::string(c.book) + " " + c.kind);
    // The blanks around RUC and period must be trimmed, since the expected names contain none.
    auto got = ResolveTUSUploadSpec(c.book, std::string(" ") + kRUC, " 202401 ", c.kind, c.corr, c.regime);
    // Stops the test at a refused row, because the lines below read through got.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->TargetStage, c.stage);
    EXPECT_EQ(got->ProcessCode, c.process);
    EXPECT_EQ(got->Correlativo, c.sentCorr);
    EXPECT_EQ(got->BaseName, c.base);
    if (c.indicator) {
      ASSERT_TRUE(got->ExtraMeta);
      // Compares the whole map, so an additional key would fail as well.
      EXPECT_EQ(*got->ExtraMeta, (std::map<std::string, std::string>{{"indTipoAjustePosterior", c.indicator}}));
    } else {
      EXPECT_FALSE(got->ExtraMeta);
    }
  }
}

TEST(TUSUploadSpec, Refusals) {
  struct Case {
    const char* book;
    const char* ruc;
    const char* kind;
    const char* corr;
    std::string error;
  };
  // Each row breaks one rule and leaves the earlier checks satisfied, so the message shows which
  // check answered. "1a" is refused even though the plan of preliminar_nuevos does not use the
  // correlative.
  for (const auto& c : std::vector<Case>{
           {"RCE", "2010004722", "cpf", "", "RUC (11 dígitos) o periodo (AAAAMM) inválido"},
           {"rce", kRUC, "cpf", "", "libro inválido; use RVIE o RCE"},
           {"RCE", kRUC, "preliminar_nuevos", "1a", "correlativo SIRE inválido; use solo dígitos"},
           {"RCE", kRUC, " Otra ", "", "modalidad de carga TUS desconocida: « Otra »"},
           {"RCE", kRUC, " ", "",
            "indique la modalidad de carga TUS (cpf, preliminar_nuevos, itc, rcecom, comp, "
            "no_domiciliados, ple_domiciliado, sire_domiciliado, ple_no_domiciliado, "
            "sire_no_domiciliado)"},
           {"RVIE", kRUC, "ITC", "",
            "importación TUS de tipo de cambio (Itc) aplica a RCE (5.10); para RVIE use el servicio JSON (5.11)"},
           {"RVIE", kRUC, "propuesta_complemento", "", "complementar propuesta (RCECOM) solo aplica a RCE (5.6)"},
           {"RVIE", kRUC, "comp", "",
            "incluir/excluir masivo TUS (COMP) solo aplica a RCE (5.8); para RVIE use exclusión por CAR (5.10)"},
           {"RVIE", kRUC, "preliminar_no_domiciliados", "",
            "registro de compras No Domiciliados solo aplica a RCE (5.5)"},
           {"RVIE", kRUC, "ple_no_domiciliado", "", "ajuste posterior PLE de No Domiciliados solo aplica a RCE (5.27)"},
           {"RVIE", kRUC, "sire_no_domiciliado", "", "ajuste posterior de No Domiciliados solo aplica a RCE (5.21)"},
       }) {
    auto got = ResolveTUSUploadSpec(c.book, c.ruc, "202401", c.kind, c.corr, "");
    ASSERT_FALSE(got) << c.kind;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // Month 13 must fail the period check; the message is the one already compared in the first row.
  EXPECT_FALSE(ResolveTUSUploadSpec("RCE", kRUC, "202413", "cpf", "", ""));
}

TEST(CustomArtifact, TextIsLinedAndZipped) {
  // The line ends become "a|b", "", "  " and "c|d " once lone CRs count as breaks and the final
  // ones are dropped; the two blank lines then go. The name loses its outer blanks, ".zip" and
  // ".txt".
  auto a = BuildCustomArtifact("RCE", "202401", " X.txt.zip ", "a|b\r\r  \rc|d \r\n\n", "");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->TXTName, "X.txt");
  EXPECT_EQ(a->ZIPName, "X.zip");
  // The blank after "c|d" stays: only whole blank lines are removed, and each kept line gets CR
  // LF.
  EXPECT_EQ(a->TXT, "a|b\r\nc|d \r\n");
  EXPECT_EQ(a->Rows, 2);
  EXPECT_EQ(a->SHA256, base::Sha256Hex(a->ZIP));
  EXPECT_TRUE(a->Issues.empty());
  // Differently written input that cleans to the same name and text must give the same ZIP bytes,
  // so the hash cannot depend on the time of the call.
  auto again = BuildCustomArtifact("RCE", "202401", "X", "a|b\nc|d ", "");
  EXPECT_EQ(again->SHA256, a->SHA256);

  // ".zip" is nothing but an extension, so no name is left and the valid text is not looked at.
  // The other two rows tell text with only blank lines from no text at all.
  for (const auto& [base, text, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {".zip", "a", "nombre base de archivo SIRE vacío"},
           {"X", " \r\n \n", "el contenido TXT no contiene filas válidas"},
           {"X", "", "debe enviar contenido TXT o un archivo ZIP para la carga TUS"},
       }) {
    auto bad = BuildCustomArtifact("RCE", "202401", base, text, "");
    ASSERT_FALSE(bad) << base;
    EXPECT_EQ(bad.error().message(), error);
  }
}

TEST(CustomArtifact, ArchiveTravelsUnchanged) {
  // The first entry sits in a folder and holds a blank line and an unended last line, so any
  // cleaning of it would show. The second entry must be ignored.
  auto zip = archive::ZipEntries({{"carpeta/LE.txt", "1|2\r\n\r\n3|4"}, {"otro.txt", "x"}});
  ASSERT_TRUE(zip);
  // Text is passed as well, to show that the archive wins.
  auto a = BuildCustomArtifact("RVIE", "202401", "X", "ignorado", *zip);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->TXTName, "LE.txt");
  EXPECT_EQ(a->TXT, "1|2\r\n\r\n3|4");
  EXPECT_EQ(a->ZIP, *zip);
  EXPECT_EQ(a->SHA256, base::Sha256Hex(*zip));
  // The blank line stays in TXT but is not counted.
  EXPECT_EQ(a->Rows, 2);

  // "a/manifest.json" is refused only once its folder is cut off, "X.zip" because the base name
  // "X" yields that same ZIP name, and "a/" because nothing follows the slash.
  for (const auto& [entries, error] :
       std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>>{
           {{{"a/manifest.json", "x"}}, "el archivo dentro del ZIP tiene un nombre no permitido"},
           {{{"respuesta-sunat.json", "x"}}, "el archivo dentro del ZIP tiene un nombre no permitido"},
           {{{"X.zip", "x"}}, "el archivo dentro del ZIP tiene un nombre no permitido"},
           {{{"a/", ""}}, "el archivo dentro del ZIP tiene un nombre no permitido"},
       }) {
    auto z = archive::ZipEntries(entries);
    // Makes sure the archive itself could be built, so that the refusal below comes from
    // BuildCustomArtifact.
    ASSERT_TRUE(z) << entries[0].first;
    auto bad = BuildCustomArtifact("RVIE", "202401", "X", "", *z);
    ASSERT_FALSE(bad) << entries[0].first;
    EXPECT_EQ(bad.error().message(), error);
  }
  // Starts with the letters that open a ZIP header, yet has no archive structure behind them.
  auto notZip = BuildCustomArtifact("RVIE", "202401", "X", "", "PK no");
  ASSERT_FALSE(notZip);
  EXPECT_EQ(notZip.error().message(), "el contenido ZIP proporcionado no es un archivo ZIP válido");
}

}  // namespace
}  // namespace qv::sireupload
