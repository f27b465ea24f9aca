/*
 * Checks bundles from both ends: that a built one verifies and has the promised contents, and that
 * altered ones are refused with the right message. The fixture builds one good bundle from a
 * closure and archived evidence. Tests then unpack it, change an entry or the manifest and pack it
 * again, or patch bytes of the ZIP directly where a writer would not produce the damage. The last
 * test runs a month through to its closing, with the bundle itself filed as evidence.
 */
#include "rer/bundle.h"

#include <zip.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <tuple>

#include "archive/zip.h"
#include "base/strings.h"
#include "rer/rer_test_util.h"
#include "support/libzip_archive.h"

namespace qv::rer {
namespace {

using namespace qv::rer::testing;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Keeps the archive's entry order. A ZIP that does not open marks the test as failed and gives an
// empty list, so the caller goes on.
Entries unzip(const std::string& bytes) {
  Entries out;
  auto r = archive::Reader::Open(bytes);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return out;
  for (size_t i = 0; i < r->Entries().size(); ++i) out.emplace_back(r->Entries()[i].name, r->Read(i).value());
  return out;
}

// Goes through the program's own writer, so the entries need names which that writer accepts;
// other names go through rawZip.
std::string rezip(const Entries& entries) { return archive::ZipEntries(entries).value(); }

// An archive written by libzip, which takes names our writer refuses.
std::string rawZip(const Entries& entries, bool folder_entry = false) {
  // The callback receives the open libzip handle, which is how a folder entry gets in beside the
  // listed files. The manifest does not list that folder.
  return qv::testing::LibzipArchive(entries, [folder_entry](zip_t* z) {
    if (folder_entry) zip_dir_add(z, "evidence", ZIP_FL_ENC_RAW);
  });
}

// The manifest of entries, rewritten by edit.
Entries withManifest(Entries entries, const std::function<void(base::Json&)>& edit) {
  // Works on a copy and touches the manifest alone. The other entries still match their hashes, so
  // a refusal comes from the edit.
  for (auto& [name, content] : entries) {
    if (name != "manifest.json") continue;
    base::Json m = base::ParseJSON(content).value();
    edit(m);
    content = base::EncodeJSONIndent(m);
  }
  return entries;
}

// Entries plus a manifest that declares every one of them truthfully.
Entries declared(Entries entries) {
  // The hashes are taken before the manifest joins the list, so it does not declare itself. With
  // the declarations true, a bad name or size is the one thing left to refuse.
  base::Json files = base::Json::object();
  for (const auto& [name, content] : entries) files[name] = Sha256Hex(content);
  // VerifyBundle hands closure_version back without comparing it with anything, so the 3 needs no
  // matching closure.
  base::Json m = {
      {"format", "vantrel-rer-v1"}, {"ruc", kRuc}, {"period", kPeriod}, {"closure_version", 3}, {"files", files}};
  entries.emplace_back("manifest.json", base::EncodeJSONIndent(m));
  return entries;
}

// Holds one good bundle together with the inputs it was built from, so tests can compare the two
// or build again with a single input changed.
class RerBundleTest : public RerFixture {
 protected:
  void SetUp() override {
    // Runs first, since the steps below use the service, company and file store of the base
    // fixture.
    RerFixture::SetUp();
    closure_ = ensure();
    // The three names cover a known extension in capitals, one in lower case and a name with no
    // extension, which ends up as ".bin".
    const auto a = archive("%PDF declaración", "DET_0621.PDF");
    const auto b = archive("{\"pago\": 1}", "conciliacion.json");
    const auto c = archive("propuesta", "RVIE");
    // Four references but three distinct files: the third hash is in capitals, to show that it is
    // lowered, and the fourth repeats the first.
    evidence_ = {{a.Path, a.Sha256},
                 {b.Path, b.Sha256},
                 {c.Path, base::ToUpperASCII(c.Sha256)},
                 {a.Path, a.Sha256}};  // the same file referred to twice
    auto events = rer_->Events(ctx_, company_id_, kPeriod).value();
    base::Json jevents = base::Json::array();
    for (const auto& e : events) jevents.push_back(e.ToJSON());
    metadata_ = {
        {"closure.json", closure_.ToJSON()},
        {"events.json", jevents},
        {"tax-records.json", base::Json::parse(R"({"versions":[],"declarations":[],"payments":[],"sources":[]})")},
        {"limits.json", rer_->GetAnnualLimits(ctx_, company_id_, kPeriod)->ToJSON()}};
    auto zip = BuildBundle(metadata_, evidence_, closure_);
    // A fatal failure in SetUp keeps the test body from running, so no test works on an empty
    // zip_.
    ASSERT_TRUE(zip) << zip.error().message();
    zip_ = *zip;
  }

