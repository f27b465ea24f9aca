/*
 * Pins down which text of a receipt becomes its concept and which XML is picked out of a ZIP.
 * Small invoices are assembled as strings, so a case shows the very lines and notes it depends on,
 * and one receipt from the fixtures folder runs the same path over a filed document. Errors are
 * compared by their opening words, which leaves the detail after them free to vary.
 */
#include "rxh/concepts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "archive/zip.h"
#include "base/fileutil.h"
#include "base/text.h"

namespace qv::rxh {
namespace {

// The note at the root is a decoy: it belongs to no invoice line, so a case fails if its text
// turns up in the description or the notes. decl changes only the declared encoding; the caller
// converts the bytes to match.
std::string invoice(const std::string& lines, const std::string& decl = "UTF-8") {
  return "<?xml version=\"1.0\" encoding=\"" + decl +
         "\"?><Invoice xmlns:cac=\"urn:a\" xmlns:cbc=\"urn:b\"><cbc:Note>no es del item</cbc:Note>" + lines +
         "</Invoice>";
}
std::string line(const std::string& desc, const std::string& note = "") {
  return "<cac:InvoiceLine>" + (note.empty() ? "" : "<cbc:Note>" + note + "</cbc:Note>") +
         "<cac:Item><cbc:Description>" + desc + "</cbc:Description></cac:Item></cac:InvoiceLine>";
}

// Repeats are matched without regard to case or runs of spaces: "Asesoría contable" and "ASESORÍA
// CONTABLE" leave one entry in the first spelling, and "Auditoría" is joined to it with "; ".
TEST(RxhConcepts, FromXML) {
  struct Case {
    const char* name;
    std::string xml;
    const char* desc;
    const char* notes;
    const char* err;
  } cases[] = {
      {"repeats dropped", invoice(line("Asesoría contable") + line("ASESORÍA  CONTABLE") + line("Auditoría")),
       "Asesoría contable; Auditoría", "", nullptr},
      {"note alone becomes the description", invoice(line("-", "Honorarios de marzo")), "Honorarios de marzo", "",
       nullptr},
      {"description and notes", invoice(line("Consultoría", "Pago parcial")), "Consultoría", "Pago parcial", nullptr},
      {"nothing but a dash", invoice(line("-")), "", "", "el XML no contiene descripción del servicio"},
      {"latin-1 declared", base::UTF8ToWindows1252(invoice(line("Diseño gráfico"), "ISO-8859-1"), '?'),
       "Diseño gráfico", "", nullptr},
      {"broken", "<Invoice><a></Invoice>", "", "", "XML de RxH ilegible"},
  };
  for (const auto& c : cases) {
    auto r = ExtractConceptFromXML(c.xml);
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().message().starts_with(c.err)) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Descripcion, c.desc) << c.name;
    EXPECT_EQ(r->Observacion, c.notes) << c.name;
  }
  // A plain XML path needs no RUC or number, since there are no entries to choose between.
  auto fixture = ExtractConceptFromFile(QV_FIXTURES_DIR "/sunat-xml/RHE1048344835617.xml", "", "");
  ASSERT_TRUE(fixture.has_value()) << fixture.error().message();
  EXPECT_EQ(fixture->Descripcion, "SERVICIOS PRESTADOS");
}

TEST(RxhConcepts, FromZIPEntries) {
  const auto dir = std::filesystem::temp_directory_path() / ("qv-rxh-concepts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, std::vector<std::pair<std::string, std::string>> entries) {
    auto bytes = archive::ZipEntries(entries);
    EXPECT_TRUE(bytes.has_value());
    EXPECT_TRUE(base::WriteFileAtomic(dir / name, *bytes).has_value());
    return (dir / name).string();
  };
  // The wanted entry comes last and inside a folder, so neither the order of entries nor the
  // folder may decide. The receipt is asked for as "000057" and the entry ends in 57, so leading
  // zeros must not matter either.
  const std::string both = write("both.zip", {{"R-10445566778-02-E001-57.xml", invoice(line("Acuse"))},
                                              {"otro.xml", invoice(line("Otro"))},
                                              {"docs/10445566778-02-E001-57.xml", invoice(line("El recibo"))}});
  const std::string onlyAck = write("ack.zip", {{"R-10445566778-02-E001-57.xml", invoice(line("Acuse"))}});
  // No name matches here, so the first XML that is not an "R-" entry is taken.
  const std::string noRUC = write("plain.zip", {{"a.xml", invoice(line("Primero"))}, {"b.xml", invoice(line("B"))}});
  struct Case {
    std::string path;
    const char* desc;
    const char* err;
  } cases[] = {
      {both, "El recibo", nullptr},
      {noRUC, "Primero", nullptr},
      {onlyAck, "", "el ZIP no contiene el XML del recibo"},
      {(dir / "missing.zip").string(), "", "abriendo ZIP missing.zip: "},
      {"  ", "", "ruta de XML vacía"},
  };
  for (const auto& c : cases) {
    auto r = ExtractConceptFromFile(c.path, "10445566778", "000057");
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
    } else {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().message();
      EXPECT_EQ(r->Descripcion, c.desc);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::rxh