  Closure closure_;
  std::vector<EvidenceFile> evidence_;
  std::map<std::string, base::Json> metadata_;
  std::string zip_;
};

TEST_F(RerBundleTest, ABuiltBundleVerifiesAndNamesEveryFileWithItsDigest) {
  auto m = VerifyBundle(zip_);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Format, "vantrel-rer-v1");
  EXPECT_EQ(m->RUC, kRuc);
  EXPECT_EQ(m->Period, kPeriod);
  EXPECT_EQ(m->ClosureVersion, closure_.Version);
  ASSERT_EQ(m->Files.size(), 7u);  // four metadata entries, three distinct evidence files
  const std::string pdf = EvidenceEntryName(evidence_[0].Path, evidence_[0].Hash);
  EXPECT_EQ(pdf, "evidence/" + evidence_[0].Hash + ".pdf");
  EXPECT_TRUE(m->Files.contains(pdf));
  // The recorded hash was given in capitals; the entry name must carry it in lower case.
  EXPECT_TRUE(m->Files.contains("evidence/" + base::ToLowerASCII(evidence_[2].Hash) + ".bin"));

  const Entries entries = unzip(zip_);
  for (const auto& [name, content] : entries) {
    // The manifest is not in its own list, so looking it up with at would throw.
    if (name == "manifest.json") continue;
    EXPECT_EQ(m->Files.at(name), Sha256Hex(content)) << name;
    if (name == pdf) {
      EXPECT_EQ(content, "%PDF declaración");
    }
  }
  // Every entry carries a date an unzipping tool can show: 1980-01-01, not
  // the DOS date 0 (1980-00-00), which libzip turns into 1979-11-30.
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 tells libzip not to free the buffer: zip_ stays the owner and must outlive the archive
  // opened on it.
  zip_source_t* src = zip_source_buffer_create(zip_.data(), zip_.size(), 0, &ze);
  // On success the archive takes over the source, which is why src is not freed separately.
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &ze);
  ASSERT_NE(z, nullptr);
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st), 0);
    std::tm tm{};
    // ZIP dates carry no zone and libzip reads them as local time, so local time gives back the
    // stored day.
    ASSERT_TRUE(localtime_r(&st.mtime, &tm));
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    EXPECT_EQ(std::make_tuple(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday), std::make_tuple(1980, 1, 1)) << st.name;
  }
  // Closes the archive without writing anything back.
  zip_discard(z);
  zip_error_fini(&ze);

  // JSON entries are indented by two blanks.
  for (const auto& [name, content] : entries) {
    if (name == "closure.json") {
      EXPECT_TRUE(content.starts_with("{\n  \"id\": ")) << content.substr(0, 20);
    }
  }
  // Entry order is not part of the format.
  Entries reversed(entries.rbegin(), entries.rend());
  EXPECT_TRUE(VerifyBundle(rezip(reversed)));

  // Two of the paths have a dot in a folder name, one for each kind of separator, and must not
  // take it for an extension. ".docx" is a real extension but not a known one.
  struct Ext {
    const char* path;
    const char* ext;
  } exts[] = {{"/a/b/DET.XLSX", ".xlsx"},
              {"/a/b/informe.docx", ".bin"},
              {"/a/b.d/sin", ".bin"},
              {"C:\\a.d\\sin", ".bin"},
              {"/a/b/x.Csv", ".csv"}};
  for (const auto& e : exts) EXPECT_EQ(EvidenceEntryName(e.path, "AB"), std::string("evidence/ab") + e.ext) << e.path;
}

TEST_F(RerBundleTest, BuildingStopsOnBadNamesAndEvidenceThatIsNotTheRecordedOne) {
  // These break different rules: a folder, the wrong ending, an empty name, the reserved name and
  // a backslash.
  for (const char* bad : {"sub/closure.json", "closure.txt", "", "manifest.json", "a\\b.json"}) {
    auto r = BuildBundle({{bad, base::Json::object()}}, {}, closure_);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "nombre de metadatos inválido") << bad;
  }
  // The file is archived with its true hash and then overwritten. The stream lives in a block of
  // its own, so the new text is on disk before the build reads it.
  const auto changed = archive("antes");
  { std::ofstream(changed.Path, std::ios::trunc) << "después"; }
  auto r = BuildBundle(metadata_, {{changed.Path, changed.Sha256}}, closure_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "la evidencia fue modificada: SHA-256 no coincide");

  // A file of another company's dossier does not enter this one.
  auto foreign = ArchiveTaxEvidence(files_.get(), "20999999999", kPeriod, "PAGOS", "x.pdf", "ajeno");
  ASSERT_TRUE(foreign);
  // The hash is right this time; it is the folder, under another RUC, that gets the file refused.
  r = BuildBundle(metadata_, {{foreign->Path, foreign->Sha256}}, closure_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "evidencia fuera del expediente del periodo");

  // Together over 100 MiB: two files of 60 MiB.
  const std::string big(60 << 20, 'x');
  const auto one = archive(big, "uno.txt");
  // The extra "y" gives the second file another hash. With equal contents it would be skipped as a
  // repeat and the limit would not be reached.
  const auto two = archive(big + "y", "dos.txt");
  r = BuildBundle({}, {{one.Path, one.Sha256}, {two.Path, two.Sha256}}, closure_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "expediente excede 100 MB");
}

TEST_F(RerBundleTest, EveryTamperingIsRefusedWithItsReason) {
  const Entries good = unzip(zip_);
  // Leaves the manifest as it was, so changed entries no longer agree with it.
  const auto tampered = [&](const std::function<void(Entries&)>& edit) {
    Entries e = good;
    edit(e);
    return rezip(e);
  };
  std::string flipped = zip_;
  // A local file header has 30 fixed bytes and "closure.json" adds 12, so offset 70 lies past
  // both. The damage shows while the entry is being read, before hashes are compared.
  flipped[30 + 40] ^= 0x01;  // inside the first entry's deflated data
  std::string oversized = rezip(declared({{"a.json", "{}"}}));
  {
    // Declare the entry's size as 100 MiB + 1 in the central directory.
    const size_t cd = oversized.find(std::string("PK\x01\x02", 4));
    const std::uint32_t size = (100u << 20) + 1;
    for (int i = 0; i < 4; ++i) oversized[cd + 24 + i] = static_cast<char>(size >> (8 * i));
  }
  std::string shrunk = rezip(declared({{"a.json", std::string(5000, 'a')}}));
  {
    // Declare fewer bytes than the entry holds.
    const size_t cd = shrunk.find(std::string("PK\x01\x02", 4));
    // The declared size drops from 5000 to 10. The other three bytes must be cleared as well,
    // because 5000 needs two bytes.
    shrunk[cd + 24] = 10;
    shrunk[cd + 25] = shrunk[cd + 26] = shrunk[cd + 27] = 0;
  }
  std::string twice = rezip(declared({{"a1.json", "1"}, {"a2.json", "2"}}));
  // The new name is as long as the old one, so no offset in the archive moves. ZIP stores a name
  // in the local header and again in the central directory, hence the loop.
  for (size_t p = twice.find("a2.json"); p != std::string::npos; p = twice.find("a2.json", p + 1)) twice[p + 1] = '1';
  Entries many;
  // 2001 is one more than kMaxBundleEntries.
  for (int i = 0; i < 2001; ++i) many.emplace_back("e" + std::to_string(i) + ".json", "");

  // An empty want means that only the start of the message is checked, as the rest comes from the
  // JSON parser.
  struct Case {
    const char* name;
    std::string zip;
    std::string want;
  } cases[] = {
      {"empty", "", "ZIP vacío o excesivo"},
      {"a changed byte of an entry", tampered([](Entries& e) { e[0].second[3] ^= 1; }),
       "integridad del expediente incorrecta"},
      {"an undeclared entry", tampered([](Entries& e) { e.emplace_back("extra.json", "{}"); }),
       "contenido o formato de manifiesto inválido"},
      {"an entry removed", tampered([](Entries& e) { e.erase(e.begin()); }),
       "contenido o formato de manifiesto inválido"},
      {"the manifest listing itself",
       rezip(withManifest(good,
                          [](base::Json& m) {
                            // One name goes out and one comes in, so the count still fits and the
                            // refusal comes from the check on the names.
                            m["files"].erase("limits.json");
                            m["files"]["manifest.json"] = std::string(64, '0');
                          })),
       "archivo declarado ausente"},
      {"a name the ZIP lacks",
       rezip(withManifest(good,
                          [](base::Json& m) {
                            // Moves the true hash to a name the ZIP does not have. The count stays
                            // the same here too, so the loop over declared names is what finds it.
                            m["files"]["otro.json"] = m["files"]["limits.json"];
                            m["files"].erase("limits.json");
                          })),
       "archivo declarado ausente"},
      {"an upper-case declared hash",
       rezip(withManifest(good,
                          [](base::Json& m) {
                            // The same digest in capitals: nothing in the contents has changed,
                            // but the comparison is by exact text.
                            m["files"]["limits.json"] =
                                base::ToUpperASCII(m["files"]["limits.json"].get<std::string>());
                          })),
       "integridad del expediente incorrecta"},
      {"another format tag", rezip(withManifest(good, [](base::Json& m) { m["format"] = "vantrel-rer-v2"; })),
       "contenido o formato de manifiesto inválido"},
      {"month 13", rezip(withManifest(good, [](base::Json& m) { m["period"] = "202613"; })),
       "contenido o formato de manifiesto inválido"},
      {"a RUC of 10 digits", rezip(withManifest(good, [](base::Json& m) { m["ruc"] = "2012345678"; })),
       "contenido o formato de manifiesto inválido"},
      {"no manifest", rezip({{"a.json", "{}"}}), ""},
      {"2001 entries", rezip(many), "demasiados archivos"},
      {"../x", rawZip(declared({{"../x", "1"}})), "ruta ZIP no permitida"},
      {"/x", rawZip(declared({{"/x", "1"}})), "ruta ZIP no permitida"},
      {"a\\b", rawZip(declared({{"a\\b", "1"}})), "ruta ZIP no permitida"},
      {"a//b", rawZip(declared({{"a//b", "1"}})), "ruta ZIP no permitida"},
      {"ab:c", rawZip(declared({{"ab:c", "1"}})), "ruta ZIP no permitida"},
      {"a folder entry", rawZip(declared({{"a.json", "1"}}), true), "ruta ZIP no permitida"},
      {"the same name twice", twice, "archivo ZIP repetido"},
      {"an entry declaring over 100 MiB", oversized, "archivo expandido excesivo"},
  };
  // The name goes into the failure messages, so a broken case can be told from its neighbours.
  for (const auto& c : cases) {
    auto r = VerifyBundle(c.zip);
    ASSERT_FALSE(r) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(r.error().message().starts_with("manifiesto inválido: ")) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }

  // Damage the reader finds on its own comes back as the reader says it.
  for (const auto& [zip, want] : {std::pair<std::string, std::string>{"no es un zip", "no es un archivo ZIP"},
                                  {flipped, "error leyendo contenido de closure.json: "},
                                  {shrunk, "error leyendo contenido de a.json: "}}) {
    auto r = VerifyBundle(zip);
    ASSERT_FALSE(r) << want;
    // Compares the beginning only: for the two damaged archives, the text after the colon is the
    // detail of the read failure.
    EXPECT_TRUE(r.error().message().starts_with(want)) << r.error().message();
  }
  // The counterpart to the cases above: an archive made with the same helpers and left unaltered
  // is accepted, so the refusals are due to the damage.
  EXPECT_TRUE(VerifyBundle(rezip(declared({{"a.json", "{}"}}))));
}

// The month's road: worked, exported as a ZIP that verifies, the ZIP
// filed as the dossier's evidence, and closed.
TEST_F(RerBundleTest, AMonthIsWorkedExportedAndClosed) {
  recordMonths(3);
  completeChecklist(kPeriod, false);
  const Closure worked = rer_->Get(ctx_, company_id_, kPeriod).value();
  std::vector<EvidenceFile> evidence;
  // The dossier entry is left out because its evidence will be this very ZIP, which cannot contain
  // itself.
  for (const auto& o : worked.Obligations) {
    if (!o.EvidencePath.empty() && o.Code != kExpediente) evidence.push_back({o.EvidencePath, o.EvidenceHash});
  }
  ASSERT_EQ(evidence.size(), 9u);  // four required entries, five applicable conditional ones
  base::Json events = base::Json::array();
  const std::vector<Event> history = rer_->Events(ctx_, company_id_, kPeriod).value();
  for (const auto& e : history) events.push_back(e.ToJSON());
  auto zip = BuildBundle({{"closure.json", worked.ToJSON()},
                          {"events.json", events},
                          {"limits.json", rer_->GetAnnualLimits(ctx_, company_id_, kPeriod)->ToJSON()}},
                         evidence, worked);
  ASSERT_TRUE(zip) << zip.error().message();
  auto manifest = VerifyBundle(*zip);
  ASSERT_TRUE(manifest) << manifest.error().message();
  // Three metadata entries and nine evidence files. Evidence is stored once per hash, so this also
  // shows that the nine contents differ.
  EXPECT_EQ(manifest->Files.size(), 3u + 9u);

  // The finished ZIP is archived like other evidence, and its path and hash are then recorded on
  // the checklist entry.
  const auto filed = archive(*zip, "expediente.zip", kPeriod, "EXPEDIENTE");
  // An empty string from update means it succeeded; a message would appear in the failure output.
  ASSERT_EQ(
      update({.Code = "EXPEDIENTE", .Status = "COMPLETADO", .EvidencePath = filed.Path, .EvidenceHash = filed.Sha256}),
      "");
  // The version is asked for here, after the update, and not taken from worked, which was read
  // before it.
  auto closed = rer_->Close(ctx_, company_id_, kPeriod, version());
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->Status, "CERRADO");
}

}  // namespace
}  // namespace qv::rer
